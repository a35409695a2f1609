#include "node/session/training_tenure.h"

#include <spdlog/spdlog.h>

#include "crypto/keypair.h"
#include "node/dataplane/stage_role.h"
#include "node/stage/stage_loop.h"

namespace quorvane::node {

boost::asio::awaitable<std::expected<TenureEnd, NodeError>> TrainingTenure::run(TenureContext& tc,
                                                                                Assignment a) {
  if (a.assign.role == protocol::NodeRole::kInferStage)
    co_return std::unexpected(NodeError::other("this node runs no inference stage"));
  if (a.assign.run_mode != protocol::RunMode::kAutonomous)
    co_return std::unexpected(NodeError::other("this node runs no driven training stage"));
  auto valid = validated_assign(std::move(a.assign));
  if (!valid) co_return std::unexpected(NodeError::other(valid.error()));
  if (!opts_.build_stage) co_return std::unexpected(NodeError::other("build_stage: no backend"));
  auto stage = opts_.build_stage(*valid);
  if (!stage) co_return std::unexpected(NodeError::other("build_stage: " + stage.error()));

  spdlog::info("entering the autonomous training loop node_id={} job={} epoch={} stage={}/{}",
               tc.node_id.to_string(), valid->job_id.to_string(), valid->epoch,
               valid->stage.stage_index, valid->stage.num_stages);
  StageRun sr;
  sr.assign = *valid;
  sr.borrowed_transport = &tc.transport;
  sr.role = StageRole::from_assignment(*valid);
  sr.identity = crypto::Keypair::from_secret_bytes(tc.data_key);
  sr.node_id = tc.node_id;
  sr.stage = std::move(*stage);
  sr.total_steps = opts_.total_steps;
  sr.synth_width = opts_.synth_width;
  sr.completion_wait = opts_.completion_wait;
  auto body = run_stage(std::move(sr));
  auto r = co_await std::move(body);
  if (!r) co_return std::unexpected(NodeError::other(r.error()));
  if (!*r) co_return TenureEnd{};
  const StageExit& exit = **r;
  co_return TenureEnd(
      ReIdle{exit.job_id, exit.epoch, exit.refresh ? "assignment" : "stop", exit.phase});
}

}  // namespace quorvane::node
