// SealedRangeError: the error of sealed-shard scans and ranged reads, and
// IoErrorKind, the kind of input/output failure a positional reader reports.
//
//   auto e = SealedRangeError::segment(3);
//   e.message();  // "sealed shard segment 3 changed since it was verified"
//   e.debug();    // "Segment { segment: 3 }"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_error_kind.h"
#include "store/shard_format.h"

namespace quorvane::crypto {

// The kind of input/output failure a positional reader reports.
using quorvane::io_error_kind_from_errno;
using quorvane::io_error_name;
using quorvane::io_error_words;
using quorvane::IoErrorKind;

struct SealedRangeError {
  enum class Kind : uint8_t {
    kShort,           // "sealed shard of {len} bytes is too short"
    kHeader,          // "sealed shard header: {header}"
    kIncomplete,      // "the scan saw {seen} of the sealed shard's {len} bytes"
    kRecordedDigest,  // "the sealed shard does not hash to its recorded digest"
    kTag,             // "the sealed shard's tag does not verify"
    kSegment,         // "sealed shard segment {segment} changed since it was verified"
    kRange,           // "plaintext range {at}+{len} is outside the shard's {plain} bytes"
    kRead,            // "reading the sealed shard failed ({io})"
    kOutOfMemory,     // "no room for {bytes} bytes of sealed shard"
    kTooLong,         // "sealed shard of {len} bytes is longer than the cipher's counter"
    kSegments,        // "a seal of {len} bytes with {got} segment digests; {want} cover it"
  };
  Kind kind = Kind::kShort;
  uint64_t len = 0;                      // kShort, kIncomplete, kRange, kTooLong, kSegments
  uint64_t seen = 0;                     // kIncomplete
  uint64_t segment = 0;                  // kSegment
  uint64_t at = 0;                       // kRange
  uint64_t plain = 0;                    // kRange
  uint64_t bytes = 0;                    // kOutOfMemory
  uint64_t got = 0;                      // kSegments
  uint64_t want = 0;                     // kSegments
  store::ShardFormatError header{};      // kHeader
  IoErrorKind io = IoErrorKind::kOther;  // kRead

  static SealedRangeError short_shard(uint64_t len) { return {.kind = Kind::kShort, .len = len}; }
  static SealedRangeError bad_header(store::ShardFormatError e) {
    return {.kind = Kind::kHeader, .header = e};
  }
  static SealedRangeError incomplete(uint64_t seen, uint64_t len) {
    return {.kind = Kind::kIncomplete, .len = len, .seen = seen};
  }
  static SealedRangeError recorded_digest() { return {.kind = Kind::kRecordedDigest}; }
  static SealedRangeError tag() { return {.kind = Kind::kTag}; }
  static SealedRangeError changed_segment(uint64_t i) {
    return {.kind = Kind::kSegment, .segment = i};
  }
  static SealedRangeError range(uint64_t at, uint64_t len, uint64_t plain) {
    return {.kind = Kind::kRange, .len = len, .at = at, .plain = plain};
  }
  static SealedRangeError read(IoErrorKind io) { return {.kind = Kind::kRead, .io = io}; }
  static SealedRangeError out_of_memory(uint64_t bytes) {
    return {.kind = Kind::kOutOfMemory, .bytes = bytes};
  }
  static SealedRangeError too_long(uint64_t len) { return {.kind = Kind::kTooLong, .len = len}; }
  static SealedRangeError segments(uint64_t len, uint64_t got, uint64_t want) {
    return {.kind = Kind::kSegments, .len = len, .got = got, .want = want};
  }

  std::string message() const;
  // The variant and its fields by name: "Incomplete { seen: 5, len: 46 }",
  // "Header(ShardFormatError { kind: 1, version: 2 })", "Tag".
  std::string debug() const;
  bool operator==(const SealedRangeError&) const = default;
};

}  // namespace quorvane::crypto
