// The data a client-driven stage reads itself when a client opens a
// training stream whose source is not pushed batches: the assigned corpus,
// or a node-local trajectory shard ("QVTRJ001", then u32-length-prefixed
// WireDatum records) read round and round.
//
//   auto rx = spawn_assigned_stream_reader(assign, TrainStreamSource::kAssignedCorpus, 8, root,
//   ex); while (auto item = co_await rx->recv()) { if (!*item) fail((*item).error()); else
//   step(**item); }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/dataset/dataset_ctx.h"
#include "node/transport/wake_signal.h"
#include "protocol/primitive_messages.h"
#include "protocol/train_stream_messages.h"

namespace quorvane::node {

using StreamItem = std::expected<protocol::WireDatum, std::string>;

// A bounded queue between one pump task and one consumer.
class StreamQueue {
 public:
  explicit StreamQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; false once the consumer is gone.
  asio::awaitable<bool> push(StreamItem item);
  // The next item; nothing once the pump has ended and the queue is empty.
  asio::awaitable<std::optional<StreamItem>> recv();
  void close_producer();
  void close_consumer();
  size_t capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::deque<StreamItem> items_;
  size_t capacity_;
  bool producer_open_ = true;
  bool consumer_open_ = true;
  WakeSignal wake_;
};

// The consumer's end; dropping it stops the pump.
class StreamRx {
 public:
  explicit StreamRx(std::shared_ptr<StreamQueue> q) : q_(std::move(q)) {}
  StreamRx(StreamRx&&) = default;
  ~StreamRx() {
    if (q_) q_->close_consumer();
  }
  asio::awaitable<std::optional<StreamItem>> recv() { return q_->recv(); }
  size_t capacity() const { return q_->capacity(); }

 private:
  std::shared_ptr<StreamQueue> q_;
};

// The queue (depth clamped to 1..64) fed by a pump task on `ex`.
std::expected<StreamRx, std::string> spawn_assigned_stream_reader(
    protocol::MeshAssign assign, protocol::TrainStreamSource source, uint32_t depth,
    const DatasetRoot& root, asio::any_io_executor ex);

// The datum of a corpus batch (no advantages, log-probabilities or weights).
protocol::WireDatum datum_from_batch(const Microbatch& mb);

}  // namespace quorvane::node
