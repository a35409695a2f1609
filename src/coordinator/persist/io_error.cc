#include "coordinator/persist/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quorvane::coordinator {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kWouldBlock:
      return "WouldBlock";
    case IoErrorKind::kNotADirectory:
      return "NotADirectory";
    case IoErrorKind::kIsADirectory:
      return "IsADirectory";
    case IoErrorKind::kDirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::kReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::kStorageFull:
      return "StorageFull";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kTimedOut:
      return "TimedOut";
    case IoErrorKind::kWriteZero:
      return "WriteZero";
    case IoErrorKind::kInterrupted:
      return "Interrupted";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kOther:
      return "Other";
  }
  return "Other";
}

IoErrorKind io_error_kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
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
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::kStorageFull;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::kTimedOut;
    case EINTR:
      return IoErrorKind::kInterrupted;
    default:
      return IoErrorKind::kOther;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{io_error_kind_of_errno(err), fmt::format("{} (os error {})", text, err), {}};
}

}  // namespace quorvane::coordinator
