#include "protocol/heartbeat.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

PeerTransportEdgeMetrics full_edge() {
  PeerTransportEdgeMetrics e;
  e.local_stage = 1;
  e.peer_stage = 2;
  e.peer_node_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  e.quic_bytes_sent = 1 << 20;
  e.last_rtt_us = 900;
  e.last_sent_bandwidth_bytes_per_sec = 5'000'000;
  e.last_received_bandwidth_bytes_per_sec = 6'000'000;
  return e;
}

TrainHeartbeat full_beat() {
  TrainHeartbeat b;
  b.job_id = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  b.epoch = 3;
  b.steps_completed = 120;
  b.local_loss = 2.5f;
  b.staleness = 1;
  b.tokens_per_s = 1500;
  b.mem_pressure = 0.75f;
  b.grad_norm = 0.9f;
  b.val_loss = 2.75f;
  b.peak_mem_bytes = 1ull << 33;
  b.memory_high_water = RuntimeMemoryHighWater{1, 2, 3, 4, 5, 6, 7, 8, 9};
  b.profiler_event = RuntimeProfilerEvent{RuntimeBottleneckKind::kCommunication, 1.5f, 1500, 0.75f,
                                          0.1f, 0.2f, 800, 1.0f, 0.05f, 0.15f, {"peer wait"}};
  b.backend_capabilities = RuntimeBackendCapabilities{
      RuntimeBackendKind::kAppleMetal, "m3", {"bf16"}, {"eager"}, {"sdpa"}, {"llama"}, {"ring"},
      400.0f, 14.0f, 64ull << 30, 48ull << 30, {}};
  b.flops = 1e12f;
  b.thermal = ThermalState::kWarm;
  b.job = JobContext{JobObsKind::kTrain, "tiny", "running", 2, 1, 0, 0, 1000, false,
                     0, 0, 0, 0, 0, 0};
  b.peer_rtt_us = 700;
  b.peer_transport_metrics = PeerTransportMetrics{};
  b.peer_transport_metrics->edges = {full_edge()};
  return b;
}

TEST(Heartbeat, RoundTripsWithEveryNestedRecord) {
  TrainHeartbeat b = full_beat();
  auto bytes = wire::encode(b);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), wire::encoded_len(b));
  EXPECT_EQ(*wire::checked_encoded_len(b), bytes->size());
  auto back = wire::decode<TrainHeartbeat>(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);
}

