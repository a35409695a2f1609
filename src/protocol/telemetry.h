// What a compute node measures about its own run time, carried as optional
// fields of its training heartbeat: memory high-water marks by use, the
// latest step's time breakdown, the compute backend's capabilities, and the
// peer transport's traffic counters (in total and per pipeline edge).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::protocol {

// The stage process's memory high-water mark split by use, in bytes. Its
// JSON form has no defaults: all nine keys are required.
struct RuntimeMemoryHighWater {
  uint64_t weights_bytes = 0;
  uint64_t gradients_bytes = 0;
  uint64_t optimizer_bytes = 0;
  uint64_t activations_bytes = 0;
  uint64_t cache_bytes = 0;
  uint64_t workspace_bytes = 0;
  uint64_t checkpoint_bytes = 0;
  uint64_t allocator_reserve_bytes = 0;
  uint64_t unclassified_bytes = 0;

  static constexpr std::string_view kName = "RuntimeMemoryHighWater";
  using T = RuntimeMemoryHighWater;
  static constexpr auto kFields = wire::fields(
      wire::field("weights_bytes", &T::weights_bytes),
      wire::field("gradients_bytes", &T::gradients_bytes),
      wire::field("optimizer_bytes", &T::optimizer_bytes),
      wire::field("activations_bytes", &T::activations_bytes),
      wire::field("cache_bytes", &T::cache_bytes), wire::field("workspace_bytes", &T::workspace_bytes),
      wire::field("checkpoint_bytes", &T::checkpoint_bytes),
      wire::field("allocator_reserve_bytes", &T::allocator_reserve_bytes),
      wire::field("unclassified_bytes", &T::unclassified_bytes));
  bool operator==(const RuntimeMemoryHighWater&) const = default;
};

// What bounded a training step.
enum class RuntimeBottleneckKind : uint8_t { kCompute, kMemory, kCommunication, kInputPipeline, kUnknown };
constexpr auto wire_enum(RuntimeBottleneckKind) {
  return wire::enumeration("RuntimeBottleneckKind", wire::alt("Compute", "compute"),
                           wire::alt("Memory", "memory"), wire::alt("Communication", "communication"),
                           wire::alt("InputPipeline", "input_pipeline"),
                           wire::alt("Unknown", "unknown"));
}

// The time breakdown of the stage's latest training step (seconds).
struct RuntimeProfilerEvent {
  RuntimeBottleneckKind bottleneck = RuntimeBottleneckKind::kUnknown;
  float step_secs = 0;
  float tokens_per_s = 0;
  float mem_pressure = 0;
  float input_secs = 0;
  float bubble_secs = 0;
  std::optional<uint32_t> peer_rtt_us;
  float fwd_bwd_secs = 0;
  float grad_norm_secs = 0;
  float opt_secs = 0;
  // Short sentences that explain the classification, for operators.
  std::vector<std::string> reasons;

  static constexpr std::string_view kName = "RuntimeProfilerEvent";
  using T = RuntimeProfilerEvent;
  static constexpr auto kFields = wire::fields(
      wire::field("bottleneck", &T::bottleneck), wire::field("step_secs", &T::step_secs),
      wire::field("tokens_per_s", &T::tokens_per_s), wire::field("mem_pressure", &T::mem_pressure),
      wire::field("input_secs", &T::input_secs), wire::field("bubble_secs", &T::bubble_secs),
      wire::field("peer_rtt_us", &T::peer_rtt_us), wire::field("fwd_bwd_secs", &T::fwd_bwd_secs),
      wire::field("grad_norm_secs", &T::grad_norm_secs), wire::field("opt_secs", &T::opt_secs),
      wire::field("reasons", &T::reasons));
  bool operator==(const RuntimeProfilerEvent&) const = default;
};

enum class RuntimeBackendKind : uint8_t { kCpu, kAppleMetal, kCuda };
constexpr auto wire_enum(RuntimeBackendKind) {
  return wire::enumeration("RuntimeBackendKind", wire::alt("Cpu", "cpu"),
                           wire::alt("AppleMetal", "apple_metal"), wire::alt("Cuda", "cuda"));
}

// What the node's compute backend supports; capability lists hold plain
// names in the order the backend reports them.
struct RuntimeBackendCapabilities {
  RuntimeBackendKind backend = RuntimeBackendKind::kCpu;
  std::string label;
  std::vector<std::string> supported_precision_modes;
  std::vector<std::string> supported_graph_modes;
  std::vector<std::string> supported_kernel_capabilities;
  std::vector<std::string> supported_arch_families;
  std::vector<std::string> collective_capabilities;
  std::optional<float> memory_bandwidth_gbps;
  std::optional<float> compute_tflops;
  std::optional<uint64_t> total_memory_bytes;
  std::optional<uint64_t> usable_memory_bytes;
  std::vector<std::string> notes;

  static constexpr std::string_view kName = "RuntimeBackendCapabilities";
  using T = RuntimeBackendCapabilities;
  static constexpr auto kFields = wire::fields(
      wire::field("backend", &T::backend), wire::field("label", &T::label),
      wire::field("supported_precision_modes", &T::supported_precision_modes),
      wire::field("supported_graph_modes", &T::supported_graph_modes),
      wire::field("supported_kernel_capabilities", &T::supported_kernel_capabilities),
      wire::field("supported_arch_families", &T::supported_arch_families),
      wire::field("collective_capabilities", &T::collective_capabilities),
      wire::field("memory_bandwidth_gbps", &T::memory_bandwidth_gbps),
      wire::field("compute_tflops", &T::compute_tflops),
      wire::field("total_memory_bytes", &T::total_memory_bytes),
      wire::field("usable_memory_bytes", &T::usable_memory_bytes), wire::field("notes", &T::notes));
  bool operator==(const RuntimeBackendCapabilities&) const = default;
};

