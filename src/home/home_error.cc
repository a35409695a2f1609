#include "home/home_error.h"

#include <fmt/format.h>

namespace quorvane::home {

HomeError HomeError::io(std::error_code ec, std::string_view what) {
  std::string text = fmt::format("{} (os error {})", ec.message(), ec.value());
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  return {HomeErrorKind::kIo, std::move(text), ec};
}

}  // namespace quorvane::home
