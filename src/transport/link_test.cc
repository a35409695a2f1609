// The link's writer, queues and reader over real loopback sockets.
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cmath>

#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"
#include "transport/ws_stream.h"

namespace quorvane::transport {
namespace {

using namespace testing;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Reads everything the peer sends until the stream ends.
asio::awaitable<std::vector<TestMsg>> read_all(std::shared_ptr<WsLink> link) {
  std::vector<TestMsg> got;
  Frames<TestMsg> frames(std::move(link));
  while (auto m = co_await frames.next()) got.push_back(std::move(*m));
  co_return got;
}

Blob blob(uint64_t seq, size_t n = 16) { return Blob{seq, std::vector<uint8_t>(n, uint8_t(seq))}; }

// Starts the writer of `link` on a fresh pair of queues and hands back the
// sending side.
template <class Tx>
Tx start_writer(const std::shared_ptr<WsLink>& link) {
  auto [tx, outbound] = Tx::bounded(link->executor());
  asio::co_spawn(link->executor(), write_loop(link, std::move(outbound), std::nullopt),
                 asio::detached);
  return std::move(tx);
}

TEST(LinkWriter, WritesControlBeforeBulkThenEverythingLeftThenClose) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto [tx, outbound] = NodeTx<TestMsg>::bounded(p.server->executor());
  auto meter = RelayMeter();
  // Queued before the writer starts: bulk first, then control.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(blob(i)));
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(Hello{i}));
  asio::co_spawn(p.server->executor(), write_loop(p.server, std::move(outbound), meter),
                 asio::detached);
  {
    auto drop = std::move(tx);  // the last sender goes away with frames still queued
  }
  auto got = run(ioc, read_all(p.client));
  ASSERT_TRUE(got);
  std::vector<TestMsg> want = {Hello{0}, Hello{1}, Hello{2}, blob(0), blob(1), blob(2)};
  EXPECT_EQ(*got, want);  // and the stream ended: the Close frame followed them

  const uint64_t blob_len = wire::encoded_len(TestMsg(blob(0)));
  const uint64_t hello_len = wire::encoded_len(TestMsg(Hello{0}));
  const RelayBytes m = meter.snapshot();
  EXPECT_EQ(m.gradient_bytes, 3 * blob_len);
  EXPECT_EQ(m.other_bytes, 3 * hello_len);
  EXPECT_EQ(m.total_bytes, m.gradient_bytes + m.other_bytes);
}

TEST(LinkWriter, BulkKeepsFlowingAfterTheControlLaneIsIdle) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto tx = start_writer<NodeTx<TestMsg>>(p.server);
  Inbound<TestMsg> in(p.client);
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(tx.try_send(blob(i)));
    auto item = run(ioc, in.next());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(std::get<TestMsg>(**item), TestMsg(blob(i)));
  }
}

TEST(LinkWriter, FailedWriteClosesTheQueueWithoutALogLine) {
  asio::io_context ioc;
  LogCapture logs;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto [tx, outbound] = NodeTx<TestMsg>::bounded(p.server->executor());
  bool writer_done = false;
  asio::co_spawn(p.server->executor(), write_loop(p.server, std::move(outbound), std::nullopt),
                 [&](std::exception_ptr) { writer_done = true; });
  // The peer vanishes without a closing handshake: writes soon fail.
  ::shutdown(p.client->native_handle(), SHUT_RDWR);
  p.client.reset();
  std::optional<SendRefusal> refusal;
  drive(ioc, [&] {
    if (auto r = tx.try_send(blob(1, 64 << 10)); !r) {
      if (r.error().reason == SendRefusal::kClosed) refusal = SendRefusal::kClosed;
    }
    return refusal.has_value() && writer_done;
  });
  ASSERT_EQ(refusal, SendRefusal::kClosed);
  EXPECT_TRUE(writer_done);
  EXPECT_TRUE(logs.find(spdlog::level::err, "").empty());
  EXPECT_TRUE(logs.find(spdlog::level::warn, "").empty());
}

TEST(LinkWriter, TokenizerFlagClearsOnlyAfterAChunkWithoutRefusalIsWritten) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto tx = start_writer<NodeTx<TestMsg>>(p.server);
  Inbound<TestMsg> in(p.client);
  tx.tokenizer_chunk_in_flight().store(true);
  ASSERT_TRUE(tx.try_send(Chunk{"busy"}));
  ASSERT_TRUE(run(ioc, in.next()));
  EXPECT_TRUE(tx.tokenizer_chunk_in_flight().load());
  ASSERT_TRUE(tx.try_send(Chunk{}));
  ASSERT_TRUE(run(ioc, in.next()));
  drive(
      ioc, [&] { return !tx.tokenizer_chunk_in_flight().load(); }, 1000ms);
  EXPECT_FALSE(tx.tokenizer_chunk_in_flight().load());
}

