#include "attestation/platform_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace quorvane::attestation {
namespace {

// A Mac's facts, as the macOS layer would report them.
class FixedFacts final : public PlatformFacts {
 public:
  FixedFacts(std::optional<std::string> brand, IntegrityFlags flags)
      : brand_(std::move(brand)), flags_(flags) {}
  std::optional<std::string> cpu_brand_string() const override { return brand_; }
  IntegrityFlags integrity() const override { return flags_; }

 private:
  std::optional<std::string> brand_;
  IntegrityFlags flags_;
};

TEST(PlatformFacts, LinuxReadsTheModelNameLine) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv-facts-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Row {
    const char* contents;
    std::optional<std::string> brand;
    bool apple;
  };
  const Row rows[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
       "model name\t: ignored\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz", false},
      {"model name   :   Apple M2 Pro  \n", "Apple M2 Pro", true},
      {"processor : 0\nBogoMIPS : 48.00\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& row : rows) {
    const auto path = dir / "cpuinfo";
    std::ofstream(path) << row.contents;
    LinuxPlatformFacts facts(path);
    EXPECT_EQ(facts.cpu_brand_string(), row.brand);
    const Measurement m = measure(facts);
    EXPECT_FALSE(m.sip || m.secure_boot || m.ssv);
    EXPECT_EQ(m.chip_family.has_value(), row.apple);
  }
  EXPECT_FALSE(LinuxPlatformFacts(dir / "missing").cpu_brand_string());
  std::filesystem::remove_all(dir);
}

TEST(PlatformFacts, MeasurementFromTheFacts) {
  const Measurement m = measure(FixedFacts("Apple M4 Max", {true, true, true}));
  EXPECT_TRUE(m.sip && m.secure_boot && m.ssv);
  EXPECT_EQ(m.chip_family, (protocol::ChipFamily{protocol::ChipApple{
                               protocol::ChipGeneration::kM4, protocol::ChipVariant::kMax}}));
  EXPECT_FALSE(measure(FixedFacts(std::nullopt, {})).chip_family);
}

}  // namespace
}  // namespace quorvane::attestation
