// Serving calibration and the Apple Metal calibration ledger: the rules,
// the bounds and the stored forms (through a real state-base directory).
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "coordinator/registry/apple_metal_calibration.h"
#include "coordinator/registry/serving_calibration.h"
#include "coordinator/registry/test_support.h"
#include "store/local_disk_store.h"
#include "transport/test_support.h"

namespace quorvane::coordinator {
namespace {

using testing::node_id;
using transport::testing::run;
namespace fs = std::filesystem;
using Status = AppleMetalCalibrationStatus;

ServingCalibrationKey key(std::string arch = "arch-1") {
  ServingCalibrationKey k;
  k.arch_hash = std::move(arch);
  k.range = {0, 12};
  k.kv_window = 4096;
  k.rows = 8;
  k.prefill_chunk = 512;
  k.node_class = {protocol::Backend::kMlx, 800, 64};
  return k;
}

PeakReport report(uint64_t estimate, uint64_t peak) { return {estimate, estimate, peak, peak}; }

TEST(ServingCalibration, FiguresNeedTwoNodesWithThreeReportsEach) {
  ServingCalibration cal;
  for (int i = 0; i < 2; ++i) {
    cal.observe(key(), node_id(1), report(100, 200), 10);
    EXPECT_TRUE(cal.observe(key(), node_id(2), report(100, 200), 10).empty());
  }
  EXPECT_FALSE(cal.calibrated(key()));
  cal.observe(key(), node_id(1), report(100, 200), 11);
  EXPECT_FALSE(cal.calibrated(key()));
  auto alarms = cal.observe(key(), node_id(2), report(100, 200), 11);
  ASSERT_TRUE(cal.calibrated(key()));
  EXPECT_EQ(*cal.calibrated(key()), (CalibratedPeaks{200, 200, 2}));
  ASSERT_EQ(alarms.size(), 2u);  // device before total
  EXPECT_EQ(alarms[0].figure, EstimateLow::Figure::kDevice);
  EXPECT_EQ(alarms[1].figure, EstimateLow::Figure::kTotal);
  EXPECT_EQ(cal.estimate_low_total(), 2u);
}

TEST(ServingCalibration, AlarmWarningNamesTheConfigurationAndFigures) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::default_logger()->sinks().push_back(sink);
  EstimateLow{key(), EstimateLow::Figure::kTotal, 100, 151, 150, 2}.log();
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_NE(out.str().find("[warning] serving estimate below what two nodes measured by more than "
                           "half: admission is capped at 1.5 x the estimate alarm=estimate_low "
                           "arch=arch-1 lo=0 hi=12 precision=bf16 kv_dtype=bf16 kv_window=4096 "
                           "rows=8 prefill_chunk=512 bandwidth_gbps=800 physical_gib=64 "
                           "figure=total estimate=100 calibrated=151 cap=150 nodes=2"),
            std::string::npos)
      << out.str();
}

TEST(ServingCalibration, TheSecondHighestPeakIsTheFigure) {
  ServingCalibration cal;
  auto beat = [&](uint8_t n, uint64_t peak) {
    for (int i = 0; i < 3; ++i) cal.observe(key(), node_id(n), report(1000, peak), 10);
  };
  beat(1, 10);
  beat(2, 30);
  EXPECT_EQ(cal.calibrated(key())->device_bytes, 10u);
  beat(3, 20);
  EXPECT_EQ(cal.calibrated(key())->device_bytes, 20u);
  EXPECT_EQ(cal.calibrated(key())->nodes, 3u);
}

TEST(ServingCalibration, AnAlarmIsRaisedOncePerCrossing) {
  ServingCalibration cal;
  auto beat_both = [&](uint64_t peak) {
    size_t n = 0;
    for (uint8_t node : {1, 2}) {
      for (const auto& a : cal.observe(key(), node_id(node), report(100, peak), 10)) {
        n += a.figure == EstimateLow::Figure::kDevice;
        EXPECT_EQ(a.cap, 150u);
      }
    }
    return n;
  };
  for (int i = 0; i < 3; ++i) beat_both(150);
  EXPECT_EQ(cal.estimate_low_total(), 0u);  // 150 is not above the cap
  // Peaks only grow: a fresh key shows the crossing.
  ServingCalibration c2;
  for (int i = 0; i < 3; ++i) {
    c2.observe(key(), node_id(1), report(100, 151), 10);
    c2.observe(key(), node_id(2), report(100, 151), 10);
  }
  EXPECT_EQ(c2.estimate_low_total(), 2u);
  c2.observe(key(), node_id(1), report(100, 151), 11);
  EXPECT_EQ(c2.estimate_low_total(), 2u);               // still above: nothing more
  c2.observe(key(), node_id(1), report(200, 151), 12);  // estimate raised: below the cap
  EXPECT_EQ(c2.observe(key(), node_id(1), report(100, 151), 13).size(), 2u);  // crosses again
}

TEST(ServingCalibration, AnEstimateAtTheMaximumNeverAlarms) {
  ServingCalibration cal;
  const uint64_t max = UINT64_MAX;
  for (int i = 0; i < 3; ++i) {
    cal.observe(key(), node_id(1), report(max, max), 10);
    EXPECT_TRUE(cal.observe(key(), node_id(2), report(max, max), 10).empty());
  }
}

TEST(ServingCalibration, BoundsEvictTheLeastRecent) {
  ServingCalibration cal;
  for (uint8_t n = 1; n <= 17; ++n) cal.observe(key(), node_id(n), report(1, 1), 100 + n);
  ASSERT_EQ(cal.entries()[0].nodes.size(), 16u);
  EXPECT_EQ(cal.entries()[0].nodes[0].node, node_id(2));  // node 1 reported least recently
  for (int k = 0; k < 257; ++k)
    cal.observe(key("arch-" + std::to_string(k)), node_id(1), report(1, 1), 1000 + k);
  EXPECT_EQ(cal.entries().size(), 256u);
  EXPECT_FALSE(cal.calibrated(key()));  // "arch-1"'s first entry was observed least recently
}

TEST(ServingCalibration, MergeSumsBeatsKeepsLiveEstimate) {
  ServingCalibration live;
  live.observe(key(), node_id(1), PeakReport{100, 100, 9, 9}, 10);
  live.observe(key(), node_id(1), PeakReport{100, 100, 9, 9}, 10);
  ServingCalibrationEntry stored{key(), 5,     5,    {NodePeaks{node_id(1), 7, 7, 5, 20}},
                                 20,    false, false};
  live.merge_stored({stored});
  const auto& e = live.entries().at(0);
  EXPECT_EQ(e.nodes.at(0).beats, 7u);
  EXPECT_EQ(e.nodes.at(0).device_bytes, 9u);
  EXPECT_EQ(e.nodes.at(0).last_unix_s, 20u);
  EXPECT_EQ(e.estimate_device_bytes, 100u);
  EXPECT_EQ(e.last_observed_unix_s, 20u);
}

TEST(ServingCalibration, FileRoundTripAndRefusals) {
  ServingCalibration empty;
  const auto bytes = empty.to_bytes();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("\"entries\": []"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  ASSERT_TRUE(ServingCalibration::parse(bytes));
  EXPECT_TRUE(ServingCalibration::parse(bytes)->entries().empty());

  ServingCalibration cal;
  cal.observe(key(), node_id(1), report(10, 20), 5);
  auto back = ServingCalibration::parse(cal.to_bytes());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->entries().at(0).key, key());
  EXPECT_EQ(back->entries().at(0).nodes, cal.entries().at(0).nodes);
  EXPECT_EQ(back->estimate_low_total(), 0u);

  const auto cal_bytes = cal.to_bytes();
  std::string older(cal_bytes.begin(), cal_bytes.end());
  older.replace(older.find("protocol-89"), 11, "protocol-88");
  auto refused = ServingCalibration::parse(
      std::span(reinterpret_cast<const uint8_t*>(older.data()), older.size()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the serving calibration is of version quorvane-stage-budget-v10+protocol-88, this "
            "build keeps quorvane-stage-budget-v10+protocol-89");
  const std::string newer = R"({"schema_version": 1, "config": {}})";
  auto n = ServingCalibration::parse(
      std::span(reinterpret_cast<const uint8_t*>(newer.data()), newer.size()));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "config record schema 1 is newer than this build reads (0) — upgrade the coordinator");
}

TEST(ServingCalibration, AnOtherVersionFileIsSetAsideAtBoot) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto dir = fs::temp_directory_path() / ("qv_servcal_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "observability");
  {
    std::ofstream(dir / "observability" / "serving_calibration.json")
        << R"({"schema_version": 0, "config": {"version": "quorvane-stage-budget-v10+protocol-88", "entries": []}})";
  }
  store::LocalDiskStore st(dir, pool.get_executor());
  RegistryReadGate gate;
  auto r = run(ioc, read_serving_calibration(st, gate, 100));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r);  // absent: the calibration starts empty
  EXPECT_FALSE(gate.unreadable());
  bool kept = false;  // the bytes are kept beside the key for the operator
  for (auto& e : fs::directory_iterator(dir / "observability")) {
    kept |= e.path().filename().string().starts_with("serving_calibration.json.unreadable-");
  }
  EXPECT_TRUE(kept);
  fs::remove_all(dir);
  pool.join();
}

