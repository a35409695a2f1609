#include "backend/components/hybrid_params.h"

#include <gtest/gtest.h>

namespace quorvane::backend::components {
namespace {

NamedTensor raw(std::string name, std::vector<uint32_t> shape, RawDtype dtype, size_t bytes) {
  std::vector<uint8_t> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return NamedTensor{std::move(name), std::move(shape), RawBlob{Bytes(std::move(b)), dtype}};
}

// A well-formed bank P: codes [n, r, w] U32, scales [n, r, w / 2] U8.
void push_bank(std::vector<NamedTensor>& t, const std::string& p, uint32_t n, uint32_t r,
               uint32_t w) {
  t.push_back(raw(p + ".codes", {n, r, w}, RawDtype::kU32, size_t{n} * r * w * 4));
  t.push_back(raw(p + ".scales", {n, r, w / 2}, RawDtype::kU8, size_t{n} * r * w / 2));
}

TEST(Nvfp4, TakesAWellFormedBank) {
  std::vector<NamedTensor> t;
  t.push_back(NamedTensor::make("other", {1}, {1.0f}));
  push_bank(t, "mlp.nvfp4.gate", 4, 64, 8);
  auto bank = take_nvfp4_bank(t, "gate");
  ASSERT_TRUE(bank) << bank.error().message();
  ASSERT_TRUE(*bank);
  EXPECT_EQ((*bank)->n, 4u);
  EXPECT_EQ((*bank)->rows, 64u);
  EXPECT_EQ((*bank)->cols, 64u);
  EXPECT_EQ((*bank)->codes.size(), 4u * 64 * 8);
  EXPECT_EQ((*bank)->codes[0], 0x16'0F'08'01u);  // bytes 1, 8, 15, 22 little-endian
  EXPECT_EQ((*bank)->scales.size(), 4u * 64 * 4);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].name, "other");
}

TEST(Nvfp4, RefusesMalformedBanks) {
  struct Case {
    std::vector<NamedTensor> tensors;
    std::string want;
  };
  auto codes = [](std::vector<uint32_t> s, RawDtype d = RawDtype::kU32) {
    size_t n = 4;
    for (auto x : s) n *= x;
    return raw("mlp.nvfp4.gate.codes", std::move(s), d, n);
  };
  auto scales = [](std::vector<uint32_t> s, RawDtype d = RawDtype::kU8) {
    size_t n = 1;
    for (auto x : s) n *= x;
    return raw("mlp.nvfp4.gate.scales", std::move(s), d, n);
  };
  std::vector<Case> cases;
  cases.push_back({{codes({4, 64, 8})}, "`mlp.nvfp4.gate.codes` has no scales"});
  cases.push_back({{codes({4, 64, 8}), scales({4, 64, 8})},
                   "`mlp.nvfp4.gate` NVFP4 codes [4, 64, 8] disagree with scales [4, 64, 8]"});
  cases.push_back({{codes({4, 64, 8}, RawDtype::kU8), scales({4, 64, 4})},
                   "`mlp.nvfp4.gate` NVFP4 needs U32 codes/U8 scales"});
  cases.push_back({{codes({4, 64, 7}), scales({4, 64, 3})},
                   "`mlp.nvfp4.gate` NVFP4 codes [4, 64, 7] disagree with scales [4, 64, 3]"});
  cases.push_back(
      {{codes({4, 64}), scales({4, 64, 4})}, "`mlp.nvfp4.gate` NVFP4 banks must be rank 3"});
  cases.push_back({{NamedTensor::make("mlp.nvfp4.gate.codes", {1}, {1.0f}), scales({1, 1, 1})},
                   "`mlp.nvfp4.gate.codes` is not raw"});
  // A blob shorter than its shape claims.
  cases.push_back(
      {{raw("mlp.nvfp4.gate.codes", {4, 64, 8}, RawDtype::kU32, 100), scales({4, 64, 4})},
       "`mlp.nvfp4.gate` NVFP4 payload of 100 code bytes and 1024 scale bytes does not "
       "fit codes [4, 64, 8] and scales [4, 64, 4]"});
  for (auto& c : cases) {
    auto r = take_nvfp4_bank(c.tensors, "gate");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), "backend i/o: streamed serve load: " + c.want);
    if (c.want.find("no scales") == std::string::npos) {
      EXPECT_TRUE(c.tensors.empty()) << "a found bank is removed even when refused";
    }
  }
}

TEST(Nvfp4, ExpertSets) {
  std::vector<NamedTensor> none = {NamedTensor::make("x", {1}, {0.0f})};
  auto r = take_nvfp4_moe(none);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(none.size(), 1u);

  std::vector<NamedTensor> no_up;
  push_bank(no_up, "mlp.nvfp4.gate", 1, 2, 2);
  auto e = take_nvfp4_moe(no_up);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "backend i/o: streamed serve load: NVFP4 gate bank has no up bank");

  std::vector<NamedTensor> shared;
  for (const char* n : {"gate", "up", "down", "shared_gate", "shared_up"})
    push_bank(shared, std::string("mlp.nvfp4.") + n, 1, 2, 2);
  auto s = take_nvfp4_moe(shared);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "backend i/o: streamed serve load: shared NVFP4 gate has no down bank");

  std::vector<NamedTensor> full;
  for (const char* n : {"gate", "up", "down"})
    push_bank(full, std::string("mlp.nvfp4.") + n, 2, 3, 4);
  auto f = take_nvfp4_moe(full);
  ASSERT_TRUE(f);
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->down.cols, 32u);
  EXPECT_FALSE((*f)->shared_gate);
  EXPECT_TRUE(full.empty());
}

