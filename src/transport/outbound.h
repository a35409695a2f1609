// Outgoing queues of a link: what producers put frames into and what the
// link's one writer drains.
//
// Messages are encoded when they are put into a queue, so a message that
// cannot be encoded is handed back to its sender with the encoder's error
// instead of being lost later in the writer. Every queue is bounded: a slow
// peer makes its queue full (the link is lagging, logged once per episode)
// and senders get their message back, never an unbounded backlog.
//
//   auto [tx, outbound] = NodeTx<Msg>::bounded(link->executor());   // 256 / 2048
//   if (auto r = tx.try_send(msg); !r) handle(r.error().reason, std::move(r.error().msg));
//   co_spawn(link->executor(), write_loop(link, std::move(outbound), meter), detached);
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "transport/link_message.h"
#include "transport/link_settings.h"

namespace quorvane::transport {

namespace asio = boost::asio;

// The writer's view of a queue.
class OutboundRx {
 public:
  virtual ~OutboundRx() = default;
  // The next frame to write, or nothing once every sender is gone and the
  // queue is empty. Not called again after it yielded nothing.
  virtual asio::awaitable<std::optional<Frame>> recv() = 0;
  // Called with each frame after it has been written and flushed.
  virtual void on_sent(const Frame&) {}
};

enum class PushResult : uint8_t { kQueued, kFull, kClosed };

// Limits of one lane: at most `frames` frames and, past the first queued
// frame, at most `bytes` bytes.
struct LaneLimits {
  size_t frames = 0;
  size_t bytes = std::numeric_limits<size_t>::max();
};

namespace internal {
struct LaneState;
struct SenderToken;
class LaneReceiver;
}  // namespace internal

class LanePermit;
class WeakFrameSender;

// The sending end of one lane. Copies share the lane; the lane's senders are
// gone when the last copy is destroyed. Thread-safe; never waits.
class FrameSender {
 public:
  // Queues `f` (moving from it) or leaves it untouched and says why not. A
  // closed lane is reported closed even when it is also full.
  PushResult try_push(Frame& f) const;
  // What try_push would answer for a small frame now.
  PushResult check() const;
  // Reserves one frame slot without waiting: the slot counts against the
  // lane's capacity until the permit is used or dropped. Refused with kFull
  // or kClosed like try_push.
  std::expected<LanePermit, PushResult> try_reserve() const;
  // Completes once the lane may have room again (a frame left it) or has
  // closed; it may complete with the lane still full, so callers try again.
  asio::awaitable<void> wait_for_room() const;
  // Whether the lane has refused a frame as full since it last ran empty.
  bool lagging() const;
  size_t queued_frames() const;
  // Whether both ends are the same lane.
  bool same_lane(const FrameSender& other) const { return token_ == other.token_; }
  WeakFrameSender downgrade() const;

 private:
  friend struct LaneFactory;
  friend class WeakFrameSender;
  explicit FrameSender(std::shared_ptr<internal::SenderToken> t) : token_(std::move(t)) {}
  std::shared_ptr<internal::SenderToken> token_;
};

// A sending end that does not keep its lane open.
class WeakFrameSender {
 public:
  // The sending end again, or nothing once the lane's last sender is gone.
  std::optional<FrameSender> upgrade() const {
    if (auto t = token_.lock()) return FrameSender(std::move(t));
    return std::nullopt;
  }

 private:
  friend class FrameSender;
  explicit WeakFrameSender(std::weak_ptr<internal::SenderToken> t) : token_(std::move(t)) {}
  std::weak_ptr<internal::SenderToken> token_;
};

inline WeakFrameSender FrameSender::downgrade() const { return WeakFrameSender(token_); }

// One reserved slot of a lane. Using it cannot fail; dropping it unused gives
// the slot back. Keeps the lane's sending side alive while held.
class LanePermit {
 public:
  LanePermit(LanePermit&& o) noexcept : token_(std::move(o.token_)) {}
  LanePermit& operator=(LanePermit&& o) noexcept;
  LanePermit(const LanePermit&) = delete;
  LanePermit& operator=(const LanePermit&) = delete;
  ~LanePermit();
  // Puts `f` into the reserved slot, whatever the lane's byte bound says.
  // When the writer has ended meanwhile the frame goes with the lane.
  void push(Frame f) &&;

