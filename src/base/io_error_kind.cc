#include "base/io_error_kind.h"

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace quorvane {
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
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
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
    case ENOTDIR:
      return IoErrorKind::kNotADirectory;
    case EISDIR:
      return IoErrorKind::kIsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::kDirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::kReadOnlyFilesystem;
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
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::kStorageFull;
    default:
      return IoErrorKind::kOther;
  }
}

}  // namespace quorvane
