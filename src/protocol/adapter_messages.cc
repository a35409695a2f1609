#include "protocol/adapter_messages.h"

#include <limits>

namespace quorvane::protocol {

std::expected<void, FetchAdapterError> FetchAdapter::validate() const {
  using K = FetchAdapterError::Kind;
  auto fail = [](K kind, uint64_t a, uint64_t b, uint64_t c = 0) {
    return std::unexpected(FetchAdapterError{kind, a, b, c});
  };
  if (blocks.size() > kMaxBlocks) return fail(K::kTooManyBlocks, blocks.size(), kMaxBlocks);
  uint64_t chunks = 0;
  for (const auto& b : blocks) chunks += b.chunks.size();
  if (chunks > kMaxChunks) return fail(K::kTooManyChunks, chunks, kMaxChunks);
  uint32_t previous = 0;
  uint64_t sum = 0;
  for (const auto& b : blocks) {
    if (b.block <= previous) return fail(K::kBlockOrder, b.block, previous);
    previous = b.block;
    if (b.chunks.empty()) return fail(K::kEmptyChunk, b.block, 0);
    for (size_t i = 0; i < b.chunks.size(); ++i) {
      if (b.chunks[i].len == 0) return fail(K::kEmptyChunk, b.block, i);
      const uint64_t len = b.chunks[i].len;
      sum = sum > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max()
                                                              : sum + len;
    }
  }
  if (sum > kMaxBytes || sum != total_bytes) return fail(K::kTotalBytes, total_bytes, sum, kMaxBytes);
  return {};
}

std::string FetchAdapterError::message() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::kTooManyBlocks:
      return "adapter fetch names " + n(a) + " blocks (at most " + n(b) + ")";
    case Kind::kTooManyChunks:
      return "adapter fetch names " + n(a) + " chunks (at most " + n(b) + ")";
    case Kind::kBlockOrder:
      return "adapter fetch block " + n(a) + " does not follow block " + n(b);
    case Kind::kEmptyChunk:
      return "adapter fetch block " + n(a) + " has an empty chunk or no chunks";
    case Kind::kTotalBytes:
      return "adapter fetch declares " + n(a) + " bytes but its chunks add up to " + n(b) +
             " (at most " + n(c) + ")";
  }
  return {};
}

void FetchAdapter::wire_debug(wire::DebugWriter& d, const FetchAdapter& v) {
  d.begin_struct(kName);
  d.field("job_id");
  wire::Codec<JobId>::debug(d, v.job_id);
  d.field("id");
  d.text(std::to_string(v.id));
  d.field("registration");
  d.text(std::to_string(v.registration));
  d.field("root");
  wire::Codec<std::array<uint8_t, 32>>::debug(d, v.root);
  d.field("total_bytes");
  d.text(std::to_string(v.total_bytes));
  d.field("blocks_len");
  d.text(std::to_string(v.blocks.size()));
  d.end_struct();
}

}  // namespace quorvane::protocol
