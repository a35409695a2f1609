#include "node/host/host_probes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "node/host/thermal.h"
#include "protocol/governance.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using protocol::ChipVariant;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(ChipTier, BrandStrings) {
  struct Case {
    const char* chip;
    std::optional<ChipVariant> tier;
  } cases[] = {{"Apple M1 Ultra", ChipVariant::kUltra}, {"apple m1", ChipVariant::kBase},
               {"Apple M2 Max", ChipVariant::kMax},     {"Apple M3", ChipVariant::kBase},
               {"Apple M4 Pro", ChipVariant::kPro},     {"Apple M5", std::nullopt},
               {"Apple M5 Pro", ChipVariant::kPro},     {"Intel(R) Xeon(R) Gold", std::nullopt},
               {"Unknown (x86_64)", std::nullopt},      {"xm2", ChipVariant::kBase}};
  for (const auto& c : cases) EXPECT_EQ(apple_silicon_tier(c.chip), c.tier) << c.chip;
  EXPECT_EQ(tier_figures(std::nullopt).memory_bandwidth_gbps, 100);
  EXPECT_FALSE(tier_figures(std::nullopt).compute_tflops);
  EXPECT_EQ(tier_figures(ChipVariant::kUltra).compute_tflops, 32);
}

TEST(MemorySetting, CheckedAgainstPhysicalMemory) {
  EXPECT_EQ(checked_free_mem_gb(16, 16 * kGiB, true), 16u);
  EXPECT_EQ(checked_free_mem_gb(17, 16 * kGiB, true).error(),
            "the memory setting is 17 GiB, but it must be between 1 GiB and this Mac's 16 GiB of "
            "physical memory");
  EXPECT_EQ(checked_free_mem_gb(0, 0, true).error(),
            "the memory setting is 0 GiB, but it must be at least 1 GiB");
  EXPECT_EQ(checked_free_mem_gb(99, 0, true), 99u);
  EXPECT_EQ(checked_free_mem_gb(0, 0, false), 0u);
}

