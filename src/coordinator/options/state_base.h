// The checks a starting coordinator runs over its built configuration, and
// the one-coordinator-per-state-base lock ("coordinator.lock").
//
//   if (auto e = run_start_checks(config); !e) return e.error();   // first refusal
//   auto lock = lock_state_base(config);          // held while `*lock` lives
//   if (!lock) return with_remedy(std::move(lock.error()), kCoordinatorLockRemedy);
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/options/config.h"
#include "coordinator/options/refusals.h"
#include "coordinator/options/start_error.h"

namespace quorvane::coordinator {

// The longest budget a driven call may carry: 30 days.
inline constexpr uint64_t kLongestCallBudgetSecs = 2592000;

inline constexpr std::string_view kCoordinatorLockRemedy =
    "another coordinator holds this state base: give this one its own --state-base, or stop the "
    "other";

// An open "coordinator.lock" with an exclusive lock on it; closing releases it.
class StateBaseLock {
 public:
  StateBaseLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  StateBaseLock(StateBaseLock&& other) noexcept;
  StateBaseLock& operator=(StateBaseLock&&) = delete;
  ~StateBaseLock();
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// The state base, else the checkpoint store base, else none.
std::optional<std::string> effective_state_base(const CoordinatorConfig& config);

// Refuses a state base that is the checkpoint store or lies inside it:
// lexically, then with symbolic links resolved, then by device and inode.
std::optional<StateBaseInStore> check_state_base(const CoordinatorConfig& config);

// Absolute against the current directory, "." dropped, ".." removing the
// previous component; the file system is not consulted.
std::filesystem::path lexical(const std::filesystem::path& path);
// The lexical form with its longest existing prefix canonicalised.
std::filesystem::path resolved(const std::filesystem::path& path);

// `queued_call_allowance_secs`, then `save_deadline_secs`, at most 30 days.
std::optional<CallDeadlineOutOfRange> check_call_deadlines(const CoordinatorConfig& config);

// With a serving model directory: the first other serving source also set.
std::optional<ServingSourceConflict> check_serving_source(const CoordinatorConfig& config);

// In order: the state base outside the store, the two call budgets, the
// serving-source conflicts, the local token against required API keys.
std::expected<void, StartError> run_start_checks(const CoordinatorConfig& config);

// Creates the effective state base when missing and takes an exclusive,
// non-blocking lock on "coordinator.lock" in it (created 0600). Nothing to
// lock gives no lock. Contention is always `StateBaseLocked`; any other lock
// failure is `StateBaseLockFailed`, or a warning and no lock when the
// configuration runs unguarded.
std::expected<std::optional<StateBaseLock>, StartError> lock_state_base(
    const CoordinatorConfig& config);

// The same with the lock call as a seam (returns 0 or an errno value).
using TryLock = int (*)(int fd);
std::expected<std::optional<StateBaseLock>, StartError> lock_state_base(
    const CoordinatorConfig& config, TryLock try_lock);

// When `error` is a `StateBaseLocked`, the error with `remedy` as its new
// outermost message; otherwise `error` unchanged.
StartError with_remedy(StartError error, std::string_view remedy);

// The configured wrap-key path, else <home>/keys/checkpoint-wrap.key.
std::filesystem::path checkpoint_wrap_key_path(const CoordinatorConfig& config);

// Warnings for defaults that leave a door open, one per setting, naming it.
std::vector<std::string> open_default_warnings(const CoordinatorConfig& config);

}  // namespace quorvane::coordinator
