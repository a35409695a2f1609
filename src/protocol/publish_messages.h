// The coordinator's answers to publishing requests: acknowledgements of a
// published model, a published environment and a deprecation, and the
// refusals with their machine-readable reasons (`PublishRefusal`,
// `EnvPublishRefusal`, each with a fixed `kind()` text) and a sentence for
// people. A refusal record is an error value: its text is its message alone.
//
//   PublishModelRefused r{PublishRefusal{PublishAtCapacity{3}}, "at most 3 models"};
//   log("publish refused", r.refusal.kind());   // "at_capacity"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "wire/record.h"

namespace quorvane::protocol {

#define QV_PUBLISH_UNIT(Type, Debug)                 \
  struct Type {                                      \
    static constexpr std::string_view kName = Debug; \
    static constexpr auto kFields = wire::fields();  \
    bool operator==(const Type&) const = default;    \
  };
#define QV_PUBLISH_JOB(Type, Debug)                                               \
  struct Type {                                                                   \
    JobId job{JobId::from_bytes({})};                                             \
    static constexpr std::string_view kName = Debug;                              \
    static constexpr auto kFields = wire::fields(wire::field("job", &Type::job)); \
    bool operator==(const Type&) const = default;                                 \
  };
#define QV_PUBLISH_MODEL(Type, Debug)                                                       \
  struct Type {                                                                             \
    std::string model_id;                                                                   \
    static constexpr std::string_view kName = Debug;                                        \
    static constexpr auto kFields = wire::fields(wire::field("model_id", &Type::model_id)); \
    bool operator==(const Type&) const = default;                                           \
  };
#define QV_PUBLISH_VERSION(Type, Debug)                                                   \
  struct Type {                                                                           \
    uint64_t version = 0;                                                                 \
    static constexpr std::string_view kName = Debug;                                      \
    static constexpr auto kFields = wire::fields(wire::field("version", &Type::version)); \
    bool operator==(const Type&) const = default;                                         \
  };
#define QV_PUBLISH_DIGEST(Type, Debug)                                                           \
  struct Type {                                                                                  \
    uint32_t stage = 0;                                                                          \
    uint32_t replica = 0;                                                                        \
    uint64_t version = 0;                                                                        \
    static constexpr std::string_view kName = Debug;                                             \
    static constexpr auto kFields =                                                              \
        wire::fields(wire::field("stage", &Type::stage), wire::field("replica", &Type::replica), \
                     wire::field("version", &Type::version));                                    \
    bool operator==(const Type&) const = default;                                                \
  };

QV_PUBLISH_UNIT(PublishBadReference, "BadReference")
QV_PUBLISH_JOB(PublishAdapterCheckpoint, "AdapterCheckpoint")
QV_PUBLISH_JOB(PublishNoManifest, "NoManifest")
QV_PUBLISH_JOB(PublishNotJobOwner, "NotJobOwner")
QV_PUBLISH_JOB(PublishNoVerifier, "NoVerifier")
QV_PUBLISH_JOB(PublishAnonymousJob, "AnonymousJob")
QV_PUBLISH_JOB(PublishFullFinetuneUnsupported, "FullFinetuneUnsupported")
QV_PUBLISH_JOB(PublishNotAnIdentity, "NotAnIdentity")
QV_PUBLISH_UNIT(PublishNoCheckpointStore, "NoCheckpointStore")
QV_PUBLISH_UNIT(PublishNoStateBase, "NoStateBase")
QV_PUBLISH_UNIT(PublishRegistryUnavailable, "RegistryUnavailable")
struct PublishAtCapacity {
  uint64_t cap = 0;
  static constexpr std::string_view kName = "AtCapacity";
  static constexpr auto kFields = wire::fields(wire::field("cap", &PublishAtCapacity::cap));
  bool operator==(const PublishAtCapacity&) const = default;
};
struct PublishInvalidPrice {
  std::string model_id;
  std::string field;
  static constexpr std::string_view kName = "InvalidPrice";
  static constexpr auto kFields =
      wire::fields(wire::field("model_id", &PublishInvalidPrice::model_id),
                   wire::field("field", &PublishInvalidPrice::field));
  bool operator==(const PublishInvalidPrice&) const = default;
};
QV_PUBLISH_MODEL(PublishTermsImmutable, "TermsImmutable")
QV_PUBLISH_MODEL(PublishNotModelOwner, "NotModelOwner")
QV_PUBLISH_MODEL(PublishStaleVersion, "StaleVersion")
QV_PUBLISH_MODEL(PublishNoVerifierForModel, "NoVerifierForModel")
QV_PUBLISH_MODEL(PublishAnonymousModel, "AnonymousModel")
QV_PUBLISH_UNIT(PublishProvenVersionNotFound, "ProvenVersionNotFound")
struct PublishProvenVersionPruned {
  uint64_t version = 0;
  std::optional<uint64_t> newest;
  static constexpr std::string_view kName = "ProvenVersionPruned";
  static constexpr auto kFields =
      wire::fields(wire::field("version", &PublishProvenVersionPruned::version),
                   wire::field("newest", &PublishProvenVersionPruned::newest));
  bool operator==(const PublishProvenVersionPruned&) const = default;
};
struct PublishProvenVersionIncomplete {
  std::vector<uint32_t> missing_stages;
  static constexpr std::string_view kName = "ProvenVersionIncomplete";
  static constexpr auto kFields =
      wire::fields(wire::field("missing_stages", &PublishProvenVersionIncomplete::missing_stages));
  bool operator==(const PublishProvenVersionIncomplete&) const = default;
};
QV_PUBLISH_VERSION(PublishProvenVersionUnsettled, "ProvenVersionUnsettled")
QV_PUBLISH_VERSION(PublishContended, "Contended")
QV_PUBLISH_UNIT(PublishReservedName, "ReservedName")
QV_PUBLISH_UNIT(PublishRecordsUnreadable, "RecordsUnreadable")
QV_PUBLISH_UNIT(PublishUnresolved, "Unresolved")
QV_PUBLISH_DIGEST(PublishPlaceholderDigest, "PlaceholderDigest")
QV_PUBLISH_DIGEST(PublishDigestMismatch, "DigestMismatch")
struct PublishIngestFailed {
  std::string error_kind;
  static constexpr std::string_view kName = "IngestFailed";
  static constexpr auto kFields =
      wire::fields(wire::field("error_kind", &PublishIngestFailed::error_kind));
  bool operator==(const PublishIngestFailed&) const = default;
};

// Why a model publish was refused (tag = declaration index, 0-28).
struct PublishRefusal
    : std::variant<PublishBadReference, PublishAdapterCheckpoint, PublishNoManifest,
                   PublishNotJobOwner, PublishNoVerifier, PublishAnonymousJob,
                   PublishFullFinetuneUnsupported, PublishNotAnIdentity, PublishNoCheckpointStore,
                   PublishNoStateBase, PublishRegistryUnavailable, PublishAtCapacity,
                   PublishInvalidPrice, PublishTermsImmutable, PublishNotModelOwner,
                   PublishStaleVersion, PublishNoVerifierForModel, PublishAnonymousModel,
                   PublishProvenVersionNotFound, PublishProvenVersionPruned,
                   PublishProvenVersionIncomplete, PublishProvenVersionUnsettled, PublishContended,
                   PublishReservedName, PublishRecordsUnreadable, PublishUnresolved,
                   PublishPlaceholderDigest, PublishDigestMismatch, PublishIngestFailed> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "PublishRefusal", wire::alt("BadReference", "bad_reference"),
      wire::alt("AdapterCheckpoint", "adapter_checkpoint"), wire::alt("NoManifest", "no_manifest"),
      wire::alt("NotJobOwner", "not_job_owner"), wire::alt("NoVerifier", "no_verifier"),
      wire::alt("AnonymousJob", "anonymous_job"),
      wire::alt("FullFinetuneUnsupported", "full_finetune_unsupported"),
      wire::alt("NotAnIdentity", "not_an_identity"),
      wire::alt("NoCheckpointStore", "no_checkpoint_store"),
      wire::alt("NoStateBase", "no_state_base"),
      wire::alt("RegistryUnavailable", "registry_unavailable"),
      wire::alt("AtCapacity", "at_capacity"), wire::alt("InvalidPrice", "invalid_price"),
      wire::alt("TermsImmutable", "terms_immutable"), wire::alt("NotModelOwner", "not_model_owner"),
      wire::alt("StaleVersion", "stale_version"),
      wire::alt("NoVerifierForModel", "no_verifier_for_model"),
      wire::alt("AnonymousModel", "anonymous_model"),
      wire::alt("ProvenVersionNotFound", "proven_version_not_found"),
      wire::alt("ProvenVersionPruned", "proven_version_pruned"),
      wire::alt("ProvenVersionIncomplete", "proven_version_incomplete"),
      wire::alt("ProvenVersionUnsettled", "proven_version_unsettled"),
      wire::alt("Contended", "contended"), wire::alt("ReservedName", "reserved_name"),
      wire::alt("RecordsUnreadable", "records_unreadable"), wire::alt("Unresolved", "unresolved"),
      wire::alt("PlaceholderDigest", "placeholder_digest"),
      wire::alt("DigestMismatch", "digest_mismatch"), wire::alt("IngestFailed", "ingest_failed"));
  // The variant's fixed snake_case text ("at_capacity").
  std::string_view kind() const { return kVariants.alts[index()].json; }
  bool operator==(const PublishRefusal&) const = default;
};

