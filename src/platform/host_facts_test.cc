#include "platform/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

class HostTree : public ::testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() /
                  ("qv_host_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  HostRoots roots{(root / "proc").string(), (root / "sys").string(), (root / "cg").string()};
  void SetUp() override { fs::remove_all(root); }
  void TearDown() override { fs::remove_all(root); }
  void put(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

TEST_F(HostTree, MissingTreeGivesUnknowns) {
  EXPECT_EQ(cpu_brand(roots), "");
  EXPECT_EQ(physical_memory_bytes(roots), 0u);
  EXPECT_EQ(resident_bytes(roots), 0u);
  EXPECT_FALSE(power_supply(roots).has_battery);
  EXPECT_FALSE(power_supply(roots).mains_online);
  EXPECT_FALSE(hottest_thermal_zone(roots));
}

TEST_F(HostTree, BrandAndMemoryWithCgroupLimit) {
  put("proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC 7B13 \nprocessor\t: 1\n");
  put("proc/meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n");
  put("proc/self/status", "Name: x\nVmRSS:\t    2048 kB\n");
  EXPECT_EQ(cpu_brand(roots), "AMD EPYC 7B13");
  EXPECT_EQ(physical_memory_bytes(roots), 16384u * 1024);
  EXPECT_EQ(resident_bytes(roots), 2048u * 1024);
  // A limit on an ancestor group lowers the figure; "max" does not.
  put("proc/self/cgroup", "0::/user.slice/app.scope\n");
  put("cg/user.slice/app.scope/memory.max", "max\n");
  put("cg/user.slice/memory.max", "8388608\n");
  EXPECT_EQ(physical_memory_bytes(roots), 8388608u);
  // A limit above the machine's memory changes nothing.
  put("cg/user.slice/memory.max", "99999999999\n");
  EXPECT_EQ(physical_memory_bytes(roots), 16384u * 1024);
}

TEST_F(HostTree, PowerSuppliesAndThermalZones) {
  put("sys/class/power_supply/BAT0/type", "Battery\n");
  put("sys/class/power_supply/AC/type", "Mains\n");
  put("sys/class/power_supply/AC/online", "0\n");
  put("sys/class/thermal/thermal_zone0/temp", "45000\n");
  put("sys/class/thermal/thermal_zone1/temp", "91000\n");
  put("sys/class/thermal/cooling_device0/temp", "99000\n");
  auto p = power_supply(roots);
  EXPECT_TRUE(p.has_battery);
  EXPECT_EQ(p.mains_online, false);
  EXPECT_EQ(hottest_thermal_zone(roots), 91000);
}

TEST(HostFacts, ThisMachineReadsSomething) {
  EXPECT_GT(physical_memory_bytes(), 0u);
  EXPECT_GT(resident_bytes(), 0u);
}

}  // namespace
}  // namespace quorvane::platform
