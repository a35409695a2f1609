// Arbitrary bytes as a portable shard, a layer-state shard or a run of chunk
// payloads: every decoder refuses cleanly or returns records that encode back
// to the same bytes; no count from the input makes it allocate beyond what
// the input could hold.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "backend/formats/chunk_payload.h"
#include "backend/formats/shard_wire.h"
#include "base/le_bytes.h"

namespace {

using namespace quorvane::backend;

void check(bool ok) {
  if (!ok) std::abort();
}

void portable(std::span<const uint8_t> in) {
  auto index = shard::index_v2(in);
  auto blocks = shard::decode_v2(in);
  check(index.has_value() == blocks.has_value());
  if (!blocks) return;
  auto again = shard::encode_v2(*blocks);
  check(again.has_value());
  check(again->size() == in.size() && std::memcmp(again->data(), in.data(), in.size()) == 0);
}

void layer_state(std::span<const uint8_t> in) {
  if (in.size() < 8) return;
  uint32_t layers = quorvane::load_le<uint32_t>(in.data());
  uint32_t params = quorvane::load_le<uint32_t>(in.data() + 4);
  auto body = in.subspan(8);
  auto decoded = shard::decode(body, layers, params);
  if (!decoded) return;
  std::vector<shard::LayerStateRef> refs;
  for (const auto& l : *decoded) {
    refs.push_back(
        {l.params, l.mom ? std::optional<std::span<const float>>(*l.mom) : std::nullopt});
  }
  auto again = shard::encode(refs);
  check(again.size() == body.size() && std::memcmp(again.data(), body.data(), body.size()) == 0);
}

// The input as chunks: each a u16 length then that many bytes.
void chunks(std::span<const uint8_t> in) {
  BlockAssembler a;
  uint64_t chunk = 0;
  while (in.size() >= 2) {
    size_t len = std::min<size_t>(quorvane::load_le<uint16_t>(in.data()), in.size() - 2);
    auto bytes = in.subspan(2, len);
    in = in.subspan(2 + len);
    auto parts = chunk_parts(0, chunk, bytes);
    auto pushed = a.push_chunk(0, chunk, bytes);
    if (parts) {
      for (const auto& p : *parts) check(p.data_start <= p.data_end && p.data_end <= bytes.size());
    }
    if (!pushed) return;
    ++chunk;
  }
  auto block = a.finish_block(0, chunk);
  if (!block) return;
  // A rebuilt block plans, encodes and reassembles to the same tensors.
  auto plan = partition_layout(block->layout(), 0, kChunkBudget);
  check(plan.has_value());
  BlockAssembler b;
  for (size_t i = 0; i < plan->size(); ++i) {
    auto bytes = encode_chunk(*block, 0, (*plan)[i]);
    check(bytes.has_value());
    check(b.push_chunk(0, i, *bytes).has_value());
  }
  auto back = b.finish_block(0, plan->size());
  check(back.has_value() && back->tensors.size() == block->tensors.size());
  for (size_t i = 0; i < back->tensors.size(); ++i) {
    check(back->tensors[i].name == block->tensors[i].name);
    check(back->tensors[i].shape == block->tensors[i].shape);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      portable(in);
      break;
    case 1:
      layer_state(in);
      break;
    default:
      chunks(in);
      break;
  }
  return 0;
}
