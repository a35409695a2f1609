// The Hugging Face import over real config.json fixtures (testdata/hf/), and
// the field readers' rules over small inline documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "models/hf_config.h"
#include "models/hf_decoders.h"

namespace quorvane::models {
namespace {

using Json = nlohmann::json;

std::string testdata_dir() {
  const char* root = std::getenv("QV_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/src/models/testdata/hf/";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json fixture(const std::string& name) {
  std::string text = read_file(testdata_dir() + name + ".config.json");
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return Json::parse(text, nullptr, false);
}

// The import's answer: the indented ArchSpec JSON, or "error: " and the text.
std::string import_text(const Json& doc) {
  auto arch = arch_spec_from_hf_config(doc);
  if (!arch) return "error: " + arch.error().message();
  auto json = arch->to_json_pretty();
  if (!json) return "write error: " + json.error().text;
  return *json;
}

struct FixtureCase {
  const char* fixture;
  // Empty: the expected ArchSpec is the file <fixture>.arch.json next to it.
  const char* refusal;
};

constexpr FixtureCase kFixtures[] = {
    {"llama", ""},
    {"qwen3", ""},
    {"mistral_gelu", ""},
    {"deepseek_v3", ""},
    {"kimi_k2", ""},
    {"glm4_moe", ""},
    {"gpt_oss", ""},
    {"qwen3_5", ""},
    {"qwen3_5_moe_text", ""},
    {"gemma3", ""},
    {"gemma3_text_minimal", ""},
    {"revavo", ""},
    {"deepseek_v4", ""},
    {"glm_moe_dsa", ""},
    {"refuse_not_object", "config.json missing required field `model_type`"},
    {"refuse_model_type_number", "config.json missing required field `model_type`"},
    {"refuse_gpt2",
     "unsupported model_type `gpt2`: use the native nanogpt presets; GPT-2 fused-c_attn/Conv1D "
     "import is a follow-up"},
    {"refuse_gemma2",
     "unsupported model_type `gemma2`: Gemma-2 needs attention + final logit softcapping; use "
     "Gemma-3 (which dropped softcap for qk-norm) \u2014 its mechanisms are supported"},
    {"refuse_capital_llama", "unsupported model_type `Llama`: unrecognized architecture"},
    {"refuse_layers_4097", "unsupported or invalid config value: num_hidden_layers"},
    {"refuse_layers_float", "config.json field `num_hidden_layers` has an unexpected type"},
    {"refuse_vocab_2_32", "unsupported or invalid config value: vocab_size"},
    {"refuse_eps_string", "config.json field `rms_norm_eps` has an unexpected type"},
    {"refuse_hidden_act_relu", "unsupported or invalid config value: unsupported hidden_act"},
    {"refuse_head_split",
     "unsupported or invalid config value: hidden_size not divisible by num_attention_heads"},
    {"refuse_gpt_oss_experts", "config.json missing required field `num_local_experts`"},
    {"refuse_qwen3_5_layer_types",
     "unsupported or invalid config value: layer_types length != num_hidden_layers"},
    {"refuse_qwen3_5_moe_shared",
     "unsupported or invalid config value: shared_expert_intermediate_size != "
     "moe_intermediate_size is unsupported"},
    {"refuse_gemma3_vision_null", "config.json missing required field `hidden_size`"},
    {"refuse_gemma3_hostile_layers", "unsupported or invalid config value: num_hidden_layers"},
    {"refuse_revavo_softcap",
     "unsupported or invalid config value: moe_router_logit_softcapping is unsupported (it would "
     "change expert selection)"},
    {"refuse_revavo_gating_null", "config.json field `gating` has an unexpected type"},
    {"refuse_revavo_swa_yarn",
     "unsupported or invalid config value: YaRN on the sliding_attention rope is unsupported"},
    {"refuse_v4_three_rates",
     "unsupported or invalid config value: compress_ratios has more than two distinct nonzero "
     "rates"},
    {"refuse_v4_zero_head_dim", "unsupported or invalid config value: head_dim"},
    {"refuse_dsa_rope_yarn",
     "unsupported model_type `glm_moe_dsa`: only default rope_parameters are implemented for DSA"},
    {"refuse_dsa_schedule",
     "unsupported or invalid config value: indexer_types disagrees with "
     "index_skip_topk_offset/index_topk_freq"},
    {"refuse_dsa_mlp_types",
     "unsupported or invalid config value: mlp_layer_types disagrees with first_k_dense_replace"},
};

TEST(HfImport, FixturesGiveTheirArchitectureOrRefusal) {
  const bool update = std::getenv("QV_UPDATE_HF_GOLDEN") != nullptr;
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.fixture);
    Json doc = fixture(c.fixture);
    ASSERT_FALSE(doc.is_discarded());
    const Json before = doc;
    std::string got = import_text(doc);
    EXPECT_EQ(doc, before) << "the import must only read the document";
    if (*c.refusal != '\0') {
      EXPECT_EQ(got, std::string("error: ") + c.refusal);
      continue;
    }
    std::string path = testdata_dir() + c.fixture + ".arch.json";
    if (update) std::ofstream(path, std::ios::binary) << got << "\n";
    EXPECT_EQ(got + "\n", read_file(path));
    // Every imported architecture has an identity and travels in a reference.
    auto arch = arch_spec_from_hf_config(doc);
    ASSERT_TRUE(arch);
    EXPECT_TRUE(arch->arch_hash());
    auto ref = arch->to_model_ref();
    ASSERT_TRUE(ref);
    auto back = ArchSpec::from_model_ref(*ref);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *arch);
  }
}

// The import's error for a document built from text.
std::string refusal(std::string_view text) {
  auto arch = arch_spec_from_hf_config(Json::parse(text));
  return arch ? "ok" : arch.error().debug();
}

TEST(HfImport, ReaderRulesPerValueKind) {
  struct Case {
    const char* value;  // the JSON value of the key under test
    const char* u32;    // opt_u32: value, "none" or the error's debug form
    const char* f32;    // opt_f32 likewise
  };
  const Case cases[] = {
      {"null", "none", "none"},
      {"0", "0", "0"},
      {"4294967295", "4294967295", "4.2949673e+09"},
      {"4294967296", "BadValue(\"k\")", "4.2949673e+09"},
      {"18446744073709551615", "BadValue(\"k\")", "1.8446744e+19"},
      {"-1", "BadType(\"k\")", "-1"},
      {"32.0", "BadType(\"k\")", "32"},
      {"1e3", "BadType(\"k\")", "1000"},
      {"\"8\"", "BadType(\"k\")", "BadType(\"k\")"},
      {"true", "BadType(\"k\")", "BadType(\"k\")"},
      {"[1]", "BadType(\"k\")", "BadType(\"k\")"},
      {"{}", "BadType(\"k\")", "BadType(\"k\")"},
      {"1e-6", "BadType(\"k\")", "1e-06"},
      {"3.4028234663852886e38", "BadType(\"k\")", "3.4028235e+38"},
      {"3.5e38", "BadType(\"k\")", "BadValue(\"k\")"},
      {"-3.5e38", "BadType(\"k\")", "BadValue(\"k\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Json doc = Json::parse(std::string("{\"k\": ") + c.value + "}");
    auto u = opt_u32(doc, "k");
    std::string got_u = !u ? u.error().debug() : !*u ? "none" : std::to_string(**u);
    EXPECT_EQ(got_u, c.u32);
    auto f = opt_f32(doc, "k");
    char buf[32];
    if (f && *f) std::snprintf(buf, sizeof buf, "%.8g", static_cast<double>(**f));
    std::string got_f = !f ? f.error().debug() : !*f ? "none" : buf;
    EXPECT_EQ(got_f, c.f32);
  }
  // req_u32 turns "none" into MissingField; a non-object config has no keys.
  EXPECT_EQ(req_u32(Json::parse("{\"k\": null}"), "k").error().debug(), "MissingField(\"k\")");
  EXPECT_EQ(req_u32(Json::parse("[4]"), "k").error().debug(), "MissingField(\"k\")");
  EXPECT_EQ(*req_u32(Json::parse("{\"k\": 4}"), "k"), 4u);
}

TEST(HfImport, ErrorTextsAndDebugForms) {
  const HfConfigError unsupported = HfConfigError::unsupported("x\"y", "why");
  EXPECT_EQ(unsupported.message(), "unsupported model_type `x\"y`: why");
  EXPECT_EQ(unsupported.debug(), "Unsupported { model_type: \"x\\\"y\", why: \"why\" }");
  // The Gemma-2 reason is 131 bytes (it holds an em dash).
  auto gemma2 = arch_spec_from_hf_config(Json::parse(R"({"model_type": "gemma2"})"));
  ASSERT_FALSE(gemma2);
  EXPECT_EQ(gemma2.error().text.size(), 131u);
  EXPECT_EQ(gemma2.error().model_type, "gemma2");
}

TEST(HfImport, DispatchRefusesEveryUnknownSpelling) {
  for (const char* t : {"Llama", "qwen3 ", "gemma", "gemma3n", ""}) {
    auto arch = arch_spec_from_hf_config(Json{{"model_type", t}});
    ASSERT_FALSE(arch) << t;
    EXPECT_EQ(arch.error().kind, HfConfigErrorKind::kUnsupported);
    EXPECT_EQ(arch.error().model_type, t);
    EXPECT_EQ(arch.error().text, "unrecognized architecture");
  }
  for (const char* doc : {"[]", "{}", R"({"model_type": null})", R"({"model_type": 7})"}) {
    EXPECT_EQ(refusal(doc), "MissingField(\"model_type\")") << doc;
  }
}

// Small documents over the dense decoder, each changing one key of a base.
TEST(HfImport, DenseDecoderKeyRules) {
  const Json base = Json::parse(R"({"model_type": "llama", "hidden_size": 4096,
      "num_hidden_layers": 2, "num_attention_heads": 32, "intermediate_size": 11008,
      "vocab_size": 1000})");
  struct Case {
    const char* patch;  // merged into the base
    const char* field;  // ArchSpec JSON key checked
    const char* want;   // its compact JSON value, or the refusal's debug form
  };
  const Case cases[] = {
      {R"({})", "max_seq_len", "2048"},
      {R"({"max_position_embeddings": 131072})", "max_seq_len", "131072"},
      {R"({"num_key_value_heads": 32})", "num_kv_heads", "null"},
      {R"({"num_key_value_heads": 8})", "num_kv_heads", "8"},
      {R"({})", "head_dim", "128"},
      {R"({"head_dim": 256})", "head_dim", "256"},
      {R"({"num_attention_heads": 0})", "", "BadType(\"num_attention_heads\")"},
      {R"({})", "mlp_ratio", "4"},
      {R"({"intermediate_size": 16384})", "mlp_ratio", "4"},
      {R"({"intermediate_size": 12288})", "mlp_ratio", "3"},
      {R"({"hidden_act": 5})", "blocks", ""},
      {R"({"hidden_act": "gelu_new"})", "required_kernels",
       R"(["matmul","softmax","rms_norm","silu","rope"])"},
      {R"({"tie_word_embeddings": "true"})", "tie_word_embeddings", "null"},
      {R"({"model_type": "qwen2"})", "qk_norm", "null"},
      {R"({"model_type": "qwen3"})", "qk_norm", "true"},
      {R"({"num_hidden_layers": 0})", "", "BadValue(\"num_hidden_layers\")"},
      {R"({"num_hidden_layers": 4096})", "num_blocks", "4096"},
      {R"({"num_hidden_layers": null})", "", "MissingField(\"num_hidden_layers\")"},
      {R"({"num_hidden_layers": null, "vocab_size": null})", "",
       "MissingField(\"num_hidden_layers\")"},
      {R"({"vocab_size": 4294967295})", "vocab_size", "4294967295"},
      {R"({"vocab_size": -1})", "", "BadType(\"vocab_size\")"},
      {R"({"rms_norm_eps": 1})", "norm_eps", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    Json doc = base;
    doc.merge_patch(Json::parse(c.patch));
    auto arch = arch_spec_from_hf_config(doc);
    if (*c.field == '\0') {
      ASSERT_FALSE(arch);
      EXPECT_EQ(arch.error().debug(), c.want);
      continue;
    }
    ASSERT_TRUE(arch) << arch.error().message();
    Json got = Json::parse(*arch->to_json())[c.field];
    if (std::string_view(c.field) == "blocks") {
      EXPECT_EQ(got[0]["activation"], "swiglu");
    } else {
      EXPECT_EQ(got.dump(), c.want);
    }
  }
}

TEST(HfImport, MoeBlockStackPrefixes) {
  auto count_moe = [](const std::vector<BlockSpec>& blocks) {
    std::string s;
    for (const BlockSpec& b : blocks) s += b.moe ? 'E' : 'D';
    return s;
  };
  EXPECT_EQ(count_moe(moe_block_stack(4, 1, AttentionKind::kMla, 8, 2)), "DEEE");
  EXPECT_EQ(count_moe(moe_block_stack(4, 10, AttentionKind::kMla, 8, 2)), "DDDD");
  EXPECT_EQ(count_moe(moe_block_stack(4, 0, AttentionKind::kMla, 8, 2)), "EEEE");
  EXPECT_TRUE(moe_block_stack(0, 0, AttentionKind::kMla, 8, 2).empty());
}

}  // namespace
}  // namespace quorvane::models
