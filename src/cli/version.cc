#include "cli/version.h"

#include <fmt/format.h>

#include <string>

#ifndef QV_RELEASE
#error "QV_RELEASE comes from the project version in CMakeLists.txt"
#endif

namespace quorvane::cli {

std::string_view release() { return QV_RELEASE; }

std::string_view version_text() {
  static const std::string text = fmt::format("{} (protocol {})", release(), kProtocolVersion);
  return text;
}

}  // namespace quorvane::cli
