#include "backend/formats/quant.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/le_bytes.h"
#include "base/panic.h"

namespace quorvane::backend::quant {

uint16_t f32_to_f16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  uint32_t sign = u & 0x80000000u;
  u ^= sign;
  uint32_t out;
  if (u >= (143u << 23)) {  // |f| >= 65536, inf or NaN
    out = u > 0x7f800000u ? 0x7e00 : 0x7c00;
  } else if (u < (113u << 23)) {  // half subnormal or zero
    // Adding 0.5 aligns the ten mantissa bits at the bottom; the FPU rounds
    // to nearest even.
    float v = std::bit_cast<float>(u) + 0.5f;
    out = std::bit_cast<uint32_t>(v) - (126u << 23);
  } else {
    uint32_t odd = (u >> 13) & 1;
    u += (static_cast<uint32_t>(15 - 127) << 23) + 0xfff + odd;
    out = u >> 13;
  }
  return static_cast<uint16_t>(out | (sign >> 16));
}

float f16_to_f32(uint16_t h) {
  uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ffu;
  uint32_t u;
  if (exp == 0x1f) {
    u = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    u = sign | ((exp + 112) << 23) | (mant << 13);
  } else {
    // Subnormal or zero: mant x 2^-24, exact in single precision.
    float v = static_cast<float>(mant) * 0x1p-24f;
    return sign ? -v : v;
  }
  return std::bit_cast<float>(u);
}

uint16_t f32_to_bf16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40);
  return static_cast<uint16_t>((u + 0x7fffu + ((u >> 16) & 1)) >> 16);
}

float bf16_to_f32(uint16_t b) { return std::bit_cast<float>(uint32_t{b} << 16); }

namespace {

constexpr size_t kQk = 256;
constexpr size_t kQ8 = 32;
constexpr size_t kIqPrefix = 4100;

// round(v) half away from zero, clamped to [lo, hi]; NaN gives 0. Inline
// in place of std::round (a library call): the result is identical.
inline int round_clamp(float v, int lo, int hi) {
  if (v != v) return 0;
  const float flo = static_cast<float>(lo), fhi = static_cast<float>(hi);
  // Clamping first gives the same result (the bounds are integers), and
  // keeps the conversion in range; the rest is branch-free.
  float c = v < flo ? flo : v;
  c = c > fhi ? fhi : c;
  int i = static_cast<int>(c);             // toward zero
  float frac = c - static_cast<float>(i);  // exact
  return i + static_cast<int>(frac >= 0.5f) - static_cast<int>(frac <= -0.5f);
}

void put_half(uint8_t* p, float v) { store_le(p, f32_to_f16(v)); }
float get_half(const uint8_t* p) { return f16_to_f32(load_le<uint16_t>(p)); }

void check_importance(std::span<const float> values,
                      const std::optional<std::span<const float>>& importance) {
  if (importance && importance->size() != values.size()) {
    throw Panic("importance weights need one weight per value");
  }
}

// ---- Q8_0 ----

std::vector<uint8_t> q8_0_quantize(std::span<const float> x) {
  if (x.size() % kQ8 != 0) throw Panic("Q8_0 needs a 32 multiple");
  size_t blocks = x.size() / kQ8;
  std::vector<uint8_t> out(blocks * 34, 0);
  for (size_t b = 0; b < blocks; ++b) {
    const float* v = x.data() + b * kQ8;
    uint8_t* o = out.data() + b * 34;
    float amax = 0.0f;
    for (size_t i = 0; i < kQ8; ++i) {
      float a = std::fabs(v[i]);
      if (!std::isnan(a) && a > amax) amax = a;
    }
    float d = amax / 127.0f;
    put_half(o, d);
    if (!(d > 0.0f)) continue;
    for (size_t i = 0; i < kQ8; ++i) {
      o[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(round_clamp(v[i] / d, -127, 127)));
    }
  }
  return out;
}

std::vector<float> q8_0_dequantize(std::span<const uint8_t> bytes, uint64_t n) {
  std::vector<float> out(n, 0.0f);
  uint64_t blocks = std::min<uint64_t>(bytes.size() / 34, n / kQ8);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* p = bytes.data() + b * 34;
    float d = get_half(p);
    for (size_t i = 0; i < kQ8; ++i) {
      out[b * kQ8 + i] = d * static_cast<float>(static_cast<int8_t>(p[2 + i]));
    }
  }
  return out;
}

