#include "protocol/train_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/test_ids.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

using test_ids::job;
using test_ids::node;
using test_ids::request;

// A default-valued message of every tag, by tag.
template <size_t... I>
std::array<TrainMsg (*)(), sizeof...(I)> default_makers(std::index_sequence<I...>) {
  return {+[]() -> TrainMsg { return TrainMsg(std::in_place_index<I>); }...};
}
const auto kDefaultOf = default_makers(std::make_index_sequence<kTrainMsgVariantCount>{});

TensorEnvelope tensor(size_t bytes) {
  TensorEnvelope t;
  t.job_id = job();
  t.epoch = 2;
  t.microbatch_id = 5;
  t.src_stage = 0;
  t.dst_stage = 1;
  t.shape = {4, 8};
  t.token_id_count = 4;
  t.seq = 77;
  t.ciphertext.assign(bytes, 0x3c);
  return t;
}

TrainHeartbeat beat() {
  TrainHeartbeat b;
  b.job_id = job();
  b.epoch = 3;
  b.local_loss = 2.5f;
  b.grad_norm = 0.5f;
  b.profiler_event = RuntimeProfilerEvent{};
  b.profiler_event->reasons = {"peer wait"};
  b.job = JobContext{};
  b.job->model = "tiny";
  b.peer_transport_metrics = PeerTransportMetrics{};
  b.peer_transport_metrics->edges.resize(1);
  return b;
}

InferResult result() {
  InferResult r;
  r.job_id = job();
  r.request_id = request();
  r.token_count = 2;
  r.ciphertext.assign(24, 0x77);
  r.logprobs = std::vector<float>{-0.25f, -1.5f};
  r.top_logprobs = std::vector<std::vector<TokenLogprob>>{{{7, -0.5f}}, {}};
  return r;
}

// Every variant with its default payload, then messages with content in
// their strings, sequences and options.
std::vector<TrainMsg> samples() {
  std::vector<TrainMsg> all;
  for (auto make : kDefaultOf) all.push_back(make());
  all.push_back(msg::TrainHeartbeat{beat()});
  all.push_back(msg::Microbatch{tensor(100)});
  all.push_back(msg::Gradient{tensor(3)});
  all.push_back(msg::SlotRejected{
      {job(), 9, node(), SlotRejectReason::kVisionUnavailable, 10, 20, LaneRefusal::kKey}});
  all.push_back(msg::MeshAssignAck{{job(), 9, node(), 1234}});
  all.push_back(msg::JobStop{{job(), "finished", 4, JobStopKind::kInterrupt}});
  all.push_back(msg::EnterDrain{{DrainReason::kUpgrade, "abc"}});
  all.push_back(msg::ThresholdReleaseReply{{job(), node(), WrappedDek{{1}, {2}, {3, 4}}, "x"}});
  all.push_back(msg::AdmissionReject{{admission_refusal::UnblessedBinary{"beef"}}});
  all.push_back(msg::InferResult{result()});
  InferActivation act;
  act.shape = {1, 2};
  act.ciphertext = {1, 2, 3};
  act.adapter = 3;
  all.push_back(msg::InferActivation{act});
  InferTokenBatch tb;
  tb.request_ids = {request(), request()};
  tb.positions = {1, 2};
  tb.eos = {true, false};
  all.push_back(msg::InferTokenBatch{tb});
  all.push_back(
      msg::ServingBeat{{ServingPeaks{job(), {0, 4}, 1, 2, 3}, 1, 2, 3, ThermalState::kThrottling}});
  all.push_back(msg::UpgradeAvailable{{"hash", "stable", true}});
  return all;
}

std::string refusal(const Bytes& bytes) {
  auto r = TrainMsg::decode(bytes);
  return r ? "ok" : r.error().message();
}

TEST(TrainMsg, EveryVariantRoundTripsWithItsLengthNameAndTag) {
  std::vector<TrainMsg> all = samples();
  ASSERT_GE(all.size(), kTrainMsgVariantCount);
  for (const TrainMsg& m : all) {
    SCOPED_TRACE(m.tag());
    auto bytes = m.encode();
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_FALSE(bytes->empty());
    EXPECT_EQ((*bytes)[0], m.index());
    auto len = m.encoded_len();
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, bytes->size());
    EXPECT_EQ(wire::encoded_len(m), bytes->size());

    auto back = TrainMsg::decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(back->tag(), m.tag());
    auto again = back->encode();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);

    EXPECT_EQ(m.tag(), kMessageTagNames[m.index()]);
    const std::string d = wire::debug(m);
    EXPECT_TRUE(d.starts_with(std::string(kMessageVariantNames[m.index()]) + "(")) << d;
    EXPECT_TRUE(d.ends_with(")")) << d;
  }
}

