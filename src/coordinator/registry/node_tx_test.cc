// A connection's two outgoing queues over TrainMsg, drained by the link's
// real writer over loopback WebSocket links.
#include "coordinator/registry/node_tx.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

#include "transport/inbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"

namespace quorvane::coordinator {
namespace {

using namespace transport::testing;
using protocol::TrainMsg;
namespace msg = protocol::msg;

TrainMsg microbatch(uint64_t step, size_t bytes = 8) {
  msg::Microbatch m;
  m.payload.job_id = protocol::JobId::from_bytes({});
  m.payload.microbatch_id = step;
  m.payload.ciphertext.assign(bytes, uint8_t(step));
  return TrainMsg{std::move(m)};
}
TrainMsg job_stop() { return TrainMsg{msg::JobStop{}}; }

asio::awaitable<std::vector<TrainMsg>> read_all(std::shared_ptr<transport::WsLink> link) {
  std::vector<TrainMsg> got;
  transport::Frames<TrainMsg> frames(std::move(link));
  while (auto m = co_await frames.next()) got.push_back(std::move(*m));
  co_return got;
}

void start_writer(const std::shared_ptr<transport::WsLink>& link,
                  std::unique_ptr<NodeOutbound> outbound) {
  asio::co_spawn(link->executor(), transport::write_loop(link, std::move(outbound), std::nullopt),
                 asio::detached);
}

TEST(TrainMsgLanes, ElevenTensorVariantsGoBulkEveryOtherControl) {
  const std::set<std::string_view> bulk = {
      "microbatch",         "gradient",          "replica_sync",
      "tie_weight",         "infer_activation",  "infer_activation_batch",
      "infer_token",        "infer_token_batch", "primitive_batch",
      "train_stream_batch", "primitive_working"};
  size_t n_bulk = 0;
  for (size_t tag = 0; tag < protocol::kTrainMsgVariantCount; ++tag) {
    const bool is_bulk = protocol::lane_of_tag(tag) == protocol::TrainMsgLane::kBulk;
    EXPECT_EQ(is_bulk, bulk.contains(protocol::kMessageTagNames[tag]))
        << protocol::kMessageTagNames[tag];
    n_bulk += is_bulk;
  }
  EXPECT_EQ(n_bulk, 11u);
  EXPECT_TRUE(is_bulk(microbatch(0)));
  EXPECT_FALSE(is_bulk(job_stop()));
  using Traits = transport::LinkTraits<TrainMsg>;
  EXPECT_EQ(Traits::lane(microbatch(0)), transport::Lane::kBulk);
  EXPECT_EQ(Traits::relay_class(microbatch(0)), transport::RelayClass::kMicrobatch);
  EXPECT_EQ(Traits::relay_class(TrainMsg{msg::InferTokenBatch{}}),
            transport::RelayClass::kInferToken);
  EXPECT_EQ(Traits::relay_class(job_stop()), transport::RelayClass::kOther);
  EXPECT_EQ(Traits::tag_name(job_stop()), "job_stop");
}

TEST(NodeTxQueues, ControlOvertakesAFullBulkLaneAndBulkIsNeverMovedToControl) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto [tx, outbound] = NodeTx::bounded(p.server->executor(), 4, 2);
  ASSERT_TRUE(tx.try_send(microbatch(1)));
  ASSERT_TRUE(tx.try_send(microbatch(2)));
  // The bulk lane is full; the empty control lane does not take a microbatch.
  auto refused = tx.try_send(microbatch(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, SendRefusal::kFull);
  EXPECT_EQ(refused.error().msg, microbatch(3));  // handed back whole
  ASSERT_TRUE(tx.try_send(job_stop()));
  start_writer(p.server, std::move(outbound));
  { auto last = std::move(tx); }  // frames already queued are still written
  auto got = run(ioc, read_all(p.client));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<TrainMsg>{job_stop(), microbatch(1), microbatch(2)}));
}

TEST(NodeTxQueues, WeakHandleNeverOutlivesTheLastStrongOne) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor());
  WeakNodeTx weak = tx.downgrade();
  {
    auto again = weak.upgrade();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->same_queues(tx));
    tx.tokenizer_chunk_in_flight().store(true);
    EXPECT_TRUE(weak.tokenizer_chunk_in_flight().load());  // one shared flag
  }
  { auto last = std::move(tx); }
  EXPECT_FALSE(weak.upgrade());
}

TEST(NodeTxQueues, ALaneThatIsFullAndClosedReportsClosed) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor(), 1, 1);
  ASSERT_TRUE(tx.try_send(job_stop()));
  auto full = tx.try_send(job_stop());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendRefusal::kFull);
  outbound.reset();  // the writer is gone
  auto closed = tx.try_send(job_stop());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, SendRefusal::kClosed);
}

