// Replica reducers: how the replicas of a stage combine a chunk of one
// layer's picked parameters at a synchronisation round.
//
//   auto reducer = make_reducer(assign.optimizer);
//   auto idx = pick_indices(count, budget, seed, layer, step);   // same on every replica
//   for (auto [lo, hi] : chunk_ranges(idx->size())) {
//     ChunkInput in{chunk_indices, chunk_values, remotes, step, layer, max_staleness, 1.0f};
//     auto reduced = reducer->reduce_chunk(in);
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node/replica/replica_error.h"
#include "protocol/optimizer_config.h"

namespace quorvane::replica {

// Indices per reduction chunk.
inline constexpr uint64_t kChunkLen = 4096;

// One peer's contribution to a layer (the whole layer's picked subset).
struct Incoming {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  uint64_t sender_step = 0;
  uint32_t layer = 0;
  // 1 normally; 0 while the peer warms up after a rejoin.
  float self_weight = 1.0f;
};

// The argument of reduce_chunk; borrows everything.
struct ChunkInput {
  std::span<const uint32_t> indices;
  std::span<const float> values;
  std::span<const Incoming> remotes;
  uint64_t step = 0;
  uint32_t layer = 0;
  uint32_t max_staleness = 0;
  float self_weight = 1.0f;
};

struct ChunkPeers {
  std::vector<uint32_t> kept;
  std::vector<uint32_t> banned;
  bool operator==(const ChunkPeers&) const = default;
};

class Reducer {
 public:
  virtual ~Reducer() = default;
  // One reduced value per chunk index, in the chunk's order; Mismatch when
  // the local or any remote's indices and values differ in length.
  virtual std::expected<std::vector<float>, ReplicaSyncError> reduce_chunk(
      const ChunkInput& in) = 0;
  // The outer state as sorted 24-byte records (DiLoCo); nothing for the
  // stateless reducers.
  virtual std::optional<std::vector<uint8_t>> snapshot_state() const = 0;
  // Replaces the state (DiLoCo; InvalidStateLength leaves it untouched);
  // the stateless reducers accept anything.
  virtual std::expected<void, ReplicaSyncError> restore_state(std::span<const uint8_t> bytes) = 0;
};

class SpartaReducer final : public Reducer {
 public:
  std::expected<std::vector<float>, ReplicaSyncError> reduce_chunk(const ChunkInput& in) override;
  std::optional<std::vector<uint8_t>> snapshot_state() const override { return std::nullopt; }
  std::expected<void, ReplicaSyncError> restore_state(std::span<const uint8_t>) override {
    return {};
  }
};

class TrimmedMeanReducer final : public Reducer {
 public:
  explicit TrimmedMeanReducer(float trim_frac) : trim_frac_(trim_frac) {}
  std::expected<std::vector<float>, ReplicaSyncError> reduce_chunk(const ChunkInput& in) override;
  std::optional<std::vector<uint8_t>> snapshot_state() const override { return std::nullopt; }
  std::expected<void, ReplicaSyncError> restore_state(std::span<const uint8_t>) override {
    return {};
  }

 private:
  float trim_frac_;
};

struct DiLoCoKey {
  uint32_t layer = 0;
  uint32_t index = 0;
  bool operator==(const DiLoCoKey&) const = default;
};
struct DiLoCoSlot {
  double anchor = 0;
  double momentum = 0;
};

// The weighted average, then per parameter an outer SGD step with Nesterov
// momentum on a persistent anchor.
class DiLoCoReducer final : public Reducer {
 public:
  // Bytes per snapshot record: layer u32, index u32, anchor f64, momentum f64.
  static constexpr uint64_t kRecordLen = 24;

  DiLoCoReducer(double outer_lr, double outer_momentum)
      : outer_lr_(outer_lr), outer_momentum_(outer_momentum) {}
  std::expected<std::vector<float>, ReplicaSyncError> reduce_chunk(const ChunkInput& in) override;
  std::optional<std::vector<uint8_t>> snapshot_state() const override;
  std::expected<void, ReplicaSyncError> restore_state(std::span<const uint8_t> bytes) override;

  size_t slots() const { return state_.size(); }
  std::optional<DiLoCoSlot> slot(DiLoCoKey k) const;

 private:
  struct KeyHash {
    size_t operator()(DiLoCoKey k) const {
      return std::hash<uint64_t>()((uint64_t{k.layer} << 32) | k.index);
    }
  };
  std::unordered_map<DiLoCoKey, DiLoCoSlot, KeyHash> state_;
  double outer_lr_;
  double outer_momentum_;
};

// The reducer of the job's ReducerSpec; never fails.
std::unique_ptr<Reducer> make_reducer(const protocol::OptimizerConfig& cfg);

std::expected<std::vector<float>, ReplicaSyncError> average_subset(const ChunkInput& in);
std::expected<std::vector<float>, ReplicaSyncError> trimmed_mean_subset(const ChunkInput& in,
                                                                        float trim_frac);

// [0, 4096), [4096, 8192), ..., the last ending at n; empty for 0.
std::vector<std::pair<uint64_t, uint64_t>> chunk_ranges(uint64_t n);

struct PickIndicesError {
  std::string message() const { return "pick_indices: num_params exceeds the u32 index space"; }
};
// At most min(num_params, budget) indices, evenly strided from an offset of
// (seed + layer + step) mod stride: the same on every replica at one step.
std::expected<std::vector<uint32_t>, PickIndicesError> pick_indices(uint64_t num_params,
                                                                    uint64_t budget, uint64_t seed,
                                                                    uint32_t layer, uint64_t step);

// kept: the expected replicas that delivered, in expected's order; banned:
// the others.
template <class Set>
ChunkPeers keep_for_chunk(std::span<const uint32_t> expected, const Set& delivered) {
  ChunkPeers out;
  for (uint32_t r : expected) (delivered.contains(r) ? out.kept : out.banned).push_back(r);
  return out;
}

}  // namespace quorvane::replica
