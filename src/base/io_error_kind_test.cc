#include "base/io_error_kind.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane {
namespace {

TEST(IoErrorKind, ErrnoValuesMapToNamedKinds) {
  const struct {
    int err;
    std::string_view name;
    std::string_view words;
  } rows[] = {
      {ENOENT, "NotFound", "entity not found"},
      {EACCES, "PermissionDenied", "permission denied"},
      {EPIPE, "BrokenPipe", "broken pipe"},
      {ENOTDIR, "NotADirectory", "not a directory"},
      {EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
      {EDQUOT, "StorageFull", "no storage space"},
      {ENOMEM, "OutOfMemory", "out of memory"},
      {EIO, "Other", "other error"},
      {0, "Other", "other error"},
  };
  for (const auto& r : rows) {
    const IoErrorKind k = io_error_kind_from_errno(r.err);
    EXPECT_EQ(io_error_name(k), r.name) << r.err;
    EXPECT_EQ(io_error_words(k), r.words) << r.err;
  }
}

}  // namespace
}  // namespace quorvane
