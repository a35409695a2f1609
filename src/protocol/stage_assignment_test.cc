#include "protocol/stage_assignment.h"

#include <gtest/gtest.h>

#include "protocol/store_key.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

ObjectDigest digest(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return ObjectDigest::from_bytes(b);
}

TEST(ParallelLayout, BinaryAndJsonForms) {
  const ParallelLayout p = LayoutPipeline{1, 1};
  EXPECT_EQ(*wire::encode(p), (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(wire::to_json(p), R"({"kind":"pipeline","num_stages":1,"replicas":1})");
  const ParallelLayout h = LayoutHybrid{2, 3, 4};
  EXPECT_EQ(wire::to_json(h),
            R"({"kind":"hybrid","num_stages":2,"expert_parallel_degree":3,"replicas":4})");
  for (const ParallelLayout& l : {p, h, ParallelLayout(LayoutExpert{8, 2})}) {
    EXPECT_EQ(*wire::decode<ParallelLayout>(*wire::encode(l)), l);
    EXPECT_EQ(*wire::from_json<ParallelLayout>(wire::to_json(l, true)), l);
  }
  EXPECT_EQ(wire::decode<ParallelLayout>(std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0})
                .error()
                .message(),
            "Unexpected variant tag: 3");
  EXPECT_NE(ParallelLayout(LayoutPipeline{1, 2}), ParallelLayout(LayoutPipeline{1, 3}));
}

TEST(ParallelLayout, JsonReading) {
  auto e = wire::from_json<ParallelLayout>(
      R"({"replicas": 2, "kind": "expert", "expert_parallel_degree": 4, "note": "x"})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, ParallelLayout(LayoutExpert{4, 2}));
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {R"({"kind": "hybrid", "num_stages": 1, "expert_parallel_degree": 2})",
       "missing field `replicas`"},
      {R"({"num_stages": 1, "replicas": 1})", "missing field `kind`"},
      {R"({"kind": "ring", "replicas": 1})",
       "unknown variant `ring`, expected one of `pipeline`, `expert`, `hybrid`"},
      {R"({"kind": "pipeline", "num_stages": 1, "num_stages": 2, "replicas": 1})",
       "duplicate field `num_stages`"},
      {R"({"kind": "pipeline", "num_stages": -1, "replicas": 1})", ""},
      {R"({"kind": "pipeline", "num_stages": 4294967296, "replicas": 1})", ""},
      {R"({"kind": "pipeline", "num_stages": 1.5, "replicas": 1})", ""},
      {R"("pipeline")", ""},
  };
  for (const Row& row : rows) {
    auto r = wire::from_json<ParallelLayout>(row.text);
    ASSERT_FALSE(r) << row.text;
    if (*row.error) {
      EXPECT_EQ(r.error().text, row.error) << row.text;
    }
  }
}

TEST(StageAssignment, OptionalPartsLayout) {
  struct Row {
    std::optional<ReducerSibling> reducer;
    std::vector<uint8_t> want;
  } rows[] = {
      {std::nullopt, {0}},
      {ReducerSibling(SiblingAbsent{}), {1, 0}},
  };
  for (const Row& row : rows) EXPECT_EQ(*wire::encode(row.reducer), row.want);
  auto present = *wire::encode(std::optional<ReducerSibling>(ReducerSibling(digest(9))));
  ASSERT_EQ(present.size(), 34u);
  EXPECT_EQ(present[0], 1);
  EXPECT_EQ(present[1], 1);
  EXPECT_EQ(present[33], 9);
  EXPECT_EQ(wire::decode<ReducerSibling>(std::vector<uint8_t>{2}).error().message(),
            "Unexpected variant tag: 2");

  EXPECT_EQ(*wire::encode(ExpertShard{1, 2, {}}),
            (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  auto so = *wire::encode(ShardObject{"k", ObjectFormat::kPlaintextArtifact, std::nullopt});
  EXPECT_EQ(so, (std::vector<uint8_t>{1, 0, 0, 0, 'k', 2, 0}));
  so[5] = 3;
  EXPECT_EQ(wire::decode<ShardObject>(so).error().message(), "Unexpected variant tag: 3");
}

StageAssignment full_stage() {
  StageAssignment s;
  s.stage_index = 7;  // beyond num_stages: not checked when decoding
  s.num_stages = 2;
  s.layer_range = {5, 5};
  s.replica_index = 1;
  s.num_replicas = 3;
  s.param_shard = ShardObject{"jobs/j/stage-1.qvs", ObjectFormat::kSealedStream, digest(1)};
  s.param_reducer = ReducerSibling(digest(2));
  s.expert_shard = ExpertShard{0, 4, {3, 1}};
  s.vision_shard = ShardObject{"v", ObjectFormat::kSealed, std::nullopt};
  s.audio_shard = ShardObject{"a", ObjectFormat::kSealed, std::nullopt};
  s.declared_budget_bytes = 1ull << 40;
  s.execution.context_parallel_shards = 2;
  s.hf_streamed_dir = "org--model/snapshots/abc";
  s.adapter_shard = ShardObject{"lora/x", ObjectFormat::kPlaintextArtifact, digest(3)};
  s.weights_identity = SaveIdentity::from_bytes(digest(4).bytes);
  ServingSourceIdentity src;
  src.config_json = "{}";
  src.blocks = {{ServingChunk{10, {}}}};
  src.artifact_bytes = 5;
  s.serving_source = src;
  s.declared_device_bytes = 99;
  s.cached_artifact = Blake3Digest::from_bytes(digest(5).bytes);
  s.sized_step = SizedStep{8, 4096};
  return s;
}

TEST(StageAssignment, RoundTripsEveryField) {
  const StageAssignment defaults;
  const auto d = *wire::encode(defaults);
  // Six u32 (the range counts two), five absent options, the budget, the
  // execution u32, four absent options, the device bytes, two absent options.
  EXPECT_EQ(d.size(), 24u + 5 + 8 + 4 + 4 + 8 + 2);
  EXPECT_EQ(*wire::decode<StageAssignment>(d), defaults);

  const StageAssignment s = full_stage();
  const auto bytes = *wire::encode(s);
  EXPECT_EQ(bytes.size(), wire::encoded_len(s));
  EXPECT_EQ(*wire::decode<StageAssignment>(bytes), s);
  for (size_t n = 0; n < bytes.size(); n += 7) {
    EXPECT_FALSE(wire::decode<StageAssignment>(std::span(bytes.data(), n))) << n;
  }
}

TEST(StageAssignment, DebugNamesFields) {
  const std::string d = wire::debug(full_stage());
  size_t at = 0;
  for (const char* name :
       {"stage_index", "num_stages", "layer_range", "replica_index", "num_replicas", "param_shard",
        "param_reducer", "expert_shard", "vision_shard", "audio_shard", "declared_budget_bytes",
        "execution", "hf_streamed_dir", "adapter_shard", "weights_identity", "serving_source",
        "declared_device_bytes", "cached_artifact", "sized_step"}) {
    const size_t p = d.find(std::string(name) + ": ", at);
    ASSERT_NE(p, std::string::npos) << name << " in " << d;
    at = p;
  }
  EXPECT_NE(d.find("param_reducer: Some(Present(" + digest(2).to_hex() + "))"), std::string::npos)
      << d;
  EXPECT_EQ(wire::debug(ReducerSibling(SiblingAbsent{})), "Absent");
}

TEST(StoreKeys, Grammar) {
  struct Row {
    std::string text;
    bool object_key;
    bool model_dir;
  } rows[] = {
      {"jobs/7f3a/stage-0/step-100.qvs", true, true},
      {"saves/name=my-model/v12", true, false},
      {"org--model/snapshots/abc123", true, true},
      {"a", true, true},
      {"", false, false},
      {"/etc/passwd", false, false},
      {"../secret", false, false},
      {"a/../b", false, false},
      {"a/./b", false, false},
      {"a//b", false, false},
      {"a/", false, false},
      {"a\\b", false, false},
      {"a b", false, false},
      {"s3://bucket/key", false, false},
      {"a\nb", false, false},
      {std::string(1024, 'k'), true, true},
      {std::string(1025, 'k'), false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_object_key(row.text), row.object_key) << row.text;
    EXPECT_EQ(is_model_dir(row.text), row.model_dir) << row.text;
  }
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += (i ? "/d" : "d");
  EXPECT_FALSE(is_model_dir(deep));
  EXPECT_TRUE(is_model_dir(deep.substr(2)));
}

TEST(StageAssignment, LocationsAreCheckedBeforeUse) {
  EXPECT_TRUE(full_stage().validate_locations());
  EXPECT_TRUE(StageAssignment{}.validate_locations());
  StageAssignment s = full_stage();
  s.hf_streamed_dir = "/Users/x/.ssh";
  EXPECT_EQ(s.validate_locations().error().message(),
            "stage assignment `hf_streamed_dir` is not a relative model directory");
  s = full_stage();
  s.adapter_shard->uri = "../../escape";
  EXPECT_EQ(s.validate_locations().error().message(),
            "stage assignment `adapter_shard.uri` is not a valid object key");
  // Decoding still accepts them: the check is the user's, before opening.
  EXPECT_EQ(*wire::decode<StageAssignment>(*wire::encode(s)), s);
}

}  // namespace
}  // namespace quorvane::protocol
