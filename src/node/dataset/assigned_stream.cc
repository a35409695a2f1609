#include "node/dataset/assigned_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "base/le_bytes.h"

namespace quorvane::node {

namespace fs = std::filesystem;

asio::awaitable<bool> StreamQueue::push(StreamItem item) {
  for (;;) {
    const uint64_t seen = wake_.arm();
    {
      std::lock_guard g(mu_);
      if (!consumer_open_) co_return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
        break;
      }
    }
    co_await wake_.wait(seen);
  }
  wake_.wake_all();
  co_return true;
}

asio::awaitable<std::optional<StreamItem>> StreamQueue::recv() {
  for (;;) {
    const uint64_t seen = wake_.arm();
    std::optional<StreamItem> out;
    {
      std::lock_guard g(mu_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
      } else if (!producer_open_) {
        co_return std::nullopt;
      }
    }
    if (out) {
      wake_.wake_all();
      co_return out;
    }
    co_await wake_.wait(seen);
  }
}

void StreamQueue::close_producer() {
  {
    std::lock_guard g(mu_);
    producer_open_ = false;
  }
  wake_.wake_all();
}

void StreamQueue::close_consumer() {
  {
    std::lock_guard g(mu_);
    consumer_open_ = false;
    items_.clear();
  }
  wake_.wake_all();
}

protocol::WireDatum datum_from_batch(const Microbatch& mb) {
  protocol::WireDatum d;
  d.tokens = mb.inputs;
  d.seq = mb.seq_len;
  d.batch = mb.batch;
  d.targets = mb.targets;
  return d;
}

namespace {

constexpr std::string_view kTrajectoryMagic = "QVTRJ001";

struct ProducerGuard {
  std::shared_ptr<StreamQueue> q;
  ~ProducerGuard() { q->close_producer(); }
};

asio::awaitable<void> corpus_pump(std::shared_ptr<StreamQueue> q, DatasetCtx ctx) {
  ProducerGuard guard{q};
  for (;;) {
    auto mb = ctx.next();
    StreamItem item = mb ? StreamItem(datum_from_batch(*mb)) : std::unexpected(mb.error());
    const bool failed = !mb;
    if (!co_await q->push(std::move(item)) || failed) co_return;
  }
}

asio::awaitable<void> trajectory_pump(std::shared_ptr<StreamQueue> q, std::vector<uint8_t> map) {
  ProducerGuard guard{q};
  size_t off = 8;
  for (;;) {
    if (off == map.size()) off = 8;
    StreamItem item;
    if (off + 4 > map.size()) {
      item = std::unexpected("trajectory shard truncated record length");
    } else {
      const uint64_t len = load_le<uint32_t>(map.data() + off);
      if (off + 4 + len > map.size()) {
        item = std::unexpected("trajectory shard truncated record");
      } else {
        auto d = protocol::decode_wire_datum(std::span(map).subspan(off + 4, len));
        if (!d) {
          item = std::unexpected("decode trajectory record: " + d.error().message());
        } else {
          item = std::move(*d);
          off += 4 + len;
        }
      }
    }
    const bool failed = !item;
    if (!co_await q->push(std::move(item)) || failed) co_return;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace

std::expected<StreamRx, std::string> spawn_assigned_stream_reader(
    protocol::MeshAssign assign, protocol::TrainStreamSource source, uint32_t depth,
    const DatasetRoot& root, asio::any_io_executor ex) {
  auto q = std::make_shared<StreamQueue>(std::clamp<uint32_t>(depth, 1, 64));
  switch (source) {
    case protocol::TrainStreamSource::kPushedBatches:
      return std::unexpected("pushed stream has no local assignment reader");
    case protocol::TrainStreamSource::kAssignedCorpus: {
      auto ctx = DatasetCtx::open(assign, root);
      if (!ctx) return std::unexpected(ctx.error());
      if (!*ctx) return std::unexpected("assignment has no local corpus reader");
      asio::co_spawn(ex, corpus_pump(q, std::move(**ctx)), asio::detached);
      return StreamRx(q);
    }
    case protocol::TrainStreamSource::kAssignedTrajectories:
      break;
  }
  const auto* rl = std::get_if<protocol::DataRlLearner>(&assign.data);
  if (!rl) return std::unexpected("assigned trajectory stream needs DataAssignment::RlLearner");
  auto path = root.resolve(rl->trajectories_uri);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(opening_failed("trajectory_shard", *path, "cannot open"));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(opening_failed("trajectory_shard_mmap", *path, "cannot read"));
  }
  if (bytes.size() < 8 ||
      !std::equal(kTrajectoryMagic.begin(), kTrajectoryMagic.end(), bytes.begin())) {
    return std::unexpected("trajectory shard has invalid magic");
  }
  asio::co_spawn(ex, trajectory_pump(q, std::move(bytes)), asio::detached);
  return StreamRx(q);
}

}  // namespace quorvane::node
