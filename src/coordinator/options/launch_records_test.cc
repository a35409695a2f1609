#include "coordinator/options/launch_records.h"

#include <gtest/gtest.h>

#include "coordinator/options/config.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace {

TEST(LaunchRecords, ReadByTheirExactNames) {
  EXPECT_EQ(wire::from_json<LaunchProfile>("\"genesis-points-only\"").value(),
            LaunchProfile::kGenesisPointsOnly);
  EXPECT_EQ(wire::from_json<LaunchProfile>("\"standard\"").value(), LaunchProfile::kStandard);
  EXPECT_FALSE(wire::from_json<LaunchProfile>("\"genesis_points_only\""));
  EXPECT_EQ(wire::from_json<GenesisBacklog>("\"close\"").value(), GenesisBacklog::kClose);
  EXPECT_FALSE(wire::from_json<GenesisBacklog>("\"Close\""));

  auto fine = wire::from_json<DatasetSelector>(R"({"FineWeb":{"train_path":"t.bin","seed":7}})");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(std::get<DatasetFineWeb>(*fine), (DatasetFineWeb{"t.bin", 7}));
  auto predictable = wire::from_json<DatasetSelector>("\"Predictable\"");
  ASSERT_TRUE(predictable);
  EXPECT_TRUE(std::holds_alternative<DatasetPredictable>(*predictable));
  EXPECT_FALSE(wire::from_json<DatasetSelector>("\"fineweb\""));
  EXPECT_EQ(wire::to_json(DatasetSelector{DatasetFineWeb{"a", 1}}),
            R"({"FineWeb":{"train_path":"a","seed":1}})");
}

}  // namespace
}  // namespace quorvane::coordinator
