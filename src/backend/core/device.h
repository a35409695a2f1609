// The device side of a serving stage: `NativeDecoder`, the device decoder a
// stage forwards its serving operations to; its row capabilities
// (`RowCaps`) and the `ServeCaps` a stage derives from them; and the decode
// flags read from the environment.
//
//   if (decoder->supports_rows()) caps = serve_caps_from(*decoder, cfg, stage_caps);
//
// Every device-touching decoder operation runs under the device lock
// (device_lock.h). Operations with plain results have no error path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backend/core/host_weights.h"
#include "backend/core/infer_config.h"
#include "backend/core/sampler.h"
#include "backend/core/serve_plan.h"
#include "backend/error/backend_error.h"
#include "protocol/sampling_params.h"

namespace quorvane::backend {

class MediaEmbeds;

// The decoder's row capabilities, six one-byte fields.
struct RowCaps {
  RowExec rows = RowExec::kSerial;
  bool device_greedy = false;
  bool device_sampled = false;
  bool prefix_retention = false;
  bool prefix_checkpoint = false;
  bool media_splice = false;
  bool operator==(const RowCaps&) const = default;
};

// Four decode switches, each on only when its variable is exactly "1":
// bit 0 QUORVANE_REVAVO_FUSED_QK_NORM, bit 1 QUORVANE_REVAVO_FUSED_BF16_WO,
// bit 2 QUORVANE_NATIVE_NVFP4_WO, bit 3 QUORVANE_NATIVE_NVFP4_QKV.
struct DecodeFlags {
  static constexpr uint8_t kRevavoFusedQkNorm = 1;
  static constexpr uint8_t kRevavoFusedBf16Wo = 2;
  static constexpr uint8_t kNativeNvfp4Wo = 4;
  static constexpr uint8_t kNativeNvfp4Qkv = 8;
  uint8_t bits = 0;

  // Reads the four variables in bit order, anew on every call.
  static DecodeFlags from_env();
  static DecodeFlags from_env(const EnvLookup& lookup);
  bool operator==(const DecodeFlags&) const = default;
};

// Where a seam step's results go: hidden states, or logits of the prompts
// that end plus one token per decode row, sampled with the decode rows'
// parameters, histories and draws.
struct SeamSink {
  struct Hidden {
    std::vector<float>* hidden = nullptr;
  };
  struct Sampling {
    std::vector<float>* logits = nullptr;
    std::vector<uint32_t>* tokens = nullptr;
    std::span<const protocol::SamplingParams> params;
    std::span<const std::vector<uint32_t>> histories;
    std::span<const std::optional<float>> draws;
  };
  std::variant<Hidden, Sampling> value;
};

// One row of a batched prefill handed to the decoder.
struct PrefillRow {
  std::span<const uint32_t> tokens;
  size_t row = 0;
};

class NativeDecoder {
 public:
  virtual ~NativeDecoder() = default;

