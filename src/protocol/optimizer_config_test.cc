#include "protocol/optimizer_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Role = OptimizerParameterRole;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The thirteen required keys, in declaration order.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"rule", R"("sparta_nag")"},   {"lr", "0.001"},
    {"betas", "[0.9, 0.95]"},      {"weight_decay", "0"},
    {"nag_momentum", "0.9"},       {"sparta_sync_interval", "4294967295"},
    {"tie_sync_interval", "0"},    {"block_window", "5"},
    {"max_staleness", "3"},        {"sender_timeout_ms", "500"},
    {"reducer_timeout_ms", "900"}, {"microbatch_size", "2"},
    {"grad_accum", "16"},
};

std::string object_without(const std::string& left_out, const std::string& extra = "") {
  std::string out = "{";
  for (const auto& [k, v] : kRequired) {
    if (k == left_out) continue;
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + v;
  }
  if (!extra.empty()) out += ", " + extra;
  return out + "}";
}

TEST(OptimizerConfig, ThirteenRequiredKeysAndDefaultsForTheRest) {
  auto cfg = wire::from_json<OptimizerConfig>(object_without(""));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->rule, OptimizerRule::kSpartaNag);
  EXPECT_EQ(cfg->sparta_sync_interval, kNoSpartaSync);
  EXPECT_EQ(cfg->betas, std::pair(0.9f, 0.95f));
  EXPECT_FALSE(cfg->grad_clip || cfg->grad_clip_head || cfg->grad_clip_tail);
  EXPECT_FALSE(cfg->muon_nesterov || cfg->muon_shape_scale || cfg->muon_cautious_weight_decay ||
               cfg->quantize_payload || cfg->recompute_activations || cfg->flash_attention);
  EXPECT_FALSE(cfg->muon_aux_lr || cfg->muon_variance_beta2 || cfg->pipeline_in_flight);
  EXPECT_EQ(cfg->muon_orthogonalizer, MuonOrthogonalizer::kPolarExpress5);
  EXPECT_TRUE(cfg->parameter_groups.empty());
  EXPECT_EQ(cfg->update_index, 0u);
  EXPECT_EQ(cfg->eps, 1e-8f);
  EXPECT_EQ(cfg->reducer, ReducerSpec::sparta());

  // Written back: all 30 keys, absent optionals as null, and it reads equal.
  const std::string text = wire::to_json(*cfg);
  size_t keys = 0;
  for (size_t p = text.find("\":"); p != std::string::npos; p = text.find("\":", p + 1)) ++keys;
  EXPECT_EQ(keys, 30u) << text;
  for (const char* k : {"grad_clip", "grad_clip_head", "grad_clip_tail", "muon_aux_lr",
                        "muon_variance_beta2", "pipeline_in_flight"}) {
    EXPECT_NE(text.find("\"" + std::string(k) + "\":null"), std::string::npos) << k;
  }
  EXPECT_EQ(*wire::from_json<OptimizerConfig>(text), *cfg);
}

TEST(OptimizerConfig, EachMissingRequiredKeyIsNamed) {
  for (const auto& [key, value] : kRequired) {
    auto r = wire::from_json<OptimizerConfig>(object_without(key));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text, "missing field `" + key + "`");
  }
  // With several missing, the first in declaration order is named.
  auto r = wire::from_json<OptimizerConfig>(R"({"grad_accum": 1, "rule": "sgd"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "missing field `lr`");
}