// ---- Bf16 ----

std::vector<uint8_t> bf16_quantize(std::span<const float> x) {
  std::vector<uint8_t> out(x.size() * 2);
  for (size_t i = 0; i < x.size(); ++i) store_le(out.data() + 2 * i, f32_to_bf16(x[i]));
  return out;
}

std::vector<float> bf16_dequantize(std::span<const uint8_t> bytes, uint64_t n) {
  std::vector<float> out(n, 0.0f);
  uint64_t whole = std::min<uint64_t>(n, bytes.size() / 2);
  for (uint64_t i = 0; i < whole; ++i)
    out[i] = bf16_to_f32(load_le<uint16_t>(bytes.data() + 2 * i));
  return out;
}

// ---- Iq2Xxs ----

constexpr size_t kCodewords = 256;
using Codebook = std::array<std::array<float, 8>, kCodewords>;

// The codebook component-major, so the distances to all codewords are
// computed side by side; each distance still sums its components in order 0
// to 7 in single precision.
struct CodebookT {
  alignas(64) float k[8][kCodewords];
  bool finite = true;  // no NaN or infinity in any component
  explicit CodebookT(const Codebook& cb) {
    for (size_t c = 0; c < kCodewords; ++c) {
      for (size_t j = 0; j < 8; ++j) {
        k[j][c] = cb[c][j];
        finite = finite && std::isfinite(cb[c][j]);
      }
    }
  }
};

// The nearest codeword by squared distance; on equal distance the lowest
// index. The reference form: one distance per codeword, then a scan.
uint8_t nearest_scan(const float* t, const CodebookT& cb) {
  alignas(64) float d[kCodewords] = {};
  for (size_t j = 0; j < 8; ++j) {
    const float tj = t[j];
    for (size_t c = 0; c < kCodewords; ++c) {
      float e = tj - cb.k[j][c];
      d[c] += e * e;
    }
  }
  size_t best = 0;
  for (size_t c = 1; c < kCodewords; ++c) {
    if (d[c] < d[best]) best = c;
  }
  return static_cast<uint8_t>(best);
}

using V4f = float __attribute__((vector_size(16)));
using V4i = int32_t __attribute__((vector_size(16)));

// The same answer for finite inputs, sixteen codewords at a time in
// registers: each lane keeps the first of its smallest distances, and the
// lanes are then reduced by (distance, index). Distances are summed exactly
// as in nearest_scan (components 0 to 7, single precision), so the chosen
// index is identical.
uint8_t nearest_tiles(const float* t, const CodebookT& cb) {
  V4f best_d[4];
  V4i best_i[4];
  V4f tj[8];
  for (size_t j = 0; j < 8; ++j) tj[j] = V4f{t[j], t[j], t[j], t[j]};
  for (int32_t c0 = 0; c0 < static_cast<int32_t>(kCodewords); c0 += 16) {
    // Four named accumulators so they stay in registers.
    V4f a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (size_t j = 0; j < 8; ++j) {
      const float* row = &cb.k[j][c0];
      V4f v0, v1, v2, v3;
      std::memcpy(&v0, row, sizeof v0);
      std::memcpy(&v1, row + 4, sizeof v1);
      std::memcpy(&v2, row + 8, sizeof v2);
      std::memcpy(&v3, row + 12, sizeof v3);
      V4f e0 = tj[j] - v0, e1 = tj[j] - v1, e2 = tj[j] - v2, e3 = tj[j] - v3;
      a0 += e0 * e0;
      a1 += e1 * e1;
      a2 += e2 * e2;
      a3 += e3 * e3;
    }
    const V4f acc[4] = {a0, a1, a2, a3};
    for (int q = 0; q < 4; ++q) {
      int32_t b = c0 + 4 * q;
      V4i idx = {b, b + 1, b + 2, b + 3};
      if (c0 == 0) {
        best_d[q] = acc[q];
        best_i[q] = idx;
      } else {
        V4i lt = acc[q] < best_d[q];
        best_d[q] = lt ? acc[q] : best_d[q];
        best_i[q] = lt ? idx : best_i[q];
      }
    }
  }
  float bd = best_d[0][0];
  int32_t bi = best_i[0][0];
  for (int q = 0; q < 4; ++q) {
    for (int l = 0; l < 4; ++l) {
      float d = best_d[q][l];
      int32_t i = best_i[q][l];
      if (d < bd || (d == bd && i < bi)) {
        bd = d;
        bi = i;
      }
    }
  }
  return static_cast<uint8_t>(bi);
}

