// ReplicaSyncError: a reduction that cannot proceed.
//
//   auto out = reducer->reduce_chunk(in);
//   if (!out) log(out.error().message());   // "indices/values length mismatch: 3 vs 2"
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::replica {

struct ReplicaSyncError {
  enum class Kind : uint8_t { kMismatch, kInvalidStateLength };
  Kind kind = Kind::kMismatch;
  // Mismatch: the indices and values lengths. InvalidStateLength: the
  // snapshot length and the record length.
  uint64_t first = 0;
  uint64_t second = 0;

  static ReplicaSyncError mismatch(uint64_t indices, uint64_t values) {
    return {Kind::kMismatch, indices, values};
  }
  static ReplicaSyncError invalid_state_length(uint64_t len, uint64_t record_len) {
    return {Kind::kInvalidStateLength, len, record_len};
  }
  std::string message() const;
  // "Mismatch { indices: 3, values: 2 }"
  std::string debug() const;
  bool operator==(const ReplicaSyncError&) const = default;
};

}  // namespace quorvane::replica
