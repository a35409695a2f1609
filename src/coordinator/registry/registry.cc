#include "coordinator/registry/registry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>

#include "coordinator/registry/registry_log.h"

namespace quorvane::coordinator {

using protocol::NodeId;
using protocol::TrustLevel;

spdlog::logger& registry_log() { return *spdlog::default_logger_raw(); }

namespace {

size_t capacity_of(size_t configured) { return configured == 0 ? 4096 : configured; }

// none < self_signed = attested_build < hardware.
int trust_rank(TrustLevel t) {
  switch (t) {
    case TrustLevel::kNone:
      return 0;
    case TrustLevel::kSelfSigned:
    case TrustLevel::kAttestedBuild:
      return 1;
    case TrustLevel::kHardware:
      return 2;
  }
  return 0;
}

std::optional<protocol::VyreAccountId> valid_account(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto a = protocol::VyreAccountId::create(std::string_view(*text));
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::vector<NodeId> sorted_unique(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Registry::Registry(const RegistrySettings& s)
    : reservations_(std::max<uint64_t>(s.claim_ttl_secs, 1), capacity_of(s.map_capacity)),
      claims_(std::max<uint64_t>(s.claim_ttl_secs, 1), capacity_of(s.map_capacity)),
      warm_holds_(s.warm_hold_secs, capacity_of(s.map_capacity)) {}

void Registry::with_warm_holds(uint64_t window_secs, size_t capacity) {
  warm_holds_ = WarmHolds(window_secs, capacity);
}

// ---------------------------------------------------------------- registration

void Registry::admit(RegisteredNode node) {
  const NodeId id = node.offer.node_id;
  if (keep_announced_) {
    if (size_t dropped = keep_announced_(node.offer.serving_artifacts); dropped > 0) {
      registry_log().warn(
          "admission: an offer announced more built models than are kept node={} dropped={} "
          "kept={}",
          id.to_string(), dropped, node.offer.serving_artifacts.size());
    }
  }
  clear_mark(id);
  auto it = nodes_.find(id);
  const bool registered = it != nodes_.end();
  if (!registered || !it->second.tx.same_queues(node.tx)) {
    warm_holds_.forget_held_models_of(id);
    update_drains_.erase(id);
  }
  ready_stamps_[id] = ++ready_seq_;
  ++generation_;
  if (registered) {
    it->second = std::move(node);
  } else {
    nodes_.emplace(id, std::move(node));
    ++admissions_;
  }
}

std::optional<RegisteredNode> Registry::remove(const NodeId& id) {
  clear_mark(id);
  end_hold(id);
  forget_stamp(id);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  RegisteredNode n = std::move(it->second);
  nodes_.erase(it);
  retire(n);
  return n;
}

void Registry::retire(const RegisteredNode& node) {
  if (!node.owner_account) return;
  known_.insert_or_assign(node.offer.node_id, NodeRecord::from(node));
}

std::optional<RegisteredNode> Registry::evict_revoked(const NodeId& id) {
  known_.erase(id);
  clear_mark(id);
  end_hold(id);
  forget_stamp(id);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  RegisteredNode n = std::move(it->second);
  nodes_.erase(it);
  return n;
}

std::vector<NodeId> Registry::evict_revoked_operator(const protocol::VyreAccountId& account) {
  std::erase_if(known_, [&](const auto& kv) {
    return kv.second.owner_account && *kv.second.owner_account == account.as_str();
  });
  std::vector<NodeId> ids;
  for (const auto& [id, n] : nodes_) {
    if (n.owner_account && *n.owner_account == account) ids.push_back(id);
  }
  for (const auto& id : ids) evict_revoked(id);
  return ids;
}

void Registry::merge_known(std::vector<NodeRecord> records) {
  for (auto& r : records) {
    const NodeId id = r.offer.node_id;
    known_.try_emplace(id, std::move(r));
  }
}

// ---------------------------------------------------------------- lookups

const RegisteredNode* Registry::get(const NodeId& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::optional<TrustLevel> Registry::known_trust(const NodeId& id) const {
  if (auto* n = get(id)) return n->verified.trust_level;
  if (auto it = known_.find(id); it != known_.end()) return it->second.verified.trust_level;
  return std::nullopt;
}

std::optional<protocol::VyreAccountId> Registry::owner_account(const NodeId& id) const {
  if (auto* n = get(id)) return n->owner_account;
  if (auto it = known_.find(id); it != known_.end()) return valid_account(it->second.owner_account);
  return std::nullopt;
}

std::unordered_map<NodeId, protocol::VyreAccountId, NodeIdHash> Registry::all_proven_owners()
    const {
  std::unordered_map<NodeId, protocol::VyreAccountId, NodeIdHash> out;
  for (const auto& [id, r] : known_) {
    if (auto a = valid_account(r.owner_account)) out.insert_or_assign(id, std::move(*a));
  }
  for (const auto& [id, n] : nodes_) {
    if (n.owner_account) out.insert_or_assign(id, *n.owner_account);
  }
  return out;
}

std::unordered_map<NodeId, protocol::VyreAccountId, NodeIdHash> Registry::all_live_proven_owners()
    const {
  std::unordered_map<NodeId, protocol::VyreAccountId, NodeIdHash> out;
  for (const auto& [id, n] : nodes_) {
    if (n.owner_account) out.emplace(id, *n.owner_account);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Registry::device_of(const NodeId& id) const {
  const attestation::VerifiedAttestation* v = nullptr;
  if (auto* n = get(id)) {
    v = &n->verified;
  } else if (auto it = known_.find(id); it != known_.end()) {
    v = &it->second.verified;
  }
  if (!v || !v->device_id) return std::nullopt;
  return v->device_id->bytes;
}

std::optional<NodeId> Registry::device_holder(std::span<const uint8_t> device_id,
                                              const NodeId& except) const {
  for (const auto& [id, n] : nodes_) {
    if (id == except || !n.verified.device_id) continue;
    const auto& d = n.verified.device_id->bytes;
    if (std::equal(d.begin(), d.end(), device_id.begin(), device_id.end())) return id;
  }
  return std::nullopt;
}

bool Registry::is_staked(const NodeId& id) const {
  if (auto* n = get(id)) return n->staked;
  if (auto it = known_.find(id); it != known_.end()) return it->second.staked;
  return false;
}

size_t Registry::live_staked_nodes_for_owner(const protocol::VyreAccountId& account,
                                             const std::optional<NodeId>& except) const {
  size_t count = 0;
  for (const auto& [id, n] : nodes_) {
    if (except && n.offer.node_id == *except) continue;
    if (n.staked && n.owner_account && *n.owner_account == account) ++count;
  }
  return count;
}

std::vector<std::pair<NodeId, protocol::Backend>> Registry::known_announcing(
    const protocol::Blake3Digest& digest) const {
  std::vector<std::pair<NodeId, protocol::Backend>> out;
  for (const auto& [id, r] : known_) {
    const auto& a = r.offer.serving_artifacts;
    if (std::find(a.begin(), a.end(), digest) != a.end()) out.emplace_back(id, r.offer.backend);
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

std::vector<NodeRecord> Registry::snapshot() const {
  // Remembered records first (those of registered nodes are replaced by
  // their current values), then the registered nodes; each copied once.
  std::vector<NodeRecord> out;
  out.reserve(known_.size() + nodes_.size());
  for (const auto& [id, r] : known_) {
    if (!nodes_.contains(id)) out.push_back(r);
  }
  for (const auto& [id, n] : nodes_) out.push_back(NodeRecord::from(n));
  return out;
}

// ---------------------------------------------------------------- marks and readiness

void Registry::mark_asleep(const NodeId& id) {
  if (nodes_.contains(id)) marks_.try_emplace(id, MarkKind::kAsleep);
}

void Registry::mark_job_ended(std::span<const NodeId> ids, uint64_t at) {
  for (const auto& id : ids) {
    if (!nodes_.contains(id) || marks_.contains(id)) continue;
    marks_.emplace(id, MarkKind::kJobEnded);
    ended_at_[id] = at;
  }
}

void Registry::clear_mark(const NodeId& id) {
  marks_.erase(id);
  ended_at_.erase(id);
}

void Registry::stamp_ready(const NodeId& id) {
  if (!nodes_.contains(id)) return;
  ready_stamps_[id] = ++ready_seq_;
  ++generation_;
}

void Registry::forget_stamp(const NodeId& id) {
  ready_stamps_.erase(id);
  update_drains_.erase(id);
  ++generation_;
}

bool Registry::is_ready(const NodeId& id) const {
  auto it = holds_.find(id);
  return it == holds_.end() || it->second.is_ready();
}

size_t Registry::downloading_count(uint64_t now) const {
  size_t count = 0;
  for (const auto& [id, n] : nodes_) {
    auto h = holds_.find(id);
    if (h == holds_.end() || !h->second.is_fetching()) continue;
    if (reservations_.contains_live(id, now)) continue;
    ++count;
  }
  return count;
}

void Registry::end_hold(const NodeId& id) {
  auto it = holds_.find(id);
  if (it == holds_.end()) return;
  HoldRecord h = it->second;
  holds_.erase(it);
  if (h.carries_order && on_hold_end_ && *on_hold_end_) (*on_hold_end_)(h.id);
}

std::optional<MarkKind> Registry::mark(const NodeId& id) const {
  auto it = marks_.find(id);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Registry::ended_at(const NodeId& id) const {
  auto it = ended_at_.find(id);
  if (it == ended_at_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Registry::ready_stamp(const NodeId& id) const {
  auto it = ready_stamps_.find(id);
  if (it == ready_stamps_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- owner re-reads

bool Registry::same_connection(const NodeId& id, const WeakNodeTx& connection) const {
  auto* n = get(id);
  if (!n) return false;
  auto strong = connection.upgrade();
  return strong && strong->same_queues(n->tx);
}

bool Registry::bind_reread_owner(const NodeId& id, const WeakNodeTx& connection,
                                 protocol::VyreAccountId account) {
  if (!same_connection(id, connection)) return false;
  auto& n = nodes_.at(id);
  if (n.owner_account) return false;
  n.owner_account = std::move(account);
  return true;
}

bool Registry::raise_reread_trust(const NodeId& id, const WeakNodeTx& connection,
                                  TrustLevel level) {
  if (!same_connection(id, connection)) return false;
  auto& n = nodes_.at(id);
  if (n.verified.trust_level >= level) return false;
  n.verified.trust_level = level;
  return true;
}

// ---------------------------------------------------------------- placeability

bool Registry::is_placeable(const NodeId& id, const PlacementPurpose& p, uint64_t now) const {
  using K = PlacementPurpose::Kind;
  if (auto h = holds_.find(id); h != holds_.end() && !h->second.is_ready()) return false;
  if (p.kind == K::kUnrestricted) return true;
  if (marks_.contains(id)) return false;
  if (update_drains_.contains(id)) return false;
  if (const Claim* c = claims_.get(id, now)) return p.kind == K::kForOpen && p.open == c->open;
  if (const Reservation* r = reservations_.get(id, now)) {
    return p.kind == K::kForDeployment && r->readmitted && r->target == p.deployment;
  }
  return true;
}

size_t Registry::placeable_count(const PlacementPurpose& purpose, uint64_t now) const {
  size_t count = 0;
  for (const auto& [id, n] : nodes_) count += is_placeable(id, purpose, now);
  return count;
}

void Registry::insert_claim(const NodeId& id, Claim claim, uint64_t now) {
  claims_.insert(id, claim, now);
}

uint8_t Registry::claim_status(uint64_t open, std::span<const NodeId> nodes, uint64_t now) const {
  if (nodes.empty()) return 0;
  uint8_t status = 0;
  for (const auto& id : nodes) {
    const Claim* c = claims_.get(id, now);
    if (!c || c->open != open) return 2;
    if (!c->readmitted || !is_placeable(id, PlacementPurpose::for_open(open), now)) status = 1;
  }
  return status;
}

void Registry::readmit_claim(const NodeId& id, uint64_t now) {
  const Claim* mine = claims_.get(id, now);
  if (!mine || mine->readmitted) return;
  const uint64_t open = mine->open;
  const uint64_t ttl = claims_.ttl_secs();
  std::vector<std::pair<NodeId, Claim>> group;
  claims_.iter_live(now, [&](const NodeId& n, const Claim& c) {
    if (c.open == open) group.emplace_back(n, c);
  });
  for (auto& [n, c] : group) {
    if (n == id) c.readmitted = true;
    const uint64_t cap = internal::saturating_add(c.since, ttl);
    claims_.insert_for(n, c, std::min(now, cap), ttl);
  }
}

size_t Registry::release_claims(uint64_t open) {
  std::vector<NodeId> ids;
  claims_.iter_live(0, [&](const NodeId& n, const Claim& c) {
    if (c.open == open) ids.push_back(n);
  });
  for (const auto& n : ids) claims_.remove(n);
  claims_released_ += ids.size();
  if (!ids.empty()) ++generation_;
  return ids.size();
}

size_t Registry::sweep_lapsed_claims(uint64_t now) {
  const size_t result = claims_.take_expired(now).size() + claims_released_;
  claims_released_ = 0;
  if (result != 0) ++generation_;
  return result;
}

size_t Registry::mark_victims(std::span<const NodeId> ids,
                              const std::optional<DeploymentId>& target, uint64_t now) {
  std::vector<NodeId> keep;
  for (const auto& id : ids) {
    if (nodes_.contains(id)) keep.push_back(id);
  }
  keep = sorted_unique(std::move(keep));
  for (const auto& id : keep) {
    marks_.insert_or_assign(id, MarkKind::kVictim);
    ended_at_.erase(id);
    if (target) reservations_.insert(id, Reservation{false, *target}, now);
  }
  return keep.size();
}

bool Registry::readmit_reservation(const NodeId& id, uint64_t now) {
  const Reservation* r = reservations_.get(id, now);
  if (!r || r->readmitted) return false;
  reservations_.insert(id, Reservation{true, r->target}, now);
  return true;
}

size_t Registry::drop_reservations_for(const DeploymentId& target) {
  std::vector<std::pair<NodeId, bool>> hits;
  reservations_.iter_live(0, [&](const NodeId& n, const Reservation& r) {
    if (r.target == target) hits.emplace_back(n, r.readmitted);
  });
  size_t readmitted = 0;
  for (const auto& [n, was] : hits) {
    reservations_.remove(n);
    readmitted += was;
  }
  return readmitted;
}

size_t Registry::sweep_lapsed_reservations(uint64_t now) {
  size_t readmitted = 0;
  for (const auto& [n, r] : reservations_.take_expired(now)) readmitted += r.readmitted;
  return readmitted;
}

std::vector<NodeId> Registry::preemption_pending_ids(uint64_t now) const {
  std::vector<NodeId> ids;
  reservations_.iter_live(now, [&](const NodeId& n, const Reservation&) { ids.push_back(n); });
  for (const auto& [id, m] : marks_) {
    if (m == MarkKind::kVictim && !reservations_.contains_live(id, now)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

size_t Registry::preemption_pending(uint64_t now) const {
  return preemption_pending_ids(now).size();
}

std::vector<NodeId> Registry::awaiting_offer_ids(uint64_t now) const {
  std::vector<NodeId> ids;
  for (const auto& [id, m] : marks_) ids.push_back(id);
  reservations_.iter_live(now, [&](const NodeId& n, const Reservation& r) {
    if (!r.readmitted) ids.push_back(n);
  });
  return sorted_unique(std::move(ids));
}

void Registry::log_stalled_placement(std::string_view placement, uint64_t now) const {
  auto ids = awaiting_offer_ids(now);
  if (ids.empty()) return;
  std::string shown;
  for (size_t i = 0; i < ids.size() && i < 8; ++i) {
    if (i) shown += ", ";
    shown += ids[i].to_string();
  }
  registry_log().info(
      "placement short of nodes while node(s) await a re-offer after a stop placement={} "
      "awaiting={} nodes=[{}]",
      placement, ids.size(), shown);
}

bool Registry::make_room_for_admission(size_t capacity, std::span<const NodeId> protected_ids) {
  if (capacity == 0) return true;
  // Ids compare by their 16 bytes, which orders them exactly as their
  // lower-case hyphenated text does, without building the text.
  // Remembered records of absent nodes, least worth keeping first.
  std::vector<std::tuple<bool, int, NodeId>> remembered;
  for (const auto& [id, r] : known_) {
    if (nodes_.contains(id)) continue;
    remembered.emplace_back(r.owner_account.has_value(), trust_rank(r.verified.trust_level), id);
  }
  if (remembered.size() > capacity) {
    const size_t excess = remembered.size() - capacity;
    std::partial_sort(remembered.begin(), remembered.begin() + excess, remembered.end());
    for (size_t i = 0; i < excess; ++i) known_.erase(std::get<2>(remembered[i]));
  }
  if (nodes_.size() < capacity) return true;
  std::optional<std::tuple<bool, bool, int, NodeId>> victim;
  for (const auto& [id, n] : nodes_) {
    if (std::find(protected_ids.begin(), protected_ids.end(), id) != protected_ids.end()) continue;
    std::tuple<bool, bool, int, NodeId> key{n.staked, n.owner_account.has_value(),
                                            trust_rank(n.verified.trust_level), id};
    if (!victim || key < *victim) victim = key;
  }
  if (!victim) return false;
  remove(std::get<3>(*victim));
  return true;
}

// ---------------------------------------------------------------- update drains

DrainStart Registry::start_update_drain(const NodeId& id, const NodeTx& connection, uint64_t now) {
  auto* n = get(id);
  if (!n || !n->tx.same_queues(connection)) return {DrainStart::Kind::kNotRegistered, 0};
  if (auto m = update_drains_.find(id); m != update_drains_.end()) {
    m->second.state = 0;
    return {DrainStart::Kind::kStarted, m->second.since};
  }
  auto spans = update_drain_log_.take(id, now);
  const uint64_t horizon =
      now > UpdateDrainLog::kWindowSecs ? now - UpdateDrainLog::kWindowSecs : 0;
  uint64_t used = 0;
  for (const auto& s : spans) {
    const uint64_t from = std::max(s.start, horizon);
    const uint64_t to = s.closed ? s.end : now;
    if (to > from) used = internal::saturating_add(used, to - from);
  }
  if (used >= kDrainBudgetSecs || spans.size() > kDrainBudgetSpans) {
    update_drain_log_.put(id, std::move(spans), now);
    return {DrainStart::Kind::kBudgetSpent, 0};
  }
  spans.push_back(UpdateDrainSpan{0, 0, now});
  update_drain_log_.put(id, std::move(spans), now);
  update_drains_[id] = UpdateDrainMark{0, now};
  return {DrainStart::Kind::kStarted, now};
}

DrainEnd Registry::end_update_drain(const NodeId& id, const NodeTx& connection, uint64_t now) {
  auto* n = get(id);
  if (!n || !n->tx.same_queues(connection)) return DrainEnd::kNotRegistered;
  if (update_drains_.erase(id) == 0) return DrainEnd::kNotDraining;
  update_drain_log_.put(id, update_drain_log_.take(id, now), now);
  return DrainEnd::kEnded;
}

std::vector<NodeId> Registry::expire_update_drains(uint64_t now, uint64_t bound) {
  std::vector<NodeId> expired;
  for (const auto& [id, m] : update_drains_) {
    const uint64_t age = now > m.since ? now - m.since : 0;
    if (age > bound) expired.push_back(id);
  }
  for (const auto& id : expired) update_drains_.erase(id);
  for (const auto& id : update_drain_log_.with_open_span(now)) {
    if (update_drains_.contains(id)) continue;
    update_drain_log_.put(id, update_drain_log_.take(id, now), now);
  }
  return expired;
}

// ---------------------------------------------------------------- sending

void Registry::count_drop(const protocol::TrainMsg& frame) {
  (is_bulk(frame) ? bulk_dropped_ : control_dropped_).fetch_add(1, std::memory_order_relaxed);
}

void Registry::broadcast(std::span<const NodeId> ids, const protocol::TrainMsg& frame) {
  for (const auto& id : ids) {
    auto* n = get(id);
    if (!n) continue;
    auto r = n->tx.try_send(frame);
    if (!r && r.error().reason == SendRefusal::kFull) count_drop(frame);
  }
}

std::expected<void, std::string_view> Registry::broadcast_atomic_control(
    std::span<const NodeId> participants, const protocol::TrainMsg& frame) {
  if (is_bulk(frame)) return std::unexpected("atomic broadcast requires control frame");
  std::vector<transport::LanePermit> permits;
  permits.reserve(participants.size());
  for (const auto& id : participants) {
    auto* n = get(id);
    if (!n) return std::unexpected("atomic broadcast participant disconnected");
    auto p = n->tx.try_reserve_control();
    if (!p) return std::unexpected("atomic broadcast participant unavailable");
    permits.push_back(std::move(*p));
  }
  if (permits.empty()) return {};
  // Encoded once, after every slot is held; a frame that cannot be encoded
  // gives the slots back and is sent to nobody.
  auto encoded = transport::encode_frame(frame);
  if (!encoded) return std::unexpected("atomic broadcast frame could not be encoded");
  for (auto& p : permits) std::move(p).push(*encoded);
  return {};
}

std::vector<NodeId> Registry::broadcast_primitive_addressed(std::span<const NodeId> targets,
                                                            const protocol::PrimitiveCall& call,
                                                            const ShapeOp& shape) {
  std::vector<NodeId> reached;
  for (const auto& id : targets) {
    auto* n = get(id);
    if (!n) continue;
    protocol::PrimitiveCall copy = call;
    if (shape) shape(id, copy.op);
    protocol::TrainMsg frame{protocol::msg::Primitive{std::move(copy)}};
    auto r = n->tx.try_send(std::move(frame));
    if (r) {
      reached.push_back(id);
    } else if (r.error().reason == SendRefusal::kFull) {
      count_drop(r.error().msg);
    }
  }
  return reached;
}

std::vector<std::pair<NodeTx, protocol::TrainMsg>> Registry::primitive_deliveries(
    std::span<const NodeId> targets, const protocol::PrimitiveCall& call,
    const ShapeOp& shape) const {
  std::vector<std::pair<NodeTx, protocol::TrainMsg>> out;
  for (const auto& id : targets) {
    auto* n = get(id);
    if (!n) continue;
    protocol::PrimitiveCall copy = call;
    if (shape) shape(id, copy.op);
    out.emplace_back(n->tx, protocol::TrainMsg{protocol::msg::Primitive{std::move(copy)}});
  }
  return out;
}

}  // namespace quorvane::coordinator
