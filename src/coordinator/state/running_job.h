// RunningJob: the coordinator's record of one placed job (an autonomous or
// driven training job, or an inference replica job): who holds which slot,
// since which epoch (tenure), how far each holder has stepped, the checkpoint
// each last implied, and the job's budget. Every operation runs under the
// coordinator's interior lock; none blocks.
//
// Slots: S = num_stages stages, R = max(1, num_replicas) lanes; the holder of
// (stage s, lane l) is nodes[s * R + l]. A node listed twice is looked up by
// its first index.
//
//   job.note_heartbeat(node, beat_epoch, steps, /*start_clock=*/true, now);
//   uint64_t step = job.driven ? job.driven_job_step() : job.furthest_step();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coordinator/persist/job_manifest.h"
#include "coordinator/persist/job_resume.h"
#include "coordinator/persist/lane_tenure.h"
#include "protocol/checkpoint_policy.h"
#include "protocol/ids.h"
#include "protocol/owner_mode.h"

namespace quorvane::coordinator {

struct Slot {
  uint32_t stage = 0;
  uint32_t lane = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
  friend auto operator<=>(const Slot&, const Slot&) = default;
};

struct SlotHash {
  size_t operator()(const Slot& s) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{s.stage} << 32 | s.lane);
  }
};

// A slot's serving record: bytes its holder occupies, and whether the slot
// carries the image tower. An empty record has status code 2.
struct SlotServing {
  uint64_t bytes = 0;
  bool tower = false;
};

// One holder's newest checkpoint implied by its heartbeats.
struct CheckpointRef {
  uint64_t epoch = 0;
  uint64_t step = 0;
  uint32_t lane = 0;
  friend bool operator==(const CheckpointRef&, const CheckpointRef&) = default;
};

// A slot's resume key and tenure, as listed for resume boundaries, is a
// LaneTenure (coordinator/persist/lane_tenure.h).

// The job's budget; fires at most once.
struct BudgetStop {
  std::optional<uint64_t> max_steps;
  std::optional<uint64_t> max_tokens;
  std::optional<double> max_flops;
  std::optional<double> max_wall_secs;
  uint64_t tokens_per_step = 0;
  uint64_t params = 0;
  std::optional<std::chrono::steady_clock::time_point> started;
  bool fired = false;

  // The stop message the first time the budget is reached, e.g.
  // "budget reached on steps (step=1000, tokens=0, wall=0.0s)"; absent
  // otherwise. The wall clock starts at the first call with `start_clock`.
  std::optional<std::string> reached(uint64_t steps, bool start_clock,
                                     std::chrono::steady_clock::time_point now);
};

struct RunningJob {
  protocol::JobId id;
  JobKind kind = JobKind::kTrain;
  bool driven = false;
  bool driven_call_seen = false;
  TrainJobState state = TrainJobState::kWarming;
  protocol::OwnerMode owner_mode = protocol::OwnerMode::kSubmitter;
  uint64_t epoch = 0;
  uint64_t epoch_high_water = 0;
  uint32_t num_stages = 0;
  uint32_t num_replicas = 0;
  // The job's step target; 0 means the job names none.
  uint64_t total_steps = 0;
  protocol::CheckpointPolicy checkpoint;

  std::vector<protocol::NodeId> nodes;
  std::unordered_set<protocol::NodeId> departed;
  std::unordered_map<protocol::NodeId, uint64_t> hand_backs;
  std::unordered_set<protocol::NodeId> ghosts;
  // Per slot index: the serving record (bytes held, tower flag) or empty.
  std::vector<std::optional<SlotServing>> slot_states;
  std::unordered_map<protocol::NodeId, uint32_t> kept_rows;

  // Serving shape: the model's layer count and hidden width, the per-stage
  // layer ranges [first, end), the fine-tuning stages' byte figures (mode 0,
  // mode 1) and the inference figures of the serving reservation.
  uint32_t num_blocks = 0;
  uint32_t hidden_dim = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stage_layers;
  std::vector<std::pair<uint64_t, uint64_t>> qlora_stage_bytes;
  uint32_t max_batch = 0;
  uint32_t kv_window = 0;
  uint32_t prefill_chunk_tokens = 0;
  uint32_t inflight_depth = 0;
  // Number of requests in flight on the job (the `in_flight` table's size).
  size_t in_flight = 0;
  std::unordered_map<protocol::NodeId, std::chrono::steady_clock::time_point> assigned_at;

  std::unordered_map<Slot, uint64_t, SlotHash> tenures;
  std::unordered_map<Slot, uint64_t, SlotHash> acked_tenures;
  std::unordered_map<protocol::NodeId, uint64_t> node_steps;
  std::unordered_map<protocol::NodeId, uint64_t> last_beat_epochs;
  std::unordered_map<protocol::NodeId, uint64_t> driven_steps;
  std::unordered_map<Slot, uint64_t, SlotHash> slot_base_steps;
  std::unordered_map<Slot, std::string, SlotHash> lane_resume_keys;
  std::unordered_map<protocol::NodeId, CheckpointRef> checkpoints;
  std::optional<BudgetStop> budget;

  bool is_replica() const { return kind == JobKind::kInfer; }
  // R = max(1, num_replicas).
  uint32_t lanes() const { return num_replicas == 0 ? 1 : num_replicas; }
  // The first index of `node` in `nodes`.
  std::optional<size_t> index_of(const protocol::NodeId& node) const;
  Slot slot_at(size_t index) const;
  std::optional<Slot> slot_of(const protocol::NodeId& node) const;

  // Tenures and acknowledgement.
  uint64_t tenure_since(uint32_t stage, uint32_t lane) const;
  std::vector<LaneTenure> lane_tenures() const;
  bool frame_of_current_tenure(const protocol::NodeId& node, uint64_t epoch) const;
  bool acked_its_tenure(const protocol::NodeId& node) const;
  void note_assigned(const protocol::NodeId& node, std::chrono::steady_clock::time_point at);

  // Steps.
  uint64_t replica_step(uint32_t lane) const;
  uint64_t furthest_step() const;
  uint64_t driven_job_step() const;
  void note_driven_beat(const protocol::NodeId& node, uint64_t epoch, uint64_t steps);
  void note_driven_commits(const protocol::NodeId& node, uint64_t epoch, uint64_t count);
  void record_heartbeat_checkpoint(const protocol::NodeId& node, uint64_t epoch, uint64_t steps);
  bool unbeaten_ghost(const protocol::NodeId& node, uint32_t stage, uint32_t lane) const;

  // The node whose work is settled for a failed request on `lane`: the
  // request's own settlement node when known, else the lane's last-stage
  // holder when the job has one, else none.
  std::optional<protocol::NodeId> settlement_node(
      uint32_t lane, const std::optional<protocol::NodeId>& settle_node) const;

  // A node's claimed step count as the job takes it: never past the job's
  // step target when it has one.
  uint64_t credible_steps(uint64_t reported) const;

  // The heartbeat of a holder, in order: raise its steps, the driven beat,
  // its beat epoch, the implied checkpoint, then the budget. Returns the
  // budget's stop message when it fires.
  std::optional<std::string> note_heartbeat(const protocol::NodeId& node, uint64_t beat_epoch,
                                            uint64_t steps_completed, bool start_budget_clock,
                                            std::chrono::steady_clock::time_point now);
};

// Every slot of S stages and max(1, lanes) lanes mapped to `value`.
std::unordered_map<Slot, uint64_t, SlotHash> every_slot(uint32_t stages, uint32_t lanes,
                                                        uint64_t value);

}  // namespace quorvane::coordinator
