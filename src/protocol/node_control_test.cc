#include "protocol/node_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/serving_beat.h"
#include "protocol/test_ids.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

using test_ids::job;
using test_ids::node;
using test_ids::request;

template <class T>
Bytes enc(const T& v) {
  auto b = wire::encode(v);
  EXPECT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->size(), wire::encoded_len(v));
  return b.value_or(Bytes{});
}

// Decodes `bytes` as T and returns the refusal text, or "ok".
template <class T>
std::string refusal(const Bytes& bytes) {
  auto r = wire::decode<T>(bytes);
  return r ? "ok" : r.error().message();
}

// The encoding of `v` with the byte at `at` (counted from the end when
// negative) replaced by `byte`, decoded back as T.
template <class T>
std::string refusal_with(const T& v, long at, uint8_t byte) {
  Bytes b = enc(v);
  b.at(at < 0 ? static_cast<long>(b.size()) + at : at) = byte;
  return refusal<T>(b);
}

TEST(NodeControl, FixedSizesFromTheirLayouts) {
  MeshAssignAck ack{job(), 7, node(), std::nullopt};
  SlotRejected slot{job(), 7, node(), SlotRejectReason::kComputeFault, 1 << 30, 1 << 20, {}};
  PeerRouteReport route{
      job(), 2, request(), 0, 1, PeerRouteFrameKind::kInferToken, PeerRouteMode::kQuicRelay};
  struct Row {
    const char* name;
    size_t got;
    size_t want;
  } rows[] = {
      {"ack without kept_rows", enc(ack).size(), 41},
      {"slot without lane refusal", enc(slot).size(), 58},
      {"peer route report", enc(route).size(), 50},
      {"join queue state", enc(JoinQueueState{1, 2, 3, 4, true}).size(), 25},
      {"clock skew reject", enc(ClockSkewReject{-5, 30}).size(), 16},
      {"safe to exit", enc(SafeToExit{}).size(), 0},
      {"job stop, 6-byte reason", enc(JobStop{job(), "budget", 3, JobStopKind::kInterrupt}).size(),
       16 + 4 + 6 + 8 + 1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

  ack.kept_rows = 0x01020304;
  Bytes a = enc(ack);
  ASSERT_EQ(a.size(), 45u);
  EXPECT_EQ(Bytes(a.end() - 5, a.end()), (Bytes{1, 4, 3, 2, 1}));

  Bytes s0 = enc(slot);
  EXPECT_EQ(s0.back(), 0);
  slot.lane_refusal = LaneRefusal::kDiskAllowance;
  Bytes s1 = enc(slot);
  ASSERT_EQ(s1.size(), 59u);
  EXPECT_EQ(Bytes(s1.end() - 2, s1.end()), (Bytes{1, 10}));
}

TEST(NodeControl, ExactBytes) {
  using admission_refusal::BelowUplinkFloor;
  using admission_refusal::DegenerateKey;
  struct Row {
    const char* name;
    Bytes got;
    Bytes want;
  } rows[] = {
      {"uplink floor refusal",
       enc(AdmissionReject{BelowUplinkFloor{50, 100}}),
       {3, 50, 0, 0, 0, 100, 0, 0, 0}},
      {"degenerate key refusal", enc(AdmissionReject{DegenerateKey{}}), {4}},
      {"unblessed binary",
       enc(AdmissionReject{admission_refusal::UnblessedBinary{"h"}}),
       {0, 1, 0, 0, 0, 'h'}},
      {"below min trust",
       enc(AdmissionReject{
           admission_refusal::BelowMinTrust{TrustLevel::kHardware, TrustLevel::kSelfSigned}}),
       {2, 3, 1}},
      {"drain for upgrade, no hash", enc(EnterDrain{DrainReason::kUpgrade, std::nullopt}), {2, 0}},
      {"drain for upgrade, hash ab",
       enc(EnterDrain{DrainReason::kUpgrade, "ab"}),
       {2, 1, 2, 0, 0, 0, 'a', 'b'}},
      {"update drain on", enc(UpdateDrain{true}), {1}},
      {"update drain state 3", enc(UpdateDrainState{3}), {3, 0, 0, 0}},
      {"coordinator draining 1000 ms", enc(CoordinatorDraining{1000}), {232, 3, 0, 0}},
      {"upgrade available",
       enc(UpgradeAvailable{"h", "c", true}),
       {1, 0, 0, 0, 'h', 1, 0, 0, 0, 'c', 1}},
      {"clock skew -5 / 30",
       enc(ClockSkewReject{-5, 30}),
       {251, 255, 255, 255, 255, 255, 255, 255, 30, 0, 0, 0, 0, 0, 0, 0}},
      {"join queue state",
       enc(JoinQueueState{1, 2, 3, 4, true}),
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(NodeControl, RefusesOutOfRangeBytes) {
  const std::string tag6 = "Unexpected variant tag: 6";
  SlotRejected slot{job(), 7, node(), SlotRejectReason::kOutOfMemory, 1, 2, LaneRefusal::kBuild};
  PeerRouteReport route{
      job(), 2, request(), 0, 1, PeerRouteFrameKind::kInferToken, PeerRouteMode::kQuicRelay};
  MeshAssignAck ack{job(), 7, node(), std::nullopt};
  JobStop stop{job(), "", 3, JobStopKind::kCompletion};
  ThresholdReleaseReply reply{job(), node(), std::nullopt, std::nullopt};
  using admission_refusal::BelowMinTrust;
  AdmissionReject trust{BelowMinTrust{TrustLevel::kHardware, TrustLevel::kNone}};
  struct Row {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } rows[] = {
      {"slot reason 5", [&] { return refusal_with(slot, 40, 5); }, "ok"},
      {"slot reason 6", [&] { return refusal_with(slot, 40, 6); }, tag6},
      {"lane refusal 12", [&] { return refusal_with(slot, -1, 12); }, "ok"},
      {"lane refusal 13", [&] { return refusal_with(slot, -1, 13); }, "Unexpected variant tag: 13"},
      {"lane refusal marker 2", [&] { return refusal_with(slot, -2, 2); },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"frame kind 3", [&] { return refusal_with(route, 48, 3); }, "ok"},
      {"frame kind 4", [&] { return refusal_with(route, 48, 4); }, "Unexpected variant tag: 4"},
      {"route mode 3", [&] { return refusal_with(route, 49, 3); }, "Unexpected variant tag: 3"},
      {"job stop kind 2", [&] { return refusal_with(stop, -1, 2); }, "Unexpected variant tag: 2"},
      {"drain reason 3",
       [] {
         return refusal<EnterDrain>({3, 0});
       },
       "ok"},
      {"drain reason 4",
       [] {
         return refusal<EnterDrain>({4, 0});
       },
       "Unexpected variant tag: 4"},
      {"drain hash marker 2",
       [] {
         return refusal<EnterDrain>({0, 2});
       },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"kept_rows marker 2", [&] { return refusal_with(ack, -1, 2); },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"wrapped marker 2", [&] { return refusal_with(reply, -2, 2); },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"error marker 2", [&] { return refusal_with(reply, -1, 2); },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"admission refusal 6", [] { return refusal<AdmissionReject>({6}); }, tag6},
      {"required trust 4", [&] { return refusal_with(trust, 1, 4); }, "Unexpected variant tag: 4"},
      {"actual trust 4", [&] { return refusal_with(trust, 2, 4); }, "Unexpected variant tag: 4"},
      {"mandatory 2",
       [] {
         return refusal<UpgradeAvailable>({0, 0, 0, 0, 0, 0, 0, 0, 2});
       },
       "Invalid bool representation: 2"},
      {"paused 2", [] { return refusal_with(JoinQueueState{}, -1, 2); },
       "Invalid bool representation: 2"},
      {"update drain 2", [] { return refusal<UpdateDrain>({2}); },
       "Invalid bool representation: 2"},
      {"update drain state short",
       [] {
         return refusal<UpdateDrainState>({3, 0, 0});
       },
       "Unexpected length of input"},
      {"uplink floor short",
       [] {
         return refusal<AdmissionReject>({3, 50, 0, 0, 0, 100});
       },
       "Unexpected length of input"},
      {"job stop reason not UTF-8",
       [&] {
         Bytes b = enc(JobStop{job(), "a", 3, JobStopKind::kCompletion});
         b[20] = 0xff;
         return refusal<JobStop>(b);
       },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.run(), r.want) << r.name;
}

TEST(NodeControl, RoundTripsWithOptionsAbsentAndPresent) {
  ThresholdReleaseReply released{job(), node(), WrappedDek{{1, 2}, {3}, {9, 9, 9}}, std::nullopt};
  ThresholdReleaseReply refused{job(), node(), std::nullopt, "custody quorum not reached"};
  for (const auto& v : {released, refused}) {
    auto back = wire::decode<ThresholdReleaseReply>(enc(v));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
  }
  AdmissionRefusal all[] = {
      admission_refusal::UnblessedBinary{"deadbeef"},
      admission_refusal::AttestationRejected{},
      admission_refusal::BelowMinTrust{TrustLevel::kAttestedBuild, TrustLevel::kNone},
      admission_refusal::BelowUplinkFloor{1, 2},
      admission_refusal::DegenerateKey{},
      admission_refusal::AppAttestRejected{}};
  std::vector<std::string_view> kinds;
  for (const auto& a : all) {
    AdmissionReject r{a};
    auto back = wire::decode<AdmissionReject>(enc(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
    kinds.push_back(a.kind());
  }
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"unblessed_binary", "attestation_rejected",
                                                  "below_min_trust", "below_uplink_floor",
                                                  "degenerate_key", "app_attest_rejected"}));
}

TEST(NodeControl, DebugNeverShowsTheWrappedKey) {
  ThresholdReleaseReply r{job(), node(), WrappedDek{{}, {}, Bytes(48, 0xab)}, std::nullopt};
  const std::string d = wire::debug(r);
  EXPECT_NE(d.find("wrapped_key_len: 48"), std::string::npos) << d;
  EXPECT_EQ(d.find("171"), std::string::npos) << d;  // 0xab
  EXPECT_EQ(wire::debug(AdmissionReject{admission_refusal::BelowUplinkFloor{50, 100}}),
            "AdmissionReject { reason: BelowUplinkFloor { uplink_mbps: 50, floor_mbps: 100 } }");
}

TEST(NodeControl, StatusMembersOfHeldRefusals) {
  namespace ar = admission_refusal;
  struct Case {
    NodeStatusRefusals held;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, R"({"clock_skew":null,"admission_refused":null})"},
      {{ClockSkewReject{-45, 30}, std::nullopt},
       R"({"clock_skew":{"skew_secs":-45,"bound_secs":30},"admission_refused":null})"},
      {{std::nullopt, ar::BelowUplinkFloor{50, 100}},
       R"({"clock_skew":null,"admission_refused":{"kind":"below_uplink_floor","uplink_mbps":50,)"
       R"("floor_mbps":100}})"},
      {{std::nullopt, ar::BelowMinTrust{TrustLevel::kHardware, TrustLevel::kSelfSigned}},
       R"({"clock_skew":null,"admission_refused":{"kind":"below_min_trust","required":"hardware",)"
       R"("actual":"self_signed"}})"},
      {{std::nullopt, ar::UnblessedBinary{"ab12"}},
       R"({"clock_skew":null,"admission_refused":{"kind":"unblessed_binary","binary_hash":"ab12"}})"},
      {{std::nullopt, ar::DegenerateKey{}},
       R"({"clock_skew":null,"admission_refused":{"kind":"degenerate_key"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::to_json(c.held), c.json);
    EXPECT_EQ(*wire::from_json<NodeStatusRefusals>(c.json), c.held) << c.json;
  }
}

TEST(NodeControl, UpdateDrainStateSaturates) {
  EXPECT_EQ(UpdateDrainState::saturating(3).in_flight, 3u);
  EXPECT_EQ(UpdateDrainState::saturating(UINT32_MAX).in_flight, UINT32_MAX);
  EXPECT_EQ(UpdateDrainState::saturating(uint64_t{1} << 40).in_flight, UINT32_MAX);
}

TEST(ServingBeat, LayoutAndNaN) {
  ServingBeat beat{std::nullopt, 120.0f, 3.5f, 100.0f, ThermalState::kHot};
  Bytes b = enc(beat);
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(b.front(), 0);
  EXPECT_EQ(b.back(), 2);
  beat.peaks = ServingPeaks{job(), {0, 12}, 1, 2, 3};
  EXPECT_EQ(enc(beat).size(), 14u + 48u);
  auto back = wire::decode<ServingBeat>(enc(beat));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, beat);

  EXPECT_EQ(refusal_with(beat, -1, 4), "Unexpected variant tag: 4");
  Bytes nan_bytes = enc(beat);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nan_bytes[nan_bytes.size() - 9], &nan, 4);
  EXPECT_EQ(refusal<ServingBeat>(nan_bytes),
            "For portability reasons we do not allow to deserialize NaNs.");

  beat.row_seconds_per_s = nan;
  beat.decode_tokens_per_s = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(wire::encode(beat));
  EXPECT_FALSE(wire::checked_encoded_len(beat));
  EXPECT_EQ(sanitize_serving_beat(beat),
            (std::vector<std::string>{"row_seconds_per_s", "decode_tokens_per_s"}));
  EXPECT_EQ(beat.row_seconds_per_s, 0.0f);
  EXPECT_EQ(beat.tokens_per_s, 120.0f);
  EXPECT_TRUE(wire::encode(beat));
}

}  // namespace
}  // namespace quorvane::protocol
