#include "coordinator/dispatch/node_link.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "coordinator/dispatch/dispatch.h"
#include "coordinator/dispatch/dispatch_log.h"
#include "coordinator/supervise/panic_counters.h"
#include "transport/inbound.h"
#include "transport/write_loop.h"
#include "transport/ws_link.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::TrainMsg;

// Ends reads and writes on the socket; the link then sees its end.
void shut(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

struct WriterEnd {
  explicit WriterEnd(asio::any_io_executor ex)
      : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
  bool ended = false;
  asio::steady_timer timer;
  // Bound to the writer: lives as long as the writer's completion handler.
  asio::cancellation_signal abort;
};

// The read loop and close path of a connection whose handshake is done; runs
// on the link's strand.
asio::awaitable<void> serve_connection(std::shared_ptr<transport::WsLink> link, std::string peer,
                                       DispatchHost& host) {
  const StopSignal stop = host.stop_signal();
  auto ex = link->executor();
  // The subscription ends before the link can close its socket.
  StopFanout::Subscription on_stop =
      host.stop_fanout().subscribe([fd = link->native_handle()] { shut(fd); });

  dispatch_log().info("node connected peer={}", peer);
  auto [tx, outbound] = NodeTx::bounded(ex, 256, 2048);
  // The writer's end, marked on this strand.
  auto writer_done = std::make_shared<WriterEnd>(ex);
  asio::co_spawn(
      ex, transport::write_loop(link, std::move(outbound), host.relay_meter()),
      asio::bind_cancellation_slot(writer_done->abort.slot(), [writer_done](std::exception_ptr) {
        writer_done->ended = true;
        writer_done->timer.cancel();
      }));

  auto ctx = std::make_unique<ConnContext>(ConnContext{peer, std::move(tx), {}, {}});
  transport::Inbound<TrainMsg> inbound(link);
  bool seen_first_frame = false;

  for (;;) {
    auto item = co_await inbound.next();
    if (stop.is_fired() || !item) break;
    if (auto* bad = std::get_if<transport::Undecodable>(&*item)) {
      if (seen_first_frame) {
        dispatch_log().debug("undecodable frame dropped peer={} error={} bytes={}", peer,
                             bad->error.message(), bad->bytes);
        continue;
      }
      dispatch_log().warn(
          "undecodable first frame — sending typed VersionReject, then closing peer={} error={} "
          "bytes={}",
          peer, bad->error.message(), bad->bytes);
      TrainMsg reject{protocol::msg::VersionReject{
          {kProtocolVersion, 0, host.join_settings().first_required_hash()}}};
      (void)co_await ctx->tx.send(std::move(reject));
      // Give the writer time to deliver the refusal before the socket closes.
      asio::steady_timer drain(ex, kRejectDrain);
      drain.async_wait([fd = link->native_handle()](boost::system::error_code ec) {
        if (!ec) shut(fd);
      });
      while (!stop.is_fired() && co_await inbound.next()) {
      }
      drain.cancel();
      break;
    }
    seen_first_frame = true;
    TrainMsg msg = std::move(std::get<TrainMsg>(*item));
    const size_t tag = msg.index();
    if (tag == protocol::msg::ThresholdReleaseRequest::kTag ||
        tag == protocol::msg::TrainStreamPrepared::kTag) {
      // Only an admitted node's; unadmitted ones are dropped without a word.
      if (ctx->bound_node) (void)not_yet_handled(msg, *ctx);
      continue;
    }
    auto r = co_await dispatch_message(host, std::move(msg), *ctx);
    if (!r) {
      dispatch_log().warn("dispatch peer={} error={}", peer, r.error().message);
      if (r.error().version_refused) break;
    }
  }

  if (stop.is_fired()) {
    dispatch_log().info("connection closed by the coordinator's stop peer={}", peer);
    writer_done->abort.emit(asio::cancellation_type::terminal);
    co_return;
  }
  if (ctx->bound_node) {
    co_await host.drop_node(*ctx->bound_node, peer, ctx->tx);
  } else {
    co_await host.client_drop(peer, ctx->tx);
  }
  ctx.reset();
  if (!writer_done->ended) {
    co_await writer_done->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool quiet_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> connection_task(tcp::socket socket, std::string peer, DispatchHost& host,
                                      std::chrono::nanoseconds deadline) {
  auto r = co_await handle_node_conn(std::move(socket), peer, host, deadline);
  if (!r) {
    dispatch_log().warn("node connection ended with error peer={} error={}", peer,
                        r.error().message());
  }
}

}  // namespace

std::string peer_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

asio::awaitable<std::expected<void, transport::LinkError>> handle_node_conn(
    tcp::socket stream, std::string peer, DispatchHost& host,
    std::chrono::nanoseconds handshake_deadline) {
  const StopSignal stop = host.stop_signal();
  if (stop.is_fired()) co_return std::expected<void, transport::LinkError>{};
  std::shared_ptr<transport::WsLink> link;
  {
    // A stop during the handshake ends it at once.
    StopFanout::Subscription on_stop =
        host.stop_fanout().subscribe([fd = stream.native_handle()] { shut(fd); });
    auto accepted = co_await transport::accept_within(std::move(stream), handshake_deadline);
    if (stop.is_fired()) co_return std::expected<void, transport::LinkError>{};
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    link = std::move(*accepted);
  }
  // Named locals: GCC 12 mis-destroys temporaries inside a co_await expression.
  asio::any_io_executor strand = link->executor();
  auto serving =
      asio::co_spawn(strand, serve_connection(link, std::move(peer), host), asio::use_awaitable);
  co_await std::move(serving);
  co_return std::expected<void, transport::LinkError>{};
}

asio::awaitable<void> ws_accept_loop_with(tcp::acceptor listener, DispatchHost& host,
                                          std::chrono::nanoseconds handshake_deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
      if (quiet_accept_error(ec)) continue;
      dispatch_log().error("accept failed; retrying in 1s plane=ws error={}", ec.message());
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    auto ep = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string("unknown") : peer_text(ep);
    // Not started once the shutdown has taken the set: the socket closes here.
    (void)host.connection_tasks().spawn(
        ex, host.panic_counters().supervise(
                "node_connection",
                connection_task(std::move(socket), std::move(peer), host, handshake_deadline)));
  }
}

asio::awaitable<void> ws_accept_loop(tcp::acceptor listener, DispatchHost& host) {
  co_await ws_accept_loop_with(std::move(listener), host, kHandshakeDeadline);
}

}  // namespace quorvane::coordinator
