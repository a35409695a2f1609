#include "crypto/sealed_shard.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "crypto/sealed_shard_testing.h"
#include "platform/random.h"
#include "store/shard_format.h"

namespace quorvane::crypto {
namespace {

using shard_testing::bytes_of;
using shard_testing::pattern;
using shard_testing::test_key;

constexpr std::string_view kUri = "s3://quorvane-test/jobs/42/shard-0007.bin";

std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

bool all_zero(std::span<const uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// Seals through the three-piece form and lays the pieces out as one object.
std::vector<uint8_t> seal_via_parts(std::span<const uint8_t, 32> key, std::string_view uri,
                                    const ShardNonce& nonce, std::span<const uint8_t> plain) {
  std::array<uint8_t, kShardHeaderLen> header{};
  std::vector<uint8_t> body = to_vec(plain);
  auto tag = seal_parts(key, bytes_of(uri), nonce, header, body);
  EXPECT_TRUE(tag.has_value());
  std::vector<uint8_t> out(kShardHeaderLen + body.size() + kShardTagLen);
  std::memcpy(out.data(), header.data(), header.size());
  if (!body.empty()) std::memcpy(out.data() + kShardHeaderLen, body.data(), body.size());
  if (tag) std::memcpy(out.data() + kShardHeaderLen + body.size(), tag->data(), tag->size());
  return out;
}

// A sealed shard computed by an independent implementation (HChaCha20 written
// out by hand over the ChaCha20-Poly1305 AEAD of Python's `cryptography`) for
// the key test_key(), the nonce a0 a1 ... b7, kUri, and 100 bytes
// (i*i + 11) mod 256.
constexpr std::string_view kKnownSealed =
    "4f5348440100a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7e5c7fd4e2e1dfeda03f5cba98b00b276a5"
    "9c17d3471c8b7ccf34fefe7c3d83281d4062af186183bf2112184237379ab117dc11f28e738079a679471aac8a6d28"
    "551d29a5cf4eba883cf065c13a48c07c6fe748ca882349bd47791df28832cf092b5c69ab64df8f16cd567c02ad5470"
    "07d8be331e";

TEST(SealedShard, MatchesAnIndependentImplementation) {
  const auto key = test_key();
  ShardNonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  std::vector<uint8_t> plain(100);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * i + 11);

  const auto sealed = seal_via_parts(key, kUri, nonce, plain);
  EXPECT_EQ(hex_encode(sealed), kKnownSealed);
  const auto known = hex_decode(kKnownSealed).value();
  EXPECT_EQ(open_shard(key, bytes_of(kUri), known), plain);
}

// libsodium's own XChaCha20-Poly1305 gives the same bytes for lengths on and
// around the cipher's block and update boundaries, and opens what we seal.
TEST(SealedShard, MatchesLibsodiumAcrossBlockBoundaries) {
  const auto key = test_key();
  ShardNonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(3 * i + 1);
  for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 4097u, 1u << 20}) {
    SCOPED_TRACE(n);
    const auto plain = pattern(n);
    const auto sealed = seal_via_parts(key, kUri, nonce, plain);
    std::vector<uint8_t> ct(n);
    std::array<uint8_t, kShardTagLen> tag{};
    unsigned long long tag_len = 0;
    const auto assoc = store::associated_data(store::kShardSchemaVersion, bytes_of(kUri));
    uint8_t none = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        n == 0 ? &none : ct.data(), tag.data(), &tag_len, plain.data(), n, assoc.data(),
        assoc.size(), nullptr, nonce.data(), key.data());
    EXPECT_TRUE(std::equal(ct.begin(), ct.end(), sealed.begin() + kShardHeaderLen));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed.end() - kShardTagLen));
    EXPECT_EQ(open_shard(key, bytes_of(kUri), sealed), plain);
  }
}

