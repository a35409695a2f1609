#include "backend/formats/shard_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "backend/formats/chunk_payload.h"
#include "crypto/sealed_shard.h"

namespace quorvane::backend {
namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string hex16(const StreamId& id) {
  std::string s;
  for (uint8_t b : id) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

std::vector<uint8_t> frame_identity(std::string_view object_key, const StreamId& stream,
                                    uint64_t block, uint64_t chunk, uint64_t count) {
  std::string text = fmt::format("oss-frame;v=2;object={}:{};stream={};block={};chunk={}/{}",
                                 object_key.size(), object_key, hex16(stream), block, chunk, count);
  std::vector<uint8_t> out;
  out.reserve(text.size() + 1);
  out.push_back(1);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::expected<std::vector<uint8_t>, ShardStreamError> open_chunk(
    std::string_view object_key, const StreamId& stream, uint64_t block, uint64_t chunk,
    uint64_t count, std::span<const uint8_t> sealed, StreamKey key) {
  auto ad = frame_identity(object_key, stream, block, chunk, count);
  auto plain = crypto::open_shard(key, ad, sealed);
  if (!plain)
    return std::unexpected(ShardStreamError::FrameOpen{block, chunk, plain.error().message()});
  if (plain->size() > kChunkBudget) {
    return std::unexpected(
        ShardStreamError::ChunkTooLarge{block, chunk, plain->size(), kChunkBudget});
  }
  return std::move(*plain);
}

std::expected<void, ShardStreamError> FrameWriter::put(std::span<const uint8_t> bytes) {
  auto r = put_(bytes);
  if (!r) return std::unexpected(ShardStreamError::Io{"write", r.error()});
  return {};
}

std::expected<void, ShardStreamError> write_stream(FrameWriter& out, std::string_view object_key,
                                                   const StreamId& stream,
                                                   std::span<const StreamBlock> blocks,
                                                   StreamKey key) {
  std::vector<std::vector<ChunkPlan>> plans;
  uint64_t total = 0;
  for (const StreamBlock& b : blocks) {
    auto plan = partition_layout(b.planned, b.index, kChunkBudget);
    if (!plan) return std::unexpected(plan.error());
    total += plan->size();
    plans.push_back(std::move(*plan));
  }
  std::vector<uint8_t> head(kShardStreamMagic.begin(), kShardStreamMagic.end());
  head.insert(head.end(), stream.begin(), stream.end());
  put_u64(head, blocks.size());
  put_u64(head, total);
  if (auto r = out.put(head); !r) return r;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const StreamBlock& b = blocks[i];
    auto have = b.params->layout();
    bool same = have.size() == b.planned.size();
    for (size_t t = 0; same && t < have.size(); ++t) {
      same = have[t].name == b.planned[t].name && have[t].shape == b.planned[t].shape &&
             have[t].kind == b.planned[t].kind;
    }
    if (!same) return std::unexpected(ShardStreamError::LayoutMismatch{b.index});
    if (auto r = check_payloads(*b.params, b.index); !r) return r;
    const uint64_t count = plans[i].size();
    for (uint64_t c = 0; c < count; ++c) {
      auto payload = encode_chunk(*b.params, b.index, plans[i][c]);
      if (!payload) return std::unexpected(payload.error());
      auto ad = frame_identity(object_key, stream, b.index, c, count);
      auto sealed = crypto::seal_shard(key, ad, *payload);
      if (!sealed)
        return std::unexpected(ShardStreamError::FrameSeal{b.index, c, sealed.error().message()});
      if (sealed->size() > kFrameCap) {
        return std::unexpected(
            ShardStreamError::FrameTooLarge{b.index, c, sealed->size(), kFrameCap});
      }
      std::vector<uint8_t> fh;
      put_u64(fh, b.index);
      put_u64(fh, c);
      put_u64(fh, count);
      put_u64(fh, sealed->size());
      if (auto r = out.put(fh); !r) return r;
      if (auto r = out.put(*sealed); !r) return r;
    }
  }
  return {};
}

std::expected<uint64_t, ShardStreamError> Source::u64(std::string_view what) {
  std::array<uint8_t, 8> b{};
  if (auto r = fill(b, what); !r) return std::unexpected(r.error());
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

std::expected<void, ShardStreamError> ReaderSource::fill(std::span<uint8_t> buf,
                                                         std::string_view what) {
  while (!buf.empty()) {
    auto n = read_(buf);
    if (!n) return std::unexpected(ShardStreamError::Io{"read", n.error()});
    if (*n == 0) return std::unexpected(ShardStreamError::Truncated{what});
    buf = buf.subspan(*n);
  }
  return {};
}

std::expected<std::span<const uint8_t>, ShardStreamError> ReaderSource::blob(uint64_t n) {
  buf_.clear();
  uint64_t have = 0;
  while (have < n) {
    uint64_t step = std::max<uint64_t>(65536, buf_.size());
    uint64_t next = std::min(n, have + step);
    try {
      buf_.resize(next);
    } catch (const std::bad_alloc&) {
      return std::unexpected(ShardStreamError::OutOfMemory{step});
    }
    if (auto r = fill(std::span(buf_).subspan(have, next - have), "frame"); !r) {
      return std::unexpected(r.error());
    }
    have = next;
  }
  return std::span<const uint8_t>(buf_.data(), n);
}

std::expected<void, ShardStreamError> ReaderSource::finish() {
  uint8_t b = 0;
  auto n = read_(std::span(&b, 1));
  if (!n) return std::unexpected(ShardStreamError::Io{"read", n.error()});
  if (*n != 0) return std::unexpected(ShardStreamError::TrailingBytes{});
  return {};
}

std::expected<std::vector<BlockParams>, ShardStreamError> read_stream(Source& src,
                                                                      std::string_view object_key,
                                                                      uint64_t first, uint64_t end,
                                                                      StreamKey key) {
  std::array<uint8_t, 4> magic{};
  if (auto r = src.fill(magic, "magic"); !r) return std::unexpected(r.error());
  if (magic != kShardStreamMagic)
    return std::unexpected(ShardStreamError::UnsupportedFormat{magic});
  StreamId stream{};
  if (auto r = src.fill(stream, "stream id"); !r) return std::unexpected(r.error());
  auto block_count = src.u64("block count");
  if (!block_count) return std::unexpected(block_count.error());
  auto frame_total = src.u64("frame total");
  if (!frame_total) return std::unexpected(frame_total.error());
  if (*frame_total == 0) return std::unexpected(ShardStreamError::Empty{});
  const uint64_t expected_blocks = end - first;
  if (*block_count != expected_blocks) {
    return std::unexpected(ShardStreamError::BlockCount{*block_count, expected_blocks});
  }
  std::vector<BlockParams> out;
  out.reserve(std::min<uint64_t>(expected_blocks, 4096));
  uint64_t want_block = first;
  uint64_t want_chunk = 0;
  uint64_t block_chunks = 0;
  BlockAssembler assembler;
  for (uint64_t i = 0;; ++i) {
    if (want_block == end) {
      return std::unexpected(ShardStreamError::FrameTotal{*frame_total, i});
    }
    auto block = src.u64("frame block");
    if (!block) return std::unexpected(block.error());
    auto chunk = src.u64("frame chunk index");
    if (!chunk) return std::unexpected(chunk.error());
    auto count = src.u64("frame chunk count");
    if (!count) return std::unexpected(count.error());
    auto len = src.u64("frame length");
    if (!len) return std::unexpected(len.error());
    if (*block != want_block || *chunk != want_chunk) {
      return std::unexpected(
          ShardStreamError::OutOfSequence{i, *block, *chunk, want_block, want_chunk});
    }
    if (*chunk == 0) {
      if (*count == 0) return std::unexpected(ShardStreamError::ChunkCount{*block, 0, 0, 1});
      block_chunks = *count;
    } else if (*count != block_chunks) {
      return std::unexpected(ShardStreamError::ChunkCount{*block, *chunk, *count, block_chunks});
    }
    if (*len > kFrameCap) {
      return std::unexpected(ShardStreamError::FrameTooLarge{*block, *chunk, *len, kFrameCap});
    }
    auto sealed = src.blob(*len);
    if (!sealed) return std::unexpected(sealed.error());
    auto payload = open_chunk(object_key, stream, *block, *chunk, *count, *sealed, key);
    if (!payload) return std::unexpected(payload.error());
    if (auto r = assembler.push_chunk(*block, *chunk, *payload); !r)
      return std::unexpected(r.error());
    if (*chunk + 1 == block_chunks) {
      auto done = assembler.finish_block(*block, *chunk);
      if (!done) return std::unexpected(done.error());
      out.push_back(std::move(*done));
      ++want_block;
      want_chunk = 0;
    } else {
      ++want_chunk;
    }
    if (i + 1 == *frame_total) {
      if (want_block != end) {
        return std::unexpected(ShardStreamError::MissingChunk{want_block, want_chunk});
      }
      if (auto r = src.finish(); !r) return std::unexpected(r.error());
      return out;
    }
  }
}

}  // namespace quorvane::backend
