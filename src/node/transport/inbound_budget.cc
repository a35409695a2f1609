#include "node/transport/inbound_budget.h"

#include <limits>
#include <string>

#include "node/transport/node_log.h"

namespace quorvane::node {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kThrottleMs = 10'000;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// The job id of the Bulk kinds, for the drop warning.
std::string bulk_job(const TrainMsg& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.payload.job_id; }) {
          return v.payload.job_id.to_string();
        } else {
          return "";
        }
      },
      static_cast<const TrainMsg::variant&>(m));
}

}  // namespace

InboundClass inbound_class(const TrainMsg& m) {
  switch (m.index()) {
    case protocol::msg::Microbatch::kTag:
    case protocol::msg::Gradient::kTag:
    case protocol::msg::ReplicaSync::kTag:
    case protocol::msg::TieWeight::kTag:
    case protocol::msg::InferActivation::kTag:
    case protocol::msg::InferActivationBatch::kTag:
    case protocol::msg::InferToken::kTag:
    case protocol::msg::InferTokenBatch::kTag:
      return InboundClass::kBulk;
    default:
      return InboundClass::kOrdered;
  }
}

bool is_token_frame(const TrainMsg& m) {
  return m.index() == protocol::msg::InferToken::kTag ||
         m.index() == protocol::msg::InferTokenBatch::kTag;
}

uint64_t charge_bytes(const TrainMsg& m) {
  auto len = m.encoded_len();
  uint64_t c = len ? static_cast<uint64_t>(*len) : kMax;
  if (m.index() == protocol::msg::MeshAssign::kTag ||
      m.index() == protocol::msg::StageHandoff::kTag) {
    c = sat_mul(c, 8);
  }
  if (auto* r = std::get_if<protocol::msg::InferRequest>(&m)) {
    c = sat_add(c, sat_mul(r->payload.sampling.stop_strings.size(), 40));
  } else if (auto* d = std::get_if<protocol::msg::InferDecodeSetup>(&m)) {
    c = sat_add(c, sat_mul(d->payload.sampling.stop_strings.size(), 40));
  }
  return sat_add(c, kFrameOverheadBytes);
}

InboundLimits InboundLimits::coordinator_link() {
  return InboundLimits{4096, 256ull << 20, 2048, 512ull << 20, 128, 4ull << 20, 128, 64ull << 20};
}

InboundLimits InboundLimits::direct_client() {
  return InboundLimits{128, 64ull << 20, 1, 16ull << 20, 0, 0, 128, 64ull << 20};
}

Charge& Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    release();
    bytes_ = o.bytes_;
    budget_ = std::move(o.budget_);
    cls_ = o.cls_;
    direct_ = o.direct_;
  }
  return *this;
}

void Charge::release() {
  if (auto b = std::move(budget_)) b->release(bytes_, cls_, direct_);
  budget_.reset();
}

Held Reservation::fill(TrainMsg m) && {
  const uint64_t real = charge_bytes(m);
  Charge c = std::move(charge_);
  if (c.budget_) {
    c.budget_->resize(c.cls_, c.bytes_, real);
    c.bytes_ = real;
  }
  return Held{std::move(m), std::move(c)};
}

InboundBudget::InboundBudget(InboundLimits limits, std::shared_ptr<const Clock> clock)
    : limits_(limits), clock_(clock ? std::move(clock) : system_clock()), epoch_(clock_->now()) {}

std::shared_ptr<InboundBudget> InboundBudget::create(InboundLimits limits,
                                                     std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<InboundBudget>(new InboundBudget(limits, std::move(clock)));
}

std::optional<Charge> InboundBudget::try_charge(InboundClass cls, uint64_t cap_frames,
                                                uint64_t cap_bytes, uint64_t bytes, bool direct) {
  std::lock_guard g(mu_);
  if (ledger_.closed) return std::nullopt;
  uint64_t& frames = cls == InboundClass::kOrdered ? ledger_.ordered_frames : ledger_.bulk_frames;
  uint64_t& held = cls == InboundClass::kOrdered ? ledger_.ordered_bytes : ledger_.bulk_bytes;
  if (frames != 0 && (frames >= cap_frames || sat_add(held, bytes) > cap_bytes)) {
    return std::nullopt;
  }
  if (direct && (ledger_.direct_frames >= limits_.direct_cap_frames ||
                 sat_add(ledger_.direct_bytes, bytes) > limits_.direct_cap_bytes)) {
    return std::nullopt;
  }
  frames += 1;
  held = sat_add(held, bytes);
  if (direct) {
    ledger_.direct_frames += 1;
    ledger_.direct_bytes = sat_add(ledger_.direct_bytes, bytes);
  }
  return Charge(bytes, shared_from_this(), cls, direct);
}