QV_PUBLISH_UNIT(EnvNameOwnedByAnother, "NameOwnedByAnother")
struct EnvAtCapacity {
  uint64_t cap = 0;
  static constexpr std::string_view kName = "AtCapacity";
  static constexpr auto kFields = wire::fields(wire::field("cap", &EnvAtCapacity::cap));
  bool operator==(const EnvAtCapacity&) const = default;
};
QV_PUBLISH_UNIT(EnvTermsImmutable, "TermsImmutable")
QV_PUBLISH_UNIT(EnvInvalidManifest, "InvalidManifest")
QV_PUBLISH_UNIT(EnvRegistryUnavailable, "RegistryUnavailable")
QV_PUBLISH_UNIT(EnvOwnerProofRequired, "OwnerProofRequired")

#undef QV_PUBLISH_UNIT
#undef QV_PUBLISH_JOB
#undef QV_PUBLISH_MODEL
#undef QV_PUBLISH_VERSION
#undef QV_PUBLISH_DIGEST

// Why an environment publish was refused (tags 0-5).
struct EnvPublishRefusal
    : std::variant<EnvNameOwnedByAnother, EnvAtCapacity, EnvTermsImmutable, EnvInvalidManifest,
                   EnvRegistryUnavailable, EnvOwnerProofRequired> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "EnvPublishRefusal", wire::alt("NameOwnedByAnother", "name_owned_by_another"),
      wire::alt("AtCapacity", "at_capacity"), wire::alt("TermsImmutable", "terms_immutable"),
      wire::alt("InvalidManifest", "invalid_manifest"),
      wire::alt("RegistryUnavailable", "registry_unavailable"),
      wire::alt("OwnerProofRequired", "owner_proof_required"));
  std::string_view kind() const { return kVariants.alts[index()].json; }
  bool operator==(const EnvPublishRefusal&) const = default;
};

