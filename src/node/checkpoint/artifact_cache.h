// The decrypt-once cache: a directory of decrypted serving artifacts, one
// per sealed stream object, named after the object's verified SHA-256, and
// shared by the node processes of one machine through advisory locks. Also
// the staging files gateway downloads are written into.
//
//   dir/verified-v1/{hex}.qvaf       committed entry
//   dir/verified-v1/{hex}.partial    entry being written
//   dir/{hex}.qvaf|.partial          earlier, unverified layout (purged)
//   dir/{stem}.{pid}.{seq}.part      gateway staging file
//
// The directory is private to the node's user (0700, owned by it); a
// directory that is not is refused rather than used.
//
//   auto lease = QvafCacheLease::hold(key);      // entry kept while leased
//   prune_qvaf_cache(dir / "verified-v1", key);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "node/checkpoint/errors.h"
#include "node/checkpoint/file_locks.h"
#include "node/checkpoint/object_format.h"
#include "store/http_store.h"

namespace quorvane::node::checkpoint {

using EntryKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kVerifiedDir = "verified-v1";

// QUORVANE_QVAF_CACHE_DIR when set and not blank; else the per-user
// "quorvane-qvaf-cache" under $XDG_CACHE_HOME (or $HOME/.cache), never a
// shared temporary directory.
std::filesystem::path qvaf_cache_dir();

// Creates `dir` (and its parents) and makes sure it is a directory, not a
// symbolic link, owned by this process's user and closed to everyone else
// (group or other bits are removed). Error texts: "mkdir {what} {dir}",
// "{what} {dir} is not a directory owned by this user".
CkptResult<void> ensure_private_dir(const std::filesystem::path& dir, std::string_view what);

// dir/verified-v1/{hex}.qvaf, the relative part screened first
// ("qvaf cache path: {error}").
CkptResult<std::filesystem::path> qvaf_cache_path(const std::filesystem::path& dir,
                                                  const EntryKey& key);

// The 64-digit stem when the file name is {64 hex}.qvaf or {64 hex}.partial.
std::optional<std::string> cache_entry_stem(const std::filesystem::path& path);

// A lease on an entry key: while one lives, this process never prunes the
// key's entry and keeps its locked file (keep_while_leased) open.
class QvafCacheLease {
 public:
  static QvafCacheLease hold(const EntryKey& key);
  QvafCacheLease(QvafCacheLease&& o) noexcept;
  QvafCacheLease& operator=(QvafCacheLease&&) = delete;
  QvafCacheLease(const QvafCacheLease&) = delete;
  ~QvafCacheLease();

 private:
  explicit QvafCacheLease(const EntryKey& key) : key_(key) {}
  EntryKey key_;
  bool live_ = true;
};

// Parks `file` with the key's lease (replacing one parked before); without a
// lease on the key the file is closed at once.
void keep_while_leased(const EntryKey& key, UniqueFd file);
// For tests: (lease count, whether a file is parked) of a key.
std::pair<size_t, bool> lease_state(const EntryKey& key);

// An entry being written: dropped uncommitted, its partial file is removed.
class PartialEntry {
 public:
  explicit PartialEntry(std::filesystem::path path) : path_(std::move(path)) {}
  PartialEntry(const PartialEntry&) = delete;
  PartialEntry& operator=(const PartialEntry&) = delete;
  ~PartialEntry();
  const std::filesystem::path& path() const { return path_; }
  // Renames the partial file to `committed`; failure "commit qvaf cache {path}".
  CkptResult<void> commit(const std::filesystem::path& committed);

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Removes committed entries not leased here and not locked elsewhere, and
// partial files abandoned for 600 s, from `dir` (a verified-v1 directory),
// keeping `keep`. Never fails; the lease registry is held throughout.
void prune_qvaf_cache(const std::filesystem::path& dir, std::optional<EntryKey> keep,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes entries of the earlier layout at the top of `dir`, once per
// directory per process.
void purge_unverified_cache(const std::filesystem::path& dir);

// Purges and prunes the node's cache directory (run when a node run starts).
void clear_decrypt_once_cache();

// Removes staging files no live download holds: owner process gone, or
// abandoned for 600 s.
void sweep_staging(const std::filesystem::path& dir,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {stem}.{pid}.{seq}.part, the stem being the uri with every character that
// is not an ASCII letter or digit replaced by "_".
std::string staging_stem(std::string_view uri);

// A staging file for one gateway download; removed when dropped.
class StagedShard {
 public:
  static CkptResult<StagedShard> create(const std::filesystem::path& dir, std::string_view uri);
  StagedShard(StagedShard&&) noexcept = default;
  StagedShard& operator=(StagedShard&&) = delete;
  StagedShard(const StagedShard&) = delete;
  ~StagedShard();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }

  // Downloads the object into the file (synced at the end), every byte also
  // through `tee`; "stage shard {uri}: {error}" on failure.
  boost::asio::awaitable<CkptResult<void>> fetch_with(store::HttpStore& gateway, std::string uri,
                                                      store::TeeWriter tee,
                                                      std::shared_ptr<ReadSizedHook> hook);
  // As fetch_with, hashing what it writes; the SHA-256 of the download.
  boost::asio::awaitable<CkptResult<ObjectDigest>> fetch_digested(
      store::HttpStore& gateway, std::string uri, std::shared_ptr<ReadSizedHook> hook);

 private:
  StagedShard(std::filesystem::path p, UniqueFd f) : path_(std::move(p)), file_(std::move(f)) {}
  std::filesystem::path path_;
  UniqueFd file_;
};

}  // namespace quorvane::node::checkpoint
