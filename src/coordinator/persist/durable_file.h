// Crash-safe local files: after a crash a file written with write_durably
// holds either its old or its new contents in full, and a directory made
// with create_dir_durably survives together with its entry in its parent.
// Both are plain blocking calls; async callers run them on the blocking pool.
//
//   auto ok = write_durably(dir, dir / "seq-floor", bytes);
//   if (!ok) log(ok.error().message);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "coordinator/persist/io_error.h"

namespace quorvane::coordinator {

// Writes `bytes` to `path` through a temporary file ".{name}.{pid}.{n}.tmp"
// in `dir` (the directory that holds `path`): write, flush, rename, flush of
// `dir`. On failure the temporary file is removed and the first failure is
// returned; a failure of the final directory flush is returned although the
// new contents are already in place.
std::expected<void, IoError> write_durably(const std::filesystem::path& dir,
                                           const std::filesystem::path& path,
                                           std::span<const uint8_t> bytes);

// Makes sure `dir` exists; every directory it had to create is flushed into
// its parent, top down. An existing directory returns at once.
std::expected<void, IoError> create_dir_durably(const std::filesystem::path& dir);

// Flushes the entries of `path`'s parent directory (nothing for a path
// without one).
std::expected<void, IoError> sync_dir(const std::filesystem::path& path);

// The name of the temporary file write_durably would use for `path` with
// counter value `n` (".{name}.{pid}.{n}.tmp"; "record" for a last component
// that is not a valid UTF-8 name).
std::string durable_temp_name(const std::filesystem::path& path, uint64_t n);

// Reads a whole file; a missing file is an error of kind NotFound.
std::expected<std::vector<uint8_t>, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace quorvane::coordinator
