#include "crypto/sealed_range.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/le_bytes.h"

namespace quorvane::crypto {

namespace {

void ensure_sodium() { [[maybe_unused]] static const int ready = sodium_init(); }

constexpr uint64_t kNonceAt = 6;

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EvpMacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }  // cleanses the key
};

// OpenSSL's Poly1305 (several times libsodium's one-shot speed on wide SIMD);
// fetched once for the process.
EVP_MAC* poly1305_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// ChaCha20 (RFC 8439 block function) under the XChaCha20 subkey of `key` and
// `nonce`, with the 12-byte nonce 0000 || nonce[16..24].
struct XChaChaKeying {
  std::array<uint8_t, 32> subkey;
  std::array<uint8_t, 12> nonce12{};

  XChaChaKeying(std::span<const uint8_t, 32> key, const ShardNonce& nonce) {
    crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
    std::memcpy(nonce12.data() + 4, nonce.data() + 16, 8);
  }
  ~XChaChaKeying() { sodium_memzero(subkey.data(), subkey.size()); }
};

}  // namespace

std::expected<ShardSeal, SealedRangeError> ShardSeal::kept(uint64_t stored_len,
                                                           const Sha256Digest& sha256,
                                                           const ShardNonce& nonce,
                                                           std::vector<Blake3Digest> segments) {
  if (stored_len < kShardOverhead) {
    return std::unexpected(SealedRangeError::short_shard(stored_len));
  }
  if (stored_len >= kShardSealedLimit) {
    return std::unexpected(SealedRangeError::too_long(stored_len));
  }
  const uint64_t want = shard_segment_count(stored_len);
  if (segments.size() != want) {
    return std::unexpected(SealedRangeError::segments(stored_len, segments.size(), want));
  }
  return ShardSeal{std::move(segments), stored_len, sha256, nonce};
}

// ---------------------------------------------------------------------------
// ShardScan

struct ShardScan::State {
  std::array<uint8_t, 32> key{};
  std::vector<uint8_t> ad;
  uint64_t len = 0;
  uint64_t tag_at = 0;  // offset of the tag: len - 16
  uint64_t seen = 0;
  bool overflow = false;

  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> sha;
  Blake3 segment;
  std::vector<Blake3Digest> segments;

  std::array<uint8_t, kShardHeaderLen> header{};
  std::optional<store::ShardFormatError> verdict;  // set once all 30 bytes arrived and were bad

  std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree> poly;
  bool keyed = false;  // the header was version 1 and keyed Poly1305
  std::array<uint8_t, kShardTagLen> tag{};

  ~State() { sodium_memzero(key.data(), key.size()); }
};

ShardScan::ShardScan(std::unique_ptr<State> state) : s_(std::move(state)) {}
ShardScan::ShardScan(ShardScan&&) noexcept = default;
ShardScan& ShardScan::operator=(ShardScan&&) noexcept = default;
ShardScan::~ShardScan() = default;

