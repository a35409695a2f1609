// AttestationGate: how current each admitted node's attestation is. Per node
// it keeps the time of the last successful attestation, the re-attestation
// challenge sent and not yet answered, and the challenges missed in a row.
// It is passive: it sends nothing, decides no penalty and reads no clock;
// callers pass the present time in seconds since the UNIX epoch.
//
//   gate.mark_attested(node, now);                 // admission or answered challenge
//   if (gate.due_for_challenge(node, now)) gate.issue_challenge(node, nonce);
//   if (gate.consume_challenge(node, report_nonce)) gate.mark_attested(node, now);
//
// Shared by every task; each map has its own lock, held only for the map
// operation and never two at once, so the gate cannot deadlock. A fault
// while one lock is held leaves that map usable: the next call works.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "coordinator/registry/placement_holds.h"
#include "protocol/ids.h"

namespace quorvane::coordinator {

class AttestationGate {
 public:
  static constexpr double kWindowSecs = 86400;
  static constexpr double kChallengeFraction = 0.8;

  explicit AttestationGate(double window_secs = kWindowSecs,
                           double challenge_fraction = kChallengeFraction)
      : window_secs_(window_secs), challenge_fraction_(challenge_fraction) {}

  // The node attested now: fresh again, no challenge, no strikes.
  void mark_attested(const protocol::NodeId& node, double now);
  // Forgets the node's whole record.
  void revoke(const protocol::NodeId& node);
  // Records the nonce sent to the node, replacing an earlier one.
  void issue_challenge(const protocol::NodeId& node, const std::array<uint8_t, 32>& nonce);
  bool has_outstanding_challenge(const protocol::NodeId& node) const;
  // True (and the challenge is gone) only for exactly the 32 bytes issued;
  // anything else leaves the challenge in place.
  bool consume_challenge(const protocol::NodeId& node, std::span<const uint8_t> nonce);
  // One more missed challenge; the new count.
  uint32_t record_strike(const protocol::NodeId& node);
  uint32_t strikes(const protocol::NodeId& node) const;
  // Attested less than the window ago.
  bool is_fresh(const protocol::NodeId& node, double now) const;
  // In the last part of the window: from window x fraction up to the window.
  bool due_for_challenge(const protocol::NodeId& node, double now) const;
  // Every node attested a window or more ago, by UUID bytes.
  std::vector<protocol::NodeId> stale_nodes(double now) const;

  double window_secs() const { return window_secs_; }
  double challenge_fraction() const { return challenge_fraction_; }

 private:
  mutable std::mutex attested_mu_;
  std::unordered_map<protocol::NodeId, double, NodeIdHash> last_attested_;
  mutable std::mutex challenges_mu_;
  std::unordered_map<protocol::NodeId, std::array<uint8_t, 32>, NodeIdHash> outstanding_;
  mutable std::mutex strikes_mu_;
  std::unordered_map<protocol::NodeId, uint32_t, NodeIdHash> strike_counts_;
  const double window_secs_;
  const double challenge_fraction_;
};

}  // namespace quorvane::coordinator
