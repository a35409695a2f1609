// Where the first stop string of a request begins in generated text.
//
//   stop::first_stop_in("hello", {"lo", "he"}) == 0   // earliest occurrence wins
//
//   stop::StopScanner scan(params.stop_strings);     // one per generating row
//   for (each new token) if (auto at = scan.scan(text_so_far)) stop_at(*at);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::protocol::stop {

// The byte offset at which the earliest occurrence of any non-empty stop
// string begins (exact, case-sensitive byte search), or nullopt.
std::optional<size_t> first_stop_in(std::string_view text, std::span<const std::string> stops);

// The stop scan over a text that grows between calls, giving exactly
// first_stop_in's answer on the whole text while reading only the new bytes
// plus the longest stop string's length minus one before them. Once a stop
// is found the answer stays (the text before it never changes).
class StopScanner {
 public:
  explicit StopScanner(std::vector<std::string> stops);

  // `text` must extend the text of the previous call (same prefix).
  std::optional<size_t> scan(std::string_view text);

 private:
  std::vector<std::string> stops_;  // non-empty ones only
  size_t longest_ = 0;
  size_t scanned_ = 0;
  std::optional<size_t> found_;
};

}  // namespace quorvane::protocol::stop
