#include "coordinator/records/checkpoint_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "coordinator/persist/test_support.h"
#include "crypto/hash.h"
#include "crypto/sealed_shard.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = uint64_t{1} << 20;

SealedSave::Key test_key(uint8_t seed) {
  SealedSave::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

std::vector<uint8_t> plaintext(size_t n, uint8_t salt) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 131 + salt) ^ (i >> 11));
  return p;
}

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A save of sealed stage objects in a scratch directory.
struct SaveFixture {
  testing::TempDir dir;
  SealedSave::Key key = test_key(7);
  std::vector<std::vector<uint8_t>> plains;
  std::vector<SavedObject> objects;

  void add(std::vector<uint8_t> plain) {
    const size_t i = objects.size();
    const std::string uri = "jobs/j1/saves/s1/stage-" + std::to_string(i) + ".bin";
    auto sealed = crypto::seal_shard(key, bytes_of(uri), plain);
    EXPECT_TRUE(sealed.has_value());
    const fs::path path = dir.path() / ("stage-" + std::to_string(i));
    write_file(path, *sealed);
    objects.push_back({path, uri, crypto::sha256(*sealed)});
    plains.push_back(std::move(plain));
  }
};

TEST(SealedSave, ScansAndReadsRangesAcrossSegments) {
  SaveFixture f;
  f.add(plaintext(3 * kMiB + 12345, 1));
  f.add(plaintext(1000, 2));
  f.add({});  // exactly 46 bytes stored
  auto save = SealedSave::scan(f.key, f.objects);
  ASSERT_TRUE(save.has_value()) << save.error().message();
  ASSERT_EQ(save->size(), 3u);
  EXPECT_EQ(save->plain_len(0), f.plains[0].size());
  EXPECT_EQ(save->plain_len(2), 0u);
  EXPECT_EQ(save->seals()[0].get().segments.size(), 4u);

  struct Case {
    uint64_t shard, at, len;
  };
  for (const Case c : {Case{0, 0, 10}, Case{0, kMiB - 40, 100}, Case{0, 2 * kMiB - 7, kMiB + 20},
                       Case{0, 0, 3 * kMiB + 12345}, Case{0, 3 * kMiB + 12340, 5}, Case{1, 0, 1000},
                       Case{1, 999, 1}, Case{2, 0, 0}}) {
    auto got = save->read(c.shard, c.at, c.len);
    ASSERT_TRUE(got.has_value()) << c.shard << "@" << c.at << "+" << c.len << ": "
                                 << got.error().message();
    const auto& p = f.plains[c.shard];
    EXPECT_EQ(*got, std::vector<uint8_t>(p.begin() + c.at, p.begin() + c.at + c.len));
  }
  // Past the plaintext, and an index one past the last shard.
  EXPECT_EQ(save->read(1, 990, 11).error().kind, SavedReadError::Kind::kRefused);
  EXPECT_EQ(save->plain_len(3), std::nullopt);
  auto out_of_range = save->read(3, 0, 1);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error(),
            (SavedReadError{.kind = SavedReadError::Kind::kRefused, .shard = 3}));
}

TEST(SealedSave, ScanRefusalsNameTheShard) {
  struct Case {
    std::string name;
    std::function<void(SaveFixture&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"too short", [](SaveFixture& f) { fs::resize_file(f.objects[1].path, 45); },
       "stage object 1: sealed shard of 45 bytes is too short"},
      {"digest differs", [](SaveFixture& f) { f.objects[1].digest[0] ^= 1; },
       "stage object 1: the sealed shard does not hash to its recorded digest"},
      {"bound to another key",
       [](SaveFixture& f) { f.objects[1].uri = "jobs/j1/saves/s1/stage-9.bin"; },
       "stage object 1: the sealed shard's tag does not verify"},
      {"missing", [](SaveFixture& f) { fs::remove(f.objects[1].path); },
       "stage object 1 could not be read (entity not found)"},
  };
  for (const auto& c : cases) {
    SaveFixture f;
    f.add(plaintext(5000, 1));
    f.add(plaintext(70000, 2));
    f.add(plaintext(10, 3));
    c.spoil(f);
    auto save = SealedSave::scan(f.key, f.objects);
    ASSERT_FALSE(save.has_value()) << c.name;
    EXPECT_EQ(save.error().shard, 1u) << c.name;
    EXPECT_EQ(save.error().message(), c.message) << c.name;
  }
}

