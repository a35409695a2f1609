#include "backend/core/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/core/device_lock.h"
#include "backend/core/media_embeds.h"

namespace quorvane::backend {
namespace {

using protocol::SamplingParams;

// A decoder whose seam step writes what the test asks for.
class FakeDecoder : public NativeDecoder {
 public:
  uint32_t vocab_size = 4;
  size_t tokens_written = 0;
  size_t logits_written = 0;
  size_t hidden_written = 0;
  bool fail = false;
  size_t seen_params = 0;
  RowCaps caps;
  bool prefill_at = false;
  bool pipelined = false;

  void reset() override {}
  std::vector<float> step(std::span<const uint32_t>) override { return {}; }
  uint32_t vocab() const override { return vocab_size; }
  size_t pos() const override { return 0; }
  size_t retain_prefix(size_t) override { return 0; }
  std::vector<float> step_image_prefill(std::span<const uint32_t>, std::span<const float>, size_t,
                                        bool) override {
    return {};
  }
  std::vector<float> step_image_prefill_device(std::span<const uint32_t>, const MediaEmbeds&,
                                               bool) override {
    return {};
  }
  bool supports_rows() const override { return true; }
  RowCaps row_caps() const override { return caps; }
  bool supports_prefill_at() const override { return prefill_at; }
  std::vector<float> prefill_row(std::span<const uint32_t>, size_t, size_t) override { return {}; }
  std::optional<std::vector<float>> prefill_rows(std::span<const PrefillRow>, size_t) override {
    return std::nullopt;
  }
  std::vector<float> prefill_row_at(std::span<const uint32_t>, size_t, size_t, size_t) override {
    return {};
  }
  std::expected<std::vector<float>, BackendError> prefill_row_media(std::span<const uint32_t>,
                                                                    const MediaEmbeds&, size_t,
                                                                    size_t, size_t) override {
    return std::vector<float>{};
  }
  std::vector<float> decode_rows(std::span<const uint32_t>, std::span<const size_t>,
                                 std::span<const size_t>, size_t) override {
    return {};
  }
  std::vector<uint32_t> decode_rows_greedy_tokens(std::span<const uint32_t>,
                                                  std::span<const size_t>, std::span<const size_t>,
                                                  size_t) override {
    return {};
  }
  std::vector<RowSample> decode_rows_sample_tokens(std::span<const uint32_t>,
                                                   std::span<const size_t>, std::span<const size_t>,
                                                   size_t, std::span<const SamplingParams>,
                                                   std::span<const std::vector<uint32_t>>,
                                                   std::span<const std::optional<float>>) override {
    return {};
  }
  std::vector<uint32_t> bench_decode_rows_greedy_loop(std::span<const size_t>,
                                                      std::span<const size_t>,
                                                      std::span<const uint32_t>, size_t) override {
    return {};
  }
  std::vector<uint32_t> bench_decode_slot_greedy_loop(size_t, size_t,
                                                      std::span<const uint32_t>) override {
    return {};
  }
  void set_use_compiled(bool) override {}
  bool any_compiled() const override { return false; }
  void set_decode_flags(DecodeFlags) override {}
  std::optional<DecodeFlags> decode_flags() const override { return std::nullopt; }
  bool supports_pipelined_greedy_decode() const override { return pipelined; }
  bool decode_rows_pipelined_greedy(std::span<const size_t>, std::span<const size_t>,
                                    std::span<const std::pair<size_t, uint32_t>>,
                                    std::vector<std::optional<uint32_t>>&) override {
    return false;
  }
  std::optional<std::pair<uint32_t, bool>> flush_pipelined_row(size_t) override {
    return std::nullopt;
  }
  void reset_row(size_t) override {}
  size_t retain_prefix_row(size_t, size_t) override { return 0; }
  std::expected<std::pair<size_t, size_t>, BackendError> load_adapter(uint32_t,
                                                                      std::span<const uint8_t>,
                                                                      bool, float) override {
    return std::pair<size_t, size_t>{0, 0};
  }
  std::expected<void, BackendError> unload_adapter(uint32_t) override { return {}; }
  bool supports_adapters() const override { return false; }
  std::expected<void, AdapterBind> bind_adapter(size_t,
                                                std::span<const std::optional<uint32_t>>) override {
    return {};
  }
  std::pair<bool, bool> holds_ends() const override { return {false, true}; }
  std::expected<void, BackendError> run_seam(std::span<const native::SeamRow>, const SeamIn&,
                                             size_t, SeamSink sink) override {
    MetalGuard g = metal_guard();
    if (fail) return std::unexpected(BackendError::io("device lost"));
    if (auto* h = std::get_if<SeamSink::Hidden>(&sink.value)) {
      for (size_t i = 0; i < hidden_written; ++i) h->hidden->push_back(static_cast<float>(i));
      return {};
    }
    auto& smp = std::get<SeamSink::Sampling>(sink.value);
    seen_params = smp.params.size();
    for (size_t i = 0; i < logits_written; ++i) {
      smp.logits->push_back(i % vocab_size == 2 ? 9.0f : 0.0f);
    }
    for (size_t i = 0; i < tokens_written; ++i)
      smp.tokens->push_back(static_cast<uint32_t>(10 + i));
    return {};
  }
};

SamplingParams greedy() {
  SamplingParams p;
  p.top_p = 1.0f;
  p.repetition_penalty = 1.0f;
  return p;
}
const SamplingParams kGreedy = greedy();
const PlanSampling kG{&kGreedy, std::nullopt};

ServeCaps caps() {
  ServeCaps c;
  c.max_rows = 8;
  c.prefill_at = c.seam_prefill_at = true;
  return c;
}

TEST(NativeSample, TwoPromptsAndThreeDecodes) {
  FakeDecoder d;
  StepPlan plan(caps(), 8, PlanYield::kTokens);
  plan.push_with(0, 0, 2, RowOp::prefill(true), kG, {});
  plan.push_with(1, 0, 2, RowOp::prefill(false), {}, {});  // no logits consumed
  plan.push_with(2, 0, 3, RowOp::prefill(true), kG, {});
  for (size_t r = 3; r < 6; ++r) plan.push_with(r, 7, 1, RowOp::decode(), kG, {});
  plan.end();
  std::vector<float> values(10 * 2);
  std::vector<std::vector<uint32_t>> hist(plan.params_used());
  SeamIn seam{SeamIn::Hidden{values, hist, 2}};
  SeamOut out;
  out.native_scratch.decode_rows = {3, 4, 5};
  d.logits_written = 2 * 4;
  d.tokens_written = 3;
  ASSERT_TRUE(native::sample(d, plan, seam, out));
  EXPECT_EQ(d.seen_params, 3u);  // consecutive indices 2, 3, 4: the plan's own lists
  using O = RowOutcome;
  EXPECT_EQ(out.outcomes, (std::vector<O>{O::tokens(0, 1), O::none(), O::tokens(1, 1),
                                          O::tokens(2, 1), O::tokens(3, 1), O::tokens(4, 1)}));
  EXPECT_EQ(out.tokens, (std::vector<uint32_t>{2, 2, 10, 11, 12}));
  EXPECT_TRUE(out.check(plan));
  EXPECT_EQ(out.native_scratch.decode_rows, (std::vector<size_t>{3, 4, 5}));

  // One token too many fails the whole step.
  d.tokens_written = 4;
  auto bad = native::sample(d, plan, seam, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "backend i/o: split step returned 8 logits and 4 tokens for 2 prompts and 3 decodes");
  // A device failure passes through; the scratch survives.
  d.fail = true;
  EXPECT_EQ(native::sample(d, plan, seam, out).error().message(), "backend i/o: device lost");
  EXPECT_EQ(out.native_scratch.decode_rows.size(), 3u);
}

TEST(NativeHandOn, HiddenRowsPointIntoOneBuffer) {
  FakeDecoder d;
  StepPlan plan(caps(), 8, PlanYield::kHidden);
  plan.push_with(0, 0, 3, RowOp::prefill(true), {}, {});
  plan.push_with(1, 0, 5, RowOp::prefill(true), {}, {});
  plan.end();
  std::vector<uint32_t> ids(8);
  SeamIn seam{SeamIn::Tokens{ids, {}, {}}};
  SeamOut out;
  d.hidden_written = 512;
  ASSERT_TRUE(native::hand_on(d, 64, plan, seam, out));
  EXPECT_EQ(out.outcomes,
            (std::vector<RowOutcome>{RowOutcome::hidden(0, 3), RowOutcome::hidden(192, 5)}));
  EXPECT_EQ(out.width, 64u);
  EXPECT_TRUE(out.check(plan));
  d.hidden_written = 511;
  EXPECT_EQ(native::hand_on(d, 64, plan, seam, out).error().message(),
            "backend i/o: split step returned 511 hidden values for 2 rows");
  d.hidden_written = 0;
  EXPECT_FALSE(native::hand_on(d, 0, plan, seam, out));
}

TEST(ServeCapsFrom, DerivesFromRowCaps) {
  FakeDecoder d;
  d.caps = RowCaps{RowExec::kBatched, true, false, true, true, true};
  d.pipelined = true;
  InferConfig cfg;
  auto c = serve_caps_from(d, cfg, true, 4096u);
  EXPECT_EQ(c.rows, RowExec::kBatched);
  EXPECT_EQ(c.device_sampling, (DeviceSampling{true, false}));
  EXPECT_TRUE(c.prefix_retention);
  EXPECT_FALSE(c.prefix_checkpoint);  // needs prefill_at too
  EXPECT_TRUE(c.media_splice);
  EXPECT_FALSE(c.media_prefill_at);
  EXPECT_TRUE(c.pipelined_greedy_decode);
  EXPECT_EQ(c.max_rows, std::numeric_limits<size_t>::max());
  EXPECT_TRUE(c.scoring);
  EXPECT_EQ(c.max_positions, 4096u);
  EXPECT_FALSE(c.validate());  // retention without prefill_at: the engine will refuse it
  d.prefill_at = true;
  cfg.env[static_cast<size_t>(InferVar::kPipelineDecode)] = "false";
  c = serve_caps_from(d, cfg, false, std::nullopt);
  EXPECT_TRUE(c.prefix_checkpoint && c.media_prefill_at && c.seam_prefill_at);
  EXPECT_FALSE(c.pipelined_greedy_decode);
  EXPECT_TRUE(c.validate());
}

TEST(MetalGuard, SerialisesThreadsAndRefusesReentry) {
  {
    std::optional<MetalGuard> held(metal_guard());
    EXPECT_TRUE(metal_lock_held());
    std::atomic<bool> other_got_it = false;
    std::thread t([&] {
      EXPECT_FALSE(metal_lock_held());
      MetalGuard g = metal_guard();
      other_got_it = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_got_it);  // it waits while this thread holds the lock
    held.reset();
    t.join();
    EXPECT_TRUE(other_got_it);
  }
  EXPECT_FALSE(metal_lock_held());
  EXPECT_DEATH(
      {
        MetalGuard a = metal_guard();
        MetalGuard b = metal_guard();
      },
      "metal_guard\\(\\) re-entered on a thread that already holds METAL_LOCK");
}

}  // namespace
}  // namespace quorvane::backend
