// A signed-in client's publishing requests: a trained model version whose
// weights already lie in the object store (`PublishModel`), a training
// environment (`PublishEnv`) and the deprecation of one (`DeprecateEnv`).
// Each may carry the owner's proof over a nonce that both ends compute from
// the request's own terms (crypto/client_publish.h); the nonce itself is
// never sent.
//
//   PublishModel m{"my-model", "s3://ckpt/7", hash_hex, Visibility::kPublic, price, 7, std::nullopt};
//   auto nonce = crypto::publish_model_proof_nonce(m);   // what the owner signs
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/join_offer.h"
#include "protocol/prices.h"
#include "protocol/publish_env_manifest.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct PublishModel {
  std::string name;
  // The object-store reference of the weights.
  std::string reference_uri;
  // 64 hexadecimal digits: the content hash of those weights.
  std::string content_hash;
  Visibility visibility = Visibility::kPrivate;
  InferencePrice price;
  uint64_t version = 0;
  std::optional<NodeOwnerProof> owner_proof;

  using C = PublishModel;
  static constexpr std::string_view kName = "PublishModel";
  static constexpr auto kFields = wire::fields(
      wire::field("name", &C::name), wire::field("reference_uri", &C::reference_uri),
      wire::field("content_hash", &C::content_hash), wire::field("visibility", &C::visibility),
      wire::field("price", &C::price), wire::field("version", &C::version),
      wire::field("owner_proof", &C::owner_proof));
  bool operator==(const PublishModel&) const = default;
};

struct PublishEnv {
  EnvManifest manifest;
  Visibility visibility = Visibility::kPrivate;
  EnvPrice price;
  uint64_t version = 0;
  std::optional<NodeOwnerProof> owner_proof;

  using C = PublishEnv;
  static constexpr std::string_view kName = "PublishEnv";
  static constexpr auto kFields =
      wire::fields(wire::field("manifest", &C::manifest), wire::field("visibility", &C::visibility),
                   wire::field("price", &C::price), wire::field("version", &C::version),
                   wire::field("owner_proof", &C::owner_proof));
  bool operator==(const PublishEnv&) const = default;
};

// Hides an environment from the public catalog.
struct DeprecateEnv {
  std::string env_id;
  std::optional<NodeOwnerProof> owner_proof;

  static constexpr std::string_view kName = "DeprecateEnv";
  static constexpr auto kFields = wire::fields(wire::field("env_id", &DeprecateEnv::env_id),
                                               wire::field("owner_proof", &DeprecateEnv::owner_proof));
  bool operator==(const DeprecateEnv&) const = default;
};

}  // namespace quorvane::protocol
