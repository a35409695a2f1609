#include "node/replica/reducer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/le_bytes.h"
#include "node/replica/replica_log.h"

namespace quorvane::replica {
namespace {

double clamp_weight(float w) {
  if (!std::isfinite(w)) return 0;
  return std::clamp(static_cast<double>(w), 0.0, 1.0);
}

uint64_t staleness_of(uint64_t step, uint64_t sender_step) {
  return step > sender_step ? step - sender_step : 0;
}

// Parameter index -> local position; a repeated index keeps its last position.
std::unordered_map<uint32_t, size_t> position_map(std::span<const uint32_t> indices) {
  std::unordered_map<uint32_t, size_t> out;
  out.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) out[indices[i]] = i;
  return out;
}

constexpr size_t kNoRemote = std::numeric_limits<size_t>::max();

}  // namespace

std::expected<std::vector<float>, ReplicaSyncError> average_subset(const ChunkInput& in) {
  const size_t n = in.indices.size();
  if (n != in.values.size())
    return std::unexpected(ReplicaSyncError::mismatch(n, in.values.size()));
  const double w_self = clamp_weight(in.self_weight);
  std::vector<double> base(n, 0.0), sum(n, 0.0), weight(n, 0.0);
  if (w_self > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (std::isfinite(in.values[i])) {
        base[i] = in.values[i];
        weight[i] = w_self;
      }
    }
  }
  const auto pos = position_map(in.indices);
  std::vector<size_t> last(n, kNoRemote);
  for (size_t ri = 0; ri < in.remotes.size(); ++ri) {
    const Incoming& r = in.remotes[ri];
    if (r.indices.size() != r.values.size()) {
      return std::unexpected(ReplicaSyncError::mismatch(r.indices.size(), r.values.size()));
    }
    if (r.layer != in.layer) continue;
    const uint64_t staleness = staleness_of(in.step, r.sender_step);
    if (staleness > in.max_staleness) {
      replica_log().debug("replica sync: dropping stale payload staleness={} max_staleness={}",
                          staleness, in.max_staleness);
      continue;
    }
    const double w = clamp_weight(r.self_weight);
    if (w == 0) continue;
    for (size_t k = 0; k < r.indices.size(); ++k) {
      const float v = r.values[k];
      if (!std::isfinite(v)) continue;
      auto it = pos.find(r.indices[k]);
      if (it == pos.end()) continue;
      const size_t p = it->second;
      if (last[p] == ri) continue;
      last[p] = ri;
      sum[p] += w * (static_cast<double>(v) - base[p]);
      weight[p] += w;
    }
  }
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = weight[i] > 0 ? static_cast<float>(base[i] + sum[i] / weight[i]) : in.values[i];
  }
  return out;
}

std::expected<std::vector<float>, ReplicaSyncError> trimmed_mean_subset(const ChunkInput& in,
                                                                        float trim_frac) {
  const size_t n = in.indices.size();
  if (n != in.values.size())
    return std::unexpected(ReplicaSyncError::mismatch(n, in.values.size()));
  const double trim =
      std::isfinite(trim_frac) ? std::clamp(static_cast<double>(trim_frac), 0.0, 0.49) : 0.49;
  const bool self_part = std::isfinite(in.self_weight) && clamp_weight(in.self_weight) > 0;
  std::vector<std::vector<float>> samples(n);
  if (self_part) {
    for (size_t i = 0; i < n; ++i) {
      if (std::isfinite(in.values[i])) samples[i].push_back(in.values[i]);
    }
  }
  const auto pos = position_map(in.indices);
  std::vector<size_t> last(n, kNoRemote);
  for (size_t ri = 0; ri < in.remotes.size(); ++ri) {
    const Incoming& r = in.remotes[ri];
    if (r.indices.size() != r.values.size()) {
      return std::unexpected(ReplicaSyncError::mismatch(r.indices.size(), r.values.size()));
    }
    if (r.layer != in.layer) continue;
    if (staleness_of(in.step, r.sender_step) > in.max_staleness) continue;
    if (clamp_weight(r.self_weight) == 0) continue;
    for (size_t k = 0; k < r.indices.size(); ++k) {
      const float v = r.values[k];
      if (!std::isfinite(v)) continue;
      auto it = pos.find(r.indices[k]);
      if (it == pos.end()) continue;
      const size_t p = it->second;
      if (last[p] == ri) continue;
      last[p] = ri;
      samples[p].push_back(v);
    }
  }
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    auto& s = samples[i];
    const size_t k = s.size();
    if (k == 0) {
      out[i] = in.values[i];
      continue;
    }
    std::sort(s.begin(), s.end());
    size_t t = 0;
    if (trim > 0) {
      const auto rounded = static_cast<size_t>(std::round(trim * static_cast<double>(k)));
      t = std::min(std::max<size_t>(rounded, 1), (k - 1) / 2);
    }
    double acc = 0;
    for (size_t j = t; j < k - t; ++j) acc += s[j];
    out[i] = static_cast<float>(acc / static_cast<double>(k - 2 * t));
  }
  return out;
}

