#include "backend/core/infer_config.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "backend/core/precision_schedule.h"
#include "models/arch_spec.h"
#include "wire/binary.h"

namespace quorvane::backend {
namespace {

constexpr std::array<std::string_view, kInferVarCount> kNames = {
    "QUORVANE_INFER_QUANT_SCHEDULE",  "QUORVANE_MOE_EXPERT_QUANT_SCHEDULE",
    "QUORVANE_INFER_NATIVE",          "QUORVANE_V4_EXPERT_QUANT_BITS",
    "QUORVANE_V4_EXPERT_QUANT_GROUP", "QUORVANE_V4_WT_TRANSPOSED",
    "QUORVANE_V4_NONROUTED_QUANT",    "QUORVANE_INFER_SWA_MEM",
    "QUORVANE_V4_PIN_ARTIFACT",       "QUORVANE_MLX_WARM",
    "QUORVANE_MLX_WARM_THREADS",      "QUORVANE_MLX_MEM_POLICY",
    "QUORVANE_MLX_MEM_UTIL",          "QUORVANE_MLX_WIRED_FRAC",
    "QUORVANE_MLX_WIRED_LIMIT",       "QUORVANE_MLX_MEMORY_LIMIT",
    "QUORVANE_MLX_CACHE_LIMIT",       "QUORVANE_MLX_RESIDENCY_KEEPALIVE_MS",
    "QUORVANE_COMPILE_PREFILL",       "QUORVANE_COMPILE_ATTN",
    "QUORVANE_ATTN_CAP_BUCKET",       "QUORVANE_PIPELINE_DECODE",
    "QUORVANE_DECODE_STREAM_BF16",    "QUORVANE_DECODE_SDPA",
    "QUORVANE_DECODE_KV_STEP",        "QUORVANE_LONG_LEVERS",
    "QUORVANE_QWEN38_DFLASH2_DRAFT",  "QUORVANE_DFLASH2_GRAPH",
};

constexpr uint32_t kCappedContext = 8192;

// A whole number: an optional leading "+", decimal digits, within 64 bits.
std::optional<uint64_t> whole_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

const char* getenv_lookup(const char* n) { return std::getenv(n); }

}  // namespace

std::string_view name(InferVar v) { return kNames[static_cast<size_t>(v)]; }

InferConfig InferConfig::from_env() { return from_env(getenv_lookup); }

InferConfig InferConfig::from_env(const EnvLookup& lookup) {
  InferConfig cfg;
  for (size_t i = 0; i < kInferVarCount; ++i) {
    const std::string var(kNames[i]);
    const char* value = lookup(var.c_str());
    if (value != nullptr && wire::valid_utf8(value)) cfg.env[i] = std::string(value);
  }
  return cfg;
}

InferConfig InferConfig::serving(const protocol::InferenceConfig& deployment) {
  return serving(deployment, getenv_lookup);
}

InferConfig InferConfig::serving(const protocol::InferenceConfig& deployment,
                                 const EnvLookup& lookup) {
  InferConfig cfg = from_env(lookup);
  cfg.kv_window = deployment.kv_window;
  cfg.kv_dtype = deployment.kv_dtype;
  cfg.weights = WeightsSetting{WeightsSetting::State::kDeclared, deployment.weights};
  return cfg;
}

std::expected<void, BackendError> InferConfig::validate_schedules() const {
  for (InferVar v : {InferVar::kInferQuantSchedule, InferVar::kMoeExpertQuantSchedule}) {
    const auto& text = get(v);
    if (!text) continue;
    if (auto s = Schedule::parse(*text); !s) {
      return std::unexpected(BackendError::config(
          fmt::format("{}: malformed decode precision schedule: {}", name(v), s.error())));
    }
  }
  return {};
}

std::expected<void, BackendError> InferConfig::check_weights(bool model_has_experts) const {
  if (weights.state != WeightsSetting::State::kDeclared) return {};
  const bool has = weights.weights.expert_precision.has_value();
  if (model_has_experts && !has) {
    return std::unexpected(
        BackendError::config("serving weights do not fit this model (missing-expert-precision)"));
  }
  if (!model_has_experts && has) {
    return std::unexpected(BackendError::config(
        "serving weights do not fit this model (unexpected-expert-precision)"));
  }
  return {};
}

uint32_t InferConfig::rope_positions(const models::ArchSpec& arch) const {
  if (kv_window) {
    const uint64_t w = std::max<uint32_t>(*kv_window, 1);
    const uint64_t rounded = (w + 255) / 256 * 256;
    return static_cast<uint32_t>(std::min<uint64_t>(arch.max_seq_len, rounded));
  }
  const auto family = arch.source_family();
  const bool capped = family.known() != nullptr && family.known()->variant != 0;
  return capped ? std::min(arch.max_seq_len, kCappedContext) : arch.max_seq_len;
}

uint64_t InferConfig::attn_cap_bucket() const {
  const auto& v = get(InferVar::kAttnCapBucket);
  if (!v) return 128;
  if (*v == "max") return 0;
  return whole_number(*v).value_or(128);
}

std::optional<std::chrono::milliseconds> InferConfig::residency_keepalive() const {
  constexpr uint64_t kDefaultMs = 1000;
  constexpr uint64_t kMaxMs = 3'600'000;
  const auto& v = get(InferVar::kMlxResidencyKeepaliveMs);
  uint64_t ms = kDefaultMs;
  if (v) ms = whole_number(trim(*v)).value_or(kDefaultMs);
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(std::min(ms, kMaxMs));
}

bool InferConfig::infer_native() const {
  const auto& v = get(InferVar::kInferNative);
  return !(v && *v == "0");
}

bool InferConfig::pipeline_decode() const {
  const auto& v = get(InferVar::kPipelineDecode);
  return !(v && (*v == "0" || *v == "false"));
}

}  // namespace quorvane::backend