TEST(SealedShard, EveryFormRoundTrips) {
  const auto key = test_key();
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 1u << 20, (1u << 20) + 1}) {
    SCOPED_TRACE(n);
    const auto plain = pattern(n, static_cast<uint32_t>(n));

    auto sealed = seal_shard(key, bytes_of(kUri), plain);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), n + kShardOverhead);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(sealed->data()), 6),
              std::string_view("OSHD\x01\x00", 6));
    EXPECT_EQ(open_shard(key, bytes_of(kUri), *sealed), plain);

    std::vector<uint8_t> buf(kShardHeaderLen + n, 0xEE);
    if (n) std::memcpy(buf.data() + kShardHeaderLen, plain.data(), n);
    ASSERT_TRUE(seal_shard_in_place(key, bytes_of(kUri), buf).has_value());
    ASSERT_EQ(buf.size(), n + kShardOverhead);
    // Fresh nonces: the two seals of the same plaintext differ.
    EXPECT_NE(std::vector(buf.begin() + 6, buf.begin() + 30),
              std::vector(sealed->begin() + 6, sealed->begin() + 30));
    auto opened = open_shard_in_place(key, bytes_of(kUri), buf);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->data(), buf.data() + kShardHeaderLen);
    EXPECT_EQ(to_vec(*opened), plain);

    ShardNonce nonce{};
    nonce[0] = static_cast<uint8_t>(n);
    const auto parts = seal_via_parts(key, kUri, nonce, plain);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), parts.begin() + 6));
    EXPECT_EQ(open_shard(key, bytes_of(kUri), parts), plain);
  }
}

TEST(SealedShard, NonceComesFromTheSystemRandomSource) {
  struct Counter {
    int calls = 0;
  } counter;
  platform::set_random_source_for_testing(
      [](std::span<uint8_t> out, void* ctx) -> std::expected<void, std::string> {
        ++static_cast<Counter*>(ctx)->calls;
        std::fill(out.begin(), out.end(), 0x5A);
        return {};
      },
      &counter);
  auto sealed = seal_shard(test_key(), bytes_of(kUri), pattern(10));
  platform::set_random_source_for_testing(nullptr, nullptr);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(counter.calls, 1);
  EXPECT_TRUE(
      std::all_of(sealed->begin() + 6, sealed->begin() + 30, [](uint8_t b) { return b == 0x5A; }));
}

TEST(SealedShard, BoundToItsStoreUriAndKey) {
  const auto key = test_key();
  const auto plain = pattern(300);
  const auto sealed = seal_shard(key, bytes_of(kUri), plain).value();
  const std::string other_uris[] = {"", std::string(kUri) + "/", std::string(kUri.substr(1)),
                                    "s3://quorvane-test/jobs/42/shard-0008.bin"};
  for (const auto& uri : other_uris) {
    EXPECT_EQ(open_shard(key, bytes_of(uri), sealed).error(), CryptoError::open()) << uri;
  }
  const auto other_key = test_key(1);
  EXPECT_EQ(open_shard(other_key, bytes_of(kUri), sealed).error(), CryptoError::open());

  // The in-place form leaves nothing behind when the key is wrong.
  auto copy = sealed;
  EXPECT_EQ(open_shard_in_place(other_key, bytes_of(kUri), copy).error(), CryptoError::open());
  EXPECT_TRUE(all_zero(copy));
}

