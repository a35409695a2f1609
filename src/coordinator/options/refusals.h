// The typed start-up refusals that other code recognises by type (inside a
// `StartError`), each with its exact display text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace quorvane::coordinator {

// Another coordinator holds the state base's lock.
struct StateBaseLocked {
  std::string state_base;
  std::string lock;
  std::string debug() const {
    return fmt::format("StateBaseLocked {{ state_base: {:?}, lock: {:?} }}", state_base, lock);
  }
  std::string display() const {
    return fmt::format(
        "another coordinator is running on the state base {} (it holds {}): only one coordinator "
        "may use a state base",
        state_base, lock);
  }
};

// The lock failed for a reason other than another holder.
struct StateBaseLockFailed {
  std::string lock;
  std::string source;  // the operating system's error text
  std::string debug() const {
    return fmt::format("StateBaseLockFailed {{ lock: {:?}, source: {:?} }}", lock, source);
  }
  std::string display() const {
    return fmt::format(
        "could not lock the state base ({}): {}; keep the state base on a file system that locks "
        "files (a local disk), or run the coordinator with --unguarded-state-base to go without "
        "the one-coordinator-per-state-base guard (a flag of `quorvane coordinator` and "
        "`quorvane-coordinator`; `quorvane serve`, `up` and `train` do not take it)",
        lock, source);
  }
};

struct StateBaseInStore {
  std::string state_base;
  std::string store;
  std::string debug() const {
    return fmt::format("StateBaseInStore {{ state_base: {:?}, store: {:?} }}", state_base, store);
  }
  std::string display() const {
    return fmt::format(
        "the state base {} is the checkpoint store {} or inside it: it holds the recorded object "
        "digests and job manifests, which the store's writers must not reach — set --state-base "
        "to a directory outside the store",
        state_base, store);
  }
};

struct ServingSourceConflict {
  const char* flag;  // without the dashes
  const char* why;
  std::string debug() const {
    return fmt::format("ServingSourceConflict {{ flag: {:?}, why: {:?} }}", flag, why);
  }
  std::string display() const {
    return fmt::format("--serving-model-dir cannot be combined with --{}: {}", flag, why);
  }
};

struct CallDeadlineOutOfRange {
  const char* flag;  // without the dashes
  uint64_t secs;
  uint64_t max;
  std::string debug() const {
    return fmt::format("CallDeadlineOutOfRange {{ flag: {:?}, secs: {}, max: {} }}", flag, secs,
                       max);
  }
  std::string display() const {
    return fmt::format(
        "--{} {} is beyond the longest budget a driven call may carry ({} s, 30 days)", flag, secs,
        max);
  }
};

struct LocalTokenWithRequiredKeys {
  std::string debug() const { return "LocalTokenWithRequiredKeys"; }
  std::string display() const {
    return "local_http_token (QUORVANE_SERVE_LOCAL_TOKEN) cannot be combined with "
           "require_api_key: the token admits every holder without an account, so no key would be "
           "required";
  }
};

struct ServingChunkMemoryTooSmall {
  uint64_t bytes;
  uint64_t floor;
  std::string display() const {
    return fmt::format(
        "--serving-chunk-memory-bytes {} is below one full serving chunk ({} bytes): such a "
        "budget could never serve the largest chunk",
        bytes, floor);
  }
};

struct ServingWarmupStallTooShort {
  uint64_t secs;
  uint64_t floor;
  std::string display() const {
    return fmt::format(
        "--serving-warmup-stall-secs {} is below its floor of {} s: a warming replica would be "
        "placed again before its delivery could show progress",
        secs, floor);
  }
};

struct ServingHoldDownloadsZero {
  std::string display() const {
    return "--serving-hold-downloads 0 would let no node download the serving model at Connect, "
           "so no node of a model off its public hub would ever be placed: give at least 1";
  }
};

struct ServingTimeoutFlagZero {
  const char* flag;  // with its two dashes
  std::string display() const { return fmt::format("{} must be greater than zero", flag); }
};

struct ServingTimeoutsInvalid {
  enum class Kind : uint8_t { kZero, kIdleBelowOneChunk };
  Kind kind = Kind::kZero;
  const char* field = "";  // kZero
  uint64_t idle_ms = 0, floor_ms = 0, chunk_tokens = 0;
  std::string display() const {
    if (kind == Kind::kZero) {
      return fmt::format("serving timeouts: {} must be greater than zero", field);
    }
    return fmt::format(
        "serving stream idle of {} ms is below one {}-token prefill chunk plus one decode step at "
        "the configured rates, {} ms",
        idle_ms, chunk_tokens, floor_ms);
  }
};

}  // namespace quorvane::coordinator
