// The settings records ArchSpec holds: their JSON readers and writers,
// defaults, array forms, refusals and equality.
#include <gtest/gtest.h>

#include <limits>

#include "models/arch_spec.h"
#include "models/json_test_util.h"

namespace quorvane::models {
namespace {

using testing::JsonCase;
using testing::read_back;

constexpr const char* kMla =
    R"({"q_lora_rank":null,"kv_lora_rank":512,"qk_nope_head_dim":128,"qk_rope_head_dim":64,"v_head_dim":128})";
constexpr const char* kDsaNoRope =
    R"({"index_n_heads":64,"index_head_dim":128,"index_topk":2048,"index_topk_freq":1,"skip_topk_offset":0,"share_for_mtp_iteration":false,"indexer_types":[]})";
constexpr const char* kV4Full =
    R"({"layer_types":["sliding","csa","hca"],"q_lora_rank":1024,"qk_rope_head_dim":64,"o_groups":8,"o_lora_rank":1024,"sliding_window":128,"index_n_heads":64,"index_head_dim":128,"index_topk":512,"compress_rate_csa":4,"compress_rate_hca":128,"compress_rope_theta":160000,"hc_mult":4,"hc_sinkhorn_iters":20,"hc_eps":0.000001,"swiglu_limit":10.0,"num_hash_layers":0,"compress_ratios":[0,4,128]})";
constexpr const char* kV4Written =
    R"({"q_lora_rank":1024,"qk_rope_head_dim":64,"o_groups":8,"o_lora_rank":1024,"sliding_window":128,"index_n_heads":64,"index_head_dim":128,"index_topk":512,"compress_rate_csa":4,"compress_rate_hca":128,"compress_rope_theta":160000.0,"hc_mult":4,"hc_sinkhorn_iters":20,"hc_eps":0.000001,"swiglu_limit":10.0,"num_hash_layers":0,"layer_types":["sliding","csa","hca"]})";
constexpr const char* kPanAndScan =
    R"({"enabled":true,"min_crop_size":256,"max_num_crops":4,"min_ratio_to_activate":1.2})";
constexpr const char* kVision =
    R"({"vision_hidden":1152,"image_size":896,"patch_size":14,"vision_layers":27,"vision_heads":16,"vision_intermediate":4304,"num_channels":3,"vision_norm_eps":0.000001,"mm_tokens_per_image":256,"image_token_id":262144,"boi_token_id":255999,"eoi_token_id":256000,"pan_and_scan":{"enabled":true,"min_crop_size":256,"max_num_crops":4,"min_ratio_to_activate":1.2}})";
constexpr const char* kVisionNoPan =
    R"({"vision_hidden":1152,"image_size":896,"patch_size":14,"vision_layers":27,"vision_heads":16,"vision_intermediate":4304,"num_channels":3,"vision_norm_eps":1e-6,"mm_tokens_per_image":256,"image_token_id":262144,"boi_token_id":255999,"eoi_token_id":256000})";
constexpr const char* kVisionArray =
    R"([1152,896,14,27,16,4304,3,1e-6,256,262144,255999,256000,[true,256,4,1.2]])";
constexpr const char* kVisionArray12 =
    R"([1152,896,14,27,16,4304,3,1e-6,256,262144,255999,256000])";
constexpr const char* kVisionArray14 =
    R"([1152,896,14,27,16,4304,3,1e-6,256,262144,255999,256000,[true,256,4,1.2],0])";
constexpr const char* kAudioNoFft =
    R"({"audio_hidden":1536,"audio_layers":12,"audio_heads":8,"audio_intermediate":6144,"num_mel_bins":128,"num_frames":3000,"subsample_factor":4,"audio_norm_eps":1e-5,"mm_tokens_per_audio":188,"audio_token_id":262273,"boa_token_id":256000,"eoa_token_id":262272,"sample_rate":16000})";
constexpr const char* kGemma =
    R"({"query_pre_attn_scalar":256.0,"scale_embeddings":true,"sliding_window":1024,"sliding_window_pattern":6,"rope_local_theta":10000.0,"gelu_gate":true,"sandwich_norms":true})";
constexpr const char* kMoeDefaults =
    R"({"intermediate_size":null,"shared_experts":1,"norm_topk_prob":true,"router_scoring":"sigmoid","routed_scale":2.5,"router_bias":true,"num_expert_groups":1,"topk_groups":1,"shared_expert_gate":false})";
constexpr const char* kRevavo =
    R"({"sliding_window":4096,"layer_is_sliding":[true,false],"heads_per_layer":[32,32],"attn_gate":null,"swa_rope_theta":10000.0,"swa_partial_rotary_factor":1.0})";

TEST(Settings, ReadersAndWritersFollowTheRecordsDeclarations) {
  const JsonCase cases[] = {
      // Latent attention: q_lora_rank is optional, the rest required.
      {read_back<MlaSpec>,
       R"({"kv_lora_rank":512,"qk_nope_head_dim":128,"qk_rope_head_dim":64,"v_head_dim":128,"rope_interleave":true})",
       kMla},
      {read_back<MlaSpec>,
       R"({"q_lora_rank":null,"kv_lora_rank":512,"qk_nope_head_dim":128,"qk_rope_head_dim":64,"v_head_dim":128})",
       kMla},
      {read_back<MlaSpec>, "[null, 512, 128, 64, 128]", kMla},
      {read_back<MlaSpec>, "[1536, 512, 128, 64, 128]",
       R"({"q_lora_rank":1536,"kv_lora_rank":512,"qk_nope_head_dim":128,"qk_rope_head_dim":64,"v_head_dim":128})"},
      {read_back<MlaSpec>, "[null, 512, 128, 64]",
       "error: invalid length 4, expected struct MlaSpec with 5 elements"},
      {read_back<MlaSpec>, "[null, 4294967296, 128, 64, 128]",
       "error: invalid value: integer `4294967296`, expected u32"},
      {read_back<MlaSpec>, "[null, -1, 128, 64, 128]",
       "error: invalid value: integer `-1`, expected u32"},
      {read_back<MlaSpec>, "[null, 512.0, 128, 64, 128]",
       "error: invalid type: floating point `512.0`, expected u32"},
      {read_back<MlaSpec>, "true", "error: invalid type: boolean `true`, expected struct MlaSpec"},
      {read_back<DsaSpec>, kDsaNoRope, "error: missing field `rope_interleave`"},
      {read_back<DsaSpec>, R"([64,128,2048,1,0,true,false,["full",{"shared":null}]])",
       R"({"index_n_heads":64,"index_head_dim":128,"index_topk":2048,"index_topk_freq":1,"skip_topk_offset":0,"rope_interleave":true,"share_for_mtp_iteration":false,"indexer_types":["full","shared"]})"},
      {read_back<DsaSpec>, R"([64,128,2048,1,0,true,false,["Full"]])",
       "error: unknown variant `Full`, expected `full` or `shared`"},
      {read_back<DsaSpec>, "[]",
       "error: invalid length 0, expected struct DsaSpec with 8 elements"},
      // DeepSeek-V4: every key required; extra keys dropped.
      {read_back<V4Spec>, kV4Full, kV4Written},
      {read_back<V4Spec>, R"({"q_lora_rank":1,"qk_rope_head_dim":1,"o_groups":1,"o_lora_rank":1})",
       "error: missing field `sliding_window`"},
      {read_back<V4Spec>, R"({"hc_mult":4.0})",
       "error: invalid type: floating point `4.0`, expected u32"},
      {read_back<V4Spec>, R"({"swiglu_limit":1e39})",
       "error: invalid value: floating point `1e39`, expected a finite f32"},
      {read_back<V4Spec>, "[]", "error: invalid length 0, expected struct V4Spec with 17 elements"},
      // Towers.
      {read_back<VisionSpec>, kVisionNoPan, "error: missing field `pan_and_scan`"},
      {read_back<VisionSpec>, "{}", "error: missing field `vision_hidden`"},
      {read_back<VisionSpec>, R"({"Vision_Hidden":1,"vision_hiddenX":1,"x":{"y":[]}})",
       "error: missing field `vision_hidden`"},
      {read_back<VisionSpec>, kVisionArray, kVision},
      {read_back<VisionSpec>, kVisionArray12,
       "error: invalid length 12, expected struct VisionSpec with 13 elements"},
      {read_back<VisionSpec>, kVisionArray14,
       "error: invalid length 14, expected fewer elements in array"},
      {read_back<VisionSpec>, R"({"image_size":896.0})",
       "error: invalid type: floating point `896.0`, expected u32"},
      {read_back<VisionSpec>, R"({"pan_and_scan":null})",
       "error: invalid type: null, expected struct PanAndScan"},
      {read_back<PanAndScan>,
       R"({"enabled":true,"min_crop_size":256,"max_num_crops":4,"min_ratio_to_activate":1.2})",
       kPanAndScan},
      {read_back<PanAndScan>, "[true,256,4]",
       "error: invalid length 3, expected struct PanAndScan with 4 elements"},
      {read_back<AudioSpec>, "{}", "error: missing field `audio_hidden`"},
      {read_back<AudioSpec>, kAudioNoFft, "error: missing field `n_fft`"},
      {read_back<AudioSpec>, R"({"audio_norm_eps":1e39})",
       "error: invalid value: floating point `1e39`, expected a finite f32"},
      // Gemma.
      {read_back<GemmaConfig>, "[256, true, 1024, 6, 10000, true, true]", kGemma},
      {read_back<GemmaConfig>, "[256, true, 1024, 6, 10000, true]",
       "error: invalid length 6, expected struct GemmaConfig with 7 elements"},
      {read_back<GemmaConfig>, "{}", "error: missing field `query_pre_attn_scalar`"},
      {read_back<GemmaConfig>,
       R"({"query_pre_attn_scalar":256,"scale_embeddings":true,"sliding_window":1024,"sliding_window_pattern":6,"rope_local_theta":10000,"gelu_gate":true})",
       "error: missing field `sandwich_norms`"},
      {read_back<GemmaConfig>, R"({"sliding_window":1024.0})",
       "error: invalid type: floating point `1024.0`, expected u32"},
      {read_back<GemmaConfig>, R"({"gelu_gate":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      // Mixture of experts: three trailing defaults.
      {read_back<MoeModelConfig>,
       R"({"shared_experts":1,"norm_topk_prob":true,"router_scoring":"sigmoid","routed_scale":2.5,"router_bias":true})",
       kMoeDefaults},
      {read_back<MoeModelConfig>, R"([null, 1, true, "sigmoid", 2.5, true])", kMoeDefaults},
      {read_back<MoeModelConfig>, R"([7, 1, true, "sigmoid", 2.5, true, 8, 4, true])",
       R"({"intermediate_size":7,"shared_experts":1,"norm_topk_prob":true,"router_scoring":"sigmoid","routed_scale":2.5,"router_bias":true,"num_expert_groups":8,"topk_groups":4,"shared_expert_gate":true})"},
      {read_back<MoeModelConfig>, R"([null, 1, true, "sigmoid", 2.5])",
       "error: invalid length 5, expected struct MoeModelConfig with 9 elements"},
      {read_back<MoeModelConfig>, R"([null, 1, true, "sigmoid", 2.5, true, 1, 1, false, 0])",
       "error: invalid length 10, expected fewer elements in array"},
      {read_back<MoeModelConfig>, "{}", "error: missing field `shared_experts`"},
      {read_back<MoeModelConfig>,
       R"({"shared_experts":1,"router_scoring":"softmax","routed_scale":1})",
       "error: missing field `norm_topk_prob`"},
      {read_back<MoeModelConfig>, R"({"router_scoring":"Softmax"})",
       "error: unknown variant `Softmax`, expected one of `softmax`, `sigmoid`, `sqrt_softplus`"},
      {read_back<MoeModelConfig>, R"({"topk_groups":4.0})",
       "error: invalid type: floating point `4.0`, expected u32"},
      {read_back<MoeModelConfig>,
       R"({"comment":1,"comment":2,"shared_experts":1,"shared_experts":1})",
       "error: duplicate field `shared_experts`"},
      {read_back<GptOssConfig>, R"({"sliding_window":128,"swiglu_alpha":1.702,"swiglu_limit":7})",
       R"({"sliding_window":128,"swiglu_alpha":1.702,"swiglu_limit":7.0})"},
      {read_back<GptOssConfig>, R"({"sliding_window":128,"swiglu_alpha":1.702})",
       "error: missing field `swiglu_limit`"},
      {read_back<GptOssConfig>, "[128, 1.702]",
       "error: invalid length 2, expected struct GptOssConfig with 3 elements"},
      // Revavo.
      {read_back<RevavoConfig>,
       R"({"sliding_window":4096,"layer_is_sliding":[true,false],"heads_per_layer":[32,32],"swa_rope_theta":10000,"swa_partial_rotary_factor":1})",
       kRevavo},
      {read_back<RevavoConfig>, R"([4096,[true,false],[32,32],null,10000,1])", kRevavo},
      {read_back<RevavoConfig>, R"([4294967295,[],[8,8,8],"per_element",1,0.5])",
       R"({"sliding_window":4294967295,"layer_is_sliding":[],"heads_per_layer":[8,8,8],"attn_gate":"per_element","swa_rope_theta":1.0,"swa_partial_rotary_factor":0.5})"},
      {read_back<RevavoConfig>, R"([4096,[true,false],[32,32],null,10000])",
       "error: invalid length 5, expected struct RevavoConfig with 6 elements"},
      {read_back<RevavoConfig>, "{}", "error: missing field `sliding_window`"},
      {read_back<RevavoConfig>,
       R"({"sliding_window":1,"layer_is_sliding":[],"heads_per_layer":[]})",
       "error: missing field `swa_rope_theta`"},
      {read_back<RevavoConfig>, R"({"heads_per_layer":[32,-1]})",
       "error: invalid value: integer `-1`, expected u32"},
      {read_back<RevavoConfig>, R"({"layer_is_sliding":[1,0]})",
       "error: invalid type: integer `1`, expected a boolean"},
      {read_back<RevavoConfig>, R"({"attn_gate":"per-element"})",
       "error: unknown variant `per-element`, expected `per_head` or `per_element`"},
      // Position scaling and linear attention.
      {read_back<YarnSpec>,
       R"({"factor":4,"original_max_position_embeddings":4096,"beta_fast":32.0,"beta_slow":1.0,"attention_factor":1.1386})",
       R"({"factor":4.0,"original_max_position_embeddings":4096,"beta_fast":32.0,"beta_slow":1.0,"attention_factor":1.1386})"},
      {read_back<YarnSpec>, "[32.0, 8192, 64.0, 1.0, 1.3465735902799727]",
       R"({"factor":32.0,"original_max_position_embeddings":8192,"beta_fast":64.0,"beta_slow":1.0,"attention_factor":1.3465736})"},
      {read_back<YarnSpec>,
       R"({"factor":4,"original_max_position_embeddings":4096,"beta_slow":1.0,"attention_factor":1.1})",
       "error: missing field `beta_fast`"},
      {read_back<YarnSpec>, R"({"original_max_position_embeddings":4096})",
       "error: missing field `factor`"},
      {read_back<LinearAttnSpec>, "[32, 16, 128, 128, 4]",
       R"({"num_v_heads":32,"num_k_heads":16,"head_k_dim":128,"head_v_dim":128,"conv_kernel":4})"},
      {read_back<LinearAttnSpec>,
       R"({"linear_num_value_heads":1,"num_v_heads":32,"num_k_heads":16,"head_k_dim":128,"head_v_dim":128,"conv_kernel":4})",
       R"({"num_v_heads":32,"num_k_heads":16,"head_k_dim":128,"head_v_dim":128,"conv_kernel":4})"},
      {read_back<LinearAttnSpec>, "[32, 16, 128, 128]",
       "error: invalid length 4, expected struct LinearAttnSpec with 5 elements"},
      {read_back<LinearAttnSpec>, R"({"conv_kernel":4.5})",
       "error: invalid type: floating point `4.5`, expected u32"},
      {read_back<AttentionSchedule>, "{}", R"({"disabled_layers":[],"sliding_windows":[]})"},
      {read_back<AttentionSchedule>, "[]", R"({"disabled_layers":[],"sliding_windows":[]})"},
      {read_back<AttentionSchedule>, "[[6]]", R"({"disabled_layers":[6],"sliding_windows":[]})"},
      {read_back<AttentionSchedule>, R"({"sliding_windows":[128,null,0]})",
       R"({"disabled_layers":[],"sliding_windows":[128,null,0]})"},
      {read_back<AttentionSchedule>, R"({"sliding_windows":[128.5]})",
       "error: invalid type: floating point `128.5`, expected u32"},
      {read_back<AttentionSchedule>, "[[], [], []]",
       "error: invalid length 3, expected fewer elements in array"},
      // Embedding and logit variants.
      {read_back<ValueEmbeddingConfig>, R"({"layers":[0,1,2]})",
       R"({"layers":[0,1,2],"gate_input_dim":6,"gate_scale":2.0,"init_std":0.01})"},
      {read_back<ValueEmbeddingConfig>, "[[3]]",
       R"({"layers":[3],"gate_input_dim":6,"gate_scale":2.0,"init_std":0.01})"},
      {read_back<ValueEmbeddingConfig>, R"({"gate_input_dim":6})", "error: missing field `layers`"},
      {read_back<ValueEmbeddingConfig>, "[]",
       "error: invalid length 0, expected struct ValueEmbeddingConfig with 4 elements"},
      {read_back<EmbeddingAugment>, "{}",
       R"({"previous_token_weight":0.0,"bigram_weight":0.0,"bigram_buckets":0,"hash_seed":2654435769})"},
      {read_back<EmbeddingAugment>,
       R"({"previous_token_weight":0.1,"bigram_weight":0.1,"bigram_buckets":50257,"hash_seed":2654435769})",
       R"({"previous_token_weight":0.1,"bigram_weight":0.1,"bigram_buckets":50257,"hash_seed":2654435769})"},
      {read_back<EmbeddingAugment>, R"({"hash_seed":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {read_back<EmbeddingAugment>, R"({"bigram_buckets":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {read_back<EmbeddingAugment>, R"("x")",
       "error: invalid type: string \"x\", expected struct EmbeddingAugment"},
      {read_back<LogitTransform>, R"({"scale":1.0,"softcap":15.0})",
       R"({"scale":1.0,"softcap":15.0})"},
      {read_back<LogitTransform>, R"({"softcap":15})", R"({"scale":1.0,"softcap":15.0})"},
      {read_back<LogitTransform>, R"({"scale":1.0,"softcap":null})",
       R"({"scale":1.0,"softcap":null})"},
      {read_back<LogitTransform>, R"({"scale":1.0})", R"({"scale":1.0,"softcap":null})"},
      {read_back<LogitTransform>, "[]", R"({"scale":1.0,"softcap":null})"},
      {read_back<LogitTransform>, "[2.0, 30.0]", R"({"scale":2.0,"softcap":30.0})"},
      {read_back<LogitTransform>, "[2.0, 30.0, 1]",
       "error: invalid length 3, expected fewer elements in array"},
  };
  for (const JsonCase& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

TEST(Settings, FloatsAreWrittenShortestAndNonFiniteIsRefused) {
  VisionSpec v;
  v.vision_norm_eps = 1e-6f;
  EXPECT_NE(wire::to_json(v).find(R"("vision_norm_eps":0.000001)"), std::string::npos);
  v.vision_norm_eps = 1e-7f;
  EXPECT_NE(wire::to_json(v).find(R"("vision_norm_eps":1e-7)"), std::string::npos);
  v.vision_norm_eps = 1.5e13f;
  EXPECT_NE(wire::to_json(v).find(R"("vision_norm_eps":1.5e13)"), std::string::npos);
  v.vision_norm_eps = 1.0f;
  EXPECT_NE(wire::to_json(v).find(R"("vision_norm_eps":1.0)"), std::string::npos);

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(wire::to_json_finite(LogitTransform{1.0f, inf}).error().text,
            "non-finite float `inf` in `softcap` cannot be written as JSON");
  EXPECT_EQ(wire::to_json_finite(YarnSpec{4.0f, 4096, 32.0f, 1.0f, nan}).error().text,
            "non-finite float `NaN` in `attention_factor` cannot be written as JSON");
  EXPECT_EQ(wire::to_json_finite(GptOssConfig{128, 1.702f, -inf}).error().text,
            "non-finite float `-inf` in `swiglu_limit` cannot be written as JSON");
}

TEST(Settings, EqualityComparesEveryFieldInOrderAndFloatsByValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  DsaSpec d1, d2;
  d1.indexer_types = {DsaIndexerKind::kFull, DsaIndexerKind::kShared};
  d2.indexer_types = {DsaIndexerKind::kShared, DsaIndexerKind::kFull};
  EXPECT_NE(d1, d2);
  V4Spec v1, v2;
  v1.layer_types = {V4LayerType::kSliding, V4LayerType::kCsa};
  v2.layer_types = {V4LayerType::kCsa, V4LayerType::kSliding};
  EXPECT_NE(v1, v2);
  RevavoConfig r1, r2;
  r1.layer_is_sliding = {true, false};
  r2.layer_is_sliding = {false, true};
  EXPECT_NE(r1, r2);
  EXPECT_NE((AttentionSchedule{{3, 7}, {}}), (AttentionSchedule{{7, 3}, {}}));
  EXPECT_NE((ValueEmbeddingConfig{{1, 3}}), (ValueEmbeddingConfig{{3, 1}}));
  VisionSpec a, b;
  b.pan_and_scan.enabled = true;
  EXPECT_NE(a, b);
  MoeModelConfig m1, m2;
  m2.shared_expert_gate = true;
  EXPECT_NE(m1, m2);
  GemmaConfig g1, g2;
  g2.gelu_gate = true;
  EXPECT_NE(g1, g2);
  g1.rope_local_theta = nan;
  EXPECT_NE(g1, g1);
  EXPECT_EQ((LogitTransform{0.0f, std::nullopt}), (LogitTransform{-0.0f, std::nullopt}));
  EXPECT_NE((LogitTransform{1.0f, std::nullopt}), (LogitTransform{1.0f, 0.0f}));
}

TEST(Settings, ScheduleGivesAWindowOnlyForListedNonzeroEntriesBelowTheContext) {
  // The nanogpt-speedrun schedule.
  AttentionSchedule s{{6},
                      {128u, 512u, 128u, 512u, 128u, 512u, std::nullopt, 128u, 512u, 128u, 512u}};
  EXPECT_EQ(s.window_for(0, 1024), 128u);
  EXPECT_EQ(s.window_for(1, 1024), 512u);
  EXPECT_EQ(s.window_for(6, 1024), std::nullopt);
  EXPECT_EQ(s.window_for(11, 1024), std::nullopt);
  EXPECT_EQ(s.window_for(1, 512), std::nullopt);  // not below the context
  EXPECT_EQ((AttentionSchedule{{}, {0u}}).window_for(0, 1024), std::nullopt);
}

}  // namespace
}  // namespace quorvane::models
