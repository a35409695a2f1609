#include "backend/artifact/artifact_writer.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace quorvane::backend::artifact {
namespace {
alignas(64) constexpr std::array<uint8_t, kBlobAlign> kPad{};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
const char* kPoisoned = "artifact write: writer poisoned by an earlier partial write";
}  // namespace

std::span<const uint8_t> WriterState::zeros() { return kPad; }

TensorSpec TensorSpec::of(uint32_t block, const NamedTensor& t) {
  return TensorSpec{t.name, t.shape, block, kind_tag(t.kind())};
}

ArtifactBytes artifact_bytes(const TensorPayload& payload) {
  ArtifactBytes out;
  if (auto* d = std::get_if<std::vector<float>>(&payload)) {
    out.owned.resize(d->size() * 4);
    if (!d->empty()) std::memcpy(out.owned.data(), d->data(), out.owned.size());
    out.view = out.owned;
  } else if (auto* q = std::get_if<QuantBlob>(&payload)) {
    out.view = q->bytes.as_slice();
  } else {
    out.view = std::get<RawBlob>(payload).bytes.as_slice();
  }
  return out;
}

BackendError wr_err(std::error_code ec) {
  return BackendError::io(fmt::format("artifact write: {}", ec.message()));
}

std::expected<std::vector<uint8_t>, BackendError> WriterState::preamble(std::string_view header) {
  try {
    auto doc = nlohmann::json::parse(header);
    (void)doc;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        BackendError::io(fmt::format("artifact write: arch_json is not valid JSON: {}", e.what())));
  }
  if (header.size() > kHeaderCap) {
    return std::unexpected(BackendError::io(
        fmt::format("artifact write: header {} B over the {} B cap", header.size(), kHeaderCap)));
  }
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  put_u32(out, kVersion);
  put_u32(out, static_cast<uint32_t>(header.size()));
  return out;
}

void WriterState::started(std::span<const uint8_t> preamble, std::string_view header) {
  hasher_.update(preamble);
  hasher_.update(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  count_ = preamble.size() + header.size();
}

std::expected<uint64_t, BackendError> WriterState::place(const TensorSpec& spec) {
  if (poisoned_) return std::unexpected(BackendError::io(kPoisoned));
  uint64_t align = tag_alignment(spec.kind);
  if (align == 0) {
    poisoned_ = true;
    return std::unexpected(BackendError::io(
        fmt::format("artifact write: tensor `{}` has unknown kind tag {}", spec.name, spec.kind)));
  }
  uint64_t offset = (count_ + align - 1) / align * align;
  return offset - count_;
}

void WriterState::pad(uint64_t n) {
  hasher_.update(std::span(kPad).first(n));
  count_ += n;
}

void WriterState::wrote(const TensorSpec& spec, uint64_t offset, std::span<const uint8_t> bytes) {
  hasher_.update(bytes);
  recorded(spec, offset, bytes.size());
}

void WriterState::recorded(const TensorSpec& spec, uint64_t offset, uint64_t length) {
  count_ += length;
  entries_.push_back(
      Entry{spec.name, spec.shape, offset, length, spec.block, *kind_of_tag(spec.kind)});
}

std::expected<std::vector<uint8_t>, BackendError> WriterState::tail(uint32_t blocks) {
  if (poisoned_) return std::unexpected(BackendError::io(kPoisoned));
  for (const Entry& e : entries_) {
    if (e.block >= blocks) {
      return std::unexpected(BackendError::io(
          fmt::format("artifact: tensor `{}` is in block {} but only {} blocks were declared",
                      e.name, e.block, blocks)));
    }
  }
  std::set<std::pair<uint32_t, std::string_view>> seen;
  for (const Entry& e : entries_) {
    if (!seen.emplace(e.block, e.name).second) {
      return std::unexpected(BackendError::io(
          fmt::format("artifact: tensor `{}` written twice into block {}", e.name, e.block)));
    }
  }
  if (auto b = interleaved_block(entries_)) {
    return std::unexpected(BackendError::io(
        fmt::format("artifact: block {}'s tensors are not written contiguously", *b)));
  }
  std::vector<uint8_t> out;
  for (const Entry& e : entries_) {
    if (auto r = e.write(out); !r) return std::unexpected(r.error());
  }
  put_u64(out, count_);
  put_u32(out, blocks);
  put_u32(out, static_cast<uint32_t>(entries_.size()));
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  hasher_.update(out);
  return out;
}

}  // namespace quorvane::backend::artifact
