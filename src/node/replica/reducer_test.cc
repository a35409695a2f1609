#include "node/replica/reducer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>

#include "base/le_bytes.h"
#include "node/replica/quantized_payload.h"

namespace quorvane::replica {
namespace {

const float kNan = std::nanf("");
const float kInf = std::numeric_limits<float>::infinity();

Incoming remote(std::vector<uint32_t> idx, std::vector<float> vals, float w = 1.0f,
                uint64_t step = 10, uint32_t layer = 0) {
  return Incoming{std::move(idx), std::move(vals), step, layer, w};
}

struct AvgCase {
  std::string name;
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::vector<Incoming> remotes;
  float self_weight;
  std::vector<float> want;
};

TEST(Reducer, WeightedAverageTable) {
  const std::vector<AvgCase> cases = {
      {"self only", {0, 1}, {1, 2}, {}, 1.0f, {1, 2}},
      {"ghost, no remote", {0, 1}, {1, 2}, {}, 0.0f, {1, 2}},
      {"ghost, one remote", {0, 1}, {1, 2}, {remote({1}, {5})}, 0.0f, {1, 5}},
      {"two equal weights", {0, 1}, {1, 3}, {remote({0, 1}, {3, 5})}, 1.0f, {2, 4}},
      {"remote ahead counts", {0}, {1}, {remote({0}, {3}, 1.0f, 99)}, 1.0f, {2}},
      {"stale remote skipped", {0}, {1}, {remote({0}, {3}, 1.0f, 2)}, 1.0f, {1}},
      {"wrong layer skipped", {0}, {1}, {remote({0}, {3}, 1.0f, 10, 1)}, 1.0f, {1}},
      {"zero and NaN weight skipped",
       {0},
       {1},
       {remote({0}, {3}, 0.0f), remote({0}, {3}, kNan)},
       1.0f,
       {1}},
      {"weight clamped to 1", {0}, {1}, {remote({0}, {3}, 7.0f)}, 1.0f, {2}},
      {"half weight", {0}, {0}, {remote({0}, {3}, 0.5f)}, 1.0f, {1}},
      {"first duplicate in one remote wins", {0}, {1}, {remote({0, 0}, {3, 100})}, 1.0f, {2}},
      {"same index in two remotes", {0}, {0}, {remote({0}, {3}), remote({0}, {6})}, 1.0f, {3}},
      {"non-finite remote value skipped", {0}, {1}, {remote({0}, {kInf})}, 1.0f, {1}},
      {"unknown index skipped", {0}, {1}, {remote({7}, {3})}, 1.0f, {1}},
      {"non-finite local replaced by remote", {0}, {kNan}, {remote({0}, {4})}, 1.0f, {4}},
      {"repeated local index: later position wins",
       {5, 5},
       {1, 1},
       {remote({5}, {3})},
       1.0f,
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkInput in{c.indices, c.values, c.remotes, 10, 0, 4, c.self_weight};
    auto got = average_subset(in);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ((*got)[i], c.want[i]) << i;
  }
}

TEST(Reducer, NonFiniteLocalWithoutContributionStays) {
  const std::vector<uint32_t> idx = {0};
  const std::vector<float> vals = {kNan};
  ChunkInput in{idx, vals, {}, 0, 0, 0, 1.0f};
  auto got = average_subset(in);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::isnan((*got)[0]));
}

TEST(Reducer, LengthMismatchFailsTheChunk) {
  const std::vector<uint32_t> idx = {0, 1, 2};
  const std::vector<float> two = {1, 2};
  ChunkInput bad_local{idx, two, {}, 0, 0, 0, 1.0f};
  auto e = average_subset(bad_local);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "indices/values length mismatch: 3 vs 2");
  EXPECT_EQ(e.error().debug(), "Mismatch { indices: 3, values: 2 }");
  const std::vector<float> three = {1, 2, 3};
  const std::vector<Incoming> rem = {remote({0}, {1}), remote({0, 1}, {1})};
  ChunkInput bad_remote{idx, three, rem, 10, 0, 4, 1.0f};
  for (auto* r : {static_cast<Reducer*>(new SpartaReducer),
                  static_cast<Reducer*>(new TrimmedMeanReducer(0.2f)),
                  static_cast<Reducer*>(new DiLoCoReducer(1, 0))}) {
    std::unique_ptr<Reducer> owned(r);
    auto got = owned->reduce_chunk(bad_remote);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReplicaSyncError::mismatch(2, 1));
  }
}

