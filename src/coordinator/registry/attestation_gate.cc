#include "coordinator/registry/attestation_gate.h"

#include <algorithm>
#include <optional>

namespace quorvane::coordinator {

// Each lock is a std::mutex taken through a scoped guard: a fault (an
// exception) inside one operation releases it on the way out, and std::mutex
// has no poisoned state, so one failed call never makes every later call
// fail.

void AttestationGate::mark_attested(const protocol::NodeId& node, double now) {
  {
    std::lock_guard g(attested_mu_);
    last_attested_.insert_or_assign(node, now);
  }
  {
    std::lock_guard g(challenges_mu_);
    outstanding_.erase(node);
  }
  std::lock_guard g(strikes_mu_);
  strike_counts_.erase(node);
}

void AttestationGate::revoke(const protocol::NodeId& node) {
  {
    std::lock_guard g(attested_mu_);
    last_attested_.erase(node);
  }
  {
    std::lock_guard g(challenges_mu_);
    outstanding_.erase(node);
  }
  std::lock_guard g(strikes_mu_);
  strike_counts_.erase(node);
}

void AttestationGate::issue_challenge(const protocol::NodeId& node,
                                      const std::array<uint8_t, 32>& nonce) {
  std::lock_guard g(challenges_mu_);
  outstanding_.insert_or_assign(node, nonce);
}

bool AttestationGate::has_outstanding_challenge(const protocol::NodeId& node) const {
  std::lock_guard g(challenges_mu_);
  return outstanding_.contains(node);
}

bool AttestationGate::consume_challenge(const protocol::NodeId& node,
                                        std::span<const uint8_t> nonce) {
  std::lock_guard g(challenges_mu_);
  auto it = outstanding_.find(node);
  if (it == outstanding_.end() || nonce.size() != 32) return false;
  // Every byte is compared, whatever the first difference.
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(it->second[i] ^ nonce[i]);
  if (diff != 0) return false;
  outstanding_.erase(it);
  return true;
}

uint32_t AttestationGate::record_strike(const protocol::NodeId& node) {
  std::lock_guard g(strikes_mu_);
  uint32_t& n = strike_counts_[node];
  if (n != UINT32_MAX) ++n;
  return n;
}

uint32_t AttestationGate::strikes(const protocol::NodeId& node) const {
  std::lock_guard g(strikes_mu_);
  auto it = strike_counts_.find(node);
  return it == strike_counts_.end() ? 0 : it->second;
}

bool AttestationGate::is_fresh(const protocol::NodeId& node, double now) const {
  std::lock_guard g(attested_mu_);
  auto it = last_attested_.find(node);
  return it != last_attested_.end() && now - it->second < window_secs_;
}

bool AttestationGate::due_for_challenge(const protocol::NodeId& node, double now) const {
  std::lock_guard g(attested_mu_);
  auto it = last_attested_.find(node);
  if (it == last_attested_.end()) return false;
  const double age = now - it->second;
  return window_secs_ * challenge_fraction_ <= age && age < window_secs_;
}

std::vector<protocol::NodeId> AttestationGate::stale_nodes(double now) const {
  std::vector<protocol::NodeId> out;
  {
    std::lock_guard g(attested_mu_);
    for (const auto& [n, t] : last_attested_) {
      if (now - t >= window_secs_) out.push_back(n);
    }
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::coordinator
