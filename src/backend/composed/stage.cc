#include "backend/composed/stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "backend/core/infer_config.h"

namespace quorvane::backend::composed {

namespace {

using models::AttentionKind;

Result<void> fail(BackendError e) { return std::unexpected(std::move(e)); }

// Truncation toward zero, saturating; negatives and NaN give 0.
uint32_t token_from_float(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(f);
}

bool hybrid_loaded(const components::HybridBlock& b) {
  const auto& layer = b.layer();
  auto full = [](const components::primitives::Linear& l) {
    return l.weight.size() == l.in_dim * l.out_dim && !l.weight.empty();
  };
  bool ok = true;
  if (const auto* f = std::get_if<components::FullAttnMixer>(&layer.mixer)) {
    ok = full(f->q_proj) && full(f->k_proj) && full(f->v_proj) && full(f->o_proj);
  } else {
    const auto& m = std::get<components::LinearAttnMixer>(layer.mixer);
    ok = full(m.in_qkv) && full(m.in_z) && full(m.in_b) && full(m.in_a) && full(m.out);
  }
  if (const auto* d = std::get_if<components::DenseHybridMlp>(&layer.mlp)) {
    ok = ok && full(d->gate) && full(d->fc1) && full(d->fc2);
  }
  return ok;
}

}  // namespace

std::expected<std::unique_ptr<ComposedStage>, BackendError> ComposedStage::build_at(
    uint64_t seed, models::ArchSpec spec, uint32_t first, uint32_t last, uint64_t ctx) {
  if (first >= last) {
    return std::unexpected(BackendError::io(fmt::format("empty layer_range {}..{}", first, last)));
  }
  if (auto ok = spec.check_layer_counts(); !ok) {
    return std::unexpected(BackendError::io(ok.error().message()));
  }
  if (last > spec.num_blocks + 2) {
    return std::unexpected(BackendError::io(fmt::format(
        "layer_range {}..{} is outside the model's {} blocks", first, last, spec.num_blocks + 2)));
  }
  const uint32_t m = first == 0 ? 0 : first - 1;
  if (spec.dsa) {
    if (m < spec.num_blocks) {
      const auto& types = spec.dsa->indexer_types;
      if (m >= types.size() || types[m] != models::DsaIndexerKind::kFull) {
        return std::unexpected(BackendError::unimplemented(
            "DSA stage must start with a full indexer layer; selections cannot cross stage "
            "boundaries"));
      }
    }
    if (!spec.mla || spec.dsa->index_head_dim < spec.mla->qk_rope_head_dim) {
      return std::unexpected(
          BackendError::unimplemented("DSA index head is smaller than its rotary dimensions"));
    }
  }
  if (spec.value_embeddings) {
    std::vector<uint32_t> seen;
    for (uint32_t l : spec.value_embeddings->layers) {
      if (l >= spec.num_blocks) {
        return std::unexpected(BackendError::io(
            fmt::format("value-embedding layer {} is outside 0..{}", l, spec.num_blocks)));
      }
      if (std::find(seen.begin(), seen.end(), l) != seen.end()) {
        return std::unexpected(
            BackendError::io(fmt::format("duplicate value-embedding layer {}", l)));
      }
      if (!spec.layer_uses_attention(l)) {
        return std::unexpected(
            BackendError::io(fmt::format("value-embedding layer {} has attention disabled", l)));
      }
      seen.push_back(l);
    }
  }
  if (auto ok = InferConfig::from_env().validate_schedules(); !ok) {
    return std::unexpected(ok.error());
  }
  std::unique_ptr<ComposedStage> st(new ComposedStage(std::move(spec)));
  const models::ArchSpec& s = st->spec_;
  st->first_layer_ = m;
  const bool v4 = std::any_of(s.blocks.begin(), s.blocks.end(), [](const models::BlockSpec& b) {
    return b.attention == AttentionKind::kDeepseekV4;
  });
  if (v4) return st;
  std::shared_ptr<components::SharedSelection> selection;
  if (s.dsa) selection = std::make_shared<components::SharedSelection>();
  st->blocks_.reserve(last - first);
  for (uint32_t p = first; p < last; ++p) {
    auto b = build_block(s, seed, p, ctx, selection);
    if (!b) return std::unexpected(b.error());
    st->blocks_.push_back(std::move(*b));
  }
  const bool any_hybrid = std::any_of(st->blocks_.begin(), st->blocks_.end(), [](const Block& b) {
    return std::holds_alternative<components::HybridBlock>(b);
  });
  if (any_hybrid) st->hybrid_ctx_ = ctx;
  if (s.tie_word_embeddings.value_or(false) && !st->blocks_.empty() &&
      std::holds_alternative<cpu::Embedding>(st->blocks_.front()) &&
      std::holds_alternative<cpu::LmHead>(st->blocks_.back())) {
    st->tied_ = true;
    std::get<cpu::LmHead>(st->blocks_.back()).tied = true;
    sync_tied_head(st->blocks_);
  }
  return st;
}

std::expected<std::unique_ptr<ComposedStage>, BackendError> ComposedStage::build_native_serve(
    models::ArchSpec spec) {
  if (spec.dsa) {
    return std::unexpected(BackendError::io(
        "DSA execution is not implemented; ordinary MLA would ignore the indexer"));
  }
  std::unique_ptr<ComposedStage> st(new ComposedStage(std::move(spec)));
  st->serve_only_ = true;
  return st;
}

Result<void> ComposedStage::set_infer_config(InferConfig cfg) {
  const bool experts = std::any_of(spec_.blocks.begin(), spec_.blocks.end(),
                                   [](const models::BlockSpec& b) { return b.moe.has_value(); });
  if (auto ok = cfg.check_weights(experts); !ok) return ok;
  if (auto ok = cfg.validate_schedules(); !ok) return ok;
  infer_config_ = std::move(cfg);
  return {};
}

InferConfig ComposedStage::infer_cfg() const {
  return infer_config_ ? *infer_config_ : InferConfig::from_env();
}

Result<void> ComposedStage::check_host(std::string_view op) const {
  if (serve_only_) return fail(BackendError::serve_only(op));
  return {};
}

void ComposedStage::sync_tied_head(std::vector<Block>& blocks) {
  if (blocks.size() < 2) return;
  auto* emb = std::get_if<cpu::Embedding>(&blocks.front());
  auto* head = std::get_if<cpu::LmHead>(&blocks.back());
  if (emb == nullptr || head == nullptr) return;
  const size_t V = head->lm_head.out_dim, D = head->lm_head.in_dim;
  if (V == 0 || D == 0 || emb->tok.size() != V * D || head->lm_head.weight.size() != V * D) return;
  for (size_t v = 0; v < V; ++v) {
    for (size_t d = 0; d < D; ++d) head->lm_head.weight[d * V + v] = emb->tok[v * D + d];
  }
}

Result<void> ComposedStage::check_usable(std::string_view op) const {
  const auto& st = health_.state();
  if (const auto* t = std::get_if<LoadPoison::Torn>(&st)) {
    return fail(BackendError::io(fmt::format(
        "stage is unusable: an in-place weight load failed partway through and left a mixed "
        "old/new parameter set, so `{}` is refused rather than run against half-loaded weights "
        "(#2290). Failing load: {}. Load a well-formed shard to clear this, or rebuild the "
        "stage.",
        op, t->message)));
  }
  if (const auto* o = std::get_if<LoadPoison::Overflowed>(&st)) {
    return fail(BackendError::io(fmt::format(
        "stage is unusable: `{}` overflowed f32 and wrote a non-finite weight or momentum in "
        "place, so `{}` is refused rather than run against it (#3308). Load a well-formed shard "
        "to clear this, or rebuild the stage.",
        o->op, op)));
  }
  return {};
}

bool ComposedStage::owns_lm_head() const {
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [](const Block& b) { return std::holds_alternative<cpu::LmHead>(b); });
}