TEST(Reducer, TrimmedMeanTable) {
  struct Case {
    std::string name;
    float trim;
    std::vector<float> remote_values;  // one remote each, at index 0
    float local;
    float want;
  };
  const std::vector<Case> cases = {
      {"three samples, trim 0.2 drops both ends", 0.2f, {10, -50}, 1, 1},
      {"two samples keep both", 0.2f, {3}, 1, 2},
      {"single sample", 0.2f, {}, 7, 7},
      {"trim 0 is the plain mean", 0.0f, {10, -50}, 1, -13},
      {"0.7 behaves as 0.49", 0.7f, {10, -50, 2, 3}, 1, 2},
      {"NaN behaves as 0.49", kNan, {10, -50, 2, 3}, 1, 2},
      {"five samples trim 0.2: t = 1", 0.2f, {100, 2, 3, -100}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Incoming> rem;
    for (float v : c.remote_values) rem.push_back(remote({0}, {v}));
    const std::vector<uint32_t> idx = {0};
    const std::vector<float> vals = {c.local};
    ChunkInput in{idx, vals, rem, 10, 0, 4, 1.0f};
    auto got = trimmed_mean_subset(in, c.trim);
    ASSERT_TRUE(got);
    EXPECT_FLOAT_EQ((*got)[0], c.want);
  }
  // A ghost replica's own value is no sample; a stale remote is skipped.
  const std::vector<uint32_t> idx = {0};
  const std::vector<float> vals = {100};
  const std::vector<Incoming> rem = {remote({0}, {4}), remote({0}, {6}),
                                     remote({0}, {1000}, 1.0f, 1)};
  ChunkInput ghost{idx, vals, rem, 10, 0, 4, 0.0f};
  EXPECT_FLOAT_EQ((*trimmed_mean_subset(ghost, 0.0f))[0], 5);
}

TEST(Reducer, DiLoCoWithUnitRateAndNoMomentumIsTheAverage) {
  DiLoCoReducer r(1.0, 0.0);
  const std::vector<uint32_t> idx = {3, 9};
  const std::vector<float> vals = {1, 3};
  const std::vector<Incoming> rem = {remote({3, 9}, {3, 5}, 1.0f, 10, 2)};
  ChunkInput in{idx, vals, rem, 10, 2, 4, 1.0f};
  auto got = r.reduce_chunk(in);
  ASSERT_TRUE(got);
  EXPECT_FLOAT_EQ((*got)[0], 2);
  EXPECT_FLOAT_EQ((*got)[1], 4);
  EXPECT_DOUBLE_EQ(r.slot({2, 3})->anchor, 2.0);
  EXPECT_EQ(r.slots(), 2u);
}

TEST(Reducer, DiLoCoNesterovStepAndSnapshotRoundTrip) {
  DiLoCoReducer r(0.5, 0.9);
  const std::vector<uint32_t> idx = {1};
  const std::vector<float> local = {10};
  const std::vector<Incoming> rem = {remote({1}, {6})};
  ChunkInput in{idx, local, rem, 10, 0, 4, 1.0f};
  // Round 1: anchor 10, avg 8, g 2, m = 2, anchor = 10 - 0.5 * (2 + 0.9 * 2) = 8.1.
  auto a = r.reduce_chunk(in);
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ((*a)[0], 8.1f);
  // Round 2 with the same inputs: g = 8.1 - 8 = 0.1, m = 0.1 + 1.8 = 1.9,
  // anchor = 8.1 - 0.5 * (0.1 + 1.71) = 7.195.
  auto b = r.reduce_chunk(in);
  ASSERT_TRUE(b);
  EXPECT_NEAR((*b)[0], 7.195, 1e-5);

  auto snap = r.snapshot_state();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 24u);
  EXPECT_EQ(load_le<uint32_t>(snap->data()), 0u);
  EXPECT_EQ(load_le<uint32_t>(snap->data() + 4), 1u);
  EXPECT_DOUBLE_EQ(std::bit_cast<double>(load_le<uint64_t>(snap->data() + 16)), 1.9);

  DiLoCoReducer fresh(0.5, 0.9);
  EXPECT_EQ(*fresh.snapshot_state(), std::vector<uint8_t>{});
  ASSERT_TRUE(fresh.restore_state(*snap));
  EXPECT_EQ(*fresh.snapshot_state(), *snap);
  // Both continue identically.
  EXPECT_EQ(std::bit_cast<uint32_t>((*r.reduce_chunk(in))[0]),
            std::bit_cast<uint32_t>((*fresh.reduce_chunk(in))[0]));
}

