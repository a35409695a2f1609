#include "node/runtime/cold_load.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "node/runtime/test_log.h"
#include "node/transport/test_support.h"
#include "protocol/train_msg.h"

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drive;
using testing::RuntimeLogCapture;

TEST(ColdLoadKeepalive, AllowanceFromTheEnvironmentValue) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(ColdLoadKeepalive::stall_allowance_of(std::nullopt), 300s);
  EXPECT_EQ(ColdLoadKeepalive::stall_allowance_of(" 0.5 "), 500ms);
  EXPECT_EQ(ColdLoadKeepalive::stall_allowance_of("1e9"), 86400s);
  for (const char* bad : {"word", "-3", "0", "inf", "nan", "", "5s"}) {
    EXPECT_EQ(ColdLoadKeepalive::stall_allowance_of(bad), 300s) << bad;
  }
  EXPECT_EQ(cold_load_budget(0, 300s), 300s);
  EXPECT_EQ(cold_load_budget(60'000'000'000, 300s), 1200s);
  EXPECT_EQ(cold_load_budget(100'000'000'000, 10s), 2000s);
}

TEST(TestColdLoadDelay, SelectsOneNodeBySeedByte) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 10;
  auto d = TestColdLoadDelay::parse(seed, " 0A:1500:stall ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->delay, 1500ms);
  EXPECT_TRUE(d->stall);
  EXPECT_FALSE(TestColdLoadDelay::parse(seed, "0a:1500")->stall);
  EXPECT_EQ(TestColdLoadDelay::parse(seed, "0a: +20 ")->delay, 20ms);
  for (const char* none :
       {"0a:0", "0a:1500:Stall", "0a:1500:stall:x", "0b:1500", "a:1500", "0a", "0a:-1", "0a:1.5"}) {
    EXPECT_FALSE(TestColdLoadDelay::parse(seed, none)) << none;
  }
  EXPECT_FALSE(TestColdLoadDelay::parse(std::nullopt, "0a:1500"));
}

class Beat : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::pair<Sender<protocol::TrainMsg>, Receiver<protocol::TrainMsg>> chan =
      make_chan<protocol::TrainMsg>();
  OutboundTransport out{chan.first, std::make_shared<DirectRoutes>(), std::nullopt};
  std::shared_ptr<ProgressShare> share = std::make_shared<ProgressShare>();
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>(false);
  int ticks = 0;
  ColdLoadBeat::ThermalFn thermal = [this] {
    return ++ticks % 2 ? protocol::ThermalState::kWarm : protocol::ThermalState::kHot;
  };

  std::vector<protocol::TrainHeartbeat> beats() {
    std::vector<protocol::TrainHeartbeat> out;
    while (auto m = chan.second.try_recv()) {
      out.push_back(std::get<protocol::msg::TrainHeartbeat>(*m).payload);
    }
    return out;
  }
  // One beat interval passes.
  void tick() {
    drive(ioc, [&] { return clock->sleeping() == 1; });
    size_t asked = clock->sleeps().size();
    clock->advance(1s);
    ASSERT_TRUE(drive(ioc, [&] { return clock->sleeps().size() == asked + 1; }));
  }
};

TEST_F(Beat, BeatsWhileMovingPausesOnceAndResumesOnProgress) {
  RuntimeLogCapture log;
  auto beat = ColdLoadBeat::start(ioc.get_executor(), out, testing::job(7), 3,
                                  ColdLoadKeepalive{1s, 3s}, share, clock, thermal);
  drive(ioc, [&] { return clock->sleeping() == 1; });
  // The first beat goes out at once.
  auto first = beats();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].job_id, testing::job(7));
  EXPECT_EQ(first[0].epoch, 3u);
  EXPECT_TRUE(first[0].idle_keepalive);
  EXPECT_FALSE(first[0].parked);
  EXPECT_EQ(first[0].steps_completed, 0u);
  EXPECT_EQ(first[0].thermal, protocol::ThermalState::kWarm);
  // Each beat carries its own tick's thermal state.
  tick();
  auto second = beats();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].thermal, protocol::ThermalState::kHot);
  // No progress for the 3 s allowance: beats stop, one warning.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(beats().size(), 1u);  // the beat at 2 s; none from 3 s on
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "cold load made no progress within its budget: its beats stop"),
            1u);
  // Progress resumes them, with one info line; the budget runs from the bump.
  share->bump();
  tick();
  EXPECT_EQ(beats().size(), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "cold load moving again: beating"), 1u);
  // A sized read raises the budget (100 GB: 2000 s).
  ColdLoadProgress{share}.restore_sized()(100'000'000'000);
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(beats().size(), 10u);
  beat.stop();
  ASSERT_TRUE(drive(ioc, [&] { return clock->sleeping() == 0; }));
  clock->advance(10s);
  drive(
      ioc, [] { return false; }, 20ms);
  EXPECT_TRUE(beats().empty());
}

TEST_F(Beat, AClosedLinkEndsTheBeat) {
  chan.second.close();
  auto beat = ColdLoadBeat::start(ioc.get_executor(), out, testing::job(1), 1,
                                  ColdLoadKeepalive{1s, 300s}, share, clock, thermal);
  drive(
      ioc, [] { return false; }, 20ms);
  EXPECT_EQ(clock->sleeping(), 0u);
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace quorvane::node
