#include "backend/cpu/matmul.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "backend/cpu/pool.h"

namespace quorvane::backend::cpu {
namespace {

// Rows and columns of one pool task. Tasks only group whole tiles, so their
// size changes the speed, never a result.
constexpr size_t kTaskRows = 24;
constexpr size_t kTaskCols = 64;
// Rows of one register tile (6 rows x 16 columns is 12 accumulators).
constexpr size_t kTileRows = 6;

// One sum, the reference order every path below keeps.
inline void scalar_element(const OrderedMatmul& p, size_t i, size_t col) {
  const float* ai = p.a + i * p.a_row;
  float s = (p.accumulate || p.init == nullptr) ? 0.0f : p.init[col];
  for (size_t j = 0; j < p.k; ++j) s += ai[j * p.a_col] * p.b[j * p.b_row + col];
  float* c = p.c + i * p.c_row + col;
  *c = p.accumulate ? *c + s : s;
}

// AVX2 without FMA: the target allows no fused multiply-add, so every
// product is rounded before its addition exactly as in scalar_element.
template <int MR, int NV>
__attribute__((target("avx2"))) void tile_avx2(const OrderedMatmul& p, size_t i0, size_t col) {
  __m256 acc[MR][NV];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      acc[r][v] = (p.accumulate || p.init == nullptr) ? _mm256_setzero_ps()
                                                      : _mm256_loadu_ps(p.init + col + 8 * v);
    }
  }
  const float* ar[MR];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) ar[r] = p.a + (i0 + static_cast<size_t>(r)) * p.a_row;
  const float* bj = p.b + col;
  const size_t a_col = p.a_col, b_row = p.b_row;
  for (size_t j = 0; j < p.k; ++j) {
    __m256 bv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_ps(bj + 8 * v);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 av = _mm256_set1_ps(ar[r][j * a_col]);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_add_ps(acc[r][v], _mm256_mul_ps(av, bv[v]));
    }
    bj += b_row;
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    float* c = p.c + (i0 + static_cast<size_t>(r)) * p.c_row + col;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      if (p.accumulate) {
        _mm256_storeu_ps(c + 8 * v, _mm256_add_ps(_mm256_loadu_ps(c + 8 * v), acc[r][v]));
      } else {
        _mm256_storeu_ps(c + 8 * v, acc[r][v]);
      }
    }
  }
}

template <int NV>
__attribute__((target("avx2"))) void tiles_avx2(const OrderedMatmul& p, size_t i_lo, size_t i_hi,
                                                size_t col) {
  size_t i = i_lo;
  for (; i + kTileRows <= i_hi; i += kTileRows) tile_avx2<6, NV>(p, i, col);
  switch (i_hi - i) {
    case 5:
      tile_avx2<5, NV>(p, i, col);
      break;
    case 4:
      tile_avx2<4, NV>(p, i, col);
      break;
    case 3:
      tile_avx2<3, NV>(p, i, col);
      break;
    case 2:
      tile_avx2<2, NV>(p, i, col);
      break;
    case 1:
      tile_avx2<1, NV>(p, i, col);
      break;
    default:
      break;
  }
}

__attribute__((target("avx2"))) void block_avx2(const OrderedMatmul& p, size_t i_lo, size_t i_hi,
                                                size_t c_lo, size_t c_hi) {
  size_t col = c_lo;
  for (; col + 16 <= c_hi; col += 16) tiles_avx2<2>(p, i_lo, i_hi, col);
  for (; col + 8 <= c_hi; col += 8) tiles_avx2<1>(p, i_lo, i_hi, col);
  for (; col < c_hi; ++col)
    for (size_t i = i_lo; i < i_hi; ++i) scalar_element(p, i, col);
}

// AVX-512 likewise without FMA; the last partial strip of a block runs
// masked (masked-off lanes load zeros and are never stored).
template <int MR, int NV>
__attribute__((target("avx512f"))) void tile_avx512(const OrderedMatmul& p, size_t i0, size_t col,
                                                    __mmask16 last) {
  __m512 acc[MR][NV];
  const __mmask16 full = 0xffff;
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __mmask16 m = v == NV - 1 ? last : full;
      acc[r][v] = (p.accumulate || p.init == nullptr)
                      ? _mm512_setzero_ps()
                      : _mm512_maskz_loadu_ps(m, p.init + col + 16 * v);
    }
  }
  const float* ar[MR];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) ar[r] = p.a + (i0 + static_cast<size_t>(r)) * p.a_row;
  const float* bj = p.b + col;
  const size_t a_col = p.a_col, b_row = p.b_row;
  for (size_t j = 0; j < p.k; ++j) {
    __m512 bv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v)
      bv[v] = _mm512_maskz_loadu_ps(v == NV - 1 ? last : full, bj + 16 * v);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m512 av = _mm512_set1_ps(ar[r][j * a_col]);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_add_ps(acc[r][v], _mm512_mul_ps(av, bv[v]));
    }
    bj += b_row;
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    float* c = p.c + (i0 + static_cast<size_t>(r)) * p.c_row + col;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __mmask16 m = v == NV - 1 ? last : full;
      __m512 out = acc[r][v];
      if (p.accumulate) out = _mm512_add_ps(_mm512_maskz_loadu_ps(m, c + 16 * v), out);
      _mm512_mask_storeu_ps(c + 16 * v, m, out);
    }
  }
}

