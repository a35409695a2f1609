// The family decoders' key rules: each case takes a fixture from
// testdata/hf/, changes a few keys, imports it, and checks one part of the
// resulting architecture's JSON (a JSON pointer) or the refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "models/hf_config.h"
#include "models/hf_decoders.h"

namespace quorvane::models {
namespace {

using Json = nlohmann::json;

Json fixture(const std::string& name) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/src/models/testdata/hf/" + name +
                   ".config.json");
  std::stringstream s;
  s << in.rdbuf();
  Json doc = Json::parse(s.str(), nullptr, false);
  EXPECT_TRUE(doc.is_object()) << "missing fixture " << name;
  return doc;
}

// Sets every key of `patch` (nested objects key by key, nulls kept as
// values); a value "<remove>" deletes the key.
void apply_patch(Json& doc, const Json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (value.is_string() && value == "<remove>") {
      doc.erase(key);
    } else if (value.is_object() && doc.contains(key) && doc[key].is_object() &&
               !value.empty()) {
      apply_patch(doc[key], value);
    } else {
      doc[key] = value;
    }
  }
}

// "D" for a dense block and "E" for an expert block, in layer order.
std::string moe_pattern(const Json& arch) {
  std::string s;
  for (const Json& b : arch["blocks"]) s += b["moe"].is_null() ? 'D' : 'E';
  return s;
}

struct Case {
  const char* fixture;
  const char* patch;
  const char* pointer;  // into the ArchSpec JSON; "moe" gives the block pattern
  const char* want;     // compact JSON there, or the refusal's message
};

