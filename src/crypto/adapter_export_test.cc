#include "crypto/adapter_export.h"

#include <gtest/gtest.h>

#include "crypto/box.h"

namespace quorvane::crypto {
namespace {

using protocol::AdapterChunk;
using protocol::ChunkError;
using protocol::SealedTensor;

constexpr uint64_t kMiB8 = 8ull << 20;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  return v;
}

struct Sent {
  AdapterChunk h;
  SealedTensor s;
};

std::vector<Sent> export_all(const Keypair& stage, const Keypair& client,
                             const std::vector<uint8_t>& adapter) {
  std::vector<Sent> out;
  auto ok = export_adapter(stage, client.public_key, adapter,
                           [&](const AdapterChunk& h, SealedTensor s) {
                             out.push_back({h, std::move(s)});
                           });
  EXPECT_TRUE(ok.has_value());
  return out;
}

// A chunk sealed by hand with a chosen header and export id.
Sent forged(const Keypair& stage, const Keypair& client, AdapterChunk h, const ExportId& id,
            size_t len) {
  auto box = seal(stage, client.public_key, adapter_export_plaintext(h, id, pattern(len)));
  EXPECT_TRUE(box.has_value());
  SealedTensor s;
  s.nonce = box->nonce;
  s.ciphertext = std::move(box->box);
  return {h, std::move(s)};
}

TEST(AdapterExport, RoundTripSizes) {
  const Keypair stage = Keypair::generate();
  const Keypair client = Keypair::generate();
  struct Case {
    const char* name;
    size_t bytes;
    size_t chunks;
    size_t last_ciphertext;
  };
  const Case cases[] = {
      {"empty adapter: one empty chunk", 0, 1, 56},
      {"one byte", 1, 1, 57},
      {"exactly 8 MiB: one chunk", kMiB8, 1, kMiB8 + 56},
      {"8 MiB + 1: two chunks, the second of 1 byte", kMiB8 + 1, 2, 57},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto adapter = pattern(c.bytes);
    auto sent = export_all(stage, client, adapter);
    ASSERT_EQ(sent.size(), c.chunks);
    EXPECT_EQ(sent.back().s.ciphertext.size(), c.last_ciphertext);
    AdapterChunks chunks;
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(chunks.take(sent[i].h, sent[i].s), i + 1 == sent.size());
    auto opened = std::move(chunks).open(client, stage.public_key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, adapter);
  }
}

TEST(AdapterExport, CollectorRefusals) {
  const Keypair stage = Keypair::generate();
  const Keypair client = Keypair::generate();
  const auto two = export_all(stage, client, pattern(kMiB8 + 1));
  const auto five = export_all(stage, client, pattern(4 * kMiB8 + 10));
  const auto other = export_all(stage, client, pattern(kMiB8 + 1));
  ExportId id_a{}, id_b{};
  id_a.fill(1);
  id_b.fill(2);
  const uint64_t total = kMiB8 + 1;

  struct Case {
    const char* name;
    std::vector<Sent> chunks;
    ChunkError want;
  };
  const Case cases[] = {
      {"first chunk with index 1", {two[1]}, ChunkError::out_of_order(0, 1)},
      {"repeated chunk", {two[0], two[0]}, ChunkError::out_of_order(1, 0)},
      {"1 GiB + 1", {{{0, 129, (1ull << 30) + 1}, two[0].s}},
       ChunkError::too_large((1ull << 30) + 1, 1ull << 30)},
      {"count not implied by total_bytes", {{{0, 3, total}, two[0].s}},
       ChunkError::inconsistent(0, 3, total)},
      {"header disagrees with chunk 0", {two[0], {{1, 2, total + 1}, two[1].s}},
       ChunkError::inconsistent(1, 2, total + 1)},
      {"sealed length wrong", {two[0], {two[1].h, two[0].s}},
       ChunkError::length(1, kMiB8 + 56, 57)},
      {"3 of 5 chunks", {five[0], five[1], five[2]}, ChunkError::incomplete(3, 5)},
      {"nothing received", {}, ChunkError::incomplete(0, 0)},
      {"foreign export id", {two[0], other[1]}, ChunkError::unbound(1)},
      {"forged ids differ",
       {forged(stage, client, {0, 2, total}, id_a, kMiB8),
        forged(stage, client, {1, 2, total}, id_b, 1)},
       ChunkError::unbound(1)},
      {"plaintext claims another index",
       {forged(stage, client, {0, 2, total}, id_a, kMiB8),
        {{1, 2, total}, forged(stage, client, {0, 2, total}, id_a, 1).s}},
       ChunkError::unbound(1)},
      {"chunk sealed by someone else",
       {{two[0].h, forged(Keypair::generate(), client, {0, 2, total}, id_a, kMiB8).s}, two[1]},
       ChunkError::unbound(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterChunks chunks;
    for (const auto& s : c.chunks) chunks.take(s.h, s.s);
    auto opened = std::move(chunks).open(client, stage.public_key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want) << opened.error().debug();
  }
}

TEST(AdapterExport, IgnoresChunksAfterTheEndOrAnError) {
  const Keypair stage = Keypair::generate();
  const Keypair client = Keypair::generate();
  const auto two = export_all(stage, client, pattern(kMiB8 + 1));
  AdapterChunks chunks;
  EXPECT_FALSE(chunks.take(two[0].h, two[0].s));
  EXPECT_TRUE(chunks.take(two[1].h, two[1].s));
  EXPECT_TRUE(chunks.take(two[1].h, two[1].s));  // after the last: ignored
  EXPECT_FALSE(chunks.error().has_value());
  EXPECT_EQ(chunks.received(), 2u);

  AdapterChunks failed;
  EXPECT_TRUE(failed.take(two[1].h, two[1].s));
  EXPECT_TRUE(failed.take(two[0].h, two[0].s));  // the first error is kept
  EXPECT_EQ(failed.error(), ChunkError::out_of_order(0, 1));
}

TEST(AdapterExport, OpenFromCandidates) {
  const Keypair stage = Keypair::generate();
  const Keypair client = Keypair::generate();
  const Keypair wrong = Keypair::generate();
  const auto adapter = pattern(1000);
  struct Case {
    const char* name;
    std::vector<X25519Public> keys;
    bool take;
    std::optional<ChunkError> want;
  };
  const Case cases[] = {
      {"[wrong, right]", {wrong.public_key, stage.public_key}, true, std::nullopt},
      {"[right, wrong]", {stage.public_key, wrong.public_key}, true, std::nullopt},
      {"[wrong]", {wrong.public_key}, true, ChunkError::unbound(0)},
      {"no candidates", {}, true, ChunkError::unbound(0)},
      {"nothing received", {stage.public_key}, false, ChunkError::incomplete(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterChunks chunks;
    if (c.take)
      for (auto& s : export_all(stage, client, adapter)) chunks.take(s.h, s.s);
    auto opened = std::move(chunks).open_from(client, c.keys);
    if (!c.want) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(*opened, adapter);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.want);
    }
  }
}

TEST(AdapterExport, SenderRefusals) {
  const Keypair stage = Keypair::generate();
  std::array<uint8_t, 32> low_order{};  // the all-zero point has small order
  int sent = 0;
  auto r = export_adapter(stage, low_order, pattern(10),
                          [&](const AdapterChunk&, SealedTensor) { ++sent; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChunkError::seal(0));
  EXPECT_EQ(sent, 0);
  // Over 1 GiB is refused before anything is read or sealed.
  const std::span<const uint8_t> huge(reinterpret_cast<const uint8_t*>(&sent), (1ull << 30) + 1);
  r = export_adapter(stage, stage.public_key, huge, [&](const AdapterChunk&, SealedTensor) { ++sent; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChunkError::too_large((1ull << 30) + 1, 1ull << 30));
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace quorvane::crypto
