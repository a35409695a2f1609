// The compute node's reader of sealed shard stream files ("OSS2"): checks the
// declared format, decodes frame by frame with memory bounded by one frame,
// verifies the whole file's SHA-256 in the same pass, and installs the
// blocks into the stage directly or through the decrypt-once cache.
//
//   auto ok = decode_stream_file(stage, ctx, uri, path, false, digest, false);
//   auto ok = co_await restore_stream(stage, ctx, uri, true, digest, hook);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/stage.h"
#include "node/checkpoint/checkpoint_ctx.h"

namespace quorvane::node::checkpoint {

// Decodes the stream file at `path` into the stage. Nothing is installed
// unless every frame opens and (when not `verified`) the file's SHA-256 is
// `digest`. Blocking.
CkptResult<void> decode_stream_file(backend::Stage& stage, const CheckpointCtx& ctx,
                                    std::string_view uri, const std::filesystem::path& path,
                                    bool serving, const ObjectDigest& digest, bool verified);

// Through the cache when `serving` and the context allow it, else straight
// into the stage.
CkptResult<void> install_stream_blocks(backend::Stage& stage, const CheckpointCtx& ctx,
                                       bool serving, const ObjectDigest& digest,
                                       std::vector<backend::BlockParams> blocks);

// A SealedStream object from the local object root, or downloaded through
// the gateway into a staging file (hashed as it is written) and decoded.
boost::asio::awaitable<CkptResult<void>> restore_stream(backend::Stage& stage,
                                                        const CheckpointCtx& ctx, std::string uri,
                                                        bool serving, ObjectDigest digest,
                                                        std::shared_ptr<ReadSizedHook> hook);

}  // namespace quorvane::node::checkpoint
