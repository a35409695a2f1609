#include "protocol/data_assignment.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

const std::string kP = "synthetic://predictable?";

TEST(PredictableSeed, QueryRules) {
  struct Row {
    std::string uri;
    std::optional<uint64_t> want;
  } rows[] = {
      {kP, 0},
      {kP + "seed=7&seed=9", 9},
      {kP + "seed=+12", 12},
      {kP + "seed=007", 7},
      {kP + "seed=abc", 0},
      {kP + "seed=", 0},
      {kP + "seed=+", 0},
      {kP + "seed=-", 0},
      {kP + "seed=-3", 0},
      {kP + "seed=++3", 0},
      {kP + "seed=3 ", 0},
      {kP + "seed=18446744073709551615", 18446744073709551615u},
      {kP + "seed=18446744073709551616", 0},
      {kP + "seed=5&seed=x", 0},  // the last seed piece decides, even when bad
      {kP + "&&seed=4&", 4},
      {kP + "xseed=5", 0},
      {kP + "SEED=5", 0},
      {kP + "foo=1&seed=3&bar=2", 3},
      {"synthetic://predictable", std::nullopt},
      {"Synthetic://predictable?seed=1", std::nullopt},
      {" " + kP + "seed=1", std::nullopt},
      {"synthetic://seed=0", std::nullopt},
      {"s3://bucket/corpus", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(predictable_seed(row.uri), row.want) << row.uri;
}

TEST(ValCorpusHeldOut, Table) {
  using Kind = ValCorpusLeak::Kind;
  struct Row {
    std::string train;
    std::optional<std::string> val;
    std::optional<ValCorpusLeak> want;  // nullopt: passes
  } rows[] = {
      {kP + "seed=3", kP + "foo=1&seed=3", ValCorpusLeak{Kind::kSameSeed, "", 3}},
      {kP + "seed=0", kP, ValCorpusLeak{Kind::kSameSeed, "", 0}},
      {kP + "seed=1", kP + "seed=2", std::nullopt},
      {" \ts3://b/train\n", "s3://b/train", ValCorpusLeak{Kind::kSameCorpus, "s3://b/train", 0}},
      {"s3://b/Train", "s3://b/train", std::nullopt},
      {"s3://b/train", std::nullopt, std::nullopt},
      {kP + "seed=1", std::nullopt, std::nullopt},
      // Trimming happens before the seed is read.
      {"  " + kP + "seed=8", kP + "seed=08 ", ValCorpusLeak{Kind::kSameSeed, "", 8}},
      // One predictable stream and one other URI: compared as text.
      {kP + "seed=1", "s3://b/val", std::nullopt},
  };
  for (const Row& row : rows) {
    auto r = assert_val_corpus_held_out(row.train, row.val);
    if (!row.want) {
      EXPECT_TRUE(r) << row.train << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.train;
    EXPECT_EQ(r.error(), *row.want) << row.train;
  }
}

TEST(ValCorpusHeldOut, RefusalTexts) {
  EXPECT_EQ(ValCorpusLeak(ValCorpusLeak::Kind::kSameCorpus, "s3://b/t", 0).message(),
            "the declared validation corpus is the training corpus (s3://b/t): a validation loss "
            "measured on it is the training loss under another name");
  auto r = assert_val_corpus_held_out(kP + "seed=+03", kP + "seed=3");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "the declared validation stream is `synthetic://predictable?seed=3`, the training "
      "stream's own seed \xE2\x80\x94 the generator is a pure function of the seed, so the two "
      "streams are bit-identical (omit the validation URI and the node derives a held-out "
      "seed instead)");
}

TEST(DataAssignment, VariantsCheckOnlyCorpus) {
  DataCorpus leaking;
  leaking.shard_uri = "s3://x";
  leaking.val_shard_uri = "s3://x";
  EXPECT_FALSE(DataAssignment(leaking).assert_val_corpus_held_out());
  EXPECT_TRUE(DataAssignment(DataRlLearner{"s3://x"}).assert_val_corpus_held_out());
  EXPECT_TRUE(DataAssignment(DataRlActor{4, "s3://x"}).assert_val_corpus_held_out());
}

TEST(DataAssignment, DefaultIsThePredictableStream) {
  const DataAssignment d = DataAssignment::default_corpus();
  const auto& c = std::get<DataCorpus>(d);
  EXPECT_EQ(c.shard_uri, "synthetic://predictable?seed=0");
  // The default names a stream the held-out rule understands.
  EXPECT_EQ(predictable_seed(c.shard_uri), 0u);
  EXPECT_EQ(c.shard_range, (U64Range{0, 1024}));
  EXPECT_EQ(c.content_hash, "synthetic");
  EXPECT_EQ(c.batch, 1u);
  EXPECT_EQ(c.seq_len, 32u);
  EXPECT_FALSE(c.val_shard_uri);
}

TEST(DataAssignment, BinaryLayout) {
  DataCorpus c;
  c.shard_uri = "ab";
  c.shard_range = {1, 2};
  c.content_hash = "h";
  c.batch = 3;
  c.seq_len = 4;
  const std::vector<uint8_t> want = {0, 2, 0, 0, 0, 'a', 'b', 1, 0,   0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                                     0, 0, 0, 0, 1, 0,   0,   0, 'h', 3, 0, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(*wire::encode(DataAssignment(c)), want);
  c.val_shard_uri = "v";
  auto with_val = *wire::encode(DataAssignment(c));
  EXPECT_EQ(with_val.size(), want.size() + 5);
  EXPECT_EQ(*wire::decode<DataAssignment>(with_val), DataAssignment(c));

  const DataAssignment others[] = {DataRlLearner{"t"}, DataRlActor{9, "w"}};
  for (const auto& d : others) {
    auto bytes = *wire::encode(d);
    EXPECT_EQ(bytes.size(), wire::encoded_len(d));
    EXPECT_EQ(*wire::decode<DataAssignment>(bytes), d);
  }
  EXPECT_EQ(wire::decode<DataAssignment>(std::vector<uint8_t>{3}).error().message(),
            "Unexpected variant tag: 3");
  auto cut = want;
  cut.pop_back();
  EXPECT_EQ(wire::decode<DataAssignment>(cut).error().message(), "Unexpected length of input");
}

TEST(DataAssignment, JsonForms) {
  DataAssignment d = DataAssignment::default_corpus();
  const std::string text = wire::to_json(d);
  EXPECT_EQ(text, R"({"kind":"corpus","shard_uri":"synthetic://predictable?seed=0",)"
                  R"("shard_range":{"start":0,"end":1024},"content_hash":"synthetic","batch":1,)"
                  R"("seq_len":32})");
  EXPECT_EQ(*wire::from_json<DataAssignment>(text), d);

  struct Accepted {
    const char* text;
    DataAssignment want;
  } accepted[] = {
      {R"({"shard_uri": "u", "batch": 2, "kind": "corpus", "seq_len": 3, "extra": 1,
           "shard_range": {"end": 5, "start": 4}, "content_hash": "h", "val_shard_uri": null})",
       DataCorpus{"u", {4, 5}, "h", 2, 3, std::nullopt}},
      {R"({"kind": "corpus", "shard_uri": "u", "shard_range": {"start": 0, "end": 1},
           "content_hash": "h", "batch": 0, "seq_len": 0, "val_shard_uri": "v"})",
       DataCorpus{"u", {0, 1}, "h", 0, 0, "v"}},
      {R"({"trajectories_uri": "t", "kind": "rl_learner"})", DataRlLearner{"t"}},
      {R"({"kind": "rl_actor", "policy_version": 18446744073709551615,
           "pinned_weight_hash": "w"})",
       DataRlActor{18446744073709551615u, "w"}},
  };
  for (const auto& a : accepted) {
    auto r = wire::from_json<DataAssignment>(a.text);
    ASSERT_TRUE(r) << a.text << ": " << r.error().message();
    EXPECT_EQ(*r, a.want) << a.text;
    EXPECT_EQ(*wire::from_json<DataAssignment>(wire::to_json(*r, true)), *r);
  }

  struct Refused {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"trajectories_uri": "t"})", "missing field `kind`"},
      {R"({"kind": "corpora"})",
       "unknown variant `corpora`, expected one of `corpus`, `rl_learner`, `rl_actor`"},
      {R"({"kind": "rl_actor", "policy_version": 1})", "missing field `pinned_weight_hash`"},
      {R"({"kind": "rl_learner", "trajectories_uri": "a", "trajectories_uri": "b"})",
       "duplicate field `trajectories_uri`"},
      {R"({"kind": "rl_learner", "kind": "rl_learner", "trajectories_uri": "a"})",
       "duplicate field `kind`"},
      {R"({"kind": "corpus", "shard_uri": "u", "shard_range": {"start": 0},
           "content_hash": "h", "batch": 0, "seq_len": 0})",
       "missing field `end`"},
      {R"({"kind": "corpus", "shard_uri": "u", "shard_range": {"start": 0, "end": 1},
           "content_hash": "h", "batch": 4294967296, "seq_len": 0})",
       ""},
      {R"({"kind": "rl_actor", "policy_version": -1, "pinned_weight_hash": "w"})", ""},
  };
  for (const auto& r : refused) {
    auto got = wire::from_json<DataAssignment>(r.text);
    ASSERT_FALSE(got) << r.text;
    if (*r.error) {
      EXPECT_EQ(got.error().text, r.error) << r.text;
    }
  }
}

TEST(DataAssignment, DebugNamesVariantAndFields) {
  EXPECT_EQ(wire::debug(DataAssignment(DataRlActor{2, "w"})),
            R"(RlActor { policy_version: 2, pinned_weight_hash: "w" })");
  const std::string d = wire::debug(DataAssignment::default_corpus());
  EXPECT_TRUE(d.starts_with("Corpus { shard_uri: ")) << d;
  EXPECT_NE(d.find("val_shard_uri: None"), std::string::npos) << d;
}

}  // namespace
}  // namespace quorvane::protocol
