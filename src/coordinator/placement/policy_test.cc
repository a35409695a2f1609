// Performance-class buckets, lane validation and announced-model trimming.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coordinator/placement/announced.h"
#include "coordinator/placement/lane_validation.h"
#include "coordinator/placement/perf_class.h"
#include "coordinator/placement/primitive_deliveries.h"
#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator::placement {
namespace {

class PerfClassTest : public ::testing::Test {
 protected:
  // Nodes of the given classes ('b' BlackwellNvl, 'h' Hopper, 'm' Mac), ids 1, 2, ...
  std::vector<Candidate> fleet(std::string_view classes) {
    nodes_.clear();
    nodes_.reserve(classes.size());
    for (size_t i = 0; i < classes.size(); ++i) {
      auto n = testing::node(testing::node_id(static_cast<uint8_t>(i + 1)), conn_.tx);
      n.offer.domain = classes[i] == 'b'   ? protocol::ComputeDomain(protocol::NvlWidth{})
                       : classes[i] == 'h' ? protocol::ComputeDomain::hopper()
                                           : protocol::ComputeDomain::mac();
      nodes_.push_back(std::move(n));
    }
    std::vector<Candidate> c;
    for (auto& n : nodes_) c.push_back({n.id(), &n});
    return c;
  }
  static std::string classes_of(const std::vector<Candidate>& c) {
    std::string s;
    for (const auto& x : c) {
      s += "mhb"[static_cast<size_t>(perf_class_of(x.node->offer.domain))];
    }
    return s;
  }

  boost::asio::io_context ioc_;
  testing::Conn conn_ = testing::connection(ioc_);
  std::vector<RegisteredNode> nodes_;
};

TEST_F(PerfClassTest, Buckets) {
  struct Case {
    std::string_view fleet;
    uint32_t needed;
    std::string want;  // "" for PerfClassMismatch
  };
  const Case cases[] = {
      {"hhhhhhmm", 4, "hhhhhh"}, {"hhbb", 4, "bbhh"}, {"hhmm", 4, ""},
      {"mmm", 2, "mmm"},         {"bbm", 3, ""},      {"mhbm", 2, "mm"},
  };
  for (const auto& c : cases) {
    auto r = select_perf_class_bucket(fleet(c.fleet), c.needed);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.fleet;
      EXPECT_EQ(r.error().message(), PartitionError(PerfClassMismatch{c.needed}).message());
      EXPECT_TRUE(std::holds_alternative<PerfClassMismatch>(r.error()));
    } else {
      ASSERT_TRUE(r) << c.fleet;
      EXPECT_EQ(classes_of(*r), c.want) << c.fleet;
    }
  }
}

TEST_F(PerfClassTest, KeepsCandidateOrderInsideABucket) {
  auto r = select_perf_class_bucket(fleet("hmhmh"), 3);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, testing::node_id(1));
  EXPECT_EQ((*r)[1].id, testing::node_id(3));
  EXPECT_EQ((*r)[2].id, testing::node_id(5));
}

TEST(LaneValidation, Cases) {
  const std::set<std::string, std::less<>> none;
  const std::set<std::string, std::less<>> blessed{"fused_rope_v2"};
  auto job = [](std::vector<std::string> kernels, bool priv, bool restricted,
                protocol::TrustLevel trust = protocol::TrustLevel::kSelfSigned) {
    JobSpec j;
    j.model.required_kernels = std::move(kernels);
    j.is_private = priv;
    j.restricted = restricted;
    j.min_trust = trust;
    return j;
  };
  EXPECT_TRUE(validate_lane(job({"matmul", "rms_norm"}, true, true), none));
  EXPECT_TRUE(validate_lane(job({"fused_rope_v2"}, true, true), blessed));
  auto priv = validate_lane(job({"custom_x"}, true, true), none);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().message(),
            "private/hardware job requires every required kernel blessed, but `custom_x` is not "
            "— promote it (§17 parity gate → governance bless) first (§9.2)");
  auto hw = validate_lane(job({"custom_x"}, false, false, protocol::TrustLevel::kHardware), none);
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().kind, LaneViolation::Kind::kPrivateNeedsBlessed);
  auto pub = validate_lane(job({"silu", "custom_x", "custom_y"}, false, true), none);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message(),
            "required kernel `custom_x` is unblessed — only the open research lane (public data, "
            "low trust) may run it (§9.2)");
  EXPECT_TRUE(validate_lane(job({"custom_x"}, false, false), none));
}

