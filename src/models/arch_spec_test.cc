#include "models/arch_spec.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "wire/wire.h"

namespace quorvane::models {
namespace {

// The eleven required keys, in an order of their own, with an unknown key.
constexpr const char* kRequiredOnly =
    R"({"comment": "small", "tokenizer": "gpt2", "name": "gpt2-small", "num_blocks": 12,
        "hidden_dim": 768, "num_heads": 12, "head_dim": 64, "mlp_ratio": 4,
        "vocab_size": 50257, "max_seq_len": 1024, "blocks": [], "required_kernels": []})";

constexpr const char* kRequiredOnlyCompact =
    R"({"name":"gpt2-small","tokenizer":"gpt2","num_blocks":12,"hidden_dim":768,"num_heads":12,)"
    R"("head_dim":64,"mlp_ratio":4,"vocab_size":50257,"max_seq_len":1024,"blocks":[],)"
    R"("required_kernels":[],"num_kv_heads":null,"rope_theta":null,"norm_eps":null,)"
    R"("intermediate_size":null,"tie_word_embeddings":null,"qk_norm":null,)"
    R"("rope_half_split":null,"linear_attn":null,"attn_output_gate":null,)"
    R"("partial_rotary_factor":null,"rmsnorm_offset_one":null,"moe":null,"gemma":null,)"
    R"("gpt_oss":null,"mla":null,"vision":null,"rope_scaling_factor":null,"audio":null,)"
    R"("v4":null,"rope_yarn":null,"revavo":null,"attention_schedule":null,)"
    R"("logit_transform":null,"embedding_augment":null,"value_embeddings":null,"dsa":null})";

ArchSpec small() { return *ArchSpec::from_json(kRequiredOnly); }

std::string refusal(std::string_view text) {
  auto a = ArchSpec::from_json(text);
  return a ? std::string("accepted") : a.error().message();
}

// `json` with the value of `key` replaced by `value` (textually).
std::string with(std::string key, std::string value) {
  std::string out = kRequiredOnlyCompact;
  const std::string needle = "\"" + key + "\":";
  const size_t at = out.find(needle) + needle.size();
  const size_t end = out.find_first_of(",}", out[at] == '[' ? out.find(']', at) : at);
  return out.replace(at, end - at, value);
}

TEST(ArchSpecJson, RequiredKeysAloneReadAndAll37KeysAreWrittenBack) {
  ArchSpec a = small();
  EXPECT_EQ(a.name, "gpt2-small");
  EXPECT_EQ(a.num_blocks, 12u);
  EXPECT_TRUE(a.blocks.empty());  // no check against num_blocks
  EXPECT_FALSE(a.num_kv_heads || a.rope_theta || a.moe || a.dsa);
  EXPECT_EQ(*a.to_json(), kRequiredOnlyCompact);
  EXPECT_EQ(*ArchSpec::from_json(kRequiredOnlyCompact), a);
}

