#include "transport/outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "transport/link_log.h"

namespace quorvane::transport {
namespace internal {

// Tells the queues of one execution context that it is shutting down: the
// context then destroys suspended tasks, and a sender destroyed with one of
// them must not touch the context's channels any more.
class ShutdownFlag : public asio::execution_context::service {
 public:
  using key_type = ShutdownFlag;
  static inline asio::execution_context::id id;
  explicit ShutdownFlag(asio::execution_context& ctx)
      : service(ctx), down(std::make_shared<std::atomic<bool>>(false)) {}
  void shutdown() override { down->store(true); }
  const std::shared_ptr<std::atomic<bool>> down;
};

// Wakes the one writer waiting on a queue. A ring while nobody waits is kept
// (capacity one), so a wake-up between the writer's check and its wait is
// never lost.
struct Bell {
  explicit Bell(const asio::any_io_executor& ex)
      : ch(ex, 1),
        down(asio::use_service<ShutdownFlag>(asio::query(ex, asio::execution::context)).down) {}
  void ring() {
    if (!down->load()) ch.try_send(boost::system::error_code{});
  }
  asio::awaitable<void> wait() {
    auto [ec] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  const std::shared_ptr<std::atomic<bool>> down;
};

struct LaneState {
  LaneState(std::string_view n, LaneLimits l, std::shared_ptr<Bell> b, std::shared_ptr<Bell> r)
      : name(n), limits(l), bell(std::move(b)), room(std::move(r)) {}
  const std::string_view name;
  const LaneLimits limits;
  const std::shared_ptr<Bell> bell;  // wakes the writer
  const std::shared_ptr<Bell> room;  // wakes senders waiting for room

  mutable std::mutex mu;
  std::deque<Frame> q;
  size_t bytes = 0;
  size_t reserved = 0;  // slots held by permits
  size_t room_waiters = 0;
  bool senders_gone = false;
  bool receiver_gone = false;
  bool lagging = false;

  // Under mu.
  bool full_for(size_t frame_bytes) const {
    if (q.size() + reserved >= limits.frames) return true;
    return (!q.empty() || reserved > 0) &&
           frame_bytes > limits.bytes - std::min(bytes, limits.bytes);
  }
  // Under mu: reports the start of a lagging episode once.
  void mark_lagging() {
    if (lagging) return;
    lagging = true;
    link_log().warn(
        "ws link lagging: {} queue full, frames handed back to senders queued={} bytes={}", name,
        q.size(), bytes);
  }
};

struct SenderToken {
  explicit SenderToken(std::shared_ptr<LaneState> l) : lane(std::move(l)) {}
  ~SenderToken() {
    {
      std::lock_guard g(lane->mu);
      lane->senders_gone = true;
    }
    lane->bell->ring();
  }
  std::shared_ptr<LaneState> lane;
};

class LaneReceiver {
 public:
  explicit LaneReceiver(std::shared_ptr<LaneState> l) : lane_(std::move(l)) {}
  ~LaneReceiver() {
    {
      std::lock_guard g(lane_->mu);
      lane_->receiver_gone = true;
      lane_->q.clear();
      lane_->bytes = 0;
    }
    lane_->room->ring();
  }
  LaneReceiver(const LaneReceiver&) = delete;
  LaneReceiver& operator=(const LaneReceiver&) = delete;

  // A ready frame, or nothing; `ended` tells whether nothing will ever come.
  std::optional<Frame> try_pop(bool& ended) {
    bool wake = false;
    std::optional<Frame> out;
    {
      std::lock_guard g(lane_->mu);
      if (lane_->q.empty()) {
        // A permit's sender keeps the lane open, so `senders_gone` is only
        // set once every permit is used or dropped.
        ended = lane_->senders_gone;
        return std::nullopt;
      }
      out.emplace(std::move(lane_->q.front()));
      lane_->q.pop_front();
      lane_->bytes -= out->bytes.size();
      if (lane_->q.empty()) lane_->lagging = false;
      ended = false;
      wake = lane_->room_waiters > 0;
    }
    if (wake) lane_->room->ring();
    return out;
  }

