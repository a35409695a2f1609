// The kernel artifact manifest: one JSON document describing a custom compute
// kernel a node can load to provide a named capability, with the checks its
// readers rely on.
//
//   auto m = read_kernel_manifest(text);            // shape only
//   if (m) if (auto ok = m->validate(); !ok) refuse(ok.error().message());
//   auto ok = m->validate_params(override_bytes);   // a job's overrides
//
// Passing `validate` does not make a kernel loadable. Whether a kernel may be
// loaded (its lifecycle stage: only blessed kernels run in production jobs;
// revoked ones never) and whether its signature and provenance are trusted
// are decided by the node's kernel registry and the coordinator's kernel
// catalog, which must enforce that gate themselves; nothing here reads
// `lifecycle` or `provenance` for that purpose.
//
// The manifest's identity (a SHA-256 over `identity_preimage()`) is computed
// by crypto::kernel_artifact_identity, outside this library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/governance.h"
#include "wire/record.h"

namespace quorvane::protocol {

enum class ParamType : uint8_t { kInt, kFloat, kBool, kString };
constexpr auto wire_enum(ParamType) {
  return wire::enumeration("ParamType", wire::alt("Int", "int"), wire::alt("Float", "float"),
                           wire::alt("Bool", "bool"), wire::alt("String", "string"));
}
// "Int", "Float", "Bool", "String".
std::string_view debug_name(ParamType t);

enum class KernelFormat : uint8_t { kPtx, kCubin, kMetallib, kDylib, kSource };
constexpr auto wire_enum(KernelFormat) {
  return wire::enumeration("KernelFormat", wire::alt("Ptx", "ptx"), wire::alt("Cubin", "cubin"),
                           wire::alt("Metallib", "metallib"), wire::alt("Dylib", "dylib"),
                           wire::alt("Source", "source"));
}

enum class KernelLifecycle : uint8_t {
  kDiscovered,
  kLoadable,
  kResearchOnly,
  kParityPassed,
  kBlessed,
  kRevoked,
};
constexpr auto wire_enum(KernelLifecycle) {
  return wire::enumeration(
      "KernelLifecycle", wire::alt("Discovered", "discovered"), wire::alt("Loadable", "loadable"),
      wire::alt("ResearchOnly", "research_only"), wire::alt("ParityPassed", "parity_passed"),
      wire::alt("Blessed", "blessed"), wire::alt("Revoked", "revoked"));
}

struct KernelArtifactError;

// Entry-point symbol names; absent or null when the kernel has none.
struct KernelEntrypoints {
  std::optional<std::string> forward;
  std::optional<std::string> backward;
  std::optional<std::string> infer;

  static constexpr size_t kMaxSymbolLen = 256;
  // forward, backward, infer in order, absent ones skipped: an empty symbol,
  // or one over 256 bytes, is refused.
  std::expected<void, KernelArtifactError> validate(std::string_view capability) const;

  static constexpr std::string_view kName = "KernelEntrypoints";
  static constexpr auto kFields =
      wire::fields(wire::field("forward", &KernelEntrypoints::forward),
                   wire::field("backward", &KernelEntrypoints::backward),
                   wire::field("infer", &KernelEntrypoints::infer));
  bool operator==(const KernelEntrypoints&) const = default;
};

// One parameter a job may set for the kernel.
struct ParamField {
  std::string name;
  ParamType ty = ParamType::kInt;
  // A job's overrides must set it.
  bool required = false;

  static constexpr std::string_view kName = "ParamField";
  static constexpr auto kFields =
      wire::fields(wire::field("name", &ParamField::name), wire::field("ty", &ParamField::ty),
                   wire::field("required", &ParamField::required));
  bool operator==(const ParamField&) const = default;
};

// Where the artifact came from. When the manifest has a "provenance" object
// its "compiler_flags" key is required.
struct KernelProvenance {
  std::optional<std::string> source_hash;
  std::optional<std::string> signature;
  std::optional<std::string> parity_ref;
  std::optional<std::string> compiler;
  std::optional<std::string> compiler_rev;
  std::vector<std::string> compiler_flags;

  static constexpr size_t kMaxFlags = 64;
  static constexpr size_t kMaxFlagLen = 256;
  // At most 64 flags of at most 256 bytes each (empty flags pass).
  static std::expected<void, KernelArtifactError> validate(
      const std::vector<std::string>& compiler_flags, std::string_view capability);

