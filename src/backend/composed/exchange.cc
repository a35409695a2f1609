// Weight exchange of a composed stage: named parameters and shard bytes.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "backend/composed/params.h"
#include "backend/composed/stage.h"
#include "backend/formats/shard_optimizer.h"
#include "backend/formats/shard_wire.h"

namespace quorvane::backend::composed {

Result<std::vector<BlockParams>> ComposedStage::export_named_params() {
  if (auto ok = check_host("export_named_params"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_usable("export_named_params"); !ok) return std::unexpected(ok.error());
  std::vector<BlockParams> out;
  out.reserve(blocks_.size());
  for (const auto& b : blocks_) out.push_back(block_to_params(b));
  if (opt_step_ != 0 && !out.empty()) {
    const float words[2] = {std::bit_cast<float>(static_cast<uint32_t>(opt_step_)),
                            std::bit_cast<float>(static_cast<uint32_t>(opt_step_ >> 32))};
    out.front().tensors.push_back(
        NamedTensor::make(kAdamStepTensor, {2}, std::vector<float>{words[0], words[1]}));
  }
  return out;
}

Result<void> ComposedStage::load_named_params(std::vector<BlockParams> params) {
  if (auto ok = check_host("load_named_params (use load_native_serve_streamed)"); !ok) return ok;
  if (is_v4()) {
    auto model = components::V4Model::from_named(spec_, std::move(params), infer_cfg());
    if (!model) return std::unexpected(model.error());
    v4_model_ = std::move(*model);
    v4_caches_.reset();
    v4_prompt_.clear();
    v4_pos_ = 0;
    return {};
  }
  if (params.size() != blocks_.size()) {
    return std::unexpected(BackendError::io(fmt::format(
        "named-param shard has {} blocks, stage owns {}", params.size(), blocks_.size())));
  }
  uint64_t step = 0;
  if (!params.empty()) {
    if (const NamedTensor* t = params.front().get(kAdamStepTensor)) {
      auto d = dense_state(*t, 2);
      if (!d) return std::unexpected(d.error());
      step = uint64_t{std::bit_cast<uint32_t>((*d)[0])} |
             (uint64_t{std::bit_cast<uint32_t>((*d)[1])} << 32);
      if (step >= (uint64_t{1} << 31)) {
        return std::unexpected(BackendError::io(
            fmt::format("optimizer step counter {} exceeds the i32 bias-correction range", step)));
      }
    }
  }
  bool rebuild_head = false;
  for (size_t j = 0; j < blocks_.size(); ++j) {
    if (std::holds_alternative<cpu::LmHead>(blocks_[j]) && params[j].get("lm_head.w") == nullptr) {
      rebuild_head = true;
    }
  }
  for (size_t j = 0; j < blocks_.size(); ++j) {
    if (auto ok = load_block_params(blocks_[j], params[j], spec_); !ok) {
      return std::unexpected(health_.torn("load_named_params", ok.error()));
    }
  }
  if (rebuild_head && !blocks_.empty()) {
    if (auto* emb = std::get_if<cpu::Embedding>(&blocks_.front())) {
      for (auto& b : blocks_) {
        auto* head = std::get_if<cpu::LmHead>(&b);
        if (head == nullptr) continue;
        const size_t V = head->vocab, d = head->hidden;
        if (emb->tok.size() != V * d) {
          return std::unexpected(health_.torn(
              "load_named_params",
              BackendError::io(fmt::format("tied-head reconstruct: embedding len {} != vocab*d {}",
                                           emb->tok.size(), V * d))));
        }
        if (head->lm_head.weight.size() != emb->tok.size()) {
          return std::unexpected(health_.torn(
              "load_named_params",
              BackendError::io(fmt::format("tied-head reconstruct: head proj len {} != d*vocab {}",
                                           head->lm_head.weight.size(), V * d))));
        }
        for (size_t h = 0; h < d; ++h) {
          for (size_t i = 0; i < V; ++i) head->lm_head.weight[h * V + i] = emb->tok[i * d + h];
        }
      }
    }
  }
  if (tied_ && !blocks_.empty()) {
    if (auto* head = std::get_if<cpu::LmHead>(&blocks_.back())) {
      auto& l = head->lm_head;
      l.adam_m_weight.clear();
      l.adam_v_weight.clear();
      l.momentum_weight.clear();
      l.adam_m_bias.clear();
      l.adam_v_bias.clear();
      l.momentum_bias.clear();
    }
  }
  health_.clear();
  opt_step_ = step;
  return {};
}

Result<std::vector<uint8_t>> ComposedStage::snapshot_shard() {
  if (auto ok = check_host("snapshot_shard"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_usable("snapshot_shard"); !ok) return std::unexpected(ok.error());
  auto params = export_named_params();
  if (!params) return std::unexpected(params.error());
  return shard::encode_v2(*params);
}

Result<void> ComposedStage::restore_shard(std::span<const uint8_t> bytes) {
  auto params = shard::decode_v2(bytes);
  if (!params) return std::unexpected(params.error());
  return load_named_params(std::move(*params));
}

std::optional<size_t> ComposedStage::layer_param_count(uint32_t block) const {
  if (block >= blocks_.size()) return std::nullopt;
  size_t n = 0;
  for (const auto& t : block_to_params(blocks_[block]).tensors) {
    if (is_optimizer_state(t.name)) continue;
    auto d = t.dense();
    if (!d) return std::nullopt;
    n += d->size();
  }
  return n;
}

Result<std::vector<float>> ComposedStage::get_param_subset(uint32_t block,
                                                           std::span<const uint32_t> indices) {
  if (auto ok = check_usable("get_param_subset"); !ok) return std::unexpected(ok.error());
  if (block >= blocks_.size()) {
    return std::unexpected(BackendError::io(fmt::format("layer {} not in stage", block)));
  }
  std::vector<float> flat;
  for (const auto& t : block_to_params(blocks_[block]).tensors) {
    if (is_optimizer_state(t.name)) continue;
    auto d = t.dense();
    if (!d) return std::unexpected(d.error());
    flat.insert(flat.end(), d->begin(), d->end());
  }
  std::vector<float> out;
  out.reserve(indices.size());
  for (uint32_t i : indices) {
    if (i >= flat.size()) {
      return std::unexpected(BackendError::io(
          fmt::format("param index {} out of range (layer has {} params)", i, flat.size())));
    }
    out.push_back(flat[i]);
  }
  return out;
}

Result<void> ComposedStage::set_param_subset(uint32_t block, std::span<const uint32_t> indices,
                                             std::span<const float> values) {
  if (auto ok = check_usable("set_param_subset"); !ok) return ok;
  if (indices.size() != values.size()) {
    return std::unexpected(BackendError::io(
        fmt::format("indices/values length mismatch: {} vs {}", indices.size(), values.size())));
  }
  if (block >= blocks_.size()) {
    return std::unexpected(BackendError::io(fmt::format("layer {} not in stage", block)));
  }
  BlockParams copy = block_to_params(blocks_[block]);
  // (tensor, offset) of every flat index, in tensor order.
  std::vector<std::pair<std::vector<float>*, size_t>> spans;
  size_t total = 0;
  for (auto& t : copy.tensors) {
    if (is_optimizer_state(t.name)) continue;
    auto* v = std::get_if<std::vector<float>>(&t.payload);
    if (v == nullptr) return std::unexpected(t.dense().error());
    spans.emplace_back(v, total);
    total += v->size();
  }
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= total) {
      return std::unexpected(BackendError::io(
          fmt::format("param index {} out of range (layer has {} params)", indices[k], total)));
    }
  }
  for (size_t k = 0; k < indices.size(); ++k) {
    const size_t i = indices[k];
    auto it = std::upper_bound(spans.begin(), spans.end(), i,
                               [](size_t x, const auto& s) { return x < s.second; });
    --it;
    (*it->first)[i - it->second] = values[k];
  }
  return load_block_params(blocks_[block], copy, spec_);
}

void ComposedStage::set_tie_weight(std::vector<float> values) {
  if (!health_.is_clear() || !spec_.tie_word_embeddings.value_or(false) || blocks_.empty()) return;
  if (auto* emb = std::get_if<cpu::Embedding>(&blocks_.front())) {
    if (values.size() == emb->tok.size()) {
      emb->tok = std::move(values);
      if (tied_) sync_tied_head(blocks_);
    }
    return;
  }
  auto* head = std::get_if<cpu::LmHead>(&blocks_.back());
  if (head == nullptr) return;
  const size_t V = head->vocab, d = head->hidden;
  if (V == 0 || d == 0 || values.size() != V * d || head->lm_head.weight.size() != V * d) return;
  for (size_t h = 0; h < d; ++h) {
    for (size_t i = 0; i < V; ++i) head->lm_head.weight[h * V + i] = values[i * d + h];
  }
}

}  // namespace quorvane::backend::composed
