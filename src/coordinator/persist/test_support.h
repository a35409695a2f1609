// Helpers shared by the persistence tests: a scratch directory, a runtime
// (one io_context thread for the test, a blocking pool), a log capture and a
// sync hook that counts and fails flushes.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "coordinator/persist/file_sync.h"

namespace quorvane::coordinator::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-persist-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs coroutines to completion on one io_context; blocking work goes to a
// small pool.
class Runtime {
 public:
  Runtime() : pool_(4) {}
  ~Runtime() { pool_.join(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
};

class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Counts flushes by kind and fails every flush from the `fail_from`-th on
// (1-based; 0 never fails) with `err`, while installed.
class SyncProbe {
 public:
  SyncProbe() { set_sync_hook_for_testing(&SyncProbe::hook, this); }
  ~SyncProbe() { set_sync_hook_for_testing(nullptr, nullptr); }
  std::atomic<uint64_t> data{0}, full{0}, dir{0};
  std::atomic<uint64_t> fail_from{0};
  std::atomic<int> err{EIO};
  uint64_t total() const { return data + full + dir; }

 private:
  static int hook(int, SyncKind kind, void* ctx) {
    auto* self = static_cast<SyncProbe*>(ctx);
    auto& c = kind == SyncKind::kData   ? self->data
              : kind == SyncKind::kFull ? self->full
                                        : self->dir;
    c.fetch_add(1);
    const uint64_t f = self->fail_from.load();
    return f != 0 && self->total() >= f ? self->err.load() : 0;
  }
};

}  // namespace quorvane::coordinator::testing
