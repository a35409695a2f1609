// ChunkFetchError: the outcome of a serving-chunk or adapter-chunk frame
// fetch that did not deliver the frame, and Refusal, a classified refusal
// body of the gateway's chunk endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store {

struct Refusal {
  const char* code = "unknown";
  bool retryable = false;
};

// Finds the first `"code":"` marker in `body`: a known code keeps its fixed
// retryability; anything else is "unknown", retryable for 429 and 5xx.
Refusal classify_refusal(uint16_t status, std::string_view body);

// The I/O error kinds a frame transport failure reports.
enum class IoKind : uint8_t { kTimedOut, kConnectionRefused, kInterrupted, kOther };
// "timed out", "connection refused", "operation interrupted", "other error".
const char* io_kind_text(IoKind k);

struct ChunkFetchError {
  enum class Kind : uint8_t { kFinal, kRetry, kShortBody, kTransport, kWrongLength, kCancelled };
  Kind kind = Kind::kFinal;
  uint16_t status = 0;                        // kFinal, kRetry
  const char* code = "";                      // kFinal, kRetry
  std::optional<std::chrono::seconds> after;  // kRetry
  uint64_t got = 0;                           // kShortBody, kCancelled
  uint64_t expected = 0;                      // kShortBody, kWrongLength, kCancelled
  IoKind io = IoKind::kOther;                 // kTransport
  std::optional<uint64_t> declared;           // kWrongLength

  std::string message() const;
  std::string debug() const;
  bool operator==(const ChunkFetchError& o) const;
};

}  // namespace quorvane::store