std::expected<Held, TrainMsg> InboundBudget::try_admit_as(TrainMsg m, bool direct) {
  const InboundClass cls = inbound_class(m);
  uint64_t cap_frames = limits_.ordered_cap_frames, cap_bytes = limits_.ordered_cap_bytes;
  if (cls == InboundClass::kBulk) {
    cap_frames = limits_.bulk_cap_frames;
    cap_bytes = limits_.bulk_cap_bytes;
    if (!is_token_frame(m)) {
      cap_frames = sat_sub(cap_frames, limits_.token_reserve_frames);
      cap_bytes = sat_sub(cap_bytes, limits_.token_reserve_bytes);
    }
  }
  auto c = try_charge(cls, cap_frames, cap_bytes, charge_bytes(m), direct);
  if (!c) return std::unexpected(std::move(m));
  return Held{std::move(m), std::move(*c)};
}

std::optional<Reservation> InboundBudget::try_reserve_peer_frame() {
  auto c = try_charge(InboundClass::kBulk,
                      sat_sub(limits_.bulk_cap_frames, limits_.token_reserve_frames),
                      sat_sub(limits_.bulk_cap_bytes, limits_.token_reserve_bytes),
                      kPeerFrameCap + kFrameOverheadBytes, false);
  if (!c) return std::nullopt;
  return Reservation(std::move(*c));
}

bool InboundBudget::is_closed() const {
  std::lock_guard g(mu_);
  return ledger_.closed;
}

void InboundBudget::close() {
  {
    std::lock_guard g(mu_);
    ledger_.closed = true;
  }
  signal_.wake_all();
}

void InboundBudget::release(uint64_t bytes, InboundClass cls, bool direct) {
  {
    std::lock_guard g(mu_);
    uint64_t& frames = cls == InboundClass::kOrdered ? ledger_.ordered_frames : ledger_.bulk_frames;
    uint64_t& held = cls == InboundClass::kOrdered ? ledger_.ordered_bytes : ledger_.bulk_bytes;
    frames = sat_sub(frames, 1);
    held = sat_sub(held, bytes);
    if (direct) {
      ledger_.direct_frames = sat_sub(ledger_.direct_frames, 1);
      ledger_.direct_bytes = sat_sub(ledger_.direct_bytes, bytes);
    }
  }
  signal_.wake_all();
}

void InboundBudget::resize(InboundClass cls, uint64_t old_bytes, uint64_t new_bytes) {
  {
    std::lock_guard g(mu_);
    uint64_t& held = cls == InboundClass::kOrdered ? ledger_.ordered_bytes : ledger_.bulk_bytes;
    held = sat_add(sat_sub(held, old_bytes), new_bytes);
  }
  signal_.wake_all();
}

bool InboundBudget::may_log(Throttle t) {
  const auto since = clock_->now() - epoch_;
  const uint64_t now =
      since.count() < 0 ? 0
                        : static_cast<uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  uint64_t next = next_log_ms_[t].load();
  if (next > now) return false;
  return next_log_ms_[t].compare_exchange_strong(next, now + kThrottleMs);
}

InboundUsage InboundBudget::usage() const {
  std::lock_guard g(mu_);
  return ledger_;
}

InboundStats InboundBudget::stats() const {
  return InboundStats{bulk_dropped_.load(),   parks_.load(),      parked_ms_.load(),
                      direct_refused_.load(), peer_waits_.load(), deferral_drops_.load()};
}

void InboundBudget::note_park(const TrainMsg& m) {
  const uint64_t parks = ++parks_;
  if (!may_log(kPark)) return;
  const auto u = usage();
  node_log().warn(
      "inbound Ordered budget full: coordinator link paused until the stage loop reads (#3145) "
      "frame={} bytes={} held_frames={} held_bytes={} cap_frames={} cap_bytes={} parks={} "
      "parked_ms={}",
      m.tag(), charge_bytes(m), u.ordered_frames, u.ordered_bytes, limits_.ordered_cap_frames,
      limits_.ordered_cap_bytes, parks, parked_ms_.load());
}

