#include "protocol/unicode_space.h"

#include <cstdint>

namespace quorvane::protocol {
namespace {

// Decodes the code point at `i`; returns its length in bytes, or 0 when the
// bytes there are not one valid UTF-8 sequence.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  out = cp;
  return n;
}

// Length of the white-space character at `i`, or 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  char32_t cp;
  size_t n = decode_at(s, i, cp);
  return n != 0 && is_unicode_space(cp) ? n : 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t n = space_at(text, i);
    if (n != 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  text.remove_prefix(i);
  // Trailing: find the start of the last run of white space.
  size_t end = text.size();
  size_t k = 0;
  size_t run_start = std::string_view::npos;
  while (k < text.size()) {
    size_t n = space_at(text, k);
    if (n != 0) {
      if (run_start == std::string_view::npos) run_start = k;
      k += n;
    } else {
      run_start = std::string_view::npos;
      ++k;
    }
  }
  if (run_start != std::string_view::npos) end = run_start;
  return text.substr(0, end);
}

}  // namespace quorvane::protocol