TEST(OptimizerConfig, JsonRefusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {object_without("", R"("lr": 0.1)"), "duplicate field `lr`"},
      {object_without("rule", R"("rule": "adam")"),
       "unknown variant `adam`, expected one of `sgd`, `sparta_nag`, `adam_w`, `muon`"},
      {object_without("rule", R"("rule": "AdamW")"),
       "unknown variant `AdamW`, expected one of `sgd`, `sparta_nag`, `adam_w`, `muon`"},
      {object_without("lr", R"("lr": null)"), "invalid type: null, expected f32"},
      {object_without("grad_accum", R"("grad_accum": 4294967296)"), ""},
      {object_without("betas", R"("betas": [0.9])"), ""},
      {object_without("", R"("parameter_groups": [{"lr": 0.1}])"), "missing field `role`"},
      {object_without("", R"("muon_orthogonalizer": "polar_express")"), ""},
      {object_without("", R"("muon_nesterov": null)"), ""},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<OptimizerConfig>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(OptimizerConfig, JsonAcceptsUnknownKeysNullObjectsAndIntegerFloats) {
  auto cfg = wire::from_json<OptimizerConfig>(object_without(
      "rule", R"("rule": {"muon": null}, "future_knob": {"a": [1, 2]}, "grad_clip": 2,)"
              R"("reducer": {"sparta": null}, "muon_aux_lr": null)"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->rule, OptimizerRule::kMuon);
  EXPECT_EQ(cfg->grad_clip, 2.0f);
  EXPECT_FALSE(cfg->muon_aux_lr);
  EXPECT_EQ(cfg->reducer, ReducerSpec::sparta());
}

TEST(OptimizerConfig, NanCannotBeWrittenAndNullLrCannotBeRead) {
  auto cfg = *wire::from_json<OptimizerConfig>(object_without(""));
  EXPECT_TRUE(wire::encode(cfg));
  cfg.lr = kNan;
  EXPECT_FALSE(cfg == cfg);  // floats compare by value
  auto bytes = wire::encode(cfg);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "For portability reasons we do not allow to serialize NaNs.");
  const std::string text = wire::to_json(cfg);
  EXPECT_NE(text.find(R"("lr":null)"), std::string::npos);
  EXPECT_FALSE(wire::from_json<OptimizerConfig>(text));

  // NaN nested in a group or in the reducer refuses the whole record too.
  cfg.lr = 0.1f;
  cfg.reducer = ReducerSpec::diloco(1.0f, kNan);
  EXPECT_FALSE(wire::encode(cfg));
  cfg.reducer = ReducerSpec::sparta();
  cfg.parameter_groups.push_back({Role::kHead, std::nullopt, std::pair{0.9f, kNan}});
  EXPECT_FALSE(wire::encode(cfg));
}

TEST(OptimizerConfig, BinaryRefusesBadTagsMarkersAndShortInput) {
  const OptimizerConfig cfg = *wire::from_json<OptimizerConfig>(object_without(""));
  const std::vector<uint8_t> good = *wire::encode(cfg);
  ASSERT_EQ(good.size(), 83u);
  struct Case {
    size_t offset;
    uint8_t byte;
    std::string error;
  } cases[] = {
      {0, 4, "Unexpected variant tag: 4"},   // rule
      {27, 2, "Unexpected variant tag: 2"},  // muon_orthogonalizer
      {78, 3, "Unexpected variant tag: 3"},  // reducer
      {17, 2, "Invalid Option representation: 2. The first byte must be 0 or 1"},  // grad_clip
      {24, 2, "Invalid bool representation: 2"},                                   // nesterov
      {82, 7, "Invalid bool representation: 7"},  // flash_attention
  };
  for (const Case& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.byte;
    auto r = wire::decode<OptimizerConfig>(bytes);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_EQ(r.error().message(), c.error) << c.offset;
  }
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = wire::decode<OptimizerConfig>(std::span(good.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "Unexpected length of input");
  }
  auto longer = good;
  longer.push_back(0);
  EXPECT_EQ(wire::decode<OptimizerConfig>(longer).error().message(), "Not all bytes read");
}

TEST(OptimizerConfig, DebugListsFieldsByName) {
  const std::string d = wire::debug(*wire::from_json<OptimizerConfig>(object_without("")));
  EXPECT_EQ(d.rfind("OptimizerConfig { rule: SpartaNag, lr: 0.001, ", 0), 0u) << d;
  EXPECT_NE(d.find("muon_orthogonalizer: PolarExpress5"), std::string::npos) << d;
  EXPECT_NE(d.find("reducer: Sparta"), std::string::npos) << d;
}

TEST(OptimizerParameterGroup, OnlyRoleIsRequired) {
  auto g = wire::from_json<OptimizerParameterGroup>(R"({"role": "value_embedding_gate"})");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, OptimizerParameterGroup{Role::kValueEmbeddingGate});
  EXPECT_EQ(g->update_every, 1u);
  EXPECT_EQ(g->update_offset, 0u);
  OptimizerConfig cfg;
  cfg.parameter_groups = {*g};
  EXPECT_TRUE(validate_parameter_groups(cfg));
  // 14 bytes with no overrides, 34 with all of them.
  EXPECT_EQ(wire::encoded_len(*g), 14u);
  g->lr = g->eps = g->weight_decay = 0.1f;
  g->betas = {0.1f, 0.2f};
  EXPECT_EQ(wire::encoded_len(*g), 34u);
  EXPECT_EQ(wire::decode<OptimizerParameterGroup>(std::vector<uint8_t>{9}).error().message(),
            "Unexpected variant tag: 9");
}

