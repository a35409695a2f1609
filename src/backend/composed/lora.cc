// LoRA slots, the LORA blob and the LoRA training operations of a composed
// stage.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "backend/composed/stage.h"

namespace quorvane::backend::composed {

namespace {

constexpr uint32_t kLoraMagic = 0x4C4F5241;
constexpr uint64_t kLoraSeedBase = 0x259DB59959350000ull;
constexpr uint64_t kLoraSeedStep = 0x9E3779B97F4A7C15ull;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_f32(std::vector<uint8_t>& out, float f) { put_u32(out, std::bit_cast<uint32_t>(f)); }

struct Cursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  bool u32(uint32_t& v) {
    if (bytes.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[pos + i]} << (8 * i);
    pos += 4;
    return true;
  }
  bool f32(float& f) {
    uint32_t v = 0;
    if (!u32(v)) return false;
    f = std::bit_cast<float>(v);
    return true;
  }
};

BackendError truncated() { return BackendError::io("lora shard truncated"); }

// Reads rows x cols f32 values; sizes are checked against the bytes left
// before anything is allocated.
bool read_matrix(Cursor& c, uint64_t count, std::vector<float>& out) {
  if (count > (c.bytes.size() - c.pos) / 4) return false;
  out.resize(count);
  for (auto& v : out) c.f32(v);
  return true;
}

void freeze_and_adapt(cpu::Linear& l, uint64_t seed, size_t rank, float alpha) {
  l.lora = cpu::LoraAdapter::init(seed, l.in_dim, l.out_dim, rank, alpha);
  l.frozen = true;
}

void prim_adapt(components::primitives::Linear& l, uint64_t seed, size_t rank, float alpha) {
  l.lora = cpu::LoraAdapter::init(seed, l.in_dim, l.out_dim, rank, alpha);
  l.frozen = true;
}

void freeze_swiglu(cpu::SwigluMlp& s) {
  s.gate_proj.frozen = s.up_proj.frozen = s.down_proj.frozen = true;
}

void freeze_norm(cpu::Norm& n) {
  std::visit([](auto& k) { k.frozen = true; }, n.kind);
}

void clear_moments(cpu::LoraAdapter& a) {
  a.m_a.clear();
  a.v_a.clear();
  a.m_b.clear();
  a.v_b.clear();
}

}  // namespace

std::vector<LoraSlot> ComposedStage::lora_slots_mut() {
  std::vector<LoraSlot> slots;
  const bool embed_first = !blocks_.empty() && std::holds_alternative<cpu::Embedding>(blocks_[0]);
  for (size_t j = 0; j < blocks_.size(); ++j) {
    const uint64_t L = first_layer_ + j - (embed_first ? 1 : 0);
    auto name = [&](std::string_view local) { return fmt::format("blocks.{}.{}", L, local); };
    if (auto* t = std::get_if<cpu::TransformerBlock>(&blocks_[j])) {
      slots.push_back({name("full.q_proj_lora"), &t->attn.wq});
      slots.push_back({name("full.k_proj_lora"), &t->attn.wk});
      slots.push_back({name("full.v_proj_lora"), &t->attn.wv});
      slots.push_back({name("full.o_proj_lora"), &t->attn.wo});
      if (t->attn.g_proj) slots.push_back({name("full.g_proj_lora"), &*t->attn.g_proj});
      if (auto* d = std::get_if<cpu::DenseMlp>(&t->mlp.kind)) {
        slots.push_back({name("ffn.fc1_lora"), &d->fc1});
        slots.push_back({name("ffn.fc2_lora"), &d->fc2});
      } else if (auto* s = std::get_if<cpu::SwigluMlp>(&t->mlp.kind)) {
        slots.push_back({name("ffn.gate_lora"), &s->gate_proj});
        slots.push_back({name("ffn.fc1_lora"), &s->up_proj});
        slots.push_back({name("ffn.fc2_lora"), &s->down_proj});
      }
    } else if (auto* h = std::get_if<cpu::LmHead>(&blocks_[j])) {
      slots.push_back({"head_lora", &h->lm_head});
    }
  }
  return slots;
}

