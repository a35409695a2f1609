#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "coordinator/jobs/assign_steps.h"
#include "coordinator/jobs/dek_provision.h"
#include "coordinator/registry/test_support.h"
#include "crypto/box.h"
#include "crypto/scoped_token.h"
#include "crypto/secretbox.h"
#include "transport/inbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"

namespace quorvane::coordinator::jobs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::MeshAssign;
using protocol::NodeId;

// Collects the default logger's warnings.
class Warnings {
 public:
  Warnings() : sink_(std::make_shared<Sink>()) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~Warnings() {
    auto& s = spdlog::default_logger()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  size_t count(std::string_view needle) const {
    std::lock_guard g(sink_->mu);
    return std::count_if(sink_->lines.begin(), sink_->lines.end(),
                         [&](const std::string& l) { return l.find(needle) != l.npos; });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard g(mu);
      lines.emplace_back(m.payload.data(), m.payload.size());
    }
    void flush_() override {}
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

protocol::JobId job_id(uint8_t b) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(b);
  return protocol::JobId::from_bytes(bytes);
}

MeshAssign stage_assign(const protocol::JobId& job, uint32_t stage) {
  MeshAssign a = MeshAssign::defaults();
  a.job_id = job;
  a.stage.stage_index = stage;
  a.checkpoint.store_uri_prefix = "s3://ckpt/" + job.to_string();
  return a;
}

// One admitted node on the far end of a real loopback WebSocket link: the
// coordinator's writer drains the node's queues into the link, the node's
// reader collects the decoded frames.
struct LinkedNode {
  crypto::Keypair keys = crypto::Keypair::generate();
  transport::testing::LinkPair link;
  std::vector<protocol::TrainMsg> received;
};

TEST(JobStart, TwoStageJobDeliversEachNodeItsAssignAndSealedKey) {
  asio::io_context ioc;
  Registry registry;
  const crypto::Keypair coordinator = crypto::Keypair::generate();
  const crypto::Dek dek = crypto::Dek::generate();
  const auto job = job_id(7);

  std::vector<std::unique_ptr<LinkedNode>> nodes;
  AssignPairs pairs;
  for (uint8_t i = 0; i < 2; ++i) {
    auto n = std::make_unique<LinkedNode>();
    n->link = transport::testing::link_pair(ioc);
    ASSERT_TRUE(n->link.server && n->link.client);
    auto [tx, out] = NodeTx::bounded(n->link.server->executor());
    asio::co_spawn(n->link.server->executor(),
                   transport::write_loop(n->link.server, std::move(out), std::nullopt),
                   asio::detached);
    asio::co_spawn(
        n->link.client->executor(),
        [node = n.get()]() -> asio::awaitable<void> {
          transport::Frames<protocol::TrainMsg> in(node->link.client);
          while (auto m = co_await in.next()) node->received.push_back(std::move(*m));
        },
        asio::detached);
    const NodeId id = testing::node_id(static_cast<uint8_t>(0x10 + i));
    auto reg = testing::node(id, tx);
    reg.offer.x25519_pubkey = n->keys.public_key;
    registry.admit(std::move(reg));
    pairs.emplace_back(id, stage_assign(job, i));
    nodes.push_back(std::move(n));
  }

  ASSERT_TRUE(seal_shard_keys(coordinator, registry, dek, pairs));
  send_assigns(registry, std::move(pairs));

  ASSERT_TRUE(transport::testing::drive(
      ioc, [&] { return nodes[0]->received.size() == 1 && nodes[1]->received.size() == 1; }));
  for (uint32_t i = 0; i < 2; ++i) {
    auto* m = std::get_if<protocol::msg::MeshAssign>(&nodes[i]->received[0]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->payload.job_id, job);
    EXPECT_EQ(m->payload.stage.stage_index, i);
    auto* s = std::get_if<protocol::ShardKeySubmitter>(&m->payload.shard_key);
    ASSERT_NE(s, nullptr);
    auto opened = crypto::unwrap_dek(nodes[i]->keys, s->sender_pubkey, s->nonce, s->wrapped_key);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened == dek);
    // Sealed for this node only: the other node's key cannot open it.
    EXPECT_FALSE(
        crypto::unwrap_dek(nodes[1 - i]->keys, s->sender_pubkey, s->nonce, s->wrapped_key));
  }
}

TEST(JobStart, NodeWithoutQueueOrClosedQueueDoesNotStopTheOthers) {
  asio::io_context ioc;
  Registry registry;
  Warnings warn;
  const auto job = job_id(3);
  auto open = testing::connection(ioc);
  auto closed = testing::connection(ioc);
  closed.out.reset();  // the writer is gone: the lanes are closed
  registry.admit(testing::node(testing::node_id(1), open.tx));
  registry.admit(testing::node(testing::node_id(2), closed.tx));
  AssignPairs pairs{{testing::node_id(9), stage_assign(job, 0)},
                    {testing::node_id(2), stage_assign(job, 1)},
                    {testing::node_id(1), stage_assign(job, 2)}};
  send_assigns(registry, std::move(pairs));
  EXPECT_EQ(warn.count("MeshAssign send failed (channel closed or full)"), 1u);
  auto frame = transport::testing::run(ioc, open.out->recv(), 2000ms);
  ASSERT_TRUE(frame && *frame);
}

