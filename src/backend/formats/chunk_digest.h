// Content addresses of serving chunks: each chunk is named by the BLAKE3 hash
// of its payload, a set of chunks by one root that also binds how it was
// planned, and each chunk is stored under "serving-chunks/<64 hex digits>".
//
//   auto digests = chunk_digests_with(block, 0, kChunkBudget);   // one per chunk
//   auto root = chunk_root(plan_bytes, kChunkBudget, {{0, *digests}});
//   serving_chunk_object(digests->at(0));                       // "serving-chunks/af13..."
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/formats/chunk_payload.h"
#include "backend/formats/shard_records.h"
#include "backend/formats/shard_stream_error.h"

namespace quorvane::backend {

// One chunk's identity: the unkeyed BLAKE3 hash of its payload and its length.
struct ChunkDigest {
  std::array<uint8_t, 32> digest{};
  uint64_t len = 0;
  bool operator==(const ChunkDigest&) const = default;
};

// The digests of one block's chunks, in order, under its block index.
struct ChunkBlockRecord {
  uint64_t block = 0;
  std::vector<ChunkDigest> digests;
};

// check_payloads, the plan, then one digest per chunk; every payload is
// hashed as it is produced, never materialised.
std::expected<std::vector<ChunkDigest>, ShardStreamError> chunk_digests_with(
    const BlockParams& params, uint64_t block, uint64_t budget);

// The digests of every block of a source (block i planned as index i),
// computed on the data-parallel pool and returned in block order; the first
// error in block order is returned.
std::expected<std::vector<std::vector<ChunkDigest>>, ShardStreamError> source_chunk_digests(
    std::span<const BlockParams> blocks, uint64_t budget);

// BLAKE3 of: "quorvane.serving-chunks.v0\0", u16 version 2, BLAKE3(plan
// bytes), u64 budget, u64 record count, then per record u64 block index, u64
// digest count and (u64 len, 32-byte digest) per chunk.
std::array<uint8_t, 32> chunk_root(std::span<const uint8_t> plan_bytes, uint64_t budget,
                                   std::span<const ChunkBlockRecord> records);

// "serving-chunks/" + 64 lowercase hex digits.
std::string serving_chunk_object(const ChunkDigest& digest);

// "<block>-<chunk>.chunk", e.g. "3-0.chunk".
std::string chunk_file_name(uint64_t block, uint64_t chunk);

// The planned size of each chunk, from layouts alone.
std::expected<std::vector<uint64_t>, ShardStreamError> planned_chunk_lens_with(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t budget);

// The data runs of one planned chunk, in order.
std::expected<std::vector<DataRun>, ShardStreamError> plan_runs(
    std::span<const TensorLayout> layouts, uint64_t block, const ChunkPlan& plan);

// The runs of chunk `chunk` of the block, or nullopt when the block has fewer chunks.
std::expected<std::optional<std::vector<DataRun>>, ShardStreamError> chunk_runs_with(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t chunk, uint64_t budget);

// The runs of every chunk of the block.
std::expected<std::vector<std::vector<DataRun>>, ShardStreamError> block_runs_with(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t budget);

// A chunk rebuilt from a source, with the digest of what was written.
struct FilledChunk {
  std::vector<uint8_t> bytes;
  ChunkDigest digest;
};

// Reads one run's bytes into `dest` (exactly run.len bytes).
using RunReader = std::function<std::expected<void, ShardStreamError>(const DataRun& run,
                                                                      std::span<uint8_t> dest)>;

// Plans the block, writes chunk `chunk`'s part headers and reads its runs from
// `read` into place, hashing as it goes. Nullopt when the block has fewer
// chunks. The caller compares the digest with the one it expects.
std::expected<std::optional<FilledChunk>, ShardStreamError> fill_chunk(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t chunk, uint64_t budget,
    const RunReader& read);

}  // namespace quorvane::backend
