#include "backend/artifact/artifact_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

#include "backend/formats/quant_scheme.h"
#include "wire/binary.h"

namespace quorvane::backend::artifact {
namespace {

BackendError io(std::string m) { return BackendError::io(std::move(m)); }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t le32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool utf8(std::span<const uint8_t> b) {
  return wire::valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

uint8_t kind_tag(const PayloadKind& kind) {
  if (auto* q = std::get_if<PayloadKind::Quant>(&kind.value)) {
    return static_cast<uint8_t>(1 + static_cast<uint8_t>(q->scheme));
  }
  if (auto* r = std::get_if<PayloadKind::Raw>(&kind.value)) {
    return static_cast<uint8_t>(16 + static_cast<uint8_t>(r->dtype));
  }
  return 0;
}

std::optional<PayloadKind> kind_of_tag(uint8_t tag) {
  if (tag == 0) return PayloadKind{PayloadKind::Dense{}};
  if (tag >= 1 && tag <= 1 + kLastQuantSchemeTag) {
    return PayloadKind{PayloadKind::Quant{*quant_scheme_from_tag(static_cast<uint8_t>(tag - 1))}};
  }
  if (tag >= 16 && tag <= 26) {
    return PayloadKind{PayloadKind::Raw{static_cast<RawDtype>(tag - 16)}};
  }
  return std::nullopt;
}

uint64_t tag_alignment(uint8_t tag) {
  if (tag <= 3) return kDenseAlign;
  if (tag == 4 || (tag >= 16 && tag <= 26)) return kBlobAlign;
  return 0;
}

uint64_t raw_elem_size(RawDtype d) {
  switch (d) {
    case RawDtype::kU16:
    case RawDtype::kF16:
    case RawDtype::kBf16:
      return 2;
    case RawDtype::kU32:
    case RawDtype::kI32:
    case RawDtype::kF32:
      return 4;
    default:
      return 1;
  }
}

std::expected<uint32_t, BackendError> rd_u32(std::span<const uint8_t> bytes, size_t& cursor) {
  if (cursor > bytes.size() || bytes.size() - cursor < 4)
    return std::unexpected(io("artifact: truncated u32"));
  uint32_t v = le32(bytes.data() + cursor);
  cursor += 4;
  return v;
}

std::expected<uint64_t, BackendError> rd_u64(std::span<const uint8_t> bytes, size_t& cursor) {
  if (cursor > bytes.size() || bytes.size() - cursor < 8)
    return std::unexpected(io("artifact: truncated u64"));
  uint64_t v = le64(bytes.data() + cursor);
  cursor += 8;
  return v;
}

std::expected<void, BackendError> Entry::write(std::vector<uint8_t>& out) const {
  if (name.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(io(fmt::format("artifact write: tensor name of {} B", name.size())));
  }
  if (shape.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        io(fmt::format("artifact write: tensor `{}` rank {}", name, shape.size())));
  }
  put_u32(out, block);
  put_u32(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(kind_tag(kind));
  put_u32(out, static_cast<uint32_t>(shape.size()));
  for (uint32_t d : shape) put_u32(out, d);
  put_u64(out, offset);
  put_u64(out, length);
  return {};
}

std::expected<Entry, BackendError> Entry::read(std::span<const uint8_t> index, size_t& cursor) {
  Entry e;
  auto block = rd_u32(index, cursor);
  if (!block) return std::unexpected(block.error());
  e.block = *block;
  auto n = rd_u32(index, cursor);
  if (!n) return std::unexpected(n.error());
  if (index.size() - cursor < *n) return std::unexpected(io("artifact: truncated name"));
  auto name = index.subspan(cursor, *n);
  if (!utf8(name)) return std::unexpected(io("artifact: name not UTF-8"));
  e.name.assign(name.begin(), name.end());
  cursor += *n;
  if (index.size() - cursor < 1) return std::unexpected(io("artifact: truncated u8"));
  uint8_t tag = index[cursor++];
  auto kind = kind_of_tag(tag);
  if (!kind) {
    return std::unexpected(io(fmt::format("artifact: `{}` has unknown kind tag {}", e.name, tag)));
  }
  e.kind = *kind;
  auto rank = rd_u32(index, cursor);
  if (!rank) return std::unexpected(rank.error());
  // Every dimension needs four bytes: a forged rank can't reserve more than
  // the index holds.
  if ((index.size() - cursor) / 4 < *rank) {
    cursor = index.size();
    return std::unexpected(io("artifact: truncated u32"));
  }
  e.shape.reserve(*rank);
  for (uint32_t i = 0; i < *rank; ++i) e.shape.push_back(*rd_u32(index, cursor));
  auto off = rd_u64(index, cursor);
  if (!off) return std::unexpected(off.error());
  e.offset = *off;
  auto len = rd_u64(index, cursor);
  if (!len) return std::unexpected(len.error());
  e.length = *len;
  return e;
}

std::expected<NamedTensor, BackendError> Entry::tensor(Bytes bytes) const {
  uint64_t count = 1;
  for (uint32_t d : shape) {
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / d) {
      return std::unexpected(io(fmt::format("artifact: `{}` shape product overflow", name)));
    }
    count *= d;
  }
  NamedTensor t;
  t.name = name;
  t.shape = shape;
  if (std::holds_alternative<PayloadKind::Dense>(kind.value)) {
    if (count > (uint64_t{1} << 62) - 1) {
      return std::unexpected(io(fmt::format("artifact: dense `{}` size overflow", name)));
    }
    if (length != 4 * count) {
      return std::unexpected(
          io(fmt::format("artifact: dense `{}` len {} ≠ {}·4", name, length, count)));
    }
    auto src = bytes.as_slice();
    std::vector<float> values(count);
    if (count != 0) std::memcpy(values.data(), src.data(), count * 4);  // little-endian host
    t.payload = std::move(values);
    return t;
  }
  if (auto* q = std::get_if<PayloadKind::Quant>(&kind.value)) {
    uint64_t bs = quant_block_values(q->scheme);
    if (count % bs != 0) {
      return std::unexpected(
          io(fmt::format("artifact: quant `{}` n {} not a multiple of {}", name, count, bs)));
    }
    auto want = encoded_len(q->scheme, count);
    if (!want) return std::unexpected(io(fmt::format("artifact: quant `{}` size overflow", name)));
    if (length != *want) {
      return std::unexpected(
          io(fmt::format("artifact: quant `{}` data {} ≠ expected {}", name, length, *want)));
    }
    if (count > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(
          io(fmt::format("artifact: quant `{}` element count {} exceeds u32", name, count)));
    }
    t.payload = QuantBlob{std::move(bytes), static_cast<uint32_t>(count), q->scheme};
    return t;
  }
  auto dtype = std::get<PayloadKind::Raw>(kind.value).dtype;
  uint64_t es = raw_elem_size(dtype);
  if (count > std::numeric_limits<uint64_t>::max() / es) {
    return std::unexpected(io(fmt::format("artifact: raw `{}` size overflow", name)));
  }
  if (length != count * es) {
    return std::unexpected(io(fmt::format("artifact: raw `{}` data {} ≠ product(shape)·{} = {}",
                                          name, length, es, count * es)));
  }
  t.payload = RawBlob{std::move(bytes), dtype};
  return t;
}

std::vector<size_t> file_order(std::span<const Entry> entries) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::pair(entries[a].offset, entries[a].length) <
           std::pair(entries[b].offset, entries[b].length);
  });
  return order;
}

