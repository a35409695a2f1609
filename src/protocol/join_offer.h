// The join offer with which a compute node offers itself to the coordinator,
// and the records that travel with it: the owner proof, the serving budgets
// and the desktop app's attestation announcement and proof.
//
// Binary, JSON and Debug forms come from the field lists below; the JSON
// form is the one the coordinator keeps in its membership table.
//
//   TrainJoinOffer offer = ...;
//   auto bytes = wire::encode(offer);                 // 117 bytes when everything is empty
//   auto back = wire::from_json<TrainJoinOffer>(text); // required keys named when missing
//   log(wire::debug(offer));  // no signature, owner proof or app identifiers
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/governance.h"
#include "protocol/ids.h"
#include "protocol/peer_advert.h"
#include "protocol/save_identity.h"
#include "protocol/signed_attestation.h"
#include "protocol/vocab.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// Binds a node (or a published model or environment) to its owner's chain
// account. Nothing is checked here; whoever accepts the proof checks the
// account, the key text and the 64-byte signature. Debug never shows the
// signature, only its length ("signature_len").
struct NodeOwnerProof {
  std::string account_id;
  std::string public_key;  // "ed25519:" and the base58 text of the key
  std::vector<uint8_t> signature;

  static constexpr std::string_view kName = "NodeOwnerProof";
  static constexpr auto kFields = wire::fields(
      wire::field("account_id", &NodeOwnerProof::account_id),
      wire::field("public_key", &NodeOwnerProof::public_key),
      wire::field("signature", &NodeOwnerProof::signature, wire::kDebugLenLabel));
  bool operator==(const NodeOwnerProof&) const = default;
};

// Memory a node grants to serving, on the device and in all.
struct ServingBudgets {
  uint64_t device_bytes = 0;
  uint64_t total_bytes = 0;

  static constexpr std::string_view kName = "ServingBudgets";
  static constexpr auto kFields =
      wire::fields(wire::field("device_bytes", &ServingBudgets::device_bytes),
                   wire::field("total_bytes", &ServingBudgets::total_bytes));
  bool operator==(const ServingBudgets&) const = default;
};

// The desktop app vouches for this node. Debug shows neither identifier.
struct AppAttestAnnouncement {
  std::optional<std::array<uint8_t, 32>> key_id;
  std::array<uint8_t, 16> install_id{};

  static constexpr std::string_view kName = "AppAttestAnnouncement";
  static constexpr auto kFields = wire::fields(
      wire::field("key_id", &AppAttestAnnouncement::key_id, wire::kRedactValue),
      wire::field("install_id", &AppAttestAnnouncement::install_id, wire::kRedact));
  bool operator==(const AppAttestAnnouncement&) const = default;
};

struct AppAttestAssertion {
  std::string origin;
  std::vector<uint8_t> assertion;

  static constexpr std::string_view kName = "Assertion";
  static constexpr auto kFields =
      wire::fields(wire::field("origin", &AppAttestAssertion::origin),
                   wire::field("assertion", &AppAttestAssertion::assertion, wire::kDebugLenLabel));
  bool operator==(const AppAttestAssertion&) const = default;
};

struct AppAttestAttestation {
  std::string origin;
  std::vector<uint8_t> attestation_object;

  static constexpr std::string_view kName = "Attestation";
  static constexpr auto kFields = wire::fields(
      wire::field("origin", &AppAttestAttestation::origin),
      wire::field("attestation_object", &AppAttestAttestation::attestation_object,
                  wire::kDebugLenLabel));
  bool operator==(const AppAttestAttestation&) const = default;
};

// The app's proof for a node, sent in the reachability response. Debug shows
// the origin and only the length of the opaque bytes.
struct AppAttestProof : std::variant<AppAttestAssertion, AppAttestAttestation> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("AppAttestProof", wire::alt("Assertion", "assertion"),
                        wire::alt("Attestation", "attestation"));
  bool operator==(const AppAttestProof&) const = default;
};

// A node's offer of itself: who it is, what it has, how long it stays.
// Reading checks only the encoding; the coordinator's admission checks the
// values. Debug shows every field by name, secrets reduced as their records
// say.
struct TrainJoinOffer {
  NodeId node_id;
  std::string chip;
  uint64_t free_unified_mem_bytes = 0;
  uint32_t mem_bandwidth_gbps = 0;
  uint32_t uplink_mbps = 0;
  std::optional<std::string> lan_cluster_hint;
  std::optional<std::string> city;
  TrustLevel trust_level = TrustLevel::kNone;
  SignedAttestation attestation;
  Backend backend = Backend::kMlx;
  ComputeDomain domain = ComputeDomain::mac();
  uint32_t protocol_version = 0;
  std::vector<std::string> kernel_capabilities;
  std::array<uint8_t, 32> x25519_pubkey{};
  std::optional<std::string> payout_account;
  std::optional<NodeOwnerProof> owner_proof;
  std::optional<uint64_t> available_until;
  std::optional<std::array<uint8_t, 32>> rollout_pubkey;
  PowerState power = PowerState::kAc;
  bool prevents_idle_sleep = false;
  FormFactor form_factor = FormFactor::kLaptop;
  std::optional<PeerTransportAdvert> peer_transport;
  std::optional<ServingBudgets> serving_budgets;
  std::vector<Blake3Digest> serving_artifacts;
  std::optional<uint64_t> physical_memory_bytes;
  uint64_t issued_at_unix = 0;
  std::optional<AppAttestAnnouncement> app_attest;

  using T = TrainJoinOffer;
  static constexpr std::string_view kName = "TrainJoinOffer";
  static constexpr auto kFields = wire::fields(
      wire::field("node_id", &T::node_id), wire::field("chip", &T::chip),
      wire::field("free_unified_mem_bytes", &T::free_unified_mem_bytes),
      wire::field("mem_bandwidth_gbps", &T::mem_bandwidth_gbps),
      wire::field("uplink_mbps", &T::uplink_mbps),
      wire::field("lan_cluster_hint", &T::lan_cluster_hint), wire::field("city", &T::city),
      wire::field("trust_level", &T::trust_level), wire::field("attestation", &T::attestation),
      wire::field("backend", &T::backend), wire::field("domain", &T::domain),
      wire::field("protocol_version", &T::protocol_version),
      wire::field("kernel_capabilities", &T::kernel_capabilities),
      wire::field("x25519_pubkey", &T::x25519_pubkey),
      wire::field("payout_account", &T::payout_account, wire::kSkipEmpty),
      wire::field("owner_proof", &T::owner_proof),
      wire::field("available_until", &T::available_until, wire::kSkipEmpty),
      wire::field("rollout_pubkey", &T::rollout_pubkey, wire::kSkipEmpty),
      wire::field("power", &T::power), wire::field("prevents_idle_sleep", &T::prevents_idle_sleep),
      wire::field("form_factor", &T::form_factor),
      wire::field("peer_transport", &T::peer_transport),
      wire::field("serving_budgets", &T::serving_budgets),
      wire::field("serving_artifacts", &T::serving_artifacts, wire::kDefault),
      wire::field("physical_memory_bytes", &T::physical_memory_bytes, wire::kSkipEmpty),
      wire::field("issued_at_unix", &T::issued_at_unix, wire::kDefault),
      wire::field("app_attest", &T::app_attest));
  bool operator==(const TrainJoinOffer&) const = default;
};

}  // namespace quorvane::protocol