TEST(ArchSpecJson, PrettyLayoutIndentsTwoSpacesAndDiffersOnlyInWhitespace) {
  ArchSpec a;
  a.name = "t";
  a.blocks = {BlockSpec{AttentionKind::kStandard, NormKind::kRmsNorm, ActivationKind::kSwiglu,
                        PositionalKind::kRope, MoeConfig{8, 2}},
              BlockSpec{}};
  a.required_kernels = {"matmul"};
  a.rope_theta = 1e6f;
  a.logit_transform = LogitTransform{1.0f, 15.0f};
  a.attention_schedule = AttentionSchedule{{6}, {}};
  std::string want =
      "{\n  \"name\": \"t\",\n  \"tokenizer\": \"\",\n  \"num_blocks\": 0,\n  \"hidden_dim\": 0,\n"
      "  \"num_heads\": 0,\n  \"head_dim\": 0,\n  \"mlp_ratio\": 0,\n  \"vocab_size\": 0,\n"
      "  \"max_seq_len\": 0,\n  \"blocks\": [\n    {\n      \"attention\": \"standard\",\n"
      "      \"norm\": \"rms_norm\",\n      \"activation\": \"swiglu\",\n"
      "      \"positional\": \"rope\",\n      \"moe\": {\n        \"num_experts\": 8,\n"
      "        \"experts_per_token\": 2\n      }\n    },\n    {\n"
      "      \"attention\": \"standard\",\n      \"norm\": \"layer_norm\",\n"
      "      \"activation\": \"gelu\",\n      \"positional\": \"learned\",\n"
      "      \"moe\": null\n    }\n  ],\n  \"required_kernels\": [\n    \"matmul\"\n  ],\n"
      "  \"num_kv_heads\": null,\n  \"rope_theta\": 1000000.0,\n  \"norm_eps\": null,\n"
      "  \"intermediate_size\": null,\n  \"tie_word_embeddings\": null,\n  \"qk_norm\": null,\n"
      "  \"rope_half_split\": null,\n  \"linear_attn\": null,\n  \"attn_output_gate\": null,\n"
      "  \"partial_rotary_factor\": null,\n  \"rmsnorm_offset_one\": null,\n  \"moe\": null,\n"
      "  \"gemma\": null,\n  \"gpt_oss\": null,\n  \"mla\": null,\n  \"vision\": null,\n"
      "  \"rope_scaling_factor\": null,\n  \"audio\": null,\n  \"v4\": null,\n"
      "  \"rope_yarn\": null,\n  \"revavo\": null,\n  \"attention_schedule\": {\n"
      "    \"disabled_layers\": [\n      6\n    ],\n    \"sliding_windows\": []\n  },\n"
      "  \"logit_transform\": {\n    \"scale\": 1.0,\n    \"softcap\": 15.0\n  },\n"
      "  \"embedding_augment\": null,\n  \"value_embeddings\": null,\n  \"dsa\": null\n}";
  EXPECT_EQ(*a.to_json_pretty(), want);
  std::string compact = want;
  std::erase_if(compact, [](char c) { return c == '\n' || c == ' '; });
  EXPECT_EQ(*a.to_json(), compact);
  EXPECT_EQ(*ArchSpec::from_json(want), a);
  EXPECT_EQ(*ArchSpec::from_json(compact), a);
}

