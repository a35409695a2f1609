// The control records between a compute node and the coordinator that are
// not joining, heartbeats, inference or training data: acknowledging or
// refusing an assignment, stops, drains and upgrades, join pacing,
// admission refusals, peer route reports, the release of a job's sealed data
// key and the update-drain handshake. Binary form only.
//
//   MeshAssignAck ack{job, 7, node, std::nullopt};
//   wire::encoded_len(ack);  // 41 (45 with kept_rows)
//   AdmissionReject r{AdmissionRefusal{admission_refusal::BelowUplinkFloor{50, 100}}};
//   *wire::encode(r);        // 3, 50,0,0,0, 100,0,0,0
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "protocol/infer_messages.h"
#include "protocol/signed_attestation.h"
#include "wire/record.h"

namespace quorvane::protocol {

// The node accepted and validated the MeshAssign it was sent.
struct MeshAssignAck {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  NodeId node_id{NodeId::from_bytes({})};
  // A row count the node reports with its acknowledgement, when it has one.
  std::optional<uint32_t> kept_rows;

  static constexpr std::string_view kName = "MeshAssignAck";
  using T = MeshAssignAck;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("node_id", &T::node_id), wire::field("kept_rows", &T::kept_rows));
  bool operator==(const MeshAssignAck&) const = default;
};

enum class SlotRejectReason : uint8_t {
  kOutOfMemory,
  kDeliveryFailed,
  kInsufficientDisk,
  kArtifactUnavailable,
  kComputeFault,
  kVisionUnavailable,
};
constexpr auto wire_enum(SlotRejectReason) {
  return wire::enumeration("SlotRejectReason", wire::alt("OutOfMemory", "out_of_memory"),
                           wire::alt("DeliveryFailed", "delivery_failed"),
                           wire::alt("InsufficientDisk", "insufficient_disk"),
                           wire::alt("ArtifactUnavailable", "artifact_unavailable"),
                           wire::alt("ComputeFault", "compute_fault"),
                           wire::alt("VisionUnavailable", "vision_unavailable"));
}

// The node cannot take or keep the slot of an assignment.
struct SlotRejected {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  NodeId node_id{NodeId::from_bytes({})};
  SlotRejectReason reason = SlotRejectReason::kOutOfMemory;
  uint64_t declared_budget_bytes = 0;
  uint64_t committed_bytes = 0;
  // The serving lane's own refusal, when a serving lane refused.
  std::optional<LaneRefusal> lane_refusal;

  static constexpr std::string_view kName = "SlotRejected";
  using T = SlotRejected;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("node_id", &T::node_id), wire::field("reason", &T::reason),
                   wire::field("declared_budget_bytes", &T::declared_budget_bytes),
                   wire::field("committed_bytes", &T::committed_bytes),
                   wire::field("lane_refusal", &T::lane_refusal));
  bool operator==(const SlotRejected&) const = default;
};

// Which inference frame a route report is about (the four peer variants of
// inference traffic).
enum class PeerRouteFrameKind : uint8_t {
  kInferActivation,
  kInferActivationBatch,
  kInferToken,
  kInferTokenBatch,
};
constexpr auto wire_enum(PeerRouteFrameKind) {
  return wire::enumeration("PeerRouteFrameKind", wire::alt("InferActivation", "infer_activation"),
                           wire::alt("InferActivationBatch", "infer_activation_batch"),
                           wire::alt("InferToken", "infer_token"),
                           wire::alt("InferTokenBatch", "infer_token_batch"));
}

// How a peer frame travelled: a direct peer connection, a relay server of
// the peer transport, or neither of the two.
enum class PeerRouteMode : uint8_t { kQuicDirect, kQuicRelay, kQuicUnknown };
constexpr auto wire_enum(PeerRouteMode) {
  return wire::enumeration("PeerRouteMode", wire::alt("QuicDirect", "quic_direct"),
                           wire::alt("QuicRelay", "quic_relay"),
                           wire::alt("QuicUnknown", "quic_unknown"));
}

