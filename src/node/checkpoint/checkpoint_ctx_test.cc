#include "node/checkpoint/checkpoint_ctx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "crypto/box.h"
#include "crypto/hash.h"
#include "crypto/sealed_shard.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::AsyncHarness;
using testing::Gateway;

std::vector<uint8_t> plain(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31);
  return v;
}

struct EnvGuard {
  explicit EnvGuard(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() { ::unsetenv(name_); }
  const char* name_;
};

TEST(Context, GatewayChoiceAndTokens) {
  AsyncHarness h;
  auto a = testing::test_assign();
  {
    EnvGuard env("QUORVANE_CHECKPOINT_GATEWAY_URL", "http://127.0.0.1:9/env");
    a.checkpoint.gateway_url = "http://127.0.0.1:9/policy";
    a.checkpoint.gateway_token = "tok";
    auto c = checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->gateway->base(), "http://127.0.0.1:9/policy");
    a.checkpoint.gateway_url.reset();
    auto e = checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->gateway->base(), "http://127.0.0.1:9/env");
    EXPECT_EQ(e->layer_range, a.stage.layer_range);
  }
  {
    EnvGuard env("QUORVANE_CHECKPOINT_GATEWAY_URL", "http://127.0.0.1:9/\xff");
    auto c = checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking());
    EXPECT_EQ(c.error().message(), "checkpoint gateway URL must be valid UTF-8");
  }
  EnvGuard unset("QUORVANE_CHECKPOINT_GATEWAY_URL", nullptr);
  auto none = checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->gateway);
  a.checkpoint.gateway_url = "http://example.com/gw";
  EXPECT_EQ(checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking())
                .error()
                .message(),
            "configure checkpoint gateway: store backend configure failed: checkpoint gateway must "
            "use HTTPS or loopback HTTP without a query");
  a.checkpoint.gateway_url = "https://gw.example";
  for (const char* bad : {"", "a b", "a\nb"}) {
    a.checkpoint.gateway_token = bad;
    auto c = checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("configure checkpoint gateway token: "));
  }
  a.checkpoint.gateway_token.reset();
  EXPECT_TRUE(checkpoint_ctx_of(a, testing::test_dek(), "/r", {}, false, false, h.blocking()));
}

TEST(Context, ServingContextUnwrapsTheJobKey) {
  AsyncHarness h;
  auto node = crypto::Keypair::generate();
  auto coord = crypto::Keypair::generate();
  auto a = testing::test_assign();
  EXPECT_FALSE(*serving_checkpoint_ctx(a, node, {}, false, false, h.blocking()));
  a.checkpoint.store_uri_prefix = "/objects";
  auto dek = testing::test_dek(9);
  auto w = crypto::wrap_dek_for(coord, node.public_key, dek);
  a.shard_key = protocol::ShardKeySubmitter{w->sender_public, w->nonce, w->wrapped};
  auto c = serving_checkpoint_ctx(a, node, {}, true, true, h.blocking());
  ASSERT_TRUE(c && *c) << c.error().message();
  EXPECT_TRUE((*c)->dek == dek);
  EXPECT_EQ((*c)->store_uri_prefix, "/objects");
  auto other = crypto::Keypair::generate();
  auto bad = serving_checkpoint_ctx(a, other, {}, true, true, h.blocking());
  EXPECT_EQ(bad.error().message(),
            "unwrap DEK: open failed (crypto_box) — tampered, wrong key, or wrong nonce");
  a.shard_key = protocol::ShardKeyThreshold{"shares"};
  EXPECT_EQ(serving_checkpoint_ctx(a, node, {}, true, true, h.blocking()).error().message(),
            "serving source refused: the job key is not wrapped to this node");
  a.shard_key = protocol::ShardKeySubmitter{};
  EXPECT_FALSE(*serving_checkpoint_ctx(a, node, {}, true, true, h.blocking()));
}

TEST(SealedObject, PartsDigestAndKeyBinding) {
  auto dek = testing::test_dek();
  auto s = Sealed::seal_in_place(dek.bytes(), "j/a.bin", plain(1000));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->parts.size(), 3u);
  EXPECT_EQ(s->parts[0].size(), 30u);
  EXPECT_EQ(s->parts[1].size(), 1000u);
  EXPECT_EQ(s->parts[2].size(), 16u);
  std::vector<uint8_t> flat;
  for (auto& p : s->parts) flat.insert(flat.end(), p.begin(), p.end());
  EXPECT_EQ(s->digest().bytes, crypto::sha256(flat));
  EXPECT_EQ(*crypto::open_shard(dek.bytes(), crypto::bytes_of("j/a.bin"), flat), plain(1000));
  EXPECT_FALSE(crypto::open_shard(dek.bytes(), crypto::bytes_of("j/b.bin"), flat));
  auto job = testing::test_assign().job_id;
  EXPECT_EQ(checkpoint_key(job, "best", 3, 1, 2, true),
            job.to_string() + "/adapters/best/v=3/stage=1/replica=2.bin");
}

