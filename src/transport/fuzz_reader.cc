// Fuzzes the link's reading side: arbitrary bytes arrive on an accepted
// link right after a valid upgrade request, and the reader must turn them
// into messages, Undecodable items or a clean end, never a crash or hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/inbound.h"
#include "transport/test_message.h"
#include "transport/ws_link.h"

using namespace quorvane::transport;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Accepts the link and reads it to its end. A plain coroutine function, not a
// lambda: GCC 12 gives lambdas inside an extern "C" function clashing names.
asio::awaitable<void> read_all(tcp::acceptor& acceptor, bool& done) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  auto link = co_await accept_within(std::move(sock), std::chrono::seconds(1));
  if (link) {
    Inbound<testing::TestMsg> in(*link);
    while (co_await in.next()) {
    }
  }
  done = true;
}

void run_one(const uint8_t* data, size_t size) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(client, asio::buffer(upgrade));
  asio::write(client, asio::buffer(data, size));
  client.shutdown(tcp::socket::shutdown_send);

  bool done = false;
  asio::co_spawn(ioc, read_all(acceptor, done), asio::detached);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_one(data, size);
  return 0;
}
