#include "protocol/session_messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

SessionReady ready(size_t stages) {
  SessionReady r;
  r.job_id = kJob;
  r.epoch = 4;
  r.num_stages = static_cast<uint32_t>(stages);
  r.replicas_per_stage = 1;
  for (size_t i = 0; i < stages; ++i) {
    StageEndpoint e;
    e.stage_index = static_cast<uint32_t>(i);
    e.node_id = NodeId::make();
    e.x25519_pubkey.fill(static_cast<uint8_t>(i));
    e.is_first = i == 0;
    e.is_last = i + 1 == stages;
    r.stages.push_back(e);
  }
  r.weights = SessionWeightsRestored{120};
  r.trains = TrainsAdapter{8, 16.0f};
  r.rollback = SessionRollback{100, 3};
  return r;
}

TEST(SessionMessages, FixedSizesAndRoundTrips) {
  EXPECT_EQ(wire::encoded_len(SessionWarming{kJob, 1, 2, 3, 4, 5}), 48u);
  EXPECT_EQ(wire::encoded_len(SessionClose{kJob, SessionOutcome::kCancelled}), 17u);
  EXPECT_EQ(wire::encoded_len(SessionClosed{kJob}), 16u);
  EXPECT_EQ(wire::encoded_len(StageEndpoint{}), 58u);
  const size_t empty = wire::encoded_len(ready(0));
  EXPECT_EQ(wire::encoded_len(ready(3)), empty + 3 * 58);
  // The empty stage list is four zero bytes right after the two counts.
  auto bytes = *wire::encode(ready(0));
  const std::vector<uint8_t> zeros(4, 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 36), zeros);
  for (size_t n : {0, 1, 3}) {
    const auto r = ready(n);
    EXPECT_EQ(*wire::decode<SessionReady>(*wire::encode(r)), r);
  }
  EXPECT_EQ(wire::encoded_len(BaseModelRef{BaseModelImport{}}), 1u);
  EXPECT_EQ(wire::encoded_len(BaseModelRef{BaseModelPreset{"tiny", std::nullopt}}), 1u + 4 + 4 + 1);
  EXPECT_EQ(wire::encoded_len(SessionTarget{SessionTargetAttach{kJob}}), 17u);
  EXPECT_EQ(*wire::decode<SessionTarget>(*wire::encode(SessionTarget{SessionTargetAttach{kJob}})),
            SessionTarget{SessionTargetAttach{kJob}});
}

template <class T>
std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto r = wire::decode<T>(bytes);
  return r ? std::string("decoded") : r.error().text;
}

