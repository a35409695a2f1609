#include "backend/components/dsv4_compress.h"

#include <cmath>
#include <limits>

#include "backend/components/check.h"

namespace quorvane::backend::components {

std::vector<float> matvec(std::span<const float> weight, std::span<const float> x, size_t rows,
                          size_t cols) {
  require_range(weight.size() >= mul_size(rows, cols), "matvec weight shorter than rows x cols");
  const size_t k_end = std::min(cols, x.size());
  std::vector<float> out(rows);
  for (size_t r = 0; r < rows; ++r) {
    const float* w = weight.data() + r * cols;
    float s = -0.0f;
    for (size_t k = 0; k < k_end; ++k) s = s + w[k] * x[k];
    out[r] = s;
  }
  return out;
}

namespace detail {

std::vector<float> pool_entry(std::span<const float> W, std::span<const float> S, size_t rows,
                              size_t d, std::span<const float> norm_weight, float eps,
                              const V4Rope& rope, size_t pos) {
  require_range(norm_weight.size() >= d, "compressor norm weight shorter than the entry");
  std::vector<float> y(d);
  for (size_t c = 0; c < d; ++c) {
    float mx = -std::numeric_limits<float>::infinity();
    for (size_t p = 0; p < rows; ++p) {
      const float s = S[p * d + c];
      if (s > mx) mx = s;  // NaN is passed over
    }
    float num = 0.0f, den = 0.0f;
    for (size_t p = 0; p < rows; ++p) {
      const float e = std::exp(S[p * d + c] - mx);
      num = num + W[p * d + c] * e;
      den = den + e;
    }
    y[c] = num / den;
  }
  float ss = 0.0f;
  for (size_t c = 0; c < d; ++c) ss = ss + y[c] * y[c];
  const float r = 1.0f / std::sqrt(eps + ss / static_cast<float>(d));
  for (size_t c = 0; c < d; ++c) y[c] = (y[c] * r) * norm_weight[c];
  rope.apply_trailing(y, pos, false);
  return y;
}

}  // namespace detail

namespace {

// Fills the window of entry i from per-token projections `proj(t)`.
template <class Proj>
std::vector<float> entry(Proj proj, std::span<const float> position_bias,
                         std::span<const float> norm_weight, float eps, const V4Rope& rope,
                         size_t m, size_t d, size_t i, bool with_previous) {
  require_range(position_bias.size() >= mul_size(m, 2 * d), "position bias shorter than m x 2d");
  std::vector<float> W(mul_size(2 * m, d), 0.0f);
  std::vector<float> S(W.size(), -std::numeric_limits<float>::infinity());
  for (size_t j = 0; j < m; ++j) {
    auto [kv, g] = proj(/*previous=*/false, j);
    for (size_t c = 0; c < d; ++c) {
      W[(m + j) * d + c] = kv[d + c];
      S[(m + j) * d + c] = g[d + c] + position_bias[j * 2 * d + d + c];
    }
  }
  if (with_previous) {
    for (size_t j = 0; j < m; ++j) {
      auto [kv, g] = proj(/*previous=*/true, j);
      for (size_t c = 0; c < d; ++c) {
        W[j * d + c] = kv[c];
        S[j * d + c] = g[c] + position_bias[j * 2 * d + c];
      }
    }
  }
  return detail::pool_entry(W, S, 2 * m, d, norm_weight, eps, rope, i * m);
}

}  // namespace

std::vector<float> overlap_compress(std::span<const float> kv, std::span<const float> gate,
                                    std::span<const float> position_bias,
                                    std::span<const float> norm_weight, float eps,
                                    const V4Rope& rope, size_t m, size_t d, size_t seq) {
  if (m == 0) unreachable("overlap_compress with a ratio of 0");
  const size_t n = seq / m;
  require_range(kv.size() >= mul_size(n * m, 2 * d) && gate.size() >= n * m * 2 * d,
                "compressor projections shorter than the complete blocks");
  std::vector<float> out;
  out.reserve(mul_size(n, d));
  for (size_t i = 0; i < n; ++i) {
    auto proj = [&](bool previous, size_t j) {
      const size_t t = (previous ? (i - 1) * m : i * m) + j;
      return std::pair{kv.subspan(t * 2 * d, 2 * d), gate.subspan(t * 2 * d, 2 * d)};
    };
    auto y = entry(proj, position_bias, norm_weight, eps, rope, m, d, i, i > 0);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

std::vector<float> overlap_window(std::span<const float> kv_weight,
                                  std::span<const float> gate_weight,
                                  std::span<const float> position_bias,
                                  std::span<const float> norm_weight, float eps, const V4Rope& rope,
                                  size_t m, size_t d, size_t hidden,
                                  std::optional<std::span<const float>> previous_rows,
                                  std::span<const float> current_rows, size_t block) {
  if (m == 0) return std::vector<float>(d, std::nanf(""));
  require_range(current_rows.size() >= mul_size(m, hidden) &&
                    (!previous_rows || previous_rows->size() >= m * hidden),
                "compressor rows shorter than m x hidden");
  std::vector<float> kvb, gb;
  auto proj = [&](bool previous, size_t j) {
    auto rows = previous ? *previous_rows : current_rows;
    auto x = rows.subspan(j * hidden, hidden);
    kvb = matvec(kv_weight, x, 2 * d, hidden);
    gb = matvec(gate_weight, x, 2 * d, hidden);
    return std::pair{std::span<const float>(kvb), std::span<const float>(gb)};
  };
  return entry(proj, position_bias, norm_weight, eps, rope, m, d, block, previous_rows.has_value());
}

}  // namespace quorvane::backend::components
