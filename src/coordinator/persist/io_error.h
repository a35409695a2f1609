// IoError: a platform I/O failure as the persistence code reports it, with
// the kind of failure by name (NotFound, PermissionDenied, WriteZero, Other,
// ...) and the text a reader sees. An error of kind Other may carry the write
// fence's refusal, so that callers can tell a stopped coordinator from a
// failing disk without matching text:
//
//   IoError e = IoError::from_errno(EACCES);
//   e.message;              // "Permission denied (os error 13)"
//   io_error_name(e.kind);  // "PermissionDenied"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/io_error_kind.h"

namespace quorvane::coordinator {

using quorvane::io_error_kind_from_errno;
using quorvane::io_error_name;
using quorvane::IoErrorKind;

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

// The kind of an operating-system error code (system or generic category);
// Other for any other category.
IoErrorKind io_error_kind_of(const std::error_code& code);

// The write fence's refusal as an error code, for errors (the object store's)
// that carry a std::error_code rather than an IoError: its own category, so
// that a stopped coordinator is told from a failing disk without matching
// text.
std::error_code stopped_code(Seam seam);
// The refused seam when `code` came from stopped_code, else nothing.
std::optional<Seam> stopped_seam(const std::error_code& code);

}  // namespace quorvane::coordinator