// ------------------------------------------------------------ Apple Metal ledger

AppleMetalCalibrationObservation obs(std::string k, uint64_t rec, uint64_t peak, uint64_t t = 1) {
  AppleMetalCalibrationObservation o;
  o.key = std::move(k);
  o.estimator_version = "quorvane-stage-budget-v10";
  o.model_id = "m";
  o.backend = "mlx";
  o.recommended_bytes = rec;
  o.observed_peak_bytes = peak;
  auto e = CalibrationError::of(rec, peak);
  o.error_bps = e.error_bps;
  o.status = e.status;
  o.last_observed_unix_s = t;
  return o;
}

TEST(AppleMetalLedger, StatusBands) {
  struct Case {
    uint64_t rec, peak;
    int64_t bps;
    Status status;
  };
  for (const Case& c :
       {Case{1000, 1100, 1000, Status::kWithinBand},
        Case{1000, 1101, 1010, Status::kUnderEstimated},
        Case{1000, 899, -1010, Status::kOverEstimated}, Case{1000, 900, -1000, Status::kWithinBand},
        Case{0, 5000, 0, Status::kWithinBand}}) {
    auto e = CalibrationError::of(c.rec, c.peak);
    EXPECT_EQ(e.error_bps, c.bps) << c.rec << " " << c.peak;
    EXPECT_EQ(e.status, c.status) << c.rec << " " << c.peak;
  }
}

