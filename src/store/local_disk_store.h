// LocalDiskStore: every object is one regular file at root/key. Writes are
// crash-safe (temporary file, fsync, rename, fsync of the directories up to
// the root): an object is absent, its previous content or its new content,
// never torn, and a completed put survives a power loss. Files are 0600.
//
//   LocalDiskStore s("/var/lib/quorvane/objects", pool.get_executor());
//   co_await s.put("J/weights/best/v=3/stage=0/replica=1.bin", bytes);
//
// The *_now forms do the same work on the calling thread (for code that is
// already on the blocking pool).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <optional>
#include <utility>

#include "store/store.h"

namespace quorvane::store {

// A file descriptor closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` for writing, created when missing, truncated when present,
// permission bits 0600. Blocking: call it on the blocking pool.
StoreResult<UniqueFd> create_object_file(const std::filesystem::path& path);

// Opens the directory read-only and flushes it to stable storage.
StoreResult<void> sync_dir(const std::filesystem::path& dir);

// (bytes available to unprivileged users, total bytes) of the file system
// holding `path`; nothing when the path holds a NUL, statvfs fails or a
// product overflows 64 bits.
std::optional<std::pair<uint64_t, uint64_t>> disk_space_at(const std::string& path);

class LocalDiskStore final : public Store {
 public:
  LocalDiskStore(std::filesystem::path root, boost::asio::any_io_executor blocking);

  const std::filesystem::path& root() const { return root_; }

  boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                std::span<const uint8_t> data) override;
  boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override;
  boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override;
  boost::asio::awaitable<StoreResult<void>> remove(std::string key) override;

  StoreResult<void> put_now(std::string_view key, std::span<const uint8_t> data) const;
  StoreResult<std::vector<uint8_t>> get_now(std::string_view key) const;
  StoreResult<std::vector<std::string>> list_now(std::string_view prefix) const;
  StoreResult<void> remove_now(std::string_view key) const;

 private:
  std::filesystem::path root_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quorvane::store
