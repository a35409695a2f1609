// Stage: the one interface between a compute node and the model code that
// runs one pipeline stage (a contiguous run of a model's blocks). The node
// holds a stage only as a `std::unique_ptr<Stage>` and calls nothing else on
// it; a `Backend` builds it for an assignment.
//
// The 61 operations keep a fixed slot order. Most have a default body: a
// sensible nothing, a composition of other operations (a training step from
// forward, backward and optimizer step), or a refusal with
// `BackendError::Unimplemented` naming the operation, which callers treat as
// a capability answer. A stage overrides what its kind supports; callers
// learn what that is from `serve_caps`, `supports_prefill_at`,
// `supports_pipelined_greedy_decode`, `owns_lm_head` and the refusals.
//
//   class TinyStage : public Stage {
//     std::optional<uint32_t> vocab_size() const override { return 8; }
//     Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
//     Result<Tensor> infer_decode(const Tensor& in) override { ... }
//   };
//
// A stage is owned by one thread at a time and needs no internal locking.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backend/core/serve_plan.h"
#include "backend/core/tensor.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"
#include "protocol/optimizer_config.h"
#include "protocol/sampling_params.h"

namespace quorvane::backend {

class MediaEmbeds;

template <class T>
using Result = std::expected<T, BackendError>;

// A training step's loss and, where the stage computes one, gradient norm.
struct StepLoss {
  float loss = 0;
  std::optional<float> grad_norm;
  bool operator==(const StepLoss&) const = default;
};

// One row's answer from the pipelined greedy path: its finished token, or
// none while the token is still pending on the device.
using PipelinedToken = std::optional<uint32_t>;

class Stage {
 public:
  virtual ~Stage() = default;

  // 0. The model's vocabulary when the stage knows it.
  virtual std::optional<uint32_t> vocab_size() const = 0;

  // ---- Training (1-4) ----
  virtual Result<Tensor> forward(const Tensor& input);
  virtual Result<Tensor> backward(const Tensor& grad);
  virtual Result<void> optimizer_step(const protocol::OptimizerConfig& cfg);
  // Default: set_loss_inputs, forward to a [1] loss, backward from 1.0,
  // grad_norm, optimizer_step.
  virtual Result<StepLoss> train_step(std::span<const uint32_t> ids, uint32_t batch, uint32_t seq,
                                      const protocol::OptimizerConfig& cfg, LossKind kind,
                                      LossInputs inputs);

  // ---- Pipeline training (5-9) ----
  virtual Result<Tensor> pipeline_train_forward(const Tensor& input, LossKind kind,
                                                LossInputs inputs);
  virtual Result<std::pair<Tensor, std::optional<float>>> pipeline_train_backward(
      const Tensor& grad);
  virtual Result<void> pipeline_train_begin_window(uint64_t window);
  virtual void pipeline_train_reset();
  // Default: refuses any scale but exactly 1.0, else grad_norm then
  // optimizer_step.
  virtual Result<std::optional<float>> pipeline_train_optimizer_step(
      const protocol::OptimizerConfig& cfg, float grad_scale);

  // ---- Prepared steps (10-15) ----
  virtual Result<void> sync_training_state();
  virtual Result<StepLoss> prepare_train_step(std::span<const uint32_t> ids, uint32_t batch,
                                              uint32_t seq, LossKind kind, LossInputs inputs);
  virtual size_t prepared_step_capacity() const;
  virtual Result<void> commit_prepared_step(const protocol::OptimizerConfig& cfg);
  virtual Result<void> synchronize_training();
  virtual Result<void> abort_prepared_step();

  // ---- Weights and replica exchange (16-27) ----
  virtual float grad_norm() const;
  virtual std::optional<size_t> layer_param_count(uint32_t block) const;
  virtual Result<std::vector<float>> get_param_subset(uint32_t block,
                                                      std::span<const uint32_t> indices);
  virtual Result<void> set_param_subset(uint32_t block, std::span<const uint32_t> indices,
                                        std::span<const float> values);
  virtual std::optional<std::vector<float>> tie_weight() const;
  virtual void set_tie_weight(std::vector<float> values);
  virtual Result<std::vector<uint8_t>> snapshot_shard();
  virtual Result<void> restore_shard(std::span<const uint8_t> bytes) = 0;
  virtual Result<std::vector<BlockParams>> export_named_params();
  virtual Result<void> load_named_params(std::vector<BlockParams> params);
  virtual Result<void> set_targets(std::vector<uint32_t> targets);
  virtual Result<void> set_loss_inputs(LossKind kind, LossInputs inputs);

