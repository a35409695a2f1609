// IoError: a platform I/O failure as the persistence code reports it, with
// the kind of failure by name (NotFound, PermissionDenied, WriteZero, Other,
// ...) and the text a reader sees. An error of kind Other may carry the write
// fence's refusal, so that callers can tell a stopped coordinator from a
// failing disk without matching text:
//
//   IoError e = IoError::from_errno(EACCES);
//   e.message;              // "Permission denied (os error 13)"
//   io_error_kind_name(e.kind);  // "PermissionDenied"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::coordinator {

enum class IoErrorKind : uint8_t {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kWouldBlock,
  kNotADirectory,
  kIsADirectory,
  kDirectoryNotEmpty,
  kReadOnlyFilesystem,
  kStorageFull,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnexpectedEof,
  kOther,
};

// The kind's name: "NotFound", "PermissionDenied", ..., "Other".
std::string_view io_error_kind_name(IoErrorKind kind);

// Which writer of the state base a write fence refused (see write_fence.h).
enum class Seam : uint8_t { kRecordBook, kWal, kDurableStore, kManifest };

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;
  // Set when the error is the write fence's refusal (kind Other).
  std::optional<Seam> stopped;

  // The error of a failed system call: the kind from `err`, the text
  // "<strerror> (os error <err>)".
  static IoError from_errno(int err);
  static IoError other(std::string text) {
    return IoError{IoErrorKind::kOther, std::move(text), {}};
  }
};

IoErrorKind io_error_kind_of_errno(int err);

}  // namespace quorvane::coordinator
