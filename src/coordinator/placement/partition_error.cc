#include "coordinator/placement/partition_error.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::coordinator::placement {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

uint64_t largest(const std::vector<uint64_t>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::string no_stage_count_fits_text(const NoStageCountFits& e) {
  std::string s = "no stage count fits this fleet:";
  for (const auto& n : e.needs) {
    s += fmt::format(
        " P={} needs {} node(s), its largest stage {} B of device memory and {} B in all;",
        n.stages, n.nodes, largest(n.device_bytes), largest(n.total_bytes));
  }
  if (!e.best) {
    s += " no node is placeable";
  } else {
    s += fmt::format(
        " the roomiest of {} placeable node(s) has {} B of device memory and {} B in all free",
        e.placeable,
        e.best->device_bytes ? fmt::format("{}", *e.best->device_bytes) : std::string("unstated"),
        e.best->total_bytes);
  }
  s += left_out_text(e.holding_replicas, e.non_mlx);
  return s;
}

}  // namespace

std::string left_out_text(size_t holding_replicas, size_t non_mlx) {
  std::string s;
  if (holding_replicas > 0) {
    s += fmt::format(
        "; {} node(s) hold a replica of this deployment already, and replicas of one deployment "
        "never share a node",
        holding_replicas);
  }
  if (non_mlx > 0) {
    s += fmt::format(
        "; {} node(s) run another backend, and a deployment of the serving source is served by "
        "MLX nodes only",
        non_mlx);
  }
  return s;
}

std::string PartitionError::message() const {
  return std::visit(
      Overloaded{
          [](const NotEnoughNodes& e) {
            return fmt::format("need at least {} eligible nodes (have {})", e.min_nodes, e.have);
          },
          [](const NotEnoughMlxNodes& e) {
            return fmt::format("need at least {} eligible MLX nodes (have {}){}", e.min_nodes,
                               e.have, left_out_text(e.holding_replicas, e.non_mlx));
          },
          [](const MissingKernel& e) {
            return fmt::format("no trust-passing node advertises the required kernel `{}` (§9.2)",
                               e.kernel);
          },
          [](const UnknownKernelOverride& e) {
            return fmt::format(
                "execution config selects dynamic kernel `{}`, which no placed node advertises in "
                "its `kernel_capabilities` (§9.2, #1400)",
                e.capability);
          },
          [](const InvalidExecutionConfig& e) {
            return fmt::format("execution config is malformed: {}", e.cause);
          },
          [](const PerfClassMismatch& e) {
            return fmt::format(
                "no single perf-class bucket can supply the {}-node pipeline — refusing to "
                "co-pipeline mixed perf classes on the critical path (§11)",
                e.needed);
          },
          [](const ModelTooFewBlocks& e) {
            return fmt::format(
                "model has {} blocks but {} stages — need at least one block per stage", e.blocks,
                e.stages);
          },
          [](const DegenerateSpec& e) {
            return fmt::format(
                "a pipeline needs ≥1 stage and ≥1 replica per stage (got P={} × R={})", e.stages,
                e.replicas);
          },
          [](const InsufficientMemory& e) {
            return fmt::format(
                "stage {} needs ~{} B but its node group has only {} B free (model too large for "
                "this fleet at P={})",
                e.stage, e.need_bytes, e.have_bytes, e.stages);
          },
          [](const InsufficientDeviceMemory& e) {
            return fmt::format(
                "stage {} needs ~{} B of device memory but its node group has only {} B free "
                "(model too large for this fleet's device memory at P={})",
                e.stage, e.need_bytes, e.have_bytes, e.stages);
          },
          [](const AwaitingWarmNode& e) {
            return fmt::format(
                "the placement is held for a node that holds its built model; {} such node(s) can "
                "take it",
                e.holders);
          },
          [](const MixedServingRoutes& e) {
            return fmt::format(
                "a replica of {} stages would put {} lane(s) on the node-built artifact route "
                "beside {} stamped lane(s); a replica serves on one route",
                e.stages, e.artifact, e.stamped);
          },
          [](const IdleLoraStage& e) {
            return fmt::format(
                "at P={} a stage of this model's cut holds no adapter parameter, so it would train "
                "nothing; ask for another stage count",
                e.stages);
          },
          [](const NoStageCountFits& e) { return no_stage_count_fits_text(e); },
      },
      static_cast<const variant&>(*this));
}

std::string PartitionError::debug() const {
  return std::visit(
      Overloaded{
          [](const NotEnoughNodes& e) {
            return fmt::format("NotEnoughNodes {{ min_nodes: {}, have: {} }}", e.min_nodes, e.have);
          },
          [](const NotEnoughMlxNodes& e) {
            return fmt::format(
                "NotEnoughMlxNodes {{ min_nodes: {}, have: {}, non_mlx: {}, holding_replicas: {} "
                "}}",
                e.min_nodes, e.have, e.non_mlx, e.holding_replicas);
          },
          [](const MissingKernel& e) {
            return fmt::format("MissingKernel {{ kernel: \"{}\" }}", e.kernel);
          },
          [](const UnknownKernelOverride& e) {
            return fmt::format("UnknownKernelOverride {{ capability: \"{}\" }}", e.capability);
          },
          [](const InvalidExecutionConfig& e) {
            return fmt::format("InvalidExecutionConfig(\"{}\")", e.cause);
          },
          [](const PerfClassMismatch& e) {
            return fmt::format("PerfClassMismatch {{ needed: {} }}", e.needed);
          },
          [](const ModelTooFewBlocks& e) {
            return fmt::format("ModelTooFewBlocks {{ blocks: {}, stages: {} }}", e.blocks,
                               e.stages);
          },
          [](const DegenerateSpec& e) {
            return fmt::format("DegenerateSpec {{ stages: {}, replicas: {} }}", e.stages,
                               e.replicas);
          },
          [](const InsufficientMemory& e) {
            return fmt::format(
                "InsufficientMemory {{ stage: {}, need_bytes: {}, have_bytes: {}, stages: {} }}",
                e.stage, e.need_bytes, e.have_bytes, e.stages);
          },
          [](const InsufficientDeviceMemory& e) {
            return fmt::format(
                "InsufficientDeviceMemory {{ stage: {}, need_bytes: {}, have_bytes: {}, stages: "
                "{} }}",
                e.stage, e.need_bytes, e.have_bytes, e.stages);
          },
          [](const AwaitingWarmNode& e) {
            return fmt::format("AwaitingWarmNode {{ holders: {} }}", e.holders);
          },
          [](const MixedServingRoutes& e) {
            return fmt::format("MixedServingRoutes {{ stages: {}, artifact: {}, stamped: {} }}",
                               e.stages, e.artifact, e.stamped);
          },
          [](const IdleLoraStage& e) {
            return fmt::format("IdleLoraStage {{ stages: {} }}", e.stages);
          },
          [](const NoStageCountFits& e) {
            return fmt::format(
                "NoStageCountFits {{ needs: {}, best: {}, placeable: {}, holding_replicas: {}, "
                "non_mlx: {} }}",
                e.needs.size(), e.best ? "Some" : "None", e.placeable, e.holding_replicas,
                e.non_mlx);
          },
      },
      static_cast<const variant&>(*this));
}

std::optional<std::string> PartitionError::source() const {
  if (const auto* e = std::get_if<InvalidExecutionConfig>(this)) return e->cause;
  return std::nullopt;
}

}  // namespace quorvane::coordinator::placement
