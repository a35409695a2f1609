#include "backend/formats/expert_blocks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "backend/formats/quant.h"

namespace quorvane::backend {
namespace {

// Stored tensors in memory, keyed by name.
class MemorySource : public TensorSource {
 public:
  std::map<std::string, StoredTensor, std::less<>> tensors;
  std::map<std::string, std::string, std::less<>> bad_dtype;

  std::expected<StoredTensor, ImportError> read_f32(std::string_view name) const override {
    if (auto d = bad_dtype.find(name); d != bad_dtype.end()) {
      return std::unexpected(ImportError{ImportError::BadDtype{d->second, std::string(name)}});
    }
    auto it = tensors.find(name);
    if (it == tensors.end()) {
      return std::unexpected(ImportError{ImportError::MissingTensor{std::string(name)}});
    }
    return it->second;
  }

  void add(const std::string& name, uint64_t rows, uint64_t cols, float seed) {
    StoredTensor t{{rows, cols}, std::vector<float>(rows * cols)};
    for (size_t i = 0; i < t.values.size(); ++i) {
      t.values[i] = seed + static_cast<float>((i * 7) % 13) * 0.125f - 0.75f;
    }
    tensors[name] = std::move(t);
  }
};

MemorySource layer_source(const ExpertLayer& l) {
  MemorySource s;
  for (uint64_t e = 0; e < l.experts; ++e) {
    s.add(expert_tensor_name(l, e, 1), l.inner, l.hidden, static_cast<float>(e));
    s.add(expert_tensor_name(l, e, 3), l.inner, l.hidden, static_cast<float>(e) + 0.5f);
    s.add(expert_tensor_name(l, e, 2), l.hidden, l.inner, static_cast<float>(e) - 0.5f);
  }
  return s;
}

std::string kind_of(const NamedTensor& t) { return t.kind().debug(); }

TEST(ExpertBlocks, NoExpertsReadsNothing) {
  MemorySource empty;
  ExpertLayer l{.layer = 1, .experts = 0, .hidden = 256, .inner = 256};
  EXPECT_TRUE(build_expert_blocks(l, empty).value().empty());
}

TEST(ExpertBlocks, Layouts) {
  struct Row {
    const char* label;
    uint64_t hidden, inner;
    bool quantize, bf16;
    std::vector<std::string> kinds;
    std::vector<std::vector<uint32_t>> shapes;
  };
  std::vector<Row> rows = {
      {"both multiples",
       256,
       512,
       true,
       false,
       {"Quant(Iq2Xxs)", "Dense", "Quant(Iq2Xxs)", "Dense", "Quant(Q2K)", "Dense"},
       {{512, 256}, {512}, {512, 256}, {512}, {256, 512}, {256}}},
      {"inner not a multiple",
       256,
       48,
       true,
       true,
       {"Quant(Iq2Xxs)", "Dense", "Quant(Iq2Xxs)", "Dense", "Dense", "Dense"},
       {{48, 256}, {48}, {48, 256}, {48}, {48, 256}, {256}}},
      {"switch off",
       64,
       48,
       false,
       false,
       {"Dense", "Dense", "Dense", "Dense", "Dense", "Dense"},
       {{64, 48}, {48}, {64, 48}, {48}, {48, 64}, {64}}},
      {"switch off, bf16",
       64,
       48,
       false,
       true,
       {"Quant(Bf16)", "Dense", "Quant(Bf16)", "Dense", "Quant(Bf16)", "Dense"},
       {{64, 48}, {48}, {64, 48}, {48}, {48, 64}, {64}}},
  };
  for (const auto& r : rows) {
    ExpertLayer l{.layer = 2,
                  .experts = 3,
                  .hidden = r.hidden,
                  .inner = r.inner,
                  .quantize = r.quantize,
                  .dense_bf16 = r.bf16};
    auto src = layer_source(l);
    auto blocks = build_expert_blocks(l, src);
    ASSERT_TRUE(blocks) << r.label << ": " << blocks.error().message();
    ASSERT_EQ(blocks->size(), 3u) << r.label;
    for (uint64_t e = 0; e < 3; ++e) {
      const auto& b = (*blocks)[e];
      ASSERT_EQ(b.tensors.size(), 6u);
      std::vector<std::string> names, kinds;
      std::vector<std::vector<uint32_t>> shapes;
      for (const auto& t : b.tensors) {
        names.push_back(t.name);
        kinds.push_back(kind_of(t));
        shapes.push_back(t.shape);
      }
      auto n = [&](const char* p, const char* s) {
        return fmt::format("mlp.experts.{}.{}.{}", e, p, s);
      };
      EXPECT_EQ(names, (std::vector<std::string>{n("gate", "w"), n("gate", "b"), n("up", "w"),
                                                 n("up", "b"), n("down", "w"), n("down", "b")}))
          << r.label;
      EXPECT_EQ(kinds, r.kinds) << r.label;
      EXPECT_EQ(shapes, r.shapes) << r.label;
      for (size_t i = 1; i < 6; i += 2) {
        auto bias = b.tensors[i].dense().value();
        EXPECT_TRUE(std::all_of(bias.begin(), bias.end(), [](float v) { return v == 0.0f; }));
      }
    }
  }
}

TEST(ExpertBlocks, WeightsMatchTheStoredTensors) {
  ExpertLayer l{.layer = 0, .experts = 5, .hidden = 256, .inner = 32, .quantize = true};
  auto src = layer_source(l);
  auto blocks = build_expert_blocks(l, src).value();
  for (uint64_t e = 0; e < 5; ++e) {
    // Gate: the stored row-major values quantised with column-energy importance.
    const auto& gate = src.tensors.at(expert_tensor_name(l, e, 1));
    std::vector<float> imp(gate.values.size());
    for (size_t j = 0; j < 256; ++j) {
      float s = 0;
      for (size_t i = 0; i < 32; ++i) s += gate.values[i * 256 + j] * gate.values[i * 256 + j];
      for (size_t i = 0; i < 32; ++i) imp[i * 256 + j] = s;
    }
    auto want = quant::quantize(QuantScheme::kIq2Xxs, gate.values, std::span<const float>(imp));
    const auto& q = std::get<QuantBlob>(blocks[e].tensors[0].payload);
    EXPECT_EQ(q.n, 32u * 256);
    EXPECT_TRUE(std::ranges::equal(q.bytes.as_slice(), want)) << e;
    // Down falls back to the dense transpose: [I, H], value (j, i) = stored (i, j).
    const auto& down = src.tensors.at(expert_tensor_name(l, e, 2));
    auto w = blocks[e].tensors[4].dense().value();
    for (size_t i = 0; i < 256; ++i) {
      for (size_t j = 0; j < 32; ++j) ASSERT_EQ(w[j * 256 + i], down.values[i * 32 + j]);
    }
  }
}

TEST(ExpertBlocks, StoredNames) {
  ExpertLayer l{.layer = 7, .embed_naming = true};
  EXPECT_EQ(expert_tensor_name(l, 3, 1), "layers.7.ffn.experts.3.w1.weight");
  l.embed_naming = false;
  EXPECT_EQ(expert_tensor_name(l, 3, 1), "model.layers.7.mlp.experts.3.w1.weight");
  EXPECT_EQ(expert_tensor_name(l, 3, 2), "model.layers.7.mlp.experts.3.w2.weight");
  l = ExpertLayer{.layer = 7, .experts = 4, .hidden = 16, .inner = 8, .embed_naming = true};
  auto src = layer_source(l);
  auto blocks = build_expert_blocks(l, src).value();
  EXPECT_EQ(blocks[3].tensors[0].name, "mlp.experts.3.gate.w");
  EXPECT_EQ(blocks[3].tensors[1].name, "mlp.experts.3.gate.b");
}

TEST(ExpertBlocks, OneFailureFailsTheLayer) {
  ExpertLayer l{.layer = 4, .experts = 16, .hidden = 16, .inner = 8};
  {
    auto src = layer_source(l);
    src.tensors.erase(expert_tensor_name(l, 9, 3));
    auto r = build_expert_blocks(l, src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "missing tensor `model.layers.4.mlp.experts.9.w3.weight` in safetensors");
  }
  {
    auto src = layer_source(l);
    src.add(expert_tensor_name(l, 2, 2), 8, 16, 0);  // stored [I, H], want [H, I]
    auto r = build_expert_blocks(l, src);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "tensor `model.layers.4.mlp.experts.2.w2.weight` has shape [8, 16], expected [16, 8]");
  }
  {
    auto src = layer_source(l);
    src.bad_dtype[expert_tensor_name(l, 0, 1)] = "I8";
    src.tensors.erase(expert_tensor_name(l, 15, 2));
    auto r = build_expert_blocks(l, src);
    ASSERT_FALSE(r);
    auto text = r.error().message();
    EXPECT_TRUE(text ==
                    "unsupported dtype I8 for tensor `model.layers.4.mlp.experts.0.w1.weight`" ||
                text == "missing tensor `model.layers.4.mlp.experts.15.w2.weight` in safetensors")
        << text;
  }
}

TEST(ExpertBlocks, DenseBf16FromEnvironment) {
  setenv("QUORVANE_IMPORT_DENSE_BF16", "1", 1);
  EXPECT_TRUE(import_dense_bf16_from_env());
  setenv("QUORVANE_IMPORT_DENSE_BF16", "true", 1);
  EXPECT_FALSE(import_dense_bf16_from_env());
  unsetenv("QUORVANE_IMPORT_DENSE_BF16");
  EXPECT_FALSE(import_dense_bf16_from_env());
}

}  // namespace
}  // namespace quorvane::backend