  // 0-6: the single-sequence path.
  virtual void reset() = 0;
  virtual std::vector<float> step(std::span<const uint32_t> tokens) = 0;
  virtual uint32_t vocab() const = 0;
  virtual size_t pos() const = 0;
  virtual size_t retain_prefix(size_t keep) = 0;
  virtual std::vector<float> step_image_prefill(std::span<const uint32_t> tokens,
                                                std::span<const float> embeds, size_t count,
                                                bool flag) = 0;
  virtual std::vector<float> step_image_prefill_device(std::span<const uint32_t> tokens,
                                                       const MediaEmbeds& embeds, bool flag) = 0;
  // 7-16: rows.
  virtual bool supports_rows() const = 0;
  virtual RowCaps row_caps() const = 0;
  virtual bool supports_prefill_at() const = 0;
  virtual std::vector<float> prefill_row(std::span<const uint32_t> tokens, size_t row,
                                         size_t slot_rows) = 0;
  // None: the decoder doesn't batch prefills (the stage then prefills row
  // by row); the default declines without reading its arguments.
  virtual std::optional<std::vector<float>> prefill_rows(std::span<const PrefillRow>, size_t) {
    return std::nullopt;
  }
  virtual std::vector<float> prefill_row_at(std::span<const uint32_t> tokens, size_t row,
                                            size_t slot_rows, size_t start) = 0;
  virtual std::expected<std::vector<float>, BackendError> prefill_row_media(
      std::span<const uint32_t> tokens, const MediaEmbeds& media, size_t row, size_t slot_rows,
      size_t start) = 0;
  virtual std::vector<float> decode_rows(std::span<const uint32_t> tokens,
                                         std::span<const size_t> rows,
                                         std::span<const size_t> positions, size_t slot_rows) = 0;
  virtual std::vector<uint32_t> decode_rows_greedy_tokens(std::span<const uint32_t> tokens,
                                                          std::span<const size_t> rows,
                                                          std::span<const size_t> positions,
                                                          size_t slot_rows) = 0;
  virtual std::vector<RowSample> decode_rows_sample_tokens(
      std::span<const uint32_t> tokens, std::span<const size_t> rows,
      std::span<const size_t> positions, size_t slot_rows,
      std::span<const protocol::SamplingParams> params,
      std::span<const std::vector<uint32_t>> histories,
      std::span<const std::optional<float>> draws) = 0;
  // 17-18: timed loops for benchmarks.
  virtual std::vector<uint32_t> bench_decode_rows_greedy_loop(std::span<const size_t> rows,
                                                              std::span<const size_t> positions,
                                                              std::span<const uint32_t> tokens,
                                                              size_t steps) = 0;
  virtual std::vector<uint32_t> bench_decode_slot_greedy_loop(size_t slot_rows, size_t steps,
                                                              std::span<const uint32_t> tokens) = 0;
  // 19-22: compiled graphs and decode flags.
  virtual void set_use_compiled(bool on) = 0;
  virtual bool any_compiled() const = 0;
  virtual void set_decode_flags(DecodeFlags flags) = 0;
  virtual std::optional<DecodeFlags> decode_flags() const = 0;
  // 23-27: the pipelined greedy path and row state.
  virtual bool supports_pipelined_greedy_decode() const = 0;
  virtual bool decode_rows_pipelined_greedy(
      std::span<const size_t> rows, std::span<const size_t> positions,
      std::span<const std::pair<size_t, uint32_t>> host_tokens,
      std::vector<std::optional<uint32_t>>& out) = 0;
  virtual std::optional<std::pair<uint32_t, bool>> flush_pipelined_row(size_t row) = 0;
  virtual void reset_row(size_t row) = 0;
  virtual size_t retain_prefix_row(size_t row, size_t keep) = 0;
  // 28-31: serving adapters.
  virtual std::expected<std::pair<size_t, size_t>, BackendError> load_adapter(
      uint32_t id, std::span<const uint8_t> bytes, bool flag, float scale) = 0;
  virtual std::expected<void, BackendError> unload_adapter(uint32_t id) = 0;
  virtual bool supports_adapters() const = 0;
  virtual std::expected<void, AdapterBind> bind_adapter(
      size_t row, std::span<const std::optional<uint32_t>> adapters) = 0;
  // 32: (holds the first block, holds the output head).
  virtual std::pair<bool, bool> holds_ends() const = 0;
  // 33: one device call for a whole split step.
  virtual std::expected<void, BackendError> run_seam(std::span<const native::SeamRow> rows,
                                                     const SeamIn& seam, size_t slot_rows,
                                                     SeamSink sink) = 0;
};

// The weight precision a decoder build gives its layers.
struct LayerPrecision {
  protocol::ServingPrecision dense = protocol::ServingPrecision::kInt4;
  protocol::QuantGroup group = protocol::QuantGroup::kG64;
  protocol::ServingPrecision experts = protocol::ServingPrecision::kInt4;
  bool operator==(const LayerPrecision&) const = default;
};

// From the configuration's serving weights: declared weights give their
// precision, group and expert precision (the dense precision when they name
// none); undeclared weights give bf16 (when `bf16`) or int4, group 64, int4
// experts; the third state gives no precision at all.
std::optional<LayerPrecision> decoder_weight_precision(const InferConfig& cfg, bool bf16);

// The ServeCaps of a stage serving through `decoder`: rows and sampling from
// its row caps, chunked prefill from supports_prefill_at, the pipelined path
// unless QUORVANE_PIPELINE_DECODE withholds it, no row limit; `scoring` and
// `max_positions` come from the stage.
ServeCaps serve_caps_from(const NativeDecoder& decoder, const InferConfig& cfg, bool scoring,
                          std::optional<size_t> max_positions);

}  // namespace quorvane::backend
