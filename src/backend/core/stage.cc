#include "backend/core/stage.h"

#include <fmt/format.h>

#include <cmath>

#include "backend/core/per_row.h"

namespace quorvane::backend {
namespace {

std::unexpected<BackendError> refuse(std::string_view what) {
  return std::unexpected(BackendError::unimplemented(what));
}

std::unexpected<BackendError> io(std::string message) {
  return std::unexpected(BackendError::io(std::move(message)));
}

// The shared body of the default sampled decodes: decode, then sample each
// row's logits. `checked` records non-finite rows instead of sampling them.
Result<void> decode_and_sample(Stage& stage, const Tensor& input, std::span<const size_t> rows,
                               std::span<const size_t> positions, size_t slot_rows,
                               std::span<const protocol::SamplingParams> params,
                               std::span<const std::vector<uint32_t>> histories,
                               std::span<const std::optional<float>> draws, bool checked,
                               std::vector<RowSample>& out) {
  std::string_view op =
      checked ? "infer_decode_rows_sample_tokens_checked" : "infer_decode_rows_sample_tokens";
  if (params.size() != rows.size() || histories.size() != rows.size() ||
      draws.size() != rows.size()) {
    return io(fmt::format("{}: per-row sampling state length mismatch", op));
  }
  auto logits = stage.infer_decode_rows(input, rows, positions, slot_rows);
  if (!logits) return std::unexpected(std::move(logits.error()));
  if (logits->shape.size() < 2) return io(fmt::format("{}: missing vocab dimension", op));
  const size_t vocab = logits->shape.back();
  out.clear();
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t first = r * vocab;
    if (vocab == 0 || first + vocab > logits->data.size()) {
      return io(fmt::format("{}: logits hold {} values for {} rows of {}", op, logits->data.size(),
                            rows.size(), vocab));
    }
    std::span<const float> row(logits->data.data() + first, vocab);
    if (checked) {
      bool finite = true;
      for (float v : row) finite = finite && std::isfinite(v);
      if (!finite) {
        out.push_back(RowSample::non_finite());
        continue;
      }
    }
    auto s = infer::sample_with_draw(row, params[r], histories[r], draws[r]);
    if (!s) return io(std::string(infer::message(s.error())));
    out.push_back(RowSample::of(s->token));
  }
  return {};
}

}  // namespace

Result<Tensor> Stage::forward(const Tensor&) { return refuse("forward"); }
Result<Tensor> Stage::backward(const Tensor&) { return refuse("backward"); }
Result<void> Stage::optimizer_step(const protocol::OptimizerConfig&) {
  return refuse("optimizer_step");
}

Result<StepLoss> Stage::prepare_train_step(std::span<const uint32_t> ids, uint32_t batch,
                                           uint32_t seq, LossKind kind, LossInputs inputs) {
  if (auto r = set_loss_inputs(kind, std::move(inputs)); !r) return std::unexpected(r.error());
  Tensor in;
  in.shape = {batch, seq};
  in.data.reserve(ids.size());
  for (uint32_t id : ids) in.data.push_back(static_cast<float>(id));
  auto out = forward(in);
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->shape != std::vector<uint32_t>{1} || out->data.size() != 1) {
    return std::unexpected(BackendError::shape({1}, out->shape));
  }
  const float loss = out->data[0];
  Tensor seed{.shape = {1}, .data = {1.0f}, .token_ids = {}};
  if (auto g = backward(seed); !g) return std::unexpected(std::move(g.error()));
  return StepLoss{loss, grad_norm()};
}

Result<StepLoss> Stage::train_step(std::span<const uint32_t> ids, uint32_t batch, uint32_t seq,
                                   const protocol::OptimizerConfig& cfg, LossKind kind,
                                   LossInputs inputs) {
  auto step = prepare_train_step(ids, batch, seq, kind, std::move(inputs));
  if (!step) return step;
  if (auto r = optimizer_step(cfg); !r) return std::unexpected(r.error());
  return step;
}

Result<Tensor> Stage::pipeline_train_forward(const Tensor& input, LossKind kind,
                                             LossInputs inputs) {
  if (auto r = set_loss_inputs(kind, std::move(inputs)); !r) return std::unexpected(r.error());
  return forward(input);
}

Result<std::pair<Tensor, std::optional<float>>> Stage::pipeline_train_backward(const Tensor& grad) {
  auto g = backward(grad);
  if (!g) return std::unexpected(std::move(g.error()));
  return std::pair{std::move(*g), std::optional<float>(grad_norm())};
}

Result<void> Stage::pipeline_train_begin_window(uint64_t) { return {}; }
void Stage::pipeline_train_reset() {}

