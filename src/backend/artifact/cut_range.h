// Cutting a stage's block range out of a keyed whole-model artifact: the
// selected tensors are copied byte for byte into a new keyed artifact,
// published atomically, whose header names the range.
//
//   auto hash = cut_range(whole_path, stage_path, stage_key);
#pragma once

#include <expected>
#include <filesystem>

#include "backend/artifact/artifact_key.h"
#include "backend/error/backend_error.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend::artifact {

// Writes the tensors of `wanted.blocks` of the whole artifact at `whole` to
// `out` and returns the new file's content hash. The whole artifact must
// carry `wanted` with the range [0, declared count); nothing appears under
// `out` on failure and the whole artifact is never changed.
std::expected<crypto::Blake3Digest, BackendError> cut_range(const std::filesystem::path& whole,
                                                            const std::filesystem::path& out,
                                                            const ArtifactKey& wanted);

}  // namespace quorvane::backend::artifact