TEST(Heartbeat, EncodedSizes) {
  struct Row {
    const char* what;
    size_t got, want;
  };
  PeerTransportEdgeMetrics bare_edge;
  PeerTransportEdgeMetrics present_edge;
  present_edge.last_rtt_us = 1;
  present_edge.last_sent_bandwidth_bytes_per_sec = 2;
  present_edge.last_received_bandwidth_bytes_per_sec = 3;
  const Row rows[] = {
      {"beat with every option absent", wire::encoded_len(TrainHeartbeat{}), 71},
      {"absent job context", wire::encoded_len(std::optional<JobContext>{}), 1},
      {"job context, empty strings, with option byte",
       wire::encoded_len(std::optional<JobContext>(JobContext{})), 63},
      {"metrics without edges, with option byte",
       wire::encoded_len(std::optional<PeerTransportMetrics>(PeerTransportMetrics{})), 133},
      {"edge with empty id, options absent", wire::encoded_len(bare_edge), 119},
      {"edge with all three options", wire::encoded_len(present_edge), 139},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

TEST(Heartbeat, NestedLayouts) {
  // No edges: four zero bytes between the tenth counter and the fallback frames.
  PeerTransportMetrics m;
  m.quic_unknown_path_bytes_received = 0x0102;
  m.coordinator_fallback_frames = 0x0304;
  auto mb = *wire::encode(m);
  EXPECT_EQ(std::vector<uint8_t>(mb.begin() + 72, mb.begin() + 88),
            (std::vector<uint8_t>{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 0}));
  // An edge: rtt absent, both bandwidths present.
  PeerTransportEdgeMetrics e;
  e.last_sent_bandwidth_bytes_per_sec = 7;
  e.last_received_bandwidth_bytes_per_sec = 8;
  auto eb = *wire::encode(e);
  EXPECT_EQ(std::vector<uint8_t>(eb.end() - 19, eb.end()),
            (std::vector<uint8_t>{0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0}));
  // A profiler event with no reasons ends in four zero bytes.
  auto pb = *wire::encode(RuntimeProfilerEvent{});
  EXPECT_EQ(std::vector<uint8_t>(pb.end() - 4, pb.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Heartbeat, FloatsNaNRefusedInfinityCarried) {
  TrainHeartbeat b;
  b.local_loss = kInf;
  auto bytes = wire::encode(b);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(wire::decode<TrainHeartbeat>(*bytes)->local_loss, kInf);
  b.local_loss = kNan;
  EXPECT_FALSE(wire::encode(b));
  EXPECT_FALSE(wire::checked_encoded_len(b));
  JobContext j;
  j.latency_p99_ms = kNan;
  EXPECT_FALSE(wire::checked_encoded_len(j));
  j.latency_p99_ms = kInf;
  EXPECT_TRUE(wire::encode(j));
}

TEST(Heartbeat, EnumerationBytesOutOfRangeAreRefused) {
  // Offsets into the encoding of a default beat.
  auto base = *wire::encode(TrainHeartbeat{});
  const size_t thermal_at = 16 + 8 + 8 + 4 + 4 + 4 + 4 + 1 + 1 + 8 + 1 + 1 + 1 + 4;
  auto beat = base;
  beat[thermal_at] = 3;
  EXPECT_TRUE(wire::decode<TrainHeartbeat>(beat));
  beat[thermal_at] = 4;
  EXPECT_EQ(wire::decode<TrainHeartbeat>(beat).error().message(), "Unexpected variant tag: 4");

  TrainHeartbeat with_job;
  with_job.job = JobContext{};
  auto jb = *wire::encode(with_job);
  jb[thermal_at + 2] = 2;  // the job context's kind, after thermal and the option byte
  EXPECT_EQ(wire::decode<TrainHeartbeat>(jb).error().message(), "Unexpected variant tag: 2");

  auto pe = *wire::encode(RuntimeProfilerEvent{});
  pe[0] = 5;
  EXPECT_EQ(wire::decode<RuntimeProfilerEvent>(pe).error().message(), "Unexpected variant tag: 5");
  pe[0] = 4;
  EXPECT_TRUE(wire::decode<RuntimeProfilerEvent>(pe));
  auto caps = *wire::encode(RuntimeBackendCapabilities{});
  caps[0] = 3;
  EXPECT_EQ(wire::decode<RuntimeBackendCapabilities>(caps).error().message(),
            "Unexpected variant tag: 3");
}

TEST(Heartbeat, TruncationAtEveryOffsetIsShortInput) {
  auto bytes = *wire::encode(full_beat());
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = wire::decode<TrainHeartbeat>(std::span<const uint8_t>(bytes.data(), cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().message(), "Unexpected length of input") << cut;
  }
}

TEST(Heartbeat, LivenessRepeatKeepsProgressAndRefreshesThermal) {
  TrainHeartbeat b = full_beat();
  b.parked = true;
  TrainHeartbeat l = b.liveness(ThermalState::kHot);
  EXPECT_EQ(l.steps_completed, 120u);
  EXPECT_TRUE(l.idle_keepalive);
  EXPECT_FALSE(l.parked);
  EXPECT_EQ(l.thermal, ThermalState::kHot);
  EXPECT_EQ(l.local_loss, b.local_loss);
}

TEST(Heartbeat, SanitizingKeepsOneBadMeasurementFromDroppingTheBeat) {
  TrainHeartbeat b = full_beat();
  b.local_loss = kNan;
  b.grad_norm = -kInf;
  b.profiler_event->bubble_secs = kNan;
  b.backend_capabilities->compute_tflops = kNan;
  b.job->rps = kInf;
  EXPECT_FALSE(wire::encode(b));
  auto replaced = sanitize_heartbeat(b);
  EXPECT_EQ(replaced, (std::vector<std::string>{"local_loss", "grad_norm", "profiler_event.bubble_secs",
                                                "backend_capabilities.compute_tflops", "job.rps"}));
  EXPECT_EQ(b.local_loss, 0.0f);
  EXPECT_FALSE(b.grad_norm);
  EXPECT_FALSE(b.backend_capabilities->compute_tflops);
  EXPECT_EQ(b.val_loss, 2.75f);  // finite values untouched
  auto bytes = wire::encode(b);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*wire::decode<TrainHeartbeat>(*bytes), b);
  EXPECT_TRUE(sanitize_heartbeat(b).empty());
}

TEST(Telemetry, HighWaterJsonRequiresAllNineKeys) {
  auto ok = wire::from_json<RuntimeMemoryHighWater>(
      R"({"unclassified_bytes":9,"weights_bytes":1,"gradients_bytes":2,"optimizer_bytes":3,
          "activations_bytes":4,"cache_bytes":5,"workspace_bytes":6,"checkpoint_bytes":7,
          "allocator_reserve_bytes":8,"extra":{"x":[1]}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (RuntimeMemoryHighWater{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(*wire::from_json<RuntimeMemoryHighWater>("[1,2,3,4,5,6,7,8,9]"), *ok);
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"({"weights_bytes":1,"gradients_bytes":2,"optimizer_bytes":3,"activations_bytes":4,
          "cache_bytes":5,"workspace_bytes":6,"allocator_reserve_bytes":8,"unclassified_bytes":9})",
       "missing field `checkpoint_bytes`"},
      {R"({"weights_bytes":1,"weights_bytes":1})", "duplicate field `weights_bytes`"},
      {"[1,2,3,4,5,6,7,8]", "invalid length 8, expected struct RuntimeMemoryHighWater with 9 elements"},
      {"[1,2,3,4,5,6,7,8,9,10]", "invalid length 10, expected fewer elements in array"},
      {R"({"weights_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"weights_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& row : rows) {
    auto r = wire::from_json<RuntimeMemoryHighWater>(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().text, row.error);
  }
}

TEST(Telemetry, JsonWritesEveryKeyInOrderWithNullForAbsent) {
  PeerTransportEdgeMetrics e;
  std::string text = wire::to_json(e);
  EXPECT_NE(text.find(R"("last_rtt_us":null)"), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"local_stage":0,"peer_stage":0,"peer_node_id":"",)", 0), 0u);
  EXPECT_EQ(wire::to_json(RuntimeBottleneckKind::kInputPipeline), R"("input_pipeline")");
  EXPECT_EQ(wire::to_json(std::optional<PeerTransportMetrics>{}), "null");
}

}  // namespace
}  // namespace quorvane::protocol