OptimizerParameterGroup group(Role role, uint32_t every = 1, uint32_t offset = 0,
                              bool sparse = false) {
  OptimizerParameterGroup g{role};
  g.update_every = every;
  g.update_offset = offset;
  g.sparse_rows = sparse;
  return g;
}

OptimizerParameterGroup with(OptimizerParameterGroup g, std::optional<float> lr,
                             std::optional<float> eps, std::optional<float> wd,
                             std::optional<std::pair<float, float>> betas) {
  g.lr = lr;
  g.eps = eps;
  g.weight_decay = wd;
  g.betas = betas;
  return g;
}

TEST(ValidateParameterGroups, FirstFailingGroupGivesItsMessage) {
  const std::string kOk;
  const auto none = std::nullopt;
  struct Case {
    std::vector<OptimizerParameterGroup> groups;
    std::string error;
  } cases[] = {
      {{}, kOk},
      {{group(Role::kMatrix, 0), group(Role::kMatrix)},
       "optimizer role Matrix requires update_every > 0 and update_offset < update_every"},
      {{group(Role::kMatrix), group(Role::kHead), group(Role::kMatrix)},
       "duplicate optimizer parameter role: Matrix"},
      {{group(Role::kHead, 3, 3)},
       "optimizer role Head requires update_every > 0 and update_offset < update_every"},
      {{group(Role::kHead, 3, 2)}, kOk},
      {{group(Role::kEmbedding, 1, 0, true), group(Role::kValueEmbedding, 1, 0, true)}, kOk},
      {{group(Role::kValueEmbeddingGate, 1, 0, true)},
       "optimizer role ValueEmbeddingGate is not row-structured and cannot use sparse_rows"},
      // The sparse-rows check comes before the numeric checks.
      {{with(group(Role::kBias, 1, 0, true), -1.0f, none, none, none)},
       "optimizer role Bias is not row-structured and cannot use sparse_rows"},
      {{with(group(Role::kScalar), -0.0f, none, 0.0f, std::pair{0.0f, 0.999f})}, kOk},
      {{with(group(Role::kScalar), none, 1e-12f, none, none)}, kOk},
      {{with(group(Role::kScalar), none, 0.0f, none, none)},
       "optimizer role Scalar has invalid numerical overrides"},
      {{with(group(Role::kAdapter), -1e-9f, none, none, none)},
       "optimizer role Adapter has invalid numerical overrides"},
      {{with(group(Role::kNormalization), none, none, none, std::pair{0.9f, 1.0f})},
       "optimizer role Normalization has invalid numerical overrides"},
      {{with(group(Role::kNormalization), none, none, none, std::pair{-0.1f, 0.9f})},
       "optimizer role Normalization has invalid numerical overrides"},
      {{with(group(Role::kMatrix), kInf, none, none, none)},
       "optimizer role Matrix has invalid numerical overrides"},
      {{with(group(Role::kMatrix), none, kInf, none, none)},
       "optimizer role Matrix has invalid numerical overrides"},
      {{with(group(Role::kMatrix), none, none, -kInf, none)},
       "optimizer role Matrix has invalid numerical overrides"},
      {{with(group(Role::kMatrix), none, none, kNan, none)},
       "optimizer role Matrix has invalid numerical overrides"},
      {{with(group(Role::kMatrix), none, none, none, std::pair{0.9f, kInf})},
       "optimizer role Matrix has invalid numerical overrides"},
  };
  for (const Case& c : cases) {
    OptimizerConfig cfg;
    cfg.lr = -5;  // the configuration's own values are not checked
    cfg.eps = 0;
    cfg.parameter_groups = c.groups;
    auto r = validate_parameter_groups(cfg);
    EXPECT_EQ(r ? kOk : r.error(), c.error) << wire::debug(cfg);
  }
}

}  // namespace
}  // namespace quorvane::protocol
