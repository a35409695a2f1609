#include "cli/node_refusal.h"

#include <fmt/format.h>

#include "cli/version.h"

namespace quorvane::cli {

std::string TooSmallRefused::display() const {
  return fmt::format(
      "refused by the coordinator: too small for the serving model (its largest stage at {} "
      "stages, or its build, needs {} device bytes and {} in all; this node has {} and {})",
      stages, device_need, total_need, device_budget, total_budget);
}

std::string VersionRefused::display() const {
  std::string s =
      fmt::format("coordinator rejected protocol v{} \xe2\x80\x94 upgrade to v{} and reconnect",
                  offered, required);
  if (required_binary_hash) s += fmt::format(" (blessed binary {})", *required_binary_hash);
  return s;
}

std::string ProtocolSkew::display() const {
  return fmt::format(
      "the coordinator speaks protocol v{} and this node v{}, and a node on another version is "
      "refused at join: install the QuorVane release that speaks v{}",
      pool, node, pool);
}

NodeExit node_exit_for(const Error& error) {
  if (error.find<TooSmallRefused>() != nullptr) {
    return {kExitTooSmall, false, "node exiting: too small for the serving model"};
  }
  if (const auto* v = error.find<VersionRefused>(); v && v->required != kProtocolVersion) {
    return {v->required < kProtocolVersion ? kExitOlderPeer : kExitNewerPeer, true,
            "node exiting: refused for another protocol version"};
  }
  if (const auto* s = error.find<ProtocolSkew>(); s && s->node != s->pool) {
    return {s->node > s->pool ? kExitOlderPeer : kExitNewerPeer, true, {}};
  }
  return {};
}

}  // namespace quorvane::cli