 private:
  friend class FrameSender;
  explicit LanePermit(std::shared_ptr<internal::SenderToken> t) : token_(std::move(t)) {}
  void release();
  std::shared_ptr<internal::SenderToken> token_;
};

// A coordinator connection's receiving half: control lane before bulk lane,
// and the connection's in-flight tokenizer-chunk flag.
class NodeOutbound final : public OutboundRx {
 public:
  ~NodeOutbound() override;
  // Biased choice made anew for every frame: a ready control frame always
  // goes first; the queue ends when both lanes have ended and are empty.
  asio::awaitable<std::optional<Frame>> recv() override;
  // Clears the tokenizer flag after a chunk that carries no refusal.
  void on_sent(const Frame& f) override;

 private:
  friend struct LaneFactory;
  NodeOutbound() = default;
  struct Parts;
  std::unique_ptr<Parts> p_;
};

// The single-lane queue of a node's or a client's link.
class LinkOutbound final : public OutboundRx {
 public:
  ~LinkOutbound() override;
  asio::awaitable<std::optional<Frame>> recv() override;

 private:
  friend struct LaneFactory;
  LinkOutbound() = default;
  struct Parts;
  std::unique_ptr<Parts> p_;
};

struct NodeLanes {
  FrameSender control;
  FrameSender bulk;
  std::shared_ptr<std::atomic<bool>> chunk_in_flight;
  std::unique_ptr<NodeOutbound> outbound;
};

// Lane construction; the executor is the one the writer awaits on. Queues
// must not outlive that executor's execution context.
struct LaneFactory {
  static NodeLanes node_lanes(asio::any_io_executor ex, LaneLimits control, LaneLimits bulk);
  static std::pair<FrameSender, std::unique_ptr<LinkOutbound>> link_lane(asio::any_io_executor ex,
                                                                         LaneLimits limits);
};

// Why a send handed its message back.
enum class SendRefusal : uint8_t {
  kFull,    // the lane holds its capacity: the link is lagging
  kClosed,  // the link's writer has ended
  kEncode,  // the message cannot be encoded; `error` says why
};

template <class M>
struct Refused {
  SendRefusal reason;
  M msg;
  std::optional<wire::Error> error;
};

namespace internal {
template <class M>
std::expected<void, Refused<M>> send_on(const FrameSender& lane, M&& msg) {
  auto refused = [&](PushResult r) {
    return std::unexpected(Refused<M>{
        r == PushResult::kFull ? SendRefusal::kFull : SendRefusal::kClosed, std::move(msg), {}});
  };
  if (PushResult r = lane.check(); r != PushResult::kQueued) return refused(r);
  auto frame = encode_frame(msg);
  if (!frame) {
    return std::unexpected(
        Refused<M>{SendRefusal::kEncode, std::move(msg), std::move(frame.error())});
  }
  if (PushResult r = lane.try_push(*frame); r != PushResult::kQueued) return refused(r);
  return {};
}
}  // namespace internal

template <class M>
class WeakNodeTx;

// The sending handle of a coordinator connection: cloneable; every clone
// refers to the same two lanes and the same tokenizer flag.
template <class M>
class NodeTx {
 public:
  // The queue pair of one connection: control lane of `control` frames, bulk
  // lane of `bulk` frames, flag clear. Each lane also holds at most its byte
  // bound past its first frame, so a slow reader cannot pin unbounded memory.
  static std::pair<NodeTx, std::unique_ptr<NodeOutbound>> bounded(
      asio::any_io_executor ex, size_t control = kControlLaneFrames, size_t bulk = kBulkLaneFrames,
      size_t control_bytes = kControlLaneBytes, size_t bulk_bytes = kBulkLaneBytes) {
    NodeLanes l = LaneFactory::node_lanes(std::move(ex), LaneLimits{control, control_bytes},
                                          LaneLimits{bulk, bulk_bytes});
    return {NodeTx(std::move(l.control), std::move(l.bulk), std::move(l.chunk_in_flight)),
            std::move(l.outbound)};
  }

