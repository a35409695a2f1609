// The program's version text: the release and the wire protocol version it
// speaks. Other programs parse `quorvane --version`, so the form is fixed:
// "<release> (protocol <N>)" with the closing parenthesis last.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_version.h"

namespace quorvane::cli {

// The wire protocol version this build speaks (carried in the join offer).
using protocol::kProtocolVersion;

// The release number, the project's version in CMakeLists.txt.
std::string_view release();

// "<release> (protocol 89)", built once.
std::string_view version_text();

}  // namespace quorvane::cli
