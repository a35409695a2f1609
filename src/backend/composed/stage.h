// ComposedStage: the host-side pipeline stage, a run of consecutive protocol
// blocks of one architecture (embedding, transformer / hybrid / latent-
// attention layers, language-model head) that trains on the CPU with the
// hand-written layers of backend/cpu and backend/components.
//
//   auto st = ComposedStage::build_at(seed, spec, 0, spec.num_blocks + 2, 4096);
//   auto step = (*st)->train_step(ids, batch, seq, cfg, LossKind::cross_entropy(),
//                                 {.targets = next_ids});
//
// A training step: stage targets, forward (each block keeps what its
// backward needs, the head returns the loss), backward from the last block
// to the first (adding into every layer's gradient), live_grad_norm, and
// optimizer_step_scaled (clip, per-layer update in a fixed order, clear,
// resync a tied head). One thread owns a stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/components/dsv4_model.h"
#include "backend/composed/blocks.h"
#include "backend/core/infer_config.h"
#include "backend/core/stage.h"
#include "backend/formats/shard_records.h"
#include "models/arch_spec.h"

namespace quorvane::backend::composed {

// One LoRA slot: its stage-wide name and the dense layer it adapts.
struct LoraSlot {
  std::string name;
  cpu::Linear* linear = nullptr;
};

class ComposedStage final : public Stage {
 public:
  // A stage of the protocol blocks first .. last (half open) with fresh
  // weights from `seed`; `ctx` sizes the rotary tables of hybrid blocks.
  static std::expected<std::unique_ptr<ComposedStage>, BackendError> build_at(
      uint64_t seed, models::ArchSpec spec, uint32_t first, uint32_t last, uint64_t ctx);

  // An empty serve-only stage: no host weights; its device decoder comes
  // with a native serving load. Refuses a sparse-attention model.
  static std::expected<std::unique_ptr<ComposedStage>, BackendError> build_native_serve(
      models::ArchSpec spec);

  // Checks the configuration's serving weights against the model (experts
  // anywhere in the model need an expert precision, and only then) and its
  // schedules, then installs it; on failure the stage keeps its old one.
  Result<void> set_infer_config(InferConfig cfg);
  // The installed configuration, else a fresh read of the environment.
  InferConfig infer_cfg() const;

  // Copies the embedding table, transposed, into a tied head at the end of
  // `blocks`; does nothing unless the shapes agree.
  static void sync_tied_head(std::vector<Block>& blocks);

  // ---- Stage ----
  std::optional<uint32_t> vocab_size() const override { return spec_.vocab_size; }
  Result<Tensor> forward(const Tensor& input) override;
  Result<Tensor> backward(const Tensor& grad) override;
  Result<void> optimizer_step(const protocol::OptimizerConfig& cfg) override;
  Result<StepLoss> train_step(std::span<const uint32_t> ids, uint32_t batch, uint32_t seq,
                              const protocol::OptimizerConfig& cfg, LossKind kind,
                              LossInputs inputs) override;
  Result<Tensor> pipeline_train_forward(const Tensor& input, LossKind kind,
                                        LossInputs inputs) override;
  Result<std::pair<Tensor, std::optional<float>>> pipeline_train_backward(
      const Tensor& grad) override;
  void pipeline_train_reset() override { clear_grads(); }
  Result<std::optional<float>> pipeline_train_optimizer_step(const protocol::OptimizerConfig& cfg,
                                                             float grad_scale) override;
  Result<StepLoss> prepare_train_step(std::span<const uint32_t> ids, uint32_t batch, uint32_t seq,
                                      LossKind kind, LossInputs inputs) override;
  size_t prepared_step_capacity() const override { return 1; }
  Result<void> commit_prepared_step(const protocol::OptimizerConfig& cfg) override;
  Result<void> abort_prepared_step() override;
  float grad_norm() const override;
  std::optional<size_t> layer_param_count(uint32_t block) const override;
  Result<std::vector<float>> get_param_subset(uint32_t block,
                                              std::span<const uint32_t> indices) override;
  Result<void> set_param_subset(uint32_t block, std::span<const uint32_t> indices,
                                std::span<const float> values) override;
  void set_tie_weight(std::vector<float> values) override;
  Result<std::vector<uint8_t>> snapshot_shard() override;
  Result<void> restore_shard(std::span<const uint8_t> bytes) override;
  Result<std::vector<BlockParams>> export_named_params() override;
  Result<void> load_named_params(std::vector<BlockParams> params) override;
  Result<void> set_targets(std::vector<uint32_t> targets) override;
  Result<void> set_loss_inputs(LossKind kind, LossInputs inputs) override;
  Result<void> infer_decode_rows_speculative() override;
  bool owns_lm_head() const override;
  Result<void> enable_lora(const LoraConfig& cfg) override;
  Result<std::vector<uint8_t>> snapshot_lora() override;
  Result<void> restore_lora_trainable(std::span<const uint8_t> bytes) override;
  Result<void> reset_optimizer() override;

