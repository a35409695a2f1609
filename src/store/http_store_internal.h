// Pieces the gateway store's transfers share (not part of the interface).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "store/http_exchange.h"
#include "store/phases.h"

namespace quorvane::store::internal {

inline std::vector<std::string> auth_headers(const std::optional<std::string>& token) {
  std::vector<std::string> h;
  if (token) h.push_back("Authorization: Bearer " + *token);
  return h;
}

// The client's text for a refused status; it ends with the status number.
inline std::string status_error_text(int status) {
  return fmt::format("server answered with HTTP status {}", status);
}

inline HttpLimits read_limits(const Phases& p) {
  HttpLimits l;
  l.setup = p.setup;
  l.head_wait = p.setup;
  l.read_stall = p.read_stall;
  return l;
}

inline constexpr uint64_t kObjectBodyLimit = uint64_t{64} << 30;

}  // namespace quorvane::store::internal