TEST(Reducer, DiLoCoSnapshotIsSortedAndRestoreChecksLength) {
  DiLoCoReducer r(1, 0);
  std::vector<uint8_t> records;
  for (auto [layer, index] : std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {0, 5}, {0, 2}}) {
    append_le(records, layer);
    append_le(records, index);
    append_le(records, std::bit_cast<uint64_t>(1.0));
    append_le(records, std::bit_cast<uint64_t>(0.0));
  }
  ASSERT_TRUE(r.restore_state(records));
  auto snap = *r.snapshot_state();
  ASSERT_EQ(snap.size(), 72u);
  EXPECT_EQ(load_le<uint32_t>(snap.data() + 4), 2u);
  EXPECT_EQ(load_le<uint32_t>(snap.data() + 28), 5u);
  EXPECT_EQ(load_le<uint32_t>(snap.data() + 48), 2u);
  auto bad = r.restore_state(std::vector<uint8_t>(25));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid reducer state length: 25 is not a multiple of 24");
  EXPECT_EQ(r.slots(), 3u);  // untouched
  ASSERT_TRUE(r.restore_state({}));
  EXPECT_EQ(r.slots(), 0u);
  // The stateless reducers accept anything and snapshot nothing.
  SpartaReducer s;
  EXPECT_FALSE(s.snapshot_state());
  EXPECT_TRUE(s.restore_state(std::vector<uint8_t>(25)));
}

TEST(Reducer, MakeReducerFollowsTheSpec) {
  protocol::OptimizerConfig cfg;
  cfg.reducer = protocol::ReducerSpec::diloco(1.0f, 0.0f);
  auto d = make_reducer(cfg);
  EXPECT_TRUE(d->snapshot_state().has_value());
  cfg.reducer = protocol::ReducerSpec::trimmed_mean(0.2f);
  auto t = make_reducer(cfg);
  const std::vector<uint32_t> idx = {0};
  const std::vector<float> vals = {1};
  const std::vector<Incoming> rem = {remote({0}, {10}), remote({0}, {-50})};
  ChunkInput in{idx, vals, rem, 10, 0, 4, 1.0f};
  EXPECT_FLOAT_EQ((*t->reduce_chunk(in))[0], 1);
  cfg.reducer = protocol::ReducerSpec::sparta();
  EXPECT_FLOAT_EQ((*make_reducer(cfg)->reduce_chunk(in))[0], -13);
}

TEST(Reducer, ChunkRanges) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(chunk_ranges(0), R{});
  EXPECT_EQ(chunk_ranges(1), (R{{0, 1}}));
  EXPECT_EQ(chunk_ranges(4096), (R{{0, 4096}}));
  EXPECT_EQ(chunk_ranges(4097), (R{{0, 4096}, {4096, 4097}}));
  EXPECT_EQ(chunk_ranges(8192).size(), 2u);
}

TEST(Reducer, PickIndicesTable) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(*pick_indices(5, 10, 3, 1, 7), (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(*pick_indices(10, 1, 3, 1, 7), (V{1}));  // (3 + 1 + 7) mod 10
  EXPECT_EQ(*pick_indices(10, 0, 3, 1, 7), V{});
  EXPECT_EQ(*pick_indices(0, 5, 0, 0, 0), V{});
  EXPECT_EQ(pick_indices(1000, 100, 0, 0, 0)->size(), 100u);
  EXPECT_EQ((*pick_indices(1000, 100, 0, 0, 3))[1], 13u);
  // 10,000,000 parameters, budget 65,536: stride 153, 65,359 or 65,360 indices.
  std::set<size_t> sizes;
  for (uint64_t step = 0; step < 153; ++step) {
    auto v = *pick_indices(10'000'000, 65536, 0, 0, step);
    ASSERT_LE(v.size(), 65536u);
    ASSERT_LT(v.back(), 10'000'000u);
    EXPECT_EQ(v[1] - v[0], 153u);
    sizes.insert(v.size());
  }
  EXPECT_EQ(sizes, (std::set<size_t>{65359, 65360}));
  // Wrap-around of seed + layer + step.
  EXPECT_EQ(*pick_indices(10, 1, ~uint64_t{0}, 1, 0), (V{0}));
  auto too_big = pick_indices(uint64_t{1} << 32, 10, 0, 0, 0);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "pick_indices: num_params exceeds the u32 index space");
  EXPECT_TRUE(pick_indices(0xFFFFFFFFull, 10, 0, 0, 0));
}

