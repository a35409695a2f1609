// Read-only queries over the job table and the live nodes: which job holds a
// node, which nodes are busy, which replica lanes are ready and how much
// memory each node has committed. They run under the interior lock and return
// owned snapshots.
//
// Where several jobs match, the answer is the match with the smallest job id,
// so no result depends on the hash map's iteration order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coordinator/state/running_job.h"
#include "protocol/ids.h"

namespace quorvane::coordinator {

using JobMap = std::unordered_map<protocol::JobId, RunningJob>;

// What the node registry tells these queries about one live node.
struct LiveNode {
  // Reported total memory and free figure, when the node reported memory.
  std::optional<std::pair<uint64_t, uint64_t>> memory;
  bool update_drain = false;
};
using LiveNodes = std::unordered_map<protocol::NodeId, LiveNode>;

std::optional<protocol::JobId> job_holding(const JobMap& jobs, const protocol::NodeId& node);
std::optional<protocol::JobId> job_slashable_for(const JobMap& jobs, const protocol::NodeId& node);
std::unordered_set<protocol::NodeId> training_holders(const JobMap& jobs);
std::unordered_set<protocol::NodeId> training_exclusive_holders(const JobMap& jobs);
size_t live_save_nodes(const RunningJob& job, const LiveNodes& live);

std::set<uint32_t> ready_replica_lane_set(const RunningJob& job, const LiveNodes& live);
bool replica_job_is_ready(const RunningJob& job, const LiveNodes& live);

// What replica selection reads besides the job table: each node's serving
// silence (time since it was last heard serving) and the nodes with a drain
// reason.
struct ReplicaSignals {
  std::unordered_map<protocol::NodeId, std::chrono::nanoseconds> serving_silence;
  std::unordered_set<protocol::NodeId> draining;
};

// The request's lanes on a job: a value (possibly empty) or a failure when the
// request's needs cannot be judged (nullopt).
using RequestLanes = std::function<std::optional<std::vector<uint32_t>>(const protocol::JobId&)>;

// The replica job of a deployment to route a request to: among the listed
// jobs that are in the table, ready, and not ruled out by an empty lane list,
// the one with the smallest (silent, draining, in-flight, id).
std::optional<protocol::JobId> select_replica_job_for(const std::vector<protocol::JobId>& replicas,
                                                      const JobMap& jobs, const LiveNodes& live,
                                                      const RequestLanes& request_lanes,
                                                      const ReplicaSignals& signals);

// Bytes of cache to charge to `node` for `want` bytes.
uint64_t node_cache_charge(const LiveNodes& live, const protocol::NodeId& node, uint64_t want);

// Resident and extra bytes of a per-lane adapter record from its state code,
// size figure X and figures F1..F3.
struct AdapterBytes {
  uint64_t resident = 0;
  uint64_t extra = 0;
};
AdapterBytes adapter_record_bytes(uint8_t state, uint64_t x, uint64_t f1, uint64_t f2, uint64_t f3);

// The bytes a holder of `job` commits for the layer range [first, end) when
// neither a serving record nor fine-tuning figures give them.
using StageBytes = std::function<uint64_t(const RunningJob& job, uint32_t first, uint32_t end)>;

// Bytes each node has committed to the slots it holds, in mode 0 (with cache
// charges) or mode 1, leaving out the given jobs.
std::unordered_map<protocol::NodeId, uint64_t> committed_by_node(
    const JobMap& jobs, const LiveNodes& live, int mode,
    const std::unordered_set<protocol::JobId>& left_out, const StageBytes& sizer);

// The per-node serving reservation of replica jobs.
std::unordered_map<protocol::NodeId, uint64_t> serving_reservations(const JobMap& jobs);

}  // namespace quorvane::coordinator
