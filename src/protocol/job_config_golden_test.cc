// Golden encodings of the job configuration records: for each record one row
// with its exact binary bytes and JSON text, checked both ways.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/hex.h"
#include "protocol/checkpoint_policy.h"
#include "protocol/compression_config.h"
#include "protocol/execution_config.h"
#include "protocol/inference_config.h"
#include "protocol/lr_schedule.h"
#include "protocol/model_ref.h"
#include "protocol/optimizer_config.h"
#include "protocol/reducer.h"
#include "protocol/serving_weights.h"
#include "protocol/shard_key_handle.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

// Checks the binary bytes both ways, the encoded length, and (when `json` is
// not empty) the JSON text both ways.
template <class T>
void expect_golden(const T& v, std::string_view hex, std::string_view json) {
  auto want = hex_decode(hex);
  ASSERT_TRUE(want) << "bad hex in the table";
  auto bytes = wire::encode(v);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(hex_encode(*bytes), hex_encode(*want));
  EXPECT_EQ(wire::encoded_len(v), want->size());
  auto back = wire::decode<T>(*want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == v) << wire::debug(*back);
  // Binary-only records have an empty `json` in their row.
  if constexpr (requires(wire::JsonWriter & w) { wire::Codec<T>::write_json(w, v); }) {
    if (json.empty()) return;
    EXPECT_EQ(wire::to_json(v), json);
    auto parsed = wire::from_json<T>(json);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(*parsed == v) << wire::debug(*parsed);
  }
}

// The smallest optimiser configuration: no optional value, no groups,
// reducer Sparta.
OptimizerConfig min_optimizer() {
  OptimizerConfig c;
  c.rule = OptimizerRule::kAdamW;
  c.lr = 0.5f;
  c.betas = {0.5f, 0.75f};
  c.weight_decay = 0;
  c.nag_momentum = 0.25f;
  c.sparta_sync_interval = 100;
  c.tie_sync_interval = 0;
  c.block_window = 10;
  c.max_staleness = 2;
  c.sender_timeout_ms = 1000;
  c.reducer_timeout_ms = 2000;
  c.microbatch_size = 4;
  c.grad_accum = 8;
  return c;
}

OptimizerConfig full_optimizer() {
  OptimizerConfig c = min_optimizer();
  c.rule = OptimizerRule::kMuon;
  c.grad_clip = 1.0f;
  c.muon_nesterov = true;
  c.muon_orthogonalizer = MuonOrthogonalizer::kNewtonSchulz5;
  c.parameter_groups.push_back({OptimizerParameterRole::kEmbedding, 0.25f, std::pair{0.5f, 0.5f},
                                std::nullopt, std::nullopt, 2, 1, true});
  c.update_index = 7;
  c.reducer = ReducerSpec::trimmed_mean(0.25f);
  c.pipeline_in_flight = 3;
  return c;
}

struct Row {
  const char* name;
  std::function<void()> check;
};