const Case kCases[] = {
    // DeepSeek-style
    {"deepseek_v3", R"({"first_k_dense_replace": null})", "moe", "EEEE"},
    {"deepseek_v3", R"({})", "moe", "DEEE"},
    {"deepseek_v3", R"({"scoring_func": "sigmoid"})", "/moe/router_bias", "true"},
    {"deepseek_v3", R"({"scoring_func": "<remove>"})", "/moe/router_scoring", "\"sigmoid\""},
    {"deepseek_v3", R"({"norm_topk_prob": false})", "/moe/norm_topk_prob", "false"},
    {"deepseek_v3", R"({"head_dim": 999, "num_key_value_heads": 3})", "/head_dim", "192"},
    {"deepseek_v3", R"({"head_dim": 999, "num_key_value_heads": 3})", "/num_kv_heads", "null"},
    {"deepseek_v3", R"({"qk_nope_head_dim": 4294967295})", "",
     "unsupported or invalid config value: qk_rope_head_dim"},
    {"deepseek_v3", R"({"n_routed_experts": "<remove>"})", "",
     "config.json missing required field `n_routed_experts`"},
    {"kimi_k2", R"({"max_position_embeddings": 163840})", "/max_seq_len", "8192"},
    {"kimi_k2", R"({})", "/name", "\"kimi_k2-hf\""},
    // GLM-4 MoE and GPT-OSS
    {"glm4_moe", R"({"use_qk_norm": false})", "/qk_norm", "null"},
    {"glm4_moe", R"({"use_qk_norm": "true"})", "/qk_norm", "null"},
    {"gpt_oss", R"({"sliding_window": 4096, "swiglu_limit": 3})", "/gpt_oss",
     R"({"sliding_window":4096,"swiglu_alpha":1.702,"swiglu_limit":3.0})"},
    {"gpt_oss", R"({"first_k_dense_replace": 1})", "moe", "EE"},
    // Qwen3.5
    {"qwen3_5", R"({"text_config": {"layer_types": ["linear_attention", "full_attention",
       "linear_attention", "full_attention", "linear_attention", "full_attention",
       "sliding_attention", "full_attention"]}})", "",
     "unsupported or invalid config value: unknown layer_types entry"},
    {"qwen3_5", R"({"text_config": {"layer_types": null}})", "",
     "config.json missing required field `layer_types`"},
    {"qwen3_5", R"({"text_config": {"rope_parameters": {"rope_theta": "<remove>"}}})",
     "/rope_theta", "1000000.0"},
    {"qwen3_5", R"({"text_config": {"rope_parameters": {"rope_theta": null}}})", "/rope_theta",
     "null"},
    {"qwen3_5", R"({"text_config": {"num_hidden_layers": 4097}})", "",
     "unsupported or invalid config value: num_hidden_layers"},
    {"qwen3_5", R"({"text_config": 7})", "", "config.json missing required field `intermediate_size`"},
    {"qwen3_5_moe_text", R"({"shared_expert_intermediate_size": null})", "/moe/intermediate_size",
     "512"},
    {"qwen3_5_moe_text", R"({"num_experts": "<remove>"})", "",
     "config.json missing required field `num_experts`"},
    // Gemma 3
    {"gemma3_text_minimal", R"({"num_attention_heads": 4})", "/num_kv_heads", "null"},
    {"gemma3_text_minimal", R"({"num_hidden_layers": 5000})", "/num_blocks", "5000"},
    {"gemma3_text_minimal", R"({"rope_scaling": {"rope_type": "dynamic", "factor": 8}})",
     "/rope_scaling_factor", "null"},
    {"gemma3_text_minimal", R"({"rope_scaling": {"rope_type": "dynamic", "type": "linear",
       "factor": 8}})", "/rope_scaling_factor", "null"},
    {"gemma3_text_minimal", R"({"rope_scaling": {"factor": "<remove>"}})", "/rope_scaling_factor",
     "null"},
    {"gemma3_text_minimal", R"({"rope_scaling": null})", "/rope_scaling_factor", "null"},
    {"gemma3_text_minimal", R"({"rope_scaling": {"type": "linear", "factor": 1e300}})",
     "/rope_scaling_factor", "null"},
    {"gemma3_text_minimal", R"({"tie_word_embeddings": false})", "/tie_word_embeddings", "false"},
    {"gemma3_text_minimal", R"({"tie_word_embeddings": 0})", "/tie_word_embeddings", "true"},
    {"gemma3", R"({"vision_config": {"patch_size": null}})", "",
     "config.json missing required field `patch_size`"},
    {"gemma3", R"({"boi_token_index": "<remove>"})", "",
     "config.json missing required field `boi_token_index`"},
    {"gemma3", R"({"text_config": {"head_dim": null}})", "/gemma/query_pre_attn_scalar",
     "256.0"},
    // Revavo
    {"revavo", R"({"max_position_embeddings": 2048})", "/max_seq_len", "2048"},
    {"revavo", R"({"max_position_embeddings": null})", "/max_seq_len", "4096"},
    {"revavo", R"({"num_experts": 0})", "moe", "DDDD"},
    {"revavo", R"({"decoder_sparse_step": 2, "mlp_only_layers": []})", "moe", "DEDE"},
    {"revavo", R"({"decoder_sparse_step": 0, "mlp_only_layers": "<remove>"})", "moe", "DEEE"},
    {"revavo", R"({"gating": false})", "/revavo/attn_gate", "null"},
    {"revavo", R"({"gating": true})", "/revavo/attn_gate", "\"per_element\""},
    {"revavo", R"({"gating": "<remove>"})", "/revavo/attn_gate", "\"per_element\""},
    {"revavo", R"({"gating": "per_head"})", "",
     "unsupported or invalid config value: unknown gating mode"},
    {"revavo", R"({"moe_apply_router_weight_on_input": true})", "",
     "unsupported or invalid config value: moe_apply_router_weight_on_input=true is unsupported"},
    {"revavo", R"({"moe_apply_router_weight_on_input": "true"})", "/name", "\"revavo-hf\""},
    {"revavo", R"({"rope_parameters": null})", "/rope_theta", "10000.0"},
    {"revavo", R"({"rope_parameters": "x"})", "/revavo/swa_rope_theta", "10000.0"},
    {"revavo", R"({"rope_parameters": "<remove>"})", "",
     "config.json missing required field `rope_parameters`"},
    {"revavo", R"({"rope_parameters": {"sliding_attention": "<remove>"},
       "swa_rope_parameters": {"rope_theta": 5000}})", "/revavo/swa_rope_theta", "5000.0"},
    {"revavo", R"({"rope_parameters": {"sliding_attention": "<remove>"}})",
     "/revavo/swa_partial_rotary_factor", "0.5"},
    {"revavo", R"({"rope_parameters": {"sliding_attention": {"rope_type": "linear"}}})", "",
     "unsupported or invalid config value: unsupported rope_type (only `default` and `yarn` are "
     "modeled)"},
    {"revavo", R"({"num_attention_heads_per_layer": [16, 8, 16]})", "",
     "unsupported or invalid config value: num_attention_heads_per_layer length != "
     "num_hidden_layers"},
    {"revavo", R"({"num_attention_heads_per_layer": [16, 6, 16, 32]})", "",
     "unsupported or invalid config value: num_attention_heads_per_layer"},
    {"revavo", R"({"num_attention_heads_per_layer": [16, 0, 16, 32]})", "",
     "unsupported or invalid config value: num_attention_heads_per_layer"},
    {"revavo", R"({"num_attention_heads_per_layer": [16, 8.0, 16, 32]})", "",
     "unsupported or invalid config value: num_attention_heads_per_layer"},
    {"revavo", R"({"num_key_value_heads": 16, "num_attention_heads_per_layer": [1, 2, 3, 5]})", "",
     "unsupported or invalid config value: num_attention_heads_per_layer"},
    {"revavo", R"({"num_key_value_heads": 1, "num_attention_heads_per_layer": [1, 2, 3, 5]})",
     "/revavo/heads_per_layer", "[1,2,3,5]"},
    {"revavo", R"({"num_key_value_heads": 16, "num_attention_heads_per_layer": "<remove>"})",
     "/num_kv_heads", "null"},
    {"revavo", R"({"layer_types": ["full_attention", 1, "full_attention", "full_attention"]})", "",
     "unsupported or invalid config value: unknown layer_types entry"},
    {"revavo", R"({"layer_types": "none"})", "/revavo/layer_is_sliding",
     "[false,false,false,false]"},
    {"revavo", R"({"shared_expert_intermediate_size": 1024})", "",
     "unsupported or invalid config value: shared_expert_intermediate_size != "
     "moe_intermediate_size is unsupported"},
    {"revavo", R"({"sliding_window": null})", "/revavo/sliding_window", "4294967295"},
    // DeepSeek-V4
    {"deepseek_v4", R"({"num_hidden_layers": 2, "compress_ratios": [0, 0]})", "/v4/layer_types",
     R"(["sliding","sliding"])"},
    {"deepseek_v4", R"({"num_hidden_layers": 2, "compress_ratios": [0, 0]})",
     "/v4/compress_rate_hca", "128"},
    {"deepseek_v4", R"({"num_hidden_layers": 3, "compress_ratios": [8, 8, 8]})", "/v4",
     R"({"q_lora_rank":1024,"qk_rope_head_dim":64,"o_groups":8,"o_lora_rank":1024,)"
     R"("sliding_window":128,"index_n_heads":64,"index_head_dim":128,"index_topk":512,)"
     R"("compress_rate_csa":8,"compress_rate_hca":8,"compress_rope_theta":160000.0,"hc_mult":4,)"
     R"("hc_sinkhorn_iters":20,"hc_eps":1e-6,"swiglu_limit":10.0,"num_hash_layers":0,)"
     R"("layer_types":["csa","csa","csa"]})"},
    {"deepseek_v4", R"({"compress_ratios": [0, 4, 128, 4]})", "",
     "unsupported or invalid config value: compress_ratios shorter than num_hidden_layers"},
    {"deepseek_v4", R"({"compress_ratios": [0, 4, -4, 4, 0]})", "",
     "config.json field `compress_ratios` has an unexpected type"},
    {"deepseek_v4", R"({"compress_ratios": {"0": 4}})", "",
     "config.json missing required field `compress_ratios`"},
    {"deepseek_v4", R"({"max_position_embeddings": null})", "/max_seq_len", "2048"},
    {"deepseek_v4", R"({"num_hidden_layers": 0})", "",
     "unsupported or invalid config value: num_hidden_layers"},
    {"deepseek_v4", R"({"head_dim": 0})", "", "unsupported or invalid config value: head_dim"},
    // GLM MoE DSA
    {"glm_moe_dsa", R"({"rope_parameters": {}})", "",
     "unsupported model_type `glm_moe_dsa`: only default rope_parameters are implemented for DSA"},
    {"glm_moe_dsa", R"({"rope_parameters": {"rope_theta": null}})", "",
     "config.json missing required field `rope_parameters.rope_theta`"},
    {"glm_moe_dsa", R"({"rope_parameters": null, "rope_theta": 5})", "/rope_theta", "5.0"},
    {"glm_moe_dsa", R"({"rope_parameters": "<remove>"})", "/rope_theta", "null"},
    {"glm_moe_dsa", R"({"rope_parameters": [1]})", "",
     "config.json field `rope_parameters` has an unexpected type"},
    {"glm_moe_dsa", R"({"max_position_embeddings": 131072})", "/max_seq_len", "131072"},
    {"glm_moe_dsa", R"({"rope_interleave": "<remove>"})", "/rope_half_split", "true"},
    {"glm_moe_dsa", R"({"index_topk_pattern": [1]})", "",
     "unsupported model_type `glm_moe_dsa`: index_topk_pattern overrides the indexer schedule and "
     "is not implemented"},
    {"glm_moe_dsa", R"({"index_n_heads": 0})", "",
     "unsupported or invalid config value: index_n_heads"},
    {"glm_moe_dsa", R"({"index_topk_freq": 0})", "",
     "unsupported or invalid config value: index_topk_freq"},
    {"glm_moe_dsa", R"({"indexer_types": ["full"]})", "",
     "unsupported or invalid config value: indexer_types length != num_hidden_layers"},
    {"glm_moe_dsa", R"({"indexer_types": 1})", "",
     "config.json missing required field `indexer_types`"},
    {"glm_moe_dsa",
     R"({"indexer_types": ["full", "full", "full", "shared", "shared", "shared", "full",
        "shared", "shared", "sparse"]})", "",
     "unsupported or invalid config value: indexer_types entries must be \"full\" or \"shared\""},
    {"glm_moe_dsa",
     R"({"index_skip_topk_offset": 0, "index_topk_freq": 1, "indexer_types": ["full", "full",
        "full", "full", "full", "full", "full", "full", "full", "full"]})", "/dsa/indexer_types",
     R"(["full","full","full","full","full","full","full","full","full","full"])"},
    {"glm_moe_dsa",
     R"({"index_skip_topk_offset": 0, "index_topk_freq": 2, "indexer_types": ["shared", "full",
        "shared", "full", "shared", "full", "shared", "full", "shared", "full"]})", "",
     "unsupported or invalid config value: first indexer layer must compute a full selection"},
    {"glm_moe_dsa", R"({"mlp_layer_types": null})", "moe", "DDDEEEEEEE"},
    {"glm_moe_dsa", R"({"mlp_layer_types": "dense"})", "",
     "config.json field `mlp_layer_types` has an unexpected type"},
    {"glm_moe_dsa", R"({"mlp_layer_types": ["dense"]})", "",
     "unsupported or invalid config value: mlp_layer_types length != num_hidden_layers"},
    {"glm_moe_dsa",
     R"({"first_k_dense_replace": 1, "mlp_layer_types": ["dense", "sparse", "dense", "sparse",
        "sparse", "sparse", "sparse", "sparse", "sparse", "sparse"]})", "",
     "unsupported or invalid config value: mlp_layer_types disagrees with first_k_dense_replace"},
};

