// The node's typed refusals and the exit statuses they choose. A supervisor
// (the desktop app, systemd) acts on these statuses: 75 when the coordinator
// or pool speaks an older protocol, 76 a newer one, 78 when this machine is
// too small for the served model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/error.h"

namespace quorvane::cli {

inline constexpr int kExitOlderPeer = 75;
inline constexpr int kExitNewerPeer = 76;
inline constexpr int kExitTooSmall = 78;

// The coordinator refused this node as too small for the serving model.
struct TooSmallRefused {
  uint32_t stages = 0;
  uint64_t device_need = 0, total_need = 0, device_budget = 0, total_budget = 0;
  std::string display() const;
};

// The coordinator answered the join with a version refusal.
struct VersionRefused {
  uint32_t required = 0;  // the coordinator's protocol version
  uint32_t offered = 0;   // what this node sent
  std::optional<std::string> required_binary_hash;
  std::string display() const;
};

// The pool policy names another protocol version than this build's.
struct ProtocolSkew {
  uint32_t node = 0;
  uint32_t pool = 0;
  std::string display() const;
};

// What ending a failed `node` verb means.
struct NodeExit {
  int status = 1;
  bool print_error = true;  // "Error: ..." on standard error
  // The warn event logged under quorvane_node::runtime, empty for none.
  std::string event_message;
};

// Chooses the exit of a failed node verb from the typed root of its error:
// too small -> 78 (no "Error:" line); a version refusal whose `required`
// differs from this build's -> 75 (older) or 76 (newer); a protocol skew
// whose versions differ -> 75 (pool older) or 76; anything else -> 1.
NodeExit node_exit_for(const Error& error);

}  // namespace quorvane::cli
