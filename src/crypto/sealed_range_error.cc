#include "crypto/sealed_range_error.h"

#include <fmt/format.h>

#include <cerrno>

namespace quorvane::crypto {

std::string SealedRangeError::message() const {
  switch (kind) {
    case Kind::kShort:
      return fmt::format("sealed shard of {} bytes is too short", len);
    case Kind::kHeader:
      return "sealed shard header: " + header.message();
    case Kind::kIncomplete:
      return fmt::format("the scan saw {} of the sealed shard's {} bytes", seen, len);
    case Kind::kRecordedDigest:
      return "the sealed shard does not hash to its recorded digest";
    case Kind::kTag:
      return "the sealed shard's tag does not verify";
    case Kind::kSegment:
      return fmt::format("sealed shard segment {} changed since it was verified", segment);
    case Kind::kRange:
      return fmt::format("plaintext range {}+{} is outside the shard's {} bytes", at, len, plain);
    case Kind::kRead:
      return fmt::format("reading the sealed shard failed ({})", io_error_words(io));
    case Kind::kOutOfMemory:
      return fmt::format("no room for {} bytes of sealed shard", bytes);
    case Kind::kTooLong:
      return fmt::format("sealed shard of {} bytes is longer than the cipher's counter", len);
    case Kind::kSegments:
      return fmt::format("a seal of {} bytes with {} segment digests; {} cover it", len, got, want);
  }
  return "sealed shard error";
}

std::string SealedRangeError::debug() const {
  switch (kind) {
    case Kind::kShort:
      return fmt::format("Short {{ len: {} }}", len);
    case Kind::kHeader:
      return fmt::format("Header(ShardFormatError {{ kind: {}, version: {} }})",
                         static_cast<unsigned>(header.kind), header.version);
    case Kind::kIncomplete:
      return fmt::format("Incomplete {{ seen: {}, len: {} }}", seen, len);
    case Kind::kRecordedDigest:
      return "RecordedDigest";
    case Kind::kTag:
      return "Tag";
    case Kind::kSegment:
      return fmt::format("Segment {{ segment: {} }}", segment);
    case Kind::kRange:
      return fmt::format("Range {{ at: {}, len: {}, plain: {} }}", at, len, plain);
    case Kind::kRead:
      return fmt::format("Read {{ kind: {} }}", io_error_name(io));
    case Kind::kOutOfMemory:
      return fmt::format("OutOfMemory {{ bytes: {} }}", bytes);
    case Kind::kTooLong:
      return fmt::format("TooLong {{ len: {} }}", len);
    case Kind::kSegments:
      return fmt::format("Segments {{ len: {}, got: {}, want: {} }}", len, got, want);
  }
  return "SealedRangeError";
}

}  // namespace quorvane::crypto
