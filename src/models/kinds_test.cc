#include <gtest/gtest.h>

#include "models/arch_spec.h"
#include "models/json_test_util.h"

namespace quorvane::models {
namespace {

using testing::JsonCase;
using testing::read_back;

TEST(Kinds, SpellingsAreExactWithNullValuedObjectFormAndListedRefusals) {
  const JsonCase cases[] = {
      {read_back<NormKind>, R"("rms_norm")", R"("rms_norm")"},
      {read_back<NormKind>, R"({"rms_norm": null})", R"("rms_norm")"},
      {read_back<NormKind>, R"("RMS_NORM")",
       "error: unknown variant `RMS_NORM`, expected `layer_norm` or `rms_norm`"},
      {read_back<NormKind>, R"("rmsNorm")",
       "error: unknown variant `rmsNorm`, expected `layer_norm` or `rms_norm`"},
      {read_back<NormKind>, R"("rms-norm")",
       "error: unknown variant `rms-norm`, expected `layer_norm` or `rms_norm`"},
      {read_back<ActivationKind>, R"("swiglu")", R"("swiglu")"},
      {read_back<ActivationKind>, R"("swi_glu")",
       "error: unknown variant `swi_glu`, expected one of `gelu`, `silu`, `relu_squared`, "
       "`swiglu`"},
      {read_back<PositionalKind>, R"("alibi")", R"("alibi")"},
      {read_back<AttentionKind>, R"({"mla": null})", R"("mla")"},
      {read_back<AttentionKind>, R"({"mla": {}})",
       "error: invalid type: map, expected unit variant"},
      {read_back<AttentionKind>, R"({"mla": null, "standard": null})",
       "error: invalid value: map with more than one key, expected a single-key enum map"},
      {read_back<AttentionKind>, R"({})", "error: expected a variant name, found an empty map"},
      {read_back<AttentionKind>, "null", "error: invalid type: null, expected enum AttentionKind"},
      {read_back<AttentionKind>, R"("Mla")",
       "error: unknown variant `Mla`, expected one of `standard`, `mla`, `learned_sparse`, "
       "`gated_delta_net`, `deepseek_v4`"},
      {read_back<RouterScoring>, R"("sqrt_softplus")", R"("sqrt_softplus")"},
      {read_back<RouterScoring>, R"("Softmax")",
       "error: unknown variant `Softmax`, expected one of `softmax`, `sigmoid`, `sqrt_softplus`"},
      {read_back<DsaIndexerKind>, R"({"shared": null})", R"("shared")"},
      {read_back<DsaIndexerKind>, R"("Full")",
       "error: unknown variant `Full`, expected `full` or `shared`"},
      {read_back<V4LayerType>, R"({"hca": null})", R"("hca")"},
      {read_back<V4LayerType>, R"("CSA")",
       "error: unknown variant `CSA`, expected one of `sliding`, `csa`, `hca`"},
      {read_back<RevavoGate>, R"("per-element")",
       "error: unknown variant `per-element`, expected `per_head` or `per_element`"},
      {read_back<RevavoGate>, R"("PER_HEAD")",
       "error: unknown variant `PER_HEAD`, expected `per_head` or `per_element`"},
  };
  for (const JsonCase& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

// The binary form stores the declaration index, so the order is binding.
TEST(Kinds, EveryVariantRoundTripsAndEncodesAsItsIndex) {
  auto check = [](auto kind, std::initializer_list<const char*> spellings) {
    using E = decltype(kind);
    uint8_t index = 0;
    for (const char* s : spellings) {
      const E v = static_cast<E>(index);
      EXPECT_EQ(wire::to_json(v), std::string("\"") + s + "\"");
      EXPECT_EQ(*wire::from_json<E>(wire::to_json(v)), v);
      EXPECT_EQ(*wire::encode(v), std::vector<uint8_t>{index});
      ++index;
    }
    EXPECT_EQ(wire_enum(E{}).size(), spellings.size());
  };
  check(NormKind{}, {"layer_norm", "rms_norm"});
  check(ActivationKind{}, {"gelu", "silu", "relu_squared", "swiglu"});
  check(PositionalKind{}, {"learned", "rope", "alibi"});
  check(AttentionKind{}, {"standard", "mla", "learned_sparse", "gated_delta_net", "deepseek_v4"});
  check(RouterScoring{}, {"softmax", "sigmoid", "sqrt_softplus"});
  check(DsaIndexerKind{}, {"full", "shared"});
  check(V4LayerType{}, {"sliding", "csa", "hca"});
  check(RevavoGate{}, {"per_head", "per_element"});
}

TEST(Kinds, AttentionKindDebugTextIsTheVariantName) {
  EXPECT_EQ(wire::debug(AttentionKind::kStandard), "Standard");
  EXPECT_EQ(wire::debug(AttentionKind::kGatedDeltaNet), "GatedDeltaNet");
  EXPECT_EQ(wire::debug(AttentionKind::kDeepseekV4), "DeepseekV4");
}

TEST(Kinds, MoeConfigReadsObjectsAndPairsAndRefusesTheRest) {
  const JsonCase cases[] = {
      {read_back<MoeConfig>, R"({"experts_per_token": 2, "num_experts": 8, "shared": {"x": 1}})",
       R"({"num_experts":8,"experts_per_token":2})"},
      {read_back<MoeConfig>, "[8, 2]", R"({"num_experts":8,"experts_per_token":2})"},
      {read_back<MoeConfig>, R"({"experts_per_token": 2})", "error: missing field `num_experts`"},
      {read_back<MoeConfig>, R"({"num_experts": 8})", "error: missing field `experts_per_token`"},
      {read_back<MoeConfig>, R"({"num_experts": 8, "num_experts": 8, "experts_per_token": 2})",
       "error: duplicate field `num_experts`"},
      {read_back<MoeConfig>, "[8]",
       "error: invalid length 1, expected struct MoeConfig with 2 elements"},
      {read_back<MoeConfig>, "[8, 2, 1]",
       "error: invalid length 3, expected fewer elements in array"},
      {read_back<MoeConfig>, R"({"num_experts": 4294967296, "experts_per_token": 2})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {read_back<MoeConfig>, R"({"num_experts": -1, "experts_per_token": 2})",
       "error: invalid value: integer `-1`, expected u32"},
      {read_back<MoeConfig>, R"({"num_experts": 8.0, "experts_per_token": 2})",
       "error: invalid type: floating point `8.0`, expected u32"},
      {read_back<MoeConfig>, R"({"num_experts": 0, "experts_per_token": 9})",
       R"({"num_experts":0,"experts_per_token":9})"},
  };
  for (const JsonCase& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace quorvane::models