TEST(AppleMetalLedger, FoldKeepsThePeakAndTakesTheNewRecommendation) {
  AppleMetalCalibrationLedger l;
  l.observe(obs("k", 1000, 1200, 5));
  l.observe(obs("k", 2000, 900, 4));
  const auto& o = l.observations().at("k");
  EXPECT_EQ(o.observed_peak_bytes, 1200u);
  EXPECT_EQ(o.recommended_bytes, 2000u);
  EXPECT_EQ(o.error_bps, -4000);
  EXPECT_EQ(o.status, Status::kOverEstimated);
  EXPECT_EQ(o.samples, 2u);
  EXPECT_EQ(o.last_observed_unix_s, 5u);
  l.observe(obs("k", 0, 1, 6));
  EXPECT_EQ(l.observations().at("k").error_bps, 0);
  EXPECT_EQ(l.observations().at("k").status, Status::kWithinBand);
}

TEST(AppleMetalLedger, TheBoundEvictsTheLeastRecentThenTheSmallestKey) {
  AppleMetalCalibrationLedger l;
  for (int i = 0; i < 512; ++i) l.observe(obs("k" + std::to_string(1000 + i), 1, 1, 10));
  l.observe(obs("a-new", 1, 1, 11));
  EXPECT_EQ(l.observations().size(), 512u);
  EXPECT_FALSE(l.observations().contains("k1000"));
  EXPECT_TRUE(l.observations().contains("a-new"));
}