TEST(SealedShard, RefusesBadHeadersInOrder) {
  const auto key = test_key();
  const auto good = seal_shard(key, bytes_of(kUri), pattern(40)).value();
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    CryptoError want;
  };
  auto with = [&](size_t at, std::initializer_list<uint8_t> patch, size_t len = SIZE_MAX) {
    auto b = good;
    for (uint8_t v : patch) b[at++] = v;
    if (len != SIZE_MAX) b.resize(len);
    return b;
  };
  const Row rows[] = {
      {"empty", {}, CryptoError::missing_shard_header()},
      {"5 bytes", with(0, {}, 5), CryptoError::missing_shard_header()},
      {"bad magic", with(0, {'O', 'S', 'H', 'E'}), CryptoError::missing_shard_header()},
      {"version 2", with(4, {2, 0}), CryptoError::unknown_shard_schema(2)},
      {"version 256", with(4, {0, 1}), CryptoError::unknown_shard_schema(256)},
      {"version 65535", with(4, {0xFF, 0xFF}), CryptoError::unknown_shard_schema(65535)},
      {"version 0", with(4, {0, 0}), CryptoError::unbound_shard_schema()},
      {"version 2, 6 bytes", with(4, {2, 0}, 6), CryptoError::unknown_shard_schema(2)},
      {"version 1, 6 bytes", with(0, {}, 6), CryptoError::open()},
      {"45 bytes", with(0, {}, 45), CryptoError::open()},
      {"tag cut off", with(0, {}, good.size() - 1), CryptoError::open()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(open_shard(key, bytes_of(kUri), row.bytes).error(), row.want);
    auto copy = row.bytes;
    EXPECT_EQ(open_shard_in_place(key, bytes_of(kUri), copy).error(), row.want);
    EXPECT_TRUE(all_zero(copy));
  }
  EXPECT_EQ(open_shard(key, bytes_of(kUri), with(4, {2, 0})).error().message(),
            "unknown shard schema: 2");
  EXPECT_EQ(open_shard(key, bytes_of(kUri), with(4, {0, 0})).error().message(),
            "legacy shard schema 0 is not bound to its store URI");
}

TEST(SealedShard, EveryFlippedBitIsDetected) {
  const auto key = test_key();
  const auto plain = pattern(100);
  const auto sealed = seal_shard(key, bytes_of(kUri), plain).value();
  for (size_t pos = 0; pos < sealed.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = sealed;
      bad[pos] ^= static_cast<uint8_t>(1u << bit);
      auto r = open_shard(key, bytes_of(kUri), bad);
      ASSERT_FALSE(r.has_value()) << "byte " << pos << " bit " << bit;
      if (pos < 4) {
        EXPECT_EQ(r.error(), CryptoError::missing_shard_header());
      } else if (pos >= 6) {
        EXPECT_EQ(r.error(), CryptoError::open());
      }
      auto in_place = bad;
      EXPECT_EQ(open_shard_in_place(key, bytes_of(kUri), in_place).error(), r.error());
      EXPECT_TRUE(all_zero(in_place));
    }
  }
}

TEST(SealedShard, InPlaceSealingOfShortBuffersLeavesThemEmpty) {
  const auto key = test_key();
  for (size_t n : {0u, 1u, 29u}) {
    std::vector<uint8_t> buf(n, 0x41);
    EXPECT_EQ(seal_shard_in_place(key, bytes_of(kUri), buf).error(), CryptoError::seal());
    EXPECT_TRUE(buf.empty()) << n;
  }
  // Exactly the reserved header: an empty plaintext, sealed to 46 bytes.
  std::vector<uint8_t> buf(kShardHeaderLen);
  ASSERT_TRUE(seal_shard_in_place(key, bytes_of(kUri), buf).has_value());
  EXPECT_EQ(buf.size(), 46u);
  EXPECT_EQ(open_shard(key, bytes_of(kUri), buf).value(), std::vector<uint8_t>{});
}

// A plaintext at the cipher's counter limit is refused before a byte of it is
// touched: the input lies in an inaccessible reservation, so any read or
// write would fault.
TEST(SealedShard, PlaintextAtTheCounterLimitIsRefusedUntouched) {
  const size_t reach = static_cast<size_t>(kShardPlainLimit) + 64;
  void* p = ::mmap(nullptr, reach, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(p);
  const auto key = test_key();
  for (uint64_t n : {kShardPlainLimit, kShardPlainLimit + 1}) {
    std::span<uint8_t> huge(base, static_cast<size_t>(n));
    EXPECT_EQ(seal_shard(key, bytes_of(kUri), huge).error(), CryptoError::seal());
    std::array<uint8_t, kShardHeaderLen> header{};
    EXPECT_EQ(seal_parts(key, bytes_of(kUri), ShardNonce{}, header, huge).error(),
              CryptoError::seal());
    EXPECT_TRUE(all_zero(header));
  }
  ::munmap(p, reach);
  EXPECT_EQ(kShardPlainLimit, 274877906880u);
  EXPECT_EQ(kShardSealedLimit, 274877906926u);
}

}  // namespace
}  // namespace quorvane::crypto