uint8_t nearest(const float* t, const CodebookT& cb) {
  bool finite = cb.finite;
  for (size_t j = 0; j < 8; ++j) finite = finite && std::isfinite(t[j]);
  return finite ? nearest_tiles(t, cb) : nearest_scan(t, cb);
}

struct Sample {
  std::array<float, 8> t;  // normalised magnitudes
  double weight;           // max(gw, 0) + 1e-6
};

void kmeans_codebook(Codebook& cb, const std::vector<Sample>& sample) {
  std::vector<uint8_t> assign(sample.size());
  for (int round = 0; round < 6; ++round) {
    const CodebookT cbt(cb);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sample.size(), 256),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          assign[i] = nearest(sample[i].t.data(), cbt);
                        }
                      });
    std::array<std::array<double, 8>, kCodewords> totals{};
    std::array<double, kCodewords> weights{};
    for (size_t i = 0; i < sample.size(); ++i) {
      auto c = assign[i];
      double v = sample[i].weight;
      weights[c] += v;
      for (size_t k = 0; k < 8; ++k) totals[c][k] += v * static_cast<double>(sample[i].t[k]);
    }
    for (size_t c = 0; c < kCodewords; ++c) {
      if (!(weights[c] > 0.0)) continue;
      for (size_t k = 0; k < 8; ++k) cb[c][k] = static_cast<float>(totals[c][k] / weights[c]);
    }
  }
}

std::vector<uint8_t> iq2xxs_quantize(std::span<const float> x,
                                     const std::optional<std::span<const float>>& importance) {
  if (x.size() % kQk != 0) throw Panic("IQ2_XXS needs a QK_K multiple");
  size_t n = x.size();
  size_t blocks = n / kQk;
  std::vector<float> scale(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    double sum = 0.0;
    for (size_t i = 0; i < kQk; ++i) {
      double v = x[b * kQk + i];
      sum += v * v;
    }
    scale[b] = std::max(static_cast<float>(std::sqrt(sum / 256.0)), 1e-12f);
  }
  auto magnitudes = [&](size_t group, float* t) {
    float s = scale[group * 8 / kQk];
    for (size_t k = 0; k < 8; ++k) t[k] = std::fabs(x[group * 8 + k] / s);
  };
  auto group_weight = [&](size_t group) -> float {
    if (!importance) return 1.0f;
    float sum = 0.0f;
    for (size_t k = 0; k < 8; ++k) sum += (*importance)[group * 8 + k];
    float gw = 0.125f * sum;
    return gw > 0.0f ? gw : 0.0f;  // a NaN sum counts as 0
  };

  size_t groups = n / 8;
  size_t stride = std::max<size_t>(1, n >> 17);
  size_t count = (groups + stride - 1) / stride;
  std::vector<Sample> sample(count);
  for (size_t j = 0; j < count; ++j) {
    magnitudes(j * stride, sample[j].t.data());
    sample[j].weight = static_cast<double>(group_weight(j * stride)) + 1e-6;
  }
  Codebook cb{};
  if (count > 0) {
    size_t step = std::max<size_t>(1, count >> 8);
    for (size_t c = 0; c < kCodewords; ++c) cb[c] = sample[(c * step) % count].t;
    kmeans_codebook(cb, sample);
  }

  std::vector<uint8_t> out(kIqPrefix + blocks * 66, 0);
  store_le(out.data(), uint32_t{kCodewords});
  for (size_t c = 0; c < kCodewords; ++c) {
    for (size_t k = 0; k < 8; ++k) put_half(out.data() + 4 + 16 * c + 2 * k, cb[c][k]);
  }
  const CodebookT cbt(cb);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 16),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t b = r.begin(); b != r.end(); ++b) {
                        uint8_t* o = out.data() + kIqPrefix + b * 66;
                        put_half(o, scale[b]);
                        for (size_t g = 0; g < 32; ++g) {
                          size_t group = b * 32 + g;
                          float t[8];
                          magnitudes(group, t);
                          o[2 + 2 * g] = nearest(t, cbt);
                          uint8_t signs = 0;
                          for (size_t k = 0; k < 8; ++k) {
                            if (x[group * 8 + k] < 0.0f) signs |= static_cast<uint8_t>(1u << k);
                          }
                          o[3 + 2 * g] = signs;
                        }
                      }
                    });
  return out;
}