models::ArchSpec hybrid_spec() {
  models::ArchSpec spec;
  spec.num_blocks = 3;
  spec.hidden_dim = 16;
  spec.num_heads = 2;
  spec.num_kv_heads = 1;
  spec.head_dim = 8;
  spec.mlp_ratio = 2;
  spec.max_seq_len = 32;
  spec.attn_output_gate = true;
  models::BlockSpec full, lin;
  lin.attention = models::AttentionKind::kGatedDeltaNet;
  spec.blocks = {lin, full, full};
  spec.linear_attn = models::LinearAttnSpec{4, 2, 4, 3, 4};
  return spec;
}

TEST(HybridParams, LayerRecordsAndSharedTables) {
  auto spec = hybrid_spec();
  auto tables = hybrid_rope_tables(spec, 32);
  ASSERT_EQ(tables.index.size(), 3u);
  EXPECT_EQ(tables.tables.size(), 1u);
  EXPECT_EQ(tables.index, (std::vector<size_t>{0, 0, 0}));
  const auto comp = Rope::make(8, 32, 10000.0f);
  EXPECT_EQ(tables.tables[0].cos, *comp.cos);
  EXPECT_TRUE(tables.tables[0].layout);

  std::vector<NamedTensor> t;
  push_bank(t, "attn.nvfp4.q", 1, 16, 2);
  auto full = hybrid_layer_params_from_block(spec, 1, t, tables);
  ASSERT_TRUE(full) << full.error().message();
  const auto& f = std::get<FullAttnParams>(full->mixer);
  EXPECT_EQ(f.q.cols, 32u);  // 2 heads x 8 x 2 with the output gate
  EXPECT_EQ(f.k.cols, 8u);
  EXPECT_EQ(full->rope_cos, *comp.cos);
  ASSERT_TRUE(full->nvfp4_attention);
  EXPECT_TRUE(full->nvfp4_attention->q);
  EXPECT_FALSE(full->nvfp4_attention->wo);
  EXPECT_TRUE(t.empty());

  auto lin = hybrid_layer_params_from_block(spec, 0, t, tables);
  ASSERT_TRUE(lin);
  const auto& l = std::get<LinearMixerParams>(lin->mixer);
  EXPECT_EQ(l.conv_dim, 4u * 3 + 2 * 2 * 4);
  EXPECT_EQ(l.v_per_k, 2u);
  EXPECT_TRUE(lin->rope_cos.empty());
  EXPECT_FALSE(lin->nvfp4_attention);
  EXPECT_EQ(std::get<RawSwiglu>(lin->ffn).down.rows, 32u);

  spec.linear_attn.reset();
  auto bad = hybrid_layer_params_from_block(spec, 0, t, tables);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "backend i/o: hybrid spec without linear_attn");
  spec.blocks[0].attention = models::AttentionKind::kMla;
  auto mla = hybrid_layer_params_from_block(spec, 0, t, tables);
  ASSERT_FALSE(mla);
  EXPECT_EQ(mla.error().message(),
            "backend i/o: streamed serve load: unsupported hybrid mixer Mla at layer 0");
  auto outside = hybrid_layer_params_from_block(spec, 3, t, tables);
  ASSERT_FALSE(outside);
}

TEST(HybridParams, TablesWithoutOutputGateComeFromTheLayerRotary) {
  auto spec = hybrid_spec();
  spec.attn_output_gate = false;
  spec.partial_rotary_factor = 0.5f;
  spec.rope_half_split = true;
  auto tables = hybrid_rope_tables(spec, 32);
  ASSERT_EQ(tables.tables.size(), 1u);
  cpu::RopeParams p;
  p.rotary_dims = 4;
  p.half_split = true;
  auto emb = cpu::RotaryEmbedding::build(32, 8, p);
  EXPECT_EQ(tables.tables[0].cos, emb.cos);
  EXPECT_EQ(tables.tables[0].pairs, 2u);
  EXPECT_EQ(tables.tables[0].setting_a, 4u);
  EXPECT_TRUE(tables.tables[0].layout);
  spec.num_blocks = 0;
  auto empty = hybrid_rope_tables(spec, 32);
  EXPECT_TRUE(empty.tables.empty());
  EXPECT_TRUE(empty.index.empty());
}

TEST(HybridParams, MixerExports) {
  LinearAttnMixer m;
  m.num_v_heads = 2;
  m.num_k_heads = 1;
  m.head_k_dim = 2;
  m.head_v_dim = 2;
  m.conv_kernel = 3;
  m.in_qkv = Linear::zeros(4, m.conv_dim());
  m.in_qkv.weight[5] = 3.0f;
  m.conv.value.assign(m.conv_dim() * 3, 0.5f);
  m.norm = RmsNorm::unit(2, 1e-6f);
  auto p = linear_mixer_params(m);
  EXPECT_EQ(p.in_qkv, m.in_qkv.weight);
  EXPECT_EQ(p.in_qkv_out, 8u);
  EXPECT_EQ(p.conv_weight.size(), 24u);
  EXPECT_EQ(p.norm_eps, 1e-6f);
  EXPECT_EQ(p.v_per_k, 2u);
  auto w = full_attn_params(m.in_qkv);
  EXPECT_EQ(w.bias, std::vector<float>(8, 0.0f));
  EXPECT_EQ(w.rows, 4u);
  EXPECT_TRUE(w.flag);
}

}  // namespace
}  // namespace quorvane::backend::components
