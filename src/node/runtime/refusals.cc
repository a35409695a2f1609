#include "node/runtime/refusals.h"

#include <fmt/format.h>

#include <cstdlib>

namespace quorvane::node {

namespace ar = protocol::admission_refusal;

namespace {

std::string too_small_fields(const protocol::TooSmall& t) {
  return fmt::format(
      "TooSmall {{ stages: {}, device_need: {}, total_need: {}, device_budget: {}, "
      "total_budget: {}, physical_bytes: {} }}",
      t.stages, t.device_need, t.total_need, t.device_budget, t.total_budget, t.physical_bytes);
}

std::string_view trust_name(protocol::TrustLevel t) {
  switch (t) {
    case protocol::TrustLevel::kNone:
      return "None";
    case protocol::TrustLevel::kSelfSigned:
      return "SelfSigned";
    case protocol::TrustLevel::kAttestedBuild:
      return "AttestedBuild";
    case protocol::TrustLevel::kHardware:
      return "Hardware";
  }
  return "None";
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string TooSmallRefused::message() const {
  const auto& t = too_small;
  return fmt::format(
      "refused by the coordinator: too small for the serving model (its largest stage at {} "
      "stages, or its build, needs {} device bytes and {} in all; this node has {} and {})",
      t.stages, t.device_need, t.total_need, t.device_budget, t.total_budget);
}
std::string TooSmallRefused::debug() const {
  return "TooSmallRefused(" + too_small_fields(too_small) + ")";
}

std::string VersionRefused::message() const {
  std::string s = fmt::format("coordinator rejected protocol v{} — upgrade to v{} and reconnect",
                              offered, required);
  if (!required_binary_hash.empty()) s += " (blessed binary " + required_binary_hash + ")";
  return s;
}
std::string VersionRefused::debug() const {
  return fmt::format("VersionRefused {{ required: {}, offered: {}, required_binary_hash: \"{}\" }}",
                     required, offered, required_binary_hash);
}

std::string ClockSkewRefused::message() const {
  int64_t s = reject.skew_secs;
  uint64_t n = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  return fmt::format(
      "refused by the coordinator: this node's clock runs {} s {} the coordinator's, past the {} "
      "s bound; sync the system clock",
      n, s < 0 ? "behind" : "ahead of", reject.bound_secs);
}
std::string ClockSkewRefused::debug() const {
  return fmt::format("ClockSkewRefused(ClockSkewReject {{ skew_secs: {}, bound_secs: {} }})",
                     reject.skew_secs, reject.bound_secs);
}

std::string admission_reason_text(const protocol::AdmissionRefusal& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ar::UnblessedBinary>) {
          std::string p;
          for (char c : v.binary_hash) {
            if (!is_hex(c) || p.size() == 12) break;
            p += c;
          }
          std::string s = "this build";
          if (!p.empty()) s += " (binary " + p + ")";
          return s +
                 " is not approved by the network; install the latest release and restart the "
                 "node";
        } else if constexpr (std::is_same_v<V, ar::AttestationRejected>) {
          return "this node's attestation did not verify";
        } else if constexpr (std::is_same_v<V, ar::BelowMinTrust>) {
          return fmt::format("this node attests {} trust, below the network's {} floor",
                             trust_name(v.actual), trust_name(v.required));
        } else if constexpr (std::is_same_v<V, ar::BelowUplinkFloor>) {
          return fmt::format("this node's uplink of {} Mb/s is below the network's {} Mb/s floor",
                             v.uplink_mbps, v.floor_mbps);
        } else if constexpr (std::is_same_v<V, ar::DegenerateKey>) {
          return "this node's X25519 key is a low-order point";
        } else {
          return "the app's App Attest proof for this node did not verify";
        }
      },
      static_cast<const protocol::AdmissionRefusal::variant&>(r));
}

std::string AdmissionRefused::message() const {
  return "refused by the coordinator: " + admission_reason_text(reason);
}
std::string AdmissionRefused::debug() const {
  return "AdmissionRefused(" + std::string(reason.kind()) + ")";
}

NodeError NodeError::context(std::string text) && {
  contexts_.insert(contexts_.begin(), std::move(text));
  return std::move(*this);
}
NodeError NodeError::context(std::string text) const& {
  NodeError copy = *this;
  return std::move(copy).context(std::move(text));
}
NodeError NodeError::restore_failed(std::string refusal_kind) && {
  restore_kind_ = std::move(refusal_kind);
  return std::move(*this).context("restoring the stage from its checkpoint failed");
}

std::string NodeError::cause_text() const {
  return std::visit([](const auto& c) { return c.message(); }, cause_);
}
std::string NodeError::display() const {
  return contexts_.empty() ? cause_text() : contexts_.front();
}
std::string NodeError::chain_text() const {
  std::string s;
  for (const auto& c : contexts_) s += c + ": ";
  return s + cause_text();
}
std::string NodeError::debug() const {
  std::string s = display();
  if (contexts_.empty()) return s;
  s += "\n\nCaused by:";
  for (size_t i = 1; i < contexts_.size(); ++i) {
    s += fmt::format("\n    {}: {}", i - 1, contexts_[i]);
  }
  s += fmt::format("\n    {}: {}", contexts_.size() - 1, cause_text());
  return s;
}

}  // namespace quorvane::node
