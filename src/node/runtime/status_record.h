// NodeStatusSnapshot: the node's one status record, as every line of the
// loopback status stream shows it. Seventeen keys, always present and in
// this order; an absent value is written as null, a non-finite float as null.
//
//   NodeStatusSnapshot s = NodeStatusSnapshot::initial("ws://c:8080/ws", key_hex, "chip",
//                                                      std::nullopt, 16 << 30);
//   std::string line = status_line(s);  // {"state":"connecting",...,"updated_unix_ms":0}\n
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/hold_messages.h"
#include "protocol/node_control.h"
#include "protocol/vocab.h"
#include "wire/record.h"

namespace quorvane::node {

enum class NodeRunState : uint8_t {
  kConnecting,
  kJoining,
  kTraining,
  kPreparing,
  kServing,
  kIdle,
  kDraining,
  kRefused
};
constexpr auto wire_enum(NodeRunState) {
  return wire::enumeration("NodeRunState", wire::alt("Connecting", "connecting"),
                           wire::alt("Joining", "joining"), wire::alt("Training", "training"),
                           wire::alt("Preparing", "preparing"), wire::alt("Serving", "serving"),
                           wire::alt("Idle", "idle"), wire::alt("Draining", "draining"),
                           wire::alt("Refused", "refused"));
}

// The job position the node holds (the job's id is not shown).
struct JobStatus {
  uint32_t stage_index = 0;
  uint32_t num_stages = 0;
  uint32_t replica_index = 0;
  uint64_t total_steps = 0;
  static constexpr std::string_view kName = "JobStatus";
  using T = JobStatus;
  static constexpr auto kFields = wire::fields(
      wire::field("stage_index", &T::stage_index), wire::field("num_stages", &T::num_stages),
      wire::field("replica_index", &T::replica_index), wire::field("total_steps", &T::total_steps));
  bool operator==(const JobStatus&) const = default;
};

struct TelemetrySnapshot {
  uint64_t steps_completed = 0;
  float tokens_per_s = 0;
  std::optional<float> local_loss;
  std::optional<float> grad_norm;
  float mem_pressure = 0;
  uint64_t peak_mem_bytes = 0;
  float flops = 0;
  protocol::ThermalState thermal = protocol::ThermalState::kNominal;
  static constexpr std::string_view kName = "TelemetrySnapshot";
  using T = TelemetrySnapshot;
  static constexpr auto kFields = wire::fields(
      wire::field("steps_completed", &T::steps_completed),
      wire::field("tokens_per_s", &T::tokens_per_s), wire::field("local_loss", &T::local_loss),
      wire::field("grad_norm", &T::grad_norm), wire::field("mem_pressure", &T::mem_pressure),
      wire::field("peak_mem_bytes", &T::peak_mem_bytes), wire::field("flops", &T::flops),
      wire::field("thermal", &T::thermal));
};

enum class PrepPhase : uint8_t { kFetch, kBuild, kLoad };
constexpr auto wire_enum(PrepPhase) {
  return wire::enumeration("PrepPhase", wire::alt("Fetch", "fetch"), wire::alt("Build", "build"),
                           wire::alt("Load", "load"));
}

struct DiskRoom {
  uint64_t needed_bytes = 0;
  uint64_t available_bytes = 0;
  static constexpr std::string_view kName = "DiskRoom";
  static constexpr auto kFields =
      wire::fields(wire::field("needed_bytes", &DiskRoom::needed_bytes),
                   wire::field("available_bytes", &DiskRoom::available_bytes));
  bool operator==(const DiskRoom&) const = default;
};

struct DiskFigure {
  uint64_t peak_bytes = 0;
  uint64_t download_bytes = 0;
  uint64_t kept_bytes = 0;
  std::optional<uint64_t> free_bytes;
  std::optional<DiskRoom> room;
  static constexpr std::string_view kName = "DiskFigure";
  using T = DiskFigure;
  static constexpr auto kFields = wire::fields(
      wire::field("peak_bytes", &T::peak_bytes), wire::field("download_bytes", &T::download_bytes),
      wire::field("kept_bytes", &T::kept_bytes), wire::field("free_bytes", &T::free_bytes),
      wire::field("room", &T::room));
  bool operator==(const DiskFigure&) const = default;
};

struct SlotPrep {
  PrepPhase phase = PrepPhase::kFetch;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<DiskFigure> disk;
  bool hold = false;
  static constexpr std::string_view kName = "SlotPrep";
  using T = SlotPrep;
  static constexpr auto kFields =
      wire::fields(wire::field("phase", &T::phase), wire::field("done_bytes", &T::done_bytes),
                   wire::field("total_bytes", &T::total_bytes), wire::field("disk", &T::disk),
                   wire::field("hold", &T::hold));
  bool operator==(const SlotPrep&) const = default;
};

enum class SlotFailureKind : uint8_t {
  kOutOfMemory,
  kDelivery,
  kDisk,
  kDiskAllowance,
  kArtifactUnavailable,
  kVisionUnavailable
};
constexpr auto wire_enum(SlotFailureKind) {
  return wire::enumeration("SlotFailureKind", wire::alt("OutOfMemory", "out_of_memory"),
                           wire::alt("Delivery", "delivery"), wire::alt("Disk", "disk"),
                           wire::alt("DiskAllowance", "disk_allowance"),
                           wire::alt("ArtifactUnavailable", "artifact_unavailable"),
                           wire::alt("VisionUnavailable", "vision_unavailable"));
}

struct SlotFailure {
  SlotFailureKind kind = SlotFailureKind::kOutOfMemory;
  std::optional<uint64_t> needed_bytes;
  std::optional<uint64_t> available_bytes;
  std::optional<DiskFigure> disk;
  bool hold = false;
  static constexpr std::string_view kName = "SlotFailure";
  using T = SlotFailure;
  static constexpr auto kFields =
      wire::fields(wire::field("kind", &T::kind), wire::field("needed_bytes", &T::needed_bytes),
                   wire::field("available_bytes", &T::available_bytes),
                   wire::field("disk", &T::disk), wire::field("hold", &T::hold));
  bool operator==(const SlotFailure&) const = default;
};

// The coordinator's refusal of the node as too small ({"too_small": null}
// when it named no sizes).
struct NodeRefusal {
  std::optional<protocol::TooSmall> too_small;
  static constexpr std::string_view kName = "NodeRefusal";
  static constexpr auto kFields = wire::fields(wire::field("too_small", &NodeRefusal::too_small));
  bool operator==(const NodeRefusal&) const = default;
};

struct UpdateDrainStatus {
  std::optional<uint32_t> in_flight;
  static constexpr std::string_view kName = "UpdateDrainStatus";
  static constexpr auto kFields =
      wire::fields(wire::field("in_flight", &UpdateDrainStatus::in_flight));
  bool operator==(const UpdateDrainStatus&) const = default;
};

// Longest coordinator URL, chip name or city the record keeps (bytes; cut
// on a character boundary), so that every line stays below kMaxStatusLine.
inline constexpr size_t kMaxStatusText = 256;
// No status line is longer than this (bytes, line feed included).
inline constexpr size_t kMaxStatusLine = 8192;

struct NodeStatusSnapshot {
  NodeRunState state = NodeRunState::kConnecting;
  std::string coordinator_url;
  std::string identity_pubkey_hex;
  std::string chip;
  std::optional<std::string> city;
  uint64_t free_mem_bytes = 0;
  std::optional<JobStatus> job;
  std::optional<TelemetrySnapshot> telemetry;
  uint64_t compression_overflow_fallbacks = 0;
  std::optional<SlotPrep> prep;
  std::optional<SlotFailure> slot_failure;
  std::optional<NodeRefusal> refused;
  std::optional<protocol::ClockSkewReject> clock_skew;
  std::optional<protocol::AdmissionRefusal> admission_refused;
  std::optional<uint32_t> in_flight_rows;
  std::optional<UpdateDrainStatus> update_drain;
  uint64_t updated_unix_ms = 0;

