// One job's object records in memory, with two indexes built from the keys:
// the autonomous checkpoints and the resume objects. On top of them: which
// saved objects are usable restore points, the step every lane can resume
// from (the resume boundary), the newest resume objects of a lane and which
// of them survive pruning. Pure computation: no locks, no I/O. The record
// book never changes a published JobRecords; it copies, changes and swaps.
//
//   JobRecords r;
//   r.insert(rec);                                     // indexes follow the key
//   if (r.restore_point(key, /*stateful=*/true)) ...   // paired sibling needed
//   auto b = r.autonomous_resume_boundary({{0, 0}, {1, 0}}, 0, 0, false, std::nullopt);
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/persist/job_resume.h"
#include "coordinator/persist/lane_tenure.h"
#include "coordinator/records/object_record.h"

namespace quorvane::coordinator {

// Parsed from a checkpoint key ".../stage=S/replica=R/epoch=E/step=T.bin".
struct Checkpoint {
  uint64_t epoch = 0;
  uint64_t step = 0;
  uint32_t stage = 0;
  uint32_t replica = 0;
  bool operator==(const Checkpoint&) const = default;
};

// Parsed from a resume key ".../{weights|adapters}/__resume__/e=E/step=T/...".
struct ResumeRef {
  uint64_t epoch = 0;
  uint64_t step = 0;
  uint32_t stage = 0;
  uint32_t replica = 0;
  bool adapters = false;
  bool operator==(const ResumeRef&) const = default;
};

// One lane of a client-driven job as the running job knows it.

struct Candidate {
  uint64_t step = 0;
  uint64_t epoch = 0;
  std::string key;
  bool operator==(const Candidate&) const = default;
};

// The resume options of one lane.
struct Candidates {
  // Found in the indexes, in key order.
  std::vector<Candidate> listed;
  // From the lane's own tenure key.
  std::optional<Candidate> own;
  // Carried over from the previous boundary's entry for this lane.
  std::optional<Candidate> carried;

  std::set<uint64_t> steps() const;
};

struct LaneCandidates {
  uint32_t stage = 0;
  uint32_t replica = 0;
  Candidates candidates;
};

struct ResumeKeep {
  std::optional<ResumeBoundary> boundary;
  // Keys that must not be pruned (with their ".reducer" siblings).
  std::set<std::string> keep;
};

// One candidate of checkpoint retention: a checkpoint key with its record's seq.
struct PruneCandidate {
  std::string key;
  uint64_t seq = 0;
  Checkpoint checkpoint;
};

// `key` + ".reducer".
std::string sibling_key(std::string_view key);

// The greatest of the lists' common steps and, for every lane, its object at
// that step; nothing when the lanes share no step (or no lanes are given).
std::optional<ResumeBoundary> boundary_over(const std::vector<LaneCandidates>& lanes);

class JobRecords {
 public:
  // Adds or replaces the record; raises next_seq to seq + 1 (saturating).
  void insert(ObjectRecord rec);
  // Drops the key from the records and both indexes; next_seq stays.
  std::optional<ObjectRecord> remove(const std::string& key);
  // Raises next_seq to at least `floor`.
  void raise_next_seq(uint64_t floor) { next_seq_ = std::max(next_seq_, floor); }

  const std::map<std::string, ObjectRecord>& records() const { return records_; }
  const std::map<std::string, Checkpoint>& checkpoints() const { return checkpoints_; }
  const std::map<std::string, ResumeRef>& resumes() const { return resumes_; }
  uint64_t next_seq() const { return next_seq_; }
  // Record files of the job that were skipped at load because they did not
  // parse or did not match their key: restore points they held are missing,
  // so callers can say so instead of silently resuming from an older step.
  uint64_t unreadable_files() const { return unreadable_files_; }
  void set_unreadable_files(uint64_t n) { unreadable_files_ = n; }

  // The key's record when it is a usable restore point. A record with a
  // sibling digest needs the ".reducer" record with that digest; without
  // one, a stateful job's weights checkpoint/resume/save is not restorable.
  std::optional<ObjectRecord> restore_point(const std::string& key, bool stateful) const;

  Candidates resume_candidates(const LaneTenure& lane, bool adapters, bool stateful,
                               const std::optional<ResumeBoundary>& previous) const;

  std::optional<ResumeBoundary> driven_resume_boundary(
      const std::vector<LaneTenure>& lanes, bool adapters, bool stateful,
      const std::optional<ResumeBoundary>& previous) const;

  std::optional<ResumeBoundary> autonomous_resume_boundary(
      const std::vector<std::pair<uint32_t, uint32_t>>& slots, uint64_t min_epoch, uint64_t min_seq,
      bool stateful, const std::optional<ResumeBoundary>& previous) const;

  // Restorable resume objects of one lane, newest (epoch, step) first; ties
  // stay in key order.
  std::vector<std::pair<std::string, ResumeRef>> lane_resumes_newest_first(
      uint32_t stage, uint32_t replica, uint64_t min_epoch, bool adapters, bool stateful) const;

  // The keys the pruner of resume objects must keep. `lanes` is present for a
  // client-driven job whose lanes are known (with the previous boundary).
  ResumeKeep resume_keep(
      const std::optional<std::pair<std::vector<LaneTenure>, std::optional<ResumeBoundary>>>& lanes,
      bool adapters, bool stateful, const std::vector<ResumeBoundary>& boundaries,
      uint64_t keep_count) const;

  // The keys to delete for retention's candidates: each candidate not kept,
  // followed by its ".reducer" sibling when that was recorded before it.
  std::vector<std::string> prunable(const std::vector<PruneCandidate>& candidates,
                                    const std::set<std::string>& kept) const;

 private:
  std::map<std::string, ObjectRecord> records_;
  std::map<std::string, Checkpoint> checkpoints_;
  std::map<std::string, ResumeRef> resumes_;
  uint64_t next_seq_ = 0;
  uint64_t unreadable_files_ = 0;
};

}  // namespace quorvane::coordinator