 private:
  std::shared_ptr<LaneState> lane_;
};

}  // namespace internal

PushResult FrameSender::try_push(Frame& f) const {
  auto& lane = *token_->lane;
  bool was_empty = false;
  {
    std::lock_guard g(lane.mu);
    if (lane.receiver_gone) return PushResult::kClosed;
    if (lane.full_for(f.bytes.size())) {
      lane.mark_lagging();
      return PushResult::kFull;
    }
    was_empty = lane.q.empty();
    lane.bytes += f.bytes.size();
    lane.q.push_back(std::move(f));
  }
  // The writer waits only after finding every lane empty, so only a push
  // into an empty lane can have a waiting writer to wake.
  if (was_empty) lane.bell->ring();
  return PushResult::kQueued;
}

PushResult FrameSender::check() const {
  auto& lane = *token_->lane;
  std::lock_guard g(lane.mu);
  if (lane.receiver_gone) return PushResult::kClosed;
  if (lane.full_for(0)) {
    lane.mark_lagging();
    return PushResult::kFull;
  }
  return PushResult::kQueued;
}

std::expected<LanePermit, PushResult> FrameSender::try_reserve() const {
  auto& lane = *token_->lane;
  std::lock_guard g(lane.mu);
  if (lane.receiver_gone) return std::unexpected(PushResult::kClosed);
  if (lane.full_for(0)) {
    lane.mark_lagging();
    return std::unexpected(PushResult::kFull);
  }
  ++lane.reserved;
  return LanePermit(token_);
}

asio::awaitable<void> FrameSender::wait_for_room() const {
  auto token = token_;  // keeps the lane while this waits
  auto& lane = *token->lane;
  {
    std::lock_guard g(lane.mu);
    if (lane.receiver_gone || !lane.full_for(0)) co_return;
    ++lane.room_waiters;
  }
  // Leaves the count of waiters right however the wait ends (a cancelled
  // wait throws); one ring wakes one waiter, so hand the wake-up on while
  // room remains.
  struct Leave {
    internal::LaneState& lane;
    ~Leave() {
      bool pass_on = false;
      {
        std::lock_guard g(lane.mu);
        --lane.room_waiters;
        pass_on = lane.room_waiters > 0 && (lane.receiver_gone || !lane.full_for(0));
      }
      if (pass_on) lane.room->ring();
    }
  } leave{lane};
  co_await lane.room->wait();
}

LanePermit& LanePermit::operator=(LanePermit&& o) noexcept {
  if (this != &o) {
    release();
    token_ = std::move(o.token_);
  }
  return *this;
}

LanePermit::~LanePermit() { release(); }

void LanePermit::release() {
  if (!token_) return;
  auto& lane = *token_->lane;
  bool wake = false;
  {
    std::lock_guard g(lane.mu);
    --lane.reserved;
    wake = lane.room_waiters > 0;
  }
  if (wake) lane.room->ring();
  token_.reset();
}

void LanePermit::push(Frame f) && {
  auto token = std::move(token_);
  auto& lane = *token->lane;
  bool was_empty = false;
  {
    std::lock_guard g(lane.mu);
    --lane.reserved;
    if (!lane.receiver_gone) {
      was_empty = lane.q.empty();
      lane.bytes += f.bytes.size();
      lane.q.push_back(std::move(f));
    }
  }
  if (was_empty) lane.bell->ring();
}

bool FrameSender::lagging() const {
  std::lock_guard g(token_->lane->mu);
  return token_->lane->lagging;
}

size_t FrameSender::queued_frames() const {
  std::lock_guard g(token_->lane->mu);
  return token_->lane->q.size();
}

struct NodeOutbound::Parts {
  std::shared_ptr<internal::Bell> bell;
  internal::LaneReceiver control;
  internal::LaneReceiver bulk;
  std::shared_ptr<std::atomic<bool>> flag;
  bool control_ended = false;
  bool bulk_ended = false;
};

NodeOutbound::~NodeOutbound() = default;

asio::awaitable<std::optional<Frame>> NodeOutbound::recv() {
  auto& p = *p_;
  for (;;) {
    if (!p.control_ended) {
      if (auto f = p.control.try_pop(p.control_ended)) co_return f;
    }
    if (!p.bulk_ended) {
      if (auto f = p.bulk.try_pop(p.bulk_ended)) co_return f;
    }
    if (p.control_ended && p.bulk_ended) co_return std::nullopt;
    co_await p.bell->wait();
  }
}

void NodeOutbound::on_sent(const Frame& f) {
  if (f.releases_chunk_flag) p_->flag->store(false, std::memory_order_release);
}

struct LinkOutbound::Parts {
  std::shared_ptr<internal::Bell> bell;
  internal::LaneReceiver lane;
  bool ended = false;
};

LinkOutbound::~LinkOutbound() = default;

asio::awaitable<std::optional<Frame>> LinkOutbound::recv() {
  auto& p = *p_;
  for (;;) {
    if (p.ended) co_return std::nullopt;
    if (auto f = p.lane.try_pop(p.ended)) co_return f;
    if (p.ended) co_return std::nullopt;
    co_await p.bell->wait();
  }
}

NodeLanes LaneFactory::node_lanes(asio::any_io_executor ex, LaneLimits control, LaneLimits bulk) {
  auto bell = std::make_shared<internal::Bell>(ex);
  auto c = std::make_shared<internal::LaneState>("control", control, bell,
                                                 std::make_shared<internal::Bell>(ex));
  auto b = std::make_shared<internal::LaneState>("bulk", bulk, bell,
                                                 std::make_shared<internal::Bell>(ex));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<NodeOutbound> out(new NodeOutbound());
  out->p_.reset(
      new NodeOutbound::Parts{bell, internal::LaneReceiver(c), internal::LaneReceiver(b), flag});
  return NodeLanes{FrameSender(std::make_shared<internal::SenderToken>(c)),
                   FrameSender(std::make_shared<internal::SenderToken>(b)), flag, std::move(out)};
}

std::pair<FrameSender, std::unique_ptr<LinkOutbound>> LaneFactory::link_lane(
    asio::any_io_executor ex, LaneLimits limits) {
  auto bell = std::make_shared<internal::Bell>(ex);
  auto lane = std::make_shared<internal::LaneState>("link", limits, bell,
                                                    std::make_shared<internal::Bell>(ex));
  std::unique_ptr<LinkOutbound> out(new LinkOutbound());
  out->p_.reset(new LinkOutbound::Parts{bell, internal::LaneReceiver(lane)});
  return {FrameSender(std::make_shared<internal::SenderToken>(lane)), std::move(out)};
}

}  // namespace quorvane::transport