  static constexpr std::string_view kName = "KernelProvenance";
  static constexpr auto kFields =
      wire::fields(wire::field("source_hash", &KernelProvenance::source_hash),
                   wire::field("signature", &KernelProvenance::signature),
                   wire::field("parity_ref", &KernelProvenance::parity_ref),
                   wire::field("compiler", &KernelProvenance::compiler),
                   wire::field("compiler_rev", &KernelProvenance::compiler_rev),
                   wire::field("compiler_flags", &KernelProvenance::compiler_flags));
  bool operator==(const KernelProvenance&) const = default;
};

struct KernelArtifact {
  std::string capability;
  // SHA-256 of the artifact file, 64 lower-case hex digits.
  std::string artifact_hash;
  Backend backend = Backend::kMlx;
  KernelFormat format = KernelFormat::kPtx;
  uint32_t abi_version = 0;
  KernelEntrypoints entrypoints;
  std::vector<ParamField> params_schema;
  KernelProvenance provenance;
  KernelLifecycle lifecycle = KernelLifecycle::kDiscovered;

  static constexpr size_t kMaxCapabilityLen = 128;
  // The one ABI version this node speaks.
  static constexpr uint32_t kNodeAbi = 1;

  // The first failed rule: capability, artifact hash, ABI, entry points,
  // compiler flags, duplicate parameter names. The lifecycle, format,
  // backend and provenance strings are not checked here.
  std::expected<void, KernelArtifactError> validate() const;
  // A job's override parameters for this kernel (the UTF-8 text of one JSON
  // object; zero bytes count as {}): every key must be in the schema with a
  // value of its type, and every required parameter must be set.
  std::expected<void, KernelArtifactError> validate_params(std::string_view params) const;
  // The first required schema entry whose name is not a key of `keys`.
  std::expected<void, KernelArtifactError> check_required(
      const std::vector<std::string>& keys) const;

  // The bytes the identity digest covers, in the binary encoding:
  // capability, artifact_hash, backend, format, abi_version, the three
  // entry points, params_schema. Provenance and lifecycle are left out, so
  // re-signing or moving a kernel through its lifecycle keeps its identity.
  std::vector<uint8_t> identity_preimage() const;

  // The binary form is exactly the identity preimage (provenance and
  // lifecycle are JSON only); the system reads manifests as JSON.
  static constexpr std::string_view kName = "KernelArtifact";
  static constexpr auto kFields = wire::fields(
      wire::field("capability", &KernelArtifact::capability),
      wire::field("artifact_hash", &KernelArtifact::artifact_hash),
      wire::field("backend", &KernelArtifact::backend),
      wire::field("format", &KernelArtifact::format),
      wire::field("abi_version", &KernelArtifact::abi_version),
      wire::field("entrypoints", &KernelArtifact::entrypoints),
      wire::field("params_schema", &KernelArtifact::params_schema),
      wire::field("provenance", &KernelArtifact::provenance, wire::kDefault | wire::kJsonOnly),
      wire::field("lifecycle", &KernelArtifact::lifecycle, wire::kJsonOnly));
  bool operator==(const KernelArtifact&) const = default;
};

// Reads one manifest document. Shape only: call validate() after it.
std::expected<KernelArtifact, wire::Error> read_kernel_manifest(std::string_view json);

// Why a manifest or a job's overrides were refused.
struct KernelArtifactError {
  enum class Kind : uint8_t {
    kEmptyField,
    kMalformedField,
    kUnsupportedAbi,
    kNoEntrypoint,
    kEmptyEntrypointSymbol,
    kCapabilityTooLong,
    kEntrypointSymbolTooLong,
    kTooManyCompilerFlags,
    kCompilerFlagTooLong,
    kDuplicateParam,
    kParamsNotObject,
    kUnknownParam,
    kParamTypeMismatch,
    kMissingRequiredParam,
  };
  Kind kind = Kind::kEmptyField;
  // The carried fields; each kind uses those its text names.
  std::string field;
  std::string capability;
  std::string param;
  uint64_t len = 0;
  uint64_t count = 0;
  uint64_t max = 0;
  uint32_t abi = 0;
  uint32_t expected_abi = 0;
  ParamType expected = ParamType::kInt;

  std::string message() const;
  // The variant name and its fields by name.
  std::string debug() const;
  bool operator==(const KernelArtifactError&) const = default;
};

// A SHA-256 hex text as revocation lists write it: trimmed, one leading
// "0x"/"0X" dropped, lower-cased; absent unless exactly 64 hex digits remain.
std::optional<std::string> normalize_sha256_hex(std::string_view text);

}  // namespace quorvane::protocol
