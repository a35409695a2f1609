#include "protocol/stop_scan.h"

#include <algorithm>
#include <functional>

namespace quorvane::protocol::stop {

namespace {
// The earliest occurrence of any stop that begins at or after `from`.
std::optional<size_t> earliest_from(std::string_view text, std::span<const std::string> stops,
                                    size_t from) {
  std::optional<size_t> best;
  for (const auto& s : stops) {
    if (s.empty() || s.size() > text.size()) continue;
    // Linear-time search; the window of later matches cannot beat `best`.
    const size_t limit = best ? std::min(text.size(), *best + s.size()) : text.size();
    if (from >= limit) continue;
    std::string_view window = text.substr(from, limit - from);
    auto it = std::search(window.begin(), window.end(),
                          std::boyer_moore_horspool_searcher(s.begin(), s.end()));
    if (it == window.end()) continue;
    const size_t at = from + static_cast<size_t>(it - window.begin());
    if (!best || at < *best) best = at;
  }
  return best;
}
}  // namespace

std::optional<size_t> first_stop_in(std::string_view text, std::span<const std::string> stops) {
  return earliest_from(text, stops, 0);
}

StopScanner::StopScanner(std::vector<std::string> stops) {
  for (auto& s : stops) {
    if (s.empty()) continue;
    longest_ = std::max(longest_, s.size());
    stops_.push_back(std::move(s));
  }
}

std::optional<size_t> StopScanner::scan(std::string_view text) {
  if (found_ || stops_.empty()) return found_;
  // No stop lay wholly inside the text already scanned, so a new one ends in
  // the new bytes and begins at most longest - 1 bytes before them.
  const size_t from = scanned_ >= longest_ - 1 ? scanned_ - (longest_ - 1) : 0;
  found_ = earliest_from(text, stops_, from);
  scanned_ = text.size();
  return found_;
}

}  // namespace quorvane::protocol::stop