  // Never written: a model hold is preparing; the telemetry was written by a
  // serving beat.
  bool hold = false;
  bool serving_telemetry = false;

  // The record a node starts with: "connecting", the given facts (texts cut
  // to kMaxStatusText), everything else null or 0.
  static NodeStatusSnapshot initial(std::string coordinator_url, std::string identity_pubkey_hex,
                                    std::string chip, std::optional<std::string> city,
                                    uint64_t free_mem_bytes);

  static constexpr std::string_view kName = "NodeStatusSnapshot";
  // `hold` and `serving_telemetry` never reach a line.
  static constexpr size_t kUnlistedMembers = 2;
  using T = NodeStatusSnapshot;
  static constexpr auto kFields = wire::fields(
      wire::field("state", &T::state), wire::field("coordinator_url", &T::coordinator_url),
      wire::field("identity_pubkey_hex", &T::identity_pubkey_hex), wire::field("chip", &T::chip),
      wire::field("city", &T::city), wire::field("free_mem_bytes", &T::free_mem_bytes),
      wire::field("job", &T::job), wire::field("telemetry", &T::telemetry),
      wire::field("compression_overflow_fallbacks", &T::compression_overflow_fallbacks),
      wire::field("prep", &T::prep), wire::field("slot_failure", &T::slot_failure),
      wire::field("refused", &T::refused), wire::field("clock_skew", &T::clock_skew),
      wire::field("admission_refused", &T::admission_refused),
      wire::field("in_flight_rows", &T::in_flight_rows),
      wire::field("update_drain", &T::update_drain),
      wire::field("updated_unix_ms", &T::updated_unix_ms));
};

// The snapshot as one compact JSON line ending in a line feed.
std::string status_line(const NodeStatusSnapshot& s);

// `text` cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(std::string text, size_t max);

}  // namespace quorvane::node
