#include "node/stage/train_worker.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace quorvane::node {

namespace {

void release_device_memory() {
  // The CPU backend keeps no device stream or buffer cache; a GPU backend
  // synchronises its default stream and clears its cache here.
}

}  // namespace

JobStage& JobStage::operator=(JobStage&& o) noexcept {
  if (this != &o) {
    stage_.reset();
    stage_ = std::move(o.stage_);
  }
  return *this;
}

JobStage::~JobStage() {
  stage_.reset();
  release_device_memory();
}

backend::Stage& JobStage::stage() {
  if (!stage_) throw std::logic_error("a job's stage until it drops");
  return *stage_;
}
const backend::Stage& JobStage::stage() const {
  if (!stage_) throw std::logic_error("a job's stage until it drops");
  return *stage_;
}

uint64_t train_inflight_depth() {
  constexpr uint64_t kDefault = 2;
  // The most a bounded queue can be asked to hold.
  constexpr uint64_t kMax = (uint64_t{1} << 61) - 1;
  const char* raw = std::getenv("QUORVANE_TRAIN_INFLIGHT_DEPTH");
  if (raw == nullptr) return kDefault;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  if (v == 0) return kDefault;
  return v > kMax ? kMax : v;
}

namespace detail {

void ReplyBase::finish(bool with_value) {
  // The wake is called and dropped under the lock: the waiting side clears
  // it under the same lock when its wait ends or its runtime is destroyed,
  // so the compute thread never posts to a runtime that is gone.
  std::lock_guard g(mu);
  if (done) return;
  done = true;
  filled = with_value;
  if (wake) {
    wake();
    wake = nullptr;
  }
}

namespace {

// Clears a reply's wake when the wait that set it ends, however it ends.
class ClearWake {
 public:
  explicit ClearWake(std::shared_ptr<ReplyBase> slot) : slot_(std::move(slot)) {}
  ClearWake(const ClearWake&) = delete;
  ClearWake& operator=(const ClearWake&) = delete;
  ~ClearWake() {
    std::lock_guard g(slot_->mu);
    slot_->wake = nullptr;
  }