TEST(Reducer, KeepForChunk) {
  const std::vector<uint32_t> expected = {4, 1, 7};
  EXPECT_EQ(keep_for_chunk(expected, std::set<uint32_t>{7, 4}), (ChunkPeers{{4, 7}, {1}}));
  EXPECT_EQ(keep_for_chunk(expected, std::set<uint32_t>{}), (ChunkPeers{{}, {4, 1, 7}}));
  EXPECT_EQ(keep_for_chunk(expected, std::set<uint32_t>{1, 4, 7, 9}), (ChunkPeers{{4, 1, 7}, {}}));
}

TEST(QuantizedPayload, QuantizeTable) {
  auto [zc, zs] = quantize_bits(std::vector<float>{0, 0, 0}, 8);
  EXPECT_EQ(zs, 0.0f);
  EXPECT_EQ(zc, (std::vector<int8_t>{0, 0, 0}));
  auto [c, s] = quantize_bits(std::vector<float>{1.0f, -2.0f}, 8);
  EXPECT_EQ(s, 2.0f / 127.0f);
  EXPECT_EQ(c, (std::vector<int8_t>{64, -127}));
  // NaN and infinity code 0 and do not set the scale.
  auto [nc, ns] = quantize_bits(std::vector<float>{kNan, 4.0f, -kInf}, 4);
  EXPECT_EQ(ns, 4.0f / 7.0f);
  EXPECT_EQ(nc, (std::vector<int8_t>{0, 7, 0}));
  // Bit counts clamp to [2, 8].
  EXPECT_EQ(quantize_bits(std::vector<float>{1.0f}, 1).second, 1.0f);
  EXPECT_EQ(quantize_bits(std::vector<float>{127.0f}, 30).second, 1.0f);
  // All NaN: scale 0.
  EXPECT_EQ(quantize_bits(std::vector<float>{kNan}, 8).second, 0.0f);
  // The largest float: scale steps down so scale * 127 stays finite.
  auto [hc, hs] = quantize_bits(std::vector<float>{3.4028235e38f}, 8);
  EXPECT_TRUE(std::isfinite(hs * 127.0f));
  EXPECT_EQ(hc[0], 127);
}

TEST(QuantizedPayload, RoundTripAndInvalidPayloads) {
  const std::vector<float> v = {0.5f, -1.25f, 3.0f, 0.0f};
  auto bytes = encode_quantized_payload(v);
  ASSERT_EQ(bytes.size(), 8u);
  auto back = decode_quantized_payload(bytes);
  ASSERT_EQ(back.size(), 4u);
  const float scale = 3.0f / 127.0f;
  for (size_t i = 0; i < v.size(); ++i) EXPECT_LE(std::fabs(back[i] - v[i]), scale / 2);
  EXPECT_EQ(back[2], 3.0f);

  struct Case {
    std::vector<uint8_t> bytes;
    size_t want;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, 0},
      {{0, 0, 0x80, 0x3f}, 0},        // exactly a scale: no values
      {{0, 0, 0x80, 0xbf, 5}, 0},     // -1.0
      {{0, 0, 0xc0, 0x7f, 5}, 0},     // NaN
      {{0, 0, 0x80, 0x7f, 5}, 0},     // +inf
      {{0, 0, 0, 0x80, 5, 0xfb}, 2},  // -0.0: zeros
  };
  for (const auto& c : cases) EXPECT_EQ(decode_quantized_payload(c.bytes).size(), c.want);
  auto negzero = decode_quantized_payload(std::vector<uint8_t>{0, 0, 0, 0x80, 5});
  EXPECT_EQ(negzero[0], 0.0f);
}

}  // namespace
}  // namespace quorvane::replica
