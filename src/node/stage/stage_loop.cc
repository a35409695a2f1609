#include "node/stage/stage_loop.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string_view>
#include <utility>

#include "node/checkpoint/tensor_envelope_seal.h"
#include "node/checkpoint/weight_save.h"
#include "node/dataplane/frame_queues.h"
#include "node/dataplane/pipeline_recv.h"
#include "node/dataplane/pipeline_sessions.h"
#include "node/dataplane/stage_wait.h"
#include "node/dataset/stage_utils.h"
#include "node/stage/stage_log.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

namespace msg = protocol::msg;
using backend::Tensor;

uint64_t step_window(const protocol::OptimizerConfig& opt) {
  return opt.grad_accum == 0 ? 1 : opt.grad_accum;
}

uint64_t in_flight_depth(const protocol::OptimizerConfig& opt, uint32_t num_stages) {
  const uint64_t want =
      opt.pipeline_in_flight ? uint64_t{*opt.pipeline_in_flight} : uint64_t{num_stages} + 1;
  const uint64_t cap = std::min<uint64_t>(step_window(opt), 2048);
  return std::clamp<uint64_t>(want, 1, cap);
}

std::expected<void, std::string> check_sparta_invariants(const protocol::OptimizerConfig& o) {
  if (!(o.reducer_timeout_ms > o.sender_timeout_ms)) {
    return std::unexpected(fmt::format(
        "SPARTA chunked-reduce invariant violated: reducer_timeout_ms ({}) must be strictly "
        "greater than sender_timeout_ms ({}) — otherwise reducers are banned while waiting on "
        "senders, collapsing the round (#183)",
        o.reducer_timeout_ms, o.sender_timeout_ms));
  }
  if (o.sparta_sync_interval != std::numeric_limits<uint32_t>::max() &&
      2 * uint64_t{o.block_window} >= uint64_t{o.sparta_sync_interval}) {
    return std::unexpected(fmt::format(
        "SPARTA join-blocking-window invariant violated: block_window ({}) * 2 must be strictly "
        "less than sparta_sync_interval ({}) — otherwise the ±block_window windows around "
        "adjacent averaging rounds overlap and a joining peer can never read a clean "
        "pre/post-round model (the window never clears) (#182)",
        o.block_window, o.sparta_sync_interval));
  }
  return {};
}

std::expected<protocol::MeshAssign, std::string> validated_assign(protocol::MeshAssign a) {
  if (auto ok = a.execution.validate(); !ok) {
    return std::unexpected(
        "MeshAssign kernel execution config failed node-side admission validation: " +
        ok.error().message());
  }
  return a;
}

