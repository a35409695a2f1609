// TrainStepConfig: the training configuration a client attaches to
// client-driven training. It travels as the config of a train-step call and
// of a training-stream open; the stage node keeps it as the session's
// resident step configuration and derives every optimiser step from it.
//
//   auto cfg = read_train_step_config("step.json");       // the `train` command
//   if (!cfg) return fail(cfg.error().message());          // names file, line, column
//   if (auto ok = cfg->validate_schedules(); !ok) return fail(ok.error());
//   OptimizerConfig step_opt = cfg->optimizer_at(steps_taken, total_steps);
//
// JSON (read only): an object whose required keys are "optimizer" and
// "lm_head_tile_rows" (every other key has the default of its member), or
// an array of 8 to 14 field values in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/attention_window.h"
#include "protocol/optimizer_config.h"
#include "protocol/precision_policy.h"
#include "protocol/training_schedule.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct TrainStepConfig {
  // The base optimiser settings from which each step's optimiser is derived.
  OptimizerConfig optimizer;
  TrainingLrSchedule lr_schedule;
  MuonMomentumSchedule muon_momentum_schedule;
  AttentionWindowSchedule attention_window_schedule;
  DocumentAttentionMask document_attention_mask;
  MultiTokenObjectiveWire objective;
  // Numerical policies of the training stage; this record only carries them.
  TrainingPrecision lm_head_precision = TrainingPrecision::kF32;
  // Rows per tile when the LM head is computed tile by tile.
  uint32_t lm_head_tile_rows = 0;
  TrainingPrecision mlp_up_precision = TrainingPrecision::kF32;
  MatmulPolicy matmul = MatmulPolicy::kAuto;
  RmsNormBackwardPolicy rms_norm_backward;
  bool profile = false;
  // Separate from the optimiser's switches of the same names.
  bool flash_attention = false;
  bool recompute_activations = false;

  using C = TrainStepConfig;
  static constexpr std::string_view kName = "TrainStepConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("optimizer", &C::optimizer),
      wire::field("lr_schedule", &C::lr_schedule, wire::kDefault),
      wire::field("muon_momentum_schedule", &C::muon_momentum_schedule, wire::kDefault),
      wire::field("attention_window_schedule", &C::attention_window_schedule, wire::kDefault),
      wire::field("document_attention_mask", &C::document_attention_mask, wire::kDefault),
      wire::field("objective", &C::objective, wire::kDefault),
      wire::field("lm_head_precision", &C::lm_head_precision, wire::kDefault),
      wire::field("lm_head_tile_rows", &C::lm_head_tile_rows),
      wire::field("mlp_up_precision", &C::mlp_up_precision, wire::kDefault),
      wire::field("matmul", &C::matmul, wire::kDefault),
      wire::field("rms_norm_backward", &C::rms_norm_backward, wire::kDefault),
      wire::field("profile", &C::profile, wire::kDefault),
      wire::field("flash_attention", &C::flash_attention, wire::kDefault),
      wire::field("recompute_activations", &C::recompute_activations, wire::kDefault));

  // The optimiser of step `step` (steps already taken, from 0) of a run of
  // `total` steps: the base optimiser with `lr`, `muon_aux_lr` and every
  // group's `lr` override scaled once by the learning-rate multiplier,
  // `update_index` set to `step`, and, only under the Muon rule with a
  // scheduled momentum, `nag_momentum` from the schedule. Everything else
  // (weight decay included) is copied unchanged. Never fails.
  OptimizerConfig optimizer_at(uint64_t step, uint64_t total) const;

  // Success, or the message of the first failing rule, in this order: the
  // learning-rate floor, the Muon momentum bounds, the attention window
  // schedule, the optimiser's parameter groups. Nothing else is checked.
  std::expected<void, std::string> validate_schedules() const;

  bool operator==(const TrainStepConfig&) const = default;
};

// Why a step configuration file could not be used.
struct TrainStepConfigFileError {
  enum class Kind : uint8_t { kRead, kParse };
  Kind kind = Kind::kRead;
  std::filesystem::path path;
  // kRead: the operating system's error.
  std::error_code os_error;
  // kParse: the JSON reader's refusal, with line and column.
  wire::Error parse_error;

  // "read train-step config <path>" or "parse train-step config <path>".
  std::string context() const;
  // The cause alone: the OS error text, or the reader's message with its
  // position ("missing field `optimizer` at line 1 column 2").
  std::string cause() const;
  // "<context>: <cause>".
  std::string message() const;
};

// Reads the file at `path` whole and decodes its JSON form (the `train`
// command calls it only when the user named a file). The result is not
// validated: callers run validate_schedules before use.
std::expected<TrainStepConfig, TrainStepConfigFileError> read_train_step_config(
    const std::filesystem::path& path);

}  // namespace quorvane::protocol
