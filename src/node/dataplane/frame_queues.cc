#include "node/dataplane/frame_queues.h"

#include <atomic>
#include <bit>

#include "node/dataplane/dataplane_log.h"

namespace quorvane::node {

namespace msg = protocol::msg;

const MeshAssign* assignment_of(const protocol::TrainMsg& m) {
  if (auto* a = std::get_if<msg::MeshAssign>(&m)) return &a->payload;
  if (auto* s = std::get_if<msg::StageHandoff>(&m)) return &s->payload.assignment;
  return nullptr;
}

bool is_ending_frame(const protocol::TrainMsg& m, const EndingWatch& watch) {
  if (watch.wake == RefreshWake::kDriven) return false;
  if (auto* s = std::get_if<msg::JobStop>(&m)) {
    const auto& p = s->payload;
    if (p.job_id != watch.job || p.epoch < watch.epoch) return false;
    return !(watch.await_completion && p.kind == protocol::JobStopKind::kCompletion);
  }
  if (auto* h = std::get_if<msg::StageHandoff>(&m)) {
    return h->payload.assignment.job_id == watch.job;
  }
  if (auto* a = std::get_if<msg::MeshAssign>(&m)) {
    const auto& p = a->payload;
    return p.job_id == watch.job && (p.stage.param_shard || p.stage.adapter_shard);
  }
  return false;
}

bool is_refresh_of(const MeshAssign& fresh, const MeshAssign& current) {
  return fresh.is_adoptable_refresh_of(current);
}

bool lists_differ(const std::vector<protocol::PeerRef>& a,
                  const std::vector<protocol::PeerRef>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].node_id != b[i].node_id) return true;
  }
  return false;
}

namespace {

bool exempt_from_class_rule(const protocol::TrainMsg& m, const JobId& job) {
  if (std::holds_alternative<msg::JobStop>(m) ||
      std::holds_alternative<msg::CoordinatorDraining>(m)) {
    return true;
  }
  const MeshAssign* a = assignment_of(m);
  return a && a->job_id == job;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

bool foreign_assignment(const protocol::TrainMsg& m, const JobId& watched) {
  const MeshAssign* a = assignment_of(m);
  return a && a->job_id != watched;
}

}  // namespace

bool defer(Deferred& list, Held frame, const JobId& job) {
  const bool exempt = exempt_from_class_rule(frame.msg, job);
  if (list.frames.size() >= list.max_frames) return false;
  if (!frame.charge || !frame.charge->budget()) {
    list.frames.push_back(std::move(frame));
    return true;
  }
  const Charge& c = *frame.charge;
  ClassCount& count = c.cls() == InboundClass::kOrdered ? list.ordered : list.bulk;
  const InboundLimits& lim = c.budget()->limits();
  const uint64_t cap_frames =
      (c.cls() == InboundClass::kOrdered ? lim.ordered_cap_frames : lim.bulk_cap_frames) / 2;
  const uint64_t cap_bytes =
      (c.cls() == InboundClass::kOrdered ? lim.ordered_cap_bytes : lim.bulk_cap_bytes) / 2;
  const uint64_t new_bytes = sat_add(count.bytes, c.bytes());
  if (exempt || (count.frames < cap_frames && new_bytes <= cap_bytes)) {
    count.frames += 1;
    count.bytes = new_bytes;
    list.frames.push_back(std::move(frame));
    return true;
  }
  c.budget()->note_deferral_drop(frame.msg, count.frames, count.bytes, cap_frames, cap_bytes);
  return false;  // dropping `frame` releases its charge
}

void defer_foreign(Transport& t, Deferred& list, Held frame, const JobId& watched) {
  uint64_t queued = 0;
  for (const Held& h : list.frames) queued += foreign_assignment(h.msg, watched);
  for (const Held& h : t.pushback()) queued += foreign_assignment(h.msg, watched);
  if (queued <= 1023) {
    defer(list, std::move(frame), watched);
    return;
  }
  const MeshAssign* a = assignment_of(frame.msg);
  dataplane_log().warn(
      "another job's assignment past the deferral cap of a running autonomous tenure — discarded "
      "job={} other_job={} other_epoch={} queued={}",
      watched.to_string(), a->job_id.to_string(), a->epoch, queued);
}

void put_back_front(Transport& t, Deferred&& list) {
  auto& q = t.pushback();
  for (auto it = list.frames.rbegin(); it != list.frames.rend(); ++it) q.push_front(std::move(*it));
  list.frames.clear();
}

void put_back_ending(Transport& t, Deferred&& list, Held ending) {
  t.pushback().push_front(std::move(ending));
  put_back_front(t, std::move(list));
}

void put_back_back(Transport& t, Deferred&& list) {
  auto& q = t.pushback();
  for (auto& h : list.frames) q.push_back(std::move(h));
  list.frames.clear();
}

void snapshot_into_pushback(Transport& t) {
  const size_t n = t.inbound_queued();
  for (size_t i = 0; i < n; ++i) {
    auto h = t.try_next_inbound();
    if (!h) break;
    t.pushback().push_back(std::move(*h));
  }
}

QueuedEnding queued_ending(Transport& t, const EndingWatch& watch) {
  snapshot_into_pushback(t);
  for (const Held& h : t.pushback()) {
    if (auto* s = std::get_if<msg::JobStop>(&h.msg)) {
      const auto& p = s->payload;
      if (p.job_id == watch.job && p.epoch >= watch.epoch &&
          (!watch.await_completion || p.kind == protocol::JobStopKind::kInterrupt)) {
        return QueuedEnding::kJobStop;
      }
    } else if (auto* hd = std::get_if<msg::StageHandoff>(&h.msg)) {
      if (hd->payload.assignment.job_id == watch.job) return QueuedEnding::kAssignment;
    } else if (auto* a = std::get_if<msg::MeshAssign>(&h.msg)) {
      const auto& p = a->payload;
      if (p.job_id == watch.job && (p.stage.param_shard || p.stage.adapter_shard)) {
        return QueuedEnding::kAssignment;
      }
    }
  }
  return QueuedEnding::kNone;
}

std::optional<MeshAssign> take_adoptable_refresh(Transport& t, const MeshAssign& current) {
  snapshot_into_pushback(t);
  auto& q = t.pushback();
  for (auto it = q.begin(); it != q.end(); ++it) {
    auto* a = std::get_if<msg::MeshAssign>(&it->msg);
    if (!a || !is_refresh_of(a->payload, current)) continue;
    MeshAssign out = std::move(a->payload);
    q.erase(it);  // releases the charge
    return out;
  }
  return std::nullopt;
}

std::expected<void, NeighbourChanged> prev_left_before_backward(Transport& t, RefreshSlot& slot,
                                                                const MeshAssign& current,
                                                                const EndingWatch& watch) {
  if (slot && is_refresh_of(*slot, current) &&
      lists_differ(slot->neighbors.prev_stage, current.neighbors.prev_stage)) {
    return std::unexpected(NeighbourChanged{});
  }
  snapshot_into_pushback(t);
  auto& q = t.pushback();
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (watch.wake != RefreshWake::kDriven && is_ending_frame(it->msg, watch)) return {};
    auto* a = std::get_if<msg::MeshAssign>(&it->msg);
    if (!a || !is_refresh_of(a->payload, current) ||
        !lists_differ(a->payload.neighbors.prev_stage, current.neighbors.prev_stage)) {
      continue;
    }
    slot = std::move(a->payload);
    q.erase(it);
    return std::unexpected(NeighbourChanged{});
  }
  return {};
}