// The route by which an inference frame of a request went from one stage to
// the next. Always 50 bytes.
struct PeerRouteReport {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  PeerRouteFrameKind frame_kind = PeerRouteFrameKind::kInferActivation;
  PeerRouteMode route_mode = PeerRouteMode::kQuicUnknown;

  static constexpr std::string_view kName = "PeerRouteReport";
  using T = PeerRouteReport;
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("request_id", &T::request_id), wire::field("src_stage", &T::src_stage),
      wire::field("dst_stage", &T::dst_stage), wire::field("frame_kind", &T::frame_kind),
      wire::field("route_mode", &T::route_mode));
  bool operator==(const PeerRouteReport&) const = default;
};

enum class JobStopKind : uint8_t { kCompletion, kInterrupt };
constexpr auto wire_enum(JobStopKind) {
  return wire::enumeration("JobStopKind", wire::alt("Completion", "completion"),
                           wire::alt("Interrupt", "interrupt"));
}

// The job ends for this node.
struct JobStop {
  JobId job_id{JobId::from_bytes({})};
  // Human-readable reason.
  std::string reason;
  uint64_t epoch = 0;
  JobStopKind kind = JobStopKind::kCompletion;

  static constexpr std::string_view kName = "JobStop";
  using T = JobStop;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("reason", &T::reason),
                   wire::field("epoch", &T::epoch), wire::field("kind", &T::kind));
  bool operator==(const JobStop&) const = default;
};

// The coordinator is shutting down and goes away after `grace_ms`.
struct CoordinatorDraining {
  uint32_t grace_ms = 0;

  static constexpr std::string_view kName = "CoordinatorDraining";
  static constexpr auto kFields =
      wire::fields(wire::field("grace_ms", &CoordinatorDraining::grace_ms));
  bool operator==(const CoordinatorDraining&) const = default;
};

enum class DrainReason : uint8_t { kSuspend, kOperatorShutdown, kUpgrade, kWindowExpiring };
constexpr auto wire_enum(DrainReason) {
  return wire::enumeration("DrainReason", wire::alt("Suspend", "suspend"),
                           wire::alt("OperatorShutdown", "operator_shutdown"),
                           wire::alt("Upgrade", "upgrade"),
                           wire::alt("WindowExpiring", "window_expiring"));
}

// The node announces that it drains.
struct EnterDrain {
  DrainReason reason = DrainReason::kSuspend;
  // For an upgrade, the hash of the program the node will run next.
  std::optional<std::string> target_binary_hash;

  static constexpr std::string_view kName = "EnterDrain";
  using T = EnterDrain;
  static constexpr auto kFields = wire::fields(
      wire::field("reason", &T::reason), wire::field("target_binary_hash", &T::target_binary_hash));
  bool operator==(const EnterDrain&) const = default;
};

// The drained node may exit now. No fields: the message is its tag alone.
struct SafeToExit {
  static constexpr std::string_view kName = "SafeToExit";
  static constexpr auto kFields = wire::fields();
  bool operator==(const SafeToExit&) const = default;
};

// A program upgrade is available to the node.
struct UpgradeAvailable {
  std::string target_binary_hash;
  std::string channel;
  bool mandatory = false;

  static constexpr std::string_view kName = "UpgradeAvailable";
  using T = UpgradeAvailable;
  static constexpr auto kFields =
      wire::fields(wire::field("target_binary_hash", &T::target_binary_hash),
                   wire::field("channel", &T::channel), wire::field("mandatory", &T::mandatory));
  bool operator==(const UpgradeAvailable&) const = default;
};

// The node's join is paced: its place in the join queue. 25 bytes.
struct JoinQueueState {
  uint32_t position = 0;
  uint32_t queue_len = 0;
  uint64_t eta_secs = 0;
  uint64_t state_download_eta_secs = 0;
  bool paused = false;

