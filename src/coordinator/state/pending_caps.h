// Keeping the pending driven resumes within their caps, and ending the
// run-history rows of the jobs retired.
//
//   auto retired = retire_past_pending_caps(entries, protected_job, per_owner_cap);
//   log_retired_resumes(retired);
//   auto [completed, interrupted] = end_retired_rows(summaries, retired);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/persist/job_resume.h"
#include "coordinator/state/run_history.h"

namespace quorvane::coordinator {

// Why a pending driven resume was retired.
enum class PendingCap : uint8_t { kPerOwner, kOverall, kNoOneCanResume, kExpired };
std::string_view pending_cap_name(PendingCap c);

// The most pending driven resumes kept in all.
constexpr size_t kPendingResumesOverall = 64;

// Retires the oldest entries (smallest `suspended_at`; absent = newest; ties
// by job id) beyond the per-owner cap of the protected job's verified owner,
// then beyond the overall cap. The protected job is never retired.
std::vector<std::pair<protocol::JobId, PendingCap>> retire_past_pending_caps(
    DrivenResumeEntry::Map& entries, const std::optional<protocol::JobId>& protect,
    uint64_t per_owner_cap);

void log_retired_resumes(const std::vector<std::pair<protocol::JobId, PendingCap>>& retired);

// Ends the rows of retired jobs that are not already ended: "completed" when
// the run reached its step target, else "interrupted". Returns the counts
// (completed, interrupted).
std::pair<uint64_t, uint64_t> end_retired_rows(
    std::map<std::string, RunSummary>& summaries,
    const std::vector<std::pair<protocol::JobId, PendingCap>>& retired);

}  // namespace quorvane::coordinator