std::expected<ShardScan, SealedRangeError> ShardScan::start(ShardKey key,
                                                            std::span<const uint8_t> uri,
                                                            uint64_t stored_len) {
  if (stored_len < kShardOverhead) {
    return std::unexpected(SealedRangeError::short_shard(stored_len));
  }
  if (stored_len >= kShardSealedLimit) {
    return std::unexpected(SealedRangeError::too_long(stored_len));
  }
  ensure_sodium();
  auto s = std::make_unique<State>();
  std::memcpy(s->key.data(), key.data(), key.size());
  s->ad = store::associated_data(store::kShardSchemaVersion, uri);
  s->len = stored_len;
  s->tag_at = stored_len - kShardTagLen;
  s->sha.reset(EVP_MD_CTX_new());
  s->poly.reset(EVP_MAC_CTX_new(poly1305_mac()));
  if (!s->sha || !s->poly || EVP_DigestInit_ex(s->sha.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  // At most 8 MiB of digests below the length limit; reserved now so update
  // never allocates.
  s->segments.reserve(shard_segment_count(stored_len));
  return ShardScan(std::move(s));
}

void ShardScan::update(std::span<const uint8_t> bytes) {
  State& s = *s_;
  while (!bytes.empty()) {
    if (s.seen == s.len) {
      s.overflow = true;
      return;
    }
    uint64_t bound = s.seen < kShardHeaderLen ? kShardHeaderLen
                     : s.seen < s.tag_at      ? s.tag_at
                                              : s.len;
    bound = std::min(bound, (s.seen / kShardSegmentLen + 1) * kShardSegmentLen);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), bound - s.seen));
    absorb(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

// One piece that lies wholly in the header, the ciphertext or the tag, and
// inside one segment.
void ShardScan::absorb(std::span<const uint8_t> piece) {
  State& s = *s_;
  EVP_DigestUpdate(s.sha.get(), piece.data(), piece.size());
  s.segment.update(piece);
  if (s.seen < kShardHeaderLen) {
    std::memcpy(s.header.data() + s.seen, piece.data(), piece.size());
    if (s.seen + piece.size() == kShardHeaderLen) {
      s.verdict = store::check_shard_header(s.header);
      if (!s.verdict) {
        ShardNonce nonce;
        std::memcpy(nonce.data(), s.header.data() + kNonceAt, nonce.size());
        XChaChaKeying k(s.key, nonce);
        std::array<uint8_t, 32> block0{};
        crypto_stream_chacha20_ietf(block0.data(), block0.size(), k.nonce12.data(),
                                    k.subkey.data());
        s.keyed = EVP_MAC_init(s.poly.get(), block0.data(), block0.size(), nullptr) == 1;
        sodium_memzero(block0.data(), block0.size());
        static constexpr uint8_t kZeros[16] = {};
        EVP_MAC_update(s.poly.get(), s.ad.data(), s.ad.size());
        EVP_MAC_update(s.poly.get(), kZeros, (16 - s.ad.size() % 16) % 16);
      }
    }
  } else if (s.seen < s.tag_at) {
    if (s.keyed) EVP_MAC_update(s.poly.get(), piece.data(), piece.size());
  } else {
    std::memcpy(s.tag.data() + (s.seen - s.tag_at), piece.data(), piece.size());
  }
  s.seen += piece.size();
  if (s.seen % kShardSegmentLen == 0 || s.seen == s.len) {
    s.segments.push_back(s.segment.finalize());
    s.segment.reset();
  }
}

std::expected<ShardSeal, SealedRangeError> ShardScan::finish(
    const Sha256Digest& recorded_sha256) && {
  // The state, key included, is wiped when `s` leaves this function.
  std::unique_ptr<State> s = std::move(s_);
  if (s->seen != s->len || s->overflow) {
    return std::unexpected(SealedRangeError::incomplete(s->seen + (s->overflow ? 1 : 0), s->len));
  }
  Sha256Digest sha;
  unsigned int sha_len = 0;
  EVP_DigestFinal_ex(s->sha.get(), sha.data(), &sha_len);
  if (sodium_memcmp(sha.data(), recorded_sha256.data(), sha.size()) != 0) {
    return std::unexpected(SealedRangeError::recorded_digest());
  }
  if (s->verdict) return std::unexpected(SealedRangeError::bad_header(*s->verdict));
  if (!s->keyed) return std::unexpected(SealedRangeError::tag());

  static constexpr uint8_t kZeros[16] = {};
  const uint64_t ct_len = s->len - kShardOverhead;
  EVP_MAC_update(s->poly.get(), kZeros, (16 - ct_len % 16) % 16);
  uint8_t lengths[16];
  store_le(lengths, uint64_t{s->ad.size()});
  store_le(lengths + 8, uint64_t{ct_len});
  EVP_MAC_update(s->poly.get(), lengths, sizeof lengths);
  uint8_t mac[16];
  size_t mac_len = 0;
  if (EVP_MAC_final(s->poly.get(), mac, &mac_len, sizeof mac) != 1 || mac_len != sizeof mac) {
    return std::unexpected(SealedRangeError::tag());
  }
  if (crypto_verify_16(mac, s->tag.data()) != 0) return std::unexpected(SealedRangeError::tag());

  ShardSeal seal;
  seal.segments = std::move(s->segments);
  seal.stored_len = s->len;
  seal.sha256 = sha;
  std::memcpy(seal.nonce.data(), s->header.data() + kNonceAt, seal.nonce.size());
  return seal;
}

// ---------------------------------------------------------------------------
// ShardRanges

ShardRanges::ShardRanges(ShardSeal seal, ShardKey key) : seal_(std::move(seal)) {
  std::memcpy(key_.data(), key.data(), key.size());
}

ShardRanges::~ShardRanges() { sodium_memzero(key_.data(), key_.size()); }

uint64_t ShardRanges::plain_len() const {
  // A hand-built seal below the overhead has no plaintext at all.
  return seal_.stored_len > kShardOverhead ? seal_.stored_len - kShardOverhead : 0;
}

std::expected<std::vector<uint8_t>, SealedRangeError> ShardRanges::read(
    uint64_t at, uint64_t len, const PositionalReader& reader) const {
  const uint64_t plain = plain_len();
  if (len > plain || at > plain - len) {
    return std::unexpected(SealedRangeError::range(at, len, plain));
  }
  if (len == 0) return std::vector<uint8_t>{};

  const uint64_t first = at + kShardHeaderLen;  // sealed offset of the first byte
  const uint64_t start = first / kShardSegmentLen * kShardSegmentLen;
  const uint64_t last_end = first + len;
  const uint64_t end = std::min(
      (last_end + kShardSegmentLen - 1) / kShardSegmentLen * kShardSegmentLen, seal_.stored_len);
  const uint64_t window = end - start;

  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(window));
  } catch (const std::bad_alloc&) {
    return std::unexpected(SealedRangeError::out_of_memory(window));
  } catch (const std::length_error&) {
    return std::unexpected(SealedRangeError::out_of_memory(window));
  }
  if (auto r = reader(start, buf); !r) return std::unexpected(SealedRangeError::read(r.error()));

  for (uint64_t off = 0, i = start / kShardSegmentLen; off < window; off += kShardSegmentLen, ++i) {
    const auto bytes = std::span<const uint8_t>(buf).subspan(
        static_cast<size_t>(off), static_cast<size_t>(std::min(kShardSegmentLen, window - off)));
    if (i >= seal_.segments.size() || blake3(bytes) != seal_.segments[i]) {
      return std::unexpected(SealedRangeError::changed_segment(i));
    }
  }

  // Key-stream byte 64 + at: block 1 + at / 64, then at % 64 bytes into it.
  ensure_sodium();
  XChaChaKeying k(key_, seal_.nonce);
  uint8_t* data = buf.data() + (first - start);
  uint64_t block = 1 + at / 64;
  const size_t skip = static_cast<size_t>(at % 64);
  size_t done = 0;
  if (skip != 0) {
    std::array<uint8_t, 64> ks{};
    crypto_stream_chacha20_ietf_xor_ic(ks.data(), ks.data(), ks.size(), k.nonce12.data(),
                                       static_cast<uint32_t>(block), k.subkey.data());
    done = std::min<size_t>(64 - skip, static_cast<size_t>(len));
    for (size_t j = 0; j < done; ++j) data[j] ^= ks[skip + j];
    sodium_memzero(ks.data(), ks.size());
    ++block;
  }
  if (done < len) {
    crypto_stream_chacha20_ietf_xor_ic(data + done, data + done, static_cast<size_t>(len) - done,
                                       k.nonce12.data(), static_cast<uint32_t>(block),
                                       k.subkey.data());
  }
  if (first != start) std::memmove(buf.data(), data, static_cast<size_t>(len));
  buf.resize(static_cast<size_t>(len));
  return buf;
}

}  // namespace quorvane::crypto
