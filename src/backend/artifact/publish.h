// Publish: a byte sink that makes a file appear atomically and durably under
// its final name. Bytes go to a private temporary file beside it
// ("<final>.partial-<pid>-<n>", mode 0600, data caching off), written in
// whole 1 MiB windows; commit flushes, syncs, renames into place and syncs
// the directory. Dropping an uncommitted publish deletes the temporary file,
// so a crash leaves at most a ".partial-" file, never a torn final file.
//
//   auto p = Publish::create("/cache/model.qva");
//   p->write_all(bytes);
//   auto done = std::move(*p).commit();
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "backend/error/backend_error.h"

namespace quorvane::backend::artifact {

inline constexpr size_t kPublishWindow = 1048576;

class Publish {
 public:
  // Creates the temporary file. Failure: ArtifactError::Io with op
  // "create" or "set F_NOCACHE" (the temporary file is then removed).
  static std::expected<Publish, ArtifactError> create(const std::filesystem::path& final_path);

  Publish(Publish&& other) noexcept;
  Publish& operator=(Publish&&) = delete;
  Publish(const Publish&) = delete;
  ~Publish();

  // Takes as many bytes as fit in the window (writing a full window to the
  // file) and answers how many; write_all repeats until all are taken.
  std::expected<size_t, std::error_code> write(std::span<const uint8_t> bytes);
  std::expected<void, std::error_code> write_all(std::span<const uint8_t> bytes);

  // Puts the file in place durably. Failure: op "write", "sync", "rename"
  // (the temporary file is removed) or "sync directory" (the new file is
  // already in place under its final name).
  std::expected<void, ArtifactError> commit() &&;

  const std::filesystem::path& temp_path() const { return temp_; }

  // The process-wide counter numbering temporary files.
  static std::atomic<uint64_t> counter;

 private:
  Publish() = default;
  std::error_code flush_window();

  std::filesystem::path temp_;
  std::filesystem::path final_;
  int fd_ = -1;
  uint64_t written_ = 0;
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> window_;
  size_t fill_ = 0;
};

}  // namespace quorvane::backend::artifact