TEST(ArchSpecJson, AcceptedShapes) {
  struct Row {
    std::string text;
    void (*check)(const ArchSpec&);
  };
  const Row rows[] = {
      {with("num_kv_heads", "null"), [](const ArchSpec& a) { EXPECT_FALSE(a.num_kv_heads); }},
      {with("num_kv_heads", "4"), [](const ArchSpec& a) { EXPECT_EQ(a.num_kv_heads, 4u); }},
      {with("rope_theta", "10000"), [](const ArchSpec& a) { EXPECT_EQ(a.rope_theta, 10000.0f); }},
      {with("rope_theta", "-0.0"),
       [](const ArchSpec& a) { EXPECT_TRUE(a.rope_theta && std::signbit(*a.rope_theta)); }},
      {with("rope_theta", "1e-50"), [](const ArchSpec& a) { EXPECT_EQ(a.rope_theta, 0.0f); }},
      {with("blocks",
            R"([{"attention":"mla","norm":"rms_norm","activation":"swiglu","positional":"rope"}])"),
       [](const ArchSpec& a) {
         ASSERT_EQ(a.blocks.size(), 1u);
         EXPECT_EQ(a.blocks[0].attention, AttentionKind::kMla);
         EXPECT_FALSE(a.blocks[0].moe);
       }},
      {with(
           "blocks",
           R"([["gated_delta_net","rms_norm","swiglu","rope"],["standard","layer_norm","gelu","learned",[8,2]]])"),
       [](const ArchSpec& a) {
         ASSERT_EQ(a.blocks.size(), 2u);
         EXPECT_EQ(a.blocks[0].attention, AttentionKind::kGatedDeltaNet);
         EXPECT_EQ(a.blocks[1].moe, (MoeConfig{8, 2}));
       }},
      {with(
           "blocks",
           R"([{"attention":"mla","norm":"rms_norm","activation":"swiglu","positional":"rope","moe":{"num_experts":8,"experts_per_token":2,"shared":1}}])"),
       [](const ArchSpec& a) {
         EXPECT_EQ(a.blocks[0].moe, (MoeConfig{8, 2}));
       }},
      {" \t\r\n" + std::string(kRequiredOnlyCompact) + "\n ",
       [](const ArchSpec& a) { EXPECT_EQ(a, small()); }},
      {R"(["n","t",1,2,3,4,5,6,7,[],["matmul"],null,null,null,null,null,true,null,null,null,null,)"
       R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       [](const ArchSpec& a) {
         EXPECT_EQ(a.max_seq_len, 7u);
         EXPECT_EQ(a.qk_norm, true);
         EXPECT_EQ(a.required_kernels, std::vector<std::string>{"matmul"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto a = ArchSpec::from_json(row.text);
    ASSERT_TRUE(a) << a.error().message();
    row.check(*a);
  }
}

TEST(ArchSpecJson, RefusalsNameTheFieldAndPosition) {
  const std::string no_kernels =
      R"({"name":"a","tokenizer":"","num_blocks":0,"hidden_dim":0,"num_heads":0,"head_dim":0,)"
      R"("mlp_ratio":0,"vocab_size":0,"max_seq_len":0,"blocks":[]})";
  const std::string array36 =
      R"(["n","t",1,2,3,4,5,6,7,[],[],null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])";
  const std::string array38 = array36.substr(0, array36.size() - 1) + ",null,null]";
  struct Row {
    std::string text;
    const char* want;
  };
  const Row rows[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {no_kernels, "missing field `required_kernels` at line 1 column 141"},
      {with("num_kv_heads", "4.0"),
       "invalid type: floating point `4.0`, expected u32 at line 1 column 206"},
      {with("mlp_ratio", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 116"},
      {with("vocab_size", "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 139"},
      {with("rope_theta", "1e39"),
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 225"},
      {with("qk_norm", R"(null,"qk_norm":true)"), "duplicate field `qk_norm` at line 1 column 318"},
      {with("name", "7"), "invalid type: integer `7`, expected a string at line 1 column 9"},
      {with("tokenizer", "null"), "invalid type: null, expected a string at line 1 column 37"},
      {with("blocks", R"([{"attention":"mla","activation":"swiglu","positional":"rope"}])"),
       "missing field `norm` at line 1 column 225"},
      {with("blocks", R"([["mla","rms_norm","swiglu"]])"),
       "invalid length 3, expected struct BlockSpec with 5 elements at line 1 column 191"},
      {with("blocks", R"([["mla","rms_norm","swiglu","rope",null,1]])"),
       "invalid length 6, expected fewer elements in array at line 1 column 202"},
      {with("blocks", R"({})"), "invalid type: map, expected a sequence at line 1 column 164"},
      {with("blocks", R"([{"attention":"MLA"}])"),
       "unknown variant `MLA`, expected one of `standard`, `mla`, `learned_sparse`, "
       "`gated_delta_net`, `deepseek_v4` at line 1 column 182"},
      {array36,
       "invalid length 36, expected struct ArchSpec with 37 elements at line 1 column 154"},
      {array38, "invalid length 38, expected fewer elements in array at line 1 column 158"},
      {std::string(kRequiredOnlyCompact) + " x", "trailing characters at line 1 column 686"},
      {std::string(kRequiredOnlyCompact) + "{}", "trailing characters at line 1 column 685"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("gpt2")", "invalid type: string \"gpt2\", expected struct ArchSpec at line 1 column 6"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text), row.want) << row.text;
}

TEST(ArchSpecJson, NonFiniteFloatsAreRefusedByTheWritersNotTurnedIntoNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ArchSpec a = small();
  a.rope_theta = nan;
  EXPECT_NE(a, a);  // a record holding a NaN is unequal to its own copy
  auto compact = a.to_json();
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().kind, ArchErrorKind::kNotSerialisable);
  EXPECT_EQ(compact.error().message(),
            "architecture failed to serialise: non-finite float `NaN` in `rope_theta` cannot be "
            "written as JSON");
  a.rope_theta.reset();
  a.v4.emplace().swiglu_limit = inf;
  EXPECT_EQ(a.to_json_pretty().error().message(),
            "architecture failed to serialise: non-finite float `inf` in `swiglu_limit` cannot be "
            "written as JSON");
}

// A durable record that keeps an architecture, as a job resume record does.
struct ResumeRecord {
  std::string job;
  std::optional<ArchSpec> served_arch;
  static constexpr std::string_view kName = "ResumeRecord";
  static constexpr auto kFields =
      wire::fields(wire::field("job", &ResumeRecord::job),
                   wire::field("served_arch", &ResumeRecord::served_arch));
};

TEST(ArchSpecJson, EnclosingRecordsEmbedTheSameFormAndKeepItsFloatRule) {
  ResumeRecord r{"j", small()};
  auto text = wire::to_json_finite(r, true);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"served_arch\": {\n    \"name\": \"gpt2-small\",\n"), std::string::npos);
  auto back = wire::from_json<ResumeRecord>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->served_arch, r.served_arch);
  EXPECT_FALSE(wire::from_json<ResumeRecord>(R"({"job":"j","served_arch":null})")->served_arch);
  // Read through the enclosing record's plain reader, an overflowing float
  // inside the architecture is still refused.
  auto huge = wire::from_json<ResumeRecord>(
      "{\"job\":\"j\",\"served_arch\":" + with("rope_theta", "1e39") + "}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "invalid value: floating point `1e39`, expected a finite f32");
  r.served_arch->norm_eps = std::numeric_limits<float>::infinity();
  EXPECT_EQ(wire::to_json_finite(r).error().text,
            "non-finite float `inf` in `norm_eps` cannot be written as JSON");
}

TEST(ArchSpecJson, ParsedValueReaderAcceptsAndRefusesLikeTheTextReader) {
  const std::string cases[] = {
      kRequiredOnly,
      with("num_kv_heads", "4.0"),
      with("vocab_size", "4294967296"),
      with("vocab_size", "18446744073709551616"),
      with("rope_theta", "1e39"),
      with("rope_theta", "-0.0"),
      with("partial_rotary_factor", "0.1"),
      with("blocks", R"([["mla","rms_norm","swiglu","rope",[8,2]]])"),
      with("blocks", R"([{"attention":"mla"}])"),
      "{}",
      "[]",
      "3",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto from_text = ArchSpec::from_json(text);
    auto from_value = ArchSpec::from_json_value(nlohmann::json::parse(text));
    ASSERT_EQ(from_text.has_value(), from_value.has_value());
    if (from_text) {
      EXPECT_EQ(*from_text, *from_value);
      EXPECT_EQ(*from_text->arch_hash(), *from_value->arch_hash());
    } else {
      EXPECT_EQ(from_text.error().text, from_value.error().text);
      EXPECT_EQ(from_value.error().line, 0u);  // no position for a parsed value
    }
  }
  // A parsed value kept only the later of two equal keys, so it reads.
  const std::string dup = with("qk_norm", R"(null,"qk_norm":true)");
  EXPECT_FALSE(ArchSpec::from_json(dup));
  auto v = ArchSpec::from_json_value(nlohmann::json::parse(dup));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->qk_norm, true);
}

}  // namespace
}  // namespace quorvane::models