TEST(TrainMsg, TagNamesAreTheEightyThreeDistinctNames) {
  std::set<std::string_view> names(kMessageTagNames.begin(), kMessageTagNames.end());
  EXPECT_EQ(names.size(), kTrainMsgVariantCount);
  std::set<std::string_view> variants(kMessageVariantNames.begin(), kMessageVariantNames.end());
  EXPECT_EQ(variants.size(), kTrainMsgVariantCount);
  for (size_t i = 0; i < kTrainMsgVariantCount; ++i) {
    EXPECT_EQ(kDefaultOf[i]().tag(), kMessageTagNames[i]);
  }
  struct Row {
    size_t tag;
    std::string_view name;
  } rows[] = {{0, "train_join_offer"}, {6, "microbatch"},    {7, "gradient"},
              {37, "hold_model"},      {71, "serving_beat"}, {82, "update_drain_state"}};
  for (const Row& r : rows) EXPECT_EQ(kDefaultOf[r.tag]().tag(), r.name);
  EXPECT_EQ(kProtocolVersion, 89u);
}

TEST(TrainMsg, CopySharesNothing) {
  for (const TrainMsg& m : samples()) {
    SCOPED_TRACE(m.tag());
    auto original = std::make_unique<TrainMsg>(m);
    const Bytes before = *original->encode();
    TrainMsg copy = *original;
    original.reset();  // anything shared would now dangle (caught under ASan)
    EXPECT_EQ(*copy.encode(), before);
  }
  TrainMsg source = msg::Microbatch{tensor(64)};
  TrainMsg copy = source;
  auto& copied = std::get<msg::Microbatch>(copy).payload.ciphertext;
  const auto& kept = std::get<msg::Microbatch>(source).payload.ciphertext;
  EXPECT_NE(copied.data(), kept.data());
  copied[0] = 0;
  EXPECT_EQ(kept[0], 0x3c);
}

TEST(TrainMsg, FixedFramesAreByteExact) {
  struct Row {
    const char* name;
    TrainMsg msg;
    Bytes want;
  } rows[] = {
      {"safe to exit", msg::SafeToExit{}, {15}},
      {"update drain state 3", msg::UpdateDrainState{{3}}, {82, 3, 0, 0, 0}},
      {"coordinator draining 1000", msg::CoordinatorDraining{{1000}}, {13, 232, 3, 0, 0}},
      {"update drain on", msg::UpdateDrain{{true}}, {81, 1}},
      {"uplink floor refusal",
       msg::AdmissionReject{{admission_refusal::BelowUplinkFloor{50, 100}}},
       {80, 3, 50, 0, 0, 0, 100, 0, 0, 0}},
      {"degenerate key refusal",
       msg::AdmissionReject{{admission_refusal::DegenerateKey{}}},
       {80, 4}},
      {"drain for upgrade ab",
       msg::EnterDrain{{DrainReason::kUpgrade, "ab"}},
       {14, 2, 1, 2, 0, 0, 0, 'a', 'b'}},
  };
  for (const Row& r : rows) {
    auto bytes = r.msg.encode();
    ASSERT_TRUE(bytes) << r.name;
    EXPECT_EQ(*bytes, r.want) << r.name;
    auto back = TrainMsg::decode(r.want);
    ASSERT_TRUE(back) << r.name;
    EXPECT_EQ(back->index(), r.msg.index()) << r.name;
  }
  EXPECT_TRUE(std::holds_alternative<msg::SafeToExit>(*TrainMsg::decode(Bytes{15})));
}