TEST(ServingBudgets, ReserveAndCaps) {
  auto b = serving_budgets_from(64 * kGiB, 48 * kGiB, 48 * kGiB, false);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->reserve_bytes, 12'000'000'000u);
  EXPECT_EQ((*b)->budgets.total_bytes, 51'539'607'552u);
  EXPECT_EQ((*b)->budgets.device_bytes, 46'385'646'796u);
  EXPECT_EQ((**serving_budgets_from(8 * kGiB, 8 * kGiB, 8 * kGiB, false)).reserve_bytes, 4 * kGiB);
  EXPECT_EQ((**serving_budgets_from(96 * kGiB, 8 * kGiB, 8 * kGiB, false)).reserve_bytes,
            12'000'000'000u);
  auto dedicated = serving_budgets_from(8 * kGiB, 8 * kGiB, 8 * kGiB, true);
  EXPECT_EQ((**dedicated).reserve_bytes, 0u);
  EXPECT_EQ((**dedicated).budgets.total_bytes, 8 * kGiB);
  EXPECT_FALSE(*serving_budgets_from(0, 8 * kGiB, 8 * kGiB, false));
  auto none = serving_budgets_from(64 * kGiB, 1, 48 * kGiB, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no memory is left for serving: this Mac has 68719476736 B of physical memory, "
            "12000000000 B of it kept for its owner, and a memory setting of 51539607552 B");
  // Nine tenths of the largest working set, without overflow.
  EXPECT_EQ((**serving_budgets_from(UINT64_MAX, UINT64_MAX, UINT64_MAX, true)).budgets.device_bytes,
            UINT64_MAX / 10 * 9 + UINT64_MAX % 10 * 9 / 10);
}

TEST(KernelCapabilities, SortedAndDistinct) {
  auto cpu = advertised_kernel_capabilities(protocol::Backend::kCpu);
  auto mlx = advertised_kernel_capabilities(protocol::Backend::kMlx);
  EXPECT_TRUE(std::is_sorted(mlx.begin(), mlx.end()));
  EXPECT_EQ(std::adjacent_find(mlx.begin(), mlx.end()), mlx.end());
  EXPECT_EQ(mlx.size(), cpu.size() + 9);
  EXPECT_TRUE(std::binary_search(mlx.begin(), mlx.end(), "adapter:qlora"));
}

class Reliability : public ::testing::Test {
 protected:
  fs::path root =
      fs::temp_directory_path() /
      ("qv_rel_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  platform::HostRoots roots{(root / "proc").string(), (root / "sys").string(),
                            (root / "cg").string()};
  void SetUp() override {
    fs::remove_all(root);
    unsetenv("QUORVANE_POWER");
    unsetenv("QUORVANE_FORM_FACTOR");
    unsetenv("QUORVANE_PREVENTS_IDLE_SLEEP");
  }
  void TearDown() override {
    fs::remove_all(root);
    SetUp();
  }
  void put(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

TEST_F(Reliability, ProbesAndOverrides) {
  // No battery: a server on mains.
  auto r = detect_reliability(roots);
  EXPECT_EQ(r.power, protocol::PowerState::kAc);
  EXPECT_EQ(r.form_factor, protocol::FormFactor::kServer);
  EXPECT_FALSE(r.prevents_idle_sleep);
  // A laptop running on its battery.
  put("sys/class/power_supply/BAT0/type", "Battery\n");
  put("sys/class/power_supply/AC/type", "Mains\n");
  put("sys/class/power_supply/AC/online", "0\n");
  r = detect_reliability(roots, true);
  EXPECT_EQ(r.power, protocol::PowerState::kBattery);
  EXPECT_EQ(r.form_factor, protocol::FormFactor::kLaptop);
  EXPECT_TRUE(r.prevents_idle_sleep);
  // The variables win; any other word leaves the probe's answer.
  setenv("QUORVANE_POWER", "  AC ", 1);
  setenv("QUORVANE_FORM_FACTOR", "desktop", 1);
  setenv("QUORVANE_PREVENTS_IDLE_SLEEP", "", 1);
  r = detect_reliability(roots, true);
  EXPECT_EQ(r.power, protocol::PowerState::kAc);
  EXPECT_EQ(r.form_factor, protocol::FormFactor::kDesktop);
  EXPECT_FALSE(r.prevents_idle_sleep);
  setenv("QUORVANE_POWER", "mains", 1);
  EXPECT_EQ(detect_reliability(roots).power, protocol::PowerState::kBattery);
}

TEST(Chip, FallbackName) {
  platform::HostRoots none{"/nonexistent", "/nonexistent", "/nonexistent"};
  EXPECT_EQ(detect_chip(none).rfind("Unknown (", 0), 0u);
  EXPECT_FALSE(detect_chip().empty());
}

TEST(Thermal, StatesAndFiveSecondCache) {
  EXPECT_EQ(thermal_state_of(std::nullopt), protocol::ThermalState::kNominal);
  EXPECT_EQ(thermal_state_of(69'999), protocol::ThermalState::kNominal);
  EXPECT_EQ(thermal_state_of(70'000), protocol::ThermalState::kWarm);
  EXPECT_EQ(thermal_state_of(90'000), protocol::ThermalState::kHot);
  EXPECT_EQ(thermal_state_of(120'000), protocol::ThermalState::kThrottling);
  int reads = 0;
  std::optional<int64_t> temp = 90'000;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  ThermalSampler s([&] { return ++reads, temp; }, [&] { return now; });
  EXPECT_EQ(s.current(), protocol::ThermalState::kHot);
  temp = 20'000;
  now += std::chrono::seconds(4);
  EXPECT_EQ(s.current(), protocol::ThermalState::kHot);  // cached
  EXPECT_EQ(reads, 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(s.current(), protocol::ThermalState::kNominal);
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace quorvane::node
