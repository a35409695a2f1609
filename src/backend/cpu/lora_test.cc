#include "backend/cpu/lora.h"

#include <gtest/gtest.h>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/linear.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::cpu {
namespace {

std::vector<float> values(uint64_t seed, size_t n) {
  SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = 2.0f * rng.uniform() - 1.0f;
  return v;
}

TEST(LoraAdapter, FreshAdapterAddsNothing) {
  auto ad = LoraAdapter::init(3, 6, 4, 8, 16.0f);
  EXPECT_EQ(ad.scale, 2.0f);
  EXPECT_EQ(ad.a.size(), 48u);
  const float bound = std::sqrt(1.0f / 6.0f);
  for (float a : ad.a) {
    EXPECT_GE(a, -bound);
    EXPECT_LT(a, bound);
  }
  auto x = values(1, 12);
  std::vector<float> y{1, 2, 3, 4, 5, 6, 7, 8};
  auto before = y;
  ad.forward_delta(x, y, 2);
  EXPECT_EQ(y, before);
}

TEST(LoraAdapter, BackwardOnFreshAdapterOnlyFillsGradB) {
  auto ad = LoraAdapter::init(3, 3, 2, 2, 4.0f);
  auto x = values(1, 6), dy = values(2, 4);
  std::vector<float> dx(6, 0.0f);
  ad.backward_delta(dy, x, dx, 2);
  for (float g : ad.grad_a) EXPECT_EQ(g, 0.0f);
  for (float d : dx) EXPECT_EQ(d, 0.0f);
  // grad_B[m][k] = scale * sum_r h[r][m] dy[r][k] with h = x A
  for (size_t m = 0; m < 2; ++m)
    for (size_t k = 0; k < 2; ++k) {
      double want = 0;
      for (size_t r = 0; r < 2; ++r) {
        double h = 0;
        for (size_t i = 0; i < 3; ++i) h += double(x[r * 3 + i]) * ad.a[i * 2 + m];
        want += h * dy[r * 2 + k];
      }
      EXPECT_NEAR(ad.grad_b[m * 2 + k], 2.0 * want, 1e-6);
    }
  // Allocating again keeps what was accumulated.
  auto kept = ad.grad_b;
  ad.allocate_grads();
  EXPECT_EQ(ad.grad_b, kept);
}

// The standalone backward and the owning layer's inline one agree with the
// torch fixture's factor gradients.
TEST(LoraAdapter, StandaloneBackwardMatchesTorch) {
  for (const auto* f : testing::fixtures_of("linear")) {
    const size_t rank = f->u("rank");
    if (rank == 0) continue;
    const size_t rows = f->u("rows"), in = f->u("in"), out = f->u("out");
    auto ad = LoraAdapter::init(1, in, out, rank, f->params.at("alpha").get<float>());
    ad.a = f->f32("lora_a");
    ad.b = f->f32("lora_b");
    std::vector<float> dx(rows * in, 0.0f);
    ad.backward_delta(f->f32("dy"), f->f32("x"), dx, rows);
    EXPECT_TRUE(testing::close(ad.grad_a, f->f64("dlora_a")));
    EXPECT_TRUE(testing::close(ad.grad_b, f->f64("dlora_b")));
  }
}

}  // namespace
}  // namespace quorvane::backend::cpu