TEST(LinkQueues, RefusalsHandTheMessageBack) {
  asio::io_context ioc;
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    size_t control_cap;
    bool drop_receiver;
    TestMsg msg;
    SendRefusal want;
  };
  const Case cases[] = {
      {"full control lane", 0, false, Hello{7}, SendRefusal::kFull},
      {"closed beats full", 0, true, Hello{7}, SendRefusal::kClosed},
      {"closed lane", 4, true, Hello{7}, SendRefusal::kClosed},
      {"not encodable", 4, false, Reading{nan}, SendRefusal::kEncode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, outbound] = NodeTx<TestMsg>::bounded(ioc.get_executor(), c.control_cap, 4);
    if (c.drop_receiver) outbound.reset();
    auto r = tx.try_send(c.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.want);
    if (c.want == SendRefusal::kEncode) {
      ASSERT_TRUE(r.error().error);
      EXPECT_EQ(r.error().error->message(), wire::msg::kNanWrite);
      EXPECT_TRUE(std::isnan(std::get<Reading>(r.error().msg).value));
    } else {
      EXPECT_EQ(r.error().msg, c.msg);
    }
    EXPECT_EQ(tx.lagging(), c.want == SendRefusal::kFull && !c.drop_receiver);
  }
}

TEST(LinkQueues, EncodeFailureLeavesTheLinkUpForTheNextMessage) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto tx = start_writer<LinkTx<TestMsg>>(p.server);
  EXPECT_FALSE(tx.try_send(Reading{std::nanf("")}));
  ASSERT_TRUE(tx.try_send(Reading{1.5f}));
  Inbound<TestMsg> in(p.client);
  auto item = run(ioc, in.next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(std::get<TestMsg>(**item), TestMsg(Reading{1.5f}));
}

TEST(LinkQueues, ALaggingLinkIsBoundedByBytesAndRecoversWhenDrained) {
  asio::io_context ioc;
  LogCapture logs;
  const size_t frame = wire::encoded_len(TestMsg(blob(0, 900)));
  auto [tx, outbound] = LinkTx<TestMsg>::bounded(ioc.get_executor(), 100, frame + 100);
  ASSERT_TRUE(tx.try_send(blob(0, 900)));
  auto r = tx.try_send(blob(1, 900));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendRefusal::kFull);
  EXPECT_TRUE(tx.lagging());
  EXPECT_FALSE(tx.try_send(blob(2, 900)));
  EXPECT_EQ(logs.find(spdlog::level::warn, "ws link lagging").size(), 1u);  // once per episode
  // The writer takes the queued frame: the lane is empty and open again, and
  // a frame larger than the whole byte budget still passes on its own.
  auto f = run(ioc, outbound->recv());
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE(tx.lagging());
  EXPECT_TRUE(tx.try_send(blob(3, 4 * frame)));
}

TEST(LinkQueues, ASteadyControlFlowHoldsBulkBack) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx<TestMsg>::bounded(ioc.get_executor(), 8, 8);
  ASSERT_TRUE(tx.try_send(blob(0)));
  std::vector<std::string_view> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.try_send(Hello{uint64_t(i)}));
    auto f = run(ioc, outbound->recv());
    ASSERT_TRUE(f && *f);
    order.push_back((*f)->tag);
  }
  auto f = run(ioc, outbound->recv());
  ASSERT_TRUE(f && *f);
  order.push_back((*f)->tag);
  EXPECT_EQ(order,
            (std::vector<std::string_view>{"hello", "hello", "hello", "hello", "hello", "blob"}));
}

// A raw Beast client as the peer, so the test controls frame kinds exactly.
struct RawPeer {
  std::shared_ptr<WsLink> server;
  std::unique_ptr<internal::PlainWs> ws;
};

RawPeer raw_peer(asio::io_context& ioc) {
  Listener l(ioc);
  RawPeer p;
  accept_one(ioc, l, p.server);
  bool client_done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto ws = std::make_unique<internal::PlainWs>(ioc);
        co_await beast::get_lowest_layer(*ws).async_connect(l.acceptor.local_endpoint(),
                                                            asio::use_awaitable);
        co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
        ws->auto_fragment(false);
        p.ws = std::move(ws);
        client_done = true;
      },
      asio::detached);
  drive(ioc, [&] { return p.server && client_done; });
  return p;
}

std::vector<uint8_t> enc(const TestMsg& m) { return *wire::encode(m); }

TEST(LinkReader, UndecodablePayloadsAreReportedWithTheirCause) {
  asio::io_context ioc;
  auto p = raw_peer(ioc);
  ASSERT_TRUE(p.server && p.ws);
  auto valid_plus_one = enc(Hello{5});
  valid_plus_one.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::string cause;
  };
  const Case cases[] = {
      {"empty payload", {}, std::string(wire::msg::kShortInput)},
      {"tag beyond the last variant", {9, 0, 0}, wire::msg::bad_tag(9)},
      {"trailing byte", valid_plus_one, std::string(wire::msg::kTrailingBytes)},
      {"short record", {0, 1, 2}, std::string(wire::msg::kShortInput)},
  };
  Inbound<TestMsg> in(p.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.ws->binary(true);
    p.ws->write(asio::buffer(c.payload));
    auto item = run(ioc, in.next());
    ASSERT_TRUE(item && *item);
    auto* u = std::get_if<Undecodable>(&**item);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->error.message(), c.cause);
    EXPECT_EQ(u->bytes, c.payload.size());
  }
  // The stream is still open: the next valid message arrives.
  p.ws->write(asio::buffer(enc(Hello{6})));
  auto item = run(ioc, in.next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(std::get<TestMsg>(**item), TestMsg(Hello{6}));
}

