// Early return for the decoders: `HF_TRY(x, expr)` declares `x` as the
// value of an HfResult or returns its error.
#pragma once

#include <expected>
#include <utility>

#define HF_TRY_CAT2(a, b) a##b
#define HF_TRY_CAT(a, b) HF_TRY_CAT2(a, b)
#define HF_TRY(var, expr)                                                           \
  auto HF_TRY_CAT(hf_try_, __LINE__) = (expr);                                     \
  if (!HF_TRY_CAT(hf_try_, __LINE__)) {                                            \
    return std::unexpected(std::move(HF_TRY_CAT(hf_try_, __LINE__)).error());      \
  }                                                                                 \
  auto var = std::move(*HF_TRY_CAT(hf_try_, __LINE__))