  static constexpr std::string_view kName = "JoinQueueState";
  using T = JoinQueueState;
  static constexpr auto kFields =
      wire::fields(wire::field("position", &T::position), wire::field("queue_len", &T::queue_len),
                   wire::field("eta_secs", &T::eta_secs),
                   wire::field("state_download_eta_secs", &T::state_download_eta_secs),
                   wire::field("paused", &T::paused));
  bool operator==(const JoinQueueState&) const = default;
};

// The node asks for the data key of a job's sealed state, whose key shares
// are held under threshold custody.
struct ThresholdReleaseRequest {
  JobId job_id{JobId::from_bytes({})};
  NodeId node_id{NodeId::from_bytes({})};
  uint64_t epoch = 0;
  // Where the job's key shares are stored.
  std::string key_shares_uri;

  static constexpr std::string_view kName = "ThresholdReleaseRequest";
  using T = ThresholdReleaseRequest;
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("node_id", &T::node_id),
      wire::field("epoch", &T::epoch), wire::field("key_shares_uri", &T::key_shares_uri));
  bool operator==(const ThresholdReleaseRequest&) const = default;
};

// A data-encryption key boxed for one node. Debug shows the sender key and
// nonce, and of the wrapped key only its length.
struct WrappedDek {
  PublicKey32 sender_pubkey{};
  BoxNonce nonce{};
  std::vector<uint8_t> wrapped_key;

  static constexpr std::string_view kName = "WrappedDek";
  using T = WrappedDek;
  static constexpr auto kFields =
      wire::fields(wire::field("sender_pubkey", &T::sender_pubkey), wire::field("nonce", &T::nonce),
                   wire::field("wrapped_key", &T::wrapped_key, wire::kDebugLenLabel));
  bool operator==(const WrappedDek&) const = default;
};

// The answer to a ThresholdReleaseRequest: the key wrapped for the node, or
// why it was not released.
struct ThresholdReleaseReply {
  JobId job_id{JobId::from_bytes({})};
  NodeId node_id{NodeId::from_bytes({})};
  std::optional<WrappedDek> wrapped;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ThresholdReleaseReply";
  using T = ThresholdReleaseReply;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("node_id", &T::node_id),
                   wire::field("wrapped", &T::wrapped), wire::field("error", &T::error));
  bool operator==(const ThresholdReleaseReply&) const = default;
};

// The node's clock is too far off for admission. 16 bytes.
struct ClockSkewReject {
  // Measured skew in seconds, signed.
  int64_t skew_secs = 0;
  // The largest skew admitted.
  uint64_t bound_secs = 0;

  static constexpr std::string_view kName = "ClockSkewReject";
  using T = ClockSkewReject;
  static constexpr auto kFields = wire::fields(wire::field("skew_secs", &T::skew_secs),
                                               wire::field("bound_secs", &T::bound_secs));
  bool operator==(const ClockSkewReject&) const = default;
};

namespace admission_refusal {

// The node's program hash is not blessed.
struct UnblessedBinary {
  std::string binary_hash;
  static constexpr std::string_view kName = "UnblessedBinary";
  static constexpr auto kFields =
      wire::fields(wire::field("binary_hash", &UnblessedBinary::binary_hash));
  bool operator==(const UnblessedBinary&) const = default;
};

struct AttestationRejected {
  static constexpr std::string_view kName = "AttestationRejected";
  static constexpr auto kFields = wire::fields();
  bool operator==(const AttestationRejected&) const = default;
};

struct BelowMinTrust {
  TrustLevel required = TrustLevel::kNone;
  TrustLevel actual = TrustLevel::kNone;
  static constexpr std::string_view kName = "BelowMinTrust";
  static constexpr auto kFields = wire::fields(wire::field("required", &BelowMinTrust::required),
                                               wire::field("actual", &BelowMinTrust::actual));
  bool operator==(const BelowMinTrust&) const = default;
};

struct BelowUplinkFloor {
  uint32_t uplink_mbps = 0;
  uint32_t floor_mbps = 0;
  static constexpr std::string_view kName = "BelowUplinkFloor";
  static constexpr auto kFields =
      wire::fields(wire::field("uplink_mbps", &BelowUplinkFloor::uplink_mbps),
                   wire::field("floor_mbps", &BelowUplinkFloor::floor_mbps));
  bool operator==(const BelowUplinkFloor&) const = default;
};

struct DegenerateKey {
  static constexpr std::string_view kName = "DegenerateKey";
  static constexpr auto kFields = wire::fields();
  bool operator==(const DegenerateKey&) const = default;
};

struct AppAttestRejected {
  static constexpr std::string_view kName = "AppAttestRejected";
  static constexpr auto kFields = wire::fields();
  bool operator==(const AppAttestRejected&) const = default;
};

}  // namespace admission_refusal

