#include "coordinator/serve/shutdown_watch.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace quorvane::coordinator {

namespace asio = boost::asio;
using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ShutdownReceiver::Shared {
  std::mutex mu;
  bool fired = false;
  std::vector<std::weak_ptr<Waiter>> waiters;

  void fire() {
    std::vector<std::weak_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mu);
      if (fired) return;
      fired = true;
      wake.swap(waiters);
    }
    for (auto& w : wake) {
      if (auto ch = w.lock()) ch->try_send(boost::system::error_code());
    }
  }
};

asio::awaitable<void> ShutdownReceiver::changed() const {
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Waiter>(ex, 1);
  {
    std::lock_guard lock(s_->mu);
    if (s_->fired) co_return;
    std::erase_if(s_->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    s_->waiters.push_back(ch);
  }
  co_await ch->async_receive(asio::use_awaitable);
}

bool ShutdownReceiver::fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

ShutdownWatch::ShutdownWatch() : s_(std::make_shared<ShutdownReceiver::Shared>()) {}
ShutdownWatch::~ShutdownWatch() { s_->fire(); }
void ShutdownWatch::set() { s_->fire(); }

}  // namespace quorvane::coordinator
