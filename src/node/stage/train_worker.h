// The training compute thread: one OS thread ("train-stage") owns a job's
// stage object for the whole run, so long blocking compute never runs on
// the asynchronous runtime's threads. The stage loop sends it jobs and
// awaits their results, or borrows the stage across a network wait.
//
//   auto w = TrainWorker::spawn(JobStage(std::move(stage)));
//   auto out = co_await w->run<backend::Result<Tensor>>([x](backend::Stage& s) mutable {
//     return s.forward(x);
//   });
//   { auto g = co_await w->lend(); use((*g)->stage()); }   // released on scope exit
//   co_await w->shutdown();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "backend/core/stage.h"

namespace quorvane::node {

namespace asio = boost::asio;

// The owner of a job's stage object. Destroying it destroys the stage.
class JobStage {
 public:
  explicit JobStage(std::unique_ptr<backend::Stage> stage) : stage_(std::move(stage)) {}
  JobStage(JobStage&&) noexcept = default;
  JobStage& operator=(JobStage&&) noexcept;
  ~JobStage();

  // The stage; a JobStage holds one until it drops.
  backend::Stage& stage();
  const backend::Stage& stage() const;

 private:
  std::unique_ptr<backend::Stage> stage_;
};

// QUORVANE_TRAIN_INFLIGHT_DEPTH: a decimal count with an optional leading
// '+'; 2 when unset, unparsable or 0; at most 2^61 - 1.
uint64_t train_inflight_depth();

namespace detail {
// One-shot reply slot between the compute thread and an awaiting task.
struct ReplyBase {
  virtual ~ReplyBase() = default;
  std::mutex mu;
  bool done = false;
  bool filled = false;
  asio::any_io_executor ex;
  std::function<void()> wake;
  void finish(bool with_value);
};
asio::awaitable<bool> await_reply(std::shared_ptr<ReplyBase> slot);

// The worker's queues, shared with the compute thread.
struct WorkerShared;
}  // namespace detail

class TrainWorker;

// A stage lent to the asynchronous side; handed back on destruction.
class StageGuard {
 public:
  StageGuard(std::optional<JobStage> stage, std::shared_ptr<detail::WorkerShared> shared)
      : stage_(std::move(stage)), shared_(std::move(shared)) {}
  StageGuard(StageGuard&&) noexcept = default;
  StageGuard& operator=(StageGuard&&) = delete;
  ~StageGuard();
  backend::Stage& stage();

 private:
  std::optional<JobStage> stage_;
  std::shared_ptr<detail::WorkerShared> shared_;
};

class TrainWorker {
 public:
  using Job = std::function<void(backend::Stage&)>;

  // Starts the thread with the stage; "spawn train compute thread" when the
  // OS refuses it.
  static std::expected<std::unique_ptr<TrainWorker>, std::string> spawn(JobStage stage);
  ~TrainWorker();

  // Runs `f` on the compute thread with exclusive access to the stage; its
  // value unchanged, or "train compute thread gone" / "train compute thread
  // dropped a job".
  // Not itself a coroutine: GCC 12 mishandles a by-value callable parameter
  // of a coroutine, so the callable is boxed before the wait starts.
  template <class T, class F>
  asio::awaitable<std::expected<T, std::string>> run(F f) {
    auto slot = std::make_shared<Slot<T>>();
    auto job =
        std::make_shared<Job>([slot, fn = std::make_shared<F>(std::move(f))](backend::Stage& s) {
          T v = (*fn)(s);
          {
            std::lock_guard g(slot->mu);
            slot->value.emplace(std::move(v));
          }
          slot->finish(true);
        });
    return run_boxed<T>(std::move(job), std::move(slot));
  }

  // Borrows the stage; "train compute thread gone" / "train compute thread
  // dropped the lend".
  asio::awaitable<std::expected<StageGuard, std::string>> lend();

  // Stops the thread after the jobs queued before, and waits for it.
  asio::awaitable<void> shutdown();

 private:
  template <class T>
  struct Slot : detail::ReplyBase {
    std::optional<T> value;
  };
  template <class T>
  asio::awaitable<std::expected<T, std::string>> run_boxed(std::shared_ptr<Job> job,
                                                           std::shared_ptr<Slot<T>> slot) {
    auto queued = co_await enqueue(job, slot);
    if (!queued) co_return std::unexpected(queued.error());
    const bool answered = co_await detail::await_reply(slot);
    if (!answered || !slot->value)
      co_return std::unexpected(std::string("train compute thread dropped a job"));
    co_return std::move(*slot->value);
  }

  TrainWorker() = default;
  // A null job with a null slot is the stop; a lend slot is a lend.
  asio::awaitable<std::expected<void, std::string>> enqueue(
      std::shared_ptr<Job> job, std::shared_ptr<detail::ReplyBase> slot);
  std::shared_ptr<detail::WorkerShared> shared_;
  std::thread thread_;
};

}  // namespace quorvane::node
