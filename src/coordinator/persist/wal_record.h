// WalRecord: the five kinds of change the coordinator appends to its
// write-ahead log, one compact JSON object per line, tagged by the kind's
// name as the only key:
//
//   {"TokenCredit":{"job":"0f0e..","node":"1a2b..","balance":42}}
//
// Readers take the keys in any order, skip keys they do not know and also
// take a kind's fields as an array of its values in order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "protocol/train_stream_messages.h"
#include "wire/codec.h"

namespace quorvane::coordinator {

// The kind of a node's GPU beat.
enum class GpuBeat : uint8_t { kProgress, kMetered, kHeld, kCompleted, kUnbilled };
constexpr auto wire_enum(GpuBeat) {
  return wire::enumeration("GpuBeat", wire::alt("Progress", "Progress"),
                           wire::alt("Metered", "Metered"), wire::alt("Held", "Held"),
                           wire::alt("Completed", "Completed"), wire::alt("Unbilled", "Unbilled"));
}

// The compute class of GPU time.
enum class ComputeClass : uint8_t { kTrain, kLora, kRl };
constexpr auto wire_enum(ComputeClass) {
  return wire::enumeration("ComputeClass", wire::alt("Train", "Train"), wire::alt("Lora", "Lora"),
                           wire::alt("Rl", "Rl"));
}

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// A signed 128-bit integer; JSON an integer literal of any size that fits.
struct Int128 {
  i128 value = 0;
  bool operator==(const Int128&) const = default;
};
std::string to_string(const Int128& v);

// A node's GPU beat for a job, folded into the GPU meter.
struct WalGpuTick {
  protocol::JobId job{protocol::JobId::from_bytes({})};
  protocol::NodeId node{protocol::NodeId::from_bytes({})};
  uint64_t epoch = 0;
  double now_secs = 0;
  GpuBeat beat = GpuBeat::kProgress;
  ComputeClass klass = ComputeClass::kTrain;

  using C = WalGpuTick;
  static constexpr std::string_view kName = "GpuTick";
  static constexpr auto kFields =
      wire::fields(wire::field("job", &C::job), wire::field("node", &C::node),
                   wire::field("epoch", &C::epoch), wire::field("now_secs", &C::now_secs),
                   wire::field("beat", &C::beat), wire::field("class", &C::klass));
  bool operator==(const WalGpuTick&) const = default;
};

// A provider node's token-ledger balance for a job once a credit applied.
struct WalTokenCredit {
  protocol::JobId job{protocol::JobId::from_bytes({})};
  protocol::NodeId node{protocol::NodeId::from_bytes({})};
  int64_t balance = 0;

  using C = WalTokenCredit;
  static constexpr std::string_view kName = "TokenCredit";
  static constexpr auto kFields =
      wire::fields(wire::field("job", &C::job), wire::field("node", &C::node),
                   wire::field("balance", &C::balance));
  bool operator==(const WalTokenCredit&) const = default;
};

// A model owner's royalty balance, in nano units, once a credit applied.
struct WalModelRoyaltyCredit {
  protocol::JobId job{protocol::JobId::from_bytes({})};
  std::string model_id;
  std::string owner;
  Int128 balance_nano;

  using C = WalModelRoyaltyCredit;
  static constexpr std::string_view kName = "ModelRoyaltyCredit";
  static constexpr auto kFields =
      wire::fields(wire::field("job", &C::job), wire::field("model_id", &C::model_id),
                   wire::field("owner", &C::owner), wire::field("balance_nano", &C::balance_nano));
  bool operator==(const WalModelRoyaltyCredit&) const = default;
};

// A slashed node's unsettled accrual for a job, voided.
struct WalSlashVoid {
  protocol::JobId job{protocol::JobId::from_bytes({})};
  protocol::NodeId node{protocol::NodeId::from_bytes({})};
  uint64_t epoch = 0;
  int64_t paid_floor = 0;

  using C = WalSlashVoid;
  static constexpr std::string_view kName = "SlashVoid";
  static constexpr auto kFields =
      wire::fields(wire::field("job", &C::job), wire::field("node", &C::node),
                   wire::field("epoch", &C::epoch), wire::field("paid_floor", &C::paid_floor));
  bool operator==(const WalSlashVoid&) const = default;
};

// A decision of an atomic training stream.
struct WalAtomicDecision {
  protocol::TrainStreamTxn txn;
  protocol::TrainStreamDecisionKind decision = protocol::TrainStreamDecisionKind::kAbort;
  std::vector<protocol::NodeId> participants;

  using C = WalAtomicDecision;
  static constexpr std::string_view kName = "AtomicDecision";
  static constexpr auto kFields =
      wire::fields(wire::field("txn", &C::txn), wire::field("decision", &C::decision),
                   wire::field("participants", &C::participants));
  bool operator==(const WalAtomicDecision&) const = default;
};

struct WalRecord : std::variant<WalGpuTick, WalTokenCredit, WalModelRoyaltyCredit, WalSlashVoid,
                                WalAtomicDecision> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "WalRecord", wire::alt("GpuTick", "GpuTick"), wire::alt("TokenCredit", "TokenCredit"),
      wire::alt("ModelRoyaltyCredit", "ModelRoyaltyCredit"), wire::alt("SlashVoid", "SlashVoid"),
      wire::alt("AtomicDecision", "AtomicDecision"));
  bool operator==(const WalRecord&) const = default;
};

// The record's line: compact JSON followed by "\n".
std::string wal_line(const WalRecord& rec);

}  // namespace quorvane::coordinator

namespace quorvane::wire {

template <>
struct Codec<coordinator::Int128> {
  static constexpr std::string_view kExpected = "i128";
  template <class S>
  static void write(S& s, const coordinator::Int128& v) {
    uint8_t b[16];
    auto u = static_cast<coordinator::u128>(v.value);
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
    s.raw(b, 16);
  }
  static bool read(Reader& r, coordinator::Int128& v);
  static void write_json(JsonWriter& w, const coordinator::Int128& v);
  static bool read_json(JsonReader& r, coordinator::Int128& v);
  static void debug(DebugWriter& d, const coordinator::Int128& v);
};

}  // namespace quorvane::wire
