// JobTable: the interior's job map with its driven sessions: jobs are put in
// under their id, driven sessions get increasing opening numbers, and a
// driven session's job is always found by its id.
//
//   auto old = table.put_driven_job(std::move(job), owner);   // release `old` if any
//   if (RunningJob* j = table.driven_job(session_id)) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "coordinator/persist/job_resume.h"
#include "coordinator/state/lanes.h"

namespace quorvane::coordinator {

// A driven session: its owner and the opening sequence number.
struct DrivenSession {
  EntryOwner owner;
  uint64_t seq = 0;
};

struct JobTable {
  JobMap jobs;
  std::map<protocol::JobId, DrivenSession> driven_sessions;
  uint64_t driven_seq = 0;

  const RunningJob* job_by_id(const protocol::JobId& id) const;
  RunningJob* job_by_id_mut(const protocol::JobId& id);

  // Puts the job in under its id; returns the job it replaced, which the
  // caller releases.
  std::optional<RunningJob> put_job(RunningJob job);
  // put_job, then records the job's driven session with the next opening
  // number (an existing session under the id is replaced).
  std::optional<RunningJob> put_driven_job(RunningJob job, EntryOwner owner);

  // The job of the driven session with this id; nothing when there is no such
  // session or its job has left the table. Never "the most recent" session:
  // with several sessions open, a caller names the one it means.
  RunningJob* driven_job(const protocol::JobId& session);

  // Sets the job's driven-call mark; nothing if the job is absent.
  void note_driven(const protocol::JobId& id);

  // The given job's holders, in slot order, that no job in the table lists.
  std::vector<protocol::NodeId> freed_holders(const RunningJob& job) const;
};

}  // namespace quorvane::coordinator
