// TCP keepalive of a link's socket (Linux socket options behind one seam).
//
//   apply_keepalive(fd);                  // kLinkKeepalive, warns once on refusal
//   auto now = read_keepalive(fd);        // what the kernel holds
#pragma once

#include <expected>
#include <system_error>

#include "transport/link_settings.h"

namespace quorvane::transport {

// Sets keepalive on the socket; the first refused option is the error.
std::expected<void, std::error_code> set_keepalive(int fd, const KeepaliveSettings& s);

// Reads the socket's keepalive options back.
std::expected<KeepaliveSettings, std::error_code> read_keepalive(int fd);

// Sets kLinkKeepalive. When the system refuses, emits one warning
// "set TCP keepalive (non-fatal; app-layer reaper still covers slot-holders)"
// with the error and returns false; the link goes on without keepalive.
bool apply_keepalive(int fd);

}  // namespace quorvane::transport