std::expected<std::vector<float>, ReplicaSyncError> SpartaReducer::reduce_chunk(
    const ChunkInput& in) {
  return average_subset(in);
}

std::expected<std::vector<float>, ReplicaSyncError> TrimmedMeanReducer::reduce_chunk(
    const ChunkInput& in) {
  return trimmed_mean_subset(in, trim_frac_);
}

std::expected<std::vector<float>, ReplicaSyncError> DiLoCoReducer::reduce_chunk(
    const ChunkInput& in) {
  auto avg = average_subset(in);
  if (!avg) return avg;
  std::vector<float> out(in.indices.size());
  for (size_t i = 0; i < in.indices.size(); ++i) {
    auto [it, fresh] = state_.try_emplace(DiLoCoKey{in.layer, in.indices[i]});
    DiLoCoSlot& s = it->second;
    if (fresh) s = DiLoCoSlot{static_cast<double>(in.values[i]), 0.0};
    const double g = s.anchor - static_cast<double>((*avg)[i]);
    s.momentum = g + outer_momentum_ * s.momentum;
    s.anchor = s.anchor - outer_lr_ * (g + outer_momentum_ * s.momentum);
    out[i] = static_cast<float>(s.anchor);
  }
  return out;
}

std::optional<std::vector<uint8_t>> DiLoCoReducer::snapshot_state() const {
  std::vector<std::pair<DiLoCoKey, DiLoCoSlot>> rows(state_.begin(), state_.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.layer, a.first.index) < std::pair(b.first.layer, b.first.index);
  });
  std::vector<uint8_t> out;
  out.reserve(rows.size() * kRecordLen);
  for (const auto& [k, s] : rows) {
    append_le(out, k.layer);
    append_le(out, k.index);
    append_le(out, std::bit_cast<uint64_t>(s.anchor));
    append_le(out, std::bit_cast<uint64_t>(s.momentum));
  }
  return out;
}

std::expected<void, ReplicaSyncError> DiLoCoReducer::restore_state(std::span<const uint8_t> bytes) {
  if (bytes.size() % kRecordLen != 0) {
    return std::unexpected(ReplicaSyncError::invalid_state_length(bytes.size(), kRecordLen));
  }
  state_.clear();
  for (size_t off = 0; off < bytes.size(); off += kRecordLen) {
    const uint8_t* p = bytes.data() + off;
    const DiLoCoKey k{load_le<uint32_t>(p), load_le<uint32_t>(p + 4)};
    state_[k] = DiLoCoSlot{std::bit_cast<double>(load_le<uint64_t>(p + 8)),
                           std::bit_cast<double>(load_le<uint64_t>(p + 16))};
  }
  return {};
}

std::optional<DiLoCoSlot> DiLoCoReducer::slot(DiLoCoKey k) const {
  auto it = state_.find(k);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<Reducer> make_reducer(const protocol::OptimizerConfig& cfg) {
  if (auto* d = std::get_if<protocol::ReducerDiLoCo>(&cfg.reducer)) {
    return std::make_unique<DiLoCoReducer>(d->outer_lr, d->outer_momentum);
  }
  if (auto* t = std::get_if<protocol::ReducerTrimmedMean>(&cfg.reducer)) {
    return std::make_unique<TrimmedMeanReducer>(t->trim_frac);
  }
  return std::make_unique<SpartaReducer>();
}

std::vector<std::pair<uint64_t, uint64_t>> chunk_ranges(uint64_t n) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t lo = 0; lo < n; lo += kChunkLen) out.emplace_back(lo, std::min(lo + kChunkLen, n));
  return out;
}

std::expected<std::vector<uint32_t>, PickIndicesError> pick_indices(uint64_t num_params,
                                                                    uint64_t budget, uint64_t seed,
                                                                    uint32_t layer, uint64_t step) {
  if (num_params > std::numeric_limits<uint32_t>::max()) return std::unexpected(PickIndicesError{});
  const uint64_t k = std::min(num_params, budget);
  if (k == 0) return std::vector<uint32_t>{};
  const auto n32 = static_cast<uint32_t>(num_params);
  const auto k32 = static_cast<uint32_t>(k);
  const uint32_t stride = n32 / k32 + (n32 % k32 != 0);
  const auto offset = static_cast<uint32_t>((seed + layer + step) % stride);
  const uint32_t rest = n32 - offset;
  const uint32_t count = rest / stride + (rest % stride != 0);
  std::vector<uint32_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = offset + i * stride;
  return out;
}

}  // namespace quorvane::replica