Result<void> ComposedStage::set_targets(std::vector<uint32_t> targets) {
  if (owns_lm_head()) targets_ = std::move(targets);
  return {};
}

Result<void> ComposedStage::set_loss_inputs(LossKind kind, LossInputs inputs) {
  if (owns_lm_head()) loss_inputs_ = std::pair{kind, std::move(inputs)};
  return {};
}

Result<Tensor> ComposedStage::head_loss(cpu::LmHead& head, std::span<const float> hidden,
                                        size_t batch, size_t seq) {
  std::expected<float, BackendError> loss;
  if (loss_inputs_) {
    auto [kind, in] = std::move(*loss_inputs_);
    loss_inputs_.reset();
    std::optional<std::span<const float>> weights;
    if (!in.weights.empty()) weights = std::span<const float>(in.weights);
    if (kind.tag == LossKind::Tag::kImportanceSampling) {
      if (in.old_logprobs.empty()) {
        return std::unexpected(
            BackendError::io("importance_sampling forward without old_logprobs"));
      }
      if (in.advantages.empty()) {
        return std::unexpected(BackendError::io("importance_sampling forward without advantages"));
      }
      loss = head.forward_importance_sampling(hidden, in.targets, in.old_logprobs, in.advantages,
                                              kind.clip, weights, batch, seq);
    } else {
      loss = head.forward_with_targets_weighted(hidden, in.targets, weights, batch, seq);
    }
  } else {
    if (!targets_) {
      return std::unexpected(
          BackendError::io("LmHead forward without staged targets — runtime should call "
                           "set_targets()/set_loss_inputs() before stage.forward()"));
    }
    std::vector<uint32_t> t = std::move(*targets_);
    targets_.reset();
    loss = head.forward_with_targets_weighted(hidden, t, std::nullopt, batch, seq);
  }
  if (!loss) return std::unexpected(loss.error());
  return Tensor{.shape = {1}, .data = {*loss}, .token_ids = {}};
}

