#include "node/checkpoint/stream_file.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "node/checkpoint/artifact_cache.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::AsyncHarness;

constexpr std::string_view kUri = "j/stream/stage=0.oss";

std::vector<float> values(const backend::BlockParams& b, size_t t) {
  auto d = *b.tensors[t].dense();
  return {d.begin(), d.end()};
}

struct StreamFixture : ::testing::Test {
  AsyncHarness h;
  fs::path root = store::testing::temp_dir("ckstream");
  CheckpointCtx ctx = testing::local_ctx(h, root, root / "cache");
  testing::RecordingStage stage;
  std::vector<backend::BlockParams> blocks = testing::test_blocks(2);
  std::vector<uint8_t> file = testing::stream_bytes(blocks, 2, kUri, ctx.dek);
  ObjectDigest digest = ObjectDigest::from_bytes(crypto::sha256(file));

  ~StreamFixture() override { fs::remove_all(root); }
  fs::path put(std::span<const uint8_t> bytes, std::string_view uri = kUri) {
    testing::write_file(root / uri, bytes);
    return root / uri;
  }
  CkptResult<void> decode(std::span<const uint8_t> bytes, bool serving = false) {
    auto p = put(bytes);
    auto d = ObjectDigest::from_bytes(crypto::sha256(bytes));
    return decode_stream_file(stage, ctx, kUri, p, serving, d, false);
  }
};

TEST_F(StreamFixture, DecodesIntoTheStageAfterTheDigestMatches) {
  EventCapture cap;
  auto p = put(file);
  ASSERT_TRUE(decode_stream_file(stage, ctx, kUri, p, false, digest, false));
  ASSERT_EQ(stage.loaded.size(), 2u);
  EXPECT_EQ(values(stage.loaded[1], 0), values(blocks[1], 0));
  EXPECT_EQ(cap.count("streamed weights shard restored from file (bounded)"), 1u);
  ObjectDigest wrong = digest;
  wrong.bytes[5] ^= 1;
  stage.loads = 0;
  auto r = decode_stream_file(stage, ctx, kUri, p, false, wrong, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<DigestRefused>()->kind, DigestRefused::Kind::kMismatch);
  EXPECT_EQ(stage.loads, 0);
  // Marked verified, the digest is not recomputed.
  EXPECT_TRUE(decode_stream_file(stage, ctx, kUri, p, false, wrong, true));
}

