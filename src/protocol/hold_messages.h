// Warm holds: the coordinator orders a node to fetch and build a served
// model's artifact before any request needs it (HoldModel), or tells it the
// model is too big for it (TooSmall).
//
//   if (auto ok = order.validate(); !ok) refuse(ok.error().message());
//   log(wire::debug(order));   // lengths of the URL, token and spec; no shard key
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/ids.h"
#include "protocol/infer_messages.h"
#include "protocol/save_identity.h"
#include "protocol/serving_source.h"
#include "protocol/serving_weights.h"
#include "protocol/shard_key_handle.h"
#include "wire/codec.h"

namespace quorvane::protocol {

struct HoldOrderError;

// What to hold and how to fetch it. Debug shows the hold, the identity,
// the weights and the key; the arch spec, gateway URL and chunk token only
// by their byte counts; never the shard key.
struct HoldOrder {
  JobId hold;
  ServingSourceIdentity identity;
  std::string arch_spec_json;
  ServingWeights weights;
  Blake3Digest key;
  ShardKeyHandle shard_key;
  std::string gateway_url;
  std::string chunk_token;

  static constexpr size_t kMaxArchSpecBytes = 65536;
  static constexpr size_t kMaxGatewayUrlBytes = 2048;
  static constexpr size_t kMaxChunkTokenBytes = 256;

  // The node's checks before it builds anything, in this order: the
  // identity's own validation, the arch spec, the gateway URL, the chunk
  // token (byte lengths). The first failure is returned.
  std::expected<void, HoldOrderError> validate() const;

  using T = HoldOrder;
  static constexpr std::string_view kName = "HoldOrder";
  static constexpr auto kFields = wire::fields(
      wire::field("hold", &T::hold), wire::field("identity", &T::identity),
      wire::field("arch_spec_json", &T::arch_spec_json), wire::field("weights", &T::weights),
      wire::field("key", &T::key), wire::field("shard_key", &T::shard_key),
      wire::field("gateway_url", &T::gateway_url), wire::field("chunk_token", &T::chunk_token));
  static void wire_debug(wire::DebugWriter& d, const HoldOrder& v);
  bool operator==(const HoldOrder&) const = default;
};

// The node cannot serve the model: what its largest stage needs against
// what the node offers. 44 bytes.
struct TooSmall {
  uint32_t stages = 0;
  uint64_t device_need = 0;
  uint64_t total_need = 0;
  uint64_t device_budget = 0;
  uint64_t total_budget = 0;
  uint64_t physical_bytes = 0;

  using T = TooSmall;
  static constexpr std::string_view kName = "TooSmall";
  static constexpr auto kFields = wire::fields(
      wire::field("stages", &T::stages), wire::field("device_need", &T::device_need),
      wire::field("total_need", &T::total_need), wire::field("device_budget", &T::device_budget),
      wire::field("total_budget", &T::total_budget),
      wire::field("physical_bytes", &T::physical_bytes));
  bool operator==(const TooSmall&) const = default;
};

// Hold(HoldOrder { .. }) or TooSmall(TooSmall { .. }).
struct HoldModel : std::variant<HoldOrder, TooSmall> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("HoldModel", wire::alt("Hold", "hold"), wire::alt("TooSmall", "too_small"));
  static void wire_debug(wire::DebugWriter& d, const HoldModel& v);
  bool operator==(const HoldModel&) const = default;
};

enum class HoldPhase : uint8_t { kFetch, kBuild };
constexpr auto wire_enum(HoldPhase) {
  return wire::enumeration("HoldPhase", wire::alt("Fetch", "fetch"), wire::alt("Build", "build"));
}

struct HoldProgress {
  HoldPhase phase = HoldPhase::kFetch;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;

  static constexpr std::string_view kName = "HoldProgress";
  static constexpr auto kFields =
      wire::fields(wire::field("phase", &HoldProgress::phase),
                   wire::field("done_bytes", &HoldProgress::done_bytes),
                   wire::field("total_bytes", &HoldProgress::total_bytes));
  bool operator==(const HoldProgress&) const = default;
};

// The hold needs more disk than the node's allowance and waits for consent.
struct HoldNeedsConsent {
  uint64_t needed_bytes = 0;
  uint64_t allowance_bytes = 0;

  static constexpr std::string_view kName = "NeedsConsent";
  static constexpr auto kFields =
      wire::fields(wire::field("needed_bytes", &HoldNeedsConsent::needed_bytes),
                   wire::field("allowance_bytes", &HoldNeedsConsent::allowance_bytes));
  bool operator==(const HoldNeedsConsent&) const = default;
};

// Progress(HoldProgress), NeedsConsent { .. }, Ready(key), Refused(LaneRefusal).
struct HoldState : std::variant<HoldProgress, HoldNeedsConsent, Blake3Digest, LaneRefusal> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "HoldState", wire::alt("Progress", "progress"), wire::alt("NeedsConsent", "needs_consent"),
      wire::alt("Ready", "ready"), wire::alt("Refused", "refused"));
  bool operator==(const HoldState&) const = default;
};

// Where one hold stands: 34, 33, 49 or 18 bytes by state.
struct HoldModelStatus {
  JobId hold;
  HoldState state;

  static constexpr std::string_view kName = "HoldModelStatus";
  static constexpr auto kFields = wire::fields(wire::field("hold", &HoldModelStatus::hold),
                                               wire::field("state", &HoldModelStatus::state));
  bool operator==(const HoldModelStatus&) const = default;
};

// Why a node cannot accept an order.
struct HoldOrderError {
  enum class Kind : uint8_t { kIdentity, kArchSpec, kGatewayUrl, kChunkToken };
  Kind kind = Kind::kIdentity;
  ServingSourceIdentityError identity;  // kIdentity
  size_t len = 0;                       // the others: offending length and limit
  size_t max = 0;

  // "the hold's serving source identity: …", "the hold's arch spec is 65537
  // bytes (at most 65536)", "the hold's gateway URL is …", "the hold's chunk
  // token is …".
  std::string message() const;
  // "ArchSpec { len: 65537, max: 65536 }", "Identity(TooManyBlocks { … })".
  std::string debug() const;
  bool operator==(const HoldOrderError&) const = default;
};

}  // namespace quorvane::protocol