std::vector<float> iq2xxs_dequantize(std::span<const uint8_t> bytes, uint64_t n) {
  std::vector<float> out(n, 0.0f);
  if (bytes.size() <= 3) return out;
  uint64_t size = std::min<uint64_t>(load_le<uint32_t>(bytes.data()), (bytes.size() - 4) / 16);
  std::vector<std::array<float, 8>> cb(size);
  for (uint64_t c = 0; c < size; ++c) {
    for (size_t k = 0; k < 8; ++k) cb[c][k] = get_half(bytes.data() + 4 + 16 * c + 2 * k);
  }
  for (uint64_t b = 0; b < n / kQk && kIqPrefix + 66 * (b + 1) <= bytes.size(); ++b) {
    const uint8_t* p = bytes.data() + kIqPrefix + 66 * b;
    float s = get_half(p);
    for (size_t g = 0; g < 32; ++g) {
      uint8_t idx = p[2 + 2 * g];
      uint8_t signs = p[3 + 2 * g];
      if (idx >= size) continue;
      for (size_t k = 0; k < 8; ++k) {
        float v = s * cb[idx][k];
        out[b * kQk + 8 * g + k] = (signs >> k) & 1 ? -v : v;
      }
    }
  }
  return out;
}

}  // namespace

// ---- Q2K ----