Result<std::optional<float>> Stage::pipeline_train_optimizer_step(
    const protocol::OptimizerConfig& cfg, float grad_scale) {
  if (grad_scale != 1.0f) {
    return io(fmt::format(
        "backend does not implement resident-window gradient scaling (grad_scale {}); applying "
        "the unscaled sum would inflate the effective learning rate by 1/grad_scale",
        grad_scale));
  }
  const float norm = grad_norm();
  if (auto r = optimizer_step(cfg); !r) return std::unexpected(r.error());
  return std::optional<float>(norm);
}

Result<void> Stage::sync_training_state() { return {}; }
size_t Stage::prepared_step_capacity() const { return 1; }
Result<void> Stage::commit_prepared_step(const protocol::OptimizerConfig& cfg) {
  return optimizer_step(cfg);
}
Result<void> Stage::synchronize_training() { return {}; }
Result<void> Stage::abort_prepared_step() { return {}; }

float Stage::grad_norm() const { return 0.0f; }
std::optional<size_t> Stage::layer_param_count(uint32_t) const { return std::nullopt; }
Result<std::vector<float>> Stage::get_param_subset(uint32_t, std::span<const uint32_t>) {
  return refuse("get_param_subset");
}
Result<void> Stage::set_param_subset(uint32_t, std::span<const uint32_t>, std::span<const float>) {
  return refuse("set_param_subset");
}
std::optional<std::vector<float>> Stage::tie_weight() const { return std::nullopt; }
void Stage::set_tie_weight(std::vector<float>) {}
Result<std::vector<uint8_t>> Stage::snapshot_shard() { return refuse("snapshot_shard"); }
Result<std::vector<BlockParams>> Stage::export_named_params() {
  return refuse("export_named_params");
}
Result<void> Stage::load_named_params(std::vector<BlockParams>) {
  return refuse("load_named_params");
}
Result<void> Stage::set_targets(std::vector<uint32_t>) { return {}; }
Result<void> Stage::set_loss_inputs(LossKind kind, LossInputs) {
  if (kind.tag == LossKind::Tag::kImportanceSampling) {
    return refuse("set_loss_inputs:importance_sampling");
  }
  return {};
}

ServeCaps Stage::serve_caps() const {
  ServeCaps caps;
  caps.max_rows = max_infer_batch();
  caps.rows = RowExec::kSerial;
  return caps;
}

std::expected<void, PlanError> Stage::execute_plan(const StepPlan& plan, const SeamIn& seam,
                                                   SeamOut& out) {
  return per_row::execute(*this, plan, seam, out, false);
}

Result<Tensor> Stage::infer_prefill(const Tensor&) { return refuse("infer_prefill"); }
Result<Tensor> Stage::infer_prefill_mm(const Tensor&, const MediaEmbeds&, uint32_t) {
  return refuse("infer_prefill_mm");
}
Result<Tensor> Stage::infer_decode(const Tensor&) { return refuse("infer_decode"); }
Result<std::vector<std::vector<TokenScore>>> Stage::infer_score(
    const Tensor&, size_t, std::span<const std::optional<uint32_t>>) {
  return refuse("infer_score");
}
size_t Stage::max_infer_batch() const { return 1; }

Result<Tensor> Stage::infer_prefill_row(const Tensor& input, size_t, size_t) {
  return infer_prefill(input);
}

Result<Tensor> Stage::infer_prefill_rows(const Tensor& input, std::span<const size_t> rows,
                                         size_t slot_rows) {
  if (rows.empty()) return io("infer_prefill_rows: empty rows");
  if (input.shape.empty() || input.shape[0] != rows.size()) {
    return io("infer_prefill_rows: input batch must match rows");
  }
  if (input.data.size() % rows.size() != 0) {
    return io("infer_prefill_rows: input data is not evenly batched");
  }
  const size_t share = input.data.size() / rows.size();
  Tensor result;
  for (size_t i = 0; i < rows.size(); ++i) {
    Tensor slice;
    slice.shape = input.shape;
    slice.shape[0] = 1;
    auto first = input.data.begin() + static_cast<ptrdiff_t>(i * share);
    slice.data.assign(first, first + static_cast<ptrdiff_t>(share));
    auto out = infer_prefill_row(slice, rows[i], slot_rows);
    if (!out) return out;
    if (i == 0) {
      result.shape = out->shape;
    } else if (out->shape != result.shape) {
      return io("infer_prefill_rows: row outputs have different shapes");
    }
    result.data.insert(result.data.end(), out->data.begin(), out->data.end());
  }
  if (!result.shape.empty()) result.shape[0] = static_cast<uint32_t>(rows.size());
  return result;
}

Result<Tensor> Stage::infer_prefill_row_mm(const Tensor& input, const MediaEmbeds* media,
                                           size_t row, size_t slot_rows, size_t start) {
  if (media != nullptr) return refuse("infer_prefill_row_mm");
  return infer_prefill_row_at(input, row, slot_rows, start);
}

