#include "node/runtime/status_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/runtime/runtime_log.h"

namespace quorvane::node {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool split_host_port(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty();
}

// One taken slot under the cap; given back once, by the last owner.
struct Permit {
  explicit Permit(std::shared_ptr<std::atomic<size_t>> o) : open(std::move(o)) {}
  Permit(Permit&& o) noexcept : open(std::move(o.open)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (open) open->fetch_sub(1);
  }
  std::shared_ptr<std::atomic<size_t>> open;
};

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<StatusSink> sink) {
  auto open = std::make_shared<std::atomic<size_t>>(0);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted && !acceptor.is_open()) co_return;
      runtime_log().warn("status endpoint accept failed error={}", ec.message());
      continue;
    }
    size_t n = open->load();
    bool taken = false;
    while (n < kStatusConnectionCap && !(taken = open->compare_exchange_weak(n, n + 1))) {
    }
    if (!taken) {
      runtime_log().warn("status endpoint at connection cap; refusing connection cap={}",
                         kStatusConnectionCap);
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      continue;
    }
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(sock), sink, permit = Permit(open)]() mutable -> asio::awaitable<void> {
          co_await serve_connection(std::move(s), sink);
        },
        asio::detached);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket sock, std::shared_ptr<StatusSink> sink) {
  std::array<char, 1024> scratch{};
  for (;;) {
    auto [line, seen] = sink->line();
    auto [wec, written] =
        co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (wec || written == 0) co_return;
    // Wait for a newer record or for the reader; what it sends is dropped.
    for (;;) {
      uint64_t gen = sink->changes().arm();
      if (sink->version() != seen) break;
      auto r = co_await (
          sink->changes().wait(gen) ||
          sock.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0) continue;
      auto [rec, n] = std::get<1>(r);
      if (rec || n == 0) co_return;
    }
  }
}

asio::awaitable<std::expected<tcp::endpoint, StatusServerError>> spawn_status_server(
    std::string addr, std::shared_ptr<StatusSink> sink) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!split_host_port(addr, host, port)) {
    co_return std::unexpected(StatusServerError{std::string(kStatusNoAddress)});
  }
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) {
    co_return std::unexpected(StatusServerError{std::string(kStatusNoAddress)});
  }
  for (const auto& e : results) {
    if (!is_loopback(e.endpoint().address())) {
      co_return std::unexpected(StatusServerError{std::string(kStatusNotLoopback)});
    }
  }
  boost::system::error_code last;
  for (const auto& e : results) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(e.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(e.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto bound = acceptor.local_endpoint();
    runtime_log().info("local node status endpoint listening bound={}",
                       bound.address().to_string() + ":" + std::to_string(bound.port()));
    asio::co_spawn(ex, accept_loop(std::move(acceptor), std::move(sink)), asio::detached);
    co_return bound;
  }
  co_return std::unexpected(StatusServerError{last.message()});
}

}  // namespace quorvane::node
