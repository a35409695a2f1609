#include "coordinator/registry/slot_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator {
namespace {

using namespace testing;
using protocol::FormFactor;
using protocol::NodeId;
using protocol::PowerState;
using protocol::TrustLevel;

struct Fleet {
  boost::asio::io_context ioc;
  Conn conn = connection(ioc);
  std::deque<RegisteredNode> nodes;  // references stay valid as nodes are added
  RegisteredNode& add(uint8_t b, uint64_t free_bytes, TrustLevel trust = TrustLevel::kSelfSigned,
                      FormFactor ff = FormFactor::kDesktop, uint32_t uplink = 500) {
    nodes.push_back(node(node_id(b), conn.tx, std::nullopt, false, trust));
    nodes.back().offer.free_unified_mem_bytes = free_bytes;
    nodes.back().offer.form_factor = ff;
    nodes.back().offer.uplink_mbps = uplink;
    return nodes.back();
  }
  std::vector<Candidate> candidates() {
    std::vector<Candidate> c;
    for (auto& n : nodes) c.emplace_back(n.offer.node_id, &n);
    return c;
  }
};

TEST(Room, BudgetsBindOnlyWhenAskedAndNothingWraps) {
  Fleet f;
  auto& plain = f.add(1, 100);
  auto& budgeted = f.add(2, 100);
  budgeted.offer.serving_budgets = protocol::ServingBudgets{30, 50};
  Room room;
  room.committed[node_id(1)] = 150;  // more than the base: 0, not a wrap-around
  room.committed[node_id(2)] = 10;
  EXPECT_EQ(room.total(node_id(1), plain), 0u);
  EXPECT_EQ(room.total(node_id(2), budgeted), 90u);
  EXPECT_EQ(room.device(node_id(2), budgeted), UINT64_MAX);
  room.serving_budgets_bound = true;
  room.device_committed = ByteMap{{node_id(2), 5}};
  room.extra_committed = ByteMap{{node_id(2), 5}};
  EXPECT_EQ(room.total(node_id(2), budgeted), 35u);
  EXPECT_EQ(room.rank(node_id(2), budgeted), 25u);
  EXPECT_EQ(room.device(node_id(1), plain), UINT64_MAX);  // no budgets: unbounded device
  ReserveSettings reserve{NodeSet{node_id(1)}, 20, true};
  room.committed.clear();
  EXPECT_EQ(node_room(node_id(1), plain, false, room, reserve), (NodeRoom{80, UINT64_MAX}));
  EXPECT_EQ(node_room(node_id(2), budgeted, true, room, reserve), (NodeRoom{25, 25}));
  EXPECT_EQ(node_room(node_id(2), budgeted, false, room, reserve), (NodeRoom{45, 25}));
  reserve.on = false;
  EXPECT_EQ(node_room(node_id(1), plain, false, room, reserve), (NodeRoom{100, UINT64_MAX}));
  EXPECT_EQ(stage_hold(1, 2, {{1, 1}, {1, 1}, {7, 3}, {5, 9}}), (NodeRoom{5, 3}));
}

TEST(Reliability, FormFactorPowerAndSleep) {
  protocol::TrainJoinOffer o;
  o.form_factor = FormFactor::kLaptop;
  o.power = PowerState::kBattery;
  o.prevents_idle_sleep = true;
  EXPECT_FALSE(is_reliable(o));
  o.power = PowerState::kAc;
  EXPECT_TRUE(is_reliable(o));
  o.prevents_idle_sleep = false;
  EXPECT_FALSE(is_reliable(o));
  o.form_factor = FormFactor::kServer;
  o.power = PowerState::kBattery;
  EXPECT_TRUE(is_reliable(o));
}

TEST(NodeOrder, KeysApplyInTurnAndIdsBreakTies) {
  Fleet f;
  f.add(9, 100);                                                // reliable, score 1 x 1.5
  f.add(8, 100, TrustLevel::kSelfSigned, FormFactor::kLaptop);  // unreliable
  f.add(7, 100, TrustLevel::kHardware);                         // higher score
  f.add(6, 50);                                                 // less room, lower score
  f.add(5, 100);                                                // ties with 9 but smaller id
  f.add(4, 100, TrustLevel::kNone);                             // score 0
  f.add(3, 10);                                                 // demoted
  ProviderSignals signals;
  signals.demoted.insert(node_id(3));
  auto cands = f.candidates();
  order_candidates(cands, Room{}, signals, {});
  std::vector<NodeId> got;
  for (auto& c : cands) got.push_back(c.first);
  EXPECT_EQ(got, (std::vector<NodeId>{node_id(7), node_id(5), node_id(9), node_id(6), node_id(4),
                                      node_id(8), node_id(3)}));
  // A preferred node comes right after the non-demoted check.
  cands = f.candidates();
  order_candidates(cands, Room{}, signals, NodeSet{node_id(8)});
  EXPECT_EQ(cands[0].first, node_id(8));
}

TEST(NodeOrder, ScoreFactors) {
  Fleet f;
  auto& n = f.add(1, 100, TrustLevel::kHardware, FormFactor::kDesktop, 49);
  ProviderSignals s;
  s.blend_factors[node_id(1)] = 3.0;  // clamped to 1
  s.scale_factors[node_id(1)] = 0.5;
  Candidate c{node_id(1), &n};
  EXPECT_DOUBLE_EQ(node_score(c, Room{}, s, 200), 0.5 * 0.5 * 1.0 * 2.0 * 0.5);
  EXPECT_DOUBLE_EQ(node_score(c, Room{}, s, 0), 0.0);  // every rank 0: every score 0
  n.offer.uplink_mbps = 1000;
  EXPECT_DOUBLE_EQ(node_score(c, Room{}, s, 50), 1.0 * 0.5 * 1.0 * 2.0 * 2.0);
}

TEST(MatchSlots, DisplacesAnEarlierRowOnlyAlongAnAugmentingPath) {
  // Row 0 prefers node 0 then node 1; row 1 can only take node 0.
  std::vector<std::vector<bool>> compat = {{true, true}, {true, false}};
  auto m = match_slots({0, 1}, {{0, 1}, {0}}, 2, compat, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<size_t>{1, 0}));
  // Three rows, two compatible nodes.
  std::vector<std::vector<bool>> two = {
      {true, true, true}, {true, true, true}, {false, false, false}};
  EXPECT_FALSE(match_slots({0, 1, 2}, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, 3, two, {}));
  EXPECT_EQ(match_slots({}, {}, 0, {}, {}), std::vector<size_t>{});
}

