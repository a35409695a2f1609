// InboundBudget: the bound on what the node's inbound queue holds, in frames
// and bytes, per admission class (Ordered control traffic, Bulk tensor
// traffic) plus a separate account for frames of direct-LAN clients.
//
//   auto budget = InboundBudget::create(InboundLimits::coordinator_link());
//   auto held = budget->try_admit_as(std::move(msg), /*direct=*/false);
//   if (!held) budget->note_bulk_drop(held.error());         // refused: the frame comes back
//   auto parked = co_await admit_or_park(budget, std::move(ordered_msg));
//
// A Held frame carries its Charge; dropping it (or its charge) gives the
// frame and its bytes back and wakes every task waiting on the budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "node/transport/clock.h"
#include "node/transport/wake_signal.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

using protocol::TrainMsg;

enum class InboundClass : uint8_t { kOrdered, kBulk };

// Bulk for microbatch, gradient, replica_sync, tie_weight and the four
// inference tensor frames; Ordered for every other variant.
InboundClass inbound_class(const TrainMsg& m);
// infer_token and infer_token_batch: Bulk frames that may use the token reserve.
bool is_token_frame(const TrainMsg& m);

// Fixed per-frame overhead added to every charge.
inline constexpr uint64_t kFrameOverheadBytes = 2128;
// The largest peer frame (header included) a peer stream may deliver.
inline constexpr uint64_t kPeerFrameCap = 16u << 20;

// The bytes a frame is charged: its encoded length (the largest value when it
// cannot be computed), times 8 for mesh_assign and stage_handoff, plus 40 per
// stop string of an infer_request or infer_decode_setup, plus 2128; every step
// saturates.
uint64_t charge_bytes(const TrainMsg& m);

struct InboundLimits {
  uint64_t ordered_cap_frames = 0;
  uint64_t ordered_cap_bytes = 0;
  uint64_t bulk_cap_frames = 0;
  uint64_t bulk_cap_bytes = 0;
  uint64_t token_reserve_frames = 0;
  uint64_t token_reserve_bytes = 0;
  uint64_t direct_cap_frames = 0;
  uint64_t direct_cap_bytes = 0;

  // The node's coordinator link: 4096 / 256 MiB, 2048 / 512 MiB,
  // reserve 128 / 4 MiB, direct 128 / 64 MiB.
  static InboundLimits coordinator_link();
  // The reader of one direct-LAN client: 128 / 64 MiB, 1 / 16 MiB, 0 / 0,
  // 128 / 64 MiB.
  static InboundLimits direct_client();
};

class InboundBudget;

// One admitted frame's hold on the budget. Move-only; released on destruction.
class Charge {
 public:
  Charge(Charge&& o) noexcept
      : bytes_(o.bytes_), budget_(std::move(o.budget_)), cls_(o.cls_), direct_(o.direct_) {}
  Charge& operator=(Charge&& o) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { release(); }

  uint64_t bytes() const { return bytes_; }
  InboundClass cls() const { return cls_; }
  bool direct() const { return direct_; }
  // The budget this charge holds room in (its limits decide deferral caps).
  const std::shared_ptr<InboundBudget>& budget() const { return budget_; }
  // Gives the frame and its bytes back now; later calls do nothing.
  void release();

 private:
  friend class InboundBudget;
  friend class Reservation;
  Charge(uint64_t bytes, std::shared_ptr<InboundBudget> b, InboundClass c, bool direct)
      : bytes_(bytes), budget_(std::move(b)), cls_(c), direct_(direct) {}
  uint64_t bytes_ = 0;
  std::shared_ptr<InboundBudget> budget_;
  InboundClass cls_ = InboundClass::kOrdered;
  bool direct_ = false;
};

// One queued inbound frame with its optional charge.
struct Held {
  TrainMsg msg;
  std::optional<Charge> charge;

  // Releases the charge and gives the message.
  TrainMsg into_msg() && {
    charge.reset();
    return std::move(msg);
  }
};

// A charge for the largest frame a source may deliver, taken before the frame
// is read; fill() turns it into the real frame's charge.
class Reservation {
 public:
  explicit Reservation(Charge c) : charge_(std::move(c)) {}
  Held fill(TrainMsg m) &&;

 private:
  Charge charge_;
};

struct InboundUsage {
  uint64_t ordered_frames = 0, ordered_bytes = 0;
  uint64_t bulk_frames = 0, bulk_bytes = 0;
  uint64_t direct_frames = 0, direct_bytes = 0;
  bool closed = false;
};

