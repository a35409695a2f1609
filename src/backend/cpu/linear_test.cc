#include "backend/cpu/linear.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/rng.h"
#include "backend/formats/quant.h"
#include "base/panic.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;
using testing::same_bits;

std::vector<float> random_values(uint64_t seed, size_t n, float scale = 1.0f) {
  SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = scale * (2.0f * rng.uniform() - 1.0f);
  return v;
}

TEST(Linear, MatchesTorchForwardAndBackward) {
  auto cases = testing::fixtures_of("linear");
  ASSERT_GE(cases.size(), 4u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const size_t rows = f->u("rows"), in = f->u("in"), out = f->u("out"), rank = f->u("rank");
    Linear l = Linear::init(1, in, out);
    l.weight = f->f32("w");
    l.bias = f->f32("b");
    l.no_bias = f->params.at("no_bias").get<bool>();
    if (rank > 0) {
      l.lora = LoraAdapter::init(2, in, out, rank, f->params.at("alpha").get<float>());
      l.lora->a = f->f32("lora_a");
      l.lora->b = f->f32("lora_b");
    }
    auto x = f->f32("x");
    auto y = l.forward(x, rows);
    EXPECT_TRUE(close(y, f->f64("y")));
    auto dx = l.backward(f->f32("dy"));
    EXPECT_TRUE(close(dx, f->f64("dx")));
    EXPECT_TRUE(close(l.grad_weight, f->f64("dw")));
    if (l.no_bias) {
      EXPECT_TRUE(l.grad_bias.empty());
    } else {
      EXPECT_TRUE(close(l.grad_bias, f->f64("db")));
    }
    if (rank > 0) {
      EXPECT_TRUE(close(l.lora->grad_a, f->f64("dlora_a")));
      EXPECT_TRUE(close(l.lora->grad_b, f->f64("dlora_b")));
      // The serving path ignores the trainable adapter.
      auto base = l.forward_infer(x, rows);
      Linear plain = l;
      plain.lora.reset();
      EXPECT_TRUE(same_bits(base, plain.forward_infer(x, rows)));
    }
  }
}

TEST(Linear, InitIsSeededAndBounded) {
  Linear a = Linear::init(42, 8, 16), b = Linear::init(42, 8, 16), c = Linear::init(43, 8, 16);
  EXPECT_TRUE(same_bits(a.weight, b.weight));
  EXPECT_FALSE(same_bits(a.weight, c.weight));
  const float s = std::sqrt(2.0f / 8.0f) * 0.5f;
  for (float w : a.weight) {
    EXPECT_GE(w, -s);
    EXPECT_LT(w, s);
  }
  EXPECT_EQ(a.bias, std::vector<float>(16, 0.0f));
}

TEST(Linear, NoBiasEqualsZeroBiasBits) {
  Linear l = Linear::init(3, 6, 5);
  auto x = random_values(9, 12);
  auto with_zero = l.forward_infer(x, 2);
  l.no_bias = true;
  l.bias.assign(5, 7.0f);  // ignored
  EXPECT_TRUE(same_bits(with_zero, l.forward_infer(x, 2)));
}

// Results must not depend on the thread count: each output accumulates over
// j in order, whichever chunk computes it.
TEST(Linear, SameBitsAtOneAndSixteenThreads) {
  struct Shape {
    size_t rows, in, out;
  };
  // Single-row chunking (out 32 below the minimum width), multi-row pool
  // path, and a small serial one.
  for (Shape s : {Shape{1, 32768, 32}, Shape{1, 4096, 1000}, Shape{8, 300, 257}, Shape{3, 7, 5}}) {
    SCOPED_TRACE(s.in);
    Linear base = Linear::init(11, s.in, s.out);
    base.bias = random_values(12, s.out);
    auto x = random_values(13, s.rows * s.in);
    auto dy = random_values(14, s.rows * s.out);
    auto run = [&](int threads) {
      tbb::task_arena arena(threads);
      Linear l = base;
      std::vector<float> y, dx;
      arena.execute([&] {
        y = l.forward(x, s.rows);
        dx = l.backward(dy);
      });
      return std::tuple{y, dx, l.grad_weight};
    };
    auto [y1, dx1, gw1] = run(1);
    auto [y16, dx16, gw16] = run(16);
    EXPECT_TRUE(same_bits(y1, y16));
    EXPECT_TRUE(same_bits(dx1, dx16));
    EXPECT_TRUE(same_bits(gw1, gw16));
    // The serial reference: bias, then x_j W[j][k] for j ascending.
    for (size_t k = 0; k < s.out; k += std::max<size_t>(1, s.out / 7)) {
      float acc = base.bias[k];
      for (size_t j = 0; j < s.in; ++j) acc += x[j] * base.weight[j * s.out + k];
      EXPECT_EQ(std::bit_cast<uint32_t>(acc), std::bit_cast<uint32_t>(y1[k])) << k;
    }
  }
}

