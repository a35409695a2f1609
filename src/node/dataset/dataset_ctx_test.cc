#include "node/dataset/dataset_ctx.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "base/le_bytes.h"
#include "models/arch_spec.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("qv_dataset_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

std::vector<uint16_t> tokens(size_t n, uint16_t vocab) {
  std::vector<uint16_t> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<uint16_t>((i * 7 + 3) % vocab);
  return t;
}

std::string arch_json() {
  models::ArchSpec spec;
  spec.vocab_size = 256;
  return *spec.to_json();
}

protocol::MeshAssign corpus_assign(std::string uri, std::optional<std::string> val = std::nullopt) {
  auto a = protocol::MeshAssign::defaults();
  a.model.arch_spec_json = arch_json();
  protocol::DataCorpus c;
  c.shard_uri = std::move(uri);
  c.batch = 2;
  c.seq_len = 4;
  c.val_shard_uri = std::move(val);
  a.data = c;
  return a;
}

uint32_t toy_vocab() { return 256; }

TEST(DatasetRoot, ResolvesOnlyInsideTheRoot) {
  TempDir d;
  fs::create_directories(d.path / "ds" / "sub");
  fs::create_directories(d.path / "ds2");
  std::ofstream(d.path / "ds" / "sub" / "a.bin") << "x";
  std::ofstream(d.path / "ds2" / "b.bin") << "x";
  fs::create_symlink(d.path / "ds2" / "b.bin", d.path / "ds" / "link.bin");
  DatasetRoot root{d.path / "ds"};
  const std::string base = "file://" + (d.path / "ds").string();
  EXPECT_EQ(*root.resolve(base), fs::canonical(d.path / "ds"));
  EXPECT_EQ(*root.resolve(base + "/sub/a.bin"), fs::canonical(d.path / "ds/sub/a.bin"));
  EXPECT_EQ(*root.resolve(base + "/sub/../sub/a.bin"), fs::canonical(d.path / "ds/sub/a.bin"));
  const std::string outside = "data shard is not inside this node's dataset root";
  EXPECT_EQ(root.resolve(base + "/../ds2/b.bin").error(), outside);
  EXPECT_EQ(root.resolve("file://" + (d.path / "ds2" / "b.bin").string()).error(), outside);
  EXPECT_EQ(root.resolve(base + "/link.bin").error(), outside);
  EXPECT_EQ(root.resolve(base + "/missing.bin").error(), outside);
  EXPECT_EQ(root.resolve("s3://bucket/x").error(), "data shard URI is not node-local");
  EXPECT_EQ(root.resolve("file:/").error(), "data shard URI is not node-local");
}

TEST(DatasetCtx, PredictableSeedQueries) {
  EXPECT_EQ(*predictable_query_seed(""), 0u);
  EXPECT_EQ(*predictable_query_seed("seed=1&seed=2"), 2u);
  EXPECT_EQ(*predictable_query_seed("x=1&seed=+7"), 7u);
  EXPECT_EQ(*predictable_query_seed("seed=18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(
      predictable_query_seed("seed=").error(),
      "synthetic://predictable seed=\"\" is not a u64: cannot parse integer from empty string");
  EXPECT_EQ(predictable_query_seed("seed=-1").error(),
            "synthetic://predictable seed=\"-1\" is not a u64: invalid digit found in string");
  EXPECT_EQ(predictable_query_seed("seed=+").error(),
            "synthetic://predictable seed=\"+\" is not a u64: invalid digit found in string");
  EXPECT_EQ(predictable_query_seed("seed=18446744073709551616").error(),
            "synthetic://predictable seed=\"18446744073709551616\" is not a u64: number too large "
            "to fit in target type");
  // The first bad part fails even when a later one is good.
  EXPECT_FALSE(predictable_query_seed("seed=x&seed=3"));
}

TEST(DatasetCtx, PredictableCorpusAndItsHeldOutValidationStream) {
  TempDir d;
  auto opened = DatasetCtx::open(corpus_assign("synthetic://predictable?seed=5"), {d.path});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->has_value());
  DatasetCtx& ctx = **opened;
  EXPECT_TRUE(ctx.has_val());
  EXPECT_EQ(ctx.tokens_per_batch(), 8u);
  auto train = ctx.next();
  auto val = ctx.next_val();
  ASSERT_TRUE(train && val && *val);
  auto same_train = Predictable::create(5, 2, 4, toy_vocab());
  auto same_val = Predictable::create(5 ^ 0x56414C5F53454544ull, 2, 4, toy_vocab());
  EXPECT_EQ(*train, *(*same_train)->next());
  EXPECT_EQ(**val, *(*same_val)->next());
  EXPECT_NE(train->inputs, (*val)->inputs);
  for (size_t i = 0; i < train->inputs.size(); ++i) {
    EXPECT_EQ(train->targets[i], (train->inputs[i] + 1) % toy_vocab());
  }
}