TEST(TrainMsg, LengthsThatFollowFromTheVariant) {
  // Default payloads: every string empty, every option absent.
  struct Row {
    size_t tag;
    size_t len;
  } rows[] = {{15, 1},  {81, 2},  {13, 5},  {82, 5},  {18, 17}, {65, 17}, {79, 17}, {44, 18},
              {48, 25}, {69, 25}, {17, 26}, {64, 26}, {77, 30}, {21, 33}, {23, 33}, {56, 33},
              {39, 37}, {35, 41}, {47, 45}, {67, 46}, {5, 65},  {63, 6},  {20, 7},  {19, 13},
              {1, 72},  {3, 42},  {4, 59},  {10, 51}, {71, 15}};
  for (const Row& r : rows) {
    TrainMsg m = kDefaultOf[r.tag]();
    SCOPED_TRACE(m.tag());
    EXPECT_EQ(m.encoded_len().value_or(0), r.len);
    EXPECT_EQ(m.encode()->size(), r.len);
  }
  StageHandoff handoff;
  handoff.job_id = job();
  TrainMsg m = msg::StageHandoff{handoff};
  EXPECT_EQ(*m.encoded_len(), 17 + wire::encoded_len(handoff.assignment));

  TrainHeartbeat b = beat();
  EXPECT_EQ(*TrainMsg(msg::TrainHeartbeat{b}).encoded_len(), 1 + wire::encoded_len(b));
}

TEST(TrainMsg, Refusals) {
  const Bytes drain = *TrainMsg(msg::EnterDrain{{DrainReason::kUpgrade, "ab"}}).encode();
  Bytes trailing = drain;
  trailing.push_back(0);
  Bytes option2 = drain;
  option2[2] = 2;
  Bytes stop = *TrainMsg(msg::JobStop{{job(), "ok", 1, JobStopKind::kCompletion}}).encode();
  stop[1 + 16 + 4] = 0xc3;  // a lead byte followed by 'k': not UTF-8
  Bytes nan_beat = *TrainMsg(msg::TrainHeartbeat{beat()}).encode();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nan_beat[1 + 16 + 8 + 8], &nan, 4);  // local_loss
  // A string declared 4 GiB long in a 26-byte frame.
  Bytes huge = {12};
  huge.resize(1 + 16, 0);
  huge.insert(huge.end(), {0xff, 0xff, 0xff, 0xff, 'a'});
  // A batch declaring 2^32 - 1 request ids with none following.
  Bytes many = *TrainMsg(msg::InferActivationBatch{}).encode();
  many.resize(1 + 16 + 8 + 4 + 4 + 1);
  many.insert(many.end(), {0xff, 0xff, 0xff, 0xff});

  struct Row {
    const char* name;
    Bytes bytes;
    std::string want;
  } rows[] = {
      {"empty buffer", {}, "Unexpected length of input"},
      {"tag 83", {83}, "Unexpected variant tag: 83"},
      {"tag 83 with more bytes", {83, 1, 2, 3}, "Unexpected variant tag: 83"},
      {"tag 255", {255}, "Unexpected variant tag: 255"},
      {"trailing byte", trailing, "Not all bytes read"},
      {"truncated by one", Bytes(drain.begin(), drain.end() - 1), "Unexpected length of input"},
      {"option byte 2", option2, "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"bool byte 2", {81, 2}, "Invalid bool representation: 2"},
      {"inner tag past the last", {14, 4, 0}, "Unexpected variant tag: 4"},
      {"NaN", nan_beat, "For portability reasons we do not allow to deserialize NaNs."},
      {"invalid UTF-8", stop,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"huge string length, short frame", huge, "Unexpected length of input"},
      {"huge sequence count, short frame", many, "Unexpected length of input"},
  };
  for (const Row& r : rows) EXPECT_EQ(refusal(r.bytes), r.want) << r.name;
}

TEST(TrainMsg, EveryTruncationIsShortInput) {
  for (const TrainMsg& m :
       {TrainMsg(msg::TrainHeartbeat{beat()}), TrainMsg(msg::InferResult{result()}),
        TrainMsg(msg::ThresholdReleaseReply{
            {job(), node(), WrappedDek{{1}, {2}, {3, 4}}, "no quorum"}})}) {
    SCOPED_TRACE(m.tag());
    const Bytes full = *m.encode();
    for (size_t n = 0; n < full.size(); ++n) {
      EXPECT_EQ(refusal(Bytes(full.begin(), full.begin() + n)), "Unexpected length of input")
          << "cut at " << n;
    }
  }
}

TEST(TrainMsg, SharedPayloadTypesStayApartByTag) {
  const TensorEnvelope t = tensor(10);
  Bytes micro = *TrainMsg(msg::Microbatch{t}).encode();
  Bytes grad = *TrainMsg(msg::Gradient{t}).encode();
  EXPECT_EQ(micro[0], 6);
  EXPECT_EQ(grad[0], 7);
  EXPECT_TRUE(std::equal(micro.begin() + 1, micro.end(), grad.begin() + 1, grad.end()));
  EXPECT_TRUE(std::holds_alternative<msg::Gradient>(*TrainMsg::decode(grad)));
  EXPECT_TRUE(std::holds_alternative<msg::Microbatch>(*TrainMsg::decode(micro)));
}

