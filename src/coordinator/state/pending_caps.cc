#include "coordinator/state/pending_caps.h"

#include <spdlog/spdlog.h>

#include <limits>

namespace quorvane::coordinator {
namespace {

using Entries = DrivenResumeEntry::Map;

// Older: smaller suspension time (absent = newest), then smaller job id.
bool older(const Entries::value_type& a, const Entries::value_type& b) {
  uint64_t ta = a.second.suspended_at.value_or(std::numeric_limits<uint64_t>::max());
  uint64_t tb = b.second.suspended_at.value_or(std::numeric_limits<uint64_t>::max());
  if (ta != tb) return ta < tb;
  return a.first < b.first;
}

template <class Pred>
Entries::iterator oldest(Entries& entries, const std::optional<protocol::JobId>& protect,
                         Pred in_scope) {
  auto best = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (protect && it->first == *protect) continue;
    if (!in_scope(it->second)) continue;
    if (best == entries.end() || older(*it, *best)) best = it;
  }
  return best;
}

}  // namespace

std::string_view pending_cap_name(PendingCap c) {
  switch (c) {
    case PendingCap::kPerOwner:
      return "PerOwner";
    case PendingCap::kOverall:
      return "Overall";
    case PendingCap::kNoOneCanResume:
      return "NoOneCanResume";
    case PendingCap::kExpired:
      return "Expired";
  }
  return "Expired";
}

std::vector<std::pair<protocol::JobId, PendingCap>> retire_past_pending_caps(
    Entries& entries, const std::optional<protocol::JobId>& protect, uint64_t per_owner_cap) {
  std::vector<std::pair<protocol::JobId, PendingCap>> out;
  if (protect) {
    auto p = entries.find(*protect);
    const auto* verified =
        p == entries.end() ? nullptr : std::get_if<EntryOwnerVerified>(&p->second.owner);
    if (verified != nullptr) {
      const auto account = verified->account;
      auto same_owner = [&](const DrivenResumeEntry& e) {
        const auto* v = std::get_if<EntryOwnerVerified>(&e.owner);
        return v != nullptr && v->account == account;
      };
      for (;;) {
        uint64_t n = 0;
        for (const auto& [id, e] : entries) n += same_owner(e);
        if (n <= per_owner_cap) break;
        auto victim = oldest(entries, protect, same_owner);
        if (victim == entries.end()) break;
        out.emplace_back(victim->first, PendingCap::kPerOwner);
        entries.erase(victim);
      }
    }
  }
  while (entries.size() > kPendingResumesOverall) {
    auto victim = oldest(entries, protect, [](const DrivenResumeEntry&) { return true; });
    if (victim == entries.end()) break;
    out.emplace_back(victim->first, PendingCap::kOverall);
    entries.erase(victim);
  }
  return out;
}

void log_retired_resumes(const std::vector<std::pair<protocol::JobId, PendingCap>>& retired) {
  for (const auto& [job, cap] : retired) {
    switch (cap) {
      case PendingCap::kNoOneCanResume:
        spdlog::info(
            "pending driven resume retired: a drop would not have kept it (no one could resume it "
            "under the config its session ran with, or its run had reached its step target) "
            "\xE2\x80\x94 "
            "a crash, not a drop, left it pending; the run's saves are kept job_id={}",
            job.to_string());
        break;
      case PendingCap::kExpired:
        break;
      case PendingCap::kPerOwner:
      case PendingCap::kOverall:
        spdlog::info(
            "pending driven resume retired by its cap \xE2\x80\x94 the run's saves are kept "
            "job_id={} "
            "cap={}",
            job.to_string(), pending_cap_name(cap));
        break;
    }
  }
}

std::pair<uint64_t, uint64_t> end_retired_rows(
    std::map<std::string, RunSummary>& summaries,
    const std::vector<std::pair<protocol::JobId, PendingCap>>& retired) {
  uint64_t completed = 0, interrupted = 0;
  for (const auto& [job, cap] : retired) {
    auto it = summaries.find(job.to_string());
    if (it == summaries.end()) continue;
    auto& row = it->second;
    if (row.state == "failed" || row.state == "interrupted" || row.state == "completed" ||
        row.state == "cancelled") {
      continue;
    }
    if (row.total_steps == 0 || row.steps_completed < row.total_steps) {
      row.state = "interrupted";
      ++interrupted;
    } else {
      row.state = "completed";
      ++completed;
    }
  }
  return {completed, interrupted};
}

}  // namespace quorvane::coordinator
