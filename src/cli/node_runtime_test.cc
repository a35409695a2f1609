#include "cli/node_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli/node_refusal.h"
#include "cli/runtime.h"

namespace quorvane::cli {
namespace {

using boost::asio::awaitable;

TEST(NodeExit, ChosenFromTheTypedRootOnly) {
  struct Case {
    Error error;
    int status;
    bool print;
  };
  const Case cases[] = {
      {Error(TooSmallRefused{2, 10, 20, 5, 6}), 78, false},
      {Error(TooSmallRefused{}).context("node session").context("run"), 78, false},
      {Error(VersionRefused{90, 89, {}}), 76, true},
      {Error(VersionRefused{88, 89, {}}).context("join"), 75, true},
      {Error(VersionRefused{89, 89, "abc"}), 1, true},
      {Error(ProtocolSkew{89, 88}), 75, true},
      {Error(ProtocolSkew{89, 91}).context("fetch pool policy"), 76, true},
      {Error(ProtocolSkew{89, 89}), 1, true},
      {Error("coordinator rejected protocol v89 \xe2\x80\x94 upgrade to v90 and reconnect"), 1,
       true},
  };
  for (const auto& c : cases) {
    const NodeExit e = node_exit_for(c.error);
    EXPECT_EQ(e.status, c.status) << c.error.report();
    EXPECT_EQ(e.print_error, c.print) << c.error.report();
  }
}

TEST(NodeExit, RefusalTexts) {
  EXPECT_EQ((VersionRefused{90, 89, "h"}.display()),
            "coordinator rejected protocol v89 \xe2\x80\x94 upgrade to v90 and reconnect (blessed "
            "binary h)");
  EXPECT_EQ((ProtocolSkew{89, 90}.display()),
            "the coordinator speaks protocol v90 and this node v89, and a node on another version "
            "is refused at join: install the QuorVane release that speaks v90");
  EXPECT_EQ(Error("a").context("b").context("c").report(), "c\n\nCaused by:\n    0: b\n    1: a");
  EXPECT_EQ(Error("a").context("b").report(), "b\n\nCaused by:\n    a");
}

// The process ends with the chosen status; these run in a forked child.
class NodeRuntimeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

awaitable<Result> failing(Error e) { co_return std::unexpected(std::move(e)); }
awaitable<Result> succeeding() { co_return Result{}; }

TEST_F(NodeRuntimeDeathTest, ExitStatuses) {
  EXPECT_EXIT(run_node_runtime([] {
                return failing(Error(VersionRefused{90, 89, {}}));
              }),
              ::testing::ExitedWithCode(76),
              "refused for another protocol version.*code=76(.|\n)*Error: coordinator rejected");
  EXPECT_EXIT(run_node_runtime([] {
                return failing(Error(VersionRefused{88, 89, {}}));
              }),
              ::testing::ExitedWithCode(75), "Error: coordinator rejected protocol v89");
  EXPECT_EXIT(run_node_runtime([] {
                return failing(Error(VersionRefused{89, 89, "h"}));
              }),
              ::testing::ExitedWithCode(1), "Error: coordinator rejected");
  EXPECT_EXIT(run_node_runtime([] { return failing(Error("plain failure")); }),
              ::testing::ExitedWithCode(1), "Error: plain failure");
  EXPECT_EXIT(run_node_runtime([] { return succeeding(); }), ::testing::ExitedWithCode(0), "");
}

TEST_F(NodeRuntimeDeathTest, TooSmallLogsButPrintsNoErrorLine) {
  // The child's stderr: the warn event and no "Error:" line.
  EXPECT_EXIT(run_node_runtime([] {
                return failing(Error(TooSmallRefused{1, 2, 3, 4, 5}));
              }),
              ::testing::ExitedWithCode(78),
              "^[^E]*node exiting: too small for the serving model error=\"refused by the "
              "coordinator: too small[^\n]*\n$");
}

TEST_F(NodeRuntimeDeathTest, BlockingWorkIsAbandonedAfterTheGrace) {
  // A verb that leaves blocking work running still ends the process.
  EXPECT_EXIT(run_node_runtime(
                  [] {
                    boost::asio::post(blocking_pool(),
                                      [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
                    return succeeding();
                  },
                  std::chrono::milliseconds(50)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::cli