Result<Tensor> ComposedStage::forward(const Tensor& input) {
  if (input.shape.size() >= 2 && spec_.dsa && input.shape[1] > spec_.dsa->index_topk) {
    return std::unexpected(BackendError::unimplemented(
        "training a DSA model past index_topk needs an indexer backward pass"));
  }
  if (auto ok = check_host("forward (training)"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_usable("forward"); !ok) return std::unexpected(ok.error());
  std::vector<uint32_t> ve_ids = input.token_ids;
  const size_t H = spec_.hidden_dim;
  size_t B = 0, T = 0, start = 0;
  std::vector<float> hidden;
  const bool ve = spec_.value_embeddings && !spec_.value_embeddings->layers.empty();
  const bool first_embed = !blocks_.empty() && std::holds_alternative<cpu::Embedding>(blocks_[0]);
  blocks_forwarded_ = 0;
  if (first_embed) {
    if (input.shape.size() != 2) {
      return std::unexpected(BackendError::shape({0, 0}, input.shape));
    }
    B = input.shape[0];
    T = input.shape[1];
    if (input.data.size() != B * T) {
      return std::unexpected(BackendError::shape({static_cast<uint32_t>(B * T)},
                                                 {static_cast<uint32_t>(input.data.size())}));
    }
    std::vector<uint32_t> tokens(input.data.size());
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = token_from_float(input.data[i]);
    if (ve) ve_ids = tokens;
  } else {
    if (input.shape.size() != 3) {
      return std::unexpected(BackendError::shape({0, 0, static_cast<uint32_t>(H)}, input.shape));
    }
    B = input.shape[0];
    T = input.shape[1];
    if (input.data.size() != B * T * H) {
      return std::unexpected(BackendError::shape(
          {static_cast<uint32_t>(B), static_cast<uint32_t>(T), static_cast<uint32_t>(H)},
          input.shape));
    }
  }
  if (ve) {
    if (ve_ids.size() != B * T) {
      return std::unexpected(
          BackendError::io(fmt::format("value embeddings require {} token ids for [{},{}], got {}",
                                       B * T, B, T, ve_ids.size())));
    }
    for (uint32_t id : ve_ids) {
      if (id >= spec_.vocab_size) {
        return std::unexpected(BackendError::io(
            fmt::format("value-embedding token id {} is outside vocab {}", id, spec_.vocab_size)));
      }
    }
  }
  last_forward_ =
      ForwardRecord{static_cast<uint32_t>(B), static_cast<uint32_t>(T), static_cast<uint32_t>(H)};
  if (first_embed) {
    std::vector<uint32_t> tokens(input.data.size());
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = token_from_float(input.data[i]);
    auto x = std::get<cpu::Embedding>(blocks_[0]).forward(tokens, B, T);
    if (!x) return std::unexpected(x.error());
    hidden = std::move(*x);
    start = 1;
    blocks_forwarded_ = 1;
  } else {
    hidden = input.data;
  }
  for (size_t j = start; j < blocks_.size(); ++j) {
    Block& b = blocks_[j];
    if (std::holds_alternative<cpu::Embedding>(b)) {
      return std::unexpected(BackendError::io("Embedding block must be at index 0 of a stage"));
    }
    if (auto* t = std::get_if<cpu::TransformerBlock>(&b)) {
      auto y = t->forward(hidden, B, T, ve_ids);
      if (!y) return std::unexpected(y.error());
      hidden = std::move(*y);
    } else if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      if (!hybrid_loaded(*h)) {
        return std::unexpected(BackendError::io(
            fmt::format("hybrid layer {} holds no weights; load its parameters before training",
                        h->layer_index())));
      }
      if (T > hybrid_ctx_.value_or(0)) {
        return std::unexpected(BackendError::io(
            fmt::format("sequence of {} positions exceeds the stage's context of {}", T,
                        hybrid_ctx_.value_or(0))));
      }
      hidden = h->forward_train(hidden, B, T);
    } else if (auto* m = std::get_if<components::MlaBlock>(&b)) {
      if (T > m->attn.rope.max_positions()) {
        return std::unexpected(BackendError::io(
            fmt::format("sequence of {} positions exceeds the stage's context of {}", T,
                        m->attn.rope.max_positions())));
      }
      hidden = m->forward_train(hidden, B, T);
    } else {
      auto loss = head_loss(std::get<cpu::LmHead>(b), hidden, B, T);
      if (loss) blocks_forwarded_ = j + 1;
      return loss;
    }
    blocks_forwarded_ = j + 1;
  }
  return Tensor{
      .shape = {static_cast<uint32_t>(B), static_cast<uint32_t>(T), static_cast<uint32_t>(H)},
      .data = std::move(hidden),
      .token_ids = std::move(ve_ids)};
}

