#include "backend/formats/shard_records.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::backend {

std::string_view raw_dtype_name(RawDtype d) {
  static constexpr std::string_view kNames[] = {"U8",   "U16", "U32",    "I8",     "I32",   "F16",
                                                "Bf16", "F32", "F8E4M3", "F8E5M2", "F8E8M0"};
  auto i = static_cast<size_t>(d);
  return i < std::size(kNames) ? kNames[i] : "?";
}

Bytes Bytes::window(std::shared_ptr<const ByteMap> map, size_t offset, size_t length) {
  size_t size = map ? map->bytes().size() : 0;
  if (!map || offset > size || length > size - offset) {
    std::fprintf(stderr, "Bytes::window: window outside its map\n");
    std::abort();
  }
  Bytes b;
  b.map_ = std::move(map);
  b.offset_ = offset;
  b.length_ = length;
  return b;
}

std::span<const uint8_t> Bytes::as_slice() const {
  if (!map_) return owned_;
  auto all = map_->bytes();
  if (offset_ > all.size() || length_ > all.size() - offset_) {
    std::fprintf(stderr, "Bytes::as_slice: window outside its map\n");
    std::abort();
  }
  return all.subspan(offset_, length_);
}

std::string PayloadKind::debug() const {
  if (const auto* q = std::get_if<Quant>(&value)) {
    return fmt::format("Quant({})", quant_scheme_name(q->scheme));
  }
  if (const auto* r = std::get_if<Raw>(&value)) {
    return fmt::format("Raw({})", raw_dtype_name(r->dtype));
  }
  return "Dense";
}

namespace {

BackendError not_dense(std::string_view name, const TensorPayload& p) {
  return BackendError::io(fmt::format("tensor `{}` requires dense f32, got {} payload", name,
                                      std::holds_alternative<QuantBlob>(p) ? "quantized" : "raw"));
}

}  // namespace

NamedTensor NamedTensor::make(std::string_view name, std::vector<uint32_t> shape,
                              std::vector<float> values) {
  return NamedTensor{std::string(name), std::move(shape), std::move(values)};
}

std::expected<std::span<const float>, BackendError> NamedTensor::dense() const {
  if (const auto* v = std::get_if<std::vector<float>>(&payload)) return std::span<const float>(*v);
  return std::unexpected(not_dense(name, payload));
}

std::expected<std::vector<float>, BackendError> NamedTensor::into_dense() && {
  if (auto* v = std::get_if<std::vector<float>>(&payload)) return std::move(*v);
  return std::unexpected(not_dense(name, payload));
}

PayloadKind NamedTensor::kind() const {
  if (const auto* q = std::get_if<QuantBlob>(&payload)) return {PayloadKind::Quant{q->scheme}};
  if (const auto* r = std::get_if<RawBlob>(&payload)) return {PayloadKind::Raw{r->dtype}};
  return {PayloadKind::Dense{}};
}

TensorLayout NamedTensor::layout() const { return TensorLayout{name, shape, kind()}; }

const NamedTensor* BlockParams::get(std::string_view name) const {
  for (const auto& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::expected<const NamedTensor*, BackendError> BlockParams::require(std::string_view name) const {
  if (const auto* t = get(name)) return t;
  std::string has = "[";
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (i) has += ", ";
    has += '"';
    // Debug rendering of a string: escape quotes and backslashes.
    for (char c : tensors[i].name) {
      if (c == '"' || c == '\\') has += '\\';
      has += c;
    }
    has += '"';
  }
  has += "]";
  return std::unexpected(
      BackendError::io(fmt::format("shard block missing tensor `{}` (has: {})", name, has)));
}

std::vector<TensorLayout> BlockParams::layout() const {
  std::vector<TensorLayout> out;
  out.reserve(tensors.size());
  for (const auto& t : tensors) out.push_back(t.layout());
  return out;
}

void BlockParams::push_raw(std::string_view name, std::vector<uint32_t> shape, RawBlob blob) {
  tensors.push_back(NamedTensor{std::string(name), std::move(shape), std::move(blob)});
}

BackendError LoadPoison::torn(std::string_view what, BackendError error) {
  state_ = Torn{fmt::format("{}: {}", what, error.message())};
  return error;
}

namespace {

constexpr std::string_view kHead = "lm_head.w";
constexpr std::string_view kEmbed = "tok_embed";

}  // namespace

std::vector<TensorLayout> tied_head_layout(std::vector<TensorLayout> head,
                                           const std::vector<TensorLayout>& embedding) {
  for (const auto& l : head) {
    if (l.name == kHead) return head;
  }
  for (const auto& l : embedding) {
    if (l.name != kEmbed) continue;
    if (l.shape.size() == 2) {
      head.push_back(TensorLayout{std::string(kHead), {l.shape[1], l.shape[0]}, {}});
    }
    break;
  }
  return head;
}

std::expected<void, BackendError> tie_head(BlockParams& head, const BlockParams& embedding) {
  if (head.get(kHead)) return {};
  const NamedTensor* e = embedding.get(kEmbed);
  if (!e || e->shape.size() != 2) return {};
  auto values = e->dense();
  if (!values) return std::unexpected(not_dense(kEmbed, e->payload));
  uint64_t d0 = e->shape[0], d1 = e->shape[1];
  uint64_t want = d0 * d1;
  if (values->size() != want) {
    return std::unexpected(BackendError::io(
        fmt::format("tied-head embedding has {} values, expected {}", values->size(), want)));
  }
  std::vector<float> t(want);
  for (uint64_t i = 0; i < d0; ++i) {
    for (uint64_t j = 0; j < d1; ++j) t[j * d0 + i] = (*values)[i * d1 + j];
  }
  head.tensors.push_back(NamedTensor::make(kHead, {e->shape[1], e->shape[0]}, std::move(t)));
  return {};
}

std::expected<std::pair<BlockParams, std::vector<BlockParams>>, BackendError> split_tower_blocks(
    std::vector<BlockParams> blocks, std::string_view what) {
  if (blocks.empty()) {
    return std::unexpected(BackendError::io(fmt::format("{} shard has no blocks", what)));
  }
  BlockParams stem = std::move(blocks.front());
  blocks.erase(blocks.begin());
  return std::pair{std::move(stem), std::move(blocks)};
}

std::vector<BlockParams> flatten_tower_blocks(const BlockParams& stem,
                                              const std::vector<BlockParams>& layers) {
  std::vector<BlockParams> out;
  out.reserve(layers.size() + 1);
  out.push_back(stem);
  out.insert(out.end(), layers.begin(), layers.end());
  return out;
}

}  // namespace quorvane::backend