TEST(HfDecoders, KeyRulesPerFamily) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " " << c.patch);
    Json doc = fixture(c.fixture);
    apply_patch(doc, Json::parse(c.patch));
    auto arch = arch_spec_from_hf_config(doc);
    if (*c.pointer == '\0') {
      ASSERT_FALSE(arch) << "accepted";
      EXPECT_EQ(arch.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(arch) << arch.error().message();
    auto text = arch->to_json();
    ASSERT_TRUE(text);
    Json got = Json::parse(*text);
    if (std::string_view(c.pointer) == "moe") {
      EXPECT_EQ(moe_pattern(got), c.want);
    } else {
      EXPECT_EQ(got.at(Json::json_pointer(c.pointer)), Json::parse(c.want));
    }
  }
}

TEST(HfDecoders, RevavoRopeBlocks) {
  struct RopeCase {
    const char* params;
    uint32_t head_dim;
    const char* want;  // "theta prf [yarn factor orig fast slow attention]" or the refusal
  };
  const RopeCase cases[] = {
      {R"({})", 64, "10000 1"},
      {R"(null)", 64, "10000 1"},
      {R"({"rope_type": 5, "rope_theta": 500})", 64, "500 1"},
      {R"({"partial_rotary_factor": 0.25})", 128, "10000 0.25"},
      {R"({"partial_rotary_factor": 0.01})", 64,
       "unsupported or invalid config value: partial_rotary_factor rotates no head dims"},
      {R"({"partial_rotary_factor": 0})", 64,
       "unsupported or invalid config value: partial_rotary_factor"},
      {R"({"partial_rotary_factor": 1.5})", 64,
       "unsupported or invalid config value: partial_rotary_factor"},
      {R"({"rope_type": "yarn", "factor": 4, "original_max_position_embeddings": 4096})", 64,
       "10000 1 yarn 4 4096 32 1 1.1386294"},
      {R"({"rope_type": "yarn", "factor": 4, "attention_factor": 1.0,
           "original_max_position_embeddings": 4096})", 64, "10000 1 yarn 4 4096 32 1 1.1386294"},
      {R"({"rope_type": "yarn", "factor": 4, "attention_factor": 2, "beta_fast": 8,
           "beta_slow": 2, "original_max_position_embeddings": 4096})", 64,
       "10000 1 yarn 4 4096 8 2 2"},
      {R"({"rope_type": "yarn", "original_max_position_embeddings": 4096})", 64,
       "config.json missing required field `factor`"},
      {R"({"rope_type": "yarn", "factor": 0, "original_max_position_embeddings": 4096})", 64,
       "unsupported or invalid config value: factor"},
      {R"({"rope_type": "yarn", "factor": 2})", 64,
       "config.json missing required field `original_max_position_embeddings`"},
      {R"({"rope_type": "linear"})", 64,
       "unsupported or invalid config value: unsupported rope_type (only `default` and `yarn` "
       "are modeled)"},
  };
  for (const RopeCase& c : cases) {
    SCOPED_TRACE(c.params);
    auto rope = revavo_rope(Json::parse(c.params), c.head_dim);
    std::string got;
    if (!rope) {
      got = rope.error().message();
    } else {
      std::ostringstream s;
      s.precision(8);
      s << rope->theta << " " << rope->partial_rotary_factor;
      if (rope->yarn) {
        s << " yarn " << rope->yarn->factor << " " << rope->yarn->original_max_position_embeddings
          << " " << rope->yarn->beta_fast << " " << rope->yarn->beta_slow << " "
          << rope->yarn->attention_factor;
      }
      got = s.str();
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::models