std::vector<uint8_t> ComposedStage::lora_snapshot() {
  std::vector<uint8_t> out;
  auto slots = lora_slots_mut();
  put_u32(out, kLoraMagic);
  put_u32(out, 1);
  put_u32(out, static_cast<uint32_t>(slots.size()));
  for (const auto& s : slots) {
    const auto& a = s.linear->lora;
    if (!a) {
      out.push_back(0);
      continue;
    }
    out.push_back(1);
    put_u32(out, static_cast<uint32_t>(a->rank));
    put_u32(out, static_cast<uint32_t>(a->in_dim));
    put_u32(out, static_cast<uint32_t>(a->out_dim));
    put_f32(out, a->scale);
    for (float v : a->a) put_f32(out, v);
    for (float v : a->b) put_f32(out, v);
  }
  return out;
}

Result<std::vector<std::optional<cpu::LoraAdapter>>> ComposedStage::parse_lora_blob(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(truncated());
  Cursor c{bytes, 4};
  uint32_t version = 0;
  c.u32(version);
  if (version != 1) return std::unexpected(BackendError::io("LORA adapter blob: version mismatch"));
  uint32_t n = 0;
  if (!c.u32(n)) return std::unexpected(truncated());
  auto slots = lora_slots_mut();
  if (n != slots.size()) {
    return std::unexpected(BackendError::shape({n}, {static_cast<uint32_t>(slots.size())}));
  }
  std::vector<std::optional<cpu::LoraAdapter>> out;
  out.reserve(n);
  for (const auto& s : slots) {
    if (c.pos >= bytes.size()) return std::unexpected(truncated());
    const uint8_t flag = bytes[c.pos++];
    if (flag != 1) {
      out.emplace_back();
      continue;
    }
    uint32_t r = 0, in = 0, o = 0;
    float scale = 0.0f;
    if (bytes.size() - c.pos < 16) return std::unexpected(truncated());
    c.u32(r);
    c.u32(in);
    c.u32(o);
    c.f32(scale);
    cpu::LoraAdapter a;
    if (!read_matrix(c, uint64_t{r} * in, a.a) || !read_matrix(c, uint64_t{r} * o, a.b)) {
      return std::unexpected(truncated());
    }
    if (in != s.linear->in_dim || o != s.linear->out_dim) {
      return std::unexpected(BackendError::shape(
          {static_cast<uint32_t>(s.linear->in_dim), static_cast<uint32_t>(s.linear->out_dim)},
          {in, o}));
    }
    bool finite = std::isfinite(scale);
    for (float v : a.a) finite = finite && std::isfinite(v);
    for (float v : a.b) finite = finite && std::isfinite(v);
    if (!finite) return std::unexpected(BackendError::io("lora adapter: a non-finite weight"));
    a.in_dim = in;
    a.out_dim = o;
    a.rank = r;
    a.scale = scale;
    out.emplace_back(std::move(a));
  }
  if (c.pos != bytes.size()) {
    return std::unexpected(BackendError::io("LORA adapter blob: trailing bytes"));
  }
  return out;
}

Result<std::vector<uint8_t>> ComposedStage::snapshot_lora() {
  if (auto ok = check_host("snapshot_lora"); !ok) return std::unexpected(ok.error());
  auto slots = lora_slots_mut();
  bool any = false;
  for (const auto& s : slots) any = any || s.linear->lora.has_value();
  if (!any) {
    return std::unexpected(
        BackendError::io("snapshot_lora: no LoRA adapters attached (train one first)"));
  }
  return lora_snapshot();
}

