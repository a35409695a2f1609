#include "backend/artifact/artifact_key.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "crypto/blake3_hash.h"
#include "models/arch_spec.h"

namespace quorvane::backend::artifact {
namespace {

using ordered = nlohmann::ordered_json;
using protocol::ServingPrecision;

std::unexpected<ArtifactError> stale(std::string_view field) {
  return std::unexpected(ArtifactError{ArtifactError::Stale{field, false}});
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A non-negative integer below 2^32 written without fraction or exponent.
std::optional<uint32_t> as_u32(const nlohmann::json& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    return std::nullopt;
  }
  uint64_t n = v.get<uint64_t>();
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<ServingPrecision> precision_of(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto p = protocol::serving_precision_from_str(v.get<std::string>());
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> unhex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::array<uint8_t, 32> ArtifactKey::id() const {
  static constexpr std::string_view kTag = "quorvane.artifact-key.v0";
  std::vector<uint8_t> b(kTag.begin(), kTag.end());
  b.push_back(0);
  b.insert(b.end(), source_root.begin(), source_root.end());
  put_u32(b, blocks[0]);
  put_u32(b, blocks[1]);
  auto name = protocol::to_string(precision);
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  if (expert_precision) {
    auto e = protocol::to_string(*expert_precision);
    b.push_back(static_cast<uint8_t>(e.size()));
    b.insert(b.end(), e.begin(), e.end());
  } else {
    b.push_back(0);
  }
  put_u32(b, quant_group);
  put_u32(b, builder_version);
  put_u32(b, qvaf_version);
  return crypto::blake3(b);
}

std::expected<ArtifactKey, ArtifactError> ArtifactKey::from_header(std::string_view header) {
  nlohmann::json doc = nlohmann::json::parse(header, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("quorvane_artifact")) return stale("quorvane_artifact");
  const auto& sec = doc["quorvane_artifact"];
  if (!sec.is_object() || !sec.contains("schema")) return stale("schema");
  auto schema = as_u32(sec["schema"]);
  if (!schema || *schema != 0) return stale("schema");
  if (!sec.contains("key") || !sec["key"].is_object()) return stale("key");
  const auto& k = sec["key"];
  ArtifactKey key;
  if (!k.contains("source_root") || !k["source_root"].is_string()) return stale("source_root");
  auto root = unhex(k["source_root"].get<std::string>());
  if (!root) return stale("source_root");
  key.source_root = *root;
  if (!k.contains("blocks") || !k["blocks"].is_array() || k["blocks"].size() != 2) {
    return stale("blocks");
  }
  for (size_t i = 0; i < 2; ++i) {
    auto v = as_u32(k["blocks"][i]);
    if (!v) return stale("blocks");
    key.blocks[i] = *v;
  }
  if (!k.contains("expert_precision")) return stale("expert_precision");
  if (!k.contains("precision")) return stale("precision");
  auto p = precision_of(k["precision"]);
  if (!p) return stale("precision");
  key.precision = *p;
  if (!k["expert_precision"].is_null()) {
    auto e = precision_of(k["expert_precision"]);
    if (!e) return stale("expert_precision");
    key.expert_precision = *e;
  }
  if (!k.contains("quant_group")) return stale("quant_group");
  auto g = as_u32(k["quant_group"]);
  if (!g || (*g != 32 && *g != 64 && *g != 128)) return stale("quant_group");
  key.quant_group = *g;
  if (!k.contains("builder_version")) return stale("builder_version");
  auto bv = as_u32(k["builder_version"]);
  if (!bv) return stale("builder_version");
  key.builder_version = *bv;
  if (!k.contains("qvaf_version")) return stale("qvaf_version");
  auto qv = as_u32(k["qvaf_version"]);
  if (!qv) return stale("qvaf_version");
  key.qvaf_version = *qv;
  return key;
}

std::expected<void, ArtifactError> ArtifactKey::check(const ArtifactKey& wanted,
                                                      std::string_view header) {
  auto got = from_header(header);
  if (!got) return std::unexpected(got.error());
  if (got->source_root != wanted.source_root) return stale("source_root");
  if (got->blocks != wanted.blocks) return stale("blocks");
  if (got->precision != wanted.precision) return stale("precision");
  if (got->expert_precision != wanted.expert_precision) return stale("expert_precision");
  if (got->quant_group != wanted.quant_group) return stale("quant_group");
  if (got->builder_version != wanted.builder_version) return stale("builder_version");
  if (got->qvaf_version != wanted.qvaf_version) return stale("qvaf_version");
  return {};
}

std::expected<void, ArtifactError> ArtifactKey::check_built(const ArtifactKey& wanted,
                                                            std::string_view header,
                                                            const models::ArchSpec& arch) {
  if (auto r = check(wanted, header); !r) return r;
  auto got = models::ArchSpec::from_json(header);
  if (!got) return stale("arch");
  models::ArchSpec a = *got;
  models::ArchSpec b = arch;
  a.tokenizer.clear();
  b.tokenizer.clear();
  if (!(a == b)) return stale("arch");
  return {};
}

std::expected<std::string, BackendError> header_json(std::string_view arch_json,
                                                     const ArtifactKey& key,
                                                     std::string_view mlx_version) {
  ordered arch = ordered::parse(arch_json, nullptr, /*allow_exceptions=*/false);
  if (arch.is_discarded()) {
    return std::unexpected(BackendError::io("artifact header: the arch is not JSON"));
  }
  if (!arch.is_object()) {
    return std::unexpected(BackendError::io("artifact header: the arch is not an object"));
  }
  ordered k = ordered::object();
  k["source_root"] = hex(key.source_root);
  k["blocks"] = ordered::array({key.blocks[0], key.blocks[1]});
  k["precision"] = std::string(protocol::to_string(key.precision));
  k["expert_precision"] = key.expert_precision
                              ? ordered(std::string(protocol::to_string(*key.expert_precision)))
                              : ordered(nullptr);
  k["quant_group"] = key.quant_group;
  k["builder_version"] = key.builder_version;
  k["qvaf_version"] = key.qvaf_version;
  ordered sec = ordered::object();
  sec["schema"] = 0;
  sec["key"] = std::move(k);
  sec["mlx_version"] = std::string(mlx_version);
  arch["quorvane_artifact"] = std::move(sec);  // keeps an existing member's place
  try {
    return arch.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(BackendError::io("artifact header: encode"));
  }
}

std::string mlx_version_of(std::string_view header) {
  nlohmann::json doc = nlohmann::json::parse(header, nullptr, false);
  if (!doc.is_object()) return {};
  auto sec = doc.find("quorvane_artifact");
  if (sec == doc.end() || !sec->is_object()) return {};
  auto v = sec->find("mlx_version");
  if (v == sec->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

std::expected<void, ArtifactError> refuse_byte_knobs(const InferConfig& config,
                                                     const EnvLookup& lookup) {
  auto refused = [](std::string_view knob) {
    return std::unexpected(ArtifactError{ArtifactError::Refused{knob}});
  };
  if (config.get(InferVar::kInferQuantSchedule)) return refused("quant_schedule");
  if (config.get(InferVar::kMoeExpertQuantSchedule)) return refused("moe_expert_quant_schedule");
  if (const auto& n = config.get(InferVar::kInferNative); n && *n == "0") return refused("native");
  if (config.weights.state == WeightsSetting::State::kUnset) return refused("weights");
  if (const char* g = lookup("QUORVANE_MOE_GATHER"); g && std::string_view(g) == "0") {
    return refused("QUORVANE_MOE_GATHER");
  }
  static constexpr const char* kVars[] = {
      "QUORVANE_REVAVO_INT8_SUFFIX",    "QUORVANE_REVAVO_INT8_EXTRA",
      "QUORVANE_REVAVO_INT8_WO_PREFIX", "QUORVANE_REVAVO_INT8_WO_FROM",
      "QUORVANE_IMPORT_DENSE_BF16",     "QUORVANE_NATIVE_NVFP4",
      "QUORVANE_NATIVE_NVFP4_QKV",      "QUORVANE_NATIVE_NVFP4_WO"};
  for (const char* v : kVars) {
    if (lookup(v) != nullptr) return refused(v);
  }
  return {};
}

std::expected<void, ArtifactError> refuse_byte_knobs(const InferConfig& config) {
  return refuse_byte_knobs(config, [](const char* n) { return std::getenv(n); });
}

}  // namespace quorvane::backend::artifact
