// The step a named training run resumes from: its stored resume record when
// every lane's boundary object is still a restore point, else the newest
// recorded step of the record's epoch at which every lane has one, else
// step 0 without a boundary.
//
//   auto from = choose_run_resume("run-a", stored, records.get(), /*stateful=*/true);
#pragma once

#include <optional>
#include <string_view>

#include "coordinator/persist/job_resume.h"
#include "coordinator/records/job_records.h"

namespace quorvane::coordinator {

// The resume record as the job's records allow it (no logging, no I/O).
JobResume recorded_autonomous_resume(const JobResume& stored, const JobRecords& records,
                                     bool stateful);

// Nothing when the run has no stored record or its job no records. Logs a
// warning when the chosen step differs from the stored one.
std::optional<JobResume> choose_run_resume(std::string_view run,
                                           const std::optional<JobResume>& stored,
                                           const JobRecords* records, bool stateful);

}  // namespace quorvane::coordinator
