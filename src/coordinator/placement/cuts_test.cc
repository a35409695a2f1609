#include "coordinator/placement/cuts.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>
#include <random>

#include "coordinator/registry/stage_fit.h"
#include "coordinator/registry/test_support.h"
#include "models/arch_spec.h"
#include "models/param_count.h"

namespace quorvane::coordinator::placement {
namespace {

using V = std::vector<uint64_t>;

uint64_t largest_stage(const V& costs, const Cut& cut) {
  uint64_t best = 0;
  for (const auto& r : cut) {
    uint64_t s = 0;
    for (uint32_t b = r.start; b < r.end; ++b) s += costs[b];
    best = std::max(best, s);
  }
  return best;
}

void expect_valid_cut(const Cut& cut, size_t n, uint32_t p) {
  ASSERT_EQ(cut.size(), p);
  EXPECT_EQ(cut.front().start, 0u);
  EXPECT_EQ(cut.back().end, n);
  for (size_t i = 0; i < cut.size(); ++i) {
    EXPECT_LT(cut[i].start, cut[i].end) << "stage " << i << " is empty";
    if (i > 0) {
      EXPECT_EQ(cut[i].start, cut[i - 1].end) << "stage " << i << " is not contiguous";
    }
  }
}

// The smallest largest-stage cost over every cut, by enumeration.
uint64_t brute_min_max(const V& costs, size_t from, uint32_t p) {
  const size_t n = costs.size();
  if (p == 1) {
    uint64_t s = 0;
    for (size_t b = from; b < n; ++b) s += costs[b];
    return s;
  }
  uint64_t best = std::numeric_limits<uint64_t>::max(), s = 0;
  for (size_t end = from + 1; end + (p - 1) <= n; ++end) {
    s += costs[end - 1];
    best = std::min(best, std::max(s, brute_min_max(costs, end, p - 1)));
  }
  return best;
}

TEST(BalancedCut, WorkedExamples) {
  struct Case {
    V costs;
    uint32_t p;
    Cut want;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1, 10}, 3, {{0, 5}, {5, 6}, {6, 7}}},
      {{3, 3, 3, 3}, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {{1, 1, 50, 1, 1}, 3, {{0, 2}, {2, 3}, {3, 5}}},
      {{5}, 1, {{0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(balanced_contiguous_ranges(c.costs, c.p), c.want);
  EXPECT_EQ(largest_stage({1, 1, 50, 1, 1}, balanced_contiguous_ranges(V{1, 1, 50, 1, 1}, 3)), 50u);
}

TEST(BalancedCut, EqualsBruteForceMinMaxOnSeededModels) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 400; ++round) {
    const size_t n = 1 + rng() % 9;
    V costs(n);
    for (auto& c : costs) c = rng() % (round % 2 ? 1000 : 5);
    const uint32_t p = 1 + static_cast<uint32_t>(rng() % n);
    const Cut cut = balanced_contiguous_ranges(costs, p);
    expect_valid_cut(cut, n, p);
    EXPECT_EQ(largest_stage(costs, cut), brute_min_max(costs, 0, p)) << "round " << round;
  }
}

TEST(BalancedCut, RefusesBadStageCounts) {
  try {
    balanced_contiguous_ranges(V{1, 2}, 3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "need at least p blocks for p stages");
  }
  EXPECT_THROW(balanced_contiguous_ranges(V{1, 2}, 0), std::invalid_argument);
}

TEST(WeightedCut, ShareFollowsWeights) {
  const V four{1, 1, 1, 1};
  EXPECT_EQ(balanced_contiguous_ranges_weighted(four, std::vector<double>{2.0, 1.0}, 2),
            (Cut{{0, 3}, {3, 4}}));
  EXPECT_EQ(balanced_contiguous_ranges_weighted(four, std::vector<double>{1.0, 1.0}, 2),
            (Cut{{0, 2}, {2, 4}}));
  EXPECT_FALSE(weighted_pack(four, std::vector<double>{1.0, 1.0}, 1.0));
}

TEST(WeightedCut, SeededCutsAreValid) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t n = 1 + rng() % 20;
    V costs(n);
    for (auto& c : costs) c = rng() % 100;
    const uint32_t p = 1 + static_cast<uint32_t>(rng() % n);
    std::vector<double> w(p);
    for (auto& x : w) x = 0.5 + static_cast<double>(rng() % 100) / 10.0;
    expect_valid_cut(balanced_contiguous_ranges_weighted(costs, w, p), n, p);
  }
}

TEST(WeightedCut, RefusesBadWeights) {
  const V four{1, 1, 1, 1};
  auto what = [&](std::vector<double> w) {
    try {
      balanced_contiguous_ranges_weighted(four, w, 2);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(what({1.0}), "one throughput weight per stage");
  EXPECT_EQ(what({1.0, 0.0}), "throughput weights must be positive and finite");
  EXPECT_EQ(what({1.0, std::numeric_limits<double>::infinity()}),
            "throughput weights must be positive and finite");
}

models::BlockSpec block(models::AttentionKind attention) {
  return models::BlockSpec{attention, models::NormKind::kRmsNorm, models::ActivationKind::kSwiglu,
                           models::PositionalKind::kRope, std::nullopt};
}

// Six pipeline blocks; adapter counts {0, 4352, 4240, 3584, 3584, 0}.
JobSpec lora_job(JobKind kind) {
  models::ArchSpec a;
  a.name = "test-hybrid";
  a.num_blocks = 2;
  a.hidden_dim = 64;
  a.num_heads = 2;
  a.head_dim = 32;
  a.mlp_ratio = 2;
  a.vocab_size = 100;
  a.max_seq_len = 4096;
  a.blocks = {block(models::AttentionKind::kStandard),
              block(models::AttentionKind::kGatedDeltaNet)};
  a.intermediate_size = 128;
  a.linear_attn = models::LinearAttnSpec{2, 2, 16, 16, 4};
  JobSpec job;
  job.model = *a.to_model_ref();
  job.model.lora = protocol::LoraCfgWire{4, 1.0f, true, true, false};
  job.model.num_blocks = 6;
  job.kind = kind;
  return job;
}

TEST(IdleLoraRange, StageWithoutAdapterParameters) {
  const JobSpec train = lora_job(JobKind::kTrain);
  ASSERT_EQ(models::lora_param_counts(train.model), (V{0, 4352, 4240, 3584, 3584, 0}));
  const Cut idle{{0, 1}, {1, 5}, {5, 6}};
  EXPECT_TRUE(idle_lora_range(train, idle));
  EXPECT_FALSE(idle_lora_range(lora_job(JobKind::kInfer), idle));
  EXPECT_FALSE(idle_lora_range(train, Cut{{0, 3}, {3, 6}}));
  EXPECT_TRUE(idle_lora_range(train, Cut{{0, 3}, {3, 3}, {3, 6}}));  // an empty stage
  EXPECT_FALSE(idle_lora_range(train, Cut{{0, 3}, {3, 9}}));         // past the list: skipped
  JobSpec plain = train;
  plain.model.lora.reset();
  EXPECT_FALSE(idle_lora_range(plain, idle));
}

TEST(ResidualActivationBytes, Figures) {
  JobSpec job;
  job.model.hidden_dim = 64;
  job.inference.max_batch = 2;
  job.inference.kv_window = 100;
  EXPECT_EQ(residual_activation_transfer_bytes(job), 64u * 2 * 100 * 4);
  job.inference.kv_window = 0;
  EXPECT_EQ(residual_activation_transfer_bytes(job), 64u * 2 * 1 * 4);
  job.model.hidden_dim = 1u << 30;
  job.inference.max_batch = 1u << 30;
  job.inference.kv_window = 0xffffffffu;
  EXPECT_EQ(residual_activation_transfer_bytes(job), std::numeric_limits<uint64_t>::max());
  // The architecture's sequence bounds the tokens: kv_window for inference, all of it for training.
  JobSpec t = lora_job(JobKind::kInfer);
  t.model.hidden_dim = 64;
  t.inference.max_batch = 1;
  t.inference.kv_window = 100000;
  EXPECT_EQ(residual_activation_transfer_bytes(t), 64u * 4096 * 4);
  t.kind = JobKind::kTrain;
  t.inference.kv_window = 10;
  EXPECT_EQ(residual_activation_transfer_bytes(t), 64u * 4096 * 4);
}

TEST(ActivationScratch, RowsFollowStageCount) {
  protocol::InferenceConfig inf;
  inf.max_batch = 8;
  inf.kv_window = 2048;
  inf.inflight_depth = 4;
  inf.prefill_chunk_tokens = 512;
  EXPECT_EQ(activation_scratch(64, inf, 1), 64u * 4 * 8 * 5);
  EXPECT_EQ(activation_scratch(64, inf, 2), 64u * 4 * 512 * 5);
  inf.prefill_chunk_tokens = 0;
  inf.inflight_depth = 0;
  EXPECT_EQ(activation_scratch(64, inf, 2), 64u * 4 * 2048 * 2);
}

TEST(ParameterCut, WeightsOnlyWhenBandwidthFalls) {
  boost::asio::io_context ioc;
  auto conn = testing::connection(ioc);
  std::vector<RegisteredNode> nodes;
  for (uint8_t i = 0; i < 4; ++i) nodes.push_back(testing::node(testing::node_id(i + 1), conn.tx));
  JobSpec job;
  job.model.num_blocks = 8;
  job.model.hidden_dim = 16;  // no architecture text: every block counts the same
  auto cut_with = [&](std::vector<uint32_t> bw) {
    std::vector<Candidate> c;
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].offer.mem_bandwidth_gbps = bw[i];
      c.push_back({nodes[i].id(), &nodes[i]});
    }
    return parameter_cut(job, c, 2, 2);
  };
  EXPECT_EQ(cut_with({400, 400, 400, 400}), (Cut{{0, 4}, {4, 8}}));
  EXPECT_EQ(cut_with({100, 100, 300, 300}), (Cut{{0, 4}, {4, 8}}));  // rising: unweighted
  EXPECT_EQ(cut_with({300, 300, 100, 100}), (Cut{{0, 6}, {6, 8}}));  // falling: 3:1 share
  EXPECT_EQ(cut_with({300, 100, 100, 100}), (Cut{{0, 4}, {4, 8}}));  // group minimum decides
}

}  // namespace
}  // namespace quorvane::coordinator::placement