Result<Tensor> ComposedStage::backward(const Tensor& grad) {
  if (auto ok = check_host("backward"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_usable("backward"); !ok) return std::unexpected(ok.error());
  if (!last_forward_) {
    return std::unexpected(BackendError::io("backward called without matching forward"));
  }
  const ForwardRecord rec = *last_forward_;
  const size_t B = rec.batch, T = rec.seq, H = rec.hidden;
  cached_grad_norm_.reset();
  const auto head_it = std::find_if(blocks_.begin(), blocks_.end(), [](const Block& b) {
    return std::holds_alternative<cpu::LmHead>(b);
  });
  std::vector<float> g;
  size_t end = blocks_.size();
  if (head_it == blocks_.end()) {
    if (grad.shape.size() != 3 || grad.data.size() != B * T * H) {
      return std::unexpected(BackendError::shape(
          {static_cast<uint32_t>(B), static_cast<uint32_t>(T), static_cast<uint32_t>(H)},
          grad.shape));
    }
    if (blocks_forwarded_ != blocks_.size()) {
      return std::unexpected(BackendError::io("backward without forward"));
    }
    g = grad.data;
  } else {
    if (head_it != blocks_.end() - 1) {
      return std::unexpected(
          BackendError::io("stage flagged has_lmhead but last block isn't LmHead"));
    }
    auto& head = std::get<cpu::LmHead>(blocks_.back());
    if (!head.cached_normed || !head.cached_targets || blocks_forwarded_ != blocks_.size()) {
      return std::unexpected(BackendError::io("backward without forward"));
    }
    g = head.backward();
    end = blocks_.size() - 1;
  }
  blocks_forwarded_ = 0;
  for (size_t j = end; j-- > 0;) {
    Block& b = blocks_[j];
    if (auto* t = std::get_if<cpu::TransformerBlock>(&b)) {
      g = t->backward(g);
    } else if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      g = h->backward(g, B, T);
    } else if (auto* m = std::get_if<components::MlaBlock>(&b)) {
      g = m->backward(g);
    } else if (std::holds_alternative<cpu::LmHead>(b)) {
      return std::unexpected(BackendError::io(head_it == blocks_.end()
                                                  ? "LmHead found in hidden-only stage"
                                                  : "double LmHead in stage"));
    } else {
      std::get<cpu::Embedding>(b).backward(g);
      return Tensor{.shape = {0}, .data = {}, .token_ids = {}};
    }
  }
  return Tensor{
      .shape = {static_cast<uint32_t>(B), static_cast<uint32_t>(T), static_cast<uint32_t>(H)},
      .data = std::move(g),
      .token_ids = {}};
}