TEST(JobStart, SealFailsWhenANodeLeft) {
  Registry registry;
  AssignPairs pairs{{testing::node_id(4), stage_assign(job_id(1), 0)}};
  auto r = seal_shard_keys(crypto::Keypair::generate(), registry, crypto::Dek::generate(), pairs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("left before its data key was sealed"), std::string::npos);
}

TEST(JobStart, ClampSeqLen) {
  Warnings warn;
  const auto job = job_id(1);
  EXPECT_EQ(clamp_seq_len(std::nullopt, 2048, job), 2048u);
  EXPECT_EQ(clamp_seq_len(2048, 2048, job), 2048u);
  EXPECT_EQ(clamp_seq_len(100, 2048, job), 100u);
  EXPECT_EQ(warn.count("clamping"), 0u);
  EXPECT_EQ(clamp_seq_len(2049, 2048, job), 2048u);
  EXPECT_EQ(warn.count("requested seq_len exceeds the arch context window — clamping"), 1u);
}

TEST(JobStart, GatewayStamping) {
  const auto job = job_id(5);
  CoordinatorConfig none;
  none.checkpoint_gateway_token = SecretText("tok");
  AssignPairs pairs{{testing::node_id(1), stage_assign(job, 0)}};
  const auto before = pairs[0].second.checkpoint;
  stamp_checkpoint_gateway(none, job, pairs);
  EXPECT_EQ(pairs[0].second.checkpoint, before);  // no URL: untouched even with a token

  CoordinatorConfig url_only;
  url_only.checkpoint_gateway_url = "https://gw";
  stamp_checkpoint_gateway(url_only, job, pairs);
  EXPECT_EQ(pairs[0].second.checkpoint.gateway_url, "https://gw");
  EXPECT_FALSE(pairs[0].second.checkpoint.gateway_token);

  CoordinatorConfig full = url_only;
  full.checkpoint_gateway_token = SecretText("secret");
  const std::string job_text = job.to_string();
  const std::string job_tok = crypto::derive_scoped_token(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("secret"), 6),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(job_text.data()), job_text.size()));

  // Plain stage; serving-source stage without LoRA and no store prefix; with LoRA.
  AssignPairs three{{testing::node_id(1), stage_assign(job, 0)},
                    {testing::node_id(2), stage_assign(job, 1)},
                    {testing::node_id(3), stage_assign(job, 2)}};
  three[1].second.stage.serving_source.emplace();
  three[1].second.checkpoint.store_uri_prefix.reset();
  three[2].second.stage.serving_source.emplace();
  three[2].second.model.lora.emplace();
  stamp_checkpoint_gateway(full, job, three);
  EXPECT_EQ(three[0].second.checkpoint.gateway_token, job_tok);
  EXPECT_FALSE(three[0].second.checkpoint.chunk_token);
  EXPECT_EQ(three[1].second.checkpoint.gateway_url, "https://gw");
  EXPECT_EQ(three[1].second.checkpoint.gateway_token, lane_token(SecretText("secret"), job, 1, 0));
  EXPECT_TRUE(three[1].second.checkpoint.gateway_token->starts_with("1.0."));
  EXPECT_EQ(three[2].second.checkpoint.gateway_token, job_tok);
  EXPECT_EQ(three[2].second.checkpoint.chunk_token, lane_token(SecretText("secret"), job, 2, 0));

  // Without a store prefix a plain stage keeps no gateway.
  auto p = advertise_gateway(protocol::CheckpointPolicy{}, full, job);
  EXPECT_FALSE(p.gateway_url);
}

TEST(JobStart, CompressionAndDefaultCorpus) {
  struct Case {
    std::optional<uint32_t> rank;
    uint32_t hidden, want;
  };
  for (auto c : {Case{std::nullopt, 512, 512}, Case{0, 512, 1}, Case{64, 512, 64},
                 Case{4096, 512, 512}, Case{8, 0, 1}}) {
    auto cc = column_space_compression(c.rank, c.hidden);
    EXPECT_EQ(cc.rank, c.want);
    EXPECT_EQ(cc.codec, protocol::CompressionCodec::kColumnSpaceV1);
    EXPECT_EQ(cc.seed, 12648430u);
  }
  auto d = default_data_assignment("synthetic://seed=1", 8, 512, std::nullopt);
  auto& corpus = std::get<protocol::DataCorpus>(d);
  EXPECT_EQ(corpus.shard_range.start, 0u);
  EXPECT_EQ(corpus.shard_range.end, 4194304u);
  EXPECT_EQ(corpus.content_hash, "synthetic");
}

