#include "coordinator/state/warmup.h"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>

namespace quorvane::coordinator {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const std::string_view kWarmupRefusal =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 144\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":{\"message\":\"coordinator is starting up (model import in progress) \xE2\x80\x94 "
    "retry shortly\",\"type\":\"service_unavailable\",\"code\":\"warming_up\"}}";

namespace {

constexpr std::string_view kTaskName = "boot warmup responder";
constexpr auto kRefusalLimit = std::chrono::seconds(5);
constexpr size_t kReadChunk = 1024;
constexpr size_t kReadCap = 8192;
constexpr size_t kDrainCap = 65536;

}  // namespace

std::string WarmupError::message() const {
  const std::string context = "boot warmup responder did not return the listeners: ";
  switch (kind) {
    case Kind::kAlreadyFinished:
      return "warmup gate already finished";
    case Kind::kTaskPanicked:
      return context + "the " + std::string(kTaskName) +
             " task failed internally (a contained panic; see the coordinator log)";
    case Kind::kTaskCancelled:
      return context + "the " + std::string(kTaskName) + " task was cancelled (shutting down)";
  }
  return {};
}

struct Warmup::State {
  explicit State(asio::strand<asio::any_io_executor> s)
      : strand(s), stop(s, std::chrono::steady_clock::time_point::max()), done(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer stop;  // cancelled by `finish`: the one-shot stop message
  bool stop_sent = false;
  bool stop_taken = false;
  bool task_taken = false;
  asio::cancellation_signal abort;  // dropping the gate aborts the task
  // The task's result, set once it ended.
  asio::steady_timer done;
  bool ended = false;
  std::exception_ptr failure;
  std::optional<Planes> planes;
};

namespace {

// One refused connection: read the request (up to 8 KiB), answer 503, shut
// down sending, drain up to 64 KiB, close.
asio::awaitable<void> answer_refusal(tcp::socket& sock) {
  std::array<char, kReadChunk> buf{};
  size_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;  // end of stream or error: no answer
    total += n;
    if (n < kReadChunk || total >= kReadCap) break;
  }
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kWarmupRefusal),
                                              asio::as_tuple(asio::use_awaitable));
  (void)wec;
  (void)wn;
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  size_t drained = 0;
  while (drained < kDrainCap) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    drained += n;
  }
}

void spawn_refusal(boost::system::error_code ec, tcp::socket sock, std::string_view plane) {
  if (ec) {
    spdlog::debug("boot warmup: accept failed plane={} error={}", plane, ec.message());
    return;
  }
  auto ex = sock.get_executor();
  asio::co_spawn(
      ex,
      [s = std::move(sock)]() mutable -> asio::awaitable<void> {
        asio::steady_timer limit(co_await asio::this_coro::executor, kRefusalLimit);
        co_await (answer_refusal(s) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        boost::system::error_code ignored;
        s.close(ignored);
      },
      asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::string_view plane) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    spawn_refusal(ec, std::move(sock), plane);
  }
}

asio::awaitable<void> wait_stop(Warmup::State& st) {
  if (st.stop_sent) co_return;
  co_await st.stop.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<Planes>> refuse_until_ready(
    std::shared_ptr<Warmup::State> st, std::optional<std::chrono::steady_clock::duration> grace,
    Planes planes) {
  if (!grace) {
    co_await wait_stop(*st);
    co_return std::move(planes);
  }
  asio::steady_timer g(st->strand, *grace);
  co_await (wait_stop(*st) || g.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (st->stop_sent) co_return std::move(planes);
  spdlog::info(
      "boot warmup: startup outlasted the grace — refusing with 503 on both planes "
      "grace_secs={}",
      std::chrono::duration_cast<std::chrono::seconds>(*grace).count());
  if (planes.http) {
    co_await (wait_stop(*st) ||
              (accept_loop(planes.ws, "ws") && accept_loop(*planes.http, "http")));
  } else {
    co_await (wait_stop(*st) || accept_loop(planes.ws, "ws"));
  }
  co_return std::move(planes);
}

}  // namespace

Warmup::Warmup(std::shared_ptr<State> s)
    : state_(std::move(s)), started_(std::chrono::steady_clock::now()) {}
Warmup::Warmup(Warmup&&) noexcept = default;
Warmup& Warmup::operator=(Warmup&&) noexcept = default;

Warmup::~Warmup() {
  if (!state_ || state_->task_taken) return;
  auto st = state_;
  asio::dispatch(st->strand, [st]() {
    if (!st->ended) st->abort.emit(asio::cancellation_type::terminal);
  });
}

Warmup Warmup::spawn_with_grace(asio::any_io_executor ex, Planes planes,
                                std::optional<std::chrono::steady_clock::duration> grace) {
  auto st = std::make_shared<State>(asio::make_strand(ex));
  asio::co_spawn(st->strand, refuse_until_ready(st, grace, std::move(planes)),
                 asio::bind_cancellation_slot(st->abort.slot(),
                                              [st](std::exception_ptr e, std::optional<Planes> p) {
                                                st->ended = true;
                                                if (e) {
                                                  st->failure = e;
                                                } else {
                                                  st->planes = std::move(p);
                                                }
                                                st->done.cancel();
                                              }));
  return Warmup(std::move(st));
}

asio::awaitable<std::expected<Planes, WarmupError>> Warmup::finish() {
  if (!state_ || state_->stop_taken || state_->task_taken) {
    co_return std::unexpected(WarmupError{WarmupError::Kind::kAlreadyFinished});
  }
  auto st = state_;
  co_await asio::dispatch(st->strand, asio::use_awaitable);
  st->stop_taken = true;
  st->task_taken = true;
  st->stop_sent = true;
  st->stop.cancel();
  if (!st->ended) {
    st->done.expires_at(std::chrono::steady_clock::time_point::max());
    co_await st->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (st->failure || !st->planes) {
    bool cancelled = false;
    try {
      if (st->failure) std::rethrow_exception(st->failure);
      cancelled = true;
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    co_return std::unexpected(WarmupError{cancelled ? WarmupError::Kind::kTaskCancelled
                                                    : WarmupError::Kind::kTaskPanicked});
  }
  spdlog::info(
      "boot warmup complete — accepting secs={}",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count());
  Planes out = std::move(*st->planes);
  st->planes.reset();
  co_return out;
}

}  // namespace quorvane::coordinator