  // ---- CPU inference ----
  // Runs B x T new tokens (or activations) through every block up to the
  // head, reading and extending each block's cache: row b uses cache slot
  // rows[b] and starts at positions[b]; caches are created with `slots`
  // slots. Returns the hidden rows, B and T.
  struct HeadInput {
    std::vector<float> hidden;
    size_t batch = 0, seq = 0;
  };
  Result<HeadInput> run_to_head(const Tensor& input, std::span<const size_t> rows,
                                std::span<const size_t> positions, size_t slots,
                                std::span<const std::optional<uint32_t>> adapter_ids);
  // run_to_head, then last-position logits [B, V] on the head stage (final
  // norm and projection, no logit transform) or the hidden rows elsewhere.
  Result<void> infer_common_into(const Tensor& input, std::span<const size_t> rows,
                                 std::span<const size_t> positions, size_t slots,
                                 std::span<const std::optional<uint32_t>> adapter_ids,
                                 std::vector<uint32_t>& out_shape, std::vector<float>& out_values);
  Result<Tensor> infer_common(const Tensor& input, std::span<const size_t> rows,
                              std::span<const size_t> positions, size_t slots,
                              std::span<const std::optional<uint32_t>> adapter_ids);
  void reset_inference() override;
  // Lowers the transformer blocks' cache capacity (their caches restart).
  void set_infer_kv_window(size_t window) override;
  // DeepSeek-V4 stages serve one request: the prompt pass, then one token
  // per decode call (the prompt is replayed into fresh caches on the first).
  // Other stages serve the single request on the host blocks as row 0.. B-1
  // from position 0; each decode continues where the last call ended.
  Result<Tensor> infer_prefill(const Tensor& input) override;
  Result<Tensor> infer_decode(const Tensor& input) override;

  // ---- serving (serving.cc) ----
  ServeCaps serve_caps() const override;
  size_t max_infer_batch() const override;
  bool supports_prefill_at() const override;
  Result<Tensor> infer_prefill_row(const Tensor& input, size_t row, size_t slot_rows) override;
  Result<Tensor> infer_prefill_row_at(const Tensor& input, size_t row, size_t slot_rows,
                                      size_t start) override;
  Result<Tensor> infer_decode_rows(const Tensor& input, std::span<const size_t> rows,
                                   std::span<const size_t> positions, size_t slot_rows) override;
  Result<void> infer_decode_rows_into(const Tensor& input, std::span<const size_t> rows,
                                      std::span<const size_t> positions, size_t slot_rows,
                                      std::vector<uint32_t>& out_shape,
                                      std::vector<float>& out_values) override;
  Result<void> infer_decode_rows_pipelined_greedy(
      std::span<const size_t> rows, std::span<const size_t> positions,
      std::span<const std::pair<size_t, uint32_t>> host_tokens,
      std::vector<PipelinedToken>& out) override;
  size_t retain_prefix(size_t keep) override;
  size_t retain_prefix_row(size_t row, size_t keep) override;
  void reset_inference_row(size_t row) override;
  std::optional<std::vector<float>> tie_weight() const override;
  // A LORA blob or a v2 adapter shard installs under `id` on every slot it
  // covers (all checks first, so a refusal changes nothing); no bytes
  // removes the id. Answers (0, host bytes installed or removed).
  Result<std::pair<size_t, size_t>> serving_adapter(
      uint32_t id, std::optional<std::span<const uint8_t>> bytes) override;
  // Every block is the embedding, a transformer block or the head: the
  // host serves any number of rows, each from any position.
  bool host_rows() const;
  const std::optional<components::V4Model>& v4_model() const { return v4_model_; }