TEST(SessionMessages, TagAndValueRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string (*decode)(const std::vector<uint8_t>&);
    std::string text;
  };
  std::vector<uint8_t> close(17, 0);
  close[16] = 3;
  std::vector<uint8_t> nan_trains = {0, 8, 0, 0, 0, 0, 0, 0xc0, 0x7f};
  std::vector<Case> cases = {
      {"target 3", {3}, &decode_error<SessionTarget>, "Unexpected variant tag: 3"},
      {"base 3", {3}, &decode_error<BaseModelRef>, "Unexpected variant tag: 3"},
      {"weights 3", {3}, &decode_error<SessionWeights>, "Unexpected variant tag: 3"},
      {"trains 2", {2}, &decode_error<Trains>, "Unexpected variant tag: 2"},
      {"outcome 3", close, &decode_error<SessionClose>, "Unexpected variant tag: 3"},
      {"NaN alpha", nan_trains, &decode_error<Trains>,
       "For portability reasons we do not allow to deserialize NaNs."},
      {"preset option 2",
       {0, 0, 0, 0, 0, 2},
       &decode_error<BaseModelRef>,
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"endpoint bool 2",
       [] {
         std::vector<uint8_t> b(58, 0);
         b[56] = 2;
         return b;
       }(),
       &decode_error<StageEndpoint>, "Invalid bool representation: 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.bytes), c.text) << c.name;

  auto nan = wire::encode(Trains{TrainsAdapter{8, kNan}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text, "For portability reasons we do not allow to serialize NaNs.");
  auto inf = *wire::encode(Trains{TrainsAdapter{8, kInf}});
  EXPECT_EQ(std::get<TrainsAdapter>(*wire::decode<Trains>(inf)).alpha, kInf);
  auto r = ready(1);
  r.trains = TrainsAdapter{1, kNan};
  EXPECT_FALSE(wire::checked_encoded_len(r));
}

TEST(SessionMessages, TrainsJson) {
  const Trains full{TrainsFull{}}, adapter{TrainsAdapter{8, 16.0f}};
  EXPECT_EQ(*wire::from_json<Trains>(R"({"kind":"full"})"), full);
  EXPECT_EQ(*wire::from_json<Trains>(R"({"rank":8,"kind":"adapter","alpha":16.0})"), adapter);
  EXPECT_EQ(wire::to_json(adapter), R"({"kind":"adapter","rank":8,"alpha":16.0})");
  for (const char* bad :
       {R"({"kind":"Full"})", R"({"rank":8,"alpha":1})", R"({"kind":"adapter"})", R"("full")"}) {
    EXPECT_FALSE(wire::from_json<Trains>(bad)) << bad;
  }
}

TEST(SessionMessages, ReadyWait) {
  EXPECT_EQ(session_ready_wait_secs(30, std::nullopt), 120u);
  EXPECT_EQ(session_ready_wait_secs(300, std::nullopt), 300u);
  SessionWarming w{kJob, 1, 0, 2, 1 << 30, 900};
  EXPECT_EQ(session_ready_wait_secs(30, w), 900u);
  w.cold_load_budget_secs = 10;
  EXPECT_EQ(session_ready_wait_secs(30, w), 120u);
}

TEST(SessionMessages, DebugForms) {
  SessionOwnerProof p{"alice.vyre", "ed25519:abc", {}, std::vector<uint8_t>(64, 7)};
  auto d = wire::debug(p);
  EXPECT_NE(d.find("signature: <64 bytes>"), std::string::npos) << d;
  EXPECT_EQ(
      wire::debug(SessionClose{kJob, SessionOutcome::kFailed}),
      "SessionClose { job_id: JobId(0f0e0d0c-0b0a-4908-8706-050403020100), outcome: Failed }");
}

}  // namespace
}  // namespace quorvane::protocol

namespace quorvane::protocol {
namespace {

TEST(SessionOpen, RoundTripAndRefusals) {
  SessionOpen open;
  open.base = BaseModelSpec{R"({"layers":2})", "s3://w"};
  open.init_seed = 42;
  open.adapter = LoraCfgWire{8, 16.0f, true, true, false};
  open.num_stages = 2;
  open.max_batch = 8;
  open.max_seq_len = 2048;
  open.data = DataAssignment::default_corpus();
  open.total_steps = 1000;
  open.owner_proof = SessionOwnerProof{"alice.vyre", "ed25519:x", {}, std::vector<uint8_t>(64, 1)};
  open.target = SessionTargetAttach{*JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100")};
  auto bytes = *wire::encode(open);
  EXPECT_EQ(wire::encoded_len(open), bytes.size());
  EXPECT_EQ(*wire::decode<SessionOpen>(bytes), open);

  // The last 17 bytes are the Attach target; a tag of 3 there is refused.
  auto bad_target = bytes;
  bad_target[bytes.size() - 17] = 3;
  auto r = wire::decode<SessionOpen>(bad_target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Unexpected variant tag: 3");
  // The base model's tag is the first byte.
  auto bad_base = bytes;
  bad_base[0] = 3;
  EXPECT_FALSE(wire::decode<SessionOpen>(bad_base));
  // A LoRA bool byte of 2: after the base (1 + 4 + 12 + 1 + 4 + 6) and the seed.
  auto bad_bool = bytes;
  const size_t lora = 1 + 4 + 12 + 1 + 4 + 6 + 8;
  bad_bool[lora + 8] = 2;
  r = wire::decode<SessionOpen>(bad_bool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid bool representation: 2");

  open.adapter.alpha = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(wire::encode(open));
  EXPECT_FALSE(wire::checked_encoded_len(open));
}

}  // namespace
}  // namespace quorvane::protocol
