// The node's attestation mode, as configured and as logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::node {

// "bundle" carries the directory of its bundle.
struct AttestationMode {
  enum class Kind : uint8_t { kStub, kSelfProvisioned, kBundle, kSecureEnclave, kAppAttest };
  Kind kind = Kind::kStub;
  std::string bundle_dir;
  // "stub", "self-provisioned", "bundle", "secure-enclave", "app-attest".
  std::string_view name() const;
  bool operator==(const AttestationMode&) const = default;
};

}  // namespace quorvane::node
