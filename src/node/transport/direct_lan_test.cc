#include "node/transport/direct_lan.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "node/transport/coordinator_script.h"
#include "node/transport/test_support.h"
#include "node/transport/transport.h"
#include "transport/ws_stream.h"

namespace quorvane::node {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One direct client: dials with an optional bearer token, sends frames and
// collects what the node answers.
struct Client {
  std::shared_ptr<transport::WsLink> link;
  std::vector<protocol::TrainMsg> got;
  bool ended = false;
  bool refused = false;
};

struct DirectLanTest : ::testing::Test {
  asio::io_context ioc;
  ScriptedCoordinator coord{ioc};
  std::unique_ptr<Transport> node_t;
  std::shared_ptr<IssuedTokens> creds = std::make_shared<IssuedTokens>();
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  void SetUp() override {
    node_t = coord.connect();
    ASSERT_TRUE(node_t);
    creds->issue("token-a");
    creds->issue("token-b");
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          co_await accept_clients(acceptor, node_t->direct_serving_handle(job(1)), creds, admission,
                                  clock);
          listener_ended = true;
        },
        asio::detached);
  }
  // Every client leaves, then the listener stops, so no task is left waiting.
  void TearDown() override {
    for (auto& c : clients) {
      if (!c->link || c->ended) continue;
      asio::co_spawn(c->link->executor(), c->link->close(), asio::detached);
    }
    EXPECT_TRUE(drive(ioc, [&] { return admission->in_use == 0; }));
    acceptor.close();
    EXPECT_TRUE(drive(ioc, [&] { return listener_ended; }));
    node_t.reset();
    settle(ioc);
  }
  bool listener_ended = false;
  std::vector<std::shared_ptr<Client>> clients;

  std::shared_ptr<Client> dial(std::string token) {
    return dial_at(acceptor.local_endpoint(), token);
  }
  std::shared_ptr<Client> dial_at(tcp::endpoint at, std::string token) {
    auto c = std::make_shared<Client>();
    bool done = false;
    asio::co_spawn(
        ioc,
        [&, c, at, token]() -> asio::awaitable<void> {
          tcp::socket sock(asio::make_strand(ioc));
          co_await sock.async_connect(at, asio::use_awaitable);
          transport::internal::PlainWs ws(beast::tcp_stream(std::move(sock)));
          transport::internal::apply_link_options(ws);
          if (!token.empty()) {
            ws.set_option(beast::websocket::stream_base::decorator(
                [token](beast::websocket::request_type& req) {
                  req.set(beast::http::field::authorization, "Bearer " + token);
                }));
          }
          auto [ec] =
              co_await ws.async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
          if (ec) {
            c->refused = true;
            done = true;
            co_return;
          }
          c->link = transport::internal::adopt(std::move(ws));
          done = true;
          for (;;) {
            auto p = co_await c->link->read_next();
            if (!p) break;
            if (auto m = protocol::TrainMsg::decode(*p)) c->got.push_back(std::move(*m));
          }
          c->ended = true;
        },
        asio::detached);
    drive(ioc, [&] { return done; });
    clients.push_back(c);
    return c;
  }
  void send(Client& c, const protocol::TrainMsg& m) {
    bool done = false;
    asio::co_spawn(
        c.link->executor(),
        [&]() -> asio::awaitable<void> {
          co_await c.link->write_binary(*m.encode());
          done = true;
        },
        asio::detached);
    drive(ioc, [&] { return done; });
  }
  std::optional<protocol::TrainMsg> node_recv() {
    std::optional<std::optional<protocol::TrainMsg>> out;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out = co_await node_t->recv(); }, asio::detached);
    drive(
        ioc, [&] { return out.has_value(); }, 2000ms);
    return out ? std::move(*out) : std::nullopt;
  }
};

protocol::TrainMsg request_msg(uint8_t id, uint8_t j = 9) {
  protocol::InferRequest r;
  r.job_id = job(j);
  r.epoch = 4;
  r.request_id = request(id);
  return msg::InferRequest{r};
}
protocol::TrainMsg cancel_msg(uint8_t id) {
  protocol::InferCancel c;
  c.request_id = request(id);
  return msg::InferCancel{c};
}