struct InboundStats {
  uint64_t bulk_dropped = 0;
  uint64_t parks = 0;
  uint64_t parked_ms = 0;
  uint64_t direct_refused = 0;
  uint64_t peer_waits = 0;
  uint64_t deferral_drops = 0;
};

class InboundBudget : public std::enable_shared_from_this<InboundBudget> {
 public:
  static std::shared_ptr<InboundBudget> create(InboundLimits limits,
                                               std::shared_ptr<const Clock> clock = nullptr);

  const InboundLimits& limits() const { return limits_; }

  // The one admission test, under the ledger lock. A class holding no frame
  // admits any single frame; otherwise it needs fewer than `cap_frames`
  // frames and held + `bytes` <= `cap_bytes`. With `direct` the direct
  // account must also have room (no empty-account exemption). Nothing on
  // refusal, which changes nothing.
  std::optional<Charge> try_charge(InboundClass cls, uint64_t cap_frames, uint64_t cap_bytes,
                                   uint64_t bytes, bool direct);
  // Classifies, picks the caps and charges; the frame comes back on refusal.
  std::expected<Held, TrainMsg> try_admit_as(TrainMsg m, bool direct);
  // A Bulk charge of 16 MiB + 2128 bytes against the Bulk caps less the
  // token reserve, for a peer stream's next frame.
  std::optional<Reservation> try_reserve_peer_frame();

  bool is_closed() const;
  // Closes for good and wakes every waiter; later admissions refuse.
  void close();

  // Counted always, logged at most once per 10 seconds per family.
  void note_park(const TrainMsg& m);
  void note_unpark(MonoDuration waited);
  void note_bulk_drop(const TrainMsg& m);
  void note_peer_wait();
  void note_direct_refusal(const TrainMsg& m);
  // A wait's deferral list dropped `m`: it held `kept_frames` / `kept_bytes`
  // of the frame's class against the halved class caps.
  void note_deferral_drop(const TrainMsg& m, uint64_t kept_frames, uint64_t kept_bytes,
                          uint64_t cap_frames, uint64_t cap_bytes);

  // Woken by every release, fill and close.
  WakeSignal& signal() { return signal_; }
  const Clock& clock() const { return *clock_; }

  InboundUsage usage() const;
  InboundStats stats() const;

 private:
  friend class Charge;
  friend class Reservation;
  enum Throttle { kBulkDrop, kPark, kDirect, kPeerWait, kDeferral, kThrottleCount };
  InboundBudget(InboundLimits limits, std::shared_ptr<const Clock> clock);
  void release(uint64_t bytes, InboundClass cls, bool direct);
  void resize(InboundClass cls, uint64_t old_bytes, uint64_t new_bytes);
  bool may_log(Throttle t);

  const InboundLimits limits_;
  std::shared_ptr<const Clock> clock_;
  const MonoTime epoch_;
  WakeSignal signal_;
  mutable std::mutex mu_;
  InboundUsage ledger_;
  std::atomic<uint64_t> bulk_dropped_{0}, parks_{0}, parked_ms_{0}, direct_refused_{0},
      peer_waits_{0}, deferral_drops_{0};
  std::atomic<uint64_t> next_log_ms_[kThrottleCount] = {};
};

// Closes the budget when destroyed (the transport's guard).
class CloseOnDrop {
 public:
  explicit CloseOnDrop(std::shared_ptr<InboundBudget> b) : budget_(std::move(b)) {}
  CloseOnDrop(CloseOnDrop&&) = default;
  ~CloseOnDrop() {
    if (budget_) budget_->close();
  }
  const std::shared_ptr<InboundBudget>& budget() const { return budget_; }

 private:
  std::shared_ptr<InboundBudget> budget_;
};

// Admits an Ordered frame of the coordinator link, waiting (the link parks)
// as long as the budget is full; nothing once the budget is closed (the frame
// is dropped). Notes the park and the resumption.
asio::awaitable<std::optional<Held>> admit_or_park(std::shared_ptr<InboundBudget> budget,
                                                   TrainMsg m);

// A peer stream's reservation for its next frame, waiting as long as the
// Bulk class is full (noting the wait once per call); nothing once the budget
// is closed.
asio::awaitable<std::optional<Reservation>> reserve_peer_frame(
    std::shared_ptr<InboundBudget> budget);

}  // namespace quorvane::node
