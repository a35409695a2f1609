#include "coordinator/placement/cuts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "coordinator/registry/stage_fit.h"
#include "models/arch_spec.h"
#include "models/param_count.h"

namespace quorvane::coordinator::placement {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void require_stage_count(size_t n, uint32_t p) {
  if (p == 0 || n < p) throw std::invalid_argument("need at least p blocks for p stages");
}

// Stages a greedy pass needs when no stage may exceed `cap` (a stage with a
// single block may).
uint64_t stages_under(std::span<const uint64_t> costs, uint64_t cap) {
  uint64_t count = 1, acc = 0;
  for (uint64_t c : costs) {
    if (acc != 0 && sat_add(acc, c) > cap) {
      ++count;
      acc = c;
    } else {
      acc = sat_add(acc, c);
    }
  }
  return count;
}

}  // namespace

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}
uint64_t plus_quarter(uint64_t x) { return sat_add(x, x / 4 + (x % 4 != 0 ? 1 : 0)); }

Cut balanced_contiguous_ranges(std::span<const uint64_t> costs, uint32_t p) {
  const size_t n = costs.size();
  require_stage_count(n, p);
  uint64_t lo = 0, hi = 0;
  for (uint64_t c : costs) {
    lo = std::max(lo, c);
    hi = sat_add(hi, c);
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (stages_under(costs, mid) > p) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const uint64_t cap = lo;
  Cut cut;
  cut.reserve(p);
  size_t start = 0;
  for (uint32_t i = 0; i < p; ++i) {
    size_t end;
    if (i + 1 == p) {
      end = n;
    } else {
      const size_t limit = n - p + i + 1;
      end = start + 1;
      uint64_t sum = costs[start];
      while (end < limit && sat_add(sum, costs[end]) <= cap) {
        sum = sat_add(sum, costs[end]);
        ++end;
      }
    }
    cut.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
    start = end;
  }
  return cut;
}

std::optional<Cut> weighted_pack(std::span<const uint64_t> costs, std::span<const double> weights,
                                 double scale) {
  const size_t n = costs.size();
  const size_t p = weights.size();
  if (p == 0 || n < p) return std::nullopt;
  Cut cut;
  cut.reserve(p);
  size_t start = 0;
  for (size_t i = 0; i < p; ++i) {
    const size_t limit = n - p + i + 1;
    const double cap = scale * weights[i];
    size_t end = start + 1;
    uint64_t sum = costs[start];
    while (end < limit && static_cast<double>(sat_add(sum, costs[end])) <= cap) {
      sum = sat_add(sum, costs[end]);
      ++end;
    }
    cut.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
    start = end;
  }
  if (start != n) return std::nullopt;
  return cut;
}

Cut balanced_contiguous_ranges_weighted(std::span<const uint64_t> costs,
                                        std::span<const double> weights, uint32_t p) {
  require_stage_count(costs.size(), p);
  if (weights.size() != p) throw std::invalid_argument("one throughput weight per stage");
  for (double w : weights) {
    if (!std::isfinite(w) || w <= 0.0) {
      throw std::invalid_argument("throughput weights must be positive and finite");
    }
  }
  uint64_t total = 0;
  for (uint64_t c : costs) total = sat_add(total, c);
  const double min_w = *std::min_element(weights.begin(), weights.end());
  double lo = 0.0, hi = static_cast<double>(total) / min_w;
  for (int step = 0; step < 100; ++step) {
    const double mid = (lo + hi) * 0.5;
    if (weighted_pack(costs, weights, mid)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (auto cut = weighted_pack(costs, weights, hi)) return *cut;
  return balanced_contiguous_ranges(costs, p);
}

Cut parameter_cut(const JobSpec& job, std::span<const Candidate> nodes, uint32_t group_size,
                  uint32_t p) {
  const std::vector<uint64_t> params = models::block_param_counts(job.model);
  std::vector<double> weights(p, std::numeric_limits<double>::infinity());
  if (group_size != 0) {
    for (uint32_t s = 0; s < p; ++s) {
      const size_t from = static_cast<size_t>(s) * group_size;
      const size_t to = std::min(nodes.size(), from + group_size);
      double w = std::numeric_limits<double>::infinity();
      for (size_t i = from; i < to; ++i) {
        w = std::min(w, static_cast<double>(nodes[i].node->offer.mem_bandwidth_gbps));
      }
      weights[s] = std::isfinite(w) ? std::max(w, 1.0) : 1.0;
    }
  }
  bool non_increasing = true, all_equal = true;
  for (uint32_t s = 1; s < p; ++s) {
    if (weights[s] > weights[s - 1]) non_increasing = false;
    if (weights[s] != weights[0]) all_equal = false;
  }
  if (non_increasing && !all_equal) return balanced_contiguous_ranges_weighted(params, weights, p);
  return balanced_contiguous_ranges(params, p);
}

Cut canonical_cuts(const models::ServeEstimate& est, uint32_t p) {
  const std::vector<uint64_t> caches = est.block_caches();
  const size_t n = std::min(est.exact_bytes.size(), caches.size());
  std::vector<uint64_t> costs(n);
  for (size_t i = 0; i < n; ++i) costs[i] = sat_add(est.exact_bytes[i], caches[i]);
  return balanced_contiguous_ranges(costs, p);
}

StageNeeds stage_needs(const models::ServeEstimate& est, const StageNeedInput& in, uint32_t p) {
  StageNeeds out;
  out.ranges = canonical_cuts(est, p);
  const uint64_t scratch = activation_scratch(in.hidden_dim, in.inference, p);
  const uint64_t extra =
      in.extra ? sat_add(sat_add((*in.extra)[0], (*in.extra)[2]), plus_quarter((*in.extra)[1])) : 0;
  for (const StageRange& r : out.ranges) {
    if (in.qlora_base) {
      const models::QloraBytes q = in.qlora_base->range(r.start, r.end);
      const uint64_t device = qlora_estimate_bytes(q);
      out.needs.emplace_back(device, sat_add(device, kQloraStageOverheadBytes));
      continue;
    }
    const models::ServeBytes b = est.range(r.start, r.end);
    uint64_t device = 0;
    for (uint64_t v :
         {b.weight_bytes, b.kv_cache, b.f32_kv_extra, b.recurrent_state, b.whole_model_state}) {
      device = sat_add(device, v);
    }
    device = sat_add(device, plus_quarter(sat_add(b.rope_tables, b.prefill_peak)));
    uint64_t total = std::max(sat_add(device, plus_quarter(b.runtime_overhead)), b.load_floor);
    device = sat_add(device, extra);
    total = sat_add(total, extra);
    if (device != 0) total = sat_add(total, uint64_t{2} << 30);
    out.needs.emplace_back(device, sat_add(total, scratch));
  }
  return out;
}

uint64_t activation_scratch(uint32_t hidden_dim, const protocol::InferenceConfig& inf, uint32_t p) {
  uint64_t rows = std::max<uint32_t>(inf.max_batch, 1);
  if (p >= 2) {
    uint64_t r = std::max<uint32_t>(inf.kv_window, 1);
    if (inf.prefill_chunk_tokens != 0 && inf.prefill_chunk_tokens < r) r = inf.prefill_chunk_tokens;
    rows = std::max(rows, r);
  }
  const uint64_t depth = static_cast<uint64_t>(std::max<uint32_t>(inf.inflight_depth, 1)) + 1;
  return sat_mul(sat_mul(sat_mul(hidden_dim, 4), rows), depth);
}

uint64_t residual_activation_transfer_bytes(const JobSpec& job) {
  const uint64_t width = std::max<uint32_t>(job.model.hidden_dim, 1);
  const uint64_t rows = std::max<uint32_t>(job.inference.max_batch, 1);
  uint64_t tokens = job.inference.kv_window;
  if (job.model.arch_spec_json) {
    if (auto arch = models::ArchSpec::from_json(*job.model.arch_spec_json)) {
      if (job.kind == JobKind::kInfer) {
        tokens = std::min<uint64_t>(tokens, arch->max_seq_len);
      } else {
        tokens = arch->max_seq_len;
        // The recognised source families train on sequences capped at 8192.
        if (arch->source_family().is_known()) tokens = std::min<uint64_t>(tokens, 8192);
      }
    }
  }
  tokens = std::max<uint64_t>(tokens, 1);
  const uint64_t prod = sat_mul(sat_mul(width, rows), tokens);
  if (prod >= (uint64_t{1} << 62)) return kMax;
  return prod * 4;
}

bool idle_lora_range(const JobSpec& job, const Cut& cut) {
  if (job.kind == JobKind::kInfer) return false;
  const std::vector<uint64_t> lora = models::lora_param_counts(job.model);
  if (std::all_of(lora.begin(), lora.end(), [](uint64_t c) { return c == 0; })) return false;
  for (const StageRange& r : cut) {
    if (r.start == r.end) return true;
    if (r.start > r.end || r.end > lora.size()) continue;
    uint64_t sum = 0;
    for (uint32_t b = r.start; b < r.end; ++b) sum = sat_add(sum, lora[b]);
    if (sum == 0) return true;
  }
  return false;
}

}  // namespace quorvane::coordinator::placement
