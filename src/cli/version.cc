#include "cli/version.h"

#include <fmt/format.h>

#include <string>

namespace quorvane::cli {

std::string_view version_text() {
  static const std::string text = fmt::format("{} (protocol {})", kRelease, kProtocolVersion);
  return text;
}

}  // namespace quorvane::cli
