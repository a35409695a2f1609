#include "backend/formats/shard_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/le_bytes.h"

namespace quorvane::backend::shard {

static_assert(std::endian::native == std::endian::little,
              "f32 runs are copied as little-endian bit patterns");

namespace {

BackendError truncated(std::string_view what) {
  return BackendError::io(fmt::format("shard truncated reading {}", what));
}

// Appends into a buffer allocated once at its final size.
class Out {
 public:
  explicit Out(std::span<uint8_t> buf) : buf_(buf) {}
  void u32(uint32_t v) {
    store_le(buf_.data() + pos_, v);
    pos_ += 4;
  }
  void u8(uint8_t v) { buf_[pos_++] = v; }
  void raw(std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(buf_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void f32s(std::span<const float> v) {
    if (!v.empty()) std::memcpy(buf_.data() + pos_, v.data(), v.size() * 4);
    pos_ += v.size() * 4;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<uint8_t> buf_;
  size_t pos_ = 0;
};

uint64_t tensor_head_len(size_t name_len, size_t dims) { return 9 + name_len + 4 * dims; }

}  // namespace

// ---- reader ----

std::expected<uint32_t, BackendError> ShardReader::read_u32() {
  if (remaining() < 4) return std::unexpected(truncated("u32"));
  uint32_t v = load_le<uint32_t>(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

std::expected<uint8_t, BackendError> ShardReader::read_u8() {
  if (remaining() < 1) return std::unexpected(truncated("u8"));
  return bytes_[pos_++];
}

std::expected<std::vector<float>, BackendError> ShardReader::read_f32_slice(uint32_t k) {
  if (uint64_t{k} * 4 > remaining()) return std::unexpected(truncated("f32 slice"));
  std::vector<float> v(k);
  if (k) std::memcpy(v.data(), bytes_.data() + pos_, size_t{k} * 4);
  pos_ += size_t{k} * 4;
  return v;
}

std::expected<std::pair<size_t, size_t>, BackendError> ShardReader::skip(uint64_t len,
                                                                         std::string_view what) {
  if (len > remaining()) return std::unexpected(truncated(what));
  size_t start = pos_;
  pos_ += static_cast<size_t>(len);
  return std::pair{start, pos_};
}

std::expected<void, BackendError> ShardReader::expect_consumed(std::string_view what) const {
  if (remaining() != 0) {
    return std::unexpected(BackendError::io(
        fmt::format("shard has {} trailing byte(s) after the last {}", remaining(), what)));
  }
  return {};
}

// ---- version 1 ----

std::vector<uint8_t> encode(std::span<const LayerStateRef> layers) {
  size_t len = 8;
  for (const auto& l : layers) len += 8 + 4 * l.params.size() + (l.mom ? 4 * l.mom->size() : 0);
  std::vector<uint8_t> buf(len);
  Out out(buf);
  out.u32(1);
  out.u32(static_cast<uint32_t>(layers.size()));
  for (const auto& l : layers) {
    out.u32(static_cast<uint32_t>(l.params.size()));
    out.u32(l.mom ? 1 : 0);
    out.f32s(l.params);
    if (l.mom) out.f32s(*l.mom);
  }
  return buf;
}

std::expected<std::vector<LayerStateOwned>, BackendError> decode(std::span<const uint8_t> bytes,
                                                                 uint32_t expected_layers,
                                                                 uint32_t expected_params) {
  ShardReader r(bytes);
  auto version = r.read_u32();
  if (!version) return std::unexpected(version.error());
  if (*version != 1) {
    return std::unexpected(
        BackendError::io(fmt::format("shard version mismatch: got {}, want {}", *version, 1)));
  }
  auto layers = r.read_u32();
  if (!layers) return std::unexpected(layers.error());
  if (*layers != expected_layers) {
    return std::unexpected(BackendError::io(
        fmt::format("shard num_layers {} ≠ expected {}", *layers, expected_layers)));
  }
  std::vector<LayerStateOwned> out;
  out.reserve(std::min<size_t>(*layers, r.remaining() / 8));
  for (uint32_t i = 0; i < *layers; ++i) {
    auto p = r.read_u32();
    if (!p) return std::unexpected(p.error());
    if (*p != expected_params) {
      return std::unexpected(BackendError::io(
          fmt::format("shard params/layer {} ≠ expected {}", *p, expected_params)));
    }
    auto has_mom = r.read_u32();
    if (!has_mom) return std::unexpected(has_mom.error());
    if (*has_mom > 1) {
      return std::unexpected(BackendError::io(
          fmt::format("shard has_mom flag {} is not 0 or 1 (corrupt shard)", *has_mom)));
    }
    LayerStateOwned layer;
    auto params = r.read_f32_slice(*p);
    if (!params) return std::unexpected(params.error());
    layer.params = std::move(*params);
    if (*has_mom == 1) {
      auto mom = r.read_f32_slice(*p);
      if (!mom) return std::unexpected(mom.error());
      layer.mom = std::move(*mom);
    }
    out.push_back(std::move(layer));
  }
  if (auto done = r.expect_consumed("layer"); !done) return std::unexpected(done.error());
  return out;
}

// ---- version 2 ----

namespace {

std::expected<void, BackendError> refuse_raw(std::span<const BlockParams> blocks) {
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (const auto& t : blocks[b].tensors) {
      if (std::holds_alternative<RawBlob>(t.payload)) {
        return std::unexpected(BackendError::io(
            fmt::format("shard v2: tensor `{}` in block {} is a backend-native raw blob, which the "
                        "portable v2 shard format cannot carry (artifact-only)",
                        t.name, b)));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<uint64_t, BackendError> encoded_len_v2(std::span<const BlockParams> blocks) {
  if (auto ok = refuse_raw(blocks); !ok) return std::unexpected(ok.error());
  uint64_t len = 8;
  for (const auto& b : blocks) {
    len += 4;
    for (const auto& t : b.tensors) {
      len += tensor_head_len(t.name.size(), t.shape.size());
      if (const auto* v = std::get_if<std::vector<float>>(&t.payload)) {
        len += 4 + 4 * uint64_t{v->size()};
      } else {
        len += 9 + uint64_t{std::get<QuantBlob>(t.payload).bytes.size()};
      }
    }
  }
  return len;
}

std::expected<std::vector<uint8_t>, BackendError> encode_v2(std::span<const BlockParams> blocks) {
  auto len = encoded_len_v2(blocks);
  if (!len) return std::unexpected(len.error());
  std::vector<uint8_t> buf(static_cast<size_t>(*len));
  Out out(buf);
  out.u32(2);
  out.u32(static_cast<uint32_t>(blocks.size()));
  for (const auto& b : blocks) {
    out.u32(static_cast<uint32_t>(b.tensors.size()));
    for (const auto& t : b.tensors) {
      out.u32(static_cast<uint32_t>(t.name.size()));
      out.raw({reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size()});
      out.u32(static_cast<uint32_t>(t.shape.size()));
      for (uint32_t d : t.shape) out.u32(d);
      if (const auto* v = std::get_if<std::vector<float>>(&t.payload)) {
        out.u8(0);
        out.u32(static_cast<uint32_t>(v->size()));
        out.f32s(*v);
      } else {
        const auto& q = std::get<QuantBlob>(t.payload);
        auto data = q.bytes.as_slice();
        out.u8(1);
        out.u8(static_cast<uint8_t>(q.scheme));
        out.u32(q.n);
        out.u32(static_cast<uint32_t>(data.size()));
        out.raw(data);
      }
    }
  }
  return buf;
}

namespace {

bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::expected<TensorAt, BackendError> index_tensor(ShardReader& r) {
  TensorAt t;
  auto name_len = r.read_u32();
  if (!name_len) return std::unexpected(name_len.error());
  if (*name_len > r.remaining()) {
    return std::unexpected(BackendError::io("shard v2 truncated reading name"));
  }
  auto name = r.bytes().subspan(r.pos(), *name_len);
  if (!valid_utf8(name)) return std::unexpected(BackendError::io("shard v2 tensor name not UTF-8"));
  t.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  (void)r.skip(*name_len, "name");
  auto dims = r.read_u32();
  if (!dims) return std::unexpected(dims.error());
  t.shape.reserve(std::min<size_t>(*dims, r.remaining() / 4));
  uint64_t product = 1;
  for (uint32_t i = 0; i < *dims; ++i) {
    auto d = r.read_u32();
    if (!d) return std::unexpected(d.error());
    t.shape.push_back(*d);
  }
  for (uint32_t d : t.shape) {
    if (__builtin_mul_overflow(product, uint64_t{d}, &product)) {
      return std::unexpected(BackendError::io(
          fmt::format("shard v2 tensor `{}`: shape product overflows usize", t.name)));
    }
  }
  auto kind = r.read_u8();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == 0) {
    auto n = r.read_u32();
    if (!n) return std::unexpected(n.error());
    if (*n != product) {
      return std::unexpected(BackendError::io(fmt::format(
          "shard v2 tensor `{}`: num_elems {} ≠ product(shape) {}", t.name, *n, product)));
    }
    t.n = *n;
    auto range = r.skip(uint64_t{*n} * 4, "f32 slice");
    if (!range) return std::unexpected(range.error());
    std::tie(t.start, t.end) = *range;
    return t;
  }
  if (*kind == 1) {
    auto tag = r.read_u8();
    if (!tag) return std::unexpected(tag.error());
    auto scheme = quant_scheme_from_tag(*tag);
    if (!scheme) {
      return std::unexpected(
          BackendError::io(fmt::format("shard v2 tensor `{}`: unknown quant scheme", t.name)));
    }
    auto n = r.read_u32();
    if (!n) return std::unexpected(n.error());
    if (*n != product) {
      return std::unexpected(BackendError::io(fmt::format(
          "shard v2 tensor `{}`: quant n {} ≠ product(shape) {}", t.name, *n, product)));
    }
    uint64_t block = quant_block_values(*scheme);
    if (*n % block != 0) {
      return std::unexpected(BackendError::io(
          fmt::format("shard v2 tensor `{}`: quant n {} not a multiple of {}", t.name, *n, block)));
    }
    auto m = r.read_u32();
    if (!m) return std::unexpected(m.error());
    auto want = encoded_len(*scheme, *n);
    if (!want) {
      return std::unexpected(
          BackendError::io(fmt::format("shard v2 tensor `{}`: quant size overflow", t.name)));
    }
    if (*m != *want) {
      return std::unexpected(BackendError::io(
          fmt::format("shard v2 tensor `{}`: quant data {} ≠ expected {}", t.name, *m, *want)));
    }
    t.scheme = *scheme;
    t.n = *n;
    auto range = r.skip(*m, "u8 slice");
    if (!range) return std::unexpected(range.error());
    std::tie(t.start, t.end) = *range;
    return t;
  }
  return std::unexpected(
      BackendError::io(fmt::format("shard v2 tensor `{}`: unknown tensor kind {}", t.name, *kind)));
}

}  // namespace

std::expected<std::vector<std::vector<TensorAt>>, BackendError> index_v2(
    std::span<const uint8_t> bytes) {
  ShardReader r(bytes);
  auto version = r.read_u32();
  if (!version) return std::unexpected(version.error());
  if (*version != 2) {
    return std::unexpected(
        BackendError::io(fmt::format("shard v2 version mismatch: got {}, want {}", *version, 2)));
  }
  auto blocks = r.read_u32();
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<std::vector<TensorAt>> out;
  out.reserve(std::min<size_t>(*blocks, bytes.size() / 4));
  for (uint32_t b = 0; b < *blocks; ++b) {
    auto count = r.read_u32();
    if (!count) return std::unexpected(count.error());
    std::vector<TensorAt> block;
    // A tensor record takes at least 13 bytes (name length, rank, kind, n).
    block.reserve(std::min<size_t>(*count, r.remaining() / 13));
    for (uint32_t i = 0; i < *count; ++i) {
      auto t = index_tensor(r);
      if (!t) return std::unexpected(t.error());
      block.push_back(std::move(*t));
    }
    out.push_back(std::move(block));
  }
  if (auto done = r.expect_consumed("block"); !done) return std::unexpected(done.error());
  return out;
}

std::expected<std::vector<BlockParams>, BackendError> decode_v2(std::span<const uint8_t> bytes) {
  auto index = index_v2(bytes);
  if (!index) return std::unexpected(index.error());
  std::vector<BlockParams> out;
  out.reserve(index->size());
  for (auto& block : *index) {
    BlockParams bp;
    bp.tensors.reserve(block.size());
    for (auto& t : block) {
      auto data = bytes.subspan(t.start, t.end - t.start);
      NamedTensor nt{std::move(t.name), std::move(t.shape), {}};
      if (t.scheme) {
        nt.payload =
            QuantBlob{Bytes(std::vector<uint8_t>(data.begin(), data.end())), t.n, *t.scheme};
      } else {
        std::vector<float> v(t.n);
        if (t.n) std::memcpy(v.data(), data.data(), data.size());
        nt.payload = std::move(v);
      }
      bp.tensors.push_back(std::move(nt));
    }
    out.push_back(std::move(bp));
  }
  return out;
}

uint64_t dense_v2_len(std::span<const std::vector<DenseRef>> blocks) {
  uint64_t len = 8;
  for (const auto& b : blocks) {
    len += 4;
    for (const auto& t : b) {
      len += tensor_head_len(t.name.size(), t.shape.size()) + 4 + 4 * uint64_t{t.values.size()};
    }
  }
  return len;
}

std::expected<void, BackendError> write_dense_v2(std::span<const std::vector<DenseRef>> blocks,
                                                 std::span<uint8_t> out_buf) {
  for (const auto& b : blocks) {
    for (const auto& t : b) {
      uint64_t product = 1;
      bool overflow = false;
      for (uint32_t d : t.shape) overflow |= __builtin_mul_overflow(product, uint64_t{d}, &product);
      if (overflow || product != t.values.size()) {
        return std::unexpected(
            BackendError::io(fmt::format("shard v2: tensor `{}` holds {} values for a shape of {}",
                                         t.name, t.values.size(), product)));
      }
    }
  }
  uint64_t len = dense_v2_len(blocks);
  if (len != out_buf.size()) {
    return std::unexpected(BackendError::io(
        fmt::format("shard v2: {} bytes to write into a buffer of {}", len, out_buf.size())));
  }
  Out out(out_buf);
  out.u32(2);
  out.u32(static_cast<uint32_t>(blocks.size()));
  for (const auto& b : blocks) {
    out.u32(static_cast<uint32_t>(b.size()));
    for (const auto& t : b) {
      out.u32(static_cast<uint32_t>(t.name.size()));
      out.raw({reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size()});
      out.u32(static_cast<uint32_t>(t.shape.size()));
      for (uint32_t d : t.shape) out.u32(d);
      out.u8(0);
      out.u32(static_cast<uint32_t>(t.values.size()));
      out.f32s(t.values);
    }
  }
  return {};
}

}  // namespace quorvane::backend::shard