TEST(SealedSave, KeptSealsReopenWithoutRescanAndCatchReplacedFiles) {
  SaveFixture f;
  f.add(plaintext(3 * kMiB, 4));
  f.add(plaintext(200, 5));
  std::vector<std::string> kept_json;
  {
    auto save = SealedSave::scan(f.key, f.objects);
    ASSERT_TRUE(save.has_value());
    for (size_t i = 0; i < f.objects.size(); ++i) {
      kept_json.push_back(wire::to_json(kept_seal(f.objects[i], save->seals()[i])));
    }
  }
  // The manifest form: keys in their fixed order, hexadecimal digests.
  EXPECT_TRUE(kept_json[1].starts_with(
      "{\"uri\":\"jobs/j1/saves/s1/stage-1.bin\",\"stored_len\":246,\"sha256\":\""))
      << kept_json[1];
  EXPECT_NE(kept_json[1].find("\",\"nonce\":\""), std::string::npos);
  EXPECT_NE(kept_json[1].find("\",\"segments\":[\""), std::string::npos);

  auto reopen_all = [&] {
    std::vector<std::pair<fs::path, crypto::ShardSeal>> kept;
    for (size_t i = 0; i < kept_json.size(); ++i) {
      auto k = wire::from_json<KeptSeal>(kept_json[i]);
      EXPECT_TRUE(k.has_value());
      auto seal = seal_from_kept(*k);
      EXPECT_TRUE(seal.has_value());
      kept.emplace_back(f.objects[i].path, *seal);
    }
    return SealedSave::reopen(f.key, kept);
  };
  auto again = reopen_all();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again->read(0, kMiB - 1, 2),
            std::vector<uint8_t>(f.plains[0].begin() + kMiB - 1, f.plains[0].begin() + kMiB + 1));

  // Same length, one byte changed in the third segment: reads that touch it
  // are refused before decrypting; the other segments still read.
  {
    std::fstream io(f.objects[0].path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(2 * kMiB + 17));
    io.put('\x5a');
  }
  auto changed = reopen_all();
  ASSERT_TRUE(changed.has_value());
  auto bad = changed->read(0, 2 * kMiB, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            (SavedReadError{.kind = SavedReadError::Kind::kChanged, .shard = 0, .segment = 2}));
  EXPECT_TRUE(changed->read(0, 0, kMiB).has_value());

  // Another length: stale at reopen.
  fs::resize_file(f.objects[1].path, 250);
  auto stale = reopen_all();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "stage object 1 is not the object its seal describes");
}

TEST(SealedSave, KeptSealFieldsAreChecked) {
  SaveFixture f;
  f.add(plaintext(100, 1));
  auto save = SealedSave::scan(f.key, f.objects);
  ASSERT_TRUE(save.has_value());
  const KeptSeal good = kept_seal(f.objects[0], save->seals()[0]);
  ASSERT_TRUE(seal_from_kept(good).has_value());
  EXPECT_EQ(*seal_from_kept(good), save->seals()[0].get());

  KeptSeal k = good;
  k.sha256.pop_back();
  EXPECT_EQ(seal_from_kept(k).error(), "kept seal sha256: not 32 bytes of hexadecimal");
  k = good;
  k.nonce[0] = 'g';
  EXPECT_EQ(seal_from_kept(k).error(), "kept seal nonce: not 24 bytes of hexadecimal");
  k = good;
  k.segments.push_back(k.segments[0]);
  EXPECT_EQ(seal_from_kept(k).error(), "a seal of 146 bytes with 2 segment digests; 1 cover it");
}

TEST(SealedSave, ReadHoldRoundsUpToWholeMebibytesPlusOne) {
  SaveFixture f;
  f.add(plaintext(1, 1));
  auto save = SealedSave::scan(f.key, f.objects);
  ASSERT_TRUE(save.has_value());
  for (const auto& [len, hold] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, kMiB}, {1, 2 * kMiB}, {kMiB, 2 * kMiB}, {kMiB + 1, 3 * kMiB}}) {
    EXPECT_EQ(save->read_hold(len), hold) << len;
  }
}

}  // namespace
}  // namespace quorvane::coordinator
