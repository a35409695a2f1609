#include "backend/formats/chunk_digest.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <new>

#include "base/hex.h"
#include "base/le_bytes.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend {

namespace {

using E = ShardStreamError;

}  // namespace

std::expected<std::vector<ChunkDigest>, ShardStreamError> chunk_digests_with(
    const BlockParams& params, uint64_t block, uint64_t budget) {
  if (auto ok = check_payloads(params, block); !ok) return std::unexpected(ok.error());
  auto layouts = params.layout();
  auto plan = partition_layout(layouts, block, budget);
  if (!plan) return std::unexpected(plan.error());
  std::vector<ChunkDigest> out;
  out.reserve(plan->size());
  crypto::Blake3 h;
  for (const auto& chunk : *plan) {
    h.reset();
    auto ok = stream_chunk(params, block, chunk, [&](std::span<const uint8_t> s) { h.update(s); });
    if (!ok) return std::unexpected(ok.error());
    out.push_back(ChunkDigest{h.finalize(), chunk.size});
  }
  return out;
}

std::expected<std::vector<std::vector<ChunkDigest>>, ShardStreamError> source_chunk_digests(
    std::span<const BlockParams> blocks, uint64_t budget) {
  std::vector<std::optional<std::expected<std::vector<ChunkDigest>, ShardStreamError>>> results(
      blocks.size());
  tbb::parallel_for(size_t{0}, blocks.size(),
                    [&](size_t i) { results[i] = chunk_digests_with(blocks[i], i, budget); });
  std::vector<std::vector<ChunkDigest>> out;
  out.reserve(blocks.size());
  for (auto& r : results) {
    if (!*r) return std::unexpected(r->error());
    out.push_back(std::move(**r));
  }
  return out;
}

std::array<uint8_t, 32> chunk_root(std::span<const uint8_t> plan_bytes, uint64_t budget,
                                   std::span<const ChunkBlockRecord> records) {
  static constexpr char kTag[] = "quorvane.serving-chunks.v0";  // with its zero byte: 27 bytes
  crypto::Blake3 h;
  h.update({reinterpret_cast<const uint8_t*>(kTag), sizeof(kTag)});
  std::vector<uint8_t> buf;
  append_le(buf, uint16_t{2});
  auto plan_hash = crypto::blake3(plan_bytes);
  buf.insert(buf.end(), plan_hash.begin(), plan_hash.end());
  append_le(buf, budget);
  append_le(buf, uint64_t{records.size()});
  h.update(buf);
  for (const auto& r : records) {
    buf.clear();
    append_le(buf, r.block);
    append_le(buf, uint64_t{r.digests.size()});
    for (const auto& d : r.digests) {
      append_le(buf, d.len);
      buf.insert(buf.end(), d.digest.begin(), d.digest.end());
    }
    h.update(buf);
  }
  return h.finalize();
}

std::string serving_chunk_object(const ChunkDigest& digest) {
  return "serving-chunks/" + hex_encode(digest.digest);
}

std::string chunk_file_name(uint64_t block, uint64_t chunk) {
  return fmt::format("{}-{}.chunk", block, chunk);
}

std::expected<std::vector<uint64_t>, ShardStreamError> planned_chunk_lens_with(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t budget) {
  auto plan = partition_layout(layouts, block, budget);
  if (!plan) return std::unexpected(plan.error());
  std::vector<uint64_t> out;
  out.reserve(plan->size());
  for (const auto& c : *plan) out.push_back(c.size);
  return out;
}

std::expected<std::vector<DataRun>, ShardStreamError> plan_runs(
    std::span<const TensorLayout> layouts, uint64_t block, const ChunkPlan& plan) {
  auto pieces = chunk_pieces(layouts, block, plan);
  if (!pieces) return std::unexpected(pieces.error());
  std::vector<DataRun> runs;
  for (const auto& p : *pieces) {
    if (const auto* r = std::get_if<DataRun>(&p)) runs.push_back(*r);
  }
  return runs;
}

std::expected<std::optional<std::vector<DataRun>>, ShardStreamError> chunk_runs_with(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t chunk, uint64_t budget) {
  auto plan = partition_layout(layouts, block, budget);
  if (!plan) return std::unexpected(plan.error());
  if (chunk >= plan->size()) return std::nullopt;
  auto runs = plan_runs(layouts, block, (*plan)[chunk]);
  if (!runs) return std::unexpected(runs.error());
  return std::move(*runs);
}

std::expected<std::vector<std::vector<DataRun>>, ShardStreamError> block_runs_with(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t budget) {
  auto plan = partition_layout(layouts, block, budget);
  if (!plan) return std::unexpected(plan.error());
  std::vector<std::vector<DataRun>> out;
  out.reserve(plan->size());
  for (const auto& c : *plan) {
    auto runs = plan_runs(layouts, block, c);
    if (!runs) return std::unexpected(runs.error());
    out.push_back(std::move(*runs));
  }
  return out;
}

std::expected<std::optional<FilledChunk>, ShardStreamError> fill_chunk(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t chunk, uint64_t budget,
    const RunReader& read) {
  auto plan = partition_layout(layouts, block, budget);
  if (!plan) return std::unexpected(plan.error());
  if (chunk >= plan->size()) return std::nullopt;
  const ChunkPlan& c = (*plan)[chunk];
  if (c.size > SIZE_MAX) return std::unexpected(E::LengthOverflow{"chunk length"});
  auto pieces = chunk_pieces(layouts, block, c);
  if (!pieces) return std::unexpected(pieces.error());
  FilledChunk out;
  try {
    out.bytes.resize(static_cast<size_t>(c.size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(E::OutOfMemory{c.size});
  } catch (const std::length_error&) {
    return std::unexpected(E::OutOfMemory{c.size});
  }
  crypto::Blake3 h;
  uint64_t pos = 0;
  for (const auto& p : *pieces) {
    uint64_t len = std::holds_alternative<DataRun>(p) ? std::get<DataRun>(p).len
                                                      : std::get<std::vector<uint8_t>>(p).size();
    if (len > c.size - pos) return std::unexpected(E::LengthOverflow{"planned chunk length"});
    std::span<uint8_t> dest(out.bytes.data() + pos, static_cast<size_t>(len));
    if (const auto* owned = std::get_if<std::vector<uint8_t>>(&p)) {
      std::memcpy(dest.data(), owned->data(), owned->size());
    } else if (auto ok = read(std::get<DataRun>(p), dest); !ok) {
      return std::unexpected(ok.error());
    }
    h.update(dest);
    pos += len;
  }
  if (pos != c.size) return std::unexpected(E::LengthOverflow{"planned chunk length"});
  out.digest = ChunkDigest{h.finalize(), c.size};
  return out;
}

}  // namespace quorvane::backend
