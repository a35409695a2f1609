// run_blocking: runs a blocking function on the blocking pool's executor and
// resumes the awaiting coroutine on its own executor with the result, so no
// runtime thread waits on the disk. An exception thrown by the function is
// rethrown in the awaiting coroutine.
//
//   auto bytes = co_await run_blocking(pool.get_executor(), [&] { return read_file(p); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace quorvane::coordinator {

// Not itself a coroutine: GCC 12 mishandles a by-value callable parameter
// of a coroutine, so the callable goes straight into the spawned task.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool,
                                                              F f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      std::move(pool), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace quorvane::coordinator
