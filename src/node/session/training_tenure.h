// TrainingTenure: the TenureRunner of an autonomous training assignment. It
// builds the assigned stage, runs the stage driver's loop on the session's
// own coordinator link and turns the loop's end into the tenure's end.
//
//   auto runner = std::make_shared<TrainingTenure>(TrainingTenureOptions{
//       .build_stage = build, .total_steps = 1000, .synth_width = 64});
//   JoinSession session(JoinSessionOptions{.runner = runner});
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "backend/core/stage.h"
#include "node/session/tenure.h"
#include "node/transport/clock.h"

namespace quorvane::node {

struct TrainingTenureOptions {
  // Builds the stage an assignment names; required.
  std::function<std::expected<std::unique_ptr<backend::Stage>, std::string>(
      const protocol::MeshAssign&)>
      build_stage;
  // The run's total steps.
  uint64_t total_steps = 0;
  // The width of the synthetic inputs and targets (the model's hidden size).
  uint32_t synth_width = 0;
  // How long a completed run waits for the coordinator's stop.
  MonoDuration completion_wait = std::chrono::seconds(30);
};

class TrainingTenure final : public TenureRunner {
 public:
  explicit TrainingTenure(TrainingTenureOptions opts) : opts_(std::move(opts)) {}
  // Runs an autonomous training assignment: an ending the loop leaves
  // queued (a stop or a refreshed assignment) leaves the node idle in place;
  // a completed run with no stop ends the tenure; a failure is the tenure's
  // error. Inference and driven assignments are refused.
  boost::asio::awaitable<std::expected<TenureEnd, NodeError>> run(TenureContext& tc,
                                                                  Assignment a) override;

 private:
  TrainingTenureOptions opts_;
};

}  // namespace quorvane::node