  // Puts the message on its lane (LinkTraits<M>::lane) without waiting, or
  // hands it back: closed, full, or not encodable.
  std::expected<void, Refused<M>> try_send(M msg) const {
    return internal::send_on(lane_of(msg), std::move(msg));
  }

  // Puts the message on its lane, waiting while the lane is full. Hands it
  // back when the lane is closed (or the message cannot be encoded).
  asio::awaitable<std::expected<void, Refused<M>>> send(M msg) const {
    const FrameSender lane = lane_of(msg);  // a copy: `this` may go while waiting
    for (;;) {
      auto r = internal::send_on(lane, std::move(msg));
      if (r || r.error().reason != SendRefusal::kFull) co_return r;
      msg = std::move(r.error().msg);
      co_await lane.wait_for_room();
    }
  }

  // One reserved slot on the control lane (see FrameSender::try_reserve).
  std::expected<LanePermit, PushResult> try_reserve_control() const {
    return control_.try_reserve();
  }

  // Whether `other` refers to the same two lanes (the same connection).
  bool same_queues(const NodeTx& other) const {
    return control_.same_lane(other.control_) && bulk_.same_lane(other.bulk_);
  }
  WeakNodeTx<M> downgrade() const;

  std::atomic<bool>& tokenizer_chunk_in_flight() const { return *flag_; }
  bool lagging() const { return control_.lagging() || bulk_.lagging(); }
  size_t queued_frames() const { return control_.queued_frames() + bulk_.queued_frames(); }

 private:
  friend class WeakNodeTx<M>;
  NodeTx(FrameSender c, FrameSender b, std::shared_ptr<std::atomic<bool>> f)
      : control_(std::move(c)), bulk_(std::move(b)), flag_(std::move(f)) {}
  const FrameSender& lane_of(const M& msg) const {
    return LinkTraits<M>::lane(msg) == Lane::kBulk ? bulk_ : control_;
  }
  FrameSender control_;
  FrameSender bulk_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A connection's queues without keeping them open: routes and held calls
// keep one and upgrade it at the moment of sending.
template <class M>
class WeakNodeTx {
 public:
  // A strong handle again, or nothing when either lane has no live NodeTx
  // left (the connection is gone). Never reopens a closed connection.
  std::optional<NodeTx<M>> upgrade() const {
    auto c = control_.upgrade();
    if (!c) return std::nullopt;
    auto b = bulk_.upgrade();
    if (!b) return std::nullopt;  // the partial control handle goes again
    return NodeTx<M>(std::move(*c), std::move(*b), flag_);
  }
  std::atomic<bool>& tokenizer_chunk_in_flight() const { return *flag_; }

 private:
  friend class NodeTx<M>;
  WeakNodeTx(WeakFrameSender c, WeakFrameSender b, std::shared_ptr<std::atomic<bool>> f)
      : control_(std::move(c)), bulk_(std::move(b)), flag_(std::move(f)) {}
  WeakFrameSender control_;
  WeakFrameSender bulk_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

template <class M>
WeakNodeTx<M> NodeTx<M>::downgrade() const {
  return WeakNodeTx<M>(control_.downgrade(), bulk_.downgrade(), flag_);
}

// The sending handle of a node's or a client's link: one lane bounded by
// frames and bytes.
template <class M>
class LinkTx {
 public:
  static std::pair<LinkTx, std::unique_ptr<LinkOutbound>> bounded(asio::any_io_executor ex,
                                                                  size_t frames = kLinkQueueFrames,
                                                                  size_t bytes = kLinkQueueBytes) {
    auto [s, out] = LaneFactory::link_lane(std::move(ex), LaneLimits{frames, bytes});
    return {LinkTx(std::move(s)), std::move(out)};
  }

  std::expected<void, Refused<M>> try_send(M msg) const {
    return internal::send_on(lane_, std::move(msg));
  }
  bool lagging() const { return lane_.lagging(); }

 private:
  explicit LinkTx(FrameSender s) : lane_(std::move(s)) {}
  FrameSender lane_;
};

}  // namespace quorvane::transport