struct PublishAck {
  std::string model_id;
  std::string name;
  static constexpr std::string_view kName = "PublishAck";
  static constexpr auto kFields = wire::fields(wire::field("model_id", &PublishAck::model_id),
                                               wire::field("name", &PublishAck::name));
  bool operator==(const PublishAck&) const = default;
};

struct PublishModelRefused {
  PublishRefusal refusal;
  // A full sentence from the coordinator; the error's whole text.
  std::string message;
  static constexpr std::string_view kName = "PublishModelRefused";
  static constexpr auto kFields =
      wire::fields(wire::field("refusal", &PublishModelRefused::refusal),
                   wire::field("message", &PublishModelRefused::message));
  const std::string& text() const { return message; }
  bool operator==(const PublishModelRefused&) const = default;
};

struct PublishEnvAck {
  std::string env_id;
  // "sha256:" and the manifest hash's hexadecimal digits.
  std::string env_hash;
  static constexpr std::string_view kName = "PublishEnvAck";
  static constexpr auto kFields = wire::fields(wire::field("env_id", &PublishEnvAck::env_id),
                                               wire::field("env_hash", &PublishEnvAck::env_hash));
  bool operator==(const PublishEnvAck&) const = default;
};

struct PublishEnvRefused {
  EnvPublishRefusal refusal;
  std::string message;
  static constexpr std::string_view kName = "PublishEnvRefused";
  static constexpr auto kFields = wire::fields(wire::field("refusal", &PublishEnvRefused::refusal),
                                               wire::field("message", &PublishEnvRefused::message));
  const std::string& text() const { return message; }
  bool operator==(const PublishEnvRefused&) const = default;
};

struct DeprecateEnvAck {
  std::string env_id;
  bool deprecated = false;
  static constexpr std::string_view kName = "DeprecateEnvAck";
  static constexpr auto kFields =
      wire::fields(wire::field("env_id", &DeprecateEnvAck::env_id),
                   wire::field("deprecated", &DeprecateEnvAck::deprecated));
  bool operator==(const DeprecateEnvAck&) const = default;
};

}  // namespace quorvane::protocol