TEST(TrainMsg, NaNHasNoLengthAndIsNotWritten) {
  TrainHeartbeat b = beat();
  b.profiler_event->bubble_secs = std::numeric_limits<float>::quiet_NaN();
  TrainMsg m = msg::TrainHeartbeat{b};
  auto len = m.encoded_len();
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().message(), "For portability reasons we do not allow to serialize NaNs.");
  EXPECT_FALSE(m.encode());

  b.profiler_event->bubble_secs = std::numeric_limits<float>::infinity();
  m = msg::TrainHeartbeat{b};
  ASSERT_TRUE(m.encoded_len());
  EXPECT_EQ(*m.encoded_len(), m.encode()->size());

  // One NaN in an optional measurement: the sender's sanitising keeps the
  // rest of the beat and makes it sendable and readable.
  b.val_loss = std::numeric_limits<float>::quiet_NaN();
  b.local_loss = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(sanitize_heartbeat(b),
            (std::vector<std::string>{"local_loss", "val_loss", "profiler_event.bubble_secs"}));
  auto bytes = TrainMsg(msg::TrainHeartbeat{b}).encode();
  ASSERT_TRUE(bytes);
  auto back = TrainMsg::decode(*bytes);
  ASSERT_TRUE(back);
  const TrainHeartbeat& got = std::get<msg::TrainHeartbeat>(*back).payload;
  EXPECT_EQ(got.grad_norm, 0.5f);
  EXPECT_FALSE(got.val_loss);
  EXPECT_EQ(got.job, b.job);
}

// The buffer forms write exactly encode()'s bytes into a reused buffer of
// any earlier size, refuse a short span before writing, and leave nothing
// behind on a refusal.
TEST(TrainMsg, BufferFormsWriteTheSameBytes) {
  std::vector<uint8_t> reused(1 << 16, 0xcc);
  for (const TrainMsg& m : samples()) {
    SCOPED_TRACE(m.tag());
    const auto want = m.encode();
    ASSERT_TRUE(want);
    auto n = m.encode_into(reused);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want->size());
    EXPECT_EQ(reused, *want);

    std::vector<uint8_t> span_out(want->size() + 3, 0xcc);
    auto w = m.encode_to(span_out);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, want->size());
    EXPECT_TRUE(std::equal(want->begin(), want->end(), span_out.begin()));
    EXPECT_EQ(span_out.back(), 0xcc);

    std::vector<uint8_t> short_out(want->size() - 1, 0xcc);
    EXPECT_FALSE(m.encode_to(short_out));
    EXPECT_EQ(short_out, std::vector<uint8_t>(want->size() - 1, 0xcc));
  }

  TrainHeartbeat b = beat();
  b.profiler_event->bubble_secs = std::numeric_limits<float>::quiet_NaN();
  const TrainMsg nan = msg::TrainHeartbeat{b};
  auto r = nan.encode_into(reused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "For portability reasons we do not allow to serialize NaNs.");
  EXPECT_TRUE(reused.empty());
}

TEST(TrainMsg, DebugPrintsTheVariantAroundThePayload) {
  struct Row {
    TrainMsg msg;
    std::string want;
  } rows[] = {
      {msg::UpdateDrain{{true}}, "UpdateDrain(UpdateDrain { on: true })"},
      {msg::SafeToExit{}, "SafeToExit(SafeToExit)"},
      {msg::TrainJoinPaced{{1, 2, 3, 4, false}},
       "TrainJoinPaced(JoinQueueState { position: 1, queue_len: 2, eta_secs: 3, "
       "state_download_eta_secs: 4, paused: false })"},
  };
  for (const Row& r : rows) EXPECT_EQ(wire::debug(r.msg), r.want);
  const std::string micro = wire::debug(TrainMsg(msg::Microbatch{tensor(100)}));
  EXPECT_TRUE(micro.starts_with("Microbatch(TensorEnvelope { ")) << micro;
  EXPECT_TRUE(micro.ends_with("ciphertext_len: 100 })")) << micro;
}

}  // namespace
}  // namespace quorvane::protocol
