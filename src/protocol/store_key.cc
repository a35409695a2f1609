#include "protocol/store_key.h"

#include <cstddef>

namespace quorvane::protocol {
namespace {

constexpr size_t kMaxLen = 1024;
constexpr size_t kMaxDirSegments = 32;

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits on '/' and checks each segment; an empty segment (a leading or
// trailing slash, or two in a row) fails.
template <class SegmentOk>
bool segments_ok(std::string_view s, size_t max_segments, SegmentOk ok) {
  if (s.empty() || s.size() > kMaxLen) return false;
  size_t count = 0;
  while (true) {
    const size_t slash = s.find('/');
    const std::string_view seg = s.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." || !ok(seg)) return false;
    if (++count > max_segments) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

bool is_object_key(std::string_view key) {
  return segments_ok(key, kMaxLen, [](std::string_view seg) {
    for (char c : seg) {
      if (!alnum(c) && std::string_view("-._=+@:,").find(c) == std::string_view::npos) return false;
    }
    return true;
  });
}

bool is_model_dir(std::string_view dir) {
  return segments_ok(dir, kMaxDirSegments, [](std::string_view seg) {
    for (char c : seg) {
      if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
  });
}

}  // namespace quorvane::protocol
