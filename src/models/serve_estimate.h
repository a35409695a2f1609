// Device memory of a serving stage that holds a contiguous range of pipeline
// blocks (0 the embedding, 1..n the layers, n+1 the head), from the
// architecture and the serving settings, plus the stored bytes of a built
// serving artifact when there is one.
//
// ServeEstimate computes every per-block figure once; `range` then only
// sums and takes maxima over the range (no allocation), so placement can
// ask it for many candidate cuts. All figures are approximations from fixed
// constants, in unsigned 64-bit arithmetic that saturates instead of
// wrapping, so an estimate never falls below the true need.
//
//   ServeEstimate est(arch, artifact_parts, inference_config);
//   uint64_t need = est.range(first, last + 1).total();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/arch_spec.h"
#include "protocol/inference_config.h"
#include "protocol/model_ref.h"

namespace quorvane::models {

// One stored part of a serving artifact: its bytes and pipeline block (an
// index past the head counts toward the head).
struct ArtifactPart {
  uint64_t bytes = 0;
  uint32_t block = 0;
};

// Per-sequence caches of each pipeline block: key/value cache bytes of the
// attention blocks and recurrent state bytes of the gated-delta blocks.
struct BlockCaches {
  BlockCaches(const ArchSpec& arch, uint32_t rows, uint64_t tokens, uint64_t bytes_per_head_vector);
  std::vector<uint64_t> kv;
  std::vector<uint64_t> state;
};

struct ServeBytes {
  uint64_t weight_bytes = 0;
  uint64_t kv_cache = 0;
  uint64_t f32_kv_extra = 0;
  uint64_t recurrent_state = 0;
  uint64_t whole_model_state = 0;
  uint64_t rope_tables = 0;
  uint64_t prefill_peak = 0;
  uint64_t runtime_overhead = 0;
  uint64_t load_floor = 0;

  // The device bytes of the stage: at least load_floor, else the sum with a
  // 25% margin on rope tables, prefill and runtime overhead.
  uint64_t total() const;
  bool operator==(const ServeBytes&) const = default;
};

struct ServeEstimate {
  ServeEstimate(const ArchSpec& arch, std::span<const ArtifactPart> parts,
                const protocol::InferenceConfig& config);

  ServeBytes range(uint32_t start, uint32_t end) const;
  // kv + f32 extra + state of each block.
  std::vector<uint64_t> block_caches() const;
  // Stored bytes plus the block's caches.
  std::vector<uint64_t> block_device_exact() const;

  std::vector<uint64_t> exact_bytes;
  std::vector<uint64_t> kv_cache_bytes;
  std::vector<uint64_t> f32_kv_extra_bytes;
  std::vector<uint64_t> state_bytes;
  std::vector<uint64_t> rope_table_bytes;
  std::vector<bool> attends;
  std::vector<uint64_t> attention_prefill_bytes;
  std::vector<uint64_t> prefill_work_bytes;
  uint64_t head_work_bytes = 0;
  uint32_t kv_window = 0;
  bool tied = false;
  bool long_window = false;
};

// Transient memory of one layer's feed-forward part over `tokens` tokens.
uint64_t mlp_census_bytes(const ArchSpec& arch, const std::optional<MoeConfig>& moe,
                          uint64_t tokens, const protocol::ServingWeights& weights);
// Transient attention memory of a prefill of `prefill` tokens against a
// window of `window` tokens.
uint64_t attention_prefill_bytes_at(const ArchSpec& arch, protocol::KvDtype kv_dtype,
                                    uint64_t prefill, uint64_t window, bool long_window);

// Whether the coordinator's legacy sizing rule holds for a stage: 0 no, 1
// yes, 2 undecided for this architecture. backend_class: 0 MLX, 1 another
// accelerator, 2 CPU (any other value is treated as another accelerator).
uint8_t legacy_serving_holds(const protocol::ModelRef& ref, uint32_t stages,
                             uint8_t backend_class);

// The older sizer: per-block parameter counts and cache bytes; the rest of
// the sizing is the coordinator's own rule.
struct LegacyServingSizer {
  LegacyServingSizer(const protocol::ModelRef& ref, uint32_t stages, uint8_t backend_class,
                     const protocol::InferenceConfig& config, uint8_t caller_flag);
  std::vector<uint64_t> params;
  std::vector<uint64_t> caches;
  uint8_t caller_flag = 0;
  uint8_t holds = 0;
};

}  // namespace quorvane::models
