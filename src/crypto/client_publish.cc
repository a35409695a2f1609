#include "crypto/client_publish.h"

#include "wire/wire.h"

namespace quorvane::crypto {

namespace {
std::optional<Digest> hash_of(const std::optional<std::vector<uint8_t>>& pre) {
  if (!pre) return std::nullopt;
  return sha256(*pre);
}
}  // namespace

std::string env_manifest_hash(const protocol::EnvManifest& manifest) {
  // Texts, integers and bools only: the encoding cannot fail.
  const auto bytes = wire::encode(manifest);
  return "sha256:" + sha256_hex(bytes.value());
}

std::optional<Digest> publish_model_proof_nonce(std::string_view content_hash, uint64_t version,
                                                protocol::Visibility visibility,
                                                const protocol::InferencePrice& price,
                                                std::string_view reference_uri,
                                                std::string_view name) {
  return hash_of(protocol::publish_model_proof_preimage(content_hash, version, visibility, price,
                                                        reference_uri, name));
}

std::optional<Digest> publish_model_proof_nonce(const protocol::PublishModel& request) {
  return publish_model_proof_nonce(request.content_hash, request.version, request.visibility,
                                   request.price, request.reference_uri, request.name);
}

std::optional<Digest> publish_env_proof_nonce(std::string_view env_hash, uint64_t version,
                                              protocol::Visibility visibility,
                                              const protocol::EnvPrice& price) {
  return hash_of(protocol::publish_env_proof_preimage(env_hash, version, visibility, price));
}

std::optional<Digest> deprecate_env_proof_nonce(std::string_view env_hash, uint64_t version,
                                                bool owner_proven) {
  return hash_of(protocol::deprecate_env_proof_preimage(env_hash, version, owner_proven));
}

}  // namespace quorvane::crypto