namespace quorvane::coordinator::placement {
namespace {

TEST(StageNeeds, ServedEstimateAndQlora) {
  JobSpec job = lora_job(JobKind::kInfer);
  auto arch = models::ArchSpec::from_json(*job.model.arch_spec_json);
  ASSERT_TRUE(arch);
  protocol::InferenceConfig inf;
  const models::ServeEstimate est(*arch, {}, inf);
  StageNeedInput in{inf, nullptr, std::nullopt, 64};
  for (uint32_t p = 1; p <= 2; ++p) {
    const StageNeeds sn = stage_needs(est, in, p);
    ASSERT_EQ(sn.needs.size(), p);
    EXPECT_EQ(sn.ranges, canonical_cuts(est, p));
    const uint64_t scratch = activation_scratch(64, inf, p);
    for (uint32_t s = 0; s < p; ++s) {
      const auto b = est.range(sn.ranges[s].start, sn.ranges[s].end);
      const auto [device, total] = sn.needs[s];
      ASSERT_GT(device, 0u);
      EXPECT_EQ(total, b.total() + (uint64_t{2} << 30) + scratch) << "P=" << p << " stage " << s;
      EXPECT_LE(device, b.total());
    }
  }
  // An extra component adds a + c + (b plus a quarter) to both figures.
  StageNeedInput with_extra = in;
  with_extra.extra = std::array<uint64_t, 3>{100, 8, 1};
  const auto plain = stage_needs(est, in, 1).needs[0];
  const auto extra = stage_needs(est, with_extra, 1).needs[0];
  EXPECT_EQ(extra.first, plain.first + 111);
  EXPECT_EQ(extra.second, plain.second + 111);

  const models::QloraEstimate q(*arch, std::vector<uint64_t>(est.exact_bytes.size(), 1000),
                                std::vector<uint64_t>(est.exact_bytes.size(), 10), 16);
  StageNeedInput qlora = in;
  qlora.qlora_base = &q;
  const StageNeeds qn = stage_needs(est, qlora, 1);
  const uint64_t device = qlora_estimate_bytes(q.range(qn.ranges[0].start, qn.ranges[0].end));
  EXPECT_EQ(qn.needs[0], std::make_pair(device, device + kQloraStageOverheadBytes));
}

}  // namespace
}  // namespace quorvane::coordinator::placement
