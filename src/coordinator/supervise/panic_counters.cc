#include "coordinator/supervise/panic_counters.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::coordinator {

namespace asio = boost::asio;

uint64_t PanicCounters::record(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(name);
  if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
  return ++it->second;
}

std::vector<std::pair<std::string, uint64_t>> PanicCounters::snapshot() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  {
    std::lock_guard lock(mu_);
    out.assign(counts_.begin(), counts_.end());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

asio::awaitable<bool> this_task_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> PanicCounters::supervise(std::string_view name, asio::awaitable<void> work) {
  std::exception_ptr fault;
  try {
    co_await std::move(work);
    co_return;
  } catch (...) {
    fault = std::current_exception();
  }
  // Shutting down is not a fault: the cancellation reaches the caller.
  if (co_await this_task_cancelled()) std::rethrow_exception(fault);
  fault = nullptr;  // the payload is dropped unread
  uint64_t count = record(name);
  spdlog::error(
      "contained a panic in a long-lived task (H3) — the task survives; investigate task={} "
      "panic_count={}",
      name, count);
}

void PanicCounters::report_detached(std::string_view name, const std::string& subject) {
  uint64_t count = record(name);
  spdlog::error(
      "contained a panic in a detached task (H3) — investigate task={} subject={} "
      "panic_count={}",
      name, subject, count);
}

std::shared_ptr<PanicCounters::Detached> PanicCounters::enter_detached(asio::any_io_executor ex) {
  auto d = std::make_shared<Detached>(std::move(ex));
  std::lock_guard lock(detached_mu_);
  detached_.push_back(d);
  return d;
}

void PanicCounters::leave_detached(const std::shared_ptr<Detached>& d) {
  std::lock_guard lock(detached_mu_);
  std::erase(detached_, d);
}

void PanicCounters::cancel_detached() {
  std::vector<std::shared_ptr<Detached>> running;
  {
    std::lock_guard lock(detached_mu_);
    running = detached_;
  }
  for (auto& d : running) {
    asio::post(d->strand, [d] { d->signal.emit(asio::cancellation_type::terminal); });
  }
}

size_t PanicCounters::detached_running() const {
  std::lock_guard lock(detached_mu_);
  return detached_.size();
}

bool PanicCounters::report_at_shutdown() const {
  auto contained = snapshot();
  if (contained.empty()) return false;
  std::string pairs = "[";
  for (const auto& [name, count] : contained) {
    if (pairs.size() > 1) pairs += ", ";
    pairs += fmt::format("({:?}, {})", name, count);
  }
  pairs += "]";
  spdlog::warn("long-lived tasks contained panics this run (H3) — investigate contained={}", pairs);
  return true;
}

}  // namespace quorvane::coordinator