TEST(JobStart, QloraStageList) {
  const auto job = job_id(8);
  AssignPairs pairs{{testing::node_id(1), stage_assign(job, 0)},
                    {testing::node_id(2), stage_assign(job, 1)},
                    {testing::node_id(3), stage_assign(job, 5)}};
  pairs[0].second.stage.serving_source.emplace();
  pairs[0].second.stage.declared_budget_bytes = 11;
  pairs[2].second.stage.serving_source.emplace();  // index past the job's stages: ignored
  auto refused = qlora_stage_list(job, 2, pairs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "a stage of QLoRA job " + job.to_string() + " has no lane over the source");
  pairs[1].second.stage.serving_source.emplace();
  auto ok = qlora_stage_list(job, 2, pairs);
  ASSERT_TRUE(ok);
  ASSERT_EQ((*ok)->size(), 2u);
  EXPECT_EQ((**ok)[0].declared_budget_bytes, 11u);
}

// ---- data key provisioning

class DekFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_jobs_dek_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "store");
    std::ofstream(dir_ / "wrap.key", std::ios::binary)
        .write(reinterpret_cast<const char*>(wrap_.data()), 32);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  DekProvision provision() const {
    return DekProvision{true, false, false, dir_ / "store", dir_ / "wrap.key"};
  }
  std::optional<crypto::Dek> stored(const protocol::JobId& job) const {
    std::ifstream in(dir_ / "store" / dek_file_name(job), std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = crypto::secretbox_open_framed(wrap_, b);
    if (!open || open->size() != 32) return std::nullopt;
    return crypto::Dek::from_bytes(std::span<const uint8_t, 32>(open->data(), 32));
  }
  std::filesystem::path dir_;
  std::array<uint8_t, 32> wrap_{1, 2, 3};
  RetainedDeks retained_;
};

struct RecordingCustody : DekCustody {
  void provision(const protocol::JobId& job, crypto::Dek) override { jobs.push_back(job); }
  std::vector<protocol::JobId> jobs;
};

TEST_F(DekFiles, SubmitterOwnedWritesFileAndRetains) {
  const auto job = job_id(1);
  const auto dek = crypto::Dek::generate();
  provision_or_retain_dek(provision(), retained_, nullptr, job, dek);
  auto back = stored(job);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == dek);
  ASSERT_TRUE(retained_.get(job));
  EXPECT_TRUE(*retained_.get(job) == dek);
}

TEST_F(DekFiles, ReassemblyKeepsTheStoredKey) {
  Warnings warn;
  const auto job = job_id(2);
  const auto first = crypto::Dek::generate();
  provision_or_retain_dek(provision(), retained_, nullptr, job, first);
  provision_or_retain_dek(provision(), retained_, nullptr, job, first);
  EXPECT_EQ(warn.count("refusing to overwrite"), 0u);
  const auto second = crypto::Dek::generate();
  provision_or_retain_dek(provision(), retained_, nullptr, job, second);
  EXPECT_EQ(warn.count("refusing to overwrite this job's existing checkpoint DEK"), 1u);
  EXPECT_TRUE(*stored(job) == first);
  EXPECT_TRUE(*retained_.get(job) == second);
}

TEST_F(DekFiles, ProtocolOwnedGoesToCustodyOnly) {
  RecordingCustody custody;
  auto p = provision();
  p.protocol_owned = true;
  p.owner_mode_protocol = true;
  const auto job = job_id(3);
  provision_or_retain_dek(p, retained_, &custody, job, crypto::Dek::generate());
  EXPECT_EQ(custody.jobs.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "store" / dek_file_name(job)));
  EXPECT_FALSE(retained_.get(job));
}

TEST_F(DekFiles, UnreadableWrapKeyWarnsAndStillRetains) {
  Warnings warn;
  auto p = provision();
  p.wrap_key_path = dir_ / "missing.key";
  const auto job = job_id(4);
  provision_or_retain_dek(p, retained_, nullptr, job, crypto::Dek::generate());
  EXPECT_EQ(warn.count("failed to persist checkpoint DEK"), 1u);
  EXPECT_TRUE(retained_.get(job));
}

TEST_F(DekFiles, NoStoreBaseOrJobGone) {
  auto p = provision();
  p.store_base.reset();
  provision_or_retain_dek(p, retained_, nullptr, job_id(5), crypto::Dek::generate());
  EXPECT_TRUE(retained_.get(job_id(5)));
  p.job_running = false;
  provision_or_retain_dek(p, retained_, nullptr, job_id(6), crypto::Dek::generate());
  EXPECT_FALSE(retained_.get(job_id(6)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "store" / dek_file_name(job_id(6))));
}

}  // namespace
}  // namespace quorvane::coordinator::jobs