void InboundBudget::note_unpark(MonoDuration waited) {
  const auto ms = waited.count() < 0
                      ? 0
                      : static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  const uint64_t total = parked_ms_.fetch_add(ms) + ms;
  if (!may_log(kPark)) return;
  node_log().warn(
      "inbound Ordered budget: coordinator link resumed (#3145) waited_ms={} parks={} "
      "parked_ms={}",
      ms, parks_.load(), total);
}

void InboundBudget::note_bulk_drop(const TrainMsg& m) {
  const uint64_t dropped = ++bulk_dropped_;
  if (!may_log(kBulkDrop)) return;
  const auto u = usage();
  node_log().warn(
      "inbound Bulk budget full: Bulk frame dropped (#3145) job={} frame={} bytes={} "
      "held_frames={} held_bytes={} cap_frames={} cap_bytes={} dropped={}",
      bulk_job(m), m.tag(), charge_bytes(m), u.bulk_frames, u.bulk_bytes, limits_.bulk_cap_frames,
      limits_.bulk_cap_bytes, dropped);
}

void InboundBudget::note_peer_wait() {
  const uint64_t waits = ++peer_waits_;
  if (!may_log(kPeerWait)) return;
  const auto u = usage();
  node_log().warn(
      "inbound Bulk budget full: a QUIC peer stream waits until the stage loop reads (#3145) "
      "held_frames={} held_bytes={} cap_frames={} cap_bytes={} waits={}",
      u.bulk_frames, u.bulk_bytes, limits_.bulk_cap_frames, limits_.bulk_cap_bytes, waits);
}

void InboundBudget::note_deferral_drop(const TrainMsg& m, uint64_t kept_frames, uint64_t kept_bytes,
                                       uint64_t cap_frames, uint64_t cap_bytes) {
  const uint64_t dropped = ++deferral_drops_;
  if (!may_log(kDeferral)) return;
  node_log().warn(
      "a wait's deferral list holds half of the frame's class: frame dropped (#3145) frame={} "
      "bytes={} kept_frames={} kept_bytes={} cap_frames={} cap_bytes={} dropped={}",
      m.tag(), charge_bytes(m), kept_frames, kept_bytes, cap_frames, cap_bytes, dropped);
}

void InboundBudget::note_direct_refusal(const TrainMsg& m) {
  const uint64_t refused = ++direct_refused_;
  if (!may_log(kDirect)) return;
  const auto u = usage();
  node_log().warn(
      "inbound budget full: direct-LAN frame refused (#3145) frame={} bytes={} direct_frames={} "
      "direct_bytes={} direct_cap_frames={} direct_cap_bytes={} ordered_frames={} "
      "ordered_bytes={} refused={}",
      m.tag(), charge_bytes(m), u.direct_frames, u.direct_bytes, limits_.direct_cap_frames,
      limits_.direct_cap_bytes, u.ordered_frames, u.ordered_bytes, refused);
}

asio::awaitable<std::optional<Held>> admit_or_park(std::shared_ptr<InboundBudget> budget,
                                                   TrainMsg m) {
  auto first = budget->try_admit_as(std::move(m), false);
  if (first) co_return std::move(*first);
  m = std::move(first.error());
  if (budget->is_closed()) co_return std::nullopt;
  budget->note_park(m);
  const MonoTime parked_at = budget->clock().now();
  for (;;) {
    const uint64_t seen = budget->signal().arm();
    auto again = budget->try_admit_as(std::move(m), false);
    if (again) {
      budget->note_unpark(budget->clock().now() - parked_at);
      co_return std::move(*again);
    }
    m = std::move(again.error());
    if (budget->is_closed()) co_return std::nullopt;
    co_await budget->signal().wait(seen);
  }
}

asio::awaitable<std::optional<Reservation>> reserve_peer_frame(
    std::shared_ptr<InboundBudget> budget) {
  bool noted = false;
  for (;;) {
    const uint64_t seen = budget->signal().arm();
    if (auto r = budget->try_reserve_peer_frame()) co_return std::move(*r);
    if (budget->is_closed()) co_return std::nullopt;
    if (!noted) {
      budget->note_peer_wait();
      noted = true;
    }
    co_await budget->signal().wait(seen);
  }
}

}  // namespace quorvane::node
