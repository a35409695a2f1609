#include "coordinator/serve/node_plane.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvane::coordinator {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string unavailable_plane_reply(std::string_view plane) {
  const std::string body = fmt::format(
      "{{\"error\":{{\"code\":\"unavailable\",\"message\":\"the {} is not part of this build\"}}}}",
      plane);
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

namespace {

asio::awaitable<void> refuse_one(tcp::socket socket, std::shared_ptr<const std::string> reply) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(*reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<std::expected<void, std::string>> refuse_all(tcp::acceptor listener,
                                                             std::string_view plane) {
  auto reply = std::make_shared<const std::string>(unavailable_plane_reply(plane));
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return std::expected<void, std::string>();
    if (ec) {
      // A connection that went away, or no descriptor left: try again shortly.
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(socket.get_executor(), refuse_one(std::move(socket), reply), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> RefusingNodePlane::serve_ws(
    tcp::acceptor listener, std::shared_ptr<CoordinatorState>) {
  co_return co_await refuse_all(std::move(listener), "node link");
}

asio::awaitable<std::expected<void, std::string>> RefusingNodePlane::serve_http(
    tcp::acceptor listener, std::shared_ptr<CoordinatorState>) {
  co_return co_await refuse_all(std::move(listener), "HTTP front end");
}

}  // namespace quorvane::coordinator