// Every output, input gradient and weight gradient against the plain loops
// in their fixed order, over shapes that leave partial register tiles in
// both directions, on one thread and on the pool; the second step checks
// that weight gradients are summed first and then added.
TEST(Linear, EveryElementMatchesTheOrderedLoops) {
  struct Shape {
    size_t rows, in, out;
  };
  for (Shape s : {Shape{1, 37, 23}, Shape{5, 9, 17}, Shape{7, 64, 40}, Shape{13, 33, 8},
                  Shape{50, 130, 97}, Shape{2, 3000, 100}, Shape{1, 1024, 600}}) {
    SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.in << "x" << s.out);
    const size_t rows = s.rows, in = s.in, out = s.out;
    Linear base = Linear::init(21, in, out);
    base.bias = random_values(22, out);
    std::vector<float> x[2] = {random_values(23, rows * in), random_values(24, rows * in)};
    std::vector<float> dy[2] = {random_values(25, rows * out), random_values(26, rows * out)};
    for (int threads : {1, 16}) {
      tbb::task_arena arena(threads);
      Linear l = base;
      std::vector<float> gw(in * out, 0.0f);
      for (int step = 0; step < 2; ++step) {
        std::vector<float> y, dx;
        arena.execute([&] {
          y = l.forward(x[step], rows);
          dx = l.backward(dy[step]);
        });
        std::vector<float> want_y(rows * out), want_dx(rows * in);
        for (size_t r = 0; r < rows; ++r) {
          for (size_t k = 0; k < out; ++k) {
            float acc = base.bias[k];
            for (size_t j = 0; j < in; ++j) acc += x[step][r * in + j] * base.weight[j * out + k];
            want_y[r * out + k] = acc;
          }
          for (size_t j = 0; j < in; ++j) {
            float acc = 0.0f;
            for (size_t t = 0; t < out; ++t)
              acc += dy[step][r * out + t] * base.weight[j * out + t];
            want_dx[r * in + j] = acc;
          }
        }
        for (size_t j = 0; j < in; ++j)
          for (size_t k = 0; k < out; ++k) {
            float acc = 0.0f;
            for (size_t r = 0; r < rows; ++r) acc += x[step][r * in + j] * dy[step][r * out + k];
            gw[j * out + k] += acc;
          }
        EXPECT_TRUE(same_bits(y, want_y)) << threads;
        EXPECT_TRUE(same_bits(dx, want_dx)) << threads;
        EXPECT_TRUE(same_bits(l.grad_weight, gw)) << threads;
      }
    }
  }
}

TEST(Linear, SecondBackwardIsABrokenInvariant) {
  Linear l = Linear::init(1, 3, 2);
  std::vector<float> x{1, 2, 3};
  l.forward(x, 1);
  l.backward(std::vector<float>{1, 1});
  try {
    l.backward(std::vector<float>{1, 1});
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "backward without forward");
  }
  Linear fresh = Linear::init(1, 3, 2);
  EXPECT_THROW(fresh.backward(std::vector<float>{1, 1}), Panic);
}

TEST(Linear, LoraBackwardNeedsItsHiddenCache) {
  Linear l = Linear::init(1, 3, 2);
  l.forward(std::vector<float>{1, 2, 3}, 1);
  l.lora = LoraAdapter::init(5, 3, 2, 1, 1.0f);
  try {
    l.backward(std::vector<float>{1, 1});
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "lora backward without forward");
  }
}

TEST(Linear, FrozenLayerPassesGradientsButNeverMoves) {
  Linear l = Linear::init(4, 4, 3);
  l.frozen = true;
  auto x = random_values(1, 8);
  l.forward(x, 2);
  auto dx = l.backward(random_values(2, 6));
  EXPECT_EQ(dx.size(), 8u);
  EXPECT_NE(dx[0], 0.0f);
  EXPECT_TRUE(l.grad_weight.empty());
  Linear before = l;
  EXPECT_TRUE(l.sgd_step(0.1f, 0.9f));
  OptimizerStepParams p;
  p.lr = 0.1f;
  p.weight_decay = 0.5f;
  l.adamw_step(p);
  EXPECT_TRUE(same_bits(l.weight, before.weight));
  EXPECT_TRUE(l.momentum_weight.empty());
  EXPECT_TRUE(l.adam_m_weight.empty());
}

TEST(Linear, TrainedLoraOnlyInTrainingForward) {
  Linear l = Linear::init(4, 4, 3);
  l.lora = LoraAdapter::init(6, 4, 3, 2, 2.0f);
  l.lora->b = random_values(7, 6);
  auto x = random_values(8, 4);
  auto base = l.forward_infer(x, 1);
  auto trained = l.forward(x, 1);
  EXPECT_FALSE(same_bits(base, trained));
  std::vector<float> delta(3, 0.0f);
  l.lora->forward_delta(x, delta, 1);
  for (size_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(trained[k], base[k] + delta[k]);
}

TEST(Linear, ServingAdaptersApplyPerRow) {
  Linear l = Linear::init(4, 4, 3);
  LoraAdapter ad = LoraAdapter::init(6, 4, 3, 2, 2.0f);
  ad.b = random_values(7, 6);
  l.adapters.emplace(7, ad);
  auto x = random_values(8, 12);
  auto base = l.forward_infer(x, 3);
  std::vector<std::optional<uint32_t>> ids{7u, std::nullopt, 9u};
  auto y = l.forward_infer_lora(x, 3, ids);
  std::vector<float> delta(3, 0.0f);
  ad.forward_delta(std::span<const float>(x).first(4), delta, 1);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(y[k], base[k] + delta[k]);
    EXPECT_EQ(y[3 + k], base[3 + k]);
    EXPECT_EQ(y[6 + k], base[6 + k]);
  }
  // Fewer ids than rows: the rest get the base output.
  std::vector<std::optional<uint32_t>> one{7u};
  auto y1 = l.forward_infer_lora(x, 3, one);
  EXPECT_TRUE(
      same_bits(std::span<const float>(y1).subspan(3), std::span<const float>(base).subspan(3)));
}

