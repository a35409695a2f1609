#include "protocol/publish_preimage.h"

#include <limits>

#include "base/hex.h"
#include "base/le_bytes.h"
#include "protocol/unicode_space.h"

namespace quorvane::protocol {

namespace {

std::optional<std::array<uint8_t, 32>> hex32(std::string_view text) {
  auto bytes = hex_decode(trim_unicode_space(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

void put_i64(std::vector<uint8_t>& out, int64_t v) { append_le(out, static_cast<uint64_t>(v)); }
void put_bytes(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
void put_str32(std::vector<uint8_t>& out, std::string_view s) {
  append_le(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, s);
}

}  // namespace

std::optional<std::array<uint8_t, 32>> read_content_hash(std::string_view text) {
  return hex32(text);
}

std::optional<std::array<uint8_t, 32>> read_env_hash(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return hex32(text.substr(kPrefix.size()));
}

std::optional<std::vector<uint8_t>> publish_model_proof_preimage(
    std::string_view content_hash, uint64_t version, Visibility visibility,
    const InferencePrice& price, std::string_view reference_uri, std::string_view name) {
  const auto hash = read_content_hash(content_hash);
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (!hash || reference_uri.size() > kMax || name.size() > kMax) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(110 + reference_uri.size() + name.size());
  put_bytes(out, kPublishModelProofTag);
  out.insert(out.end(), hash->begin(), hash->end());
  append_le(out, version);
  out.push_back(static_cast<uint8_t>(visibility));
  put_i64(out, price.input_per_mtok);
  put_i64(out, price.cached_input_per_mtok);
  put_i64(out, price.output_per_mtok);
  put_str32(out, reference_uri);
  put_str32(out, name);
  return out;
}

std::optional<std::vector<uint8_t>> publish_env_proof_preimage(std::string_view env_hash,
                                                               uint64_t version,
                                                               Visibility visibility,
                                                               const EnvPrice& price) {
  const auto hash = read_env_hash(env_hash);
  if (!hash) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(92);
  put_bytes(out, kPublishEnvProofTag);
  out.insert(out.end(), hash->begin(), hash->end());
  append_le(out, version);
  out.push_back(static_cast<uint8_t>(visibility));
  put_i64(out, price.per_episode_micro_usd);
  put_i64(out, price.per_step_micro_usd);
  return out;
}

std::optional<std::vector<uint8_t>> deprecate_env_proof_preimage(std::string_view env_hash,
                                                                 uint64_t version,
                                                                 bool owner_proven) {
  const auto hash = read_env_hash(env_hash);
  if (!hash) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(65);
  put_bytes(out, kDeprecateEnvProofTag);
  out.insert(out.end(), hash->begin(), hash->end());
  append_le(out, version);
  out.push_back(owner_proven ? 1 : 0);
  return out;
}

}  // namespace quorvane::protocol