TEST(SealedObject, LocalWriteReceiptAndReadBack) {
  AsyncHarness h;
  auto root = store::testing::temp_dir("ckroot");
  auto [tx, rx] = node::make_chan<protocol::TrainMsg>();
  auto ctx = testing::local_ctx(h, root, root / "cache", tx);
  std::vector<std::string> seen;
  WriteObserver obs = [&](const WriteProgress& p) {
    seen.push_back(std::holds_alternative<ProgressPut>(p) ? "put" : "returned");
  };
  protocol::JobId job = testing::test_assign().job_id;
  auto sealed = *Sealed::seal_in_place(ctx.dek.bytes(), "j/w.bin", plain(5000));
  ObjectDigest sib;
  sib.bytes.fill(4);
  auto d = h.run(ctx.put_sealed(std::move(sealed), "j/w.bin", obs, job, 3, 1, sib));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"put", "returned"}));
  auto stored = fs::file_size(root / "j/w.bin");
  EXPECT_EQ(stored, 5046u);
  auto msg = rx.try_recv();
  ASSERT_TRUE(msg);
  const auto& r = std::get<protocol::msg::ObjectWritten>(*msg).payload;
  EXPECT_EQ(r.uri, "j/w.bin");
  EXPECT_EQ(r.digest, *d);
  EXPECT_EQ(r.len, 5046u);
  EXPECT_EQ(r.stage_index, 3u);
  EXPECT_EQ(r.replica_index, 1u);
  EXPECT_EQ(r.sibling, sib);
  EXPECT_EQ(r.job_id, job);

  protocol::ShardObject obj{"j/w.bin", ObjectFormat::kSealed, *d};
  int fired = 0;
  auto hook = make_read_sized([&](uint64_t n) {
    EXPECT_EQ(n, 5046u);
    ++fired;
  });
  auto back = h.run(read_sealed(*d, "weight shard", hook, ctx, obj, false));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->plain, plain(5000));
  EXPECT_EQ(back->sealed_bytes, 5046u);
  EXPECT_EQ(fired, 1);

  // A digest that differs is refused and nothing is decrypted.
  ObjectDigest wrong = *d;
  wrong.bytes[0] ^= 1;
  auto mism = h.run(read_sealed(wrong, "weight shard", nullptr, ctx, obj, false));
  ASSERT_TRUE(mism.error().find<DigestRefused>());
  EXPECT_EQ(mism.error().find<DigestRefused>()->kind, DigestRefused::Kind::kMismatch);
  // The same bytes under another key do not open.
  fs::copy_file(root / "j/w.bin", root / "j/moved.bin");
  protocol::ShardObject moved{"j/moved.bin", ObjectFormat::kSealed, *d};
  EXPECT_EQ(h.run(read_sealed(*d, "weight shard", nullptr, ctx, moved, false)).error().message(),
            "weight shard open j/moved.bin: open failed (crypto_box) — tampered, wrong key, or "
            "wrong nonce");
  // A declared stream is refused before any input.
  protocol::ShardObject stream{"j/none.bin", ObjectFormat::kSealedStream, *d};
  auto unsup = h.run(read_sealed(*d, "LoRA adapter", nullptr, ctx, stream, false));
  EXPECT_TRUE(unsup.error().find<UnsupportedObjectFormat>());
  protocol::ShardObject missing{"j/none.bin", ObjectFormat::kSealed, *d};
  auto nf = h.run(read_sealed(*d, "weight shard", nullptr, ctx, missing, false));
  EXPECT_EQ(nf.error().message(), "weight shard get j/none.bin: not found: j/none.bin");
  testing::write_file(root / "j/plain.bin", std::vector<uint8_t>{'Q', 'V', 'A', '1', 0});
  protocol::ShardObject pl{"j/plain.bin", ObjectFormat::kSealed, *d};
  EXPECT_TRUE(h.run(read_sealed(*d, "weight shard", nullptr, ctx, pl, false))
                  .error()
                  .find<FormatMismatch>());
  fs::remove_all(root);
}

