#include "coordinator/persist/write_fence.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "coordinator/persist/one_shot.h"
#include "coordinator/persist/persist_log.h"

namespace quorvane::coordinator {

namespace internal {

struct FenceState {
  std::mutex mu;
  uint64_t active = 0;  // guarded by mu
  // Closers waiting for the last guard; guarded by mu.
  std::vector<std::shared_ptr<OneShot<Done>>> closers;
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> refused{0};

  void leave() {
    std::vector<std::shared_ptr<OneShot<Done>>> wake;
    {
      std::lock_guard lock(mu);
      --active;
      if (active == 0) wake.swap(closers);
    }
    for (auto& c : wake) c->set(Done{});
  }
};

}  // namespace internal

std::string_view seam_name(Seam seam) {
  switch (seam) {
    case Seam::kRecordBook:
      return "record_book";
    case Seam::kWal:
      return "wal";
    case Seam::kDurableStore:
      return "durable_store";
    case Seam::kManifest:
      return "manifest";
  }
  return "wal";
}

std::string_view seam_debug_name(Seam seam) {
  switch (seam) {
    case Seam::kRecordBook:
      return "RecordBook";
    case Seam::kWal:
      return "Wal";
    case Seam::kDurableStore:
      return "DurableStore";
    case Seam::kManifest:
      return "Manifest";
  }
  return "Wal";
}

std::string StateBaseStopped::message() const {
  return fmt::format(
      "this coordinator is stopped and has freed its state base: its {} writes nothing more",
      seam_name(seam));
}

std::string StateBaseStopped::debug() const {
  return fmt::format("StateBaseStopped {{ seam: {} }}", seam_debug_name(seam));
}

IoError StateBaseStopped::to_io_error() const {
  return IoError{IoErrorKind::kOther, message(), seam};
}

FenceGuard& FenceGuard::operator=(FenceGuard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void FenceGuard::release() {
  if (auto s = std::move(state_)) s->leave();
}

WriteFence::WriteFence() : state_(std::make_shared<internal::FenceState>()) {}

std::expected<FenceGuard, StateBaseStopped> WriteFence::enter(Seam seam) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped.load(std::memory_order_acquire) && state_->active < kMaxGuards) {
      ++state_->active;
      return FenceGuard(state_);
    }
  }
  const uint64_t n = state_->refused.fetch_add(1, std::memory_order_relaxed) + 1;
  persist_log().warn(
      "state-base write refused: this coordinator is stopped and freed its state base seam={} "
      "refused={}",
      seam_name(seam), n);
  return std::unexpected(StateBaseStopped{seam});
}

boost::asio::awaitable<void> WriteFence::close() const {
  std::shared_ptr<OneShot<Done>> wait;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped.store(true, std::memory_order_release);
    if (state_->active == 0) co_return;
    wait = std::make_shared<OneShot<Done>>();
    state_->closers.push_back(wait);
  }
  co_await wait->wait();
}

bool WriteFence::stopped() const { return state_->stopped.load(std::memory_order_acquire); }

uint64_t WriteFence::refused() const { return state_->refused.load(std::memory_order_relaxed); }

uint64_t WriteFence::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

}  // namespace quorvane::coordinator
