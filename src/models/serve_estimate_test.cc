// The serving memory estimate: per-block figures, ranges and totals, the
// legacy sizer, and saturation at the numeric limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "models/hf_config.h"
#include "models/serve_estimate.h"

namespace quorvane::models {
namespace {

using protocol::InferenceConfig;
using protocol::KvDtype;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kFloor = 1073741916;
constexpr uint64_t kOverhead = 345443126;

BlockSpec rope_block(AttentionKind attention = AttentionKind::kStandard) {
  return BlockSpec{attention, NormKind::kRmsNorm, ActivationKind::kSwiglu, PositionalKind::kRope,
                   std::nullopt};
}

// H 64, two heads of 32 (no grouped KV), vocab 100, FFN 128, context 4096.
ArchSpec small_arch(uint32_t layers = 1) {
  ArchSpec a;
  a.name = "test-small";
  a.num_blocks = layers;
  a.hidden_dim = 64;
  a.num_heads = 2;
  a.head_dim = 32;
  a.mlp_ratio = 2;
  a.vocab_size = 100;
  a.max_seq_len = 4096;
  a.blocks.assign(layers, rope_block());
  a.intermediate_size = 128;
  return a;
}

InferenceConfig config(uint32_t batch, uint32_t window, uint32_t chunk, KvDtype dtype) {
  InferenceConfig c;
  c.max_batch = batch;
  c.kv_window = window;
  c.prefill_chunk_tokens = chunk;
  c.kv_dtype = dtype;
  return c;
}

// A worked example, every figure computed by hand: batch 1, window 256,
// prefill 128 (P), f16 cache (narrow, 64 bytes per head vector), bf16
// weights, a short window.
TEST(ServeEstimate, WorkedExampleOfOneAttentionLayer) {
  const ServeEstimate est(small_arch(), {}, config(1, 256, 128, KvDtype::kF16));
  ASSERT_EQ(est.kv_cache_bytes.size(), 3u);
  EXPECT_EQ(est.kv_cache_bytes, (std::vector<uint64_t>{0, 2 * 256 * 64 * 2, 0}));
  EXPECT_EQ(est.f32_kv_extra_bytes, (std::vector<uint64_t>{0, 0, 0}));
  // min(4096, 256) × ⌊32/2⌋ × 8
  EXPECT_EQ(est.rope_table_bytes, (std::vector<uint64_t>{0, 32768, 0}));
  EXPECT_EQ(est.attends, (std::vector<bool>{false, true, false}));
  // KVH(K·D·2 + 2(K−P)·kvb) + P·NH(8K + 8D) + 4KP = 65536 + 589824 + 131072
  EXPECT_EQ(est.attention_prefill_bytes, (std::vector<uint64_t>{0, 786432, 0}));
  // kvCopy 65536 + P(A4 + 2·KVH·D + P(8NH + 4)) 1228800 + A1 32768 + A2 65536
  // + A3 32768 + dense FFN census (20TF + 4T(F+H) + 2T(F+H)) 475136
  EXPECT_EQ(est.prefill_work_bytes, (std::vector<uint64_t>{0, 1900544, 0}));
  EXPECT_EQ(est.head_work_bytes, 4u * 128 * 64 + 8 * 100);
  EXPECT_FALSE(est.long_window);

  const ServeBytes all = est.range(0, 3);
  EXPECT_EQ(all.kv_cache, 65536u);
  EXPECT_EQ(all.rope_tables, 32768u + 67108864);
  EXPECT_EQ(all.prefill_peak, 33568u + 2 * 1900544);
  EXPECT_EQ(all.runtime_overhead, kOverhead);
  EXPECT_EQ(all.load_floor, kFloor);
  EXPECT_EQ(all.total(), kFloor);
}

TEST(ServeEstimate, WindowRoundingChunksAndCacheTypes) {
  struct Case {
    const char* what;
    uint32_t batch, window, chunk;
    KvDtype dtype;
    uint32_t kv_heads, head_dim;
    uint64_t kv, f32_extra, head_work;
  };
  // kv = 2 × R × Wr × kvb × KVH; head_work = 4 × P × 64 + 800.
  const Case cases[] = {
      {"W 1000 rounds to 1024", 1, 1000, 0, KvDtype::kF16, 1, 64, 2 * 1024 * 128, 0,
       4 * 1000 * 64 + 800},
      {"W 1024 stays", 1, 1024, 0, KvDtype::kF16, 1, 64, 2 * 1024 * 128, 0, 4 * 1024 * 64 + 800},
      {"W 1025 rounds to 1280", 1, 1025, 0, KvDtype::kF16, 1, 64, 2 * 1280 * 128, 0,
       4 * 1025 * 64 + 800},
      {"W 0: no cache, no prefill", 1, 0, 512, KvDtype::kF16, 1, 64, 0, 0, 800},
      {"chunk 512 of 2048", 8, 2048, 512, KvDtype::kF16, 8, 128, 67108864, 0,
       4 * 512 * 64 + 800},
      {"chunk 4096 capped at W", 8, 2048, 4096, KvDtype::kF16, 8, 128, 67108864, 0,
       4 * 2048 * 64 + 800},
      {"f32 cache", 8, 2048, 0, KvDtype::kF32, 8, 128, 134217728, 134217728,
       4 * 2048 * 64 + 800},
      {"int8, D 128: 144 bytes per vector", 1, 256, 0, KvDtype::kInt8, 1, 128, 2 * 256 * 144, 0,
       4 * 256 * 64 + 800},
      {"int8, D 80: 160 bytes per vector", 1, 256, 0, KvDtype::kInt8, 1, 80, 2 * 256 * 160, 0,
       4 * 256 * 64 + 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchSpec a = small_arch();
    a.num_heads = 16;
    a.num_kv_heads = c.kv_heads;
    a.head_dim = c.head_dim;
    const ServeEstimate est(a, {}, config(c.batch, c.window, c.chunk, c.dtype));
    EXPECT_EQ(est.kv_cache_bytes[1], c.kv);
    EXPECT_EQ(est.f32_kv_extra_bytes[1], c.f32_extra);
    EXPECT_EQ(est.head_work_bytes, c.head_work);
    EXPECT_EQ(est.block_caches()[1], c.kv + c.f32_extra);
  }
}

nlohmann::json qwen3_5_fixture() {
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") +
                   "/src/models/testdata/hf/qwen3_5.config.json");
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str(), nullptr, false);
}

// The Qwen3.5 fixture: 8 layers, full attention at layers 4 and 8, context
// 262144 (window default 8192), head_dim 256 with a quarter rotated.
TEST(ServeEstimate, LongWindowCountsTheLargestRopeTableOnce) {
  auto arch = arch_spec_from_hf_config(qwen3_5_fixture());
  ASSERT_TRUE(arch) << arch.error().message();
  const uint64_t per_block_long = 16384u * 32 * 8;
  const uint64_t per_block_short = 8192u * 32 * 8;
  const ServeEstimate long_est(*arch, {}, config(1, 16384, 0, KvDtype::kBf16));
  EXPECT_TRUE(long_est.long_window);
  EXPECT_EQ(long_est.range(0, 10).rope_tables, per_block_long + 67108864);
  const ServeEstimate short_est(*arch, {}, config(1, 8192, 0, KvDtype::kBf16));
  EXPECT_FALSE(short_est.long_window);
  EXPECT_EQ(short_est.range(0, 10).rope_tables, 2 * per_block_short + 67108864);
  // Gated-delta layers hold recurrent state, counted once more for the
  // whole model: 4 × (nv·dk·dv + 3(vd + 2kd)) per sequence.
  const uint64_t state = 4 * (16u * 128 * 128 + 3 * (2048 + 2 * 2048));
  EXPECT_EQ(long_est.state_bytes[1], state);
  EXPECT_EQ(long_est.state_bytes[4], 0u);
  EXPECT_EQ(long_est.range(0, 10).whole_model_state, 6 * state);
  EXPECT_EQ(long_est.range(0, 9).whole_model_state, 0u);
  EXPECT_EQ(long_est.range(1, 4).recurrent_state, 3 * state);
  EXPECT_FALSE(long_est.attends[1]);
  EXPECT_TRUE(long_est.attends[4]);
}

TEST(ServeEstimate, GatedDeltaWithoutLinearAttentionContributesNothing) {
  ArchSpec a = small_arch(2);
  a.blocks[1] = rope_block(AttentionKind::kGatedDeltaNet);
  const ServeEstimate est(a, {}, config(4, 1024, 0, KvDtype::kF32));
  EXPECT_EQ(est.kv_cache_bytes[2], 0u);
  EXPECT_EQ(est.state_bytes[2], 0u);
  EXPECT_EQ(est.f32_kv_extra_bytes[2], 0u);
  EXPECT_EQ(est.rope_table_bytes[2], 0u);
  EXPECT_EQ(est.prefill_work_bytes[2], 0u);
  EXPECT_EQ(est.attention_prefill_bytes[2], 0u);
  EXPECT_FALSE(est.attends[2]);
  EXPECT_EQ(est.range(2, 3), (ServeBytes{0, 0, 0, 0, 0, 0, 0, kOverhead, kFloor}));
}

TEST(ServeEstimate, ArtifactPartsAndLoadFloor) {
  // No layers: two blocks, the embedding and the head.
  ArchSpec empty = small_arch(0);
  const ArtifactPart parts0[] = {{100, 0}, {50, 1}, {7, 1}};
  const ServeEstimate e0(empty, parts0, config(8, 2048, 512, KvDtype::kBf16));
  EXPECT_EQ(e0.range(0, 2),
            (ServeBytes{157, 0, 0, 0, 0, 0, 0, kOverhead, kFloor + 100 + 57}));

  // Ten layers; a part for block 1000 counts toward the head (block 11).
  ArchSpec a = small_arch(10);
  a.tie_word_embeddings = true;
  const ArtifactPart parts[] = {{1000, 0}, {10, 1}, {30, 2}, {20, 3}, {5, 1000}, {6, 11}};
  const ServeEstimate est(a, parts, config(1, 256, 0, KvDtype::kBf16));
  EXPECT_EQ(est.exact_bytes[11], 11u);
  struct Case {
    uint32_t start, end;
    uint64_t weight, floor;
  };
  const Case cases[] = {
      {0, 12, 1071, kFloor + 30 + 1000 + 11},
      // The head of a tied model loads the embedding matrix too.
      {11, 12, 11, kFloor + 1000 + 11},
      {1, 3, 40, kFloor + 30},
      {2, 4, 50, kFloor + 30},
      {0, 1, 1000, kFloor + 1000},
      {5, 99, 11, kFloor + 1000 + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
    ServeBytes b = est.range(c.start, c.end);
    EXPECT_EQ(b.weight_bytes, c.weight);
    EXPECT_EQ(b.load_floor, c.floor);
  }
  for (auto [s, e] : {std::pair{0u, 0u}, {5u, 5u}, {7u, 3u}, {12u, 20u}}) {
    EXPECT_EQ(est.range(s, e), ServeBytes{}) << s << ".." << e;
  }
  EXPECT_EQ(est.block_device_exact()[2], 30 + est.block_caches()[2]);
}

TEST(ServeEstimate, TotalsRoundTheMarginUpAndSaturate) {
  struct Case {
    ServeBytes bytes;
    uint64_t total;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 3, 0, 0, 0}, 4},
      {{0, 0, 0, 0, 0, 2, 2, 0, 0}, 5},
      {{0, 0, 0, 0, 0, 0, 0, 4, 0}, 5},
      {{1, 2, 3, 4, 5, 0, 0, 0, 0}, 15},
      {{0, 0, 0, 0, 0, 3, 0, 0, 100}, 100},
      {{kMax, 1, 0, 0, 0, 0, 0, 0, 0}, kMax},
      {{0, 0, 0, 0, 0, kMax, kMax, 0, 0}, kMax},
      {{0, 0, 0, 0, 0, 0, 0, kMax - 1, 0}, kMax},
      {{0, 0, 0, 0, 0, 0, 0, 0, kMax}, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes.total(), c.total);
}

// Every dimension at its 32-bit limit and the parts at the 64-bit limit: no
// figure wraps to a small number.
TEST(ServeEstimate, SaturatesAtTheLimits) {
  constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();
  ArchSpec a = small_arch(2);
  a.hidden_dim = kU32;
  a.num_heads = kU32;
  a.head_dim = kU32;
  a.vocab_size = kU32;
  a.max_seq_len = kU32;
  a.intermediate_size = kU32;
  a.linear_attn = LinearAttnSpec{kU32, kU32, kU32, kU32, kU32};
  a.blocks[1] = rope_block(AttentionKind::kGatedDeltaNet);
  a.blocks[1].moe = MoeConfig{kU32, kU32};
  a.moe = MoeModelConfig{kU32, kU32, true, RouterScoring::kSoftmax, 1.0f, false, 1, 1, false};
  const ArtifactPart parts[] = {{kMax, 0}, {kMax, 1}, {kMax, 3}};
  for (KvDtype dtype : {KvDtype::kF32, KvDtype::kInt8, KvDtype::kBf16}) {
    const ServeEstimate est(a, parts, config(kU32, kU32, 0, dtype));
    EXPECT_EQ(est.kv_cache_bytes[1], kMax);
    EXPECT_EQ(est.state_bytes[2], kMax);
    EXPECT_EQ(est.prefill_work_bytes[1], kMax);
    EXPECT_EQ(est.prefill_work_bytes[2], kMax);
    EXPECT_EQ(est.attention_prefill_bytes[1], kMax);
    const ServeBytes all = est.range(0, 4);
    EXPECT_EQ(all.weight_bytes, kMax);
    EXPECT_EQ(all.load_floor, kMax);
    EXPECT_EQ(all.prefill_peak, kMax);
    EXPECT_EQ(all.total(), kMax);
    EXPECT_EQ(est.block_device_exact()[1], kMax);
  }
  EXPECT_EQ(mlp_census_bytes(a, MoeConfig{kU32, kU32}, kU32, {}), kMax);
}

TEST(ServeEstimate, LegacyHolds) {
  ArchSpec v4 = small_arch(1);
  v4.blocks[0].attention = AttentionKind::kDeepseekV4;
  auto v4_ref = *v4.to_model_ref();
  auto plain_ref = *small_arch(1).to_model_ref();
  protocol::ModelRef no_arch;
  protocol::ModelRef unreadable;
  unreadable.arch_spec_json = "[]";
  struct Case {
    const char* what;
    const protocol::ModelRef* ref;
    uint32_t stages;
    uint8_t backend;
    uint8_t want;
  };
  const Case cases[] = {
      {"no architecture, CPU", &no_arch, 1, 2, 0},
      {"no architecture, MLX", &no_arch, 1, 0, 1},
      {"accelerator", &plain_ref, 1, 1, 1},
      {"CPU", &plain_ref, 1, 2, 0},
      {"MLX, one stage, V4", &v4_ref, 1, 0, 0},
      {"MLX, one stage, other", &plain_ref, 1, 0, 2},
      {"MLX, one stage, unreadable", &unreadable, 1, 0, 2},
      {"MLX, two stages", &plain_ref, 2, 0, 0},
      {"MLX, two stages, unreadable", &unreadable, 2, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy_serving_holds(*c.ref, c.stages, c.backend), c.want) << c.what;
  }
}

TEST(ServeEstimate, LegacySizerCaches) {
  const InferenceConfig cfg = config(2, 300, 0, KvDtype::kF16);
  const ArchSpec a = small_arch(2);
  const auto ref = *a.to_model_ref();
  // Undecided (MLX, one stage): the estimate's own per-block caches.
  const LegacyServingSizer mlx(ref, 1, 0, cfg, 9);
  EXPECT_EQ(mlx.holds, 2);
  EXPECT_EQ(mlx.caller_flag, 9);
  EXPECT_EQ(mlx.caches, ServeEstimate(a, {}, cfg).block_caches());
  EXPECT_EQ(mlx.caches[1], 2u * 2 * 512 * 64 * 2);
  // Otherwise f32-sized vectors over the unrounded window.
  const LegacyServingSizer cpu(ref, 1, 2, cfg, 0);
  EXPECT_EQ(cpu.holds, 0);
  EXPECT_EQ(cpu.caches, (std::vector<uint64_t>{0, 2 * 2 * 300 * 128 * 2, 2 * 2 * 300 * 128 * 2,
                                               0}));
  EXPECT_EQ(cpu.params.size(), 4u);
  protocol::ModelRef bare;
  bare.num_blocks = 3;
  const LegacyServingSizer none(bare, 1, 1, cfg, 0);
  EXPECT_TRUE(none.caches.empty());
  EXPECT_EQ(none.params, std::vector<uint64_t>(3, 1));
}

}  // namespace
}  // namespace quorvane::models
