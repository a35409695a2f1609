// InferConfig: the backend's snapshot of the serving and device switches an
// operator sets in the process environment, plus the serving settings of the
// one deployment a stage is built for. Stages keep the copy they were built
// with, so a later change of the environment doesn't reach them. Texts are
// stored as they are and interpreted where they are used.
//
//   InferConfig cfg = InferConfig::serving(deployment.inference);
//   if (auto ok = cfg.validate_schedules(); !ok) return ok.error();
//   uint32_t positions = cfg.rope_positions(arch);
//
// The 28 variables, in field order:
//
//   #  variable                              read by
//   1  QUORVANE_INFER_QUANT_SCHEDULE         validate_schedules; dense layer precision
//   2  QUORVANE_MOE_EXPERT_QUANT_SCHEDULE    validate_schedules; expert precision
//   3  QUORVANE_INFER_NATIVE                 infer_native(): off only at "0"
//   4  QUORVANE_V4_EXPERT_QUANT_BITS         DeepSeek-V4 stage
//   5  QUORVANE_V4_EXPERT_QUANT_GROUP        DeepSeek-V4 stage
//   6  QUORVANE_V4_WT_TRANSPOSED             DeepSeek-V4 stage
//   7  QUORVANE_V4_NONROUTED_QUANT           DeepSeek-V4 stage
//   8  QUORVANE_INFER_SWA_MEM                on at "true" or "1"
//   9  QUORVANE_V4_PIN_ARTIFACT              DeepSeek-V4 stage
//   10 QUORVANE_MLX_WARM                     device warm-up
//   11 QUORVANE_MLX_WARM_THREADS             device warm-up threads
//   12 QUORVANE_MLX_MEM_POLICY               off at "0", "false" or "off"
//   13 QUORVANE_MLX_MEM_UTIL                 fraction, default 0.9
//   14 QUORVANE_MLX_WIRED_FRAC               fraction, default 0.6
//   15 QUORVANE_MLX_WIRED_LIMIT              byte count
//   16 QUORVANE_MLX_MEMORY_LIMIT             byte count
//   17 QUORVANE_MLX_CACHE_LIMIT              byte count
//   18 QUORVANE_MLX_RESIDENCY_KEEPALIVE_MS   residency_keepalive()
//   19 QUORVANE_COMPILE_PREFILL              off only at "0"
//   20 QUORVANE_COMPILE_ATTN                 off at "0" or "false"
//   21 QUORVANE_ATTN_CAP_BUCKET              attn_cap_bucket()
//   22 QUORVANE_PIPELINE_DECODE              pipeline_decode(): withheld at "0" or "false"
//   23 QUORVANE_DECODE_STREAM_BF16           on at "true" or "1"
//   24 QUORVANE_DECODE_SDPA                  on at "true" or "1"
//   25 QUORVANE_DECODE_KV_STEP               positive whole number, else 256
//   26 QUORVANE_LONG_LEVERS                  off at "0" or "false"
//   27 QUORVANE_QWEN38_DFLASH2_DRAFT         speculative draft switch
//   28 QUORVANE_DFLASH2_GRAPH                that draft's graph switch
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/error/backend_error.h"
#include "protocol/inference_config.h"
#include "protocol/serving_precision.h"
#include "protocol/serving_weights.h"

namespace quorvane::models {
struct ArchSpec;
}

namespace quorvane::backend {

enum class InferVar : uint8_t {
  kInferQuantSchedule,
  kMoeExpertQuantSchedule,
  kInferNative,
  kV4ExpertQuantBits,
  kV4ExpertQuantGroup,
  kV4WtTransposed,
  kV4NonroutedQuant,
  kInferSwaMem,
  kV4PinArtifact,
  kMlxWarm,
  kMlxWarmThreads,
  kMlxMemPolicy,
  kMlxMemUtil,
  kMlxWiredFrac,
  kMlxWiredLimit,
  kMlxMemoryLimit,
  kMlxCacheLimit,
  kMlxResidencyKeepaliveMs,
  kCompilePrefill,
  kCompileAttn,
  kAttnCapBucket,
  kPipelineDecode,
  kDecodeStreamBf16,
  kDecodeSdpa,
  kDecodeKvStep,
  kLongLevers,
  kQwen38Dflash2Draft,
  kDflash2Graph,
};
inline constexpr size_t kInferVarCount = 28;

// The variable's name, exactly as read.
std::string_view name(InferVar v);

// Caps on top of the device's own memory limits.
struct MemoryCaps {
  uint64_t memory_limit = 0;
  uint64_t cache_limit = 0;
  uint64_t working_set_limit = 0;
  bool operator==(const MemoryCaps&) const = default;
};

// A deployment's serving weights: not declared, declared, or the third
// state no reader of the environment produces (passes check_weights and
// gives the dense decoder no weight precision).
struct WeightsSetting {
  enum class State : uint8_t { kNotDeclared, kDeclared, kUnset };
  State state = State::kNotDeclared;
  protocol::ServingWeights weights;
  bool operator==(const WeightsSetting&) const = default;
};

// Reads one variable: its value, or null when unset.
using EnvLookup = std::function<const char*(const char*)>;

struct InferConfig {
  std::optional<MemoryCaps> memory_caps;
  // Each variable's text when set and valid UTF-8, by InferVar.
  std::array<std::optional<std::string>, kInferVarCount> env;
  std::optional<uint32_t> kv_window;
  protocol::KvDtype kv_dtype = protocol::KvDtype::kF32;
  WeightsSetting weights;

  // A fresh snapshot of every variable, read in table order; no memory caps,
  // no window, F32 cache, weights not declared. Reads the environment anew
  // on every call.
  static InferConfig from_env();
  static InferConfig from_env(const EnvLookup& lookup);
  // from_env() with the deployment's window, cache type and (declared) weights.
  static InferConfig serving(const protocol::InferenceConfig& deployment);
  static InferConfig serving(const protocol::InferenceConfig& deployment, const EnvLookup& lookup);

  const std::optional<std::string>& get(InferVar v) const { return env[static_cast<size_t>(v)]; }

  // Parses both schedule texts (dense first); "<VAR>: malformed decode
  // precision schedule: <why>" as BackendError::Config.
  std::expected<void, BackendError> validate_schedules() const;
  // Declared weights must name an expert precision exactly when the model
  // has experts: "serving weights do not fit this model
  // (missing-expert-precision|unexpected-expert-precision)".
  std::expected<void, BackendError> check_weights(bool model_has_experts) const;
  // Positions the rotary tables must cover.
  uint32_t rope_positions(const models::ArchSpec& arch) const;
  // Attention capacity bucket: unset 128, "max" 0, a whole number as is,
  // anything else 128.
  uint64_t attn_cap_bucket() const;
  // Device residency keep-alive: 1000 ms by default, none at 0, at most an hour.
  std::optional<std::chrono::milliseconds> residency_keepalive() const;
  // The composed stage builds a native device decoder unless this is false
  // (the variable exactly "0").
  bool infer_native() const;
  // The pipelined greedy decode path is withheld at "0" or "false".
  bool pipeline_decode() const;

  bool operator==(const InferConfig&) const = default;
};

}  // namespace quorvane::backend
