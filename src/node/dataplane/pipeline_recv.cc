#include "node/dataplane/pipeline_recv.h"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <string>

#include "node/dataplane/dataplane_log.h"
#include "node/dataplane/stage_wait.h"

namespace quorvane::node {

namespace msg = protocol::msg;
using namespace std::chrono_literals;

std::expected<crypto::TensorSession*, StageError> PipelineSessions::next_mut() {
  if (!next) {
    return std::unexpected(StageFailure{"no established session with next stage (epoch " +
                                        std::to_string(epoch) + ")"});
  }
  return &*next;
}

std::expected<crypto::TensorSession*, StageError> PipelineSessions::prev_mut() {
  if (!prev) {
    return std::unexpected(StageFailure{"no established session with prev stage (epoch " +
                                        std::to_string(epoch) + ")"});
  }
  return &*prev;
}

uint64_t pipeline_recv_timeout() {
  constexpr uint64_t kDefault = 120;
  const char* raw = std::getenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S");
  if (!raw) return kDefault;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v == 0) return kDefault;
  return v;
}

MonoDuration RecvBound::wait_from(MonoTime now) const {
  const MonoDuration e = std::chrono::seconds(pipeline_recv_timeout());
  const MonoDuration c = liveness_ceiling > 60s ? liveness_ceiling - 60s : MonoDuration::zero();
  const MonoDuration x = extended_wait ? std::max(e, std::min(*extended_wait, c)) : e;
  MonoDuration y = x;
  if (since && *since <= MonoTime::max() - c) {
    const MonoTime end = *since + c;
    const MonoDuration r = end > now ? end - now : MonoDuration::zero();
    y = std::min(x, r);
  }
  return std::max(e, y);
}

