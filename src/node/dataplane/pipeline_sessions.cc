#include "node/dataplane/pipeline_sessions.h"

#include <algorithm>

#include "base/le_bytes.h"
#include "crypto/tensor_session.h"
#include "node/dataplane/dataplane_log.h"
#include "node/dataplane/stage_wait.h"

namespace quorvane::node {

namespace msg = protocol::msg;
using namespace std::chrono_literals;

namespace {

struct Pending {
  uint32_t index = 0;
  std::array<uint8_t, 32> static_key{};
  std::optional<crypto::HandshakeEphemeral> eph;
  std::optional<crypto::TensorSession> session;
  bool changed = false;
  bool active = false;
};

// Clears the loop's parked mark on every way out, if this call set it.
struct ParkedGuard {
  std::shared_ptr<HeartbeatState> hb;
  bool set = false;
  void park() {
    if (hb && !set) {
      set_loop_parked(*hb, true);
      set = true;
    }
  }
  void unpark() {
    if (hb && set) {
      set_loop_parked(*hb, false);
      set = false;
    }
  }
  ~ParkedGuard() { unpark(); }
};

protocol::TrainMsg handshake_to(const MeshAssign& a, uint32_t from, const Pending& p) {
  protocol::SessionHandshake h;
  h.job_id = a.job_id;
  h.epoch = a.epoch;
  h.from_stage = from;
  h.to_stage = p.index;
  h.ephemeral_pub = p.eph->public_key;
  return msg::SessionHandshake{h};
}

bool arms_driven_window(const protocol::TrainMsg& m, const MeshAssign& a) {
  if (auto* c = std::get_if<msg::Primitive>(&m)) {
    return c->payload.job_id == a.job_id && c->payload.epoch >= a.epoch;
  }
  if (auto* b = std::get_if<msg::PrimitiveBatch>(&m)) {
    if (b->payload.job_id != a.job_id) return false;
    return std::any_of(b->payload.calls.begin(), b->payload.calls.end(),
                       [&](const auto& c) { return c.job_id == a.job_id && c.epoch >= a.epoch; });
  }
  if (auto* o = std::get_if<msg::TrainStreamOpen>(&m)) {
    return o->payload.job_id == a.job_id && o->payload.epoch >= a.epoch;
  }
  return false;
}

}  // namespace

asio::awaitable<std::expected<PipelineSessions, StageError>> establish_pipeline_sessions(
    Transport& t, const crypto::Keypair& node_key, const MeshAssign& current, const StageRole& role,
    const WindowMode& mode, bool prev_changed, bool next_changed, HandshakeTimings timings) {
  const uint32_t me = role.stage_index;
  Pending next, prev;
  if (role.next) {
    next.active = true;
    next.index = me + 1;
    next.static_key = role.next->x25519_pubkey;
    next.changed = next_changed;
  }
  if (role.prev && me > 0) {
    prev.active = true;
    prev.index = me - 1;
    prev.static_key = role.prev->x25519_pubkey;
    prev.changed = prev_changed;
  }
  if (!next.active && !prev.active) co_return PipelineSessions{};

  for (Pending* p : {&next, &prev}) {
    if (p->active) p->eph.emplace(crypto::HandshakeEphemeral::generate());
  }
  std::vector<uint8_t> context(current.job_id.bytes().begin(), current.job_id.bytes().end());
  append_le(context, current.epoch);
  Deferred list;
  list.max_frames = timings.max_deferred;
  uint64_t dropped = 0;

  for (Pending* p : {&next, &prev}) {
    if (!p->active) continue;
    if (auto r = t.send(handshake_to(current, me, *p)); !r) co_return std::unexpected(r.error());
  }

  const bool driven = std::holds_alternative<DrivenWindow>(mode);
  const auto* autonomous = std::get_if<AutonomousWindow>(&mode);
  const bool rekey = !driven && (prev_changed || next_changed);
  ParkedGuard parked{driven ? std::get<DrivenWindow>(mode).heartbeat : nullptr};
  std::optional<MonoTime> window_start;
  if (driven) {
    parked.park();
  } else {
    window_start = std::chrono::steady_clock::now();
  }
  const MonoDuration final_len =
      std::min<MonoDuration>(std::chrono::seconds(pipeline_recv_timeout()), 5s);
  std::optional<MonoTime> final_start;
  const MonoDuration ceiling = autonomous ? autonomous->liveness_ceiling : MonoDuration::zero();

  auto waiting = [](const Pending& p) { return p.active && !p.session; };
  auto window_of = [&](const Pending& p) {
    return rekey && p.changed ? std::max(ceiling, timings.window) : timings.window;
  };

  for (;;) {
    if (!waiting(next) && !waiting(prev)) break;

    std::optional<Held> frame;
    if (!window_start) {
      Waited w = co_await recv_until(t, std::nullopt);
      if (w.closed) {
        put_back_back(t, std::move(list));
        co_return std::unexpected(Disconnected{});
      }
      frame = std::move(w.frame);
    } else {
      MonoDuration window = MonoDuration::max();
      if (waiting(next)) window = std::min(window, window_of(next));
      if (waiting(prev)) window = std::min(window, window_of(prev));
      MonoTime deadline = *window_start + window;
      if (final_start) deadline = std::min(deadline, *final_start + final_len);
      const MonoTime now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        put_back_back(t, std::move(list));
        if (final_start && !t.link_down()) {
          co_return std::unexpected(
              final_step_wait_elapsed(autonomous->watch, me, now - *final_start));
        }
        if (t.link_down()) co_return std::unexpected(Disconnected{});
        co_return std::unexpected(StageFailure{"recv session_handshake: timeout"});
      }
      Waited w = co_await recv_until(t, now + std::min(deadline - now, timings.resend_tick));
      if (w.closed) {
        put_back_back(t, std::move(list));
        co_return std::unexpected(Disconnected{});
      }
      if (!w.frame) {
        for (Pending* p : {&next, &prev}) {
          if (!p->active || !p->eph) continue;
          if (auto r = t.send(handshake_to(current, me, *p)); !r) {
            co_return std::unexpected(r.error());
          }
        }
        continue;
      }
      frame = std::move(w.frame);
    }

    Held f = std::move(*frame);
    // 1. Handshakes.
    if (auto* hs = std::get_if<msg::SessionHandshake>(&f.msg)) {
      const protocol::SessionHandshake h = hs->payload;
      if (h.job_id != current.job_id || h.to_stage != me) {
        dataplane_log().warn(
            "session handshake: wrong job/target — dropped from_stage={} to_stage={}", h.from_stage,
            h.to_stage);
        continue;
      }
      if (h.epoch < current.epoch) {
        dataplane_log().warn("session handshake: stale epoch — dropped hs_epoch={} epoch={}",
                             h.epoch, current.epoch);
        continue;
      }
      if (h.epoch > current.epoch) {
        if (!defer(list, std::move(f), current.job_id)) ++dropped;
        continue;
      }
      Pending* p = nullptr;
      if (waiting(next) && h.from_stage == next.index) {
        p = &next;
      } else if (waiting(prev) && h.from_stage == prev.index) {
        p = &prev;
      }
      if (!p) {
        dataplane_log().warn(
            "session handshake: not a pending pipeline neighbour — dropped from_stage={}",
            h.from_stage);
        continue;
      }
      crypto::HandshakeEphemeral eph = std::move(*p->eph);
      p->eph.reset();
      const protocol::TrainMsg again = msg::SessionHandshake{[&] {
        protocol::SessionHandshake own;
        own.job_id = current.job_id;
        own.epoch = current.epoch;
        own.from_stage = me;
        own.to_stage = p->index;
        own.ephemeral_pub = eph.public_key;
        return own;
      }()};
      p->session.emplace(
          std::move(eph).complete(node_key, p->static_key, h.ephemeral_pub, context));
      if (driven) {
        if (auto r = t.send(again); !r) co_return std::unexpected(r.error());
      }
      continue;  // the frame's charge is released here
    }
    // 2. Endings.
    const bool ending = driven ? [&] {
      auto* s = std::get_if<msg::JobStop>(&f.msg);
      return s && s->payload.job_id == current.job_id;
    }()
                               : is_ending_frame(f.msg, autonomous->watch);
    if (ending) {
      put_back_ending(t, std::move(list), std::move(f));
      co_return std::unexpected(SessionEnding{});
    }
    // 3. A newer refresh ends a re-keying handshake.
    if (auto* a = std::get_if<msg::MeshAssign>(&f.msg);
        a && a->payload.job_id == current.job_id && (rekey || driven)) {
      const MeshAssign& fresh = a->payload;
      bool ends = false;
      if (rekey) {
        ends = is_refresh_of(fresh, current);
      } else {
        ends = fresh.epoch > current.epoch ||
               (fresh.epoch == current.epoch &&
                fresh.neighbors.is_departure_refresh_of(current.neighbors) &&
                (lists_differ(fresh.neighbors.prev_stage, current.neighbors.prev_stage) ||
                 lists_differ(fresh.neighbors.next_stage, current.neighbors.next_stage)));
      }
      if (ends) {
        dataplane_log().info(
            "pipeline re-key: a newer refresh ends it — the loop adopts that one epoch={} "
            "my_stage={}",
            fresh.epoch, me);
        put_back_ending(t, std::move(list), std::move(f));
        co_return std::unexpected(NeighbourChanged{});
      }
    }
    // 4. A call of the job arms the driven window.
    if (driven && !window_start && arms_driven_window(f.msg, current)) {
      window_start = std::chrono::steady_clock::now();
      parked.unpark();
      dataplane_log().info(
          "driven pipeline handshake armed by a call of its job: its neighbours have 30 s "
          "epoch={} my_stage={} frame={}",
          current.epoch, me, f.msg.tag());
    }
    // 5. The final step's completion stop shortens the window.
    if (autonomous && autonomous->watch.await_completion && !final_start) {
      if (auto* s = std::get_if<msg::JobStop>(&f.msg);
          s && s->payload.kind == protocol::JobStopKind::kCompletion &&
          s->payload.job_id == autonomous->watch.job &&
          s->payload.epoch >= autonomous->watch.epoch) {
        final_start = std::chrono::steady_clock::now();
      }
    }
    // 6. Everything else waits for the loop.
    if (!defer(list, std::move(f), current.job_id)) ++dropped;
  }

  if (dropped > 0) {
    dataplane_log().warn(
        "session handshake window: deferred-frame cap or half the inbound class reached — "
        "dropped racing frames dropped={}",
        dropped);
  }
  put_back_front(t, std::move(list));
  dataplane_log().info(
      "established forward-secret pipeline session(s) epoch={} my_stage={} with_next={} "
      "with_prev={}",
      current.epoch, me, next.session.has_value(), prev.session.has_value());
  PipelineSessions out;
  out.next = std::move(next.session);
  out.prev = std::move(prev.session);
  out.epoch = current.epoch;
  co_return out;
}

}  // namespace quorvane::node