namespace {

constexpr uint64_t kValidationBand = uint64_t{1} << 63;
constexpr size_t kReplayCapacity = 4096;

MonoDuration keepalive_interval() {
  const char* raw = std::getenv("QUORVANE_HEARTBEAT_KEEPALIVE_MS");
  uint64_t ms = 0;
  if (raw != nullptr) {
    std::string_view s(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    bool ok = !s.empty() && s.size() < 19;
    for (char c : s) ok = ok && c >= '0' && c <= '9';
    if (ok) ms = std::strtoull(std::string(s).c_str(), nullptr, 10);
  }
  return std::chrono::milliseconds(ms == 0 ? 1000 : ms);
}

// The heartbeat share of one run: the loop's latest beat, repeated by the
// keepalive task while no step reports.
struct BeatShare {
  std::mutex mu;
  std::optional<protocol::TrainHeartbeat> last;
  MonoTime last_beat_at = std::chrono::steady_clock::now();
  bool stop = false;
  bool done = false;
};

asio::awaitable<void> keepalive_task(Transport& t, std::shared_ptr<BeatShare> share,
                                     MonoDuration interval) {
  const MonoDuration tick = std::min<MonoDuration>(interval, std::chrono::milliseconds(50));
  for (;;) {
    co_await sleep_for(tick);
    std::optional<protocol::TrainHeartbeat> beat;
    {
      std::lock_guard g(share->mu);
      if (share->stop) break;
      const auto now = std::chrono::steady_clock::now();
      if (share->last && now - share->last_beat_at >= interval) {
        beat = share->last;
        beat->idle_keepalive = true;
        share->last_beat_at = now;
      }
    }
    if (beat && !t.send(msg::TrainHeartbeat{*beat})) break;
  }
  std::lock_guard g(share->mu);
  share->done = true;
}

struct Ending {
  WaitEnding kind = WaitEnding::kStop;
  std::string phase;
};

std::optional<WaitEnding> as_ending(QueuedEnding q) {
  switch (q) {
    case QueuedEnding::kJobStop:
      return WaitEnding::kStop;
    case QueuedEnding::kAssignment:
      return WaitEnding::kRefresh;
    case QueuedEnding::kNone:
      break;
  }
  return std::nullopt;
}

StageError failure(std::string text) { return StageFailure{std::move(text)}; }

uint64_t rows_of(const Tensor& t) {
  uint64_t r = 1;
  for (size_t i = 0; i + 1 < t.shape.size(); ++i) r *= t.shape[i];
  return r;
}

class Loop {
 public:
  explicit Loop(StageRun& in)
      : in_(in),
        assign_(in.assign),
        role_(in.role),
        owned_(std::move(in.transport)),
        t_(owned_ ? owned_.get() : in.borrowed_transport),
        step_(in.start_step),
        seed_(data_seed_from(in.assign.data)),
        width_(in.synth_width) {
    bound_.liveness_ceiling = std::chrono::seconds(600);
  }

  asio::awaitable<std::expected<std::optional<StageExit>, std::string>> run();

 private:
  using StepResult = std::expected<void, StageError>;

  EndingWatch watch(bool final_step) const {
    return EndingWatch{assign_.job_id, assign_.epoch, final_step, RefreshWake::kAutonomous};
  }
  RecvContext recv_ctx(const EndingWatch& w) {
    return RecvContext{*t_,          bound_,           w, inbox_, slot_, assign_, sessions_,
                       &pipe_guard_, role_.stage_index};
  }
  std::optional<WaitEnding> ending_after(const StageError& e, const EndingWatch& w) {
    if (std::holds_alternative<FinalStepWaitElapsed>(e)) return WaitEnding::kStop;
    if (std::holds_alternative<SessionEnding>(e)) return as_ending(queued_ending(*t_, w));
    return std::nullopt;
  }

  // The compute jobs. GCC 12 mis-copies non-trivial values held across a
  // co_await in a coroutine's parameters or temporaries: tensors travel
  // boxed, and every awaitable is named before it is awaited.
  using Box = std::shared_ptr<Tensor>;
  asio::awaitable<std::expected<Tensor, StageError>> forward(Box x, Tensor* keep) {
    auto job = worker_->run<std::pair<backend::Result<Tensor>, Tensor>>([x](backend::Stage& s) {
      auto out = s.forward(*x);
      return std::make_pair(std::move(out), std::move(*x));
    });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(failure(r.error()));
    if (!r->first) co_return std::unexpected(failure("forward: " + r->first.error().message()));
    if (keep != nullptr) *keep = std::move(r->second);
    co_return std::move(*r->first);
  }
  asio::awaitable<std::expected<Tensor, StageError>> backward(Box g) {
    auto job =
        worker_->run<backend::Result<Tensor>>([g](backend::Stage& s) { return s.backward(*g); });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(failure(r.error()));
    if (!*r) co_return std::unexpected(failure("backward: " + r->error().message()));
    co_return std::move(**r);
  }
  static Box box(Tensor t) { return std::make_shared<Tensor>(std::move(t)); }

  StepResult send(bool to_next, uint64_t id, const Tensor& x) {
    auto s = to_next ? sessions_.next_mut() : sessions_.prev_mut();
    if (!s) return std::unexpected(s.error());
    const uint32_t own = role_.stage_index;
    auto env = checkpoint::encrypt_envelope(assign_, **s, own, to_next ? own + 1 : own - 1, id, x,
                                            checkpoint::plain_codecs());
    if (!env) return std::unexpected(failure(env.error().message()));
    auto sent = to_next ? t_->send(msg::Microbatch{std::move(*env)})
                        : t_->send(msg::Gradient{std::move(*env)});
    if (!sent) return std::unexpected(StageError{sent.error()});
    return {};
  }
  std::expected<Tensor, StageError> open(bool from_next, const protocol::TensorEnvelope& env,
                                         std::optional<uint64_t> rows) {
    auto s = from_next ? sessions_.next_mut() : sessions_.prev_mut();
    if (!s) return std::unexpected(s.error());
    auto x =
        checkpoint::decrypt_shaped(assign_, **s, env, width_, rows, checkpoint::plain_codecs());
    if (!x) return std::unexpected(failure(x.error().message()));
    return std::move(*x);
  }
  std::expected<void, StageError> training_id_check(uint64_t id, std::string_view label) const {
    if (id & kValidationBand) {
      return std::unexpected(failure(fmt::format(
          "{}: refusing microbatch {} — it carries the reserved validation band, so this is "
          "held-out data arriving where a training step would consume it (stage step counters "
          "have desynced)",
          label, id)));
    }
    const uint64_t got = id / step_window(assign_.optimizer);
    if (got != step_) {
      return std::unexpected(failure(fmt::format(
          "pipeline step skew: this stage is on step {}, its neighbour sent step {}", step_, got)));
    }
    return {};
  }
  Tensor synth(uint64_t id) const { return synth_tensor(seed_, id, 0, 1, width_); }

  asio::awaitable<StepResult> step_first(const EndingWatch& w);
  asio::awaitable<StepResult> step_middle(const EndingWatch& w);
  asio::awaitable<std::expected<float, StageError>> step_last(const EndingWatch& w);
  asio::awaitable<std::expected<float, StageError>> step_solo();

  asio::awaitable<std::expected<bool, StageError>> adopt_refresh(protocol::MeshAssign fresh,
                                                                 const EndingWatch& scope);
  asio::awaitable<std::expected<void, std::string>> flush_and_save();
  void beat(float tokens_per_s, std::optional<float> grad_norm);
  asio::awaitable<void> stop_background();
  asio::awaitable<std::expected<std::optional<StageExit>, std::string>> leave_ending();
  asio::awaitable<std::expected<std::optional<StageExit>, std::string>> leave_completed(
      bool ran_final);

  StageRun& in_;
  protocol::MeshAssign assign_;
  StageRole role_;
  std::unique_ptr<Transport> owned_;
  Transport* t_ = nullptr;
  uint64_t step_;
  uint64_t seed_;
  uint32_t width_;
  std::unique_ptr<TrainWorker> worker_;
  PipelineSessions sessions_;
  RecvBound bound_;
  ReplicaSyncInbox inbox_;
  RefreshSlot slot_;
  ReplayGuard pipe_guard_{kReplayCapacity};
  std::shared_ptr<BeatShare> share_ = std::make_shared<BeatShare>();
  std::optional<Ending> ending_;
  float last_loss_ = std::numeric_limits<float>::quiet_NaN();
  std::optional<uint32_t> tie_rtt_;
};

asio::awaitable<Loop::StepResult> Loop::step_first(const EndingWatch& w) {
  const uint64_t window = step_window(assign_.optimizer);
  const uint64_t depth = in_flight_depth(assign_.optimizer, assign_.stage.num_stages);
  struct InFlight {
    uint64_t id;
    Tensor input;
    uint64_t rows;
  };
  std::deque<InFlight> flight;
  std::optional<uint64_t> last_forwarded;
  uint64_t sent = 0;
  while (sent < window || !flight.empty()) {
    if (sent < window && flight.size() < depth) {
      const uint64_t id = step_ * window + sent;
      if (id >= kValidationBand) {
        co_return std::unexpected(failure(fmt::format(
            "training microbatch id {} collides with the reserved validation band", id)));
      }
      Tensor input;
      auto fw = forward(box(synth(id)), &input);
      auto out = co_await std::move(fw);
      if (!out) co_return std::unexpected(out.error());
      last_forwarded = id;
      const uint64_t rows = rows_of(*out);
      if (auto s = send(true, id, *out); !s) co_return std::unexpected(s.error());
      flight.push_back({id, std::move(input), rows});
      ++sent;
      continue;
    }
    InFlight f = std::move(flight.front());
    flight.pop_front();
    auto env = co_await recv_grad_for(recv_ctx(w), f.id);
    if (!env) co_return std::unexpected(env.error());
    auto grad = open(true, *env, f.rows);
    if (!grad) co_return std::unexpected(grad.error());
    if (last_forwarded != f.id) {
      auto fw = forward(box(std::move(f.input)), nullptr);
      auto again = co_await std::move(fw);
      if (!again) co_return std::unexpected(again.error());
      last_forwarded = f.id;
    }
    auto bw = backward(box(std::move(*grad)));
    auto back = co_await std::move(bw);
    if (!back) co_return std::unexpected(back.error());
  }
  co_return StepResult{};
}

asio::awaitable<Loop::StepResult> Loop::step_middle(const EndingWatch& w) {
  const uint64_t window = step_window(assign_.optimizer);
  const uint64_t depth = in_flight_depth(assign_.optimizer, assign_.stage.num_stages);
  std::deque<std::pair<uint64_t, Tensor>> flight;
  std::optional<uint64_t> last_forwarded;
  uint64_t forwarded = 0;
  bool backward_ran = false;
  while (forwarded < window || !flight.empty()) {
    const bool want_mb = forwarded < window && flight.size() < depth;
    if (want_mb) {
      auto env = co_await recv_microbatch_for(recv_ctx(w));
      if (!env) co_return std::unexpected(env.error());
      const uint64_t id = env->microbatch_id;
      if (auto ok = training_id_check(id, "step_middle_stage"); !ok)
        co_return std::unexpected(ok.error());
      auto x = open(false, *env, std::nullopt);
      if (!x) co_return std::unexpected(x.error());
      Tensor input;
      auto fw = forward(box(std::move(*x)), &input);
      auto out = co_await std::move(fw);
      if (!out) co_return std::unexpected(out.error());
      last_forwarded = id;
      if (auto s = send(true, id, *out); !s) co_return std::unexpected(s.error());
      flight.emplace_back(id, std::move(input));
      ++forwarded;
      continue;
    }
    const uint64_t id = flight.front().first;
    Tensor input = std::move(flight.front().second);
    flight.pop_front();
    auto env = co_await recv_grad_for(recv_ctx(w), id);
    if (!env) co_return std::unexpected(env.error());
    auto grad = open(true, *env, rows_of(input));
    if (!grad) co_return std::unexpected(grad.error());
    if (last_forwarded != id) {
      auto fw = forward(box(std::move(input)), nullptr);
      auto again = co_await std::move(fw);
      if (!again) co_return std::unexpected(again.error());
      last_forwarded = id;
    }
    if (!backward_ran) {
      if (auto ok = prev_left_before_backward(*t_, slot_, assign_, w); !ok)
        co_return std::unexpected(StageError{ok.error()});
      backward_ran = true;
    }
    auto bw = backward(box(std::move(*grad)));
    auto back = co_await std::move(bw);
    if (!back) co_return std::unexpected(back.error());
    if (auto s = send(false, id, *back); !s) co_return std::unexpected(s.error());
  }
  co_return StepResult{};
}

asio::awaitable<std::expected<float, StageError>> Loop::step_last(const EndingWatch& w) {
  const uint64_t window = step_window(assign_.optimizer);
  double total = 0;
  for (uint64_t i = 0; i < window; ++i) {
    auto env = co_await recv_microbatch_for(recv_ctx(w));
    if (!env) co_return std::unexpected(env.error());
    const uint64_t id = env->microbatch_id;
    if (auto ok = training_id_check(id, "step_last_stage"); !ok)
      co_return std::unexpected(ok.error());
    auto x = open(false, *env, std::nullopt);
    if (!x) co_return std::unexpected(x.error());
    auto fw = forward(box(std::move(*x)), nullptr);
    auto pred = co_await std::move(fw);
    if (!pred) co_return std::unexpected(pred.error());
    auto scored = mse_loss(*pred, synth(id));
    total += scored.first;
    Tensor grad = std::move(scored.second);
    auto bw = backward(box(std::move(grad)));
    auto back = co_await std::move(bw);
    if (!back) co_return std::unexpected(back.error());
    if (auto s = send(false, id, *back); !s) co_return std::unexpected(s.error());
  }
  co_return static_cast<float>(total / static_cast<double>(window));
}

asio::awaitable<std::expected<float, StageError>> Loop::step_solo() {
  const uint64_t window = step_window(assign_.optimizer);
  double total = 0;
  for (uint64_t i = 0; i < window; ++i) {
    const uint64_t id = step_ * window + i;
    auto fw = forward(box(synth(id)), nullptr);
    auto pred = co_await std::move(fw);
    if (!pred) co_return std::unexpected(pred.error());
    auto scored = mse_loss(*pred, synth(id));
    total += scored.first;
    Tensor grad = std::move(scored.second);
    auto bw = backward(box(std::move(grad)));
    auto back = co_await std::move(bw);
    if (!back) co_return std::unexpected(back.error());
  }
  co_return static_cast<float>(total / static_cast<double>(window));
}

// Takes a refreshed assignment of the job: a newer epoch, or a departure
// refresh at this epoch. This loop cannot roll its stage back, so a
// rollback refresh is refused. True when the assignment was replaced.
asio::awaitable<std::expected<bool, StageError>> Loop::adopt_refresh(protocol::MeshAssign fresh,
                                                                     const EndingWatch& scope) {
  const bool crosses = assign_.epoch < fresh.epoch;
  const bool departure =
      fresh.epoch == assign_.epoch && fresh.neighbors.is_departure_refresh_of(assign_.neighbors);
  if (fresh.job_id != assign_.job_id || (!crosses && !departure)) {
    stage_log().debug(
        "ignoring stale/foreign MeshAssign — neither a newer epoch nor a departure refresh for "
        "this job (autonomous) node_id={} new_epoch={} cur_epoch={}",
        in_.node_id.to_string(), fresh.epoch, assign_.epoch);
    co_return false;
  }
  if (fresh.rollback) {
    stage_log().warn(
        "rollback refresh refused, unacked: this loop cannot roll its stage back (autonomous) "
        "node_id={} new_epoch={} cur_epoch={}",
        in_.node_id.to_string(), fresh.epoch, assign_.epoch);
    co_return false;
  }
  stage_log().info(
      "stage adopting refreshed MeshAssign (autonomous) node_id={} old_epoch={} new_epoch={} "
      "replica_peers={} crosses_epoch={}",
      in_.node_id.to_string(), assign_.epoch, fresh.epoch, fresh.neighbors.replica_peers.size(),
      crosses);
  const bool prev_changed = lists_differ(assign_.neighbors.prev_stage, fresh.neighbors.prev_stage);
  const bool next_changed = lists_differ(assign_.neighbors.next_stage, fresh.neighbors.next_stage);
  fresh.start_step = assign_.start_step;
  role_ = StageRole::from_assignment(fresh);
  assign_ = std::move(fresh);
  if (!crosses) co_return true;
  inbox_.envelopes.clear();
  protocol::MeshAssignAck ack;
  ack.job_id = assign_.job_id;
  ack.epoch = assign_.epoch;
  ack.node_id = in_.node_id;
  (void)t_->send(msg::MeshAssignAck{ack});
  HandshakeTimings tm;
  tm.window = in_.handshake_window;
  const EndingWatch w{assign_.job_id, assign_.epoch, scope.await_completion, scope.wake};
  const WindowMode mode = AutonomousWindow{w, bound_.liveness_ceiling};
  auto hs = establish_pipeline_sessions(*t_, in_.identity, assign_, role_, mode, prev_changed,
                                        next_changed, tm);
  auto s = co_await std::move(hs);
  if (!s) co_return std::unexpected(s.error());
  sessions_ = std::move(*s);
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> Loop::flush_and_save() {
  if (!in_.checkpoint) co_return std::expected<void, std::string>{};
  const auto& ctx = *in_.checkpoint;
  const auto every = ctx.policy.flush_every_steps;
  if (every && *every != 0 && step_ % *every == 0) {
    auto snap = worker_->run<backend::Result<std::vector<uint8_t>>>(
        [](backend::Stage& s) { return s.snapshot_shard(); });
    auto weights = co_await std::move(snap);
    if (!weights) co_return std::unexpected(weights.error());
    if (!*weights) co_return std::unexpected("snapshot: " + weights->error().message());
    auto flush =
        checkpoint::flush_checkpoint_pair(std::move(**weights), ctx, assign_, std::nullopt, step_);
    auto out = co_await std::move(flush);
    if (!out) co_return std::unexpected(out.error().message());
  }
  if (step_ == in_.total_steps) {
    auto guard = co_await worker_->lend();
    if (!guard) co_return std::unexpected(guard.error());
    const bool lora_only = assign_.model.lora.has_value();
    auto key = checkpoint::checkpoint_key(assign_.job_id, "final", 1, role_.stage_index,
                                          role_.replica_index, lora_only);
    auto save = checkpoint::save_weights(
        guard->stage(), std::move(key), {}, ctx, assign_,
        checkpoint::StagePosition{role_.stage_index, role_.replica_index}, std::nullopt, lora_only);
    auto saved = co_await std::move(save);
    if (!saved) {
      // The run's result is its final save: without it the run has failed.
      stage_log().warn("the run's final save failed — the run ends as failed error={} step={}",
                       saved.error().message(), step_);
      co_return std::unexpected("final save: " + saved.error().message());
    }
  }
  co_return std::expected<void, std::string>{};
}

void Loop::beat(float tokens_per_s, std::optional<float> grad_norm) {
  protocol::TrainHeartbeat hb;
  hb.job_id = assign_.job_id;
  hb.epoch = assign_.epoch;
  hb.steps_completed = step_;
  hb.local_loss = std::isfinite(last_loss_) ? last_loss_ : 0.0f;
  hb.tokens_per_s = tokens_per_s;
  hb.grad_norm = grad_norm;
  hb.peer_rtt_us = tie_rtt_;
  {
    std::lock_guard g(share_->mu);
    share_->last = hb;
    share_->last_beat_at = std::chrono::steady_clock::now();
  }
  (void)t_->send(msg::TrainHeartbeat{hb});
}

asio::awaitable<void> Loop::stop_background() {
  {
    std::lock_guard g(share_->mu);
    share_->stop = true;
  }
  for (;;) {
    {
      std::lock_guard g(share_->mu);
      if (share_->done) break;
    }
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  if (worker_) co_await worker_->shutdown();
  worker_.reset();
}

asio::awaitable<std::expected<std::optional<StageExit>, std::string>> Loop::leave_ending() {
  co_await stop_background();
  StageExit exit;
  exit.transport = std::move(owned_);
  exit.phase = ending_->phase;
  exit.job_id = assign_.job_id;
  exit.epoch = assign_.epoch;
  exit.refresh = ending_->kind == WaitEnding::kRefresh;
  co_return std::optional<StageExit>(std::move(exit));
}

asio::awaitable<std::expected<std::optional<StageExit>, std::string>> Loop::leave_completed(
    bool ran_final) {
  const EndingWatch scope = watch(false);
  if (ran_final && queued_ending(*t_, scope) == QueuedEnding::kJobStop) {
    stage_log().info(
        "stage finished its run's final step through its JobStop node_id={} job={} epoch={} "
        "arm=final_step",
        in_.node_id.to_string(), assign_.job_id.to_string(), assign_.epoch);
  }
  stage_log().info("stage loop completed node_id={} stage={}", in_.node_id.to_string(),
                   role_.stage_index);
  co_await stop_background();
  auto answer = [&](WaitEnding kind) {
    StageExit exit;
    exit.transport = std::move(owned_);
    exit.phase = "completed";
    exit.job_id = assign_.job_id;
    exit.epoch = assign_.epoch;
    exit.refresh = kind == WaitEnding::kRefresh;
    return std::optional<StageExit>(std::move(exit));
  };
  if (auto e = as_ending(queued_ending(*t_, scope))) co_return answer(*e);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + in_.completion_wait;
  Deferred deferred;
  while (!t_->pushback().empty()) {
    Held h = std::move(t_->pushback().front());
    t_->pushback().pop_front();
    defer(deferred, std::move(h), assign_.job_id);
  }
  for (;;) {
    auto w = co_await recv_until(*t_, deadline);
    if (w.frame) {
      if (is_ending_frame(w.frame->msg, scope)) {
        const bool stop = std::holds_alternative<msg::JobStop>(w.frame->msg);
        put_back_ending(*t_, std::move(deferred), std::move(*w.frame));
        co_return answer(stop ? WaitEnding::kStop : WaitEnding::kRefresh);
      }
      defer(deferred, std::move(*w.frame), assign_.job_id);
      continue;
    }
    put_back_front(*t_, std::move(deferred));
    if (w.closed) co_return std::unexpected(std::string(Disconnected::kText));
    break;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  stage_log().info(
      "completed run: no stop within the wait — reconnecting node_id={} job={} epoch={} "
      "waited_ms={}",
      in_.node_id.to_string(), assign_.job_id.to_string(), assign_.epoch, waited.count());
  owned_.reset();
  t_ = nullptr;
  co_return std::optional<StageExit>{};
}

asio::awaitable<std::expected<std::optional<StageExit>, std::string>> Loop::run() {
  if (!t_) co_return std::unexpected(std::string("stage run without a coordinator link"));
  if (auto ok = check_sparta_invariants(assign_.optimizer); !ok)
    co_return std::unexpected(ok.error());
  auto spawned = TrainWorker::spawn(JobStage(std::move(in_.stage)));
  if (!spawned) co_return std::unexpected(spawned.error());
  worker_ = std::move(*spawned);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, keepalive_task(*t_, share_, keepalive_interval()), asio::detached);

  const EndingWatch top = watch(false);
  {
    HandshakeTimings tm;
    tm.window = in_.handshake_window;
    const WindowMode mode = AutonomousWindow{top, bound_.liveness_ceiling};
    auto hs =
        establish_pipeline_sessions(*t_, in_.identity, assign_, role_, mode, false, false, tm);
    auto s = co_await std::move(hs);
    if (s) {
      sessions_ = std::move(*s);
    } else if (auto e = ending_after(s.error(), top)) {
      ending_ = Ending{*e, "handshake"};
    } else {
      co_await stop_background();
      co_return std::unexpected(message(s.error()));
    }
  }

  bool ran_final = false;
  for (;;) {
    if (ending_) co_return co_await leave_ending();
    if (step_ >= in_.total_steps) co_return co_await leave_completed(ran_final);
    if (auto e = as_ending(queued_ending(*t_, top))) {
      ending_ = Ending{*e, "loop_top"};
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const bool final_step = step_ + 1 == in_.total_steps;
    EndingWatch scope = watch(final_step);
    if (slot_) {
      protocol::MeshAssign fresh = std::move(*slot_);
      slot_.reset();
      auto adopt = adopt_refresh(std::move(fresh), scope);
      auto adopted = co_await std::move(adopt);
      if (!adopted) {
        if (std::holds_alternative<NeighbourChanged>(adopted.error())) {
          slot_ = take_adoptable_refresh(*t_, assign_);
          continue;
        }
        if (auto e = ending_after(adopted.error(), scope)) {
          ending_ = Ending{*e, "handshake"};
          continue;
        }
        co_await stop_background();
        co_return std::unexpected(message(adopted.error()));
      }
      scope = watch(final_step);
    }
    bound_.since = started;

    std::optional<float> loss;
    StageError err;
    bool ok = true;
    switch (role_.kind) {
      case StageKind::kFirst: {
        auto r = co_await step_first(scope);
        if (!r) ok = false, err = r.error();
        break;
      }
      case StageKind::kMiddle: {
        auto r = co_await step_middle(scope);
        if (!r) ok = false, err = r.error();
        break;
      }
      case StageKind::kLast: {
        auto r = co_await step_last(scope);
        if (r)
          loss = *r;
        else
          ok = false, err = r.error();
        break;
      }
      case StageKind::kSolo: {
        auto r = co_await step_solo();
        if (r)
          loss = *r;
        else
          ok = false, err = r.error();
        break;
      }
    }
    if (!ok) {
      // A neighbour changed before any backward of this step: the step runs
      // again under the refreshed assignment (the refresh waits in the slot).
      if (std::holds_alternative<NeighbourChanged>(err)) continue;
      if (auto e = ending_after(err, scope)) {
        ending_ = Ending{*e, "receive"};
        continue;
      }
      co_await stop_background();
      co_return std::unexpected(message(err));
    }
    if (loss) last_loss_ = *loss;

    std::optional<float> grad_norm;
    if (role_.kind == StageKind::kLast || role_.kind == StageKind::kSolo) {
      auto job = worker_->run<float>([](backend::Stage& s) { return s.grad_norm(); });
      auto n = co_await std::move(job);
      if (!n) {
        co_await stop_background();
        co_return std::unexpected(n.error());
      }
      grad_norm = *n;
    }
    auto opt_job = worker_->run<backend::Result<void>>(
        [cfg = assign_.optimizer](backend::Stage& s) { return s.optimizer_step(cfg); });
    auto opt = co_await std::move(opt_job);
    if (!opt || !*opt) {
      co_await stop_background();
      co_return std::unexpected(!opt ? opt.error() : "optimizer_step: " + opt->error().message());
    }
    ++step_;
    ran_final = final_step;

    if (tie_due(assign_.optimizer, role_.kind, step_)) {
      auto lent = worker_->lend();
      auto guard = co_await std::move(lent);
      if (!guard) {
        co_await stop_background();
        co_return std::unexpected(guard.error());
      }
      auto round = reconcile_tie_group(guard->stage(), step_, in_.identity, assign_, *t_,
                                       role_.kind, in_.tie.get(), in_.tie_wait);
      if (auto rtt = co_await std::move(round)) tie_rtt_ = rtt;
    }

    if (auto e = as_ending(queued_ending(*t_, scope))) {
      ending_ = Ending{*e, "before_flush"};
      continue;
    }
    if (auto saved = co_await flush_and_save(); !saved) {
      co_await stop_background();
      co_return std::unexpected(saved.error());
    }
    if (auto e = as_ending(queued_ending(*t_, scope))) {
      ending_ = Ending{*e, "before_beat"};
      continue;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double tokens = static_cast<double>(step_window(assign_.optimizer));
    const float tps = secs > 0 ? static_cast<float>(tokens / secs) : 0.0f;
    beat(tps, grad_norm);
    stage_log().info("training step stage={} step={} loss={} tokens_per_s={:.1f}",
                     role_.stage_index, step_ - 1,
                     std::isfinite(last_loss_) ? fmt::format("{:.6f}", last_loss_) : "-", tps);
  }
}

}  // namespace

namespace {
asio::awaitable<std::expected<std::optional<StageExit>, std::string>> run_boxed(
    std::shared_ptr<StageRun> run) {
  auto loop = std::make_unique<Loop>(*run);
  auto body = loop->run();
  co_return co_await std::move(body);
}
}  // namespace

asio::awaitable<std::expected<std::optional<StageExit>, std::string>> run_stage(StageRun run) {
  // Not itself a coroutine: the run's state goes boxed into the task.
  return run_boxed(std::make_shared<StageRun>(std::move(run)));
}

}  // namespace quorvane::node