TEST(LinkReader, SkipsTextAnswersPingsJoinsFragmentsAndDropsUndecodable) {
  asio::io_context ioc;
  LogCapture logs;
  auto p = raw_peer(ioc);
  ASSERT_TRUE(p.server && p.ws);
  bool pong = false;
  p.ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong && payload == "are-you-there") pong = true;
  });
  p.ws->binary(true);
  p.ws->write(asio::buffer(enc(Hello{1})));
  p.ws->text(true);
  p.ws->write(asio::buffer(std::string("{\"hello\":{\"seq\":2}}")));
  p.ws->ping("are-you-there");
  p.ws->binary(true);
  p.ws->write(asio::buffer(std::vector<uint8_t>{42}));  // undecodable: dropped by Frames
  const auto big = enc(blob(3, 3000));
  p.ws->write_some(false, asio::buffer(big.data(), 1000));
  p.ws->write_some(false, asio::buffer(big.data() + 1000, 1000));
  p.ws->write_some(true, asio::buffer(big.data() + 2000, big.size() - 2000));

  Frames<TestMsg> frames(p.server);
  auto a = run(ioc, frames.next());
  auto b = run(ioc, frames.next());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, TestMsg(Hello{1}));
  EXPECT_EQ(**b, TestMsg(blob(3, 3000)));
  EXPECT_EQ(logs.find(spdlog::level::debug, "unexpected text frame").size(), 1u);
  EXPECT_EQ(logs.find(spdlog::level::debug, "decode TrainMsg").size(), 1u);

  // The pong went out during the reads; the peer sees it on its next read.
  beast::flat_buffer buf;
  bool peer_done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto r = co_await p.ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)r;
        peer_done = true;
      },
      asio::detached);
  drive(
      ioc, [&] { return pong; }, 2000ms);
  EXPECT_TRUE(pong);
  beast::get_lowest_layer(*p.ws).socket().close();
  drive(
      ioc, [&] { return peer_done; }, 1000ms);
  EXPECT_TRUE(peer_done);
}

TEST(LinkReader, OversizedMessageEndsTheStreamWithOneWarning) {
  asio::io_context ioc;
  LogCapture logs;
  auto p = raw_peer(ioc);
  ASSERT_TRUE(p.server && p.ws);
  std::vector<uint8_t> huge(kMaxMessageBytes + 1, 0);
  bool sent = false;
  p.ws->binary(true);
  p.ws->async_write(asio::buffer(huge), [&](beast::error_code, size_t) { sent = true; });
  Inbound<TestMsg> in(p.server);
  auto item = run(ioc, in.next(), 10000ms);
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
  EXPECT_EQ(logs.find(spdlog::level::warn, "ws read").size(), 1u);
  auto again = run(ioc, in.next());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  drive(
      ioc, [&] { return sent; }, 2000ms);
}

TEST(LinkReader, CloseEndsTheStreamQuietlyAndNothingAfterItIsRead) {
  asio::io_context ioc;
  LogCapture logs;
  auto p = raw_peer(ioc);
  ASSERT_TRUE(p.server && p.ws);
  p.ws->binary(true);
  p.ws->write(asio::buffer(enc(Hello{1})));
  bool closed = false;
  p.ws->async_close(websocket::close_code::normal, [&](beast::error_code) { closed = true; });
  Frames<TestMsg> frames(p.server);
  auto a = run(ioc, frames.next());
  auto end = run(ioc, frames.next());
  ASSERT_TRUE(a && *a && end);
  EXPECT_FALSE(*end);
  drive(
      ioc, [&] { return closed; }, 2000ms);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(logs.find(spdlog::level::warn, "").empty());
}

TEST(LinkReader, ShrinksItsBufferAfterALargeMessage) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  auto tx = start_writer<LinkTx<TestMsg>>(p.client);
  ASSERT_TRUE(tx.try_send(blob(1, 8 << 20)));
  ASSERT_TRUE(tx.try_send(blob(2, 8 << 20)));
  ASSERT_TRUE(tx.try_send(Hello{3}));
  ASSERT_TRUE(tx.try_send(Hello{4}));
  std::vector<size_t> capacity;
  for (int i = 0; i < 4; ++i) {
    auto m = run(ioc, p.server->read_next());
    ASSERT_TRUE(m && *m);
    capacity.push_back(p.server->read_buffer_capacity());
  }
  // Kept while large messages keep coming, given back once a small one has
  // been consumed.
  EXPECT_GT(capacity[0], 8u << 20);
  EXPECT_GT(capacity[1], 8u << 20);
  EXPECT_LE(capacity[3], kReadBufferBytes);
}

}  // namespace
}  // namespace quorvane::transport