TEST(AppleMetalLedger, MergeSumsSamplesAndRestatesFromTheLiveRecommendation) {
  AppleMetalCalibrationLedger l;
  auto live = obs("k", 1000, 800);
  live.samples = 2;
  l.observe(live);
  auto stored = obs("k", 5, 900);
  stored.samples = 4;
  l.merge_stored({{"k", stored}});
  const auto& o = l.observations().at("k");
  EXPECT_EQ(o.samples, 6u);
  EXPECT_EQ(o.observed_peak_bytes, 900u);
  EXPECT_EQ(o.error_bps, -1000);
  EXPECT_EQ(o.status, Status::kWithinBand);
}

TEST(AppleMetalLedger, FileFormAndSummary) {
  AppleMetalCalibrationLedger empty;
  auto s = empty.summary();
  EXPECT_EQ(s, AppleMetalCalibrationSummary{});
  AppleMetalCalibrationLedger l;
  auto a = obs("b", 1000, 2000, 3);
  a.hardware_bucket = "m2-ultra";
  l.observe(a);
  l.observe(obs("a", 1000, 1000, 2));
  const auto bytes = l.to_bytes();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("\"a\":"), text.find("\"b\":"));
  EXPECT_NE(text.find("\"hardware_bucket\":null"),
            std::string::npos);  // missing reads, null writes
  auto back = AppleMetalCalibrationLedger::parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l.observations());
  const std::string wrapped =
      "[" + text.substr(text.find(':') + 1, text.size() - text.find(':') - 2) + "]";
  auto arr = AppleMetalCalibrationLedger::parse(
      std::span(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size()));
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(*arr, l.observations());
  s = l.summary();
  EXPECT_EQ(s.observations, 2u);
  EXPECT_EQ(s.surfaces, 2u);
  EXPECT_EQ(s.under_estimated, 1u);
  EXPECT_EQ(s.within_band, 1u);
  EXPECT_EQ(s.max_under_estimate_bps, 10000);
  EXPECT_EQ(s.hardware_buckets, std::vector<std::string>{"m2-ultra"});
  EXPECT_EQ(s.estimator_versions, std::vector<std::string>{"quorvane-stage-budget-v10"});
  const std::string bad_status = R"({"observations":{"x":{"status":"Nope"}}})";
  EXPECT_FALSE(AppleMetalCalibrationLedger::parse(
      std::span(reinterpret_cast<const uint8_t*>(bad_status.data()), bad_status.size())));
}

TEST(AppleMetalLedger, ObservationFromAHighWaterMark) {
  AppleMetalAdmissionEstimate e{
      "quorvane-stage-budget-v10", "qwen", "mlx", std::nullopt, 1000, 1, 4, 8, 16};
  protocol::RuntimeMemoryHighWater m;
  EXPECT_FALSE(calibration_observation_from_high_water(e, m, 5));  // nothing observed
  m.weights_bytes = 600;
  m.unclassified_bytes = 501;
  auto o = calibration_observation_from_high_water(e, m, 5);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key, "qwen/mlx/1/4/8/16/hardware_unspecified/quorvane-stage-budget-v10");
  EXPECT_EQ(o->observed_peak_bytes, 1101u);
  EXPECT_EQ(o->error_bps, 1010);
  EXPECT_EQ(o->status, Status::kUnderEstimated);
  EXPECT_EQ(o->samples, 1u);
  EXPECT_EQ(o->memory_high_water, m);
  e.backend = "cuda";
  EXPECT_FALSE(calibration_observation_from_high_water(e, m, 5));
  e.backend = "apple_metal";
  e.recommended_bytes = 0;
  EXPECT_FALSE(calibration_observation_from_high_water(e, m, 5));
}

}  // namespace
}  // namespace quorvane::coordinator