TEST(MatchSlots, HolderOnlyRowsNeedAWarmHolder) {
  std::vector<WarmStage> stages(2);
  stages[0].holders_only = true;  // empty holder set: never matched
  WarmContext warm{&stages, {{true, true}, {true, true}}, {true, true}, {node_id(1), node_id(2)}};
  std::vector<std::vector<bool>> compat = {{true, true}, {true, true}};
  EXPECT_FALSE(match_slots({0, 1}, {{0, 1}, {0, 1}}, 2, compat, warm));
  stages[0].holders = {node_id(2)};
  auto m = match_slots({0, 1}, {{0, 1}, {0, 1}}, 2, compat, warm);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<size_t>{1, 0}));
  warm.has_sizer[1] = false;  // no stage sizer for the holder's backend: not warm
  EXPECT_FALSE(match_slots({0, 1}, {{0, 1}, {0, 1}}, 2, compat, warm));
  warm.has_sizer[1] = true;
  EXPECT_EQ(row_candidate_key(1, 1, warm, {}), std::make_tuple(false, true, true));
  EXPECT_EQ(row_candidate_key(1, 0, warm, {}), std::make_tuple(false, false, false));
}

// Whether some assignment of distinct compatible nodes covers every row.
bool brute_force(size_t rows, size_t nodes, const std::vector<std::vector<bool>>& compat,
                 const std::vector<std::vector<size_t>>& cands) {
  std::vector<size_t> pick(rows);
  std::vector<bool> used(nodes);
  std::function<bool(size_t)> go = [&](size_t r) {
    if (r == rows) return true;
    for (size_t i : cands[r]) {
      if (used[i] || !compat[i][r]) continue;
      used[i] = true;
      if (go(r + 1)) return true;
      used[i] = false;
    }
    return false;
  };
  return go(0);
}