TEST_F(DirectLanTest, ClientsWithoutAnIssuedCredentialAreRefused) {
  EXPECT_TRUE(dial("")->refused);
  EXPECT_TRUE(dial("token-z")->refused);
  creds->revoke("token-b");
  EXPECT_TRUE(dial("token-b")->refused);
  auto ok = dial("token-a");
  EXPECT_FALSE(ok->refused);
  ASSERT_TRUE(ok->link);
}

TEST_F(DirectLanTest, RequestsReachTheNodeAndRepliesReturnToTheirClient) {
  auto a = dial("token-a");
  ASSERT_TRUE(a->link);
  send(*a, request_msg(5));
  auto in = node_recv();
  ASSERT_TRUE(in);
  const auto& req = std::get<msg::InferRequest>(*in).payload;
  EXPECT_EQ(req.job_id, job(1));  // the served job, whatever the client wrote
  protocol::InferStreamChunk chunk;
  chunk.request_id = request(5);
  ASSERT_TRUE(node_t->send(msg::InferStreamChunk{chunk}).has_value());
  ASSERT_TRUE(node_t->send(infer_result(5)).has_value());
  ASSERT_TRUE(drive(ioc, [&] { return a->got.size() == 2; }));
  EXPECT_EQ(a->got[0].tag(), "infer_stream_chunk");
  EXPECT_EQ(a->got[1].tag(), "infer_result");
  settle(ioc);
  EXPECT_TRUE(coord.received.empty());  // nothing went through the coordinator
}

TEST_F(DirectLanTest, AClientCanNeitherCancelNorTakeOverAnothersRequest) {
  LogCapture logs;
  auto a = dial("token-a");
  auto b = dial("token-b");
  ASSERT_TRUE(a->link && b->link);
  send(*a, request_msg(5));
  ASSERT_TRUE(node_recv());
  send(*b, cancel_msg(5));
  // Control frames from a client never reach the node either.
  send(*b, msg::AttestChallenge{});
  send(*b, msg::MeshAssign{});
  ASSERT_TRUE(drive(ioc, [&] {
    return logs.count(spdlog::level::warn, "direct-LAN client sent an unexpected frame") == 2;
  }));
  EXPECT_EQ(logs.count(spdlog::level::warn, "cancelled a request it does not own"), 1u);
  // B reusing A's request id ends B's bridge; A keeps its request.
  send(*b, request_msg(5));
  ASSERT_TRUE(drive(ioc, [&] { return b->ended; }));
  ASSERT_TRUE(node_t->send(infer_result(5)).has_value());
  ASSERT_TRUE(drive(ioc, [&] { return a->got.size() == 1; }));
  EXPECT_TRUE(b->got.empty());
  EXPECT_EQ(node_t->budget()->usage().ordered_frames, 0u);
  // A's own cancel is delivered.
  send(*a, request_msg(6));
  ASSERT_TRUE(node_recv());
  send(*a, cancel_msg(6));
  auto c = node_recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag(), "infer_cancel");
}

TEST_F(DirectLanTest, AClientCannotTakeOverTheCoordinatorsRequests) {
  // The coordinator's request 7 (served job) and request 8 (another job) are in flight.
  protocol::TrainMsg from_coord = request_msg(7, 1);
  coord.send(from_coord);
  ASSERT_TRUE(node_recv());
  coord.send(request_msg(8, 2));
  ASSERT_TRUE(node_recv());
  auto a = dial("token-a");
  ASSERT_TRUE(a->link);
  send(*a, request_msg(7));
  ASSERT_TRUE(drive(ioc, [&] { return a->ended; }));
  // The node's reply still goes to the coordinator.
  ASSERT_TRUE(node_t->send(infer_result(7)).has_value());
  ASSERT_TRUE(drive(ioc, [&] { return coord.received.size() == 1; }));
  EXPECT_EQ(coord.received[0].tag(), "infer_result");
  EXPECT_TRUE(a->got.empty());
  // Once answered the id is free; a stopped job's requests are forgotten.
  auto b = dial("token-b");
  ASSERT_TRUE(b->link);
  send(*b, request_msg(7));
  ASSERT_TRUE(node_recv());
  coord.send(job_stop(2));
  ASSERT_TRUE(node_recv());
  send(*b, request_msg(8));
  ASSERT_TRUE(node_recv());
  EXPECT_FALSE(b->ended);
}