TEST(JobConfigGolden, BinaryAndJsonFormsRoundTrip) {
  const Row rows[] = {
      {"smallest OptimizerConfig is 83 bytes",
       [] {
         expect_golden(min_optimizer(),
                       "02"                        // rule AdamW
                       "0000003f"                  // lr 0.5
                       "0000003f0000403f"          // betas 0.5, 0.75
                       "00000000"                  // weight_decay
                       "000000"                    // three absent clips
                       "0000803e"                  // nag_momentum 0.25
                       "0000"                      // muon_nesterov, muon_shape_scale
                       "00"                        // muon_aux_lr
                       "01"                        // PolarExpress5
                       "00"                        // muon_variance_beta2
                       "00"                        // muon_cautious_weight_decay
                       "00000000"                  // no groups
                       "0000000000000000"          // update_index
                       "64000000000000000a000000"  // sync 100, tie 0, window 10
                       "02000000e8030000d0070000"  // staleness 2, 1000 ms, 2000 ms
                       "0400000008000000"          // microbatch 4, accum 8
                       "77cc2b32"                  // eps 1e-8
                       "00"                        // reducer Sparta
                       "00"                        // quantize_payload
                       "00"                        // pipeline_in_flight
                       "0000",                     // recompute, flash
                       R"({"rule":"adam_w","lr":0.5,"betas":[0.5,0.75],"weight_decay":0.0,)"
                       R"("grad_clip":null,"grad_clip_head":null,"grad_clip_tail":null,)"
                       R"("nag_momentum":0.25,"muon_nesterov":false,"muon_shape_scale":false,)"
                       R"("muon_aux_lr":null,"muon_orthogonalizer":"polar_express5",)"
                       R"("muon_variance_beta2":null,"muon_cautious_weight_decay":false,)"
                       R"("parameter_groups":[],"update_index":0,"sparta_sync_interval":100,)"
                       R"("tie_sync_interval":0,"block_window":10,"max_staleness":2,)"
                       R"("sender_timeout_ms":1000,"reducer_timeout_ms":2000,)"
                       R"("microbatch_size":4,"grad_accum":8,"eps":1e-8,"reducer":"sparta",)"
                       R"("quantize_payload":false,"pipeline_in_flight":null,)"
                       R"("recompute_activations":false,"flash_attention":false})");
         EXPECT_EQ(wire::encoded_len(min_optimizer()), 83u);
       }},
      {"OptimizerConfig with a group, a clip and a trimmed mean",
       [] {
         expect_golden(full_optimizer(),
                       "03"
                       "0000003f0000003f0000403f00000000"
                       "010000803f0000"  // grad_clip 1.0, no head/tail clip
                       "0000803e"
                       "0100"
                       "00"
                       "00"  // NewtonSchulz5
                       "0000"
                       "01000000"            // one group
                       "01"                  // Embedding
                       "010000803e"          // lr 0.25
                       "010000003f0000003f"  // betas 0.5, 0.5
                       "0000"                // eps, weight_decay
                       "0200000001000000"    // every 2, offset 1
                       "01"                  // sparse_rows
                       "0700000000000000"    // update_index 7
                       "64000000000000000a000000"
                       "02000000e8030000d0070000"
                       "0400000008000000"
                       "77cc2b32"
                       "020000803e"  // TrimmedMean 0.25
                       "00"
                       "0103000000"  // pipeline_in_flight 3
                       "0000",
                       R"({"rule":"muon","lr":0.5,"betas":[0.5,0.75],"weight_decay":0.0,)"
                       R"("grad_clip":1.0,"grad_clip_head":null,"grad_clip_tail":null,)"
                       R"("nag_momentum":0.25,"muon_nesterov":true,"muon_shape_scale":false,)"
                       R"("muon_aux_lr":null,"muon_orthogonalizer":"newton_schulz5",)"
                       R"("muon_variance_beta2":null,"muon_cautious_weight_decay":false,)"
                       R"("parameter_groups":[{"role":"embedding","lr":0.25,"betas":[0.5,0.5],)"
                       R"("eps":null,"weight_decay":null,"update_every":2,"update_offset":1,)"
                       R"("sparse_rows":true}],"update_index":7,"sparta_sync_interval":100,)"
                       R"("tie_sync_interval":0,"block_window":10,"max_staleness":2,)"
                       R"("sender_timeout_ms":1000,"reducer_timeout_ms":2000,)"
                       R"("microbatch_size":4,"grad_accum":8,"eps":1e-8,)"
                       R"("reducer":{"trimmed_mean":{"trim_frac":0.25}},)"
                       R"("quantize_payload":false,"pipeline_in_flight":3,)"
                       R"("recompute_activations":false,"flash_attention":false})");
       }},
      {"ReducerSpec Sparta", [] { expect_golden(ReducerSpec::sparta(), "00", R"("sparta")"); }},
      {"ReducerSpec DiLoCo is 9 bytes",
       [] {
         expect_golden(ReducerSpec::diloco(0.7f, 0.9f), "013333333f6666663f",
                       R"({"diloco":{"outer_lr":0.7,"outer_momentum":0.9}})");
       }},
      {"ReducerSpec TrimmedMean is 5 bytes",
       [] {
         expect_golden(ReducerSpec::trimmed_mean(0.1f), "02cdcccc3d",
                       R"({"trimmed_mean":{"trim_frac":0.1}})");
       }},
      {"ServingWeights int4, no expert precision, group 64 is 3 bytes",
       [] {
         expect_golden(ServingWeights{ServingPrecision::kInt4, std::nullopt, QuantGroup::kG64},
                       "000001",
                       R"({"precision":"int4","expert_precision":null,"quant_group":64})");
       }},
      {"ServingWeights with an expert precision is 4 bytes",
       [] {
         expect_golden(
             ServingWeights{ServingPrecision::kBf16, ServingPrecision::kInt8, QuantGroup::kG128},
             "02010102", R"({"precision":"bf16","expert_precision":"int8","quant_group":128})");
       }},
      {"ModelRef m0_toy",
       [] {
         expect_golden(ModelRef::m0_toy(),
                       "0d000000746f792d32626c6f636b2d7630"  // "toy-2block-v0"
                       "3905000000000000"                    // seed 1337
                       "00000000"                            // tokenizer ""
                       "040000007a65726f"                    // "zero"
                       "00000000"                            // no kernels
                       "0200000010000000"                    // 2 blocks, width 16
                       "0000",                               // no arch spec, no lora
                       R"({"arch_hash":"toy-2block-v0","init_seed":1337,"tokenizer":"",)"
                       R"("weights_hash":"zero","required_kernels":[],"num_blocks":2,)"
                       R"("hidden_dim":16})");
       }},
      {"ModelRef with kernels, arch spec and LoRA",
       [] {
         ModelRef m{
             "h", 1, "tok", "w", {"rope"}, 1, 8, "{}", LoraCfgWire{4, 8.0f, true, false, true}};
         expect_golden(m,
                       "0100000068"
                       "0100000000000000"
                       "03000000746f6b"
                       "0100000077"
                       "01000000"
                       "04000000726f7065"  // ["rope"]
                       "0100000008000000"
                       "0102000000"
                       "7b7d"  // Some("{}")
                       "01"
                       "04000000"
                       "00000041"
                       "010001",  // Some(lora)
                       R"({"arch_hash":"h","init_seed":1,"tokenizer":"tok","weights_hash":"w",)"
                       R"("required_kernels":["rope"],"num_blocks":1,"hidden_dim":8,)"
                       R"("arch_spec_json":"{}","lora":{"rank":4,"alpha":8.0,"train_attn":true,)"
                       R"("train_mlp":false,"train_unembed":true}})");
       }},
      {"InferenceConfig is 30 bytes without an expert precision",
       [] {
         InferenceConfig c;
         c.max_batch = 16;
         c.prefix_reuse = false;
         c.pipeline_batch_coalesce_us = 250;
         c.weights = {ServingPrecision::kInt4, std::nullopt, QuantGroup::kG64};
         c.kv_dtype = KvDtype::kInt8;
         expect_golden(c,
                       "10000000"  // max_batch 16
                       "00080000"  // kv_window 2048
                       "04000000"  // inflight_depth 4
                       "40000000"  // score_max_batch 64
                       "00"        // prefix_reuse off
                       "00020000"  // prefill_chunk_tokens 512
                       "01"        // pipeline_batch on
                       "fa000000"  // coalesce 250 us
                       "000001"    // int4, no expert precision, group 64
                       "03",       // kv_dtype int8
                       R"({"max_batch":16,"kv_window":2048,"inflight_depth":4,)"
                       R"("score_max_batch":64,"prefix_reuse":false,"prefill_chunk_tokens":512,)"
                       R"("pipeline_batch":true,"pipeline_batch_coalesce_us":250,)"
                       R"("weights":{"precision":"int4","expert_precision":null,"quant_group":64},)"
                       R"("kv_dtype":"int8"})");
         c.weights.expert_precision = ServingPrecision::kBf16;
         EXPECT_EQ(wire::encoded_len(c), 31u);
       }},
      {"ScheduleConfig with Constant is 17 bytes",
       [] {
         expect_golden(
             ScheduleConfig{100, 1000, LrSchedule::constant(), 0},
             "64000000"
             "e803000000000000"
             "00"
             "00000000",
             R"({"warmup_steps":100,"total_steps":1000,"lr_schedule":{"kind":"constant"},)"
             R"("eval_every":0})");
       }},
      {"ScheduleConfig with Cosine is 21 bytes",
       [] {
         expect_golden(ScheduleConfig{10, 5000, LrSchedule::cosine(0.25f), 50},
                       "0a000000"
                       "8813000000000000"
                       "020000803e"
                       "32000000",
                       R"({"warmup_steps":10,"total_steps":5000,)"
                       R"("lr_schedule":{"kind":"cosine","min_lr":0.25},"eval_every":50})");
       }},
      {"ScheduleConfig with Linear",
       [] {
         expect_golden(ScheduleConfig{0, 1, LrSchedule::linear(0.5f), 1},
                       "00000000"
                       "0100000000000000"
                       "010000003f"
                       "01000000",
                       R"({"warmup_steps":0,"total_steps":1,)"
                       R"("lr_schedule":{"kind":"linear","end_lr":0.5},"eval_every":1})");
       }},
      {"CompressionConfig is 14 bytes",
       [] {
         expect_golden(
             CompressionConfig{CompressionCodec::kColumnSpaceV1, 8, TensorDtype::kFp16, 258},
             "01"
             "08000000"
             "01"
             "0201000000000000",
             R"({"codec":"column_space_v1","rank":8,"dtype":"fp16","seed":258})");
       }},
      {"ExecutionConfig is 4 bytes, binary only",
       [] { expect_golden(ExecutionConfig{2}, "02000000", ""); }},
      {"CheckpointPolicy with nothing set is 5 bytes",
       [] {
         expect_golden(CheckpointPolicy{}, "0000000000",
                       R"({"flush_every_steps":null,"store_uri_prefix":null,"gateway_url":null,)"
                       R"("gateway_token":null,"chunk_token":null})");
       }},
      {"CheckpointPolicy flushing every 100 steps is 13 bytes",
       [] {
         expect_golden(CheckpointPolicy{100},
                       "01"
                       "6400000000000000"
                       "00000000",
                       R"({"flush_every_steps":100,"store_uri_prefix":null,"gateway_url":null,)"
                       R"("gateway_token":null,"chunk_token":null})");
       }},
      {"CheckpointPolicy with every field",
       [] {
         expect_golden(CheckpointPolicy{2, "s3", "http://g", "t1", "t2"},
                       "01"
                       "0200000000000000"
                       "01"
                       "02000000"
                       "7333"
                       "01"
                       "08000000"
                       "687474703a2f2f67"
                       "01"
                       "02000000"
                       "7431"
                       "01"
                       "02000000"
                       "7432",
                       R"({"flush_every_steps":2,"store_uri_prefix":"s3","gateway_url":"http://g",)"
                       R"("gateway_token":"t1","chunk_token":"t2"})");
       }},
      {"ShardKeyHandle Threshold with an empty URI is 5 bytes",
       [] { expect_golden(ShardKeyHandle{ShardKeyThreshold{}}, "0100000000", ""); }},
      {"ShardKeyHandle Threshold with a URI",
       [] {
         expect_golden(ShardKeyHandle{ShardKeyThreshold{"kv://a"}}, "01060000006b763a2f2f61", "");
       }},
      {"ShardKeyHandle Submitter with a 48-byte wrapped key is 109 bytes",
       [] {
         ShardKeySubmitter s;
         s.sender_pubkey.fill(0x11);
         s.nonce.fill(0x22);
         s.wrapped_key.assign(48, 0x33);
         expect_golden(
             ShardKeyHandle{s},
             "00" + std::string(64, '1') + std::string(48, '2') + "30000000" + std::string(96, '3'),
             "");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

}  // namespace
}  // namespace quorvane::protocol