std::vector<uint8_t> q2k_quantize(std::span<const float> x,
                                  std::optional<std::span<const float>> importance) {
  if (x.size() % kQk != 0) throw Panic("Q2_K needs a QK_K multiple");
  check_importance(x, importance);
  static constexpr float kFactors[] = {0.85f, 0.90f, 0.95f, 1.00f, 1.05f, 1.10f, 1.15f};
  size_t blocks = x.size() / kQk;
  std::vector<uint8_t> out(blocks * 84, 0);
  for (size_t b = 0; b < blocks; ++b) {
    const float* v = x.data() + b * kQk;
    uint8_t* o = out.data() + b * 84;
    float step[16], m[16];
    for (size_t j = 0; j < 16; ++j) {
      const float* s = v + 16 * j;
      float lo = 0.0f, hi = -INFINITY;
      for (size_t i = 0; i < 16; ++i) {
        if (std::isnan(s[i])) continue;
        lo = std::min(lo, s[i]);
        hi = std::max(hi, s[i]);
      }
      m[j] = -lo;
      step[j] = 0.0f;
      if (!(hi - lo > 0.0f)) continue;
      float base = (hi - lo) / 3.0f;
      double best_err = 0.0;
      for (size_t c = 0; c < std::size(kFactors); ++c) {
        float h = base * kFactors[c];
        double err = 0.0;
        for (size_t i = 0; i < 16; ++i) {
          double w = 1.0;
          if (importance) {
            float iw = (*importance)[b * kQk + 16 * j + i];
            w = iw > 0.0f ? iw : 0.0;  // negative and NaN weights count as 0
          }
          int q = round_clamp((s[i] - lo) / h, 0, 3);
          double e =
              static_cast<double>(s[i]) - (static_cast<double>(lo) + static_cast<double>(h) * q);
          err += w * e * e;
        }
        if (c == 0 || err < best_err) {
          best_err = err;
          step[j] = h;
        }
      }
    }
    float max_step = 0.0f, max_m = 0.0f;
    for (size_t j = 0; j < 16; ++j) {
      if (step[j] > max_step) max_step = step[j];
      if (m[j] > max_m) max_m = m[j];
    }
    float d = max_step / 15.0f;
    float dmin = max_m / 15.0f;
    int sc[16], mc[16];
    for (size_t j = 0; j < 16; ++j) {
      sc[j] = d > 0.0f ? round_clamp(step[j] / d, 0, 15) : 0;
      mc[j] = dmin > 0.0f ? round_clamp(m[j] / dmin, 0, 15) : 0;
      o[j] = static_cast<uint8_t>(sc[j] | (mc[j] << 4));
    }
    for (size_t j = 0; j < 16; ++j) {
      float a = d * static_cast<float>(sc[j]);
      if (!(a > 0.0f)) continue;
      float off = dmin * static_cast<float>(mc[j]);
      for (size_t i = 0; i < 16; ++i) {
        size_t idx = 16 * j + i;
        int q = round_clamp((v[idx] + off) / a, 0, 3);
        o[16 + idx / 4] |= static_cast<uint8_t>(q << (2 * (idx % 4)));
      }
    }
    put_half(o + 80, d);
    put_half(o + 82, dmin);
  }
  return out;
}

std::vector<float> q2k_dequantize(std::span<const uint8_t> bytes, uint64_t n) {
  std::vector<float> out(n, 0.0f);
  uint64_t blocks = std::min<uint64_t>(bytes.size() / 84, n / kQk);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* p = bytes.data() + b * 84;
    float d = get_half(p + 80);
    float dmin = get_half(p + 82);
    for (size_t i = 0; i < kQk; ++i) {
      uint8_t sm = p[i / 16];
      int code = (p[16 + i / 4] >> (2 * (i % 4))) & 3;
      out[b * kQk + i] = d * static_cast<float>(sm & 0xf) * static_cast<float>(code) -
                         dmin * static_cast<float>(sm >> 4);
    }
  }
  return out;
}

std::vector<uint8_t> quantize(QuantScheme scheme, std::span<const float> values,
                              std::optional<std::span<const float>> importance) {
  switch (scheme) {
    case QuantScheme::kQ2K:
      return q2k_quantize(values, importance);
    case QuantScheme::kIq2Xxs:
      check_importance(values, importance);
      return iq2xxs_quantize(values, importance);
    case QuantScheme::kQ8_0:
      return q8_0_quantize(values);
    case QuantScheme::kBf16:
      return bf16_quantize(values);
  }
  throw Panic("unknown quant scheme");
}

std::vector<float> dequantize(QuantScheme scheme, std::span<const uint8_t> bytes, uint64_t n) {
  switch (scheme) {
    case QuantScheme::kQ2K:
      return q2k_dequantize(bytes, n);
    case QuantScheme::kIq2Xxs:
      return iq2xxs_dequantize(bytes, n);
    case QuantScheme::kQ8_0:
      return q8_0_dequantize(bytes, n);
    case QuantScheme::kBf16:
      return bf16_dequantize(bytes, n);
  }
  return std::vector<float>(n, 0.0f);
}

}  // namespace quorvane::backend::quant
