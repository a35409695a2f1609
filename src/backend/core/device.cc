#include "backend/core/device.h"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace quorvane::backend {

DecodeFlags DecodeFlags::from_env() {
  return from_env([](const char* n) { return static_cast<const char*>(std::getenv(n)); });
}

DecodeFlags DecodeFlags::from_env(const EnvLookup& lookup) {
  static constexpr std::pair<const char*, uint8_t> kVars[] = {
      {"QUORVANE_REVAVO_FUSED_QK_NORM", kRevavoFusedQkNorm},
      {"QUORVANE_REVAVO_FUSED_BF16_WO", kRevavoFusedBf16Wo},
      {"QUORVANE_NATIVE_NVFP4_WO", kNativeNvfp4Wo},
      {"QUORVANE_NATIVE_NVFP4_QKV", kNativeNvfp4Qkv},
  };
  DecodeFlags f;
  for (const auto& [var, bit] : kVars) {
    const char* v = lookup(var);
    if (v != nullptr && std::string_view(v) == "1") f.bits |= bit;
  }
  return f;
}

std::optional<LayerPrecision> decoder_weight_precision(const InferConfig& cfg, bool bf16) {
  using protocol::ServingPrecision;
  switch (cfg.weights.state) {
    case WeightsSetting::State::kDeclared: {
      const auto& w = cfg.weights.weights;
      return LayerPrecision{w.precision, w.quant_group, w.expert_precision.value_or(w.precision)};
    }
    case WeightsSetting::State::kNotDeclared:
      return LayerPrecision{bf16 ? ServingPrecision::kBf16 : ServingPrecision::kInt4,
                            protocol::QuantGroup::kG64, ServingPrecision::kInt4};
    case WeightsSetting::State::kUnset:
      break;
  }
  return std::nullopt;
}

ServeCaps serve_caps_from(const NativeDecoder& decoder, const InferConfig& cfg, bool scoring,
                          std::optional<size_t> max_positions) {
  const RowCaps rc = decoder.row_caps();
  const bool at = decoder.supports_prefill_at();
  ServeCaps c;
  c.max_rows = std::numeric_limits<size_t>::max();
  c.rows = rc.rows;
  c.prefill_at = at;
  c.seam_prefill_at = at;
  c.pipelined_greedy_decode = decoder.supports_pipelined_greedy_decode() && cfg.pipeline_decode();
  c.device_sampling = DeviceSampling{rc.device_greedy, rc.device_sampled};
  c.prefix_retention = rc.prefix_retention;
  c.prefix_checkpoint = rc.prefix_checkpoint && at;
  c.media_splice = rc.media_splice;
  c.media_prefill_at = rc.media_splice && at;
  c.scoring = scoring;
  c.multi_token_decode = false;
  c.max_positions = max_positions;
  return c;
}

}  // namespace quorvane::backend
