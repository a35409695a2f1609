#include "node/stage/tie.h"

#include <cmath>
#include <limits>

#include "crypto/box.h"
#include "node/dataplane/frame_queues.h"
#include "node/dataplane/replica_exchange.h"
#include "node/dataplane/stage_wait.h"
#include "node/dataset/stage_utils.h"
#include "node/stage/stage_log.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

namespace msg = protocol::msg;

struct TieReconciler::Parked {
  std::vector<float> weight;
  bool last = false;
  // Filled by the second arriver.
  std::optional<std::vector<float>> answer;
};

uint64_t TieReconciler::rounds() const {
  std::lock_guard g(mu_);
  return rounds_;
}
uint64_t TieReconciler::divergence_millionths() const {
  std::lock_guard g(mu_);
  return divergence_;
}

asio::awaitable<std::vector<float>> TieReconciler::reconcile(std::vector<float> mine, bool last,
                                                             MonoDuration wait) {
  std::shared_ptr<Parked> own;
  {
    std::lock_guard g(mu_);
    if (auto partner = std::move(parked_)) {
      parked_.reset();
      if (partner->weight.size() != mine.size()) {
        stage_log().warn("ragged tie pair — weights unchanged this round mine={} theirs={}",
                         mine.size(), partner->weight.size());
        partner->answer = partner->weight;
        co_return mine;
      }
      float diff = 0;
      bool nan = false;
      std::vector<float> avg(mine.size());
      for (size_t i = 0; i < mine.size(); ++i) {
        const float d = std::fabs(mine[i] - partner->weight[i]);
        if (std::isnan(d)) nan = true;
        diff = std::max(diff, d);
        avg[i] = 0.5f * (mine[i] + partner->weight[i]);
      }
      partner->answer = avg;
      ++rounds_;
      const double m = nan ? 0.0 : static_cast<double>(diff) * 1'000'000.0;
      divergence_ = m >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(m);
      co_return avg;
    }
    own = std::make_shared<Parked>();
    own->weight = mine;
    own->last = last;
    parked_ = own;
  }
  // A partner that never comes must not hold this stage forever: after the
  // wait the entry is withdrawn and the stage keeps its own weight.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (own->answer) co_return std::move(*own->answer);
      if (std::chrono::steady_clock::now() >= deadline) {
        if (parked_ == own) parked_.reset();
        break;
      }
    }
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  stage_log().warn(
      "tie partner did not arrive within the wait — weights unchanged this round wait_ms={}",
      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  co_return mine;
}

uint32_t tie_interval(const protocol::OptimizerConfig& opt) {
  return opt.tie_sync_interval != 0 ? opt.tie_sync_interval : opt.sparta_sync_interval;
}

bool tie_due(const protocol::OptimizerConfig& opt, StageKind kind, uint64_t step) {
  if (kind != StageKind::kFirst && kind != StageKind::kLast) return false;
  const uint32_t n = tie_interval(opt);
  if (n == 0 || n == std::numeric_limits<uint32_t>::max()) return false;
  return step != 0 && step % n == 0;
}

namespace {

void install_average(backend::Stage& stage, const std::vector<float>& mine,
                     const std::vector<float>& theirs) {
  if (mine.size() != theirs.size()) return;
  std::vector<float> avg(mine.size());
  for (size_t i = 0; i < mine.size(); ++i) avg[i] = 0.5f * (mine[i] + theirs[i]);
  stage.set_tie_weight(std::move(avg));
}

asio::awaitable<std::expected<std::optional<uint32_t>, std::string>> exchange_tie_weight(
    backend::Stage& stage, uint64_t step, const crypto::Keypair& identity,
    const protocol::MeshAssign& assign, Transport& t, MonoDuration wait) {
  using Out = std::expected<std::optional<uint32_t>, std::string>;
  auto mine = stage.tie_weight();
  if (!mine) co_return Out{};
  const uint32_t own = assign.stage.stage_index;
  if (tie_weight_over_cap(assign, own, step, mine->size())) co_return Out{};
  const auto& partner = *assign.tie_partner;
  auto bytes = floats_to_le_bytes(*mine);
  auto sealed = crypto::seal(identity, partner.x25519_pubkey, bytes);
  if (!sealed) co_return std::unexpected("tie seal: " + sealed.error().message());
  auto len = tie_frame_length(sealed->box.size());
  if (!len) co_return std::unexpected(message(len.error()));
  if (uint64_t{*len} + 65 > kMaxMessageBytes) {
    stage_log().warn(
        "tie weight frame over the transport cap: not sent, this end keeps its own weight "
        "job={} epoch={} stage={} step={} floats={} frame_bytes={} cap={}",
        assign.job_id.to_string(), assign.epoch, own, step, mine->size(), uint64_t{*len} + 65,
        kMaxMessageBytes);
    co_return Out{};
  }
  protocol::TieWeightEnvelope env;
  env.job_id = assign.job_id;
  env.epoch = assign.epoch;
  env.from_stage = own;
  env.sender_step = step;
  env.nonce = sealed->nonce;
  env.ciphertext = std::move(sealed->box);
  const auto start = std::chrono::steady_clock::now();
  if (auto sent = t.send(msg::TieWeight{std::move(env)}); !sent)
    co_return std::unexpected(sent.error().message());

  const auto deadline = start + wait;
  Deferred aside;
  std::optional<protocol::TieWeightEnvelope> theirs;
  for (;;) {
    auto w = co_await recv_until(t, deadline);
    if (!w.frame) break;
    if (auto* tw = std::get_if<msg::TieWeight>(&w.frame->msg)) {
      const auto& p = tw->payload;
      if (p.job_id == assign.job_id && p.from_stage != own) {
        if (p.epoch != assign.epoch || p.sender_step < step) continue;  // stale: dropped
        theirs = p;
        break;
      }
    }
    defer(aside, std::move(*w.frame), assign.job_id);
  }
  put_back_front(t, std::move(aside));
  if (!theirs) co_return Out{};
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const uint32_t rtt = us >= std::numeric_limits<uint32_t>::max()
                           ? std::numeric_limits<uint32_t>::max()
                           : static_cast<uint32_t>(us);
  auto plain = crypto::open(identity, partner.x25519_pubkey, theirs->nonce, theirs->ciphertext);
  if (plain && plain->size() % 4 == 0) install_average(stage, *mine, le_bytes_to_floats(*plain));
  co_return Out{rtt};
}

}  // namespace

asio::awaitable<std::optional<uint32_t>> reconcile_tie_group(backend::Stage& stage, uint64_t step,
                                                             const crypto::Keypair& identity,
                                                             const protocol::MeshAssign& assign,
                                                             Transport& transport, StageKind kind,
                                                             TieReconciler* reconciler,
                                                             MonoDuration wait) {
  if (!tie_due(assign.optimizer, kind, step)) co_return std::nullopt;
  if (reconciler != nullptr) {
    auto mine = stage.tie_weight();
    if (!mine) co_return std::nullopt;
    auto round = reconciler->reconcile(std::move(*mine), kind == StageKind::kLast, wait);
    auto out = co_await std::move(round);
    stage.set_tie_weight(std::move(out));
    co_return std::nullopt;
  }
  if (!assign.tie_partner) co_return std::nullopt;
  auto exchange = exchange_tie_weight(stage, step, identity, assign, transport, wait);
  auto r = co_await std::move(exchange);
  if (!r) {
    stage_log().warn("cross-machine tie exchange failed — weights unchanged this round error={}",
                     r.error());
    co_return std::nullopt;
  }
  co_return *r;
}

}  // namespace quorvane::node
