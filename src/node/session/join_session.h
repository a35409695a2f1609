// JoinSession: the NodeSession the node's main loop runs on every
// coordinator connection. It proves what the node runs, builds and sends
// the join offer, then serves one tenure after another until a tenure ends
// without leaving the node idle in place.
//
//   NodeRuntime rt{.session = std::make_shared<JoinSession>(
//                      JoinSessionOptions{.runner = stage_driver}),
//                  .power = power, .clock = asio_runtime_clock()};
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/host/host_probes.h"
#include "node/runtime/main_loop.h"
#include "node/runtime/own_root.h"
#include "node/session/tenure.h"
#include "protocol/join_offer.h"

namespace quorvane::node {

// The stub attestor: an attestation at the stub root naming the program's
// hash, with no report and no signature.
class StubAttestor final : public NodeAttestor {
 public:
  explicit StubAttestor(std::string binary_hash) : hash_(std::move(binary_hash)) {}
  bool has_device_key() const override { return false; }
  protocol::SignedAttestation attest(const std::array<uint8_t, 32>& nonce) const override;

 private:
  std::string hash_;
};

// The lower-case hex SHA-256 of the running program (/proc/self/exe).
std::expected<std::string, std::string> current_executable_hash();

// What the session measures before it assembles the offer.
struct OfferFacts {
  protocol::SignedAttestation attestation;
  Reliability reliability;
  std::vector<std::string> kernel_capabilities;
  std::vector<protocol::Blake3Digest> serving_artifacts;
  // Whole seconds since the Unix epoch (the largest value before it).
  uint64_t issued_at_unix = 0;
  protocol::Backend backend = protocol::Backend::kMlx;
};

// The memory bandwidth (GB/s) the offer states for `chip` on `backend`:
// the Apple silicon tier's figure on Mlx (unknown and base 100, pro 200,
// max 400, ultra 800), else 100.
uint32_t offer_bandwidth_gbps(protocol::Backend backend, std::string_view chip);

// Offer settings the node's configuration file carries beside NodeConfig.
struct OfferSettings {
  std::optional<std::string> payout_account;
  // Unix seconds.
  std::optional<uint64_t> available_until;
};

// The join offer of one session.
protocol::TrainJoinOffer build_join_offer(
    const NodeConfig& config, const OfferSettings& settings, const protocol::NodeId& node_id,
    const std::array<uint8_t, 32>& x25519_public, const std::array<uint8_t, 32>& identity_public,
    const std::optional<protocol::PeerTransportAdvert>& advert, OfferFacts facts);

struct JoinSessionOptions {
  // The stage driver; required.
  std::shared_ptr<TenureRunner> runner;
  // The running program's hash (current_executable_hash when empty).
  std::function<std::expected<std::string, std::string>()> binary_hash;
  // Makes the node's attestor (a StubAttestor when empty).
  OwnRoot::MakeAttestor make_attestor;
  // The host's reliability figures (detect_reliability when empty).
  std::function<Reliability()> reliability;
  // Longest wait for one message before the node offers itself again.
  std::chrono::seconds idle_timeout{300};
  OfferSettings offer;
};

class JoinSession final : public NodeSession {
 public:
  explicit JoinSession(JoinSessionOptions opts);
  boost::asio::awaitable<std::expected<void, NodeError>> run(SessionContext& ctx) override;

 private:
  JoinSessionOptions opts_;
};

}  // namespace quorvane::node
