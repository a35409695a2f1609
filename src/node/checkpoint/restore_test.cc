#include "node/checkpoint/restore.h"

#include <gtest/gtest.h>

#include "backend/artifact/artifact_writer.h"
#include "crypto/hash.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/serving_cache.h"
#include "node/checkpoint/tenure_restore.h"
#include "node/checkpoint/test_util.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;
using F = ObjectFormat;
using testing::AsyncHarness;

ObjectDigest zero() { return ObjectDigest{}; }

struct RestoreFixture : ::testing::Test {
  AsyncHarness h;
  fs::path root = store::testing::temp_dir("ckrestore");
  CheckpointCtx ctx = testing::local_ctx(h, root, root / "cache");
  testing::RecordingStage stage;
  ~RestoreFixture() override { fs::remove_all(root); }

  // Stores `plain` sealed under `key`; the object as an assignment names it.
  protocol::ShardObject sealed(const std::string& key, std::vector<uint8_t> plain) {
    auto s = *Sealed::seal_in_place(ctx.dek.bytes(), key, std::move(plain));
    auto d = h.run(ctx.put_sealed(std::move(s), key, nullptr, {}, 0, 0, {}));
    return {key, F::kSealed, *d};
  }
  std::string kind_of(const CkptResult<void>& r) {
    return std::string(restore_refusal_kind(r.error()));
  }
};

