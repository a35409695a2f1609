// The typed errors of the node transport, recognised by type, never by text.
//
//   if (auto r = tx.send_direct(m); !r && std::holds_alternative<InboundFull>(r.error())) ...
#pragma once

#include <string>
#include <string_view>

namespace quorvane::node {

// The link is gone: the coordinator queue or the inbound queue is closed.
struct Disconnected {
  static constexpr std::string_view kText = "coordinator transport disconnected";
  std::string message() const { return std::string(kText); }
  std::string debug() const { return "Disconnected"; }
  bool operator==(const Disconnected&) const = default;
};

// A direct-LAN frame found no room in the node's inbound budget.
struct InboundFull {
  static constexpr std::string_view kText = "the node's inbound budget is full";
  std::string message() const { return std::string(kText); }
  bool operator==(const InboundFull&) const = default;
};

// Requests a direct client may have in flight at once.
inline constexpr size_t kDirectInFlightCap = 32;

// A direct client asked for more than kDirectInFlightCap requests at once.
struct DirectAtCapacity {
  std::string message() const {
    return "direct client has " + std::to_string(kDirectInFlightCap) + " requests in flight";
  }
  bool operator==(const DirectAtCapacity&) const = default;
};

}  // namespace quorvane::node