TEST_F(DirectLanTest, TheThirtyThirdRequestInFlightIsRefusedWithAStageFault) {
  auto a = dial("token-a");
  ASSERT_TRUE(a->link);
  for (uint8_t i = 1; i <= 33; ++i) send(*a, request_msg(i));
  ASSERT_TRUE(drive(ioc, [&] { return a->got.size() == 1; }));
  const auto& abort = std::get<msg::InferAbort>(a->got[0]).payload;
  EXPECT_EQ(abort.request_id, request(33));
  EXPECT_EQ(abort.job_id, job(9));
  EXPECT_EQ(abort.epoch, 4u);
  EXPECT_EQ(abort.src_stage, 0u);
  EXPECT_EQ(abort.reason, protocol::InferAbortReason::kStageFault);
  // One finishes; a new request is accepted.
  ASSERT_TRUE(node_t->send(infer_result(1)).has_value());
  ASSERT_TRUE(drive(ioc, [&] { return a->got.size() == 2; }));
  send(*a, request_msg(34));
  settle(ioc);
  EXPECT_EQ(a->got.size(), 2u);
}

TEST_F(DirectLanTest, TheNinthConcurrentClientIsClosedAndCounted) {
  LogCapture logs;
  constexpr std::string_view kCap = "direct-LAN listener at its connection cap";
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(dial("token-a"));
    ASSERT_TRUE(clients.back()->link) << i;
  }
  auto ninth = dial("token-a");
  EXPECT_TRUE(ninth->refused);
  EXPECT_EQ(admission->refused.load(), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, kCap), 1u);
  // Refusals within ten seconds of the warning are counted, not logged.
  clock->advance(2s);
  EXPECT_TRUE(dial("token-a")->refused);
  EXPECT_EQ(admission->refused.load(), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, kCap), 1u);
  clock->advance(8s);
  EXPECT_TRUE(dial("token-a")->refused);
  EXPECT_EQ(admission->refused.load(), 3u);
  EXPECT_EQ(logs.count(spdlog::level::warn, kCap), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "refused=3"), 1u);
  // A client that leaves frees its permit for the next one.
  asio::co_spawn(clients[0]->link->executor(), clients[0]->link->close(), asio::detached);
  ASSERT_TRUE(drive(ioc, [&] { return admission->in_use == 7; }));
  auto next = dial("token-a");
  EXPECT_FALSE(next->refused);
  EXPECT_TRUE(next->link);
}

TEST_F(DirectLanTest, AClientThatNeverCompletesItsHandshakeIsDroppedAtTheDeadline) {
  LogCapture logs;
  admission->handshake_deadline = 100ms;
  tcp::socket silent(ioc);
  silent.connect(acceptor.local_endpoint());
  ASSERT_TRUE(drive(
      ioc, [&] { return logs.count(spdlog::level::warn, "direct-LAN client bridge ended") == 1; }));
  EXPECT_EQ(logs.count(spdlog::level::warn, "handshake timed out"), 1u);
  ASSERT_TRUE(drive(ioc, [&] { return admission->in_use == 0; }));
}

TEST_F(DirectLanTest, TheListenerEndingAbortsEveryRunningBridge) {
  auto a = dial("token-a");
  ASSERT_TRUE(a->link);
  send(*a, request_msg(5));
  ASSERT_TRUE(node_recv());
  // A second client still in its handshake (the deadline is ten seconds).
  tcp::socket silent(ioc);
  silent.connect(acceptor.local_endpoint());
  ASSERT_TRUE(drive(ioc, [&] { return admission->in_use == 2; }));
  acceptor.close();
  ASSERT_TRUE(drive(ioc, [&] { return listener_ended; }));
  ASSERT_TRUE(drive(
      ioc, [&] { return a->ended && admission->in_use == 0; }, 2000ms));
  // The aborted client's request is no longer routed to it.
  ASSERT_TRUE(node_t->send(infer_result(5)).has_value());
  settle(ioc);
  EXPECT_TRUE(a->got.empty());
}