size_t ReplayGuard::KeyHash::operator()(const Key& k) const {
  uint64_t h = k.epoch * 0x9E3779B97F4A7C15ull;
  h ^= k.microbatch_id + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= (uint64_t{k.src_stage} << 32 | k.dst_stage) + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

bool ReplayGuard::admit(const Key& k) {
  if (keys_.contains(k)) return false;
  keys_.insert(k);
  order_.push_back(k);
  while (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::string_view want_name(Want w) {
  switch (w) {
    case Want::kMicrobatch:
      return "microbatch";
    case Want::kExactMicrobatch:
      return "exact-microbatch";
    case Want::kGradient:
      return "gradient";
  }
  return "microbatch";
}

bool admit_pipeline_frame(ReplayGuard* guard, const TensorEnvelope& env, std::string_view name) {
  if (!guard) return true;
  if (guard->admit({env.epoch, env.microbatch_id, env.src_stage, env.dst_stage})) return true;
  dataplane_log().warn("pipeline: dropped replayed {} src_stage={} mb={}", name, env.src_stage,
                       env.microbatch_id);
  return false;
}

bool refused_by_session(const PipelineSessions& sessions, const TensorEnvelope& env, bool gradient,
                        uint64_t& refusals) {
  const auto& session = gradient ? sessions.next : sessions.prev;
  if (!session || !session->window.started()) return false;
  if (session->window.would_admit(env.seq)) return false;
  ++refusals;
  if (std::has_single_bit(refusals)) {
    dataplane_log().warn(
        "pipeline: dropped a frame its session refuses (already opened or too old: replay) "
        "src_stage={} mb={} seq={} gradient={} dropped={}",
        env.src_stage, env.microbatch_id, env.seq, gradient, refusals);
  }
  return true;
}

bool stale_dropped(uint64_t serving_epoch, const TensorEnvelope& env, bool gradient) {
  if (env.epoch >= serving_epoch) return false;
  dataplane_log().warn(
      "pipeline: dropped an unwanted stale-epoch frame frame_epoch={} serving_epoch={} "
      "src_stage={} mb={} gradient={}",
      env.epoch, serving_epoch, env.src_stage, env.microbatch_id, gradient);
  return true;
}

bool driven_wakes(const MeshAssign& current, const MeshAssign& slot) {
  if (!is_refresh_of(slot, current)) return false;
  if (current.stage.num_replicas < 2) return true;
  return lists_differ(slot.neighbors.prev_stage, current.neighbors.prev_stage) ||
         lists_differ(slot.neighbors.next_stage, current.neighbors.next_stage);
}

FinalStepWaitElapsed final_step_wait_elapsed(const EndingWatch& watch, uint32_t stage,
                                             MonoDuration waited) {
  dataplane_log().info(
      "final step: the completion stop's wait ran out — leaving the job in place job={} epoch={} "
      "stage={} waited_ms={}",
      watch.job.to_string(), watch.epoch, stage,
      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  return FinalStepWaitElapsed{};
}

namespace {

bool neighbour_change(const EndingWatch& watch, const RefreshSlot& slot,
                      const MeshAssign& current) {
  if (!slot) return false;
  switch (watch.wake) {
    case RefreshWake::kNever:
      return false;
    case RefreshWake::kAutonomous:
      return is_refresh_of(*slot, current) &&
             (lists_differ(slot->neighbors.prev_stage, current.neighbors.prev_stage) ||
              lists_differ(slot->neighbors.next_stage, current.neighbors.next_stage));
    case RefreshWake::kDriven:
      return driven_wakes(current, *slot);
  }
  return false;
}

bool is_completion_stop_of(const protocol::TrainMsg& m, const EndingWatch& watch) {
  auto* s = std::get_if<msg::JobStop>(&m);
  return s && s->payload.kind == protocol::JobStopKind::kCompletion &&
         s->payload.job_id == watch.job && s->payload.epoch >= watch.epoch;
}

}  // namespace

asio::awaitable<std::expected<PipelineFrame, StageError>> recv_pipeline_frame_for(
    RecvContext ctx, Want want, uint64_t want_microbatch) {
  Transport& t = ctx.transport;
  const EndingWatch& watch = ctx.watch;
  Deferred list;
  uint64_t refusals = 0;
  const uint64_t serving_epoch = ctx.current.epoch;
  const JobId job = ctx.current.job_id;
  const MonoTime start = std::chrono::steady_clock::now();
  const MonoDuration wait = ctx.bound.wait_from(start);
  const MonoTime deadline =
      start <= MonoTime::max() - wait ? start + wait : start + std::chrono::seconds(946080000);
  const MonoDuration final_len =
      std::min<MonoDuration>(std::chrono::seconds(pipeline_recv_timeout()), 5s);
  std::optional<MonoTime> final_start;
  bool changed = false;

  for (;;) {
    if (!changed) changed = neighbour_change(watch, ctx.slot, ctx.current);
    const MonoTime effective =
        final_start ? std::min(deadline, *final_start + final_len) : deadline;

    std::optional<Held> frame;
    if (changed) {
      if (!t.pushback().empty()) {
        frame = std::move(t.pushback().front());
        t.pushback().pop_front();
      } else {
        TryRecv st = TryRecv::kEmpty;
        frame = t.try_next_inbound(&st);
        if (!frame) {
          if (st == TryRecv::kDisconnected) co_return std::unexpected(Disconnected{});
          put_back_front(t, std::move(list));
          co_return std::unexpected(NeighbourChanged{});
        }
      }
      auto s = t.surface(std::move(*frame));
      if (!s) continue;
      frame = std::move(s);
    } else {
      Waited w = co_await recv_until(t, effective);
      if (w.closed) co_return std::unexpected(Disconnected{});
      if (!w.frame) {
        // The effective deadline passed.
        put_back_back(t, std::move(list));
        if (final_start && watch.wake != RefreshWake::kDriven && !t.link_down()) {
          co_return std::unexpected(final_step_wait_elapsed(
              watch, ctx.stage, std::chrono::steady_clock::now() - *final_start));
        }
        if (t.link_down()) co_return std::unexpected(Disconnected{});
        co_return std::unexpected(
            StageFailure{"recv " + std::string(want_name(want)) + ": timeout"});
      }
      frame = std::move(w.frame);
    }

    Held f = std::move(*frame);
    protocol::TrainMsg& m = f.msg;

    // 1. Endings and other jobs' assignments.
    if (watch.wake != RefreshWake::kDriven) {
      if (is_ending_frame(m, watch)) {
        put_back_ending(t, std::move(list), std::move(f));
        co_return std::unexpected(SessionEnding{});
      }
      const MeshAssign* a = assignment_of(m);
      if (a && a->job_id != watch.job) {
        defer_foreign(t, list, std::move(f), watch.job);
        continue;
      }
    }
    // 2. The job's assignments go to the refresh slot.
    if (auto* a = std::get_if<msg::MeshAssign>(&m); a && a->payload.job_id == job) {
      ctx.slot = std::get<msg::MeshAssign>(std::move(f).into_msg()).payload;
      continue;
    }
    // 3. Replica contributions go to the inbox.
    if (std::holds_alternative<msg::ReplicaSync>(m)) {
      queue_replica_sync(ctx.inbox, std::get<msg::ReplicaSync>(std::move(f).into_msg()).payload);
      continue;
    }
    // 4-6. Tensor frames.
    const auto* mb = std::get_if<msg::Microbatch>(&m);
    const auto* gr = std::get_if<msg::Gradient>(&m);
    if (mb || gr) {
      const TensorEnvelope& env = mb ? mb->payload : gr->payload;
      const bool gradient = gr != nullptr;
      const bool for_stage = env.job_id == job && env.dst_stage == ctx.stage;
      bool wanted = false;
      if (for_stage) {
        switch (want) {
          case Want::kMicrobatch:
            wanted = !gradient;
            break;
          case Want::kExactMicrobatch:
            wanted = !gradient && env.microbatch_id == want_microbatch;
            break;
          case Want::kGradient:
            wanted = gradient && env.microbatch_id == want_microbatch;
            break;
        }
      }
      if (wanted) {
        if (!gradient && changed && ctx.slot && is_refresh_of(*ctx.slot, ctx.current) &&
            lists_differ(ctx.slot->neighbors.prev_stage, ctx.current.neighbors.prev_stage)) {
          defer(list, std::move(f), job);
          continue;
        }
        if (env.epoch < serving_epoch) {
          dataplane_log().warn("pipeline: dropped stale-epoch {} frame_epoch={} serving_epoch={}",
                               gradient ? "gradient" : "microbatch", env.epoch, serving_epoch);
          continue;
        }
        if (refused_by_session(ctx.sessions, env, gradient, refusals)) continue;
        if (!admit_pipeline_frame(ctx.guard, env, gradient ? "gradient" : "microbatch")) continue;
        put_back_front(t, std::move(list));
        protocol::TrainMsg owned = std::move(f).into_msg();
        TensorEnvelope out = gradient ? std::move(std::get<msg::Gradient>(owned).payload)
                                      : std::move(std::get<msg::Microbatch>(owned).payload);
        co_return PipelineFrame{gradient, std::move(out)};
      }
      if (for_stage) {
        if (stale_dropped(serving_epoch, env, gradient)) continue;
        if (refused_by_session(ctx.sessions, env, gradient, refusals)) continue;
      }
    }
    // 7. Everything else is deferred; the completion stop may start the
    // final step's shortened wait.
    if (!final_start && watch.wake != RefreshWake::kDriven && watch.await_completion &&
        is_completion_stop_of(m, watch)) {
      final_start = std::chrono::steady_clock::now();
    }
    defer(list, std::move(f), job);
  }
}

namespace {

asio::awaitable<std::expected<TensorEnvelope, StageError>> want_kind(RecvContext ctx, Want want,
                                                                     uint64_t id,
                                                                     std::string_view wrong) {
  auto f = co_await recv_pipeline_frame_for(ctx, want, id);
  if (!f) co_return std::unexpected(std::move(f.error()));
  if (f->gradient != (want == Want::kGradient)) {
    co_return std::unexpected(StageFailure{std::string(wrong)});
  }
  co_return std::move(f->envelope);
}

}  // namespace

asio::awaitable<std::expected<TensorEnvelope, StageError>> recv_microbatch_for(RecvContext ctx) {
  return want_kind(ctx, Want::kMicrobatch, 0, "recv_microbatch_for: gradient frame");
}

asio::awaitable<std::expected<TensorEnvelope, StageError>> recv_microbatch_exact_for(
    RecvContext ctx, uint64_t microbatch_id) {
  return want_kind(ctx, Want::kExactMicrobatch, microbatch_id,
                   "recv_microbatch_exact_for: gradient frame");
}

asio::awaitable<std::expected<TensorEnvelope, StageError>> recv_grad_for(RecvContext ctx,
                                                                         uint64_t microbatch_id) {
  return want_kind(ctx, Want::kGradient, microbatch_id, "recv_grad_for: microbatch frame");
}

}  // namespace quorvane::node
