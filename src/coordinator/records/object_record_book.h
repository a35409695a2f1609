// The object-record book: the coordinator's durable ledger of the objects
// nodes and the coordinator wrote to the object store, one small record file
// per object under "object-records/<job>/" of the state base, plus shared
// records under "object-records/shared/". Every write passes the write fence
// and holds its job's stripe; reads come from a cache of 128 jobs, loaded
// from disk on a miss. Published JobRecords are never changed in place.
// Blocking calls: async callers run them on the blocking pool.
//
//   ObjectRecordBook book(state_base);
//   book.set_fence(coordinator_fence);           // before sharing the book
//   auto recs = book.commit(job, uri, digest, len, RecordWriter::node(0, 1));
//   auto same = book.records(job);               // from the cache, or disk
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/persist/write_fence.h"
#include "coordinator/records/job_records.h"
#include "coordinator/records/object_record.h"
#include "coordinator/records/retention.h"
#include "coordinator/records/save_versions.h"

namespace quorvane::coordinator {

class ObjectRecordBook {
 public:
  using Shared = std::shared_ptr<const JobRecords>;
  static constexpr size_t kStripes = 64;
  static constexpr size_t kCachedJobs = 128;

  // `base` is the state base; without one the book is empty and refuses
  // writes with NoBase. Nothing is created on disk.
  explicit ObjectRecordBook(std::optional<std::filesystem::path> base);

  // Replaces the book's own fence with the coordinator's.
  void set_fence(WriteFence fence) { fence_ = std::move(fence); }
  const WriteFence& fence() const { return fence_; }

  // base/object-records/<job>, or nothing without a base.
  std::optional<std::filesystem::path> job_dir(const protocol::JobId& job) const;

  // The job's records, from the cache or loaded from disk.
  std::expected<Shared, RecordError> records(const protocol::JobId& job);
  // The cached records (a hit counts as a use), never reading disk.
  Shared cached(const protocol::JobId& job);
  // The cached records with the job's change clock.
  std::optional<std::pair<Shared, uint64_t>> cached_at(const protocol::JobId& job);
  // The job's change stamp, or the largest stamp evicted so far.
  uint64_t change_clock(const protocol::JobId& job);

  // Records one object of the job with the job's next sequence number.
  std::expected<Shared, RecordError> commit(const protocol::JobId& job, std::string uri,
                                            protocol::ObjectDigest digest, uint64_t len,
                                            RecordWriter writer);
  // Records a checkpoint or save object from a node's write receipt: refused
  // with Settled when the receipt's save version was already settled; notes
  // the ".reducer" sibling's digest when that sibling is on record with the
  // reported digest; then thins the slot's older checkpoints under `policy`,
  // dropping their records and record files.
  std::expected<Shared, ReceiptCommitError> commit_receipt_paired(
      const protocol::JobId& job, std::string uri, protocol::ObjectDigest digest, uint64_t len,
      RecordWriter writer, std::optional<protocol::ObjectDigest> sibling, const Retention& policy);
  // Records one job-independent object (seq 0).
  std::expected<void, RecordError> commit_shared(std::string uri, protocol::ObjectDigest digest,
                                                 uint64_t len, RecordWriter writer);
  std::expected<std::optional<ObjectRecord>, RecordError> shared(std::string_view uri);

  // Drops the keys' records and files. When the job's newest record goes and
  // others remain, "seq-floor" keeps its sequence numbers from coming back.
  std::expected<void, RecordError> forget(const protocol::JobId& job,
                                          const std::vector<std::string>& keys);

  // Jobs with a record directory, in directory order.
  std::expected<std::vector<protocol::JobId>, RecordError> recorded_jobs();

  // Flushes the job's directory to stable storage (nothing when absent).
  std::expected<void, IoError> sync_job_dir(const protocol::JobId& job);

  // ---- Save versions: reserved in blocks of 64 under "version-floor".
  // Makes sure more than `low_water` versions are available to allocate.
  std::expected<void, VersionError> reserve_versions(const protocol::JobId& job,
                                                     uint64_t low_water);
  std::optional<uint64_t> allocate_version(const protocol::JobId& job);
  std::optional<uint64_t> next_version(const protocol::JobId& job);
  void forget_versions(const protocol::JobId& job);
  std::expected<std::optional<uint64_t>, VersionError> version_floor(const protocol::JobId& job);
  static std::optional<uint64_t> highest_recorded_version(const JobRecords& recs);

  // ---- Receipts bound to unsettled save versions.
  BoundReceipt bind_receipt(std::string_view uri);
  std::expected<Shared, RecordError> settle_version(const VersionKey& key);
  std::set<uint64_t> bound_versions_of(const SavedName& name);

  // ---- Pins, prune marks and generations.
  std::expected<PinGuard, PinRefused> pin_exact(const VersionKey& key);
  std::expected<PinGuard, PinRefused> pin_resolved(const VersionKey& key, uint64_t generation);
  uint64_t prune_generation(const SavedName& name);
  bool mark_for_prune(const VersionKey& key);
  void unmark_pruned(const VersionKey& key);
  void forget_generations(const protocol::JobId& job);

  // ---- The prune queue.
  void queue_prune(PruneRequest req);
  void requeue_prune(PruneRequest req);
  std::vector<PruneRequest> take_prune_requests();
  // Blocks until a prune request is signalled (a stored wake-up returns at
  // once); false when `timeout` passed first.
  bool prune_requested(std::chrono::milliseconds timeout);

  // ---- Tombstones of pruned weights versions, "pruned-versions".
  std::expected<void, TombstoneError> record_pruned(const SavedName& name, uint64_t version,
                                                    protocol::ObjectDigest digest);
  std::optional<uint64_t> pruned_version(const SavedName& name, protocol::ObjectDigest digest);
  // The pruner's step before deleting a marked version's objects: records the
  // tombstone of a weights version. When it could not be recorded (the file
  // is unreadable or the write failed) the version must not be deleted: its
  // mark is lifted and its name queued again without waking the pruner, and
  // the error is returned. Success (and a book without a state base, where
  // no tombstone can exist) allows the delete.
  std::expected<void, TombstoneError> tombstone_before_delete(const VersionKey& key,
                                                              protocol::ObjectDigest digest);

 private:
  struct Cache {
    std::deque<protocol::JobId> order;
    std::map<protocol::JobId, Shared> records;
    std::map<protocol::JobId, uint64_t> clocks;
    uint64_t clock = 0;
    uint64_t evicted_clock = 0;
  };

  std::mutex& stripe(const protocol::JobId& job);
  std::expected<JobRecords, RecordError> load(const protocol::JobId& job) const;
  std::expected<Shared, RecordError> records_locked(const protocol::JobId& job);
  // Cache operations; the caller holds cache_mu_.
  Shared cache_get(const protocol::JobId& job);
  void cache_put(const protocol::JobId& job, Shared recs);
  Shared cache_put_loaded(const protocol::JobId& job, Shared recs);
  void cache_touch(const protocol::JobId& job);

  std::optional<std::filesystem::path> root_;
  WriteFence fence_;
  std::array<std::mutex, kStripes> stripes_;
  std::mutex cache_mu_;
  Cache cache_;

  struct VersionAlloc {
    uint64_t next = 0;
    uint64_t reserved_to = 0;
  };
  std::mutex versions_mu_;
  std::map<protocol::JobId, VersionAlloc> versions_;
  std::shared_ptr<Pins> pins_ = std::make_shared<Pins>();
  std::shared_ptr<BoundReceipts> receipts_ = std::make_shared<BoundReceipts>();
};

}  // namespace quorvane::coordinator
