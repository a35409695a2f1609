// The stage-wide gradient walk: every gradient buffer of a block list in
// the parameter order of the export names, fed to a visitor. GradSumSq sums
// squares in f64, one element at a time in that order.
#pragma once

#include <span>
#include <vector>

#include "backend/composed/blocks.h"

namespace quorvane::backend::composed {

struct GradSumSq {
  double sum = 0.0;
  void add(std::span<const float> g) {
    for (float v : g) sum += static_cast<double>(v) * static_cast<double>(v);
  }
};

void push_moe_grad(GradSumSq& v, const cpu::MoeMlp& moe);
void push_mlp_grad(GradSumSq& v, const cpu::Mlp& mlp);
void push_block_grad(GradSumSq& v, const Block& block);

}  // namespace quorvane::backend::composed
