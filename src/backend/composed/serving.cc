// Host serving of a composed stage: capabilities, the single request, rows
// with their own positions and caches, prefix retention, the tied weight and
// serving adapters installed on the LoRA slots.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "backend/composed/stage.h"
#include "backend/formats/shard_wire.h"

namespace quorvane::backend::composed {

namespace {

constexpr uint32_t kLoraMagic = 0x4C4F5241;
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

BackendError format_error(std::string_view op, std::optional<uint32_t> word,
                          std::string_view expect) {
  const std::string w = word ? fmt::format("0x{:08x}", *word) : "none, under 4 bytes";
  return BackendError::io(fmt::format(
      "{}: unrecognized adapter format (leading word {}); this stage {}", op, w, expect));
}

BackendError v2_error(std::string_view what) {
  return BackendError::io(fmt::format("v2 adapter shard: {}", what));
}

size_t adapter_bytes(const cpu::LoraAdapter& a) { return 4 * (a.a.size() + a.b.size()); }

}  // namespace

bool ComposedStage::host_rows() const {
  if (blocks_.empty()) return false;
  return std::all_of(blocks_.begin(), blocks_.end(), [](const Block& b) {
    return std::holds_alternative<cpu::Embedding>(b) ||
           std::holds_alternative<cpu::TransformerBlock>(b) ||
           std::holds_alternative<cpu::LmHead>(b);
  });
}

ServeCaps ComposedStage::serve_caps() const {
  ServeCaps caps;
  caps.max_positions = spec_.max_seq_len;
  const bool embed_first = !blocks_.empty() && std::holds_alternative<cpu::Embedding>(blocks_[0]);
  const bool has_head = std::any_of(blocks_.begin(), blocks_.end(), [](const Block& b) {
    return std::holds_alternative<cpu::LmHead>(b);
  });
  if (v4_model_ || is_v4()) {
    caps.max_rows = 1;
    caps.rows = RowExec::kSerial;
    return caps;
  }
  if (host_rows()) {
    caps.max_rows = kUnbounded;
    caps.rows = RowExec::kBatched;
    caps.prefill_at = true;
    caps.prefix_retention = true;
  } else {
    caps.max_rows = 1;
    caps.rows = RowExec::kSerial;
  }
  caps.media_splice = embed_first;
  caps.scoring = embed_first && has_head;
  return caps;
}

size_t ComposedStage::max_infer_batch() const { return serve_caps().max_rows; }
bool ComposedStage::supports_prefill_at() const { return serve_caps().prefill_at; }

Result<Tensor> ComposedStage::infer_prefill_row(const Tensor& input, size_t row, size_t slot_rows) {
  return infer_prefill_row_at(input, row, slot_rows, 0);
}

Result<Tensor> ComposedStage::infer_prefill_row_at(const Tensor& input, size_t row,
                                                   size_t slot_rows, size_t start) {
  if (is_v4()) {
    if (start != 0) {
      return std::unexpected(BackendError::unimplemented(
          "DeepSeek-V4 prefill resume (start_pos != 0) — single-request from position 0 only"));
    }
    return infer_prefill(input);
  }
  const size_t r[1] = {row}, p[1] = {start};
  return infer_common(input, r, p, std::max(slot_rows, row + 1), {});
}

Result<void> ComposedStage::infer_decode_rows_into(
    const Tensor& input, std::span<const size_t> rows, std::span<const size_t> positions,
    size_t slot_rows, std::vector<uint32_t>& out_shape, std::vector<float>& out_values) {
  if (is_v4()) {
    auto out = infer_decode(input);
    if (!out) return std::unexpected(out.error());
    out_shape = std::move(out->shape);
    out_values = std::move(out->data);
    return {};
  }
  return infer_common_into(input, rows, positions, slot_rows, {}, out_shape, out_values);
}

Result<Tensor> ComposedStage::infer_decode_rows(const Tensor& input, std::span<const size_t> rows,
                                                std::span<const size_t> positions,
                                                size_t slot_rows) {
  Tensor out;
  if (auto ok = infer_decode_rows_into(input, rows, positions, slot_rows, out.shape, out.data);
      !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

Result<void> ComposedStage::infer_decode_rows_pipelined_greedy(
    std::span<const size_t> rows, std::span<const size_t> positions,
    std::span<const std::pair<size_t, uint32_t>>, std::vector<PipelinedToken>&) {
  if (rows.size() != positions.size()) {
    return std::unexpected(
        BackendError::io("infer_decode_rows_pipelined_greedy: rows/positions length mismatch"));
  }
  return std::unexpected(BackendError::io(
      "infer_decode_rows_pipelined_greedy: no native decoder supports the pipelined path"));
}

size_t ComposedStage::retain_prefix(size_t keep) {
  if (keep == 0 || !host_rows()) {
    reset_inference();
    return 0;
  }
  return retain_prefix_row(0, keep);
}

size_t ComposedStage::retain_prefix_row(size_t row, size_t keep) {
  if (!host_rows()) {
    reset_inference_row(row);
    return 0;
  }
  size_t kept = keep;
  for (size_t j = 0; j < blocks_.size(); ++j) {
    const auto* t = std::get_if<cpu::TransformerBlock>(&blocks_[j]);
    if (t == nullptr || !t->uses_attention) continue;
    auto it = kv_.find(j);
    if (it == kv_.end() || row >= it->second.lens.size()) {
      kept = 0;
      continue;
    }
    size_t& len = it->second.lens[row];
    len = std::min(len, keep);
    kept = std::min(kept, len);
  }
  if (row == 0) single_pos_ = std::min(single_pos_, kept);
  return kept;
}

void ComposedStage::reset_inference_row(size_t row) {
  if (v4_model_ || is_v4()) {
    v4_prompt_.clear();
    v4_caches_.reset();
    v4_pos_ = 0;
  }
  for (auto& [j, c] : kv_) {
    if (row < c.lens.size()) c.lens[row] = 0;
  }
  if (row == 0) single_pos_ = 0;
  for (auto& b : blocks_) {
    if (auto* h = std::get_if<components::HybridBlock>(&b)) h->reset_kv();
    if (auto* m = std::get_if<components::MlaBlock>(&b)) m->attn.reset_kv();
  }
}

std::optional<std::vector<float>> ComposedStage::tie_weight() const {
  if (!health_.is_clear() || !spec_.tie_word_embeddings.value_or(false) || blocks_.empty()) {
    return std::nullopt;
  }
  if (const auto* e = std::get_if<cpu::Embedding>(&blocks_.front())) return e->tok;
  const auto* h = std::get_if<cpu::LmHead>(&blocks_.back());
  const size_t H = spec_.hidden_dim, V = spec_.vocab_size;
  if (h == nullptr || h->lm_head.weight.size() != H * V) return std::nullopt;
  std::vector<float> out(H * V);
  for (size_t v = 0; v < V; ++v) {
    for (size_t k = 0; k < H; ++k) out[v * H + k] = h->lm_head.weight[k * V + v];
  }
  return out;
}

Result<std::pair<size_t, size_t>> ComposedStage::serving_adapter(
    uint32_t id, std::optional<std::span<const uint8_t>> bytes) {
  if (serve_only_) {
    return std::unexpected(BackendError::serve_only("serving_adapter before the weights load"));
  }
  auto slots = lora_slots_mut();
  if (!bytes) {
    size_t removed = 0;
    for (auto& s : slots) {
      auto it = s.linear->adapters.find(id);
      if (it == s.linear->adapters.end()) continue;
      removed += adapter_bytes(it->second);
      s.linear->adapters.erase(it);
    }
    return std::pair<size_t, size_t>{0, removed};
  }
  static constexpr std::string_view kExpect =
      "reads a LORA blob (magic 0x4c4f5241) or a v2 adapter shard (2)";
  const auto blob = *bytes;
  if (blob.size() < 4) return std::unexpected(format_error("serving_adapter", {}, kExpect));
  uint32_t word = 0;
  std::memcpy(&word, blob.data(), 4);
  std::vector<std::optional<cpu::LoraAdapter>> found;
  if (word == kLoraMagic) {
    auto parsed = parse_lora_blob(blob);
    if (!parsed) return std::unexpected(parsed.error());
    found = std::move(*parsed);
  } else if (word == 2) {
    for (const auto& b : blocks_) {
      if (std::holds_alternative<components::MlaBlock>(b)) {
        return std::unexpected(v2_error(
            "this stage has MLA layers, whose attention adapters a v2 export omits (#2917)"));
      }
    }
    auto decoded = shard::decode_v2(blob);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->size() != 1) {
      return std::unexpected(v2_error(fmt::format("{} blocks, want 1", decoded->size())));
    }
    std::map<std::string, NamedTensor> left;
    for (auto& t : (*decoded)[0].tensors) {
      std::string name = t.name;
      if (!left.emplace(std::move(name), std::move(t)).second) {
        return std::unexpected(v2_error("a tensor name repeats"));
      }
    }
    std::map<std::string, bool> layers;
    for (const auto& s : slots) {
      auto take = [&](std::string_view suffix) -> std::optional<NamedTensor> {
        auto it = left.find(fmt::format("{}.{}", s.name, suffix));
        if (it == left.end()) return std::nullopt;
        NamedTensor t = std::move(it->second);
        left.erase(it);
        return t;
      };
      auto a = take("a"), b = take("b"), sc = take("scale");
      std::optional<cpu::LoraAdapter> got;
      if (a || b || sc) {
        if (!a || !b || !sc) {
          return std::unexpected(
              v2_error(fmt::format("slot `{}` needs all of .a, .b and .scale", s.name)));
        }
        if (a->shape.size() != 2 || b->shape.size() != 2 || sc->shape.size() != 1 ||
            sc->shape[0] != 1 || a->shape[1] != b->shape[0]) {
          return std::unexpected(
              v2_error(fmt::format("`{}` wants a [in, r], b [r, out] and scale [1]", s.name)));
        }
        auto scale = sc->dense();
        if (!scale) return std::unexpected(scale.error());
        if (scale->size() != 1) {
          return std::unexpected(
              v2_error(fmt::format("`{}` wants a [in, r], b [r, out] and scale [1]", s.name)));
        }
        cpu::LoraAdapter ad;
        ad.in_dim = a->shape[0];
        ad.rank = a->shape[1];
        ad.out_dim = b->shape[1];
        ad.scale = (*scale)[0];
        auto av = std::move(*a).into_dense();
        if (!av) return std::unexpected(av.error());
        auto bv = std::move(*b).into_dense();
        if (!bv) return std::unexpected(bv.error());
        if (av->size() != ad.in_dim * ad.rank || bv->size() != ad.rank * ad.out_dim) {
          return std::unexpected(
              v2_error(fmt::format("`{}` wants a [in, r], b [r, out] and scale [1]", s.name)));
        }
        ad.a = std::move(*av);
        ad.b = std::move(*bv);
        if (ad.in_dim != s.linear->in_dim || ad.out_dim != s.linear->out_dim) {
          return std::unexpected(BackendError::shape(
              {static_cast<uint32_t>(s.linear->in_dim), static_cast<uint32_t>(s.linear->out_dim)},
              {static_cast<uint32_t>(ad.in_dim), static_cast<uint32_t>(ad.out_dim)}));
        }
        bool finite = std::isfinite(ad.scale);
        for (float v : ad.a) finite = finite && std::isfinite(v);
        for (float v : ad.b) finite = finite && std::isfinite(v);
        if (!finite) return std::unexpected(BackendError::io("lora adapter: a non-finite weight"));
        got = std::move(ad);
      }
      if (s.name.starts_with("blocks.")) {
        const size_t dot = s.name.find('.', 7);
        bool& seen = layers[s.name.substr(7, dot - 7)];
        seen = seen || got.has_value();
      }
      found.push_back(std::move(got));
    }
    if (!left.empty()) {
      return std::unexpected(v2_error(fmt::format(
          "tensor `{}` has no serving slot on this stage (dense attention, dense MLP and the LM "
          "head only)",
          left.begin()->first)));
    }
    const size_t covered = static_cast<size_t>(
        std::count_if(layers.begin(), layers.end(), [](const auto& kv) { return kv.second; }));
    if (covered != 0 && covered != layers.size()) {
      return std::unexpected(v2_error(fmt::format(
          "the adapter covers {} of this stage's {} layers (an export from a pipeline stage that "
          "holds fewer layers)",
          covered, layers.size())));
    }
  } else {
    return std::unexpected(format_error("serving_adapter", word, kExpect));
  }
  if (std::none_of(found.begin(), found.end(), [](const auto& a) { return a.has_value(); })) {
    return std::unexpected(
        BackendError::io("serving_adapter: the adapter has no tensor for any slot"));
  }
  // Every check has passed: install on every slot at once.
  size_t installed = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (found[i]) {
      installed += adapter_bytes(*found[i]);
      slots[i].linear->adapters.insert_or_assign(id, std::move(*found[i]));
    } else {
      slots[i].linear->adapters.erase(id);
    }
  }
  return std::pair<size_t, size_t>{0, installed};
}

}  // namespace quorvane::backend::composed