// The peer transport's counters for one edge between this node's stage and
// a peer's stage.
struct PeerTransportEdgeMetrics {
  uint32_t local_stage = 0;
  uint32_t peer_stage = 0;
  // The peer's NodeId as lower-case hyphenated text.
  std::string peer_node_id;
  uint64_t quic_frames_sent = 0;
  uint64_t quic_bytes_sent = 0;
  uint64_t quic_frames_received = 0;
  uint64_t quic_bytes_received = 0;
  uint64_t quic_direct_bytes_sent = 0;
  uint64_t quic_direct_bytes_received = 0;
  uint64_t quic_relay_bytes_sent = 0;
  uint64_t quic_relay_bytes_received = 0;
  uint64_t quic_unknown_path_bytes_sent = 0;
  uint64_t quic_unknown_path_bytes_received = 0;
  uint64_t coordinator_fallback_frames = 0;
  uint64_t coordinator_fallback_bytes = 0;
  uint64_t quic_send_failures = 0;
  std::optional<uint32_t> last_rtt_us;
  std::optional<uint64_t> last_sent_bandwidth_bytes_per_sec;
  std::optional<uint64_t> last_received_bandwidth_bytes_per_sec;

  static constexpr std::string_view kName = "PeerTransportEdgeMetrics";
  using T = PeerTransportEdgeMetrics;
  static constexpr auto kFields = wire::fields(
      wire::field("local_stage", &T::local_stage), wire::field("peer_stage", &T::peer_stage),
      wire::field("peer_node_id", &T::peer_node_id),
      wire::field("quic_frames_sent", &T::quic_frames_sent),
      wire::field("quic_bytes_sent", &T::quic_bytes_sent),
      wire::field("quic_frames_received", &T::quic_frames_received),
      wire::field("quic_bytes_received", &T::quic_bytes_received),
      wire::field("quic_direct_bytes_sent", &T::quic_direct_bytes_sent),
      wire::field("quic_direct_bytes_received", &T::quic_direct_bytes_received),
      wire::field("quic_relay_bytes_sent", &T::quic_relay_bytes_sent),
      wire::field("quic_relay_bytes_received", &T::quic_relay_bytes_received),
      wire::field("quic_unknown_path_bytes_sent", &T::quic_unknown_path_bytes_sent),
      wire::field("quic_unknown_path_bytes_received", &T::quic_unknown_path_bytes_received),
      wire::field("coordinator_fallback_frames", &T::coordinator_fallback_frames),
      wire::field("coordinator_fallback_bytes", &T::coordinator_fallback_bytes),
      wire::field("quic_send_failures", &T::quic_send_failures),
      wire::field("last_rtt_us", &T::last_rtt_us),
      wire::field("last_sent_bandwidth_bytes_per_sec", &T::last_sent_bandwidth_bytes_per_sec),
      wire::field("last_received_bandwidth_bytes_per_sec", &T::last_received_bandwidth_bytes_per_sec));
  bool operator==(const PeerTransportEdgeMetrics&) const = default;
};

// Running totals of the node's peer transport (QUIC peer links and the
// coordinator relay fallback).
struct PeerTransportMetrics {
  uint64_t quic_frames_sent = 0;
  uint64_t quic_bytes_sent = 0;
  uint64_t quic_frames_received = 0;
  uint64_t quic_bytes_received = 0;
  uint64_t quic_direct_bytes_sent = 0;
  uint64_t quic_direct_bytes_received = 0;
  uint64_t quic_relay_bytes_sent = 0;
  uint64_t quic_relay_bytes_received = 0;
  uint64_t quic_unknown_path_bytes_sent = 0;
  uint64_t quic_unknown_path_bytes_received = 0;
  std::vector<PeerTransportEdgeMetrics> edges;
  uint64_t coordinator_fallback_frames = 0;
  uint64_t coordinator_fallback_bytes = 0;
  uint64_t quic_send_failures = 0;
  uint64_t invalid_inbound_frames = 0;
  uint64_t relay_map_updates = 0;
  uint64_t relay_map_failures = 0;

  static constexpr std::string_view kName = "PeerTransportMetrics";
  using T = PeerTransportMetrics;
  static constexpr auto kFields = wire::fields(
      wire::field("quic_frames_sent", &T::quic_frames_sent),
      wire::field("quic_bytes_sent", &T::quic_bytes_sent),
      wire::field("quic_frames_received", &T::quic_frames_received),
      wire::field("quic_bytes_received", &T::quic_bytes_received),
      wire::field("quic_direct_bytes_sent", &T::quic_direct_bytes_sent),
      wire::field("quic_direct_bytes_received", &T::quic_direct_bytes_received),
      wire::field("quic_relay_bytes_sent", &T::quic_relay_bytes_sent),
      wire::field("quic_relay_bytes_received", &T::quic_relay_bytes_received),
      wire::field("quic_unknown_path_bytes_sent", &T::quic_unknown_path_bytes_sent),
      wire::field("quic_unknown_path_bytes_received", &T::quic_unknown_path_bytes_received),
      wire::field("edges", &T::edges),
      wire::field("coordinator_fallback_frames", &T::coordinator_fallback_frames),
      wire::field("coordinator_fallback_bytes", &T::coordinator_fallback_bytes),
      wire::field("quic_send_failures", &T::quic_send_failures),
      wire::field("invalid_inbound_frames", &T::invalid_inbound_frames),
      wire::field("relay_map_updates", &T::relay_map_updates),
      wire::field("relay_map_failures", &T::relay_map_failures));
  bool operator==(const PeerTransportMetrics&) const = default;
};

}  // namespace quorvane::protocol
