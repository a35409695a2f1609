// Save versions of a job and what keeps them alive: version keys, pins that
// hold a version against the pruner, prune marks with per-name generations,
// receipts bound to unsettled versions, the prune queue, and the tombstone
// file "pruned-versions" that remembers the digests of pruned weights saves.
// The book (object_record_book.h) owns one `Pins` and one `BoundReceipts`;
// the guards below keep shared handles to them.
//
//   auto g0 = book.prune_generation(name);          // before resolving
//   auto pin = book.pin_resolved({name, v}, g0);    // or PinRefused
//   if (book.mark_for_prune({name, 3})) { /* may delete version 3 */ }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coordinator/persist/io_error.h"
#include "coordinator/records/object_record.h"
#include "protocol/save_identity.h"

namespace quorvane::coordinator {

// One saved version: a save's name and a version number.
struct VersionKey {
  SavedName name;
  uint64_t version = 0;
  bool operator==(const VersionKey&) const = default;
  auto operator<=>(const VersionKey&) const = default;
};

// Why version reservation failed.
struct VersionError {
  enum class Kind : uint8_t { kRecord, kFloorUnparsable, kReadFloor, kPersistFloor };
  Kind kind = Kind::kRecord;
  protocol::JobId job{protocol::JobId::from_bytes({})};
  std::optional<RecordError> record;  // Record
  std::optional<IoError> io;          // ReadFloor, PersistFloor
  std::string message() const;
};

// Why a pin was refused.
enum class PinRefused : uint8_t { kPruning, kStale };
// "the save version is being pruned", "a prune of the save ran since it was
// resolved — resolve again".
std::string_view pin_refused_message(PinRefused r);

// Why a tombstone was not recorded; reported as a label.
struct TombstoneError {
  enum class Kind : uint8_t { kNoBase, kUnreadable, kWriteFailed };
  Kind kind = Kind::kNoBase;
  std::optional<IoError> io;  // WriteFailed
  // "no_base", "unreadable", "write_failed".
  std::string_view label() const;
};

// What wakes the pruner.
struct PruneName {
  SavedName name;
  auto operator<=>(const PruneName&) const = default;
  bool operator==(const PruneName&) const = default;
};
struct PruneJob {
  protocol::JobId job{protocol::JobId::from_bytes({})};
  auto operator<=>(const PruneJob&) const = default;
  bool operator==(const PruneJob&) const = default;
};
struct PruneResume {
  protocol::JobId job{protocol::JobId::from_bytes({})};
  auto operator<=>(const PruneResume&) const = default;
  bool operator==(const PruneResume&) const = default;
};
using PruneRequest = std::variant<PruneName, PruneJob, PruneResume>;

// The pin, mark and generation state of one book.
struct PinSet {
  std::map<VersionKey, uint32_t> holds;
  std::set<VersionKey> marked;
  std::map<SavedName, uint64_t> generations;
  std::set<PruneRequest> requests;
  uint64_t clock = 0;
  uint64_t base_generation = 0;

  uint64_t generation_of(const SavedName& name) const;
  void bump(const SavedName& name);
  void hold(const VersionKey& key);
};

// The book's pins with the pruner's wake-up (at most one stored permit).
struct Pins {
  std::mutex state_mu;
  PinSet state;

  void notify();
  // Waits for a wake-up (consuming a stored one at once); false on timeout.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool permit_ = false;
};

// Keeps one version from being marked for pruning while it lives.
class PinGuard {
 public:
  PinGuard(VersionKey key, std::shared_ptr<Pins> pins)
      : key_(std::move(key)), pins_(std::move(pins)) {}
  PinGuard(PinGuard&&) noexcept = default;
  PinGuard& operator=(PinGuard&& o) noexcept;
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;
  ~PinGuard() { release(); }
  const VersionKey& key() const { return key_; }

 private:
  void release();
  VersionKey key_;
  std::shared_ptr<Pins> pins_;
};

struct BoundVersion {
  uint64_t count = 0;
  bool settled = false;
};
struct BoundReceipts {
  std::mutex mu;
  std::map<VersionKey, BoundVersion> versions;
};

// One live write receipt of a saved version.
class BoundReceipt {
 public:
  BoundReceipt(std::optional<VersionKey> key, std::shared_ptr<BoundReceipts> receipts)
      : key_(std::move(key)), receipts_(std::move(receipts)) {}
  BoundReceipt(BoundReceipt&& o) noexcept
      : key_(std::exchange(o.key_, std::nullopt)), receipts_(std::move(o.receipts_)) {}
  BoundReceipt& operator=(BoundReceipt&& o) noexcept;
  BoundReceipt(const BoundReceipt&) = delete;
  BoundReceipt& operator=(const BoundReceipt&) = delete;
  ~BoundReceipt() { release(); }
  const std::optional<VersionKey>& key() const { return key_; }

 private:
  void release();
  std::optional<VersionKey> key_;
  std::shared_ptr<BoundReceipts> receipts_;
};

// The content of "pruned-versions": per weights save name, at most 16
// versions with their digests.
struct PrunedVersions {
  static constexpr size_t kMaxPerName = 16;
  std::map<std::string, std::map<uint64_t, protocol::ObjectDigest>> names;

  static constexpr std::string_view kName = "PrunedVersions";
  static constexpr auto kFields = wire::fields(wire::field("names", &PrunedVersions::names));
  bool operator==(const PrunedVersions&) const = default;
};

struct PrunedUnreadable {};
// Absent (nothing), present, or unreadable.
using PrunedRead = std::optional<std::variant<PrunedVersions, PrunedUnreadable>>;
PrunedRead read_pruned_versions(const std::filesystem::path& path);
std::string write_pruned_versions(const PrunedVersions& pv);

// The save-version floor in `path`; nothing when the file does not exist.
std::expected<std::optional<uint64_t>, VersionError> read_floor(const std::filesystem::path& path,
                                                                const protocol::JobId& job);

}  // namespace quorvane::coordinator
