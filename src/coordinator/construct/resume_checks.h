// Checks of a job's resume record against what was actually written: the
// number of lanes whose named restore point is missing, and the fall-back
// from a damaged crash-resume boundary to the acknowledged client save.
// Pure: no lock, no shared state.
//
//   uint64_t missing = missing_resume_lanes(store_root, *records, resume, lookups);
//   if (auto older = downgraded_to_client_save(store_root, *records, resume, lookups)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "coordinator/construct/lane_lookups.h"
#include "coordinator/persist/job_resume.h"
#include "coordinator/records/job_records.h"

namespace quorvane::coordinator {

// "{job}/stage={s}/replica={r}/epoch={e}/step={n}.bin"
std::string plain_step_key(const JobResume& r, uint32_t stage, uint32_t replica, uint64_t step);

// Whether a ".reducer" receipt is needed beside each restore point: a
// full-weight job with a DiLoCo reducer.
bool needs_reducer_receipt(const JobResume& r);

// Lanes (stage-major, max(1, replicas) per stage) whose named restore point
// is missing: the client save's when its step is the record's, else the
// boundary's when its step is the record's, else the plain step's (every
// lane of a LoRA job, which keeps no plain-step checkpoint).
uint64_t missing_resume_lanes(const std::filesystem::path& store_root, const JobRecords& records,
                              const JobResume& r, const LaneLookups& lookups);

// The record moved back to its older client save when the boundary it names
// misses lanes and the client save misses none; else nothing.
std::optional<JobResume> downgraded_to_client_save(const std::filesystem::path& store_root,
                                                   const JobRecords& records, const JobResume& r,
                                                   const LaneLookups& lookups);

}  // namespace quorvane::coordinator
