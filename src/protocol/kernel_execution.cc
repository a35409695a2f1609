#include "protocol/kernel_execution.h"

#include <fmt/format.h>

#include "protocol/canonical_json.h"
#include "wire/json.h"

namespace quorvane::protocol {
namespace {

using Error = KernelExecutionConfigError;
using Kind = Error::Kind;

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

bool canonical_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out;
  wire::append_json_string(out, s);
  return out;
}

}  // namespace

std::expected<void, Error> KernelSelection::validate() const {
  if (capability.empty()) return fail({.kind = Kind::kEmptyCapability});
  if (params.empty()) return {};
  const std::string_view text(reinterpret_cast<const char*>(params.data()), params.size());
  const auto canonical = canonical_json_text(text);
  if (!canonical) return fail({.kind = Kind::kInvalidParamsJson, .capability = capability});
  if (*canonical != text)
    return fail({.kind = Kind::kNonCanonicalParams, .capability = capability});
  return {};
}

std::expected<void, Error> KernelExecutionConfig::validate() const {
  if (kernel_overrides.size() > kMaxOverrides) {
    return fail(
        {.kind = Kind::kTooManyOverrides, .count = kernel_overrides.size(), .max = kMaxOverrides});
  }
  for (const KernelSelection& s : kernel_overrides) {
    if (auto ok = s.validate(); !ok) return ok;
  }
  if (revoked_kernel_hashes.size() > kMaxRevokedHashes) {
    return fail({.kind = Kind::kTooManyRevokedHashes,
                 .count = revoked_kernel_hashes.size(),
                 .max = kMaxRevokedHashes});
  }
  for (size_t i = 0; i < revoked_kernel_hashes.size(); ++i) {
    if (!canonical_sha256(revoked_kernel_hashes[i])) {
      return fail({.kind = Kind::kMalformedRevokedHash,
                   .index = i,
                   .len = revoked_kernel_hashes[i].size()});
    }
  }
  return {};
}

KernelExecutionConfig KernelExecutionConfig::with_revoked_kernel_hashes(
    KernelExecutionConfig config, std::vector<std::string> hashes) {
  config.revoked_kernel_hashes = std::move(hashes);
  return config;
}

std::string KernelExecutionConfigError::message() const {
  switch (kind) {
    case Kind::kEmptyCapability:
      return "kernel override has an empty capability name";
    case Kind::kInvalidParamsJson:
      return fmt::format("kernel override params for `{}` are not valid JSON", capability);
    case Kind::kNonCanonicalParams:
      return fmt::format(
          "kernel override params for `{}` are not canonical JSON (compact, sorted keys)",
          capability);
    case Kind::kTooManyRevokedHashes:
      return fmt::format("revoked-kernel deny-list has {} entries, exceeding the cap of {}", count,
                         max);
    case Kind::kTooManyOverrides:
      return fmt::format("kernel override list has {} entries, exceeding the cap of {}", count,
                         max);
    case Kind::kMalformedRevokedHash:
      return fmt::format(
          "revoked-kernel deny-list entry #{} (len {}) is not a canonical 64-char lowercase-hex "
          "sha256",
          index, len);
  }
  return {};
}

std::string KernelExecutionConfigError::debug() const {
  switch (kind) {
    case Kind::kEmptyCapability:
      return "EmptyCapability";
    case Kind::kInvalidParamsJson:
      return fmt::format("InvalidParamsJson {{ capability: {} }}", quoted(capability));
    case Kind::kNonCanonicalParams:
      return fmt::format("NonCanonicalParams {{ capability: {} }}", quoted(capability));
    case Kind::kTooManyRevokedHashes:
      return fmt::format("TooManyRevokedHashes {{ count: {}, max: {} }}", count, max);
    case Kind::kTooManyOverrides:
      return fmt::format("TooManyOverrides {{ count: {}, max: {} }}", count, max);
    case Kind::kMalformedRevokedHash:
      return fmt::format("MalformedRevokedHash {{ index: {}, len: {} }}", index, len);
  }
  return {};
}

}  // namespace quorvane::protocol
