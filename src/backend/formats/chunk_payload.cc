#include "backend/formats/chunk_payload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>

#include "base/le_bytes.h"

namespace quorvane::backend {

static_assert(std::endian::native == std::endian::little,
              "dense runs are copied as little-endian f32 bit patterns");

namespace {

using E = ShardStreamError;

bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

std::optional<QuantScheme> scheme_of(uint8_t kind) {
  if (kind == kDenseKind) return std::nullopt;
  return quant_scheme_from_tag(kind);
}

uint8_t kind_of(const PayloadKind& k) {
  if (const auto* q = std::get_if<PayloadKind::Quant>(&k.value)) {
    return static_cast<uint8_t>(q->scheme);
  }
  return kDenseKind;
}

// Bytes of n values without any prefix; nullopt on overflow.
std::optional<uint64_t> body_len(uint8_t kind, uint64_t n) {
  uint64_t out = 0;
  auto s = scheme_of(kind);
  if (!s) {
    if (!mul(n, 4, out)) return std::nullopt;
    return out;
  }
  uint64_t per = quant_block_values(*s);
  if (!mul(n / per, quant_block_bytes(*s), out)) return std::nullopt;
  return out;
}

// Header bytes of a part: 41 (dense) or 42 (quantised) + name + 8 per dimension.
std::optional<uint64_t> header_len(bool quant, uint64_t name_len, uint64_t dims) {
  uint64_t d8 = 0, out = 0;
  if (!mul(dims, 8, d8)) return std::nullopt;
  if (!add(quant ? 42 : 41, name_len, out) || !add(out, d8, out)) return std::nullopt;
  return out;
}

std::vector<uint64_t> dims_of(const std::vector<uint32_t>& shape) {
  return std::vector<uint64_t>(shape.begin(), shape.end());
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) { append_le(out, v); }

std::vector<uint8_t> part_header(const TensorLayout& l, uint8_t kind, uint64_t a, uint64_t b,
                                 uint64_t data_len) {
  std::vector<uint8_t> h;
  bool quant = kind != kDenseKind;
  h.reserve(42 + l.name.size() + 8 * l.shape.size());
  h.push_back(quant ? 1 : 0);
  if (quant) h.push_back(kind);
  put_u64(h, l.name.size());
  h.insert(h.end(), l.name.begin(), l.name.end());
  put_u64(h, l.shape.size());
  for (uint32_t d : l.shape) put_u64(h, d);
  put_u64(h, a);
  put_u64(h, b);
  put_u64(h, data_len);
  return h;
}

}  // namespace

std::optional<Geometry> Geometry::of(std::span<const uint64_t> dims, uint8_t kind) {
  if (kind != kDenseKind && kind > kLastQuantSchemeTag) return std::nullopt;
  Geometry g;
  g.kind = kind;
  for (uint64_t d : dims) {
    if (d > 0xFFFFFFFFull) return std::nullopt;
  }
  g.rows = dims.empty() ? 1 : dims[0];
  g.row_len = 1;
  for (size_t i = 1; i < dims.size(); ++i) {
    if (!mul(g.row_len, dims[i], g.row_len)) return std::nullopt;
  }
  if (!mul(g.rows, g.row_len, g.total)) return std::nullopt;
  auto s = scheme_of(kind);
  if (!s) {
    if (g.total > (uint64_t{1} << 62) - 1) return std::nullopt;
  } else {
    uint64_t per = quant_block_values(*s);
    if (g.total % per != 0 || g.total > 0xFFFFFFFFull) return std::nullopt;
    g.prefix = quant_prefix_bytes(*s);
  }
  if (!g.data_len(0, g.rows)) return std::nullopt;
  return g;
}

std::optional<uint64_t> Geometry::data_len(uint64_t a, uint64_t b) const {
  if (b < a) return std::nullopt;
  uint64_t n = 0;
  if (!mul(b - a, row_len, n)) return std::nullopt;
  auto body = body_len(kind, n);
  if (!body) return std::nullopt;
  uint64_t out = 0;
  if (!add(*body, a == 0 ? prefix : 0, out)) return std::nullopt;
  return out;
}

std::expected<void, PartFault> Geometry::check_rows(uint64_t a, uint64_t b) const {
  bool empty_ok = rows == 0 && a == 0 && b == 0;
  if (!empty_ok && !(a < b && b <= rows)) return std::unexpected(PartFault::RowRange{a, b, rows});
  if (auto s = scheme_of(kind); s && *s != QuantScheme::kBf16) {
    uint64_t per = quant_block_values(*s);
    if ((a * row_len) % per != 0) return std::unexpected(PartFault::Misaligned{a});
    if ((b * row_len) % per != 0) return std::unexpected(PartFault::Misaligned{b});
  }
  return {};
}

uint64_t Geometry::row_unit() const {
  auto s = scheme_of(kind);
  if (!s || *s == QuantScheme::kBf16) return 1;
  uint64_t per = quant_block_values(*s);
  return per / std::gcd(row_len, per);
}

std::expected<Geometry, ShardStreamError> layout_geometry(const TensorLayout& layout,
                                                          uint64_t block) {
  if (std::holds_alternative<PayloadKind::Raw>(layout.kind.value)) {
    return std::unexpected(E::UnsupportedPayload{block, layout.name, "raw"});
  }
  auto g = Geometry::of(dims_of(layout.shape), kind_of(layout.kind));
  if (!g) return std::unexpected(E::InvalidTensor{block, layout.name, PartFault::Shape{}});
  return *g;
}

std::expected<std::vector<ChunkPlan>, ShardStreamError> partition_layout(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t budget) {
  std::vector<ChunkPlan> plans;
  ChunkPlan cur;
  auto close = [&] {
    plans.push_back(std::move(cur));
    cur = ChunkPlan{};
  };
  // Rows of u-row units (U bytes each) that fit in `room` after a header of hp.
  auto rows_fitting = [](uint64_t room, uint64_t hp, uint64_t unit, uint64_t unit_bytes,
                         uint64_t remaining) -> uint64_t {
    if (room < hp) return 0;
    if (unit_bytes == 0) return remaining;
    uint64_t units = (room - hp) / unit_bytes;
    uint64_t rows = 0;
    if (!mul(units, unit, rows)) rows = remaining;
    return std::min(rows, remaining);
  };
  for (size_t t = 0; t < layouts.size(); ++t) {
    const auto& l = layouts[t];
    auto g = layout_geometry(l, block);
    if (!g) return std::unexpected(g.error());
    auto h = header_len(!g->is_dense(), l.name.size(), l.shape.size());
    if (!h) return std::unexpected(E::LengthOverflow{"part header"});
    uint64_t full = 0;
    auto all = g->data_len(0, g->rows);
    if (!all || !add(*h, *all, full) || full >= ~uint64_t{0} - 7) {
      return std::unexpected(E::LengthOverflow{"part length"});
    }
    if (full + 8 <= budget) {
      if (cur.size + full > budget) close();
      cur.parts.push_back({0, g->rows, t});
      cur.size += full;
      continue;
    }
    uint64_t unit = g->row_unit();
    uint64_t unit_values = 0;
    std::optional<uint64_t> unit_bytes;
    if (mul(unit, g->row_len, unit_values)) unit_bytes = body_len(g->kind, unit_values);
    if (!unit_bytes) return std::unexpected(E::InvalidTensor{block, l.name, PartFault::Shape{}});
    uint64_t steps = std::max<uint64_t>(1, (g->rows + unit - 1) / unit) + 1;
    uint64_t r = 0;
    for (;;) {
      if (steps-- == 0) return std::unexpected(E::LengthOverflow{"split loop"});
      uint64_t hp = *h + (r == 0 ? g->prefix : 0);
      uint64_t room = budget > cur.size ? budget - cur.size : 0;
      uint64_t n = rows_fitting(room, hp, unit, *unit_bytes, g->rows - r);
      if (n == 0) {
        if (cur.parts.empty())
          return std::unexpected(E::TensorExceedsBudget{block, l.name, budget});
        close();
        n = rows_fitting(budget > 8 ? budget - 8 : 0, hp, unit, *unit_bytes, g->rows - r);
        if (n == 0) return std::unexpected(E::TensorExceedsBudget{block, l.name, budget});
      }
      auto bytes = g->data_len(r, r + n);
      if (!bytes) return std::unexpected(E::InvalidTensor{block, l.name, PartFault::Shape{}});
      cur.parts.push_back({r, r + n, t});
      cur.size += *h + *bytes;
      r += n;
      if (r >= g->rows) break;
      close();
    }
  }
  close();
  return plans;
}

std::expected<std::vector<Piece>, ShardStreamError> chunk_pieces(
    std::span<const TensorLayout> layouts, uint64_t block, const ChunkPlan& plan) {
  std::vector<Piece> pieces;
  std::vector<uint8_t> count;
  put_u64(count, plan.parts.size());
  pieces.emplace_back(std::move(count));
  for (const auto& part : plan.parts) {
    if (part.tensor >= layouts.size()) return std::unexpected(E::LengthOverflow{"part plan"});
    const auto& l = layouts[part.tensor];
    auto g = layout_geometry(l, block);
    if (!g) return std::unexpected(g.error());
    if (!g->check_rows(part.row_start, part.row_end)) {
      return std::unexpected(E::LengthOverflow{"part plan"});
    }
    auto len = g->data_len(part.row_start, part.row_end);
    auto all = g->data_len(0, g->rows);
    uint64_t offset = 0;
    if (part.row_start > 0) {
      auto before = g->data_len(0, part.row_start);
      if (!before) return std::unexpected(E::LengthOverflow{"part plan"});
      offset = *before;
    }
    uint64_t end = 0;
    if (!len || !all || !add(offset, *len, end) || end > *all ||
        (g->is_dense() && (offset % 4 != 0 || *len % 4 != 0))) {
      return std::unexpected(E::LengthOverflow{"part plan"});
    }
    pieces.emplace_back(part_header(l, g->kind, part.row_start, part.row_end, *len));
    if (*len > 0) pieces.emplace_back(DataRun{part.tensor, offset, *len});
  }
  return pieces;
}

std::expected<void, ShardStreamError> check_payloads(const BlockParams& params, uint64_t block) {
  for (const auto& t : params.tensors) {
    auto g = layout_geometry(t.layout(), block);
    if (!g) return std::unexpected(g.error());
    auto want = g->data_len(0, g->rows);
    uint64_t have = 0;
    if (const auto* v = std::get_if<std::vector<float>>(&t.payload)) {
      have = uint64_t{v->size()} * 4;
    } else {
      const auto& q = std::get<QuantBlob>(t.payload);
      if (q.n != g->total) {
        return std::unexpected(E::InvalidTensor{block, t.name, PartFault::Shape{}});
      }
      have = q.bytes.size();
    }
    if (!want || have != *want) {
      return std::unexpected(
          E::InvalidTensor{block, t.name, PartFault::DataLength{want.value_or(0), have}});
    }
  }
  return {};
}

std::expected<void, ShardStreamError> stream_chunk(
    const BlockParams& params, uint64_t block, const ChunkPlan& plan,
    const std::function<void(std::span<const uint8_t>)>& sink) {
  auto layouts = params.layout();
  auto pieces = chunk_pieces(layouts, block, plan);
  if (!pieces) return std::unexpected(pieces.error());
  uint64_t written = 0;
  for (const auto& piece : *pieces) {
    if (const auto* owned = std::get_if<std::vector<uint8_t>>(&piece)) {
      sink(*owned);
      written += owned->size();
      continue;
    }
    const auto& run = std::get<DataRun>(piece);
    const auto& t = params.tensors[run.tensor];
    if (const auto* v = std::get_if<std::vector<float>>(&t.payload)) {
      uint64_t first = run.offset / 4, count = run.len / 4;
      if (first > v->size() || count > v->size() - first) {
        return std::unexpected(E::LayoutMismatch{block});
      }
      // Little-endian f32 is the in-memory form here: the values' own bytes
      // are the encoding, handed over without staging.
      sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v->data() + first),
                                    static_cast<size_t>(count) * 4));
    } else if (const auto* q = std::get_if<QuantBlob>(&t.payload)) {
      auto data = q->bytes.as_slice();
      if (run.offset > data.size() || run.len > data.size() - run.offset) {
        return std::unexpected(E::LayoutMismatch{block});
      }
      sink(data.subspan(static_cast<size_t>(run.offset), static_cast<size_t>(run.len)));
    } else {
      return std::unexpected(E::UnsupportedPayload{block, t.name, "raw"});
    }
    written += run.len;
  }
  if (written != plan.size) return std::unexpected(E::LayoutMismatch{block});
  return {};
}