std::optional<uint32_t> interleaved_block(std::span<const Entry> entries) {
  std::set<uint32_t> finished;
  std::optional<uint32_t> current;
  for (const Entry& e : entries) {
    if (current && *current == e.block) continue;
    if (finished.contains(e.block)) return e.block;
    if (current) finished.insert(*current);
    current = e.block;
  }
  return std::nullopt;
}

std::expected<Layout, Fault> parse_layout(uint64_t size, const ReadAt& read) {
  if (size < kMinSize) {
    return std::unexpected(Fault::not_artifact(fmt::format(
        "artifact: too short ({} B) to hold a header + footer + content hash — truncated or "
        "incomplete write?",
        size)));
  }
  auto head = read(0, 12);
  if (!head) return std::unexpected(head.error());
  if (!std::equal(kMagic.begin(), kMagic.end(), head->begin())) {
    return std::unexpected(Fault::not_artifact("artifact: bad magic"));
  }
  uint32_t version = le32(head->data() + 4);
  if (version != kVersion) return std::unexpected(Fault::other_version(version));
  uint64_t h = le32(head->data() + 8);
  if (h > kHeaderCap) {
    return std::unexpected(
        Fault::structure(fmt::format("artifact: header {} B over the {} B cap", h, kHeaderCap)));
  }
  if (size < 12 + h) return std::unexpected(Fault::structure("artifact: truncated header"));
  Layout out;
  {
    auto header = read(12, h);
    if (!header) return std::unexpected(header.error());
    if (!utf8(*header)) return std::unexpected(Fault::structure("artifact: header not UTF-8"));
    out.header.assign(header->begin(), header->end());
  }
  const uint64_t trailer_at = size - kHashLen - kTrailerLen;
  auto trailer = read(trailer_at, kTrailerLen);
  if (!trailer) return std::unexpected(trailer.error());
  std::copy(trailer->begin(), trailer->end(), out.trailer.begin());
  if (!std::equal(kMagic.begin(), kMagic.end(), out.trailer.begin() + 16)) {
    return std::unexpected(
        Fault::structure("artifact: bad footer magic (truncated or incomplete write?)"));
  }
  const uint64_t d = le64(out.trailer.data());
  out.blocks = le32(out.trailer.data() + 8);
  const uint32_t count = le32(out.trailer.data() + 12);
  if (d > trailer_at) {
    return std::unexpected(
        Fault::structure(fmt::format("artifact: index offset {} out of file ({})", d, size)));
  }
  const uint64_t ilen = trailer_at - d;
  if (ilen > kIndexCap) {
    return std::unexpected(Fault::structure(
        fmt::format("artifact: index of {} B over the {} B cap", ilen, kIndexCap)));
  }
  out.index_offset = d;
  {
    auto index = read(d, ilen);
    if (!index) return std::unexpected(index.error());
    out.index.assign(index->begin(), index->end());
  }
  const uint64_t data_start = 12 + h;
  size_t cursor = 0;
  // Each entry takes at least 29 bytes, so a forged count reserves nothing.
  out.entries.reserve(std::min<uint64_t>(count, ilen / 29));
  for (uint32_t i = 0; i < count; ++i) {
    auto e = Entry::read(out.index, cursor);
    if (!e) {
      const auto* text = e.error().get_if<BackendError::Io>();
      return std::unexpected(Fault::structure(text ? text->message : e.error().message()));
    }
    uint64_t align = tag_alignment(kind_tag(e->kind));
    if (e->offset < data_start) {
      return std::unexpected(Fault::structure(
          fmt::format("artifact: tensor `{}` at {} is inside the header (data starts at {})",
                      e->name, e->offset, data_start)));
    }
    if (e->offset % align != 0) {
      return std::unexpected(
          Fault::structure(fmt::format("artifact: tensor `{}` at {} is not {}-aligned for its kind",
                                       e->name, e->offset, align)));
    }
    uint64_t end = e->length > std::numeric_limits<uint64_t>::max() - e->offset
                       ? std::numeric_limits<uint64_t>::max()
                       : e->offset + e->length;
    if (end > d) {
      return std::unexpected(Fault::structure(
          fmt::format("artifact: tensor `{}` [{}, {}) runs past the index at {} (file {})", e->name,
                      e->offset, end, d, size)));
    }
    out.entries.push_back(std::move(*e));
  }
  if (cursor != ilen) {
    return std::unexpected(Fault::structure(
        fmt::format("artifact: index ends at {}, expected the footer at {} ({} entries declared)",
                    d + cursor, trailer_at, count)));
  }
  if (out.blocks > kBlockCap) {
    return std::unexpected(Fault::structure(
        fmt::format("artifact: {} blocks declared, over the {} cap", out.blocks, kBlockCap)));
  }
  if (!out.entries.empty()) {
    uint32_t top = 0;
    for (const Entry& e : out.entries) top = std::max(top, e.block);
    if (top >= out.blocks) {
      return std::unexpected(Fault::structure(fmt::format(
          "artifact: tensor references block {} but only {} are declared", top, out.blocks)));
    }
  }
  {
    std::set<std::pair<uint32_t, std::string_view>> seen;
    for (const Entry& e : out.entries) {
      if (!seen.emplace(e.block, e.name).second) {
        return std::unexpected(Fault::structure(
            fmt::format("artifact: duplicate tensor `{}` in block {}", e.name, e.block)));
      }
    }
  }
  auto order = file_order(out.entries);
  for (size_t k = 1; k < order.size(); ++k) {
    const Entry& prev = out.entries[order[k - 1]];
    const Entry& cur = out.entries[order[k]];
    if (cur.offset < prev.offset + prev.length) {
      return std::unexpected(Fault::structure(
          fmt::format("artifact: tensor `{}` [{}, {}) overlaps `{}` at {}", prev.name, prev.offset,
                      prev.offset + prev.length, cur.name, cur.offset)));
    }
  }
  std::vector<Entry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(Entry{{}, {}, 0, 0, out.entries[i].block, {}});
  if (auto b = interleaved_block(sorted)) {
    return std::unexpected(Fault::structure(
        fmt::format("artifact: block {}'s tensors are not contiguous in the file", *b)));
  }
  return out;
}

}  // namespace quorvane::backend::artifact
