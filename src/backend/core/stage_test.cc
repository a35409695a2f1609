#include "backend/core/stage.h"

#include <gtest/gtest.h>

#include <limits>

#include "backend/core/media_embeds.h"

namespace quorvane::backend {
namespace {

using protocol::OptimizerConfig;
using protocol::SamplingParams;

// The least a stage must provide; everything else is the default body.
class MinimalStage : public Stage {
 public:
  std::optional<uint32_t> vocab_size() const override { return 8; }
  Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
};

// A stage that records the calls the composed defaults make.
class RecordingStage : public MinimalStage {
 public:
  std::vector<std::string> calls;
  Tensor forward_out{.shape = {1}, .data = {2.5f}, .token_ids = {}};
  std::vector<Tensor> decode_outs;
  Tensor forward_in;
  Tensor backward_in;
  float norm = 0.75f;
  bool resets = false;

  Result<Tensor> forward(const Tensor& in) override {
    calls.push_back("forward");
    forward_in = in;
    return forward_out;
  }
  Result<Tensor> backward(const Tensor& g) override {
    calls.push_back("backward");
    backward_in = g;
    return Tensor{};
  }
  Result<void> optimizer_step(const OptimizerConfig&) override {
    calls.push_back("optimizer_step");
    return {};
  }
  float grad_norm() const override { return norm; }
  Result<Tensor> infer_prefill(const Tensor& in) override {
    calls.push_back("infer_prefill");
    Tensor out;
    out.shape = {1, 2};
    out.data = {in.data.front(), in.data.back()};
    return out;
  }
  Result<Tensor> infer_decode(const Tensor& in) override {
    calls.push_back("infer_decode");
    if (!decode_outs.empty()) return decode_outs.front();
    return Tensor{.shape = {1, 3}, .data = {in.data[0], 9.0f, 1.0f}, .token_ids = {}};
  }
  void reset_inference() override { resets = true; }
};

std::string unimplemented(const BackendError& e) {
  const auto* u = e.get_if<BackendError::Unimplemented>();
  return u ? std::string(u->what) : "<" + e.message() + ">";
}

template <class T>
std::string refusal(const Result<T>& r) {
  return r ? "<ok>" : unimplemented(r.error());
}

const Tensor kTok{.shape = {1, 2}, .data = {3, 4}, .token_ids = {}};

TEST(Stage, DefaultRefusalsNameTheOperation) {
  MinimalStage s;
  OptimizerConfig cfg;
  const MediaEmbeds media = *MediaEmbeds::from_host(2, {0}, {1, 2});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {refusal(s.forward(kTok)), "forward"},
      {refusal(s.backward(kTok)), "backward"},
      {refusal(s.optimizer_step(cfg)), "optimizer_step"},
      {refusal(s.get_param_subset(0, {})), "get_param_subset"},
      {refusal(s.set_param_subset(0, {}, {})), "set_param_subset"},
      {refusal(s.snapshot_shard()), "snapshot_shard"},
      {refusal(s.set_loss_inputs(LossKind::importance_sampling(0.2f), {})),
       "set_loss_inputs:importance_sampling"},
      {refusal(s.infer_prefill(kTok)), "infer_prefill"},
      {refusal(s.infer_prefill_mm(kTok, media, 0)), "infer_prefill_mm"},
      {refusal(s.infer_decode(kTok)), "infer_decode"},
      {refusal(s.infer_score(kTok, 1, {})), "infer_score"},
      {refusal(s.infer_prefill_row_mm(kTok, &media, 0, 1, 0)), "infer_prefill_row_mm"},
      {refusal(s.infer_prefill_row_at(kTok, 0, 1, 5)), "infer_prefill_row_at"},
      {refusal(s.infer_decode_rows(kTok, std::vector<size_t>{0, 1}, std::vector<size_t>{0, 0}, 2)),
       "infer_decode_rows (B > 1)"},
      {refusal(s.infer_decode_rows_speculative()), "infer_decode_rows_speculative"},
      {refusal(s.enable_lora(LoraConfig{})), "enable_lora"},
      {refusal(s.snapshot_lora()), "snapshot_lora"},
      {refusal(s.serving_adapter(1, std::span<const uint8_t>())), "serving_adapter"},
      {refusal(s.restore_lora_trainable({})), "restore_lora_trainable"},
      {refusal(s.reset_optimizer()), "reset_optimizer"},
      // The composed defaults pass the inner refusal through.
      {refusal(s.train_step(std::vector<uint32_t>{1}, 1, 1, cfg, {}, {})), "forward"},
      {refusal(s.commit_prepared_step(cfg)), "optimizer_step"},
      {refusal(s.infer_prefill_row(kTok, 0, 1)), "infer_prefill"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Stage, DefaultQuietAnswers) {
  MinimalStage s;
  EXPECT_TRUE(s.pipeline_train_begin_window(7));
  s.pipeline_train_reset();
  EXPECT_TRUE(s.sync_training_state());
  EXPECT_EQ(s.prepared_step_capacity(), 1u);
  EXPECT_TRUE(s.synchronize_training());
  EXPECT_TRUE(s.abort_prepared_step());
  EXPECT_EQ(s.grad_norm(), 0.0f);
  EXPECT_EQ(s.layer_param_count(0), std::nullopt);
  EXPECT_EQ(s.tie_weight(), std::nullopt);
  s.set_tie_weight({1, 2});
  EXPECT_EQ(s.tie_weight(), std::nullopt);
  EXPECT_TRUE(s.set_targets({1, 2, 3}));
  EXPECT_TRUE(s.set_loss_inputs(LossKind::cross_entropy(), LossInputs{{1, 2}, {}, {}, {}}));
  EXPECT_EQ(s.max_infer_batch(), 1u);
  EXPECT_FALSE(s.supports_prefill_at());
  EXPECT_EQ(s.retain_prefix_row(0, 10), 0u);
  EXPECT_FALSE(s.supports_pipelined_greedy_decode());
  EXPECT_EQ(s.flush_pipelined_row(0), std::nullopt);
  s.reset_inference_row(0);
  s.set_infer_kv_window(128);
  s.prepare_inference();
  EXPECT_FALSE(s.owns_lm_head());
  // Serve caps: one row, serial, nothing else, and valid.
  ServeCaps want;
  want.max_rows = 1;
  want.rows = RowExec::kSerial;
  EXPECT_EQ(s.serve_caps(), want);
  EXPECT_TRUE(s.serve_caps().validate());
  // Unloading an adapter: the stage kind doesn't serve adapters.
  auto unload = s.serving_adapter(4, std::nullopt);
  ASSERT_FALSE(unload);
  ASSERT_TRUE(unload.error().is<AdapterRefusal>());
  const auto* refusal = unload.error().get_if<AdapterRefusal>();
  ASSERT_TRUE(refusal->is<AdapterRefusal::Unsupported>());
  EXPECT_EQ(std::get<AdapterRefusal::Unsupported>(refusal->value).what, "this stage");
  std::vector<PipelinedToken> pending;
  auto piped = s.infer_decode_rows_pipelined_greedy({}, {}, {}, pending);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(),
            "backend i/o: infer_decode_rows_pipelined_greedy: unsupported by this stage");
}

TEST(Stage, DefaultTrainStepComposes) {
  RecordingStage s;
  OptimizerConfig cfg;
  auto r = s.train_step(std::vector<uint32_t>{5, 6, 7, 8}, 2, 2, cfg, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (StepLoss{2.5f, 0.75f}));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"forward", "backward", "optimizer_step"}));
  EXPECT_EQ(s.forward_in, (Tensor{.shape = {2, 2}, .data = {5, 6, 7, 8}, .token_ids = {}}));
  EXPECT_EQ(s.backward_in, (Tensor{.shape = {1}, .data = {1.0f}, .token_ids = {}}));

  // A forward that isn't a [1] loss: a shape error, and no optimizer step.
  s.calls.clear();
  s.forward_out = Tensor{.shape = {2}, .data = {1, 2}, .token_ids = {}};
  auto bad = s.train_step(std::vector<uint32_t>{1}, 1, 1, cfg, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shape mismatch: expected [1], got [2]");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"forward"}));

  // Importance-sampling inputs are refused before anything runs.
  s.calls.clear();
  EXPECT_FALSE(s.prepare_train_step(std::vector<uint32_t>{1}, 1, 1,
                                    LossKind::importance_sampling(0.2f), {}));
  EXPECT_TRUE(s.calls.empty());
}