Result<Tensor> Stage::infer_prefill_row_at(const Tensor& input, size_t row, size_t slot_rows,
                                           size_t start) {
  if (start == 0) return infer_prefill_row(input, row, slot_rows);
  return refuse("infer_prefill_row_at");
}

bool Stage::supports_prefill_at() const { return false; }
size_t Stage::retain_prefix_row(size_t, size_t) { return 0; }

Result<Tensor> Stage::infer_decode_rows(const Tensor& input, std::span<const size_t> rows,
                                        std::span<const size_t>, size_t) {
  if (rows.size() == 1) return infer_decode(input);
  return refuse("infer_decode_rows (B > 1)");
}

Result<void> Stage::infer_decode_rows_into(const Tensor& input, std::span<const size_t> rows,
                                           std::span<const size_t> positions, size_t slot_rows,
                                           std::vector<uint32_t>& out_shape,
                                           std::vector<float>& out_values) {
  auto out = infer_decode_rows(input, rows, positions, slot_rows);
  if (!out) return std::unexpected(std::move(out.error()));
  out_shape = std::move(out->shape);
  out_values = std::move(out->data);
  return {};
}

Result<void> Stage::infer_decode_rows_greedy_tokens_into(const Tensor& input,
                                                         std::span<const size_t> rows,
                                                         std::span<const size_t> positions,
                                                         size_t slot_rows,
                                                         std::vector<uint32_t>& out_tokens) {
  auto out = infer_decode_rows(input, rows, positions, slot_rows);
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->shape.size() < 2) return io("infer_decode_rows_greedy_tokens: missing vocab dimension");
  const size_t vocab = out->shape.back();
  out_tokens.clear();
  for (size_t first = 0; vocab != 0 && first + vocab <= out->data.size(); first += vocab) {
    out_tokens.push_back(infer::argmax_first(std::span(out->data).subspan(first, vocab)));
  }
  return {};
}

Result<void> Stage::infer_decode_rows_sample_tokens_into(
    const Tensor& input, std::span<const size_t> rows, std::span<const size_t> positions,
    size_t slot_rows, std::span<const protocol::SamplingParams> params,
    std::span<const std::vector<uint32_t>> histories, std::span<const std::optional<float>> draws,
    std::vector<uint32_t>& out_tokens) {
  std::vector<RowSample> samples;
  auto r = decode_and_sample(*this, input, rows, positions, slot_rows, params, histories, draws,
                             false, samples);
  if (!r) return r;
  out_tokens.clear();
  for (const RowSample& s : samples) out_tokens.push_back(s.token);
  return {};
}

Result<void> Stage::infer_decode_rows_sample_tokens_checked(
    const Tensor& input, std::span<const size_t> rows, std::span<const size_t> positions,
    size_t slot_rows, std::span<const protocol::SamplingParams> params,
    std::span<const std::vector<uint32_t>> histories, std::span<const std::optional<float>> draws,
    std::vector<RowSample>& out) {
  return decode_and_sample(*this, input, rows, positions, slot_rows, params, histories, draws, true,
                           out);
}

bool Stage::supports_pipelined_greedy_decode() const { return false; }
Result<void> Stage::infer_decode_rows_pipelined_greedy(std::span<const size_t>,
                                                       std::span<const size_t>,
                                                       std::span<const std::pair<size_t, uint32_t>>,
                                                       std::vector<PipelinedToken>&) {
  return io("infer_decode_rows_pipelined_greedy: unsupported by this stage");
}
Result<void> Stage::infer_decode_rows_speculative() {
  return refuse("infer_decode_rows_speculative");
}
std::optional<std::pair<uint32_t, bool>> Stage::flush_pipelined_row(size_t) { return std::nullopt; }
void Stage::reset_inference_row(size_t) {}
void Stage::set_infer_kv_window(size_t) {}
void Stage::prepare_inference() {}
void Stage::reset_inference() {}
size_t Stage::retain_prefix(size_t) {
  reset_inference();
  return 0;
}
bool Stage::owns_lm_head() const { return false; }

Result<void> Stage::enable_lora(const LoraConfig&) { return refuse("enable_lora"); }
Result<std::vector<uint8_t>> Stage::snapshot_lora() { return refuse("snapshot_lora"); }
Result<std::pair<size_t, size_t>> Stage::serving_adapter(
    uint32_t, std::optional<std::span<const uint8_t>> bytes) {
  if (bytes) return refuse("serving_adapter");
  return std::unexpected(BackendError(AdapterRefusal{AdapterRefusal::Unsupported{"this stage"}}));
}
Result<void> Stage::restore_lora_trainable(std::span<const uint8_t>) {
  return refuse("restore_lora_trainable");
}
Result<void> Stage::reset_optimizer() { return refuse("reset_optimizer"); }

}  // namespace quorvane::backend