// The mend: a lane holds at most its byte bound past its first frame, so one
// slow reader cannot pin 2048 large frames.
TEST(NodeTxQueues, QueuedBytesAreBoundedAsWellAsFrames) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto [tx, outbound] = NodeTx::bounded(p.server->executor(), 256, 2048, 1 << 20, 64 << 10);
  // One frame larger than the bound still goes into an empty lane.
  ASSERT_TRUE(tx.try_send(microbatch(1, 100 << 10)));
  auto r = tx.try_send(microbatch(2, 16));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendRefusal::kFull);
  ASSERT_TRUE(tx.try_send(job_stop()));  // the control lane has its own bound

  // A connection's default bounds: 64 MiB control, 256 MiB bulk.
  static_assert(transport::kControlLaneBytes == 64u << 20);
  static_assert(transport::kBulkLaneBytes == 256u << 20);

  start_writer(p.server, std::move(outbound));
  transport::Frames<TrainMsg> in(p.client);
  EXPECT_TRUE(run(ioc, in.next()));  // job_stop
  EXPECT_TRUE(run(ioc, in.next()));  // the large microbatch: the lane is empty again
  EXPECT_TRUE(tx.try_send(microbatch(3, 16)));
}

TEST(NodeTxQueues, ReservedSlotCountsAgainstCapacityUntilUsedOrDropped) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor(), 2, 2);
  auto a = tx.try_reserve_control();
  ASSERT_TRUE(a);
  {
    auto b = tx.try_reserve_control();
    ASSERT_TRUE(b);
    EXPECT_EQ(tx.try_reserve_control().error(), transport::PushResult::kFull);
    EXPECT_FALSE(tx.try_send(job_stop()));
  }  // b dropped unused: its slot comes back
  EXPECT_TRUE(tx.try_send(job_stop()));
  auto f = transport::encode_frame(job_stop());
  ASSERT_TRUE(f);
  std::move(*a).push(std::move(*f));
  EXPECT_EQ(tx.queued_frames(), 2u);
}

TEST(NodeTxQueues, SendWaitsForRoomAndKeepsLaneOrder) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto [tx, outbound] = NodeTx::bounded(p.server->executor(), 1, 1);
  ASSERT_TRUE(tx.try_send(TrainMsg{msg::JobStop{}}));
  bool sent = false;
  asio::co_spawn(
      ioc,
      [&, tx = tx]() -> asio::awaitable<void> {
        auto r = co_await tx.send(TrainMsg{msg::CoordinatorDraining{}});
        sent = r.has_value();
      },
      asio::detached);
  drive(
      ioc, [] { return false; }, 50ms);
  EXPECT_FALSE(sent);  // the control lane is full and nobody drains it
  start_writer(p.server, std::move(outbound));
  ASSERT_TRUE(drive(ioc, [&] { return sent; }));
  { auto last = std::move(tx); }
  auto got = run(ioc, read_all(p.client));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].tag(), "job_stop");
  EXPECT_EQ((*got)[1].tag(), "coordinator_draining");
}

TEST(NodeTxQueues, AWaitingSendEndsUnderTheCallersTimeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor(), 1, 1);
  ASSERT_TRUE(tx.try_send(job_stop()));
  auto timed = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (tx.send(TrainMsg{msg::CoordinatorDraining{}}) ||
                       timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;  // the timer won: not sent
  };
  auto timed_out = run(ioc, timed());
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(*timed_out);
  EXPECT_EQ(tx.queued_frames(), 1u);
  // The lane works on: once a frame leaves, a waiting send gets through.
  bool sent = false;
  asio::co_spawn(
      ioc,
      [&, tx = tx]() -> asio::awaitable<void> {
        sent = (co_await tx.send(TrainMsg{msg::CoordinatorDraining{}})).has_value();
      },
      asio::detached);
  drive(
      ioc, [] { return false; }, 20ms);
  EXPECT_FALSE(sent);
  auto first = run(ioc, outbound->recv());
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(drive(ioc, [&] { return sent; }));
}

TEST(NodeTxQueues, SendOnAClosedConnectionHandsTheFrameBack) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor(), 1, 1);
  outbound.reset();
  auto r = run(ioc, tx.send(job_stop()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().reason, SendRefusal::kClosed);
}

TEST(NodeTxQueues, WriterClearsTheChunkFlagOnlyAfterAServedChunk) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto [tx, outbound] = NodeTx::bounded(p.server->executor());
  auto& flag = tx.tokenizer_chunk_in_flight();
  // A fetch handler claims the connection's one chunk...
  EXPECT_FALSE(flag.exchange(true));
  // ...so a second fetch before the chunk is written finds it taken (Busy).
  EXPECT_TRUE(flag.exchange(true));
  msg::BaseTokenizerChunk refused;
  refused.payload.refusal = protocol::BaseTokenizerRefusal::kBusy;
  ASSERT_TRUE(tx.try_send(TrainMsg{refused}));
  msg::BaseTokenizerChunk served;
  served.payload.bytes = {1, 2, 3};
  served.payload.total = 3;
  ASSERT_TRUE(tx.try_send(TrainMsg{served}));
  start_writer(p.server, std::move(outbound));
  transport::Frames<TrainMsg> in(p.client);
  ASSERT_TRUE(run(ioc, in.next()));  // the refusal: writing it clears nothing
  ASSERT_TRUE(run(ioc, in.next()));  // the served chunk
  ASSERT_TRUE(drive(ioc, [&] { return !flag.load(); }));
  EXPECT_FALSE(flag.exchange(true));  // the next fetch is served
}

}  // namespace
}  // namespace quorvane::coordinator
