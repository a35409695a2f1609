// Checkpoint retention of one stage/replica slot: after a checkpoint is
// recorded, the slot keeps its eight newest checkpoints, the named ones, its
// resume boundary and at most sixteen evenly spaced milestones; the rest
// (with ".reducer" siblings recorded before them) are pruned.
//
//   Retention r{.named = job_named, .stride = 10};
//   auto keys = retention_prune_list(recs, /*stage=*/0, /*replica=*/1, r);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/records/job_records.h"
#include "coordinator/records/object_record.h"

namespace quorvane::coordinator {

// The job's lane layout, for the slot's resume boundary.
struct RetentionLanes {
  std::vector<std::pair<uint32_t, uint32_t>> slots;  // (stage, replica)
  uint64_t min_epoch = 0;
  uint64_t min_seq = 0;
};

struct Retention {
  std::optional<RetentionLanes> lanes;
  NamedObjects named;
  // Checkpoints below this step are never milestones.
  uint64_t thin_floor = 0;
  // The base milestone stride; below 1 counts as 1.
  uint64_t stride = 1;
  // The job's reducer keeps state (restore points need their reducer object).
  bool stateful = false;
};

// The newest checkpoints a slot always keeps, and the most milestones.
inline constexpr size_t kKeepNewest = 8;
inline constexpr size_t kMaxMilestones = 16;

// The milestone stride over `steps`: the smallest stride * 2^i (i < 64) of
// which at most 16 steps are multiples; nothing when none fits in 64 bits.
std::optional<uint64_t> milestone_stride(const std::set<uint64_t>& steps, uint64_t stride);

// The keys retention drops for the slot, in candidate order (newest record
// first), each followed by its older ".reducer" sibling.
std::vector<std::string> retention_prune_list(const JobRecords& recs, uint32_t stage,
                                              uint32_t replica, const Retention& policy);

// The error of a receipt-paired commit.
struct ReceiptCommitError {
  enum class Kind : uint8_t { kRecord, kSettled };
  Kind kind = Kind::kRecord;
  std::optional<RecordError> record;  // Record
  uint64_t version = 0;               // Settled
};

}  // namespace quorvane::coordinator
