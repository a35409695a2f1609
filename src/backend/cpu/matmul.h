// The dense product behind Linear's forward and backward, with each output's
// sum kept in one fixed order: c[i][k] starts from its initial value and
// then adds a(i, j) * b[j][k] for j ascending, a separate multiply and add
// each time. Outputs are computed in register tiles (several rows and a
// vector of columns share every load of a and b) and tiles are spread over
// the pool, which changes no bit: every element is still one sequential sum.
//
//   ordered_matmul({.a = x, .a_row = in, .a_col = 1, .b = w, .b_row = out,
//                   .m = rows, .k = in, .n = out, .c = y, .c_row = out,
//                   .init = bias}, parallel);
#pragma once

#include <cstddef>

namespace quorvane::backend::cpu {

struct OrderedMatmul {
  // a(i, j) is a[i * a_row + j * a_col], so a transposed operand needs no copy.
  const float* a = nullptr;
  size_t a_row = 0, a_col = 1;
  // b[j][k] is b[j * b_row + k].
  const float* b = nullptr;
  size_t b_row = 0;
  size_t m = 0, k = 0, n = 0;
  // c[i][k] is c[i * c_row + k].
  float* c = nullptr;
  size_t c_row = 0;
  // How each sum starts and lands: with `accumulate` false the sum starts
  // from init[k] (0 when init is null) and is stored into c; with it true
  // the sum starts from 0 and is then added into c (c += sum).
  const float* init = nullptr;
  bool accumulate = false;
};

// Computes the product described above, on the pool when `parallel`, with
// the widest instruction set this processor has.
void ordered_matmul(const OrderedMatmul& p, bool parallel);

// The instruction sets a product can run on; every one gives the same bits.
enum class MatmulIsa { kGeneric, kAvx2, kAvx512 };
bool matmul_isa_supported(MatmulIsa isa);
// As ordered_matmul on a chosen, supported instruction set.
void ordered_matmul_on(MatmulIsa isa, const OrderedMatmul& p, bool parallel);

}  // namespace quorvane::backend::cpu
