#include "protocol/train_msg_router.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvane::protocol {
namespace {

TEST(TrainMsgRouter, EachVariantReachesOnlyItsHandlerAndOthersFallBack) {
  std::vector<std::string> seen;
  TensorEnvelope moved;
  TrainMsgRouter r;
  r.on<msg::Microbatch>([&](TensorEnvelope& t) {
     seen.push_back("microbatch");
     moved = std::move(t);
   })
      .on<msg::Gradient>([&](TensorEnvelope&) { seen.push_back("gradient"); })
      .on<msg::UpdateDrain>(
          [&](UpdateDrain& d) { seen.push_back(d.on ? "drain on" : "drain off"); });

  TensorEnvelope t;
  t.ciphertext.assign(64, 0x3c);
  TrainMsg micro = msg::Microbatch{t};
  TrainMsg grad = msg::Gradient{t};
  TrainMsg drain = msg::UpdateDrain{{true}};
  TrainMsg other = msg::SafeToExit{};
  EXPECT_TRUE(r.dispatch(micro));
  EXPECT_TRUE(r.dispatch(grad));
  EXPECT_TRUE(r.dispatch(drain));
  EXPECT_FALSE(r.dispatch(other));  // no handler, no fallback
  EXPECT_EQ(seen, (std::vector<std::string>{"microbatch", "gradient", "drain on"}));
  EXPECT_EQ(moved.ciphertext.size(), 64u);  // the handler took the payload

  r.otherwise([&](TrainMsg& m) { seen.emplace_back(m.tag()); });
  EXPECT_TRUE(r.dispatch(other));
  EXPECT_EQ(seen.back(), "safe_to_exit");
  r.on<msg::UpdateDrain>([&](UpdateDrain&) { seen.push_back("replaced"); });
  EXPECT_TRUE(r.dispatch(drain));
  EXPECT_EQ(seen.back(), "replaced");
}

}  // namespace
}  // namespace quorvane::protocol
