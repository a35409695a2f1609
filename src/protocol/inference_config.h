// InferenceConfig: the serving settings of one inference job — batch and
// window limits, prefill chunking, pipeline batching, the precision of the
// served weights and the KV-cache element type. Binary in assignments (30
// bytes, 31 when the weights name an expert precision); JSON in the job's
// crash-resume record, where only "weights" and "kv_dtype" are required.
//
//   auto cfg = wire::from_json<InferenceConfig>(
//       R"({"weights": {"precision": "int8", "quant_group": 64}, "kv_dtype": "bf16"})");
//   cfg->max_batch;   // 8
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/serving_precision.h"
#include "protocol/serving_weights.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct InferenceConfig {
  // Largest batch of requests the serving engine runs at once.
  uint32_t max_batch = 8;
  // KV window in tokens (prompt plus reply).
  uint32_t kv_window = 2048;
  uint32_t inflight_depth = 4;
  // Largest batch of scoring requests.
  uint32_t score_max_batch = 64;
  bool prefix_reuse = true;
  uint32_t prefill_chunk_tokens = 512;
  // Batching across pipeline stages, and the wait while a batch coalesces.
  bool pipeline_batch = true;
  uint32_t pipeline_batch_coalesce_us = 0;
  ServingWeights weights;
  KvDtype kv_dtype = KvDtype::kBf16;

  using C = InferenceConfig;
  static constexpr std::string_view kName = "InferenceConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("max_batch", &C::max_batch, wire::kDefault),
      wire::field("kv_window", &C::kv_window, wire::kDefault),
      wire::field("inflight_depth", &C::inflight_depth, wire::kDefault),
      wire::field("score_max_batch", &C::score_max_batch, wire::kDefault),
      wire::field("prefix_reuse", &C::prefix_reuse, wire::kDefault),
      wire::field("prefill_chunk_tokens", &C::prefill_chunk_tokens, wire::kDefault),
      wire::field("pipeline_batch", &C::pipeline_batch, wire::kDefault),
      wire::field("pipeline_batch_coalesce_us", &C::pipeline_batch_coalesce_us, wire::kDefault),
      wire::field("weights", &C::weights), wire::field("kv_dtype", &C::kv_dtype));
  bool operator==(const InferenceConfig&) const = default;
};

}  // namespace quorvane::protocol