Result<void> ComposedStage::restore_lora_trainable(std::span<const uint8_t> bytes) {
  if (auto ok = check_host("restore_lora_trainable"); !ok) return std::unexpected(ok.error());
  uint32_t word = 0;
  const bool has_word = bytes.size() >= 4;
  if (has_word) {
    for (int i = 0; i < 4; ++i) word |= uint32_t{bytes[i]} << (8 * i);
  }
  if (!has_word || word != kLoraMagic) {
    return std::unexpected(BackendError::io(fmt::format(
        "restore_lora_trainable: unrecognized adapter format (leading word {}); this stage "
        "resumes only from the LORA blob it wrote (magic 0x4c4f5241)",
        has_word ? fmt::format("0x{:08x}", word) : std::string("none, under 4 bytes"))));
  }
  auto adapters = parse_lora_blob(bytes);
  if (!adapters) return std::unexpected(adapters.error());
  auto slots = lora_slots_mut();
  for (size_t i = 0; i < slots.size(); ++i) {
    if ((*adapters)[i]) slots[i].linear->lora = std::move(*(*adapters)[i]);
  }
  return {};
}

Result<void> ComposedStage::reset_optimizer() {
  if (auto ok = check_host("reset_optimizer"); !ok) return std::unexpected(ok.error());
  for (auto& s : lora_slots_mut()) {
    if (s.linear->lora) clear_moments(*s.linear->lora);
  }
  for (auto& b : blocks_) {
    if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      for (auto& [name, a] : h->lora_adapters_mut()) clear_moments(*a);
    }
  }
  opt_step_ = 0;
  return {};
}

