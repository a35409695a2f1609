// The autonomous training loop of one pipeline stage: start-up checks, the
// compute thread, heartbeats, the pipeline handshake, the steps from the
// start step to the run's total, checkpoint flushes and the final save, and
// the way out (an ending seen on the coordinator link, or completion and
// the wait for the coordinator's stop).
//
//   StageRun run{assign, std::move(transport), ...};
//   auto r = co_await run_stage(std::move(run));
//   if (!r) fail(r.error());
//   else if (*r) resume_with((*r)->transport);   // a stop or refresh is queued
//   else reconnect();                            // completed, no stop came
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "crypto/keypair.h"
#include "node/checkpoint/checkpoint_ctx.h"
#include "node/dataplane/stage_role.h"
#include "node/stage/tie.h"
#include "node/stage/train_worker.h"
#include "node/transport/transport.h"
#include "protocol/mesh_assign.h"

namespace quorvane::node {

// How a wait inside a step ended besides its frame.
enum class WaitEnding : uint8_t { kStop, kRefresh };

// The loop's exit record: the frame that ended it is still queued.
struct StageExit {
  std::unique_ptr<Transport> transport;
  std::string phase;
  protocol::JobId job_id{protocol::JobId::from_bytes({})};
  uint64_t epoch = 0;
  bool refresh = false;
};

struct StageRun {
  protocol::MeshAssign assign;
  std::unique_ptr<Transport> transport;
  // The caller's link, used when `transport` is empty: the loop borrows it
  // and the exit record's transport stays empty.
  Transport* borrowed_transport = nullptr;
  std::optional<checkpoint::CheckpointCtx> checkpoint;
  StageRole role;
  crypto::Keypair identity;
  protocol::NodeId node_id{protocol::NodeId::from_bytes({})};
  std::unique_ptr<backend::Stage> stage;
  uint64_t total_steps = 0;
  uint64_t start_step = 0;
  // The width of the synthetic inputs and targets (the model's hidden size).
  uint32_t synth_width = 0;
  // Shared with the tied partner stage when both run in this process.
  std::shared_ptr<TieReconciler> tie;
  // How long a tie round waits for its partner.
  MonoDuration tie_wait = kTieWait;
  // How long a completed run waits for the coordinator's stop.
  MonoDuration completion_wait = std::chrono::seconds(30);
  // How long a pipeline handshake waits for a neighbour.
  MonoDuration handshake_window = std::chrono::seconds(30);
};

// The microbatches of one step: grad_accum, at least 1.
uint64_t step_window(const protocol::OptimizerConfig& opt);
// Microbatches a first or middle stage keeps in flight: pipeline_in_flight,
// else num_stages + 1; at least 1, at most the window and 2048.
uint64_t in_flight_depth(const protocol::OptimizerConfig& opt, uint32_t num_stages);

// The reducer timing invariants of an assignment's optimizer configuration.
std::expected<void, std::string> check_sparta_invariants(const protocol::OptimizerConfig& opt);

// The node's admission checks of an assignment's kernel execution config.
std::expected<protocol::MeshAssign, std::string> validated_assign(protocol::MeshAssign a);

// A failure, or success with the exit record (nothing: completed and no
// stop came within the completion wait; the transport has been dropped).
asio::awaitable<std::expected<std::optional<StageExit>, std::string>> run_stage(StageRun run);

}  // namespace quorvane::node
