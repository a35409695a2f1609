// The identity of a kernel artifact manifest: the lower-case hex SHA-256 of
// its identity preimage (capability, artifact hash, backend, format, ABI,
// entry points, parameter schema; no domain tag). Provenance and lifecycle
// are not covered, so re-signing a kernel or moving it through its
// lifecycle keeps its identity. The kernel catalog logs it when it loads a
// manifest.
//
//   std::string id = crypto::kernel_artifact_identity(manifest);  // 64 hex digits
#pragma once

#include <string>

#include "protocol/kernel_manifest.h"

namespace quorvane::crypto {

// Never fails.
std::string kernel_artifact_identity(const protocol::KernelArtifact& manifest);

}  // namespace quorvane::crypto
