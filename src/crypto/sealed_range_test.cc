#include "crypto/sealed_range.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/hex.h"
#include "crypto/sealed_shard_testing.h"

namespace quorvane::crypto {
namespace {

using shard_testing::bytes_of;
using shard_testing::FileReader;
using shard_testing::pattern;
using shard_testing::run_command;
using shard_testing::TempFile;
using shard_testing::test_key;

constexpr std::string_view kUri = "store://checkpoints/job-9/step-120/shard-3";
constexpr uint64_t kMiB = kShardSegmentLen;

Sha256Digest sha256_of(std::span<const uint8_t> bytes) {
  Sha256Digest d;
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

std::vector<uint8_t> sealed_of(size_t plain_len, uint32_t seed = 1) {
  return seal_shard(test_key(), bytes_of(kUri), pattern(plain_len, seed)).value();
}

// Feeds `object` to a fresh scan in pieces of the given sizes (the last piece
// takes the rest).
std::expected<ShardSeal, SealedRangeError> scan_in_pieces(std::span<const uint8_t> object,
                                                          uint64_t expected_len,
                                                          const std::vector<size_t>& cuts,
                                                          const Sha256Digest& recorded) {
  auto scan = ShardScan::start(test_key(), bytes_of(kUri), expected_len);
  if (!scan) return std::unexpected(scan.error());
  size_t off = 0;
  for (size_t cut : cuts) {
    const size_t n = std::min(cut, object.size() - off);
    scan->update(object.subspan(off, n));
    off += n;
  }
  scan->update(object.subspan(off));
  return std::move(*scan).finish(recorded);
}

std::expected<ShardSeal, SealedRangeError> scan_once(std::span<const uint8_t> object) {
  return scan_in_pieces(object, object.size(), {}, sha256_of(object));
}

// Random cut sizes, mostly small near the boundaries of header and tag,
// sometimes large, that cover `total` bytes.
std::vector<size_t> random_cuts(std::mt19937_64& rng, size_t total) {
  std::vector<size_t> cuts;
  size_t off = 0;
  while (off < total) {
    const size_t kind = rng() % 4;
    size_t n = kind == 0   ? 1 + rng() % 7
               : kind == 1 ? 1 + rng() % 64
               : kind == 2 ? 1 + rng() % 4096
                           : 1 + rng() % (3 * kMiB / 2);
    n = std::min(n, total - off);
    cuts.push_back(n);
    off += n;
  }
  return cuts;
}

TEST(ShardScan, RecordsSegmentsDigestAndNonceThatToolsAgreeWith) {
  // 2^20 + 1 sealed bytes: two segments, the second of one byte.
  const auto object = sealed_of(kMiB + 1 - kShardOverhead);
  TempFile file(object);
  const auto seal = scan_once(object).value();
  EXPECT_EQ(seal.stored_len, object.size());
  EXPECT_TRUE(std::equal(seal.nonce.begin(), seal.nonce.end(), object.begin() + 6));

  const std::string sha = run_command("sha256sum '" + file.path().string() + "'");
  EXPECT_EQ(sha.substr(0, 64), hex_encode(seal.sha256));

  // Each segment's digest, by b3sum over the segment cut out with head/tail.
  ASSERT_EQ(seal.segments.size(), 2u);
  const std::string p = file.path().string();
  const std::string seg0 = run_command("head -c 1048576 '" + p + "' | b3sum --no-names");
  const std::string seg1 = run_command("tail -c +1048577 '" + p + "' | b3sum --no-names");
  EXPECT_EQ(seg0.substr(0, 64), hex_encode(seal.segments[0]));
  EXPECT_EQ(seg1.substr(0, 64), hex_encode(seal.segments[1]));
  EXPECT_EQ(seal.segments[1], blake3(std::span(object).last(1)));
}

TEST(ShardScan, SegmentCountFollowsTheSealedLength) {
  struct Row {
    uint64_t stored;
    size_t segments;
    uint64_t last_len;
  };
  const Row rows[] = {
      {46, 1, 46}, {kMiB - 1, 1, kMiB - 1}, {kMiB, 1, kMiB}, {kMiB + 1, 2, 1}, {3 * kMiB + 5, 4, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    const auto object = sealed_of(row.stored - kShardOverhead);
    const auto seal = scan_once(object).value();
    EXPECT_EQ(shard_segment_count(row.stored), row.segments);
    ASSERT_EQ(seal.segments.size(), row.segments);
    EXPECT_EQ(seal.segments.back(), blake3(std::span(object).last(row.last_len)));
    EXPECT_EQ(seal.segments.front(),
              blake3(std::span(object).first(std::min<uint64_t>(kMiB, row.stored))));
  }
}

TEST(ShardScan, RandomSplitsGiveTheOneShotResult) {
  std::mt19937_64 rng(20261217);
  for (size_t plain : {size_t{0}, size_t{1}, size_t{100}, 2 * kMiB - 46, 3 * kMiB + 777}) {
    const auto object = sealed_of(plain, static_cast<uint32_t>(plain));
    const auto want = scan_once(object);
    ASSERT_TRUE(want.has_value());
    // A flipped ciphertext byte (digest recorded after the flip) must fail the
    // same way at every split.
    auto flipped = object;
    flipped[flipped.size() / 2] ^= 0x80;
    for (int round = 0; round < 8; ++round) {
      const auto cuts = random_cuts(rng, object.size());
      EXPECT_EQ(scan_in_pieces(object, object.size(), cuts, sha256_of(object)), want)
          << "plain " << plain << " round " << round;
      if (plain > 0) {
        EXPECT_EQ(scan_in_pieces(flipped, flipped.size(), cuts, sha256_of(flipped)).error(),
                  SealedRangeError::tag());
      }
    }
    // One byte at a time, for the small ones.
    if (object.size() < 4096) {
      EXPECT_EQ(scan_in_pieces(object, object.size(), std::vector<size_t>(object.size(), 1),
                               sha256_of(object)),
                want);
    }
  }
}

TEST(ShardScan, FinishChecksLengthThenDigestThenHeaderThenTag) {
  const auto object = sealed_of(5000);
  const uint64_t len = object.size();
  auto patched = [&](size_t at, uint8_t v) {
    auto b = object;
    b[at] = v;
    return b;
  };
  auto flip = [&](size_t at) { return patched(at, object[at] ^ 0x01); };
  auto longer = object;
  longer.push_back(0);

  struct Row {
    const char* what;
    std::vector<uint8_t> fed;
    Sha256Digest recorded;
    SealedRangeError want;
  };
  const auto version2 = patched(4, 2);
  const auto version0 = patched(4, 0);
  const auto no_magic = patched(0, 'X');
  const auto ct_flip = flip(kShardHeaderLen + 1234);
  const auto tag_flip = flip(object.size() - 1);
  const auto nonce_flip = flip(10);
  const Row rows[] = {
      {"one byte more", longer, sha256_of(object), SealedRangeError::incomplete(len + 1, len)},
      {"one byte less", std::vector(object.begin(), object.end() - 1), sha256_of(object),
       SealedRangeError::incomplete(len - 1, len)},
      {"nothing", {}, sha256_of(object), SealedRangeError::incomplete(0, len)},
      {"flip, digest after", ct_flip, sha256_of(ct_flip), SealedRangeError::tag()},
      {"flip, digest before", ct_flip, sha256_of(object), SealedRangeError::recorded_digest()},
      {"tag flip", tag_flip, sha256_of(tag_flip), SealedRangeError::tag()},
      {"nonce flip", nonce_flip, sha256_of(nonce_flip), SealedRangeError::tag()},
      {"version 2", version2, sha256_of(version2),
       SealedRangeError::bad_header({store::ShardFormatError::Kind::kUnknownSchema, 2, 1})},
      {"version 2, wrong digest", version2, sha256_of(object), SealedRangeError::recorded_digest()},
      {"version 0", version0, sha256_of(version0),
       SealedRangeError::bad_header({store::ShardFormatError::Kind::kLegacySchema, 0, 1})},
      {"no magic", no_magic, sha256_of(no_magic),
       SealedRangeError::bad_header({store::ShardFormatError::Kind::kMissingHeader, 0, 1})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(scan_in_pieces(row.fed, len, {}, row.recorded).error(), row.want);
  }
  EXPECT_EQ(scan_in_pieces(version2, len, {}, sha256_of(version2)).error().message(),
            "sealed shard header: unknown shard schema 2 (this build reads up to 1)");

  // Wrong key or wrong store URI: the tag does not verify.
  auto wrong_key = ShardScan::start(test_key(9), bytes_of(kUri), len).value();
  wrong_key.update(object);
  EXPECT_EQ(std::move(wrong_key).finish(sha256_of(object)).error(), SealedRangeError::tag());
  auto wrong_uri = ShardScan::start(test_key(), bytes_of("store://elsewhere"), len).value();
  wrong_uri.update(object);
  EXPECT_EQ(std::move(wrong_uri).finish(sha256_of(object)).error(), SealedRangeError::tag());
}

TEST(ShardScan, StartRefusesImpossibleLengths) {
  struct Row {
    uint64_t len;
    std::optional<SealedRangeError> want;
  };
  const Row rows[] = {
      {0, SealedRangeError::short_shard(0)},
      {45, SealedRangeError::short_shard(45)},
      {46, std::nullopt},
      {kShardSealedLimit - 1, std::nullopt},
      {kShardSealedLimit, SealedRangeError::too_long(kShardSealedLimit)},
      {std::numeric_limits<uint64_t>::max(),
       SealedRangeError::too_long(std::numeric_limits<uint64_t>::max())},
  };
  for (const auto& row : rows) {
    auto scan = ShardScan::start(test_key(), bytes_of(kUri), row.len);
    if (row.want) {
      EXPECT_EQ(scan.error(), *row.want) << row.len;
    } else {
      EXPECT_TRUE(scan.has_value()) << row.len;
    }
  }
}

TEST(ShardSeal, KeptChecksLengthAndDigestCount) {
  const Sha256Digest sha{};
  const ShardNonce nonce{};
  struct Row {
    uint64_t len;
    size_t digests;
    std::optional<SealedRangeError> want;
  };
  const Row rows[] = {
      {45, 1, SealedRangeError::short_shard(45)},
      {46, 1, std::nullopt},
      {46, 0, SealedRangeError::segments(46, 0, 1)},
      {kMiB, 1, std::nullopt},
      {kMiB + 1, 3, SealedRangeError::segments(kMiB + 1, 3, 2)},
      {kMiB + 1, 2, std::nullopt},
      {kShardSealedLimit, 0, SealedRangeError::too_long(kShardSealedLimit)},
  };
  for (const auto& row : rows) {
    auto seal = ShardSeal::kept(row.len, sha, nonce, std::vector<Blake3Digest>(row.digests));
    if (row.want) {
      EXPECT_EQ(seal.error(), *row.want) << row.len;
    } else {
      EXPECT_TRUE(seal.has_value()) << row.len;
    }
  }
  // A scanned seal survives being taken apart and rebuilt.
  const auto seal = scan_once(sealed_of(kMiB + 100)).value();
  EXPECT_EQ(ShardSeal::kept(seal.stored_len, seal.sha256, seal.nonce, seal.segments), seal);
}

// A sealed object of about 5 MiB in a real file, scanned, ready for reads.
class ShardRangesTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPlain = 5 * kMiB + 123;

  ShardRangesTest()
      : plain_(pattern(kPlain, 77)),
        object_(seal_shard(test_key(), bytes_of(kUri), plain_).value()),
        file_(object_),
        ranges_(scan_once(object_).value(), test_key()) {
    reader_.fd = file_.fd();
  }

  std::expected<std::vector<uint8_t>, SealedRangeError> read(uint64_t at, uint64_t len) {
    return ranges_.read(at, len, reader_.reader());
  }
  std::vector<uint8_t> slice(uint64_t at, uint64_t len) const {
    return {plain_.begin() + static_cast<ptrdiff_t>(at),
            plain_.begin() + static_cast<ptrdiff_t>(at + len)};
  }

  std::vector<uint8_t> plain_;
  std::vector<uint8_t> object_;
  TempFile file_;
  ShardRanges ranges_;
  FileReader reader_;
};

TEST_F(ShardRangesTest, ReadsVerifyOnlyTheSegmentsTheyTouch) {
  // Plaintext byte p sits at sealed offset p + 30; segment k starts at
  // sealed offset k MiB, so plaintext offset k MiB - 30.
  const uint64_t b1 = kMiB - 30;
  struct Row {
    const char* what;
    uint64_t at, len;
    uint64_t read_from, read_len;  // the window the reader is asked for
  };
  const uint64_t stored = object_.size();
  const Row rows[] = {
      {"first byte", 0, 1, 0, kMiB},
      {"last byte", kPlain - 1, 1, 5 * kMiB, stored - 5 * kMiB},
      {"last byte of segment 0", b1 - 1, 1, 0, kMiB},
      {"first byte of segment 1", b1, 1, kMiB, kMiB},
      {"across a boundary", b1 - 1, 2, 0, 2 * kMiB},
      {"segment 1 exactly", b1, kMiB, kMiB, kMiB},
      {"1 MiB, unaligned", 12345, kMiB, 0, 2 * kMiB},
      {"1 MiB at the end", kPlain - kMiB, kMiB, 4 * kMiB, stored - 4 * kMiB},
      {"three segments", b1 - 10, kMiB + 20, 0, 3 * kMiB},
      {"odd block offset", 3 * kMiB + 61, 200, 3 * kMiB, kMiB},
      {"everything", 0, kPlain, 0, stored},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    reader_.calls = 0;
    reader_.bytes = 0;
    auto got = read(row.at, row.len);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, slice(row.at, row.len));
    EXPECT_EQ(reader_.calls, 1u);
    EXPECT_EQ(reader_.bytes, row.read_len);
    if (row.len <= kMiB) {
      EXPECT_LE(reader_.bytes, 2 * kMiB);
    }
  }
}

TEST_F(ShardRangesTest, RandomRangesMatchThePlaintext) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i) {
    const uint64_t len = rng() % 3 == 0 ? rng() % 130 : rng() % (kMiB + kMiB / 2);
    const uint64_t at = rng() % (kPlain - len + 1);
    auto got = read(at, len);
    ASSERT_TRUE(got.has_value()) << at << "+" << len;
    ASSERT_EQ(*got, slice(at, len)) << at << "+" << len;
  }
}

TEST_F(ShardRangesTest, EmptyRangesNeedNoRead) {
  for (uint64_t at : {uint64_t{0}, uint64_t{17}, kMiB, kPlain}) {
    auto got = read(at, 0);
    ASSERT_TRUE(got.has_value()) << at;
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(reader_.calls, 0u);
}

TEST_F(ShardRangesTest, RangesOutsideThePlaintextAreRefused) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Row {
    uint64_t at, len;
  };
  const Row rows[] = {{kPlain, 1}, {kPlain - 1, 2}, {kPlain + 1, 0}, {0, kPlain + 1}, {kMax, 1},
                      {1, kMax},   {kMax, kMax},    {kMax - 5, 10},  {kPlain, kMax},  {kMax, 0}};
  for (const auto& row : rows) {
    EXPECT_EQ(read(row.at, row.len).error(), SealedRangeError::range(row.at, row.len, kPlain))
        << row.at << "+" << row.len;
  }
  EXPECT_EQ(reader_.calls, 0u);
  EXPECT_EQ(SealedRangeError::range(kPlain, 1, kPlain).message(),
            "plaintext range 5243003+1 is outside the shard's 5243003 bytes");
}

TEST_F(ShardRangesTest, TamperedSegmentIsReportedByIndex) {
  // Change one byte in segment 3 of the file on disk.
  const uint64_t at = 3 * kMiB + 4321;
  file_.poke(at, static_cast<uint8_t>(file_.peek(at) ^ 0x10));

  const uint64_t seg3 = 3 * kMiB - 30;  // plaintext offset where segment 3 begins
  struct Row {
    uint64_t at, len;
    std::optional<uint64_t> bad_segment;
  };
  const Row rows[] = {
      {seg3 + 100, 10, 3},         // inside segment 3
      {seg3 - 5, 10, 3},           // segments 2 and 3
      {seg3 - kMiB, 3 * kMiB, 3},  // segments 2 to 5: the first bad one is named
      {0, kPlain, 3},
      {seg3 - 10, 10, std::nullopt},  // segment 2 only
      {seg3 + kMiB, 10, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = read(row.at, row.len);
    if (row.bad_segment) {
      EXPECT_EQ(got.error(), SealedRangeError::changed_segment(*row.bad_segment)) << row.at;
    } else {
      ASSERT_TRUE(got.has_value()) << row.at;
      EXPECT_EQ(*got, slice(row.at, row.len));
    }
  }
  EXPECT_EQ(SealedRangeError::changed_segment(3).message(),
            "sealed shard segment 3 changed since it was verified");
}

TEST_F(ShardRangesTest, ReaderFailuresAreReportedWithTheirKind) {
  // The file lost its last segment: reads there hit the end of the file.
  file_.truncate(5 * kMiB + 10);
  EXPECT_EQ(read(kPlain - 1, 1).error(), SealedRangeError::read(IoErrorKind::kUnexpectedEof));
  EXPECT_EQ(read(kPlain - 1, 1).error().message(),
            "reading the sealed shard failed (unexpected end of file)");
  EXPECT_TRUE(read(0, 100).has_value());

  PositionalReader denied = [](uint64_t, std::span<uint8_t>) -> std::expected<void, IoErrorKind> {
    return std::unexpected(io_error_kind_from_errno(EACCES));
  };
  EXPECT_EQ(ranges_.read(0, 1, denied).error().message(),
            "reading the sealed shard failed (permission denied)");
}

TEST_F(ShardRangesTest, SealWithMissingDigestsRefusesUncoveredSegments) {
  ShardSeal partial = ranges_.seal();
  partial.segments.resize(2);
  ShardRanges ranges(std::move(partial), test_key());
  EXPECT_TRUE(ranges.read(0, 100, reader_.reader()).has_value());
  EXPECT_EQ(ranges.read(2 * kMiB, 1, reader_.reader()).error(),
            SealedRangeError::changed_segment(2));
}

TEST_F(ShardRangesTest, ConcurrentReadsWithTheirOwnReaders) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FileReader own;
      own.fd = file_.fd();
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 100);
      for (int i = 0; i < 10; ++i) {
        const uint64_t len = rng() % kMiB;
        const uint64_t at = rng() % (kPlain - len);
        auto got = ranges_.read(at, len, own.reader());
        if (!got || *got != slice(at, len)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(SealedRangeError, TextsAndDebugForms) {
  using K = store::ShardFormatError::Kind;
  struct Row {
    SealedRangeError e;
    const char* message;
    const char* debug;
  };
  const Row rows[] = {
      {SealedRangeError::short_shard(45), "sealed shard of 45 bytes is too short",
       "Short { len: 45 }"},
      {SealedRangeError::bad_header({K::kMissingHeader, 0, 1}),
       "sealed shard header: missing shard schema header",
       "Header(ShardFormatError { kind: 0, version: 0 })"},
      {SealedRangeError::bad_header({K::kLegacySchema, 0, 1}),
       "sealed shard header: legacy shard schema 0 is not bound to its store URI",
       "Header(ShardFormatError { kind: 2, version: 0 })"},
      {SealedRangeError::incomplete(47, 46), "the scan saw 47 of the sealed shard's 46 bytes",
       "Incomplete { seen: 47, len: 46 }"},
      {SealedRangeError::recorded_digest(), "the sealed shard does not hash to its recorded digest",
       "RecordedDigest"},
      {SealedRangeError::tag(), "the sealed shard's tag does not verify", "Tag"},
      {SealedRangeError::changed_segment(7), "sealed shard segment 7 changed since it was verified",
       "Segment { segment: 7 }"},
      {SealedRangeError::range(10, 5, 12), "plaintext range 10+5 is outside the shard's 12 bytes",
       "Range { at: 10, len: 5, plain: 12 }"},
      {SealedRangeError::read(IoErrorKind::kNotFound),
       "reading the sealed shard failed (entity not found)", "Read { kind: NotFound }"},
      {SealedRangeError::out_of_memory(2097152), "no room for 2097152 bytes of sealed shard",
       "OutOfMemory { bytes: 2097152 }"},
      {SealedRangeError::too_long(274877906926),
       "sealed shard of 274877906926 bytes is longer than the cipher's counter",
       "TooLong { len: 274877906926 }"},
      {SealedRangeError::segments(1048577, 3, 2),
       "a seal of 1048577 bytes with 3 segment digests; 2 cover it",
       "Segments { len: 1048577, got: 3, want: 2 }"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.e.message(), row.message);
    EXPECT_EQ(row.e.debug(), row.debug);
  }
}

}  // namespace
}  // namespace quorvane::crypto
