#include "node/dataplane/stage_wait.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::node {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<Waited> recv_until(Transport& t, std::optional<MonoTime> deadline) {
  for (;;) {
    std::optional<Held> h;
    if (!t.pushback().empty()) {
      h = std::move(t.pushback().front());
      t.pushback().pop_front();
    } else {
      WakeSignal* sig = t.inbound_signal();
      if (!sig) co_return Waited{std::nullopt, true};
      const uint64_t seen = sig->arm();
      TryRecv st = TryRecv::kEmpty;
      h = t.try_next_inbound(&st);
      if (!h) {
        if (st == TryRecv::kDisconnected || t.link_down()) co_return Waited{std::nullopt, true};
        if (!deadline) {
          co_await sig->wait(seen);
          continue;
        }
        if (std::chrono::steady_clock::now() >= *deadline) co_return Waited{};
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        co_await (sig->wait(seen) || timer.async_wait(asio::use_awaitable));
        continue;
      }
    }
    if (auto back = t.surface(std::move(*h))) co_return Waited{std::move(back), false};
  }
}

asio::awaitable<void> sleep_for(MonoDuration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvane::node