std::expected<std::vector<uint8_t>, ShardStreamError> encode_chunk(const BlockParams& params,
                                                                   uint64_t block,
                                                                   const ChunkPlan& plan) {
  std::vector<uint8_t> out;
  try {
    out.reserve(static_cast<size_t>(plan.size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(E::OutOfMemory{plan.size});
  } catch (const std::length_error&) {
    return std::unexpected(E::OutOfMemory{plan.size});
  }
  bool over = false;
  auto ok = stream_chunk(params, block, plan, [&](std::span<const uint8_t> s) {
    if (out.size() + s.size() > plan.size) {
      over = true;
      return;
    }
    out.insert(out.end(), s.begin(), s.end());
  });
  if (!ok) return std::unexpected(ok.error());
  if (over) return std::unexpected(E::LayoutMismatch{block});
  return out;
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
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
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

class Cursor {
 public:
  Cursor(uint64_t block, uint64_t chunk, std::span<const uint8_t> bytes, size_t& pos)
      : block_(block), chunk_(chunk), bytes_(bytes), pos_(pos) {}
  size_t remaining() const { return bytes_.size() - pos_; }
  ShardStreamError short_read(std::string_view what) const {
    return E::Payload{block_, chunk_, what};
  }
  std::expected<uint8_t, ShardStreamError> u8(std::string_view what) {
    if (remaining() < 1) return std::unexpected(short_read(what));
    return bytes_[pos_++];
  }
  std::expected<uint64_t, ShardStreamError> u64(std::string_view what) {
    if (remaining() < 8) return std::unexpected(short_read(what));
    uint64_t v = load_le<uint64_t>(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }
  std::expected<size_t, ShardStreamError> take(uint64_t n, std::string_view what) {
    if (n > remaining()) return std::unexpected(short_read(what));
    size_t start = pos_;
    pos_ += static_cast<size_t>(n);
    return start;
  }

 private:
  uint64_t block_, chunk_;
  std::span<const uint8_t> bytes_;
  size_t& pos_;
};

}  // namespace

std::expected<PartView, ShardStreamError> part_view(uint64_t block, uint64_t chunk,
                                                    std::span<const uint8_t> bytes,
                                                    size_t& cursor) {
  Cursor c(block, chunk, bytes, cursor);
  PartView v;
  auto kind = c.u8("kind tag");
  if (!kind) return std::unexpected(kind.error());
  if (*kind > 1) return std::unexpected(E::UnknownPayloadKind{block, chunk, *kind});
  if (*kind == 1) {
    auto tag = c.u8("quant scheme");
    if (!tag) return std::unexpected(tag.error());
    if (*tag > kLastQuantSchemeTag)
      return std::unexpected(E::UnknownQuantScheme{block, chunk, *tag});
    v.kind = *tag;
  }
  auto name_len = c.u64("name length");
  if (!name_len) return std::unexpected(name_len.error());
  auto name_at = c.take(*name_len, "name");
  if (!name_at) return std::unexpected(name_at.error());
  auto name = bytes.subspan(*name_at, static_cast<size_t>(*name_len));
  if (!valid_utf8(name))
    return std::unexpected(E::Payload{block, chunk, "tensor name is not UTF-8"});
  v.name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
  auto rank = c.u64("rank");
  if (!rank) return std::unexpected(rank.error());
  if (*rank > c.remaining() / 8) return std::unexpected(c.short_read("rank"));
  v.dims.reserve(static_cast<size_t>(*rank));
  for (uint64_t i = 0; i < *rank; ++i) v.dims.push_back(*c.u64("rank"));
  auto start = c.u64("row start");
  if (!start) return std::unexpected(start.error());
  auto end = c.u64("row end");
  if (!end) return std::unexpected(end.error());
  auto len = c.u64("data length");
  if (!len) return std::unexpected(len.error());
  auto data_at = c.take(*len, "data");
  if (!data_at) return std::unexpected(data_at.error());
  v.row_start = *start;
  v.row_end = *end;
  v.data_start = *data_at;
  v.data_end = *data_at + static_cast<size_t>(*len);
  auto g = Geometry::of(v.dims, v.kind);
  if (!g) return std::unexpected(E::Part{block, chunk, std::string(v.name), PartFault::Shape{}});
  v.geometry = *g;
  if (auto ok = g->check_rows(*start, *end); !ok) {
    return std::unexpected(E::Part{block, chunk, std::string(v.name), ok.error()});
  }
  auto want = g->data_len(*start, *end);
  if (!want) return std::unexpected(E::Part{block, chunk, std::string(v.name), PartFault::Shape{}});
  if (*want != *len) {
    return std::unexpected(
        E::Part{block, chunk, std::string(v.name), PartFault::DataLength{*want, *len}});
  }
  return v;
}

std::expected<std::vector<PartView>, ShardStreamError> chunk_parts(uint64_t block, uint64_t chunk,
                                                                   std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(E::Payload{block, chunk, "part count"});
  uint64_t count = load_le<uint64_t>(bytes.data());
  size_t cursor = 8;
  std::vector<PartView> parts;
  for (uint64_t i = 0; i < count; ++i) {
    auto p = part_view(block, chunk, bytes, cursor);
    if (!p) return std::unexpected(p.error());
    parts.push_back(std::move(*p));
  }
  if (cursor != bytes.size()) {
    return std::unexpected(E::Payload{block, chunk, "trailing bytes after the last part"});
  }
  return parts;
}

NamedTensor BlockAssembler::OpenTensor::close() && {
  std::vector<uint32_t> shape(dims.begin(), dims.end());
  if (kind == kDenseKind) return NamedTensor{std::move(name), std::move(shape), std::move(values)};
  return NamedTensor{std::move(name), std::move(shape),
                     QuantBlob{Bytes(std::move(bytes)), static_cast<uint32_t>(geometry.total),
                               static_cast<QuantScheme>(kind)}};
}

namespace {

// Grows `v` by `extra` elements to exactly the size needed.
template <class T>
bool grow_exact(std::vector<T>& v, size_t extra) {
  try {
    v.reserve(v.size() + extra);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

std::expected<void, ShardStreamError> BlockAssembler::push_chunk(uint64_t block, uint64_t chunk,
                                                                 std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(E::Payload{block, chunk, "part count"});
  uint64_t count = load_le<uint64_t>(bytes.data());
  size_t cursor = 8;
  for (uint64_t i = 0; i < count; ++i) {
    auto p = part_view(block, chunk, bytes, cursor);
    if (!p) return std::unexpected(p.error());
    auto fault = [&](std::string_view tensor, PartFault f) {
      return std::unexpected(E::Part{block, chunk, std::string(tensor), std::move(f)});
    };
    if (p->row_start > 0) {
      if (!open_) return fault(p->name, PartFault::OutOfOrder{p->row_start});
      if (open_->name != p->name || open_->kind != p->kind || open_->dims != p->dims) {
        return fault(p->name, PartFault::Mismatch{});
      }
      if (open_->covered < p->row_start) {
        return fault(p->name, PartFault::Gap{open_->covered, p->row_start});
      }
      if (open_->covered > p->row_start) {
        return fault(p->name, PartFault::Overlap{open_->covered, p->row_start});
      }
    } else if (open_) {
      return fault(open_->name, PartFault::Incomplete{open_->covered, open_->geometry.rows});
    } else {
      open_ = OpenTensor{std::string(p->name), p->dims, p->kind, p->geometry, 0, {}, {}};
    }
    auto data = bytes.subspan(p->data_start, p->data_end - p->data_start);
    if (open_->kind == kDenseKind) {
      size_t n = data.size() / 4;
      if (!grow_exact(open_->values, n)) {
        return std::unexpected(E::OutOfMemory{(open_->values.size() + n) * 4});
      }
      size_t old = open_->values.size();
      open_->values.resize(old + n);
      if (n) std::memcpy(open_->values.data() + old, data.data(), n * 4);
    } else {
      if (!grow_exact(open_->bytes, data.size())) {
        return std::unexpected(E::OutOfMemory{open_->bytes.size() + data.size()});
      }
      open_->bytes.insert(open_->bytes.end(), data.begin(), data.end());
    }
    open_->covered = p->row_end;
    if (open_->covered == open_->geometry.rows) {
      if (done_.size() == done_.capacity()) {
        size_t want = done_.capacity() + std::max<size_t>(4, done_.capacity() / 2);
        try {
          done_.reserve(want);
        } catch (const std::bad_alloc&) {
          return std::unexpected(E::OutOfMemory{want * sizeof(NamedTensor)});
        }
      }
      done_.push_back(std::move(*open_).close());
      open_.reset();
    }
  }
  if (cursor != bytes.size()) {
    return std::unexpected(E::Payload{block, chunk, "trailing bytes after the last part"});
  }
  return {};
}

std::expected<BlockParams, ShardStreamError> BlockAssembler::finish_block(uint64_t block,
                                                                          uint64_t chunk) {
  if (open_) {
    return std::unexpected(E::Part{block, chunk, open_->name,
                                   PartFault::Incomplete{open_->covered, open_->geometry.rows}});
  }
  BlockParams out{std::move(done_)};
  done_ = {};
  return out;
}

}  // namespace quorvane::backend