protocol::Blake3Digest d(uint8_t b) { return testing::digest(b); }

TEST(KeepAnnounced, FirstOccurrencesUpToSixtyFour) {
  std::vector<protocol::Blake3Digest> seventy;
  for (uint8_t i = 0; i < 70; ++i) seventy.push_back(d(i));
  EXPECT_EQ(keep_announced(seventy), 6u);
  ASSERT_EQ(seventy.size(), 64u);
  EXPECT_EQ(seventy.back(), d(63));

  std::vector<protocol::Blake3Digest> dup{d(1), d(2), d(1), d(3)};
  EXPECT_EQ(keep_announced(dup), 1u);
  EXPECT_EQ(dup, (std::vector<protocol::Blake3Digest>{d(1), d(2), d(3)}));

  std::vector<protocol::Blake3Digest> many_dups;
  for (int i = 0; i < 100; ++i) many_dups.push_back(d(static_cast<uint8_t>(i % 3)));
  EXPECT_EQ(keep_announced(many_dups), 97u);
  EXPECT_EQ(many_dups.size(), 3u);
}

protocol::SealedDatum datum(uint8_t to, uint8_t tag) {
  protocol::SealedDatum d;
  d.dst_node = testing::node_id(to);
  d.ciphertext = {tag};
  return d;
}

TEST(PrimitiveDeliveries, EachNodeGetsItsOwnItems) {
  boost::asio::io_context ioc;
  auto conn = testing::connection(ioc);
  Registry reg;
  reg.admit(testing::node(testing::node_id(1), conn.tx));
  reg.admit(testing::node(testing::node_id(3), conn.tx));
  protocol::PrimitiveCall call;
  call.op = protocol::OpForwardBackward{{}, {datum(1, 10), datum(3, 30), datum(1, 11)}};
  const std::vector<protocol::NodeId> targets{testing::node_id(3), testing::node_id(2),
                                              testing::node_id(1)};
  auto d = addressed_primitive_deliveries(reg, targets, call);
  ASSERT_EQ(d.size(), 2u);  // node 2 has left
  EXPECT_EQ(d[0].node, testing::node_id(3));
  EXPECT_EQ(std::get<protocol::OpForwardBackward>(d[0].call.op).datums,
            (std::vector<protocol::SealedDatum>{datum(3, 30)}));
  EXPECT_EQ(std::get<protocol::OpForwardBackward>(d[1].call.op).datums,
            (std::vector<protocol::SealedDatum>{datum(1, 10), datum(1, 11)}));

  protocol::OpLoadWeights lw;
  lw.uri = "store://w";
  lw.object = protocol::ShardObject{"store://all", {}, {}};
  call.op = lw;
  auto plain = addressed_primitive_deliveries(reg, targets, call);
  EXPECT_FALSE(std::get<protocol::OpLoadWeights>(plain[0].call.op).object);
  ObjectTable objects;
  objects[testing::node_id(1)] = protocol::ShardObject{"store://one", {}, {}};
  auto fitted = addressed_primitive_deliveries(reg, targets, call, &objects);
  EXPECT_FALSE(std::get<protocol::OpLoadWeights>(fitted[0].call.op).object);
  EXPECT_EQ(std::get<protocol::OpLoadWeights>(fitted[1].call.op).object->uri, "store://one");
  EXPECT_EQ(std::get<protocol::OpLoadWeights>(call.op).object->uri, "store://all");  // unchanged
}

}  // namespace
}  // namespace quorvane::coordinator::placement