Result<void> ComposedStage::enable_lora(const LoraConfig& cfg) {
  if (auto ok = check_host("enable_lora"); !ok) return std::unexpected(ok.error());
  if (cfg.rank == 0) return std::unexpected(BackendError::io("LoraConfig.rank must be >= 1"));
  if (spec_.tie_word_embeddings.value_or(false) && cfg.train_unembed) {
    return std::unexpected(BackendError::io(
        "a weight-tied model cannot train a separate unembed LoRA adapter (the head shares the "
        "embedding); set train_unembed=false"));
  }
  const size_t r = cfg.rank;
  const float alpha = cfg.alpha;
  for (size_t m = 0; m < blocks_.size(); ++m) {
    const uint64_t t = kLoraSeedBase + m * kLoraSeedStep;
    Block& b = blocks_[m];
    if (auto* e = std::get_if<cpu::Embedding>(&b)) {
      e->frozen = true;
    } else if (auto* tb = std::get_if<cpu::TransformerBlock>(&b)) {
      auto& at = tb->attn;
      if (cfg.train_attn) {
        freeze_and_adapt(at.wq, t ^ 0xD1D1, r, alpha);
        freeze_and_adapt(at.wk, t ^ 0xE2E2, r, alpha);
        freeze_and_adapt(at.wv, t ^ 0xF3F3, r, alpha);
        freeze_and_adapt(at.wo, t ^ 0x8484, r, alpha);
        if (at.g_proj) freeze_and_adapt(*at.g_proj, t ^ 0x9595, r, alpha);
      } else {
        at.wq.frozen = at.wk.frozen = at.wv.frozen = at.wo.frozen = true;
        if (at.g_proj) at.g_proj->frozen = true;
      }
      at.frozen = true;
      if (at.q_norm) at.q_norm->frozen = true;
      if (at.k_norm) at.k_norm->frozen = true;
      if (at.value_embed) {
        at.value_embed->frozen = true;
        at.value_embed->value_gate.frozen = true;
      }
      if (auto* d = std::get_if<cpu::DenseMlp>(&tb->mlp.kind)) {
        if (cfg.train_mlp) {
          freeze_and_adapt(d->fc1, t ^ 0x7A7A, r, alpha);
          freeze_and_adapt(d->fc2, t ^ 0x6B6B, r, alpha);
        } else {
          d->fc1.frozen = d->fc2.frozen = true;
        }
      } else if (auto* s = std::get_if<cpu::SwigluMlp>(&tb->mlp.kind)) {
        if (cfg.train_mlp) {
          s->enable_lora(t ^ 0xD0D0, r, alpha);
        } else {
          freeze_swiglu(*s);
        }
      } else {
        auto& moe = std::get<cpu::MoeMlp>(tb->mlp.kind);
        moe.router.frozen = true;
        if (moe.shared_gate) moe.shared_gate->frozen = true;
        for (size_t i = 0; i < moe.experts.size(); ++i) {
          if (cfg.train_mlp) {
            moe.experts[i].enable_lora(t ^ 0xD0D0 ^ (0x5151 + i), r, alpha);
          } else {
            freeze_swiglu(moe.experts[i]);
          }
        }
        for (size_t i = 0; i < moe.shared.size(); ++i) {
          if (cfg.train_mlp) {
            moe.shared[i].enable_lora(t ^ 0xD0D0 ^ (0x7373 + i), r, alpha);
          } else {
            freeze_swiglu(moe.shared[i]);
          }
        }
      }
      freeze_norm(tb->norm1);
      freeze_norm(tb->norm2);
      if (tb->post_attn_norm) freeze_norm(*tb->post_attn_norm);
      if (tb->post_ffn_norm) freeze_norm(*tb->post_ffn_norm);
    } else if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      auto& L = h->layer();
      L.input_norm.frozen = L.post_norm.frozen = true;
      if (auto* f = std::get_if<components::FullAttnMixer>(&L.mixer)) {
        f->q_norm.frozen = f->k_norm.frozen = true;
        components::primitives::Linear* ps[4] = {&f->q_proj, &f->k_proj, &f->v_proj, &f->o_proj};
        const uint64_t salts[4] = {0, 0xA1, 0xB2, 0xC3};
        for (int k = 0; k < 4; ++k) {
          if (cfg.train_attn) {
            prim_adapt(*ps[k], t ^ salts[k], r, alpha);
          } else {
            ps[k]->frozen = true;
          }
        }
      } else {
        auto& lm = std::get<components::LinearAttnMixer>(L.mixer);
        lm.frozen = true;
        lm.norm.frozen = true;
        components::primitives::Linear* ps[5] = {&lm.in_qkv, &lm.in_z, &lm.in_b, &lm.in_a, &lm.out};
        const uint64_t salts[5] = {0, 0xD4, 0xE5, 0xF6, 0x17};
        for (int k = 0; k < 5; ++k) {
          if (cfg.train_attn) {
            prim_adapt(*ps[k], t ^ salts[k], r, alpha);
          } else {
            ps[k]->frozen = true;
          }
        }
      }
      if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&L.mlp)) {
        (*moe)->router.frozen = true;
        for (size_t i = 0; i < (*moe)->experts.size(); ++i) {
          if (cfg.train_mlp) {
            (*moe)->experts[i].enable_lora(t ^ 0x33 ^ (0x5151 + i), r, alpha);
          } else {
            freeze_swiglu((*moe)->experts[i]);
          }
        }
        for (size_t i = 0; i < (*moe)->shared.size(); ++i) {
          if (cfg.train_mlp) {
            (*moe)->shared[i].enable_lora(t ^ 0x33 ^ (0x7373 + i), r, alpha);
          } else {
            freeze_swiglu((*moe)->shared[i]);
          }
        }
      } else {
        auto& d = std::get<components::DenseHybridMlp>(L.mlp);
        components::primitives::Linear* ps[3] = {&d.gate, &d.fc1, &d.fc2};
        const uint64_t salts[3] = {0x33, 0x22, 0x11};
        for (int k = 0; k < 3; ++k) {
          if (cfg.train_mlp) {
            prim_adapt(*ps[k], t ^ salts[k], r, alpha);
          } else {
            ps[k]->frozen = true;
          }
        }
      }
    } else if (auto* head = std::get_if<cpu::LmHead>(&b)) {
      if (cfg.train_unembed) {
        freeze_and_adapt(head->lm_head, t ^ 0xE0E0, r, alpha);
      }
      head->lm_head.frozen = true;
      freeze_norm(head->final_norm);
    }
  }
  return {};
}

}  // namespace quorvane::backend::composed
