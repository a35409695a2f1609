// TrainHeartbeat: the beat a compute node sends while it holds a pipeline
// stage, after every step and, between steps, as a liveness repeat of the
// last beat. JobContext describes the job for telemetry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "protocol/telemetry.h"
#include "protocol/vocab.h"
#include "wire/record.h"

namespace quorvane::protocol {

enum class JobObsKind : uint8_t { kTrain, kInfer };
constexpr auto wire_enum(JobObsKind) {
  return wire::enumeration("JobObsKind", wire::alt("Train", "train"), wire::alt("Infer", "infer"));
}

// The job a node works for, as the node sees it.
struct JobContext {
  JobObsKind kind = JobObsKind::kTrain;
  std::string model;
  std::string state;
  uint32_t num_stages = 0;
  uint32_t num_replicas = 0;
  uint32_t stage = 0;
  uint32_t replica = 0;
  uint64_t total_steps = 0;
  bool internal = false;
  float rps = 0;
  float latency_p50_ms = 0;
  float latency_p95_ms = 0;
  float latency_p99_ms = 0;
  uint32_t in_flight = 0;
  uint64_t tokens_served = 0;

  static constexpr std::string_view kName = "JobContext";
  using T = JobContext;
  static constexpr auto kFields = wire::fields(
      wire::field("kind", &T::kind), wire::field("model", &T::model), wire::field("state", &T::state),
      wire::field("num_stages", &T::num_stages), wire::field("num_replicas", &T::num_replicas),
      wire::field("stage", &T::stage), wire::field("replica", &T::replica),
      wire::field("total_steps", &T::total_steps), wire::field("internal", &T::internal),
      wire::field("rps", &T::rps), wire::field("latency_p50_ms", &T::latency_p50_ms),
      wire::field("latency_p95_ms", &T::latency_p95_ms),
      wire::field("latency_p99_ms", &T::latency_p99_ms), wire::field("in_flight", &T::in_flight),
      wire::field("tokens_served", &T::tokens_served));
  bool operator==(const JobContext&) const = default;
};

struct TrainHeartbeat {
  JobId job_id{JobId::from_bytes({})};
  // The assignment epoch the stage runs under.
  uint64_t epoch = 0;
  uint64_t steps_completed = 0;
  // Loss of the latest step; 0 when the stage has none.
  float local_loss = 0;
  uint32_t staleness = 0;
  float tokens_per_s = 0;
  // Footprint as a fraction of the memory budget, at most 1.0.
  float mem_pressure = 0;
  std::optional<float> grad_norm;
  std::optional<float> val_loss;
  uint64_t peak_mem_bytes = 0;
  std::optional<RuntimeMemoryHighWater> memory_high_water;
  std::optional<RuntimeProfilerEvent> profiler_event;
  std::optional<RuntimeBackendCapabilities> backend_capabilities;
  float flops = 0;
  ThermalState thermal = ThermalState::kNominal;
  std::optional<JobContext> job;
  std::optional<uint32_t> peer_rtt_us;
  std::optional<PeerTransportMetrics> peer_transport_metrics;
  // True on a liveness beat (a repeat of the last beat while no step runs).
  bool idle_keepalive = false;
  bool parked = false;

  static constexpr std::string_view kName = "TrainHeartbeat";
  using T = TrainHeartbeat;
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("steps_completed", &T::steps_completed), wire::field("local_loss", &T::local_loss),
      wire::field("staleness", &T::staleness), wire::field("tokens_per_s", &T::tokens_per_s),
      wire::field("mem_pressure", &T::mem_pressure), wire::field("grad_norm", &T::grad_norm),
      wire::field("val_loss", &T::val_loss), wire::field("peak_mem_bytes", &T::peak_mem_bytes),
      wire::field("memory_high_water", &T::memory_high_water),
      wire::field("profiler_event", &T::profiler_event),
      wire::field("backend_capabilities", &T::backend_capabilities), wire::field("flops", &T::flops),
      wire::field("thermal", &T::thermal), wire::field("job", &T::job),
      wire::field("peer_rtt_us", &T::peer_rtt_us),
      wire::field("peer_transport_metrics", &T::peer_transport_metrics),
      wire::field("idle_keepalive", &T::idle_keepalive), wire::field("parked", &T::parked));
  bool operator==(const TrainHeartbeat&) const = default;

  // The liveness repeat of this beat: every field kept, `idle_keepalive`
  // set, `parked` cleared and `thermal` refreshed.
  TrainHeartbeat liveness(ThermalState now) const;
};

// The warning logged when sanitize_heartbeat replaced anything.
inline constexpr std::string_view kNonFiniteHeartbeatWarning =
    "heartbeat field(s) non-finite: reported as 0.0 or none";

// Makes a beat safe to send: a non-finite plain float becomes 0 and a
// non-finite optional float becomes absent, in the beat and in its nested
// telemetry, so one bad measurement never makes the whole beat unsendable.
// Returns the names of the fields it replaced (dotted for nested ones).
std::vector<std::string> sanitize_heartbeat(TrainHeartbeat& beat);

}  // namespace quorvane::protocol