float ComposedStage::grad_norm() const {
  return cached_grad_norm_ ? *cached_grad_norm_ : live_grad_norm();
}

Result<void> ComposedStage::optimizer_step(const protocol::OptimizerConfig& cfg) {
  return optimizer_step_scaled(cfg, 1.0f);
}

Result<StepLoss> ComposedStage::prepare_train_step(std::span<const uint32_t> ids, uint32_t batch,
                                                   uint32_t seq, LossKind kind, LossInputs inputs) {
  (void)set_loss_inputs(kind, std::move(inputs));
  Tensor in{.shape = {batch, seq}, .data = {}, .token_ids = {}};
  in.data.reserve(ids.size());
  for (uint32_t id : ids) in.data.push_back(static_cast<float>(id));
  auto out = forward(in);
  if (!out) return std::unexpected(out.error());
  if (out->shape != std::vector<uint32_t>{1} || out->data.size() != 1) {
    return std::unexpected(BackendError::shape({1}, out->shape));
  }
  const float loss = out->data[0];
  Tensor seed{.shape = {1}, .data = {1.0f}, .token_ids = {}};
  auto g = backward(seed);
  if (!g) return std::unexpected(g.error());
  return StepLoss{loss, grad_norm()};
}

Result<StepLoss> ComposedStage::train_step(std::span<const uint32_t> ids, uint32_t batch,
                                           uint32_t seq, const protocol::OptimizerConfig& cfg,
                                           LossKind kind, LossInputs inputs) {
  auto step = prepare_train_step(ids, batch, seq, kind, std::move(inputs));
  if (!step) return step;
  if (auto r = optimizer_step_scaled(cfg, 1.0f); !r) return std::unexpected(r.error());
  return step;
}

Result<void> ComposedStage::commit_prepared_step(const protocol::OptimizerConfig& cfg) {
  return optimizer_step_scaled(cfg, 1.0f);
}

Result<void> ComposedStage::abort_prepared_step() {
  clear_grads();
  targets_.reset();
  loss_inputs_.reset();
  return {};
}

Result<Tensor> ComposedStage::pipeline_train_forward(const Tensor& input, LossKind kind,
                                                     LossInputs inputs) {
  (void)set_loss_inputs(kind, std::move(inputs));
  return forward(input);
}

Result<std::pair<Tensor, std::optional<float>>> ComposedStage::pipeline_train_backward(
    const Tensor& grad) {
  auto g = backward(grad);
  if (!g) return std::unexpected(g.error());
  return std::pair{std::move(*g), std::optional<float>(grad_norm())};
}

Result<std::optional<float>> ComposedStage::pipeline_train_optimizer_step(
    const protocol::OptimizerConfig& cfg, float s) {
  if (!std::isfinite(s) || !(s > 0.0f)) {
    return std::unexpected(BackendError::io(
        fmt::format("resident window grad_scale must be finite and positive, got {}", s)));
  }
  const float n = s * live_grad_norm();
  if (!std::isfinite(n)) {
    return std::unexpected(BackendError::io(fmt::format(
        "resident window gradient norm is not finite ({}); refusing to apply the optimizer step",
        n)));
  }
  if (auto r = optimizer_step_scaled(cfg, s); !r) return std::unexpected(r.error());
  return std::optional<float>(n);
}

Result<void> ComposedStage::infer_decode_rows_speculative() {
  return fail(BackendError::unimplemented("infer_decode_rows_speculative"));
}

}  // namespace quorvane::backend::composed