TEST(Stage, DefaultPipelineSteps) {
  RecordingStage s;
  OptimizerConfig cfg;
  auto fwd = s.pipeline_train_forward(kTok, {}, {});
  ASSERT_TRUE(fwd);
  auto bwd = s.pipeline_train_backward(kTok);
  ASSERT_TRUE(bwd);
  EXPECT_EQ(bwd->second, 0.75f);
  s.calls.clear();
  auto one = s.pipeline_train_optimizer_step(cfg, 1.0f);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 0.75f);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"optimizer_step"}));
  s.calls.clear();
  for (float scale : {0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    auto half = s.pipeline_train_optimizer_step(cfg, scale);
    ASSERT_FALSE(half);
    EXPECT_TRUE(s.calls.empty());
  }
  EXPECT_EQ(s.pipeline_train_optimizer_step(cfg, 0.5f).error().message(),
            "backend i/o: backend does not implement resident-window gradient scaling "
            "(grad_scale 0.5); applying the unscaled sum would inflate the effective learning "
            "rate by 1/grad_scale");
}

TEST(Stage, DefaultRowOperations) {
  RecordingStage s;
  const std::vector<size_t> one{3}, pos{7};
  // One-row decode is the solo decode; prefill at 0 and without media is the row prefill.
  EXPECT_EQ(*s.infer_decode_rows(kTok, one, pos, 4), *s.infer_decode(kTok));
  EXPECT_EQ(*s.infer_prefill_row_at(kTok, 0, 1, 0), *s.infer_prefill_row(kTok, 0, 1));
  EXPECT_EQ(*s.infer_prefill_row_mm(kTok, nullptr, 0, 1, 0), *s.infer_prefill_row(kTok, 0, 1));

  std::vector<uint32_t> shape{9};
  std::vector<float> values{9};
  ASSERT_TRUE(s.infer_decode_rows_into(kTok, one, pos, 4, shape, values));
  EXPECT_EQ(shape, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(values, (std::vector<float>{3, 9, 1}));
  std::vector<uint32_t> tokens{42};
  ASSERT_TRUE(s.infer_decode_rows_greedy_tokens_into(kTok, one, pos, 4, tokens));
  EXPECT_EQ(tokens, (std::vector<uint32_t>{1}));

  // Sampled decodes: per-row state must match the rows.
  SamplingParams greedy;
  greedy.repetition_penalty = 1.0f;
  const std::vector<SamplingParams> params{greedy};
  const std::vector<std::vector<uint32_t>> hist(1);
  const std::vector<std::optional<float>> draws(1);
  ASSERT_TRUE(
      s.infer_decode_rows_sample_tokens_into(kTok, one, pos, 4, params, hist, draws, tokens));
  EXPECT_EQ(tokens, (std::vector<uint32_t>{1}));
  auto short_state =
      s.infer_decode_rows_sample_tokens_into(kTok, one, pos, 4, params, {}, draws, tokens);
  EXPECT_EQ(short_state.error().message(),
            "backend i/o: infer_decode_rows_sample_tokens: per-row sampling state length mismatch");
  std::vector<RowSample> samples;
  auto short_checked =
      s.infer_decode_rows_sample_tokens_checked(kTok, one, pos, 4, params, hist, {}, samples);
  EXPECT_EQ(short_checked.error().message(),
            "backend i/o: infer_decode_rows_sample_tokens_checked: per-row sampling state length "
            "mismatch");
  // A non-finite row is recorded, not sampled.
  s.decode_outs = {Tensor{
      .shape = {1, 3}, .data = {1, std::numeric_limits<float>::infinity(), 0}, .token_ids = {}}};
  ASSERT_TRUE(
      s.infer_decode_rows_sample_tokens_checked(kTok, one, pos, 4, params, hist, draws, samples));
  EXPECT_EQ(samples, (std::vector<RowSample>{RowSample::non_finite()}));
  // Missing vocabulary dimension.
  s.decode_outs = {Tensor{.shape = {3}, .data = {1, 2, 3}, .token_ids = {}}};
  EXPECT_EQ(s.infer_decode_rows_greedy_tokens_into(kTok, one, pos, 4, tokens).error().message(),
            "backend i/o: infer_decode_rows_greedy_tokens: missing vocab dimension");
  EXPECT_EQ(
      s.infer_decode_rows_sample_tokens_checked(kTok, one, pos, 4, params, hist, draws, samples)
          .error()
          .message(),
      "backend i/o: infer_decode_rows_sample_tokens_checked: missing vocab dimension");

  // Retaining a prefix on a default stage resets and keeps nothing.
  EXPECT_EQ(s.retain_prefix(16), 0u);
  EXPECT_TRUE(s.resets);
}

TEST(Stage, DefaultBatchedPrefill) {
  RecordingStage s;
  const Tensor in{.shape = {2, 3}, .data = {1, 2, 3, 4, 5, 6}, .token_ids = {}};
  auto out = s.infer_prefill_rows(in, std::vector<size_t>{0, 1}, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Tensor{.shape = {2, 2}, .data = {1, 3, 4, 6}, .token_ids = {}}));
  struct Bad {
    Tensor in;
    std::vector<size_t> rows;
    const char* text;
  };
  const Bad bad[] = {
      {in, {}, "infer_prefill_rows: empty rows"},
      {Tensor{.shape = {3, 2}, .data = {1, 2, 3, 4, 5, 6}, .token_ids = {}},
       {0, 1},
       "infer_prefill_rows: input batch must match rows"},
      {Tensor{.shape = {2, 3}, .data = {1, 2, 3, 4, 5}, .token_ids = {}},
       {0, 1},
       "infer_prefill_rows: input data is not evenly batched"},
  };
  for (const Bad& b : bad) {
    auto r = s.infer_prefill_rows(b.in, b.rows, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("backend i/o: ") + b.text);
  }
}

TEST(Tensor, WithTokenIdsKeepsOldIdsWhenGivenNone) {
  Tensor t{.shape = {1, 2}, .data = {1, 2}, .token_ids = {1, 2}};
  t = std::move(t).with_token_ids({});
  EXPECT_EQ(t.token_ids, (std::vector<uint32_t>{1, 2}));
  t = std::move(t).with_token_ids({7});
  EXPECT_EQ(t.token_ids, (std::vector<uint32_t>{7}));
}

}  // namespace
}  // namespace quorvane::backend