TEST(SealedObject, NoSenderSendsNothingAndClosedChannelFailsTheWrite) {
  AsyncHarness h;
  auto root = store::testing::temp_dir("ckrcpt");
  auto quiet = testing::local_ctx(h, root, root / "cache");
  auto s1 = *Sealed::seal_in_place(quiet.dek.bytes(), "j/a.bin", plain(10));
  EXPECT_TRUE(h.run(quiet.put_sealed(std::move(s1), "j/a.bin", nullptr, {}, 0, 0, {})));

  EventCapture cap;
  std::optional<CoordinatorTx> tx;
  {
    auto [t, rx] = node::make_chan<protocol::TrainMsg>();
    tx = t;
  }  // the receiver is gone: the coordinator link closed
  auto ctx = testing::local_ctx(h, root, root / "cache", tx);
  auto s2 = *Sealed::seal_in_place(ctx.dek.bytes(), "j/b.bin", plain(10));
  auto r = h.run(ctx.put_sealed(std::move(s2), "j/b.bin", nullptr, {}, 0, 0, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "put j/b.bin: write receipt not sent: coordinator channel closed");
  EXPECT_EQ(cap.count("write receipt not sent: coordinator channel closed"), 1u);
  EXPECT_TRUE(fs::exists(root / "j/b.bin"));

  // A failed store call is reported after Put and Returned, like a good one.
  std::vector<int> seen;
  WriteObserver obs = [&](const WriteProgress& p) { seen.push_back(static_cast<int>(p.index())); };
  Sealed empty;
  auto bad = h.run(quiet.put_sealed(std::move(empty), "a//b", obs, {}, 0, 0, {}));
  EXPECT_EQ(bad.error().message(), "put a//b: uri a//b escapes the store root");
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  Sealed none;
  EXPECT_TRUE(h.run(quiet.put_sealed(std::move(none), "j/zero.bin", nullptr, {}, 0, 0, {})));
  EXPECT_EQ(fs::file_size(root / "j/zero.bin"), 0u);
  fs::remove_all(root);
}

TEST(SealedObject, GatewayRoundTripInMemoryAndStaged) {
  AsyncHarness h;
  Gateway gw;
  auto root = store::testing::temp_dir("ckgw");
  auto a = testing::test_assign();
  a.checkpoint.gateway_url = gw.base();
  a.checkpoint.gateway_token = "secret";
  auto [tx, rx] = node::make_chan<protocol::TrainMsg>();
  auto ctx =
      *checkpoint_ctx_of(a, testing::test_dek(), root.string(), tx, false, false, h.blocking());
  ctx.cache_dir = root / "cache";
  auto sealed = *Sealed::seal_in_place(ctx.dek.bytes(), "j/g.bin", plain(70000));
  auto d = h.run(ctx.put_sealed(std::move(sealed), "j/g.bin", nullptr, a.job_id, 0, 0, {}));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(gw.object("/objects/j/g%2Ebin").size(), 70046u);
  protocol::ShardObject obj{"j/g.bin", ObjectFormat::kSealed, *d};
  for (bool in_memory : {true, false}) {
    auto back = h.run(read_sealed(*d, "weight shard", nullptr, ctx, obj, in_memory));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->plain, plain(70000));
  }
  // The staging file is gone after the read, and the staging directory is private.
  size_t left = 0;
  for (auto& e : fs::directory_iterator(root / "cache")) left += e.path().extension() == ".part";
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(fs::status(root / "cache").permissions() & fs::perms::all, fs::perms::owner_all);
  auto nf = h.run(read_sealed(*d, "weight shard", nullptr, ctx,
                              protocol::ShardObject{"j/x.bin", ObjectFormat::kSealed, *d}, true));
  EXPECT_EQ(nf.error().find<store::StoreError>()->kind, store::StoreError::Kind::kNotFound);
  fs::remove_all(root);
}

TEST(Digests, RecordedAndVerified) {
  protocol::ShardObject o{"u", ObjectFormat::kSealed, std::nullopt};
  EXPECT_EQ(recorded_digest(o, kKindWeightShard).error().find<DigestRefused>()->kind,
            DigestRefused::Kind::kMissing);
  o.expected = ObjectDigest{};
  EXPECT_EQ(recorded_digest(o, kKindWeightShard).error().find<DigestRefused>()->kind,
            DigestRefused::Kind::kPlaceholder);
  o.expected->bytes[31] = 1;
  EXPECT_EQ(*recorded_digest(o, kKindWeightShard), *o.expected);
  EXPECT_TRUE(verify_digest("u", kKindWeightShard, *o.expected, *o.expected));
}

boost::asio::awaitable<CkptResult<int>> slow(std::chrono::milliseconds d, bool ok) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
  if (!ok) co_return fail_text("read failed");
  co_return 7;
}

TEST(Deadlines, WithinBudget) {
  AsyncHarness h;
  using namespace std::chrono_literals;
  auto now = [] { return std::chrono::steady_clock::now(); };
  EXPECT_EQ(*h.run(within_budget<int>("m", std::nullopt, slow(1ms, true))), 7);
  EXPECT_EQ(*h.run(within_budget<int>("m", now() + 5s, slow(1ms, true))), 7);
  EXPECT_EQ(h.run(within_budget<int>("restore", now() + 5ms, slow(2s, true))).error().message(),
            "budget exceeded before restore");
  // Already at the deadline when the read completes: still refused.
  EXPECT_TRUE(
      h.run(within_budget<int>("m", now(), slow(0ms, true))).error().find<BudgetExceeded>());
  EXPECT_EQ(h.run(within_budget<int>("m", now() + 5s, slow(1ms, false))).error().message(),
            "read failed");
}

}  // namespace
}  // namespace quorvane::node::checkpoint