TEST_F(RestoreFixture, SealedWeightAndAdapter) {
  EventCapture cap;
  auto w = sealed("j/stage=0/replica=0/epoch=0/step=1.bin", std::vector<uint8_t>(64, 5));
  int fired = 0;
  auto hook = make_read_sized([&](uint64_t) { ++fired; });
  ASSERT_TRUE(h.run(restore_from_store_within(stage, ctx, w, std::nullopt, hook, false, false)));
  EXPECT_EQ(stage.restored, std::vector<uint8_t>(64, 5));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cap.events().back().field("digest"), w.expected->to_hex());
  auto a = sealed("j/adapters/x/v=1/stage=0/replica=0.bin", std::vector<uint8_t>(8, 1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(h.run(restore_from_store_within(stage, ctx, a, deadline, nullptr, true, false)));
  EXPECT_EQ(stage.lora_restored, std::vector<uint8_t>(8, 1));
  stage.fail_restore = true;
  EXPECT_EQ(h.run(restore_from_store(stage, ctx, w, false, false)).error().message(),
            "restore_shard: backend i/o: refused by test");
}

TEST_F(RestoreFixture, RefusalsBeforeAnyRead) {
  protocol::ShardObject absent{"j/none.bin", F::kSealed, zero()};
  auto r = h.run(restore_from_store(stage, ctx, absent, false, false));
  EXPECT_EQ(kind_of(r), "digest_placeholder");
  EXPECT_EQ(
      r.error().message(),
      "store object j/none.bin (a weight shard) carries a placeholder digest; it is not read");
  absent.expected.reset();
  auto lora = h.run(restore_from_store(stage, ctx, absent, true, false));
  EXPECT_EQ(lora.error().find<DigestRefused>()->object_kind, "LoRA adapter");
  // lora_only leaves the format to the sealed read.
  protocol::ShardObject stream_adapter{"j/a.oss", F::kSealedStream, ObjectDigest{{1}}};
  EXPECT_EQ(kind_of(h.run(restore_from_store(stage, ctx, stream_adapter, true, false))),
            "unsupported_format");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (F f : {F::kSealedStream, F::kPlaintextArtifact}) {
    protocol::ShardObject o{"j/w.bin", f, ObjectDigest{{1}}};
    auto b = h.run(restore_from_store_within(stage, ctx, o, deadline, nullptr, false, false));
    EXPECT_EQ(b.error().message(),
              "weight shard j/w.bin: a budgeted load reads only a sealed "
              "object, not " +
                  std::string(format_name(f)));
  }
  protocol::ShardObject missing{"j/gone.bin", F::kSealed, ObjectDigest{{1}}};
  EXPECT_EQ(kind_of(h.run(restore_from_store(stage, ctx, missing, false, false))), "not_found");
  EXPECT_EQ(stage.restores, 0);
}

TEST_F(RestoreFixture, StreamWithoutDeadlineAndCache) {
  auto blocks = testing::test_blocks(2);
  std::string uri = "j/import/stage=0/replica=0.bin";
  auto file = testing::stream_bytes(blocks, 2, uri, ctx.dek);
  testing::write_file(root / uri, file);
  protocol::ShardObject o{uri, F::kSealedStream, ObjectDigest::from_bytes(crypto::sha256(file))};
  ASSERT_TRUE(h.run(restore_from_store(stage, ctx, o, false, false)));
  EXPECT_EQ(stage.loaded.size(), 2u);
  auto a = testing::test_assign();
  a.stage.layer_range = {2, 4};
  protocol::ShardObject imp{store::import_shard_uri(a.job_id.to_string(), 0, 0), F::kSealedStream,
                            std::nullopt};
  EXPECT_TRUE(is_fresh_import(a, imp));
  a.epoch = 1;
  EXPECT_FALSE(is_fresh_import(a, imp));
  a.epoch = 0;
  imp.format = F::kSealed;
  EXPECT_FALSE(is_fresh_import(a, imp));
  imp = {store::import_shard_uri(a.job_id.to_string(), 1, 0), F::kSealedStream, std::nullopt};
  EXPECT_FALSE(is_fresh_import(a, imp));
}

TEST_F(RestoreFixture, PlaintextArtifacts) {
  auto blocks = testing::test_blocks(2);
  auto w = backend::artifact::ArtifactWriter<backend::artifact::VectorSink>::begin({}, "{}");
  for (uint32_t b = 0; b < 2; ++b)
    for (const auto& t : blocks[b].tensors)
      ASSERT_TRUE(w->write_tensor(backend::artifact::TensorSpec::of(b, t),
                                  backend::artifact::artifact_bytes(t.payload).bytes()));
  auto [sink, hash] = *std::move(*w).finish(2);
  testing::write_file(root / "j/plain.qvaf", sink.bytes);
  ObjectDigest content;
  std::copy(sink.bytes.end() - 32, sink.bytes.end(), content.bytes.begin());
  protocol::ShardObject o{"j/plain.qvaf", F::kPlaintextArtifact, content};
  auto refused = h.run(restore_from_store(stage, ctx, o, false, false));
  EXPECT_EQ(kind_of(refused), "plaintext_refused");
  EXPECT_EQ(refused.error().find<PlaintextRefused>()->kind, PlaintextRefused::Kind::kNotOptedIn);
  ctx.allow_plaintext = true;
  EventCapture cap;
  ASSERT_TRUE(h.run(restore_from_store(stage, ctx, o, false, false)));
  EXPECT_EQ(stage.loaded.size(), 2u);
  EXPECT_EQ(cap.count("weights restored from mmap artifact (zero-copy)"), 1u);
  o.expected->bytes[0] ^= 1;
  auto mism = h.run(restore_from_store(stage, ctx, o, false, false));
  EXPECT_EQ(mism.error().find<DigestRefused>()->object_kind, "plaintext artifact");
  testing::Gateway gw;
  auto a = testing::test_assign();
  a.checkpoint.gateway_url = gw.base();
  auto g = *checkpoint_ctx_of(a, testing::test_dek(), root.string(), {}, true, false, h.blocking());
  EXPECT_EQ(
      h.run(restore_from_store(stage, g, o, false, false)).error().find<PlaintextRefused>()->kind,
      PlaintextRefused::Kind::kRemoteStore);
  g.allow_plaintext = false;
  EXPECT_EQ(
      h.run(restore_from_store(stage, g, o, false, false)).error().find<PlaintextRefused>()->kind,
      PlaintextRefused::Kind::kNotOptedIn);
}

TEST(Preflight, UndecidableRestores) {
  protocol::ShardObject w{"j/stage=0/replica=0/epoch=1/step=2.bin", F::kSealed, ObjectDigest{{1}}};
  protocol::ShardObject ad{"j/adapters/a/v=1/stage=0/replica=0.bin", F::kSealedStream,
                           ObjectDigest{{1}}};
  using RS = protocol::ReducerSibling;
  auto kind = [](const CkptResult<void>& r) {
    return r ? std::string("ok") : std::string(restore_refusal_kind(r.error()));
  };
  EXPECT_EQ(kind(refuse_undecidable_restore(w, std::nullopt, std::nullopt)), "sibling_undecided");
  EXPECT_EQ(kind(refuse_undecidable_restore(w, std::nullopt, RS(protocol::SiblingAbsent{}))), "ok");
  auto zero_sib = refuse_undecidable_restore(w, std::nullopt, RS(ObjectDigest{}));
  EXPECT_EQ(zero_sib.error().find<DigestRefused>()->uri, w.uri + ".reducer");
  EXPECT_EQ(zero_sib.error().find<DigestRefused>()->object_kind, "reducer state");
  // An adapter beside the weight: the sibling decision is not consulted.
  EXPECT_EQ(kind(refuse_undecidable_restore(w, ad, std::nullopt)), "unsupported_format");
  ad.format = F::kSealed;
  EXPECT_EQ(kind(refuse_undecidable_restore(w, ad, std::nullopt)), "ok");
  // A weight under /adapters/ is itself an adapter.
  ad.format = F::kSealedStream;
  EXPECT_EQ(kind(refuse_undecidable_restore(ad, std::nullopt, std::nullopt)), "unsupported_format");
  w.expected.reset();
  EXPECT_EQ(kind(refuse_undecidable_restore(w, std::nullopt, RS(protocol::SiblingAbsent{}))),
            "digest_missing");
}

TEST(Classification, KindWords) {
  EXPECT_EQ(restore_refusal_kind(CkptError(store::StoreError::backend("get", "x")).wrap("a")),
            "other");
  EXPECT_EQ(restore_refusal_kind(CkptError(store::StoreError::not_found("k")).wrap("a")),
            "not_found");
  EXPECT_EQ(restore_refusal_kind(CkptError(SiblingRefused{SiblingRefused::Kind::kMissing, "k"})),
            "sibling_missing");
  EXPECT_EQ(restore_refusal_kind(CkptError(FormatMismatch{"k", F::kSealed, std::nullopt})),
            "format_mismatch");
  EXPECT_EQ(restore_refusal_kind(CkptError::text("x")), "other");
  auto marked = CkptError(DigestRefused::missing("k", kKindWeightShard)).mark_restore_failed();
  EXPECT_TRUE(marked.restore_failed());
  EXPECT_TRUE(marked.message().starts_with("handoff restore failed: "));
  EXPECT_EQ(restore_refusal_kind(marked), "digest_missing");
}

TEST(ClientLoads, LoadTarget) {
  protocol::JobId job;
  std::string j = job.to_string();
  auto t = [&](std::string uri, F f = F::kSealed, uint32_t stage = 0) {
    return load_target(protocol::ShardObject{std::move(uri), f, std::nullopt}, job, stage);
  };
  auto ok = t(store::named_shard_uri(j, true, "best", 7, 0, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 7u);
  EXPECT_TRUE(ok->adapter);
  using K = LoadObjectRefused::Kind;
  auto kind = [](const CkptResult<LoadTarget>& r) {
    return r.error().find<LoadObjectRefused>()->kind;
  };
  EXPECT_EQ(kind(t(j + "/stage=0/replica=0/epoch=1/step=2.bin")), K::kNotAVersionedSave);
  EXPECT_EQ(kind(t(store::resume_shard_uri(j, false, 1, 2, 0, 0))), K::kNotAVersionedSave);
  EXPECT_EQ(kind(t(store::named_shard_uri(j, false, "b", 1, 0, 0) + ".reducer")),
            K::kNotAVersionedSave);
  EXPECT_EQ(kind(t(store::named_shard_uri(protocol::JobId().to_string(), false, "b", 1, 0, 0))),
            K::kOtherJob);
  auto other = t(store::named_shard_uri(j, false, "b", 1, 3, 0));
  EXPECT_EQ(other.error().message(), "the load's object is stage 3's, not this node's stage 0");
  EXPECT_EQ(t(store::named_shard_uri(j, false, "b", 1, 0, 0), F::kSealedStream).error().message(),
            "the load's object is declared SealedStream, not a sealed object");
}

TEST_F(RestoreFixture, ReducerStateAndAssignmentRestoreWithMark) {
  auto a = testing::test_assign(0, 0);
  std::string wkey = checkpoint_flush_key(a.job_id, 0, 0, 0, 40);
  auto w = sealed(wkey, std::vector<uint8_t>(32, 6));
  // Present but absent from the store: sibling_missing, and the weight is not restored.
  a.stage.param_shard = w;
  a.stage.param_reducer = protocol::ReducerSibling(ObjectDigest{{3}});
  auto missing = h.run(restore_assigned_and_mark(stage, ctx, a, nullptr));
  EXPECT_EQ(missing.error().message(),
            "reducer-state sibling " + wkey +
                ".reducer is recorded with its weight but is not in the store");
  EXPECT_EQ(stage.restores, 0);
  auto sib = sealed(wkey + ".reducer", std::vector<uint8_t>{1, 2, 3});
  a.stage.param_reducer = protocol::ReducerSibling(*sib.expected);
  a.start_step = 41;
  auto state = h.run(restore_assigned_and_mark(stage, ctx, a, nullptr));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(stage.restored, std::vector<uint8_t>(32, 6));
  // The restored state is checkpointed again at the start step, paired.
  std::string mark = checkpoint_flush_key(a.job_id, 0, 0, 0, 41);
  EXPECT_TRUE(fs::exists(root / mark));
  EXPECT_TRUE(fs::exists(root / (mark + ".reducer")));
  // Absent: no reducer state read; a fresh reducer's state pairs the mark.
  struct Fresh : ReducerState {
    std::optional<std::vector<uint8_t>> snapshot_state() const override {
      return std::vector<uint8_t>{0};
    }
  };
  a.stage.param_reducer = protocol::ReducerSibling(protocol::SiblingAbsent{});
  a.start_step = 42;
  MakeReducer make = [](const protocol::ReducerSpec&) { return std::make_unique<Fresh>(); };
  auto none = h.run(restore_assigned_and_mark(stage, ctx, a, make));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::exists(root / (checkpoint_flush_key(a.job_id, 0, 0, 0, 42) + ".reducer")));
  // With an adapter: weight then adapter, no mark.
  auto ad = sealed(store::named_shard_uri(a.job_id.to_string(), true, "x", 1, 0, 0), {4, 4});
  a.stage.adapter_shard = ad;
  a.stage.param_reducer.reset();
  a.start_step = 43;
  ASSERT_TRUE(h.run(restore_assigned_and_mark(stage, ctx, a, make)));
  EXPECT_EQ(stage.lora_restored, (std::vector<uint8_t>{4, 4}));
  EXPECT_FALSE(fs::exists(root / checkpoint_flush_key(a.job_id, 0, 0, 0, 43)));
}

TEST_F(RestoreFixture, AdaptersAndRollbacks) {
  protocol::ShardObject q{"j/q.bin", F::kSealedStream, ObjectDigest{}};
  EXPECT_EQ(h.run(restore_qlora_adapter(stage, ctx, q)).error().find<DigestRefused>()->kind,
            DigestRefused::Kind::kPlaceholder);
  q.expected = ObjectDigest{{1}};
  EXPECT_TRUE(h.run(restore_qlora_adapter(stage, ctx, q)).error().find<UnsupportedObjectFormat>());
  auto ad = sealed("j/adapters/a/v=1/stage=0/replica=0.bin", {7, 7, 7});
  ASSERT_TRUE(h.run(restore_qlora_adapter(stage, ctx, ad)));
  EXPECT_EQ(stage.restored, (std::vector<uint8_t>{7, 7, 7}));

  auto a = testing::test_assign();
  StageLora lora{backend::LoraConfig{4, 8, true, false, false}, false};
  EXPECT_EQ(h.run(restore_rollback(stage, a, &ctx, lora)).error().message(),
            "a rollback restore of an assignment with no rollback");
  a.rollback = protocol::StageRollback{0};
  EXPECT_EQ(h.run(restore_rollback(stage, a, &ctx, StageLora{})).error().message(),
            "a rollback marker on a stage that trains no LoRA");
  ASSERT_TRUE(h.run(restore_rollback(stage, a, &ctx, lora)));
  EXPECT_EQ(stage.lora_enables, 1);
  a.rollback = protocol::StageRollback{5};
  EXPECT_EQ(h.run(restore_rollback(stage, a, &ctx, lora)).error().message(),
            "a rollback to step 5 names no object to restore");
  a.stage.adapter_shard = ad;
  EXPECT_EQ(h.run(restore_rollback(stage, a, nullptr, lora)).error().message(),
            "a rollback restore with no checkpoint context");
  ASSERT_TRUE(h.run(restore_rollback(stage, a, &ctx, lora)));
  EXPECT_EQ(stage.lora_restored, (std::vector<uint8_t>{7, 7, 7}));
  EXPECT_EQ(stage.optimizer_resets, 4);
}

// Every refusal kind word, each produced by a real restore against the local store.
TEST_F(RestoreFixture, EveryRefusalKindProducedAndClassified) {
  auto good = sealed("j/w/stage=0/replica=0/epoch=0/step=1.bin", {1, 2, 3});
  testing::write_file(root / "j/qva.bin", std::vector<uint8_t>{'Q', 'V', 'A', '1', 9});
  auto ad = sealed("j/adapters/a/v=1/stage=0/replica=0.bin", {5});
  auto a = testing::test_assign();
  std::vector<std::pair<std::string, CkptResult<void>>> got;
  auto run = [&](protocol::ShardObject o, bool lora = false) {
    return h.run(restore_from_store(stage, ctx, std::move(o), lora, false));
  };
  got.emplace_back("sibling_undecided",
                   refuse_undecidable_restore(good, std::nullopt, std::nullopt));
  {
    auto w = good;
    a.stage.param_shard = w;
    a.stage.param_reducer = protocol::ReducerSibling(ObjectDigest{{8}});
    auto r = h.run(restore_assigned_and_mark(stage, ctx, a, nullptr));
    got.emplace_back("sibling_missing", r ? CkptResult<void>{} : fail(r.error()));
  }
  got.emplace_back("digest_missing", run({good.uri, F::kSealed, std::nullopt}));
  got.emplace_back("digest_placeholder", run({good.uri, F::kSealed, ObjectDigest{}}));
  got.emplace_back("digest_mismatch", run({good.uri, F::kSealed, ObjectDigest{{1}}}));
  got.emplace_back("format_mismatch", run({"j/qva.bin", F::kSealed, ObjectDigest{{1}}}));
  got.emplace_back("unsupported_format", run({ad.uri, F::kSealedStream, ad.expected}, true));
  got.emplace_back("plaintext_refused",
                   run({"j/qva.bin", F::kPlaintextArtifact, ObjectDigest{{1}}}));
  got.emplace_back("not_found", run({"j/absent.bin", F::kSealed, ObjectDigest{{1}}}));
  stage.fail_restore = true;
  got.emplace_back("other", run(good));
  for (const auto& [want, r] : got) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(restore_refusal_kind(r.error()), want) << r.error().message();
  }
  EXPECT_EQ(stage.restores, 0);
}

}  // namespace
}  // namespace quorvane::node::checkpoint
