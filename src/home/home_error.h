// Errors of the home library: refused input (a `..` or a symbolic link inside
// the home, an invalid target, a config entry that cannot be written back)
// and failures of the file system.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/debug_quote.h"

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

using quorvane::debug_quoted;

}  // namespace quorvane::home