  // ---- training internals, public for the tests and the benchmark ----
  // Global L2 norm of every gradient the blocks hold (f64 sum of squares in
  // a fixed order, rounded once to f32).
  float live_grad_norm() const;
  // Zeroes every gradient buffer an AdamW step would consume; weights,
  // moments and the step counter stay.
  void clear_grads();
  // One optimiser update of every trainable parameter with gradient scale s.
  Result<void> optimizer_step_scaled(const protocol::OptimizerConfig& cfg, float s);

  // The ordered LoRA slots of the stage.
  std::vector<LoraSlot> lora_slots_mut();
  // The stage's LORA blob: one optional adapter per slot.
  std::vector<uint8_t> lora_snapshot();
  // One optional adapter per slot, checked against the slot layers; installs
  // nothing.
  Result<std::vector<std::optional<cpu::LoraAdapter>>> parse_lora_blob(
      std::span<const uint8_t> bytes);

  std::vector<Block>& blocks() { return blocks_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  const models::ArchSpec& spec() const { return spec_; }
  uint64_t first_layer() const { return first_layer_; }
  bool tied() const { return tied_; }
  bool serve_only() const { return serve_only_; }
  std::optional<uint64_t> hybrid_ctx() const { return hybrid_ctx_; }
  uint64_t opt_step() const { return opt_step_; }
  std::optional<float> cached_grad_norm() const { return cached_grad_norm_; }
  const LoadPoison& health() const { return health_; }

 private:
  explicit ComposedStage(models::ArchSpec spec) : spec_(std::move(spec)) {}

  Result<void> check_usable(std::string_view op) const;
  // ServeOnly naming `op` on a serve-only stage.
  Result<void> check_host(std::string_view op) const;
  Result<Tensor> head_loss(cpu::LmHead& head, std::span<const float> hidden, size_t batch,
                           size_t seq);
  void adamw_walk(const cpu::OptimizerStepParams& p, bool muon);
  bool sgd_walk(float lr, float mu);
  std::vector<float>& velocity(size_t block, int which);

  models::ArchSpec spec_;
  std::vector<Block> blocks_;
  uint64_t first_layer_ = 0;
  bool tied_ = false;
  bool serve_only_ = false;
  LoadPoison health_;
  std::optional<InferConfig> infer_config_;
  std::optional<uint64_t> hybrid_ctx_;
  std::optional<std::vector<uint32_t>> targets_;
  std::optional<std::pair<LossKind, LossInputs>> loss_inputs_;
  struct ForwardRecord {
    uint32_t batch = 0, seq = 0, hidden = 0;
  };
  std::optional<ForwardRecord> last_forward_;
  // Blocks whose training forward completed and whose caches the next
  // backward may take.
  size_t blocks_forwarded_ = 0;
  std::optional<float> cached_grad_norm_;
  uint64_t opt_step_ = 0;
  bool is_v4() const;
  std::optional<components::V4Model> v4_model_;
  std::vector<uint32_t> v4_prompt_;
  std::optional<components::V4DecodeCache> v4_caches_;
  uint64_t v4_pos_ = 0;
  // Positions the single-request host path has cached in each row.
  size_t single_pos_ = 0;
  // Key/value caches of the transformer blocks, by block index.
  struct KvCache {
    std::vector<size_t> lens;
    std::vector<float> k, v;  // ((slot x K + head) x C + position) x D
    size_t slots = 0, capacity = 0;
  };
  std::map<size_t, KvCache> kv_;
  Result<std::vector<float>> transformer_infer(size_t j, cpu::TransformerBlock& t,
                                               std::vector<float> x, size_t B, size_t T,
                                               std::span<const size_t> rows,
                                               std::span<const size_t> positions, size_t slots,
                                               std::span<const std::optional<uint32_t>> ids);
  // Velocities of the parameters whose layer keeps none (value-embedding
  // tables, attention sinks, gated-delta vectors), by (block, part).
  std::map<std::pair<size_t, int>, std::vector<float>> velocities_;
};

}  // namespace quorvane::backend::composed