 private:
  std::shared_ptr<ReplyBase> slot_;
};

}  // namespace

asio::awaitable<bool> await_reply(std::shared_ptr<ReplyBase> slot) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The wake holds the timer weakly: the compute thread must never drop the
  // last reference to a timer of this runtime.
  const std::weak_ptr<asio::steady_timer> weak = timer;
  const ClearWake clear(slot);
  for (;;) {
    {
      std::lock_guard g(slot->mu);
      if (slot->done) co_return slot->filled;
      timer->expires_after(std::chrono::milliseconds(200));
      slot->wake = [ex, weak] {
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      };
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

struct LendSlot : ReplyBase {
  std::optional<JobStage> stage;
  bool abandoned = false;
};

struct Stop {};
struct RunItem {
  TrainWorker::Job job;
  std::shared_ptr<ReplyBase> slot;
};
using Item = std::variant<RunItem, std::shared_ptr<LendSlot>, Stop>;

struct WorkerShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> jobs;
  uint64_t capacity = 2;
  // The handle is gone: no new jobs will come.
  bool senders_closed = false;
  // The thread has ended: jobs and returns are refused.
  bool ended = false;
  std::optional<JobStage> returned;
  // The handle and every live guard.
  uint64_t return_senders = 1;
};

}  // namespace detail

namespace {

using detail::Item;
using detail::WorkerShared;

void fail_queued(std::deque<Item>& jobs) {
  for (auto& it : jobs) {
    if (auto* r = std::get_if<detail::RunItem>(&it)) r->slot->finish(false);
    if (auto* l = std::get_if<std::shared_ptr<detail::LendSlot>>(&it)) (*l)->finish(false);
  }
  jobs.clear();
}

void worker_loop(std::shared_ptr<WorkerShared> sh, JobStage stage_in) {
  std::optional<JobStage> stage(std::move(stage_in));
  auto end = [&] {
    std::deque<Item> rest;
    {
      std::lock_guard g(sh->mu);
      sh->ended = true;
      rest.swap(sh->jobs);
    }
    fail_queued(rest);
    stage.reset();
  };
  for (;;) {
    Item item;
    {
      std::unique_lock g(sh->mu);
      sh->cv.wait(g, [&] { return !sh->jobs.empty() || sh->senders_closed; });
      if (sh->jobs.empty()) {
        g.unlock();
        end();
        return;
      }
      item = std::move(sh->jobs.front());
      sh->jobs.pop_front();
      sh->cv.notify_all();
    }
    if (auto* r = std::get_if<detail::RunItem>(&item)) {
      try {
        r->job(stage->stage());
      } catch (...) {
        // A failure that escaped the job ends the thread, not the process;
        // the thread is marked ended before its caller hears of it.
        end();
        r->slot->finish(false);
        return;
      }
      r->slot->finish(false);  // no-op when the job answered
      continue;
    }
    if (auto* l = std::get_if<std::shared_ptr<detail::LendSlot>>(&item)) {
      auto& slot = **l;
      bool handed = false;
      {
        std::lock_guard g(slot.mu);
        if (!slot.abandoned && !slot.done) {
          slot.stage.emplace(std::move(*stage));
          stage.reset();
          handed = true;
        }
      }
      if (!handed) {
        end();
        return;
      }
      slot.finish(true);
      std::unique_lock g(sh->mu);
      sh->cv.wait(g, [&] { return sh->returned.has_value() || sh->return_senders == 0; });
      if (!sh->returned) {
        // The stage went with the lost lend.
        sh->ended = true;
        std::deque<Item> rest;
        rest.swap(sh->jobs);
        g.unlock();
        fail_queued(rest);
        return;
      }
      stage.emplace(std::move(*sh->returned));
      sh->returned.reset();
      continue;
    }
    end();
    return;
  }
}

}  // namespace

StageGuard::~StageGuard() {
  if (!shared_) return;
  std::optional<JobStage> back = std::move(stage_);
  stage_.reset();
  {
    std::lock_guard g(shared_->mu);
    --shared_->return_senders;
    if (back && !shared_->ended) {
      shared_->returned.emplace(std::move(*back));
      back.reset();
    }
    shared_->cv.notify_all();
  }
  // The thread has ended: the stage is destroyed here.
  back.reset();
}

backend::Stage& StageGuard::stage() {
  if (!stage_) throw std::logic_error("stage is present until the guard drops");
  return stage_->stage();
}

std::expected<std::unique_ptr<TrainWorker>, std::string> TrainWorker::spawn(JobStage stage) {
  std::unique_ptr<TrainWorker> w(new TrainWorker());
  w->shared_ = std::make_shared<WorkerShared>();
  w->shared_->capacity = train_inflight_depth();
  try {
    w->thread_ = std::thread(
        [sh = w->shared_](JobStage s) {
          pthread_setname_np(pthread_self(), "train-stage");
          worker_loop(sh, std::move(s));
        },
        std::move(stage));
  } catch (const std::system_error&) {
    return std::unexpected(std::string("spawn train compute thread"));
  }
  return w;
}

TrainWorker::~TrainWorker() {
  if (!shared_) return;
  {
    std::lock_guard g(shared_->mu);
    shared_->senders_closed = true;
    --shared_->return_senders;
    shared_->cv.notify_all();
  }
  // Dropped without shutdown: the thread runs what is queued and ends.
  if (thread_.joinable()) thread_.detach();
}

asio::awaitable<std::expected<void, std::string>> TrainWorker::enqueue(
    std::shared_ptr<Job> job, std::shared_ptr<detail::ReplyBase> slot) {
  Item item = detail::Stop{};
  if (job) item = detail::RunItem{*job, slot};
  if (auto l = std::dynamic_pointer_cast<detail::LendSlot>(slot)) item = l;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    {
      std::lock_guard g(shared_->mu);
      if (shared_->ended) co_return std::unexpected(std::string("train compute thread gone"));
      if (shared_->jobs.size() < shared_->capacity) {
        shared_->jobs.push_back(std::move(item));
        shared_->cv.notify_all();
        co_return std::expected<void, std::string>{};
      }
    }
    // Full: wait for room without blocking the runtime.
    timer.expires_after(std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<std::expected<StageGuard, std::string>> TrainWorker::lend() {
  auto slot = std::make_shared<detail::LendSlot>();
  // Marks the lend abandoned when this wait is dropped before it ends.
  struct Abandon {
    std::shared_ptr<detail::LendSlot> s;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      std::lock_guard g(s->mu);
      s->abandoned = true;
    }
  } abandon{slot};
  auto queued = co_await enqueue(nullptr, slot);
  if (!queued) {
    abandon.armed = false;
    co_return std::unexpected(queued.error());
  }
  const bool got = co_await detail::await_reply(slot);
  abandon.armed = false;
  std::optional<JobStage> stage;
  {
    std::lock_guard g(slot->mu);
    if (got && slot->stage) {
      stage = std::move(slot->stage);
      slot->stage.reset();
    }
  }
  if (!stage) co_return std::unexpected(std::string("train compute thread dropped the lend"));
  {
    std::lock_guard g(shared_->mu);
    ++shared_->return_senders;
  }
  co_return StageGuard(std::move(stage), shared_);
}

asio::awaitable<void> TrainWorker::shutdown() {
  (void)co_await enqueue(nullptr, nullptr);
  if (thread_.joinable()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
      {
        std::lock_guard g(shared_->mu);
        if (shared_->ended) break;
      }
      timer.expires_after(std::chrono::milliseconds(1));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    thread_.join();
  }
  co_return;
}

}  // namespace quorvane::node