  // ---- Serving (28-55) ----
  // Default: max_rows = max_infer_batch, serial rows, no flags.
  virtual ServeCaps serve_caps() const;
  // Default: the per-row executor.
  virtual std::expected<void, PlanError> execute_plan(const StepPlan& plan, const SeamIn& seam,
                                                      SeamOut& out);
  virtual Result<Tensor> infer_prefill(const Tensor& input);
  virtual Result<Tensor> infer_prefill_mm(const Tensor& input, const MediaEmbeds& media,
                                          uint32_t start);
  virtual Result<Tensor> infer_decode(const Tensor& input);
  virtual Result<std::vector<std::vector<TokenScore>>> infer_score(
      const Tensor& input, size_t alternatives, std::span<const std::optional<uint32_t>> adapters);
  virtual size_t max_infer_batch() const;
  virtual Result<Tensor> infer_prefill_row(const Tensor& input, size_t row, size_t slot_rows);
  virtual Result<Tensor> infer_prefill_rows(const Tensor& input, std::span<const size_t> rows,
                                            size_t slot_rows);
  // `media` null means no media.
  virtual Result<Tensor> infer_prefill_row_mm(const Tensor& input, const MediaEmbeds* media,
                                              size_t row, size_t slot_rows, size_t start);
  virtual Result<Tensor> infer_prefill_row_at(const Tensor& input, size_t row, size_t slot_rows,
                                              size_t start);
  virtual bool supports_prefill_at() const;
  virtual size_t retain_prefix_row(size_t row, size_t keep);
  virtual Result<Tensor> infer_decode_rows(const Tensor& input, std::span<const size_t> rows,
                                           std::span<const size_t> positions, size_t slot_rows);
  virtual Result<void> infer_decode_rows_into(const Tensor& input, std::span<const size_t> rows,
                                              std::span<const size_t> positions, size_t slot_rows,
                                              std::vector<uint32_t>& out_shape,
                                              std::vector<float>& out_values);
  virtual Result<void> infer_decode_rows_greedy_tokens_into(const Tensor& input,
                                                            std::span<const size_t> rows,
                                                            std::span<const size_t> positions,
                                                            size_t slot_rows,
                                                            std::vector<uint32_t>& out_tokens);
  virtual Result<void> infer_decode_rows_sample_tokens_into(
      const Tensor& input, std::span<const size_t> rows, std::span<const size_t> positions,
      size_t slot_rows, std::span<const protocol::SamplingParams> params,
      std::span<const std::vector<uint32_t>> histories, std::span<const std::optional<float>> draws,
      std::vector<uint32_t>& out_tokens);
  virtual Result<void> infer_decode_rows_sample_tokens_checked(
      const Tensor& input, std::span<const size_t> rows, std::span<const size_t> positions,
      size_t slot_rows, std::span<const protocol::SamplingParams> params,
      std::span<const std::vector<uint32_t>> histories, std::span<const std::optional<float>> draws,
      std::vector<RowSample>& out);
  virtual bool supports_pipelined_greedy_decode() const;
  virtual Result<void> infer_decode_rows_pipelined_greedy(
      std::span<const size_t> rows, std::span<const size_t> positions,
      std::span<const std::pair<size_t, uint32_t>> host_tokens, std::vector<PipelinedToken>& out);
  // No stage speculates yet; its arguments are left open.
  virtual Result<void> infer_decode_rows_speculative();
  virtual std::optional<std::pair<uint32_t, bool>> flush_pipelined_row(size_t row);
  virtual void reset_inference_row(size_t row);
  virtual void set_infer_kv_window(size_t window);
  virtual void prepare_inference();
  virtual void reset_inference();
  virtual size_t retain_prefix(size_t keep);
  virtual bool owns_lm_head() const;

  // ---- Adapters (56-60) ----
  virtual Result<void> enable_lora(const LoraConfig& cfg);
  virtual Result<std::vector<uint8_t>> snapshot_lora();
  // Bytes present: load; absent: unload. Returns resident bytes (device, host).
  virtual Result<std::pair<size_t, size_t>> serving_adapter(
      uint32_t id, std::optional<std::span<const uint8_t>> bytes);
  virtual Result<void> restore_lora_trainable(std::span<const uint8_t> bytes);
  virtual Result<void> reset_optimizer();
};

}  // namespace quorvane::backend
