// IoErrorKind: the kind of an input/output failure, by the names and words
// the system reports it with everywhere (logs, Debug forms, error texts).
//
//   IoErrorKind k = io_error_kind_from_errno(ENOENT);  // kNotFound
//   io_error_name(k);                                   // "NotFound"
//   io_error_words(k);                                  // "entity not found"
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvane {

enum class IoErrorKind : uint8_t {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kNotADirectory,
  kIsADirectory,
  kDirectoryNotEmpty,
  kReadOnlyFilesystem,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOutOfMemory,
  kStorageFull,
  kOther,
};

// "entity not found", "unexpected end of file", "other error", ...
std::string_view io_error_words(IoErrorKind kind);
// "NotFound", "UnexpectedEof", "Other", ...
std::string_view io_error_name(IoErrorKind kind);
// The kind of an errno value (ENOENT -> kNotFound; EIO and unknown values ->
// kOther).
IoErrorKind io_error_kind_from_errno(int err);

}  // namespace quorvane
