// The link's two log targets: "quorvane_transport" for the reader, writer,
// handshakes and dials, "quorvane_transport::spki_pin" for the pin check.
// Both write to the default logger's sinks at its level when first used.
#pragma once

#include <spdlog/logger.h>

namespace quorvane::transport {

spdlog::logger& link_log();
spdlog::logger& pin_log();

}  // namespace quorvane::transport
