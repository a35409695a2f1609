#include <gtest/gtest.h>

#include "coordinator/state/in_flight.h"
#include "coordinator/state/serving_errors.h"

namespace quorvane::coordinator {
namespace {

using protocol::InferAbortReason;
using namespace std::chrono_literals;

TEST(ServingRefusals, MessagesAreExact) {
  struct Case {
    ServingRefusal r;
    std::string want;
  };
  const Case cases[] = {
      {AtCapacity{}, "inference queue saturated; retry after 1s"},
      {InferAborted{InferAbortReason::kPromptTooLong},
       "inference aborted by the serving pipeline: the prompt leaves no room in the serving KV "
       "window to generate"},
      {InferAborted{InferAbortReason::kInvalidRequest},
       "inference aborted by the serving pipeline: the request is invalid for this model (empty "
       "prompt or an out-of-vocabulary token id)"},
      {InferAborted{InferAbortReason::kNonFiniteLogits},
       "inference aborted by the serving pipeline: the model produced non-finite logits"},
      {InferAborted{InferAbortReason::kStageFault},
       "inference aborted by the serving pipeline: a serving stage failed the request"},
      {InferResultDeadline{30, true},
       "no inference result: the serving lane sent nothing for the request's 30s progress window "
       "(it stalled); the request was cancelled, retry"},
      {InferResultDeadline{30, false},
       "no inference result within the 30s result deadline \xE2\x80\x94 the serving replica never "
       "answered (still assembling, dropped, or unreachable); the request was cancelled, retry"},
      {AdapterReloading{7}, "adapter 7 is being reloaded on this request's replica; retry"},
      {AdapterNotRegistered{7}, "LoRA adapter 7 is not registered on this model"},
      {AdapterGenerationUnavailable{7},
       "LoRA adapter 7 is held only by lanes that apply it to scoring; generating with it is not "
       "available on this model"},
      {AdapterNameNotFound{}, "no published LoRA by that name is served on this model"},
      {AdapterBillOutOfRange{},
       "this LoRA's price added to its model's is outside what a bill may be; it is not served"},
      {ServeOnlyRefusal{},
       "this deployment serves a quantized stage with no host weights; scoring is not available "
       "on it"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_message(c.r), c.want);
}

TEST(ServingRefusals, EndedMapsToItsRefusal) {
  auto a = into_error(EndedAborted{InferAbortReason::kStageFault});
  ASSERT_TRUE(std::holds_alternative<InferAborted>(a));
  EXPECT_EQ(std::get<InferAborted>(a).reason, InferAbortReason::kStageFault);
  auto r = into_error(EndedReloading{42});
  ASSERT_TRUE(std::holds_alternative<AdapterReloading>(r));
  EXPECT_EQ(std::get<AdapterReloading>(r).adapter, 42u);
}

TEST(TokenWords, LittleEndianBothWays) {
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(tokens_to_le({1, 256}), want);
  want.push_back(0xff);  // a tail shorter than a word is ignored
  EXPECT_EQ(le_to_tokens(want), (std::vector<uint32_t>{1, 256}));
  EXPECT_TRUE(le_to_tokens({1, 2, 3}).empty());
  EXPECT_EQ(le_to_tokens(tokens_to_le({0xdeadbeef})), (std::vector<uint32_t>{0xdeadbeef}));
}

TEST(RequestTrace, RouteModeFromCounters) {
  struct Case {
    RouteCounters c;  // coordinator, direct, relay, fallback
    std::optional<RequestRouteMode> want;
  };
  const Case cases[] = {
      {{0, 3, 0, 0}, RequestRouteMode::kDirect},
      {{0, 0, 2, 0}, RequestRouteMode::kRelayed},
      {{0, 3, 2, 0}, RequestRouteMode::kMixedFallback},
      {{0, 0, 0, 1}, RequestRouteMode::kMixedFallback},
      {{1, 0, 0, 0}, RequestRouteMode::kMixedFallback},
      {{0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(route_mode_of(c.c), c.want);
}

TEST(RequestTrace, TimesFromTheRecord) {
  InferTiming t;
  MonoTime s = t.started;
  t.prompt_tokens = 5;
  t.prefill_stage_offsets = {{0, s + 1500us}, {1, s - 1s}};
  protocol::RequestId rid = protocol::RequestId::make();
  protocol::JobId jid = protocol::JobId::make();
  // Not ended, no first token: total up to now, no ttft.
  auto open = t.to_request_trace(rid, jid, 0, s + 2ms);
  EXPECT_EQ(open.total_us, 2000u);
  EXPECT_FALSE(open.ttft_us.has_value());
  EXPECT_EQ(open.prompt_tokens, 5u);
  ASSERT_EQ(open.prefill_stage_offsets_us.size(), 2u);
  EXPECT_EQ(open.prefill_stage_offsets_us[0].at_us, 1500u);
  EXPECT_EQ(open.prefill_stage_offsets_us[1].at_us, 0u);  // earlier than the start
  t.first_token_at = s + 700us;
  t.ended_at = s + 3ms;
  auto done = t.to_request_trace(rid, jid, 4, s + 10s);
  EXPECT_EQ(done.total_us, 3000u);
  EXPECT_EQ(done.ttft_us, 700u);
  EXPECT_EQ(done.outcome, 4);
  EXPECT_EQ(done.request_id, rid);
  EXPECT_EQ(done.job_id, jid);
}

}  // namespace
}  // namespace quorvane::coordinator
