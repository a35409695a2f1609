#include "crypto/adapter_export.h"

#include <sodium.h>

#include <cstring>

#include "base/le_bytes.h"
#include "crypto/box.h"
#include "crypto/sodium_init.h"
#include "platform/random.h"

namespace quorvane::crypto {

using protocol::AdapterChunk;
using protocol::ChunkError;
using protocol::SealedTensor;

std::vector<uint8_t> adapter_export_plaintext(const AdapterChunk& h, const ExportId& id,
                                              std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(kAdapterExportHeaderLen + bytes.size());
  std::memcpy(out.data(), kAdapterExportMagic.data(), 8);
  store_le(out.data() + 8, h.index);
  store_le(out.data() + 12, h.count);
  store_le(out.data() + 16, h.total_bytes);
  std::memcpy(out.data() + 24, id.data(), id.size());
  if (!bytes.empty()) std::memcpy(out.data() + kAdapterExportHeaderLen, bytes.data(), bytes.size());
  return out;
}

std::expected<void, ChunkError> export_adapter(
    const Keypair& sealer, std::span<const uint8_t, 32> recipient_public,
    std::span<const uint8_t> adapter,
    const std::function<void(const AdapterChunk&, SealedTensor)>& send) {
  const uint64_t total = adapter.size();
  if (total > protocol::kMaxAdapterBytes)
    return std::unexpected(ChunkError::too_large(total, protocol::kMaxAdapterBytes));
  ExportId id{};
  platform::fill_random(id, "could not draw an adapter export id: ");
  const auto count = static_cast<uint32_t>(protocol::adapter_chunk_count(total));
  for (uint32_t i = 0; i < count; ++i) {
    const AdapterChunk h{i, count, total};
    const uint64_t start = uint64_t{i} * protocol::kAdapterChunkBytes;
    const auto part = adapter.subspan(start, protocol::adapter_chunk_len(total, i));
    auto sealed = seal(sealer, recipient_public, adapter_export_plaintext(h, id, part));
    if (!sealed) return std::unexpected(ChunkError::seal(i));
    SealedTensor s;
    s.nonce = sealed->nonce;
    s.ciphertext = std::move(sealed->box);
    send(h, std::move(s));
  }
  return {};
}

bool AdapterChunks::take(const AdapterChunk& h, SealedTensor sealed) {
  if (error_ || order_.complete()) return true;
  if (auto ok = order_.admit(h, sealed.ciphertext.size(), kAdapterExportOverhead); !ok) {
    error_ = ok.error();
    return true;
  }
  received_.push_back(std::move(sealed));
  return order_.complete();
}

std::expected<std::vector<uint8_t>, ChunkError> AdapterChunks::open(
    const Keypair& receiver, std::span<const uint8_t, 32> sealer) && {
  if (error_) return std::unexpected(*error_);
  const auto& header = order_.header();
  if (!header || received_.size() != header->count)
    return std::unexpected(ChunkError::incomplete(received_.size(), header ? header->count : 0));
  internal::ensure_sodium();
  // One key agreement for the whole export, then each chunk opens into one
  // reused scratch buffer and its bytes are appended to the output.
  std::array<uint8_t, 32> key{};
  if (!internal::box_beforenm(receiver.secret, sealer, key))
    return std::unexpected(ChunkError::unbound(0));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(header->total_bytes));
  std::vector<uint8_t> plain;
  ExportId id{};
  for (size_t i = 0; i < received_.size(); ++i) {
    const auto& c = received_[i].ciphertext;
    plain.resize(c.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy_afternm(plain.data(), c.data(), c.size(), received_[i].nonce.data(),
                                     key.data()) != 0 ||
        plain.size() < kAdapterExportHeaderLen ||
        std::memcmp(plain.data(), kAdapterExportMagic.data(), 8) != 0 ||
        load_le<uint32_t>(plain.data() + 8) != i ||
        load_le<uint32_t>(plain.data() + 12) != received_.size() ||
        load_le<uint64_t>(plain.data() + 16) != header->total_bytes ||
        (i > 0 && std::memcmp(plain.data() + 24, id.data(), id.size()) != 0)) {
      sodium_memzero(key.data(), key.size());
      return std::unexpected(ChunkError::unbound(i));
    }
    if (i == 0) std::memcpy(id.data(), plain.data() + 24, id.size());
    out.insert(out.end(), plain.begin() + kAdapterExportHeaderLen, plain.end());
  }
  sodium_memzero(key.data(), key.size());
  return out;
}

std::expected<std::vector<uint8_t>, ChunkError> AdapterChunks::open_from(
    const Keypair& receiver, std::span<const X25519Public> candidates) && {
  if (error_) return std::unexpected(*error_);
  if (candidates.empty()) return std::unexpected(ChunkError::unbound(0));
  if (!received_.empty()) {
    const auto& first = received_[0];
    for (const auto& k : candidates) {
      if (crypto::open(receiver, k, first.nonce, first.ciphertext))
        return std::move(*this).open(receiver, k);
    }
  }
  return std::move(*this).open(receiver, candidates[0]);
}

}  // namespace quorvane::crypto
