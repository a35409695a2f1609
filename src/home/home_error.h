// Errors of the home library: refused input (a `..` or a symbolic link inside
// the home, an invalid target, a config entry that cannot be written back)
// and failures of the file system.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::home {

enum class HomeErrorKind { kInvalidInput, kIo };

struct HomeError {
  HomeErrorKind kind = HomeErrorKind::kIo;
  std::string text;      // the full message
  std::error_code code;  // the operating-system error, when there is one

  const std::string& message() const { return text; }

  static HomeError invalid_input(std::string text) {
    return {HomeErrorKind::kInvalidInput, std::move(text), {}};
  }
  // "<what>: <system message> (os error N)"
  static HomeError io(std::error_code ec, std::string_view what = {});
};

// Text in double quotes with quotes, backslashes and control characters
// escaped: `debug_quoted("a\"b")` is `"a\"b"` with the inner quote escaped.
std::string debug_quoted(std::string_view text);

}  // namespace quorvane::home
