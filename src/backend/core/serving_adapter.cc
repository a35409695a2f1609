#include "backend/core/serving_adapter.h"

#include <cstring>
#include <limits>

#include "backend/formats/chunk_payload.h"

namespace quorvane::backend::serving_adapter {
namespace {

std::unexpected<AdapterRefusal> format() {
  return std::unexpected(AdapterRefusal{AdapterRefusal::Format{}});
}

void put_u32(Staging& s, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  s.append(b);
}

bool add(uint64_t& total, uint64_t v) {
  if (v > std::numeric_limits<uint64_t>::max() - total) return false;
  total += v;
  return true;
}

}  // namespace

std::expected<Staging, AdapterRefusal> slice_from_chunks(std::vector<BlockChunks> blocks) {
  std::vector<NamedTensor> tensors;
  for (auto& [block, chunks] : blocks) {
    BlockAssembler assembler;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!assembler.push_chunk(block, i, chunks[i])) return format();
      std::vector<uint8_t>().swap(chunks[i]);  // release each chunk once consumed
    }
    if (chunks.empty()) continue;
    auto done = assembler.finish_block(block, chunks.size() - 1);
    if (!done) return format();
    for (auto& t : done->tensors) tensors.push_back(std::move(t));
  }
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  if (tensors.size() > kU32) return format();
  uint64_t total = 12;
  for (const NamedTensor& t : tensors) {
    const auto* values = std::get_if<std::vector<float>>(&t.payload);
    if (values == nullptr) return format();
    if (t.name.size() > kU32 || t.shape.size() > kU32 || values->size() > kU32) return format();
    uint64_t words = t.shape.size() + values->size();
    if (words > std::numeric_limits<uint64_t>::max() / 4) return format();
    if (!add(total, 13) || !add(total, t.name.size()) || !add(total, 4 * words)) return format();
  }
  if (total > std::numeric_limits<size_t>::max()) return format();
  auto slice = Staging::create(static_cast<size_t>(total));
  if (!slice) return std::unexpected(AdapterRefusal{AdapterRefusal::NoRoom{}});
  put_u32(*slice, 2);
  put_u32(*slice, 1);
  put_u32(*slice, static_cast<uint32_t>(tensors.size()));
  for (const NamedTensor& t : tensors) {
    const auto& values = std::get<std::vector<float>>(t.payload);
    put_u32(*slice, static_cast<uint32_t>(t.name.size()));
    slice->append(std::span(reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size()));
    put_u32(*slice, static_cast<uint32_t>(t.shape.size()));
    for (uint32_t d : t.shape) put_u32(*slice, d);
    const uint8_t dense = 0;
    slice->append(std::span(&dense, 1));
    put_u32(*slice, static_cast<uint32_t>(values.size()));
    slice->append(std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4));
  }
  return std::move(*slice);
}

}  // namespace quorvane::backend::serving_adapter
