// What a job says about custom compute kernels: up to 32 overrides, each
// selecting a kernel by capability name, optionally pinning the artifact and
// passing canonical JSON parameters, and a deny-list of revoked artifact
// hashes. It is the `execution` field of an assignment and is kept (JSON,
// "spec_execution") in the coordinator's job-resume record.
//
// The coordinator's placement and the node's assignment check both run
// `validate`; decoding applies no limits. Whether a named kernel exists, is
// blessed or is revoked is the kernel catalog's and registry's business.
//
//   auto cfg = KernelExecutionConfig::with_revoked_kernel_hashes(job_cfg, deny_list);
//   if (auto ok = cfg.validate(); !ok) refuse(ok.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::protocol {

struct KernelExecutionConfigError;

// One override. JSON: {"capability": "matmul", "artifact_hash": null,
// "params": [123, 125]}; params are the bytes of canonical JSON text.
struct KernelSelection {
  std::string capability;
  std::optional<std::string> artifact_hash;
  // The UTF-8 text of one JSON value in canonical form, or empty. Carried as
  // raw bytes: the binary reader does not check UTF-8.
  std::vector<uint8_t> params;

  // EmptyCapability, InvalidParamsJson or NonCanonicalParams.
  std::expected<void, KernelExecutionConfigError> validate() const;

  static constexpr std::string_view kName = "KernelSelection";
  static constexpr auto kFields =
      wire::fields(wire::field("capability", &KernelSelection::capability),
                   wire::field("artifact_hash", &KernelSelection::artifact_hash),
                   wire::field("params", &KernelSelection::params, wire::kDebugLenLabel));
  bool operator==(const KernelSelection&) const = default;
};

struct KernelExecutionConfig {
  std::vector<KernelSelection> kernel_overrides;
  // Each entry 64 lower-case hex digits (a SHA-256). JSON leaves the key out
  // when the list is empty.
  std::vector<std::string> revoked_kernel_hashes;

  static constexpr size_t kMaxOverrides = 32;
  static constexpr size_t kMaxRevokedHashes = 4096;

  // The first failure: too many overrides, then each override in order, then
  // too many deny-list entries, then the first malformed entry.
  std::expected<void, KernelExecutionConfigError> validate() const;

  // `config` with its deny-list replaced by `hashes` (the old list is
  // dropped). Checks nothing; validate() does.
  static KernelExecutionConfig with_revoked_kernel_hashes(KernelExecutionConfig config,
                                                          std::vector<std::string> hashes);

  static constexpr std::string_view kName = "KernelExecutionConfig";
  static constexpr auto kFields =
      wire::fields(wire::field("kernel_overrides", &KernelExecutionConfig::kernel_overrides),
                   wire::field("revoked_kernel_hashes",
                               &KernelExecutionConfig::revoked_kernel_hashes, wire::kSkipEmpty));
  bool operator==(const KernelExecutionConfig&) const = default;
};

struct KernelExecutionConfigError {
  enum class Kind : uint8_t {
    kEmptyCapability,
    kInvalidParamsJson,
    kNonCanonicalParams,
    kTooManyRevokedHashes,
    kTooManyOverrides,
    kMalformedRevokedHash,
  };
  Kind kind = Kind::kEmptyCapability;
  std::string capability;
  uint64_t count = 0;
  uint64_t max = 0;
  uint64_t index = 0;
  uint64_t len = 0;

  std::string message() const;
  // The case name and its fields by name.
  std::string debug() const;
  bool operator==(const KernelExecutionConfigError&) const = default;
};

}  // namespace quorvane::protocol