// Rows left over below a whole tile; with three or fewer, four vectors per
// row keep enough independent sums in flight (a single decoded row is the
// common case).
template <int NV>
__attribute__((target("avx512f"))) void rest_avx512(const OrderedMatmul& p, size_t i, size_t rows,
                                                    size_t col, __mmask16 last) {
  switch (rows) {
    case 5:
      tile_avx512<5, NV>(p, i, col, last);
      break;
    case 4:
      tile_avx512<4, NV>(p, i, col, last);
      break;
    case 3:
      tile_avx512<3, NV>(p, i, col, last);
      break;
    case 2:
      tile_avx512<2, NV>(p, i, col, last);
      break;
    case 1:
      tile_avx512<1, NV>(p, i, col, last);
      break;
    default:
      break;
  }
}

__attribute__((target("avx512f"))) void block_avx512(const OrderedMatmul& p, size_t i_lo,
                                                     size_t i_hi, size_t c_lo, size_t c_hi) {
  const size_t whole = i_lo + (i_hi - i_lo) / kTileRows * kTileRows, rest = i_hi - whole;
  const auto tail = [&](size_t col) { return static_cast<__mmask16>((1u << (c_hi - col)) - 1u); };
  size_t col = c_lo;
  for (; col + 32 <= c_hi; col += 32)
    for (size_t i = i_lo; i < whole; i += kTileRows) tile_avx512<6, 2>(p, i, col, 0xffff);
  for (; col + 16 <= c_hi; col += 16)
    for (size_t i = i_lo; i < whole; i += kTileRows) tile_avx512<6, 1>(p, i, col, 0xffff);
  if (col < c_hi)
    for (size_t i = i_lo; i < whole; i += kTileRows) tile_avx512<6, 1>(p, i, col, tail(col));
  if (rest == 0) return;
  col = c_lo;
  if (rest <= 3) {
    for (; col + 64 <= c_hi; col += 64) rest_avx512<4>(p, whole, rest, col, 0xffff);
  }
  for (; col + 32 <= c_hi; col += 32) rest_avx512<2>(p, whole, rest, col, 0xffff);
  for (; col + 16 <= c_hi; col += 16) rest_avx512<1>(p, whole, rest, col, 0xffff);
  if (col < c_hi) rest_avx512<1>(p, whole, rest, col, tail(col));
}

// Without AVX2: the row-streaming loop (each row's sums advance together,
// one scaled addition of a row of b per j).
void block_generic(const OrderedMatmul& p, size_t i_lo, size_t i_hi, size_t c_lo, size_t c_hi) {
  std::vector<float> acc(c_hi - c_lo);
  for (size_t i = i_lo; i < i_hi; ++i) {
    for (size_t col = c_lo; col < c_hi; ++col)
      acc[col - c_lo] = (p.accumulate || p.init == nullptr) ? 0.0f : p.init[col];
    const float* ai = p.a + i * p.a_row;
    for (size_t j = 0; j < p.k; ++j) {
      const float aij = ai[j * p.a_col];
      const float* bj = p.b + j * p.b_row;
      for (size_t col = c_lo; col < c_hi; ++col) acc[col - c_lo] += aij * bj[col];
    }
    float* c = p.c + i * p.c_row;
    for (size_t col = c_lo; col < c_hi; ++col)
      c[col] = p.accumulate ? c[col] + acc[col - c_lo] : acc[col - c_lo];
  }
}

}  // namespace

bool matmul_isa_supported(MatmulIsa isa) {
  switch (isa) {
    case MatmulIsa::kAvx512:
      return __builtin_cpu_supports("avx512f") != 0;
    case MatmulIsa::kAvx2:
      return __builtin_cpu_supports("avx2") != 0;
    case MatmulIsa::kGeneric:
      return true;
  }
  return false;
}

void ordered_matmul(const OrderedMatmul& p, bool parallel) {
  static const MatmulIsa best = matmul_isa_supported(MatmulIsa::kAvx512) ? MatmulIsa::kAvx512
                                : matmul_isa_supported(MatmulIsa::kAvx2) ? MatmulIsa::kAvx2
                                                                         : MatmulIsa::kGeneric;
  ordered_matmul_on(best, p, parallel);
}

void ordered_matmul_on(MatmulIsa use, const OrderedMatmul& p, bool parallel) {
  if (p.m == 0 || p.n == 0) return;
  const size_t row_tasks = (p.m + kTaskRows - 1) / kTaskRows;
  const size_t col_tasks = (p.n + kTaskCols - 1) / kTaskCols;
  auto task = [&](size_t t) {
    const size_t ct = t % col_tasks, rt = t / col_tasks;
    const size_t i_lo = rt * kTaskRows, i_hi = std::min(p.m, i_lo + kTaskRows);
    const size_t c_lo = ct * kTaskCols, c_hi = std::min(p.n, c_lo + kTaskCols);
    switch (use) {
      case MatmulIsa::kAvx512:
        block_avx512(p, i_lo, i_hi, c_lo, c_hi);
        break;
      case MatmulIsa::kAvx2:
        block_avx2(p, i_lo, i_hi, c_lo, c_hi);
        break;
      case MatmulIsa::kGeneric:
        block_generic(p, i_lo, i_hi, c_lo, c_hi);
        break;
    }
  };
  const size_t tasks = row_tasks * col_tasks;
  if (parallel) {
    parallel_chunks(tasks, task);
  } else {
    for (size_t t = 0; t < tasks; ++t) task(t);
  }
}

}  // namespace quorvane::backend::cpu
