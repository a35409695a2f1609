#include "crypto/sealed_range_error.h"

#include <fmt/format.h>

#include <cerrno>

namespace quorvane::crypto {

namespace {

struct IoKindText {
  std::string_view name;
  std::string_view words;
};

// Indexed by IoErrorKind.
constexpr IoKindText kIoKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"IsADirectory", "is a directory"},
    {"StorageFull", "no storage space"},
    {"Other", "other error"},
};
static_assert(std::size(kIoKinds) == static_cast<size_t>(IoErrorKind::kOther) + 1);

const IoKindText& io_text(IoErrorKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < std::size(kIoKinds) ? kIoKinds[i] : kIoKinds[std::size(kIoKinds) - 1];
}

}  // namespace

std::string_view io_error_words(IoErrorKind kind) { return io_text(kind).words; }
std::string_view io_error_name(IoErrorKind kind) { return io_text(kind).name; }

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::kPermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::kConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::kConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::kConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::kNotConnected;
    case EPIPE:
      return IoErrorKind::kBrokenPipe;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    case EAGAIN:
      return IoErrorKind::kWouldBlock;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::kTimedOut;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::kUnsupported;
    case ENOMEM:
      return IoErrorKind::kOutOfMemory;
    case EISDIR:
      return IoErrorKind::kIsADirectory;
    case ENOSPC:
      return IoErrorKind::kStorageFull;
    default:
      return IoErrorKind::kOther;
  }
}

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