TEST(Linear, QuantizeTwoBit) {
  Linear l = Linear::init(1, 10, 10);
  l.weight.resize(100);
  for (size_t i = 0; i < 100; ++i) l.weight[i] = 5.0f;  // constant first block
  l.weight[64] = -1.0f;
  l.weight[65] = 0.0f;
  l.weight[66] = 0.5f;
  l.weight[67] = 2.0f;
  for (size_t i = 68; i < 100; ++i) l.weight[i] = 0.0f;
  l.quantize_2bit(64);
  ASSERT_TRUE(l.two_bit.has_value());
  const TwoBitWeight& q = *l.two_bit;
  EXPECT_TRUE(l.weight.empty());
  EXPECT_EQ(q.mins.size(), 2u);
  EXPECT_EQ(q.codes.size(), 25u);
  EXPECT_EQ(q.scales[0], 1.0f);
  EXPECT_EQ(q.mins[0], 5.0f);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(q.codes[i], 0u);
  EXPECT_EQ(q.mins[1], -1.0f);
  EXPECT_EQ(q.scales[1], 1.0f);
  // -1, 0, 0.5, 2 -> codes 0, 1, 2 (1.5 rounds away from zero), 3
  EXPECT_EQ(q.codes[16], 0b11'10'01'00);
  auto decoded = q.decode();
  EXPECT_EQ(decoded[66], 1.0f);
  // Inference uses the decoded weight.
  std::vector<float> x(10, 0.0f);
  x[6] = 1.0f;  // selects row 6: elements 60..69
  auto y = l.forward_infer(x, 1);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(y[k], decoded[60 + k]);
  auto again = q;
  l.quantize_2bit(64);
  EXPECT_EQ(l.two_bit->codes, again.codes);
}

TEST(Linear, RawQuantisedWeightTakesPrecedence) {
  // Bf16 holds these values exactly, so the raw form must give the same
  // products as the dense weight it came from.
  const size_t in = 3, out = 2;
  Linear l = Linear::init(7, in, out);
  for (size_t i = 0; i < l.weight.size(); ++i) l.weight[i] = 0.25f * static_cast<float>(i) - 0.5f;
  l.bias = {1.0f, -2.0f};
  const std::vector<float> x = {1.0f, 2.0f, -1.0f, 0.5f, 0.0f, 4.0f};
  const auto dense = l.forward_infer(x, 2);

  std::vector<float> stored(in * out);  // [out][in]
  for (size_t o = 0; o < out; ++o)
    for (size_t i = 0; i < in; ++i) stored[o * in + i] = l.weight[i * out + o];
  auto bytes = quant::quantize(QuantScheme::kBf16, stored);
  RawWeight raw{RawBlob{Bytes(bytes)}, static_cast<uint8_t>(QuantScheme::kBf16),
                static_cast<uint32_t>(in * out)};
  ASSERT_TRUE(l.set_raw_weight(raw));
  EXPECT_TRUE(l.weight.empty());
  EXPECT_EQ(l.forward_infer(x, 2), dense);
}

TEST(Linear, RawWeightRefusals) {
  Linear l = Linear::init(7, 4, 8);  // 32 values: one Q8_0 block of 34 bytes
  const auto weight = l.weight;
  const auto bytes = quant::quantize(QuantScheme::kQ8_0, weight);
  struct Row {
    uint8_t kind;
    uint32_t count;
    size_t len;
    std::string text;
  };
  const std::vector<Row> rows = {
      {4, 32, bytes.size(),
       "block 0 tensor `raw_weight`: unsupported: quantisation kind above the last scheme"},
      {static_cast<uint8_t>(QuantScheme::kQ8_0), 31, bytes.size(),
       "shape mismatch: expected [8, 4], got [31]"},
      {static_cast<uint8_t>(QuantScheme::kQ8_0), 32, bytes.size() - 1,
       "block 0 tensor `raw_weight`: unsupported: stored bytes too short for the element count"},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> b(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(r.len));
    auto res = l.set_raw_weight(RawWeight{RawBlob{Bytes(b)}, r.kind, r.count});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), r.text);
    EXPECT_FALSE(l.raw_weight.has_value());
    EXPECT_EQ(l.weight, weight);  // the layer is as it was
  }
}

}  // namespace
}  // namespace quorvane::backend::cpu