namespace {
std::atomic<uint64_t> g_inbox_dropped{0};
}  // namespace

uint64_t inbox_charge(const protocol::ReplicaSyncEnvelope& e) {
  return e.ciphertext.size() + 4 * uint64_t{e.indices.size()};
}

uint64_t inbox_dropped_total() { return g_inbox_dropped.load(); }

void queue_replica_sync(ReplicaSyncInbox& inbox, protocol::ReplicaSyncEnvelope e) {
  inbox.envelopes.push_back(std::move(e));
  uint64_t bytes = 0;
  for (const auto& x : inbox.envelopes) bytes += inbox_charge(x);
  uint64_t removed = 0;
  while (!inbox.envelopes.empty() && (inbox.envelopes.size() > ReplicaSyncInbox::kMaxEnvelopes ||
                                      bytes > ReplicaSyncInbox::kMaxBytes)) {
    bytes -= inbox_charge(inbox.envelopes.front());
    inbox.envelopes.pop_front();
    ++removed;
  }
  if (removed == 0) return;
  const uint64_t before = g_inbox_dropped.fetch_add(removed);
  const uint64_t after = before + removed;
  if (before == 0 || std::bit_width(before) != std::bit_width(after)) {
    dataplane_log().warn(
        "replica sync: inbox full, dropped the oldest frames dropped={} frames={} bytes={}", after,
        inbox.envelopes.size(), bytes);
  }
}

bool drain_background(Transport& t, ReplicaSyncInbox& inbox, RefreshSlot& slot,
                      const JobId& current, const EndingWatch& watch) {
  Deferred list;
  for (;;) {
    std::optional<Held> h;
    if (!t.pushback().empty()) {
      h = std::move(t.pushback().front());
      t.pushback().pop_front();
    } else {
      h = t.try_next_inbound();
    }
    if (!h) {
      put_back_back(t, std::move(list));
      return false;
    }
    auto s = t.surface(std::move(*h));
    if (!s) continue;
    Held f = std::move(*s);
    if (watch.wake != RefreshWake::kDriven) {
      if (is_ending_frame(f.msg, watch)) {
        put_back_ending(t, std::move(list), std::move(f));
        return true;
      }
      if (foreign_assignment(f.msg, watch.job)) {
        defer_foreign(t, list, std::move(f), watch.job);
        continue;
      }
    }
    if (auto* a = std::get_if<msg::MeshAssign>(&f.msg); a && a->payload.job_id == current) {
      slot = std::get<msg::MeshAssign>(std::move(f).into_msg()).payload;
      continue;
    }
    if (std::holds_alternative<msg::ReplicaSync>(f.msg)) {
      queue_replica_sync(inbox, std::get<msg::ReplicaSync>(std::move(f).into_msg()).payload);
      continue;
    }
    defer(list, std::move(f), current);
  }
}

}  // namespace quorvane::node
