// Putting weights into a live stage from files that need no decryption:
// the decrypt-once cache entry of a sealed stream object, a cache entry
// written from freshly decoded blocks, and a trusted-local plaintext serving
// artifact. The stage always receives blocks that refer to the mapped file.
//
//   auto served = try_serving_cache(stage, ctx, true, digest.bytes);
//   if (served && !*served) { ... decode the stream, then cache_and_serve ... }
#pragma once

#include <vector>

#include "backend/core/stage.h"
#include "node/checkpoint/artifact_cache.h"
#include "node/checkpoint/checkpoint_ctx.h"

namespace quorvane::node::checkpoint {

// Served (true), not served (false: no entry, entry busy elsewhere, entry
// replaced, or a broken entry that was removed), or an error once an entry
// opened but could not be installed.
CkptResult<bool> try_serving_cache(backend::Stage& stage, const CheckpointCtx& ctx, bool serving,
                                   const EntryKey& key);

// Writes the decoded blocks as the key's entry and loads the stage from the
// written, mapped entry. When another writer holds the entry's partial file,
// the blocks are loaded directly and no entry is written by this call.
CkptResult<void> cache_and_serve(backend::Stage& stage, const CheckpointCtx& ctx,
                                 const EntryKey& key, std::vector<backend::BlockParams> blocks);

// A plaintext artifact from the node's own local store, only when the
// operator opted in; its content hash must equal the recorded digest.
CkptResult<void> restore_plaintext_artifact(backend::Stage& stage, const CheckpointCtx& ctx,
                                            std::string_view uri, const ObjectDigest& recorded);

// Epoch 0, a SealedStream object, and the key {job}/import/stage={s}/replica={r}.bin.
bool is_fresh_import(const protocol::MeshAssign& assign, const protocol::ShardObject& obj);

}  // namespace quorvane::node::checkpoint