TEST(MatchSlots, AgreesWithBruteForceOnRandomSmallGraphs) {
  std::mt19937 rng(20261218);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t rows = rng() % 6, nodes = rng() % 7;
    std::vector<std::vector<bool>> compat(nodes, std::vector<bool>(rows));
    for (auto& row : compat) {
      for (size_t r = 0; r < rows; ++r) row[r] = rng() % 3 != 0;
    }
    std::vector<std::vector<size_t>> cands(rows);
    for (auto& c : cands) {
      for (size_t i = 0; i < nodes; ++i) {
        if (rng() % 4 != 0) c.push_back(i);
      }
      std::shuffle(c.begin(), c.end(), rng);
    }
    std::vector<size_t> order(rows);
    for (size_t r = 0; r < rows; ++r) order[r] = r;
    std::shuffle(order.begin(), order.end(), rng);
    auto m = match_slots(order, cands, nodes, compat, {});
    ASSERT_EQ(m.has_value(), brute_force(rows, nodes, compat, cands)) << trial;
    if (!m) continue;
    std::vector<bool> seen(nodes);
    for (size_t k = 0; k < rows; ++k) {
      const size_t i = (*m)[k];
      ASSERT_FALSE(seen[i]) << trial;
      seen[i] = true;
      ASSERT_TRUE(compat[i][order[k]]) << trial;
      ASSERT_NE(std::find(cands[order[k]].begin(), cands[order[k]].end(), i),
                cands[order[k]].end());
    }
  }
}

TEST(SpreadReliableAnchors, MovesAReliableNodeIntoAStageWithoutOne) {
  // Stage 0 holds two reliable nodes (1, 2), stage 1 two unreliable ones (3, 4).
  std::vector<NodeId> grid = {node_id(1), node_id(2), node_id(3), node_id(4)};
  auto reliable = [](const NodeId& n) { return n == node_id(1) || n == node_id(2); };
  auto room = [](const NodeId&) { return NodeRoom{100, UINT64_MAX}; };
  auto g = grid;
  spread_reliable_anchors(g, {{50, 0}, {50, 0}}, 2, {}, room, reliable);
  EXPECT_EQ(g, (std::vector<NodeId>{node_id(3), node_id(2), node_id(1), node_id(4)}));
  // Fixed cells never move.
  g = grid;
  spread_reliable_anchors(g, {{50, 0}, {50, 0}}, 2, {true, false, true}, room, reliable);
  EXPECT_EQ(g, (std::vector<NodeId>{node_id(1), node_id(4), node_id(3), node_id(2)}));
  // A swap that breaks a stage's need does not stand.
  auto small = [](const NodeId& n) { return NodeRoom{n == node_id(3) ? 10u : 100u, UINT64_MAX}; };
  g = grid;
  spread_reliable_anchors(g, {{50, 0}, {5, 0}}, 2, {}, small, reliable);
  EXPECT_EQ(g, (std::vector<NodeId>{node_id(4), node_id(2), node_id(3), node_id(1)}));
  // One stage, or one replica per stage: nothing changes.
  g = grid;
  spread_reliable_anchors(g, {{0, 0}}, 4, {}, room, reliable);
  EXPECT_EQ(g, grid);
  spread_reliable_anchors(g, {}, 1, {}, room, reliable);
  EXPECT_EQ(g, grid);
}

TEST(RelayEntryOrder, RegionThenUrlThenNode) {
  protocol::RelayEntry a{"b.example", std::nullopt, std::nullopt, 0, 0};
  protocol::RelayEntry b{"a.example", node_id(2), "eu", 0, 0};
  protocol::RelayEntry c{"a.example", node_id(1), "eu", 0, 0};
  protocol::RelayEntry d{"a.example", std::nullopt, "eu", 0, 0};
  protocol::RelayEntry e{"a.exampl", node_id(9), "eu", 0, 0};
  std::vector<protocol::RelayEntry> v = {b, c, a, d, e};
  std::stable_sort(v.begin(), v.end(), relay_entry_less);
  EXPECT_EQ(v, (std::vector<protocol::RelayEntry>{a, e, d, c, b}));
}

}  // namespace
}  // namespace quorvane::coordinator