TEST(DatasetCtx, OpeningRefusals) {
  TempDir d;
  DatasetRoot root{d.path};
  ASSERT_TRUE(write_token_shard(d.path / "a.bin", tokens(100, 50)));
  const std::string file = "file://" + (d.path / "a.bin").string();
  struct Case {
    protocol::MeshAssign assign;
    std::string error;
  };
  auto zero_batch = corpus_assign("synthetic://predictable?seed=1");
  std::get<protocol::DataCorpus>(zero_batch.data).batch = 0;
  const std::vector<Case> cases = {
      {corpus_assign("synthetic://predictable"),
       "unknown shard_uri scheme for GPT-2 path: synthetic://predictable"},
      {corpus_assign("synthetic://predictable?seed=1", std::string("s3://x")),
       "unknown val_shard_uri scheme: s3://x"},
      {zero_batch, "predictable stream: invalid dataset configuration: batch must be non-zero"},
      {corpus_assign(file, "file://" + (d.path / "." / "a.bin").string()),
       "validation corpus is not held out: the declared validation shard resolves to the "
       "training shard"},
      {corpus_assign(file, file),
       "validation corpus is not held out: the declared validation "
       "corpus is the training corpus"},
      {corpus_assign("file:///etc/passwd"), "data shard is not inside this node's dataset root"},
  };
  for (const auto& c : cases) {
    auto r = DatasetCtx::open(c.assign, root);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // A shard that does not hold the vocab's ids is refused with the uniform text.
  ASSERT_TRUE(write_token_shard(d.path / "big.bin", std::vector<uint16_t>(100, 60000)));
  auto bad = DatasetCtx::open(corpus_assign("file://" + (d.path / "big.bin").string()), root);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the assigned training corpus could not be opened");
  // No model description or no corpus: no dataset, not an error.
  auto none = corpus_assign(file);
  none.model.arch_spec_json.reset();
  EXPECT_FALSE(DatasetCtx::open(none, root)->has_value());
}

TEST(TokenShard, HeaderChecksAndReplicaWindows) {
  TempDir d;
  const auto p = d.path / "s.bin";
  ASSERT_TRUE(write_token_shard(p, tokens(40, 30)));
  auto r0 = FineWebShard::open_replica_inner(p, 2, 4, 30, 0, 2, true);
  auto r1 = FineWebShard::open_replica_inner(p, 2, 4, 30, 1, 2, true);
  ASSERT_TRUE(r0 && r1);
  auto a = (*r0)->next();
  auto b = (*r1)->next();
  EXPECT_EQ(a->inputs[0], tokens(40, 30)[0]);
  EXPECT_EQ(b->inputs[0], tokens(40, 30)[20]);
  EXPECT_EQ(a->targets[0], tokens(40, 30)[1]);
  // 20 tokens hold two draws of 8 (+1); the third starts over.
  (void)(*r0)->next();
  EXPECT_EQ((*r0)->next()->inputs, a->inputs);

  auto patch = [&](size_t offset, uint32_t value) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    uint8_t b4[4];
    store_le(b4, value);
    f.write(reinterpret_cast<const char*>(b4), 4);
  };
  struct Case {
    size_t offset;
    uint32_t value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, 1, "malformed or unusable shard: bad shard magic (expected modded-nanogpt 20240520)"},
      {4, 2, "malformed or unusable shard: unsupported shard version (expected 1)"},
      {8, 0xffffffff, "malformed or unusable shard: shard header declares a negative token count"},
      {12, 1, "malformed or unusable shard: shard header padding must be zero"},
      {8, 41, "malformed or unusable shard: shard byte length does not match header token count"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_token_shard(p, tokens(40, 30)));
    patch(c.offset, c.value);
    auto r = FineWebShard::open_replica_inner(p, 2, 4, 30, 0, 1, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  ASSERT_TRUE(write_token_shard(p, tokens(40, 30)));
  EXPECT_EQ(FineWebShard::open_replica_inner(p, 2, 4, 29, 0, 1, true).error().message(),
            "malformed or unusable shard: shard token id is outside the configured vocab");
  EXPECT_EQ(FineWebShard::open_replica_inner(p, 2, 4, 30, 2, 2, true).error().message(),
            "invalid dataset configuration: replica_index must be < num_replicas");
  EXPECT_EQ(FineWebShard::open_replica_inner(p, 4, 4, 30, 0, 3, true).error().message(),
            "malformed or unusable shard: shard window (num_tokens / num_replicas) has fewer "
            "tokens than batch * seq_len + 1");
  ASSERT_TRUE(write_token_shard(p, std::vector<uint16_t>(5000, 3)));
  EXPECT_FALSE(FineWebShard::open_replica_inner(p, 2, 4, 30, 0, 1, true));
  EXPECT_TRUE(FineWebShard::open_replica_inner(p, 2, 4, 30, 0, 1, false));
}

TEST(TokenShard, DirectoriesReadEveryShardAndRefuseLinks) {
  TempDir d;
  EXPECT_EQ(MultiShardReader::open_dir(d.path, 1, 2, 30, 0, 1).error().message(),
            "invalid dataset configuration: no .bin shards in the dataset directory");
  ASSERT_TRUE(write_token_shard(d.path / "0.bin", std::vector<uint16_t>(5, 1)));
  ASSERT_TRUE(write_token_shard(d.path / "1.bin", std::vector<uint16_t>(5, 2)));
  auto r = MultiShardReader::open_dir(d.path, 1, 2, 30, 0, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->next()->inputs[0], 1u);
  EXPECT_EQ((*r)->next()->inputs[0], 1u);
  EXPECT_EQ((*r)->next()->inputs[0], 2u);
  fs::create_symlink(d.path / "1.bin", d.path / "2.bin");
  EXPECT_EQ(MultiShardReader::open_dir(d.path, 1, 2, 30, 0, 1).error().message(),
            "shard 2 of the dataset directory is a symbolic link");
}

TEST(DatasetCtx, ReplayHandsBatchesOutAgainInTheirFirstOrder) {
  TempDir d;
  auto ctx =
      std::move(**DatasetCtx::open(corpus_assign("synthetic://predictable?seed=9"), {d.path}));
  ctx.recording.emplace();
  auto t1 = *ctx.next();
  auto v1 = **ctx.next_val();
  auto t2 = *ctx.next();
  ctx.restart();
  EXPECT_EQ(*ctx.next(), t1);
  EXPECT_EQ(*ctx.next(), t2);
  EXPECT_EQ(**ctx.next_val(), v1);
  ctx.restart();  // recorded again: a second restart replays the same
  EXPECT_EQ(*ctx.next(), t1);
  auto fresh = *ctx.next();
  auto fresh2 = *ctx.next();
  EXPECT_EQ(fresh, t2);
  EXPECT_NE(fresh2, t2);
  // Without a validation corpus next_val answers nothing.
  ASSERT_TRUE(write_token_shard(d.path / "a.bin", tokens(100, 50)));
  auto file = std::move(
      **DatasetCtx::open(corpus_assign("file://" + (d.path / "a.bin").string()), {d.path}));
  EXPECT_FALSE(file.has_val());
  EXPECT_FALSE(file.next_val()->has_value());
}

TEST(DatasetCtx, TheSkipRunsInTheBackgroundAndIsJoinedBeforeTheFirstDraw) {
  TempDir d;
  asio::io_context ioc;
  auto a = corpus_assign("synthetic://predictable?seed=3");
  a.start_step = 5;
  a.optimizer.grad_accum = 2;
  a.schedule.eval_every = 2;
  auto opened = DatasetCtx::open_for_tenure(a, {d.path}, StageKind::kFirst, ioc.get_executor());
  ASSERT_TRUE(opened && *opened);
  DatasetCtx& ctx = **opened;
  EXPECT_TRUE(ctx.skip_pending());
  EXPECT_EQ(ctx.next().error(), "dataset read before its skip was joined");
  EXPECT_EQ(ctx.next_val().error(), "dataset read before its skip was joined");
  std::optional<std::expected<std::optional<SkipReport>, std::string>> joined;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { joined = co_await ctx.join_skip(a, 0); },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(joined && joined->has_value() && **joined);
  EXPECT_EQ((**joined)->train_draws, 10u);
  EXPECT_EQ((**joined)->val_draws, 3u);
  // The next draws are the 11th training and 4th validation batches.
  auto reference = *Predictable::create(3, 2, 4, toy_vocab());
  for (int i = 0; i < 10; ++i) (void)reference->next();
  EXPECT_EQ(*ctx.next(), *reference->next());
  auto val_ref = *Predictable::create(3 ^ 0x56414C5F53454544ull, 2, 4, toy_vocab());
  for (int i = 0; i < 3; ++i) (void)val_ref->next();
  EXPECT_EQ(**ctx.next_val(), *val_ref->next());

  // Middle stages and start step 0 skip nothing; the overflow is refused.
  EXPECT_FALSE((*DatasetCtx::open_for_tenure(a, {d.path}, StageKind::kMiddle, ioc.get_executor()))
                   ->skip_pending());
  a.start_step = 0;
  EXPECT_FALSE((*DatasetCtx::open_for_tenure(a, {d.path}, StageKind::kLast, ioc.get_executor()))
                   ->skip_pending());
  a.start_step = ~uint64_t{0};
  EXPECT_EQ(DatasetCtx::open_for_tenure(a, {d.path}, StageKind::kSolo, ioc.get_executor()).error(),
            "start_step 18446744073709551615 × grad_accum 2 overflows the reader skip");
}

}  // namespace
}  // namespace quorvane::node
