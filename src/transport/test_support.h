// Test support for the transport area: a small message type declared through
// the wire layer, a bounded driver for the io_context, loopback link pairs
// and a log capture. Included by the *_test.cc, *_bench.cc and fuzz files.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/link_log.h"
#include "transport/link_message.h"
#include "transport/test_message.h"
#include "transport/ws_link.h"

namespace quorvane::transport::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the io_context until `done()` or `limit` passes; returns done().
inline bool drive(asio::io_context& ioc, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_one_for(10ms);
  }
  return done();
}

// Spawns `a` and drives until it finishes; nothing on timeout.
template <class T>
std::optional<T> run(asio::io_context& ioc, asio::awaitable<T> a,
                     std::chrono::milliseconds limit = 5000ms) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ioc, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  drive(
      ioc, [&] { return out->has_value(); }, limit);
  return std::move(*out);
}

inline void run_void(asio::io_context& ioc, asio::awaitable<void> a,
                     std::chrono::milliseconds limit = 5000ms) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(ioc, std::move(a), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
  ASSERT_TRUE(drive(
      ioc, [&] { return *done; }, limit))
      << "coroutine did not finish in time";
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  explicit Listener(asio::io_context& ioc)
      : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  tcp::acceptor acceptor;
};

struct LinkPair {
  std::shared_ptr<WsLink> server;
  std::shared_ptr<WsLink> client;
};

// Accepts one connection on `l` through accept_within and keeps the server
// link in `out`; both must outlive the driving of `ioc`.
inline void accept_one(asio::io_context& ioc, Listener& l, std::shared_ptr<WsLink>& out) {
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await l.acceptor.async_accept(asio::use_awaitable);
        auto r = co_await accept_within(std::move(sock), 2s);
        if (r) out = *r;
      },
      asio::detached);
}

// A server link accepted through accept_within and a client link dialled
// through connect, over loopback.
inline LinkPair link_pair(asio::io_context& ioc) {
  Listener l(ioc);
  LinkPair p;
  accept_one(ioc, l, p.server);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto r = co_await connect(l.url());
        if (r) p.client = *r;
      },
      asio::detached);
  drive(ioc, [&] { return p.server && p.client; });
  return p;
}

// Collects the formatted lines logged under the transport's targets.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    for (auto* l : {&link_log(), &pin_log()}) {
      l->sinks().push_back(sink_);
      saved_.push_back(l->level());
      l->set_level(spdlog::level::debug);
    }
  }
  ~LogCapture() {
    size_t i = 0;
    for (auto* l : {&link_log(), &pin_log()}) {
      auto& s = l->sinks();
      s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
      l->set_level(saved_[i++]);
    }
  }
  // Lines at `level` that contain `needle`.
  std::vector<std::string> find(spdlog::level::level_enum level, std::string_view needle) const {
    std::lock_guard g(sink_->mu_lines);
    std::vector<std::string> out;
    for (const auto& [lv, text] : sink_->lines) {
      if (lv == level && text.find(needle) != std::string::npos) out.push_back(text);
    }
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard g(mu_lines);
      lines.emplace_back(m.level, std::string(m.logger_name.data(), m.logger_name.size()) + ": " +
                                      std::string(m.payload.data(), m.payload.size()));
    }
    void flush_() override {}
    mutable std::mutex mu_lines;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<spdlog::level::level_enum> saved_;
};

}  // namespace quorvane::transport::testing
