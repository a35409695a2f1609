#include "coordinator/persist/fenced_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <variant>

#include "coordinator/persist/one_shot.h"

namespace quorvane::coordinator {
namespace asio = boost::asio;
namespace {

using Outcome = std::variant<StoreResult<void>, std::exception_ptr>;

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs `op` in a detached task that owns the guard; the caller only waits.
template <class Op>
asio::awaitable<StoreResult<void>> fenced_write(WriteFence& fence, Op op) {
  auto guard = fence.enter(Seam::kDurableStore);
  if (!guard) co_return std::unexpected(StoreError::from_io(guard.error().to_io_error()));
  auto reply = std::make_shared<OneShot<Outcome>>();
  auto ex = co_await asio::this_coro::executor;
  Op local = std::move(op);
  asio::co_spawn(
      ex,
      [g = std::move(*guard), op = std::move(local), reply]() mutable -> asio::awaitable<void> {
        Outcome out;
        try {
          out = co_await op();
        } catch (...) {
          out = std::current_exception();
        }
        g.release();
        reply->set(std::move(out));
      },
      asio::detached);
  Outcome out = co_await reply->wait();
  if (auto* e = std::get_if<std::exception_ptr>(&out)) {
    if (is_cancellation(*e)) {
      co_return std::unexpected(StoreError::backend(
          "fenced-write", "the write's task was cancelled (the runtime is shutting down)"));
    }
    std::rethrow_exception(*e);
  }
  co_return std::get<StoreResult<void>>(std::move(out));
}

}  // namespace

asio::awaitable<StoreResult<void>> FencedStore::put(std::string key, std::vector<uint8_t> bytes) {
  std::string k = std::move(key);
  std::vector<uint8_t> b = std::move(bytes);
  auto op = [inner = inner_, k = std::move(k), b = std::move(b)]() mutable {
    return inner->put(std::move(k), std::move(b));
  };
  co_return co_await fenced_write(fence_, std::move(op));
}

asio::awaitable<StoreResult<void>> FencedStore::remove(std::string key) {
  std::string k = std::move(key);
  auto op = [inner = inner_, k = std::move(k)]() mutable { return inner->remove(std::move(k)); };
  co_return co_await fenced_write(fence_, std::move(op));
}

asio::awaitable<StoreResult<std::vector<uint8_t>>> FencedStore::get(std::string key) {
  co_return co_await inner_->get(std::move(key));
}

asio::awaitable<StoreResult<std::vector<std::string>>> FencedStore::list(std::string prefix) {
  co_return co_await inner_->list(std::move(prefix));
}

}  // namespace quorvane::coordinator