TEST_F(StreamFixture, StructuralRefusals) {
  auto with = [&](size_t at, uint64_t v) {
    auto f = file;
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return f;
  };
  struct Row {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  auto trailing = file;
  trailing.push_back(0);
  auto cut = std::vector<uint8_t>(file.begin(), file.begin() + 48);
  std::vector<Row> rows = {
      {with(28, 0), "stream shard j/stream/stage=0.oss: shard stream has no frames"},
      {with(20, 3),
       "stream shard j/stream/stage=0.oss: shard stream declares 3 block(s), the "
       "caller expects 2"},
      {trailing,
       "stream shard j/stream/stage=0.oss: shard stream has trailing bytes after the last frame"},
      {cut,
       "stream shard j/stream/stage=0.oss: shard stream truncated reading the frame chunk "
       "index"},
      {with(36 + 24, backend::kFrameCap + 1),
       "stream shard j/stream/stage=0.oss: shard stream block 2 chunk 0: a 268500993-byte frame "
       "exceeds the 268500992-byte cap"},
  };
  for (const auto& r : rows) {
    auto got = decode(r.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
    EXPECT_TRUE(got.error().find<backend::ShardStreamError>());
  }
  EXPECT_EQ(stage.loads, 0);
  std::vector<uint8_t> qva{'Q', 'V', 'A', '1', 0, 0};
  EXPECT_TRUE(decode(qva).error().find<FormatMismatch>());
  auto missing = decode_stream_file(stage, ctx, kUri, root / "nope", false, digest, false);
  EXPECT_TRUE(missing.error().message().starts_with("open shard file for j/stream/stage=0.oss: "));
  // An empty layer range can restore no stream.
  ctx.layer_range = {4, 4};
  auto empty_range = testing::stream_bytes({}, 4, kUri, ctx.dek);
  EXPECT_TRUE(decode(empty_range).error().message().ends_with("shard stream has no frames"));
}

TEST_F(StreamFixture, CacheIsFilledThenServesEvenAFileThatNoLongerDecodes) {
  ctx.use_artifact_cache = true;
  EventCapture cap;
  auto p = put(file);
  ASSERT_TRUE(decode_stream_file(stage, ctx, kUri, p, true, digest, false));
  auto entry = *qvaf_cache_path(ctx.cache_dir, digest.bytes);
  EXPECT_EQ(entry, ctx.cache_dir / "verified-v1" / (digest.to_hex() + ".qvaf"));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(fs::path(entry).replace_extension("partial")));
  EXPECT_EQ(fs::status(ctx.cache_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(stage.loaded.size(), 2u);
  EXPECT_EQ(values(stage.loaded[0], 0), values(blocks[0], 0));
  // Garbage after a good head: served from the entry, nothing decoded.
  auto broken = file;
  std::fill(broken.begin() + 4, broken.end(), 0xEE);
  put(broken);
  stage.loaded.clear();
  ASSERT_TRUE(decode_stream_file(stage, ctx, kUri, p, true, digest, false));
  EXPECT_EQ(stage.loaded.size(), 2u);
  EXPECT_EQ(cap.count("weights restored from decrypted QVAF cache (zero-copy, decrypt-once)"), 1u);
  // Not serving: the cache is not consulted.
  EXPECT_FALSE(decode_stream_file(stage, ctx, kUri, p, false, digest, false));
  // A truncated entry is removed with a warning and rewritten by the next decode.
  fs::resize_file(entry, fs::file_size(entry) / 2);
  put(file);
  ASSERT_TRUE(decode_stream_file(stage, ctx, kUri, p, true, digest, false));
  EXPECT_EQ(cap.count("removing an QVAF cache entry that does not open, to re-derive it"), 1u);
  EXPECT_TRUE(fs::exists(entry));
  put(broken);
  EXPECT_TRUE(decode_stream_file(stage, ctx, kUri, p, true, digest, false));
}

TEST_F(StreamFixture, GatewayDownloadIsHashedStagedAndRemoved) {
  testing::Gateway gw;
  auto a = testing::test_assign();
  a.checkpoint.gateway_url = gw.base();
  auto g =
      *checkpoint_ctx_of(a, testing::test_dek(), root.string(), {}, false, false, h.blocking());
  g.cache_dir = root / "cache";
  gw.set("/objects/j/stream/stage%3D0%2Eoss", std::string(file.begin(), file.end()));
  int fired = 0;
  auto hook = make_read_sized([&](uint64_t n) {
    EXPECT_EQ(n, file.size());
    ++fired;
  });
  auto r = h.run(restore_stream(stage, g, std::string(kUri), false, digest, hook));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stage.loaded.size(), 2u);
  EXPECT_EQ(fired, 1);
  ObjectDigest wrong = digest;
  wrong.bytes[0] ^= 1;
  stage.loads = 0;
  auto bad = h.run(restore_stream(stage, g, std::string(kUri), false, wrong, nullptr));
  EXPECT_EQ(bad.error().find<DigestRefused>()->kind, DigestRefused::Kind::kMismatch);
  EXPECT_EQ(stage.loads, 0);
  auto nf = h.run(restore_stream(stage, g, "j/absent.oss", false, digest, nullptr));
  EXPECT_EQ(nf.error().message(), "stage shard j/absent.oss: not found: j/absent.oss");
  for (auto& e : fs::directory_iterator(g.cache_dir)) EXPECT_NE(e.path().extension(), ".part");
}

}  // namespace
}  // namespace quorvane::node::checkpoint
