#include "protocol/session_error.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

namespace sr = session_refusal;

const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const JobId kJob2 = *JobId::parse("11111111-2222-4333-8444-555555555555");

TEST(SessionError, EncodedSizesOfEveryRefusalShape) {
  struct Case {
    SessionRefusal refusal;
    size_t payload;
  };
  const std::vector<Case> cases = {
      {sr::Busy{}, 0},
      {sr::TooManySessions{4}, 4},
      {sr::SeveralPending{{kJob, kJob2, kJob}}, 4 + 48},
      {sr::ConnectionHoldsSession{kJob}, 16},
      {sr::ShapeMismatch{kJob}, 16},
      {sr::OwnerProofRejected{}, 0},
      {sr::BatchOverCap{64, 32}, 8},
      {sr::LaneRefused{LaneRefusal::kBuild}, 1},
      {sr::NoNodeHoldsAStage{3, 1u << 30, 1u << 20}, 20},
      {sr::ProtocolOwnedImport{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::encoded_len(c.refusal), 1 + c.payload) << wire::debug(c.refusal);
    const SessionError e{"refused", c.refusal};
    const auto bytes = *wire::encode(e);
    EXPECT_EQ(bytes.size(), 4 + 7 + 1 + 1 + c.payload);
    EXPECT_EQ(bytes[11], 1);
    EXPECT_EQ(bytes[12], c.refusal.index());
    EXPECT_EQ(*wire::decode<SessionError>(bytes), e);
  }
  // No refusal: the message, then one zero byte.
  const auto bare = *wire::encode(SessionError{"no", std::nullopt});
  EXPECT_EQ(bare, (std::vector<uint8_t>{2, 0, 0, 0, 'n', 'o', 0}));
}

TEST(SessionError, DecodeRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refusal tag 16", {0, 0, 0, 0, 1, 16}, "Unexpected variant tag: 16"},
      {"lane refusal 13", {0, 0, 0, 0, 1, 12, 13}, "Unexpected variant tag: 13"},
      {"option byte 2", {0, 0, 0, 0, 2}, "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"ends inside the cap", {0, 0, 0, 0, 1, 11, 1, 0, 0, 0, 2}, "Unexpected length of input"},
  };
  for (const auto& c : cases) {
    auto r = wire::decode<SessionError>(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
}

TEST(SessionError, RefusalJsonIsTaggedByKind) {
  struct Case {
    SessionRefusal refusal;
    std::string json;
  };
  const std::vector<Case> cases = {
      {sr::Busy{}, R"({"kind":"busy"})"},
      {sr::TooManySessions{4}, R"({"kind":"too_many_sessions","max":4})"},
      {sr::SeveralPending{{kJob, kJob2}},
       R"({"kind":"several_pending","jobs":["0f0e0d0c-0b0a-4908-8706-050403020100",)"
       R"("11111111-2222-4333-8444-555555555555"]})"},
      {sr::NotSessionOwner{kJob},
       R"({"kind":"not_session_owner","job":"0f0e0d0c-0b0a-4908-8706-050403020100"})"},
      {sr::BatchOverCap{64, 32}, R"({"kind":"batch_over_cap","batch":64,"cap":32})"},
      {sr::LaneRefused{LaneRefusal::kDiskAllowance},
       R"({"kind":"lane_refused","refusal":"disk_allowance"})"},
      {sr::NoNodeHoldsAStage{3, 100, 50},
       R"({"kind":"no_node_holds_a_stage","nodes":3,"need_bytes":100,"largest_room_bytes":50})"},
      {sr::OwnerRequired{}, R"({"kind":"owner_required"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::to_json(c.refusal), c.json);
    EXPECT_EQ(*wire::from_json<SessionRefusal>(c.json), c.refusal) << c.json;
  }
  EXPECT_FALSE(wire::from_json<SessionRefusal>(R"({"kind":"Busy"})"));
}

TEST(SessionError, ClientAndResumeTexts) {
  EXPECT_EQ(session_error_text({"the coordinator runs at most 4 driven sessions — open again "
                                "once one ends",
                                sr::TooManySessions{4}}),
            "session open refused (TooManySessions): the coordinator runs at most 4 driven "
            "sessions — open again once one ends");
  EXPECT_EQ(session_error_text({"no node answered", std::nullopt}),
            "session assembly failed: no node answered");

  const std::string id = kJob.to_string();
  struct Case {
    SessionRefusal refusal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {sr::SeveralPending{{kJob, kJob2}},
       "several of your pending runs have this shape (" + id + ", " + kJob2.to_string() +
           ") — name one to resume it, or start a fresh run"},
      {sr::NoSuchSession{kJob}, "no live or pending session " + id},
      {sr::NotSessionOwner{kJob}, "session " + id + " belongs to another owner"},
      {sr::AnonymousJob{kJob},
       "session " + id + " records no owner, and this coordinator resumes only an owner's session"},
      {sr::NoVerifier{kJob},
       "session " + id + " records an owner, and this coordinator cannot verify one"},
      {sr::NoManifest{kJob}, "session " + id + "'s owner cannot be read, so it is not resumed"},
      {sr::ShapeMismatch{kJob}, "session " + id + " trains another shape"},
      {sr::BatchOverCap{64, 32},
       "the session cannot resume that job (BatchOverCap { batch: 64, cap: 32 })"},
      {sr::Busy{}, "the session cannot resume that job (Busy)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_refusal_text(c.refusal), c.text);
}

TEST(SessionError, NodeLocalDataIsRefused) {
  auto open_with = [](std::optional<DataAssignment> data) {
    SessionOpen o;
    o.data = std::move(data);
    return o;
  };
  DataCorpus corpus;
  corpus.shard_uri = "file:///srv/corpus";
  DataCorpus remote = corpus;
  remote.shard_uri = "s3://bucket/corpus";
  DataCorpus val_local = remote;
  val_local.val_shard_uri = "file:///tmp/val";
  struct Case {
    const char* name;
    std::optional<DataAssignment> data;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no data", std::nullopt, false},
      {"local corpus", DataAssignment{corpus}, true},
      {"remote corpus", DataAssignment{remote}, false},
      {"local validation corpus only", DataAssignment{val_local}, false},
      {"local trajectories", DataAssignment{DataRlLearner{"file://traj"}}, true},
      {"remote trajectories", DataAssignment{DataRlLearner{"s3://traj"}}, false},
      {"upper-case scheme", DataAssignment{DataRlLearner{"FILE://traj"}}, false},
      {"actor", DataAssignment{DataRlActor{3, "abc"}}, false},
  };
  for (const auto& c : cases) {
    const auto e = check_session_data(open_with(c.data));
    EXPECT_EQ(e.has_value(), c.refused) << c.name;
    if (e) {
      EXPECT_EQ(e->message, kNodeLocalDataMessage);
      EXPECT_FALSE(e->refusal);
    }
  }
}

}  // namespace
}  // namespace quorvane::protocol