// Why admission failed: one tag byte, then the variant's fields.
struct AdmissionRefusal
    : std::variant<admission_refusal::UnblessedBinary, admission_refusal::AttestationRejected,
                   admission_refusal::BelowMinTrust, admission_refusal::BelowUplinkFloor,
                   admission_refusal::DegenerateKey, admission_refusal::AppAttestRejected> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("AdmissionRefusal", wire::alt("UnblessedBinary", "unblessed_binary"),
                        wire::alt("AttestationRejected", "attestation_rejected"),
                        wire::alt("BelowMinTrust", "below_min_trust"),
                        wire::alt("BelowUplinkFloor", "below_uplink_floor"),
                        wire::alt("DegenerateKey", "degenerate_key"),
                        wire::alt("AppAttestRejected", "app_attest_rejected"))
          .internally_tagged("kind");

  // The refusal's short snake_case text ("below_uplink_floor").
  std::string_view kind() const { return kVariants.alts[index()].json; }
  bool operator==(const AdmissionRefusal&) const = default;
};

// Admission failed.
struct AdmissionReject {
  AdmissionRefusal reason;

  static constexpr std::string_view kName = "AdmissionReject";
  static constexpr auto kFields = wire::fields(wire::field("reason", &AdmissionReject::reason));
  bool operator==(const AdmissionReject&) const = default;
};

// The refusals a node holds, as every line of its status stream shows them:
// "clock_skew" is null or {"skew_secs", "bound_secs"}; "admission_refused"
// is null or {"kind": "below_uplink_floor", "uplink_mbps": .., ...}. Both
// members are always present.
struct NodeStatusRefusals {
  std::optional<ClockSkewReject> clock_skew;
  std::optional<AdmissionRefusal> admission_refused;

  static constexpr std::string_view kName = "NodeStatusRefusals";
  using T = NodeStatusRefusals;
  static constexpr auto kFields =
      wire::fields(wire::field("clock_skew", &T::clock_skew),
                   wire::field("admission_refused", &T::admission_refused));
  bool operator==(const NodeStatusRefusals&) const = default;
};

// True asks the coordinator to put the node into an update drain before it
// updates itself; false takes it out of the drain.
struct UpdateDrain {
  bool on = false;

  static constexpr std::string_view kName = "UpdateDrain";
  static constexpr auto kFields = wire::fields(wire::field("on", &UpdateDrain::on));
  bool operator==(const UpdateDrain&) const = default;
};

// The coordinator's answer to UpdateDrain{true}: how many items it still
// tracks as in flight on the node.
struct UpdateDrainState {
  uint32_t in_flight = 0;

  // The count carried for `n` tracked items, saturating at 2^32 - 1.
  static UpdateDrainState saturating(uint64_t n) {
    return UpdateDrainState{static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX))};
  }

  static constexpr std::string_view kName = "UpdateDrainState";
  static constexpr auto kFields =
      wire::fields(wire::field("in_flight", &UpdateDrainState::in_flight));
  bool operator==(const UpdateDrainState&) const = default;
};

}  // namespace quorvane::protocol
