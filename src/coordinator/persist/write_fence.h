// The write fence: the one gate every writer of the coordinator's state base
// passes. While it is open a writer enters (getting a FenceGuard), writes and
// leaves by dropping the guard. Closing refuses every later entry and waits
// until the writers already inside have left; a closed fence never opens
// again. The coordinator closes it at shutdown, before it frees the state-base
// lock, so no task of the old process can write after another coordinator
// took the state base over.
//
//   WriteFence fence;
//   auto guard = fence.enter(Seam::kWal);
//   if (!guard) return std::unexpected(guard.error());   // StateBaseStopped
//   ... write ...                                        // guard released at scope end
//   co_await fence.close();                              // at shutdown
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "coordinator/persist/io_error.h"

namespace quorvane::coordinator {

// The seam's text name ("record_book", "wal", "durable_store", "manifest").
std::string_view seam_name(Seam seam);
// Its diagnostic name ("RecordBook", "Wal", "DurableStore", "Manifest").
std::string_view seam_debug_name(Seam seam);

// The fence's refusal.
struct StateBaseStopped {
  Seam seam = Seam::kWal;

  // "this coordinator is stopped and has freed its state base: its {seam}
  // writes nothing more"
  std::string message() const;
  // "StateBaseStopped { seam: Wal }"
  std::string debug() const;
  // The I/O error of kind Other that carries this refusal.
  IoError to_io_error() const;
  bool operator==(const StateBaseStopped&) const = default;
};

namespace internal {
struct FenceState;
}

// Proof of entry; moving it carries the entry, destroying it leaves.
class FenceGuard {
 public:
  FenceGuard() = default;
  FenceGuard(FenceGuard&& o) noexcept = default;
  FenceGuard& operator=(FenceGuard&& o) noexcept;
  FenceGuard(const FenceGuard&) = delete;
  FenceGuard& operator=(const FenceGuard&) = delete;
  ~FenceGuard() { release(); }

  // Leaves the fence now (idempotent).
  void release();
  bool held() const { return state_ != nullptr; }

 private:
  friend class WriteFence;
  explicit FenceGuard(std::shared_ptr<internal::FenceState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::FenceState> state_;
};

// A handle to one fence; copies share it. The default value is a new, open
// fence.
class WriteFence {
 public:
  // At most this many guards may be held at once; an entry beyond it is
  // refused, never made to wait.
  static constexpr uint64_t kMaxGuards = (uint64_t{1} << 29) - 1;

  WriteFence();

  // Never waits. Refused (counted and logged at warn) once closing began.
  std::expected<FenceGuard, StateBaseStopped> enter(Seam seam) const;

  // Refuses every later entry, then waits until every guard handed out
  // before has been released. Calling it again, or from two tasks at once,
  // is harmless; every caller returns once the fence is closed.
  boost::asio::awaitable<void> close() const;

  bool stopped() const;
  // Refused entries since the fence was made, all seams together.
  uint64_t refused() const;
  // Guards held right now.
  uint64_t active() const;

 private:
  std::shared_ptr<internal::FenceState> state_;
};

}  // namespace quorvane::coordinator