TEST(DirectAcceptErrors, ResetsAreIgnoredSystemErrorsPauseWithDoublingBackOffOthersAreFatal) {
  LogCapture logs;
  asio::io_context ioc;
  std::vector<std::chrono::milliseconds> pauses;
  auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    pauses.push_back(d);
    co_return;
  };
  auto run = [&](boost::system::error_code ec, std::chrono::milliseconds& backoff) {
    std::optional<std::optional<std::string>> out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> { out = co_await after_accept_error(ec, backoff, pause); },
        asio::detached);
    drive(ioc, [&] { return out.has_value(); });
    return out.value();
  };
  std::chrono::milliseconds backoff{10};
  for (auto ec :
       {asio::error::connection_reset, asio::error::connection_aborted, asio::error::interrupted}) {
    EXPECT_EQ(run(make_error_code(ec), backoff), std::nullopt);
  }
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(backoff, 10ms);
  EXPECT_EQ(logs.count(spdlog::level::warn, "direct-LAN accept failed"), 0u);

  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(run(make_error_code(asio::error::no_descriptors), backoff), std::nullopt);
  }
  const std::vector<std::chrono::milliseconds> want{10ms,  20ms,  40ms,   80ms,  160ms,
                                                    320ms, 640ms, 1000ms, 1000ms};
  EXPECT_EQ(pauses, want);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "direct-LAN accept failed — pausing; the bridges run "
                       "on (#3183)"),
            9u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "pause=10ms"), 1u);

  auto fatal = run(make_error_code(asio::error::eof), backoff);
  ASSERT_TRUE(fatal);
  EXPECT_TRUE(fatal->starts_with("direct-LAN accept: ")) << *fatal;
  EXPECT_EQ(pauses.size(), 9u);
}

TEST_F(DirectLanTest, RunDirectListenerBindsLogsAndServesUntilCancelled) {
  LogCapture logs;
  auto run = [&](std::string addr, asio::cancellation_signal* cancel) {
    auto out = std::make_shared<std::optional<std::string>>();
    // Arguments, not captures: the coroutine outlives this lambda.
    auto task = [](std::string at, DirectServingHandle h, std::shared_ptr<IssuedTokens> c,
                   std::shared_ptr<std::optional<std::string>> o) -> asio::awaitable<void> {
      *o = co_await run_direct_listener(at, std::move(h), std::move(c));
    };
    if (cancel) {
      asio::co_spawn(ioc, task(addr, node_t->direct_serving_handle(job(1)), creds, out),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(ioc, task(addr, node_t->direct_serving_handle(job(1)), creds, out),
                     asio::detached);
    }
    return out;
  };
  const auto taken = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto busy = run(taken, nullptr);
  ASSERT_TRUE(drive(ioc, [&] { return busy->has_value(); }));
  EXPECT_TRUE((*busy)->starts_with("bind direct-LAN listener " + taken + ": ")) << **busy;
  for (std::string bad : {"nonsense", "127.0.0.1:http", "300.1.1.1:80", "127.0.0.1:70000"}) {
    auto r = run(bad, nullptr);
    ASSERT_TRUE(drive(ioc, [&] { return r->has_value(); }));
    EXPECT_TRUE((*r)->starts_with("bind direct-LAN listener " + bad + ": ")) << **r;
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "listener up"), 0u);

  // A free port: bind one, note it and let it go.
  uint16_t port = 0;
  {
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const auto addr = "127.0.0.1:" + std::to_string(port);
  asio::cancellation_signal cancel;
  auto served = run(addr, &cancel);
  ASSERT_TRUE(drive(ioc, [&] {
    return logs.count(spdlog::level::info,
                      "node direct-LAN serving listener up (#281) — inference bytes off the "
                      "relay addr=" +
                          addr + " max_connections=8 handshake_deadline_secs=10") == 1;
  }));
  auto a = dial_at(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), "token-a");
  ASSERT_TRUE(a->link);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(drive(ioc, [&] { return served->has_value() && a->ended; }));
  EXPECT_TRUE((*served)->starts_with("direct-LAN accept: ")) << **served;
}

}  // namespace
}  // namespace quorvane::node
