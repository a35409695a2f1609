#include "backend/cpu/matmul.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <vector>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::cpu {
namespace {

std::vector<float> random_values(uint64_t seed, size_t n) {
  SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = 2.0f * rng.uniform() - 1.0f;
  return v;
}

// Every instruction set this machine has, both ways of starting a sum, a
// plain and a transposed left operand, on one thread and on the pool: each
// element equals the plain loop in its fixed order, bit for bit.
TEST(OrderedMatmul, EveryInstructionSetKeepsTheOrder) {
  struct Shape {
    size_t m, k, n;
  };
  for (MatmulIsa isa : {MatmulIsa::kGeneric, MatmulIsa::kAvx2, MatmulIsa::kAvx512}) {
    if (!matmul_isa_supported(isa)) continue;
    for (Shape s : {Shape{1, 300, 200}, Shape{2, 17, 70}, Shape{3, 5, 129}, Shape{7, 40, 31},
                    Shape{31, 65, 47}, Shape{50, 9, 100}, Shape{0, 4, 4}, Shape{4, 0, 9}}) {
      for (bool transposed : {false, true}) {
        for (bool accumulate : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << static_cast<int>(isa) << " " << s.m << "x" << s.k << "x" << s.n << " t"
                       << transposed << " acc" << accumulate);
          const auto a = random_values(1, s.m * s.k), b = random_values(2, s.k * s.n);
          const auto init = random_values(3, s.n), start = random_values(4, s.m * s.n);
          const size_t a_row = transposed ? 1 : s.k, a_col = transposed ? s.m : 1;
          std::vector<float> want = start;
          for (size_t i = 0; i < s.m; ++i)
            for (size_t c = 0; c < s.n; ++c) {
              float acc = accumulate ? 0.0f : init[c];
              for (size_t j = 0; j < s.k; ++j) acc += a[i * a_row + j * a_col] * b[j * s.n + c];
              want[i * s.n + c] = accumulate ? want[i * s.n + c] + acc : acc;
            }
          for (bool parallel : {false, true}) {
            std::vector<float> got = start;
            tbb::task_arena arena(16);
            arena.execute([&] {
              ordered_matmul_on(isa,
                                {.a = a.data(),
                                 .a_row = a_row,
                                 .a_col = a_col,
                                 .b = b.data(),
                                 .b_row = s.n,
                                 .m = s.m,
                                 .k = s.k,
                                 .n = s.n,
                                 .c = got.data(),
                                 .c_row = s.n,
                                 .init = init.data(),
                                 .accumulate = accumulate},
                                parallel);
            });
            EXPECT_TRUE(testing::same_bits(got, want)) << parallel;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::backend::cpu
