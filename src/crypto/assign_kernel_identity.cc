#include "crypto/assign_kernel_identity.h"

#include "crypto/hash.h"

namespace quorvane::crypto {

std::string kernel_artifact_identity(const protocol::KernelArtifact& manifest) {
  return sha256_hex(manifest.identity_preimage());
}

}  // namespace quorvane::crypto
