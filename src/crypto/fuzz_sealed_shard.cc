// Arbitrary bytes as a sealed shard (and, on the other path, as a plaintext to
// seal): opening, in-place opening, the streaming scan at any split and ranged
// reads must agree with one another, refuse cleanly and never crash or leak.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/sealed_range.h"
#include "crypto/sealed_shard.h"

namespace {

using namespace quorvane::crypto;

constexpr uint8_t kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr uint8_t kUri[] = {'s', '3', ':', '/', '/', 'f', 'u', 'z', 'z'};

void check(bool ok) {
  if (!ok) std::abort();
}

Sha256Digest sha256_of(std::span<const uint8_t> b) {
  Sha256Digest d;
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// Scans `object` in pieces whose sizes come from `cuts` (cycled).
std::expected<ShardSeal, SealedRangeError> scan(std::span<const uint8_t> object, uint64_t len,
                                                std::span<const uint8_t> cuts) {
  auto s = ShardScan::start(kKey, kUri, len);
  if (!s) return std::unexpected(s.error());
  size_t off = 0;
  for (size_t i = 0; off < object.size(); ++i) {
    const size_t n = cuts.empty() ? object.size() : 1 + cuts[i % cuts.size()] % 97;
    const size_t take = std::min(n, object.size() - off);
    s->update(object.subspan(off, take));
    off += take;
  }
  return std::move(*s).finish(sha256_of(object));
}

void read_back(const ShardSeal& seal, std::span<const uint8_t> object,
               std::span<const uint8_t> plain, std::span<const uint8_t> picks) {
  ShardRanges ranges(seal, kKey);
  PositionalReader reader = [&](uint64_t at,
                                std::span<uint8_t> out) -> std::expected<void, IoErrorKind> {
    if (at > object.size() || out.size() > object.size() - at) {
      return std::unexpected(IoErrorKind::kUnexpectedEof);
    }
    if (!out.empty()) std::memcpy(out.data(), object.data() + at, out.size());
    return {};
  };
  for (size_t i = 0; i + 1 < picks.size() && i < 16; i += 2) {
    const uint64_t at = picks[i] % (plain.size() + 2);
    const uint64_t len = picks[i + 1] % (plain.size() + 2);
    auto got = ranges.read(at, len, reader);
    if (at + len <= plain.size()) {
      check(got.has_value() && std::equal(got->begin(), got->end(), plain.begin() + at));
    } else {
      check(!got && got.error().kind == SealedRangeError::Kind::kRange);
    }
  }
}

// The bytes as a sealed object.
void as_sealed(std::span<const uint8_t> object, uint8_t mode, std::span<const uint8_t> cuts) {
  auto opened = open_shard(kKey, kUri, object);
  std::vector<uint8_t> copy(object.begin(), object.end());
  auto in_place = open_shard_in_place(kKey, kUri, copy);
  check(opened.has_value() == in_place.has_value());
  if (opened) {
    check(std::equal(opened->begin(), opened->end(), in_place->begin(), in_place->end()));
  } else {
    check(opened.error() == in_place.error());
    check(std::all_of(copy.begin(), copy.end(), [](uint8_t b) { return b == 0; }));
  }

  // Expected length off by -1, 0 or +1.
  const int delta = static_cast<int>(mode % 3) - 1;
  const uint64_t len =
      object.empty() ? 0 : object.size() + static_cast<uint64_t>(static_cast<int64_t>(delta));
  auto whole = scan(object, len, {});
  auto split = scan(object, len, cuts);
  check(whole == split);
  if (len < kShardOverhead) {
    check(!whole && whole.error() == SealedRangeError::short_shard(len));
    return;
  }
  if (len != object.size()) {
    check(!whole && whole.error().kind == SealedRangeError::Kind::kIncomplete);
    return;
  }
  // The scan accepts exactly what opening accepts.
  check(whole.has_value() == opened.has_value());
  if (!whole && !opened) {
    const bool header_error = opened.error().kind != CryptoError::Kind::kOpen;
    check(header_error == (whole.error().kind == SealedRangeError::Kind::kHeader));
  }
  if (whole) read_back(*whole, object, *opened, cuts);
}

// The bytes as a plaintext: sealed, it must open, scan and read back.
void as_plain(std::span<const uint8_t> plain, uint8_t mode, std::span<const uint8_t> cuts) {
  ShardNonce nonce{};
  std::copy_n(cuts.begin(), std::min(cuts.size(), nonce.size()), nonce.begin());
  std::vector<uint8_t> object(plain.size() + kShardOverhead);
  if (!plain.empty()) std::memcpy(object.data() + kShardHeaderLen, plain.data(), plain.size());
  auto tag = seal_parts(kKey, kUri, nonce, std::span(object).first<kShardHeaderLen>(),
                        std::span(object).subspan(kShardHeaderLen, plain.size()));
  check(tag.has_value());
  std::copy(tag->begin(), tag->end(), object.end() - kShardTagLen);

  auto opened = open_shard(kKey, kUri, object);
  check(opened && std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
  auto seal = scan(object, object.size(), cuts);
  check(seal.has_value() && seal->nonce == nonce);
  check(ShardSeal::kept(seal->stored_len, seal->sha256, seal->nonce, seal->segments) == *seal);
  read_back(*seal, object, plain, cuts);

  // Any one changed byte is caught by both opening and scanning.
  const size_t at = (static_cast<size_t>(mode) * 131 + plain.size()) % object.size();
  object[at] ^= static_cast<uint8_t>(1 | mode);
  check(!open_shard(kKey, kUri, object));
  check(!scan(object, object.size(), cuts));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t ncuts = data[1] % 32;
  std::span<const uint8_t> rest(data + 2, size - 2);
  const auto cuts = rest.first(std::min<size_t>(ncuts, rest.size()));
  const auto body = rest.subspan(cuts.size());
  if (mode & 0x80) {
    as_plain(body, mode, cuts);
  } else {
    as_sealed(body, mode, cuts);
  }
  return 0;
}
