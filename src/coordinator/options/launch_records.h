// Small value types of the coordinator's launch read from option values and
// JSON: the launch profile and the training data selector of a run. Names are
// exactly as written below; any other name is an unknown variant.
//
//   auto p = wire::from_json<LaunchProfile>("\"genesis-points-only\"");
//   auto d = wire::from_json<DatasetSelector>(R"({"FineWeb":{"train_path":"t","seed":1}})");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::coordinator {

enum class LaunchProfile : uint8_t { kStandard, kGenesisPointsOnly };
constexpr auto wire_enum(LaunchProfile) {
  return wire::enumeration("LaunchProfile", wire::alt("Standard", "standard"),
                           wire::alt("GenesisPointsOnly", "genesis-points-only"));
}

// The synthetic, reproducible token stream.
struct DatasetPredictable {
  static constexpr std::string_view kName = "Predictable";
  static constexpr auto kFields = wire::fields();
  bool operator==(const DatasetPredictable&) const = default;
};

// FineWeb tokens from a training shard, with the shuffle seed.
struct DatasetFineWeb {
  std::string train_path;
  uint64_t seed = 0;
  static constexpr std::string_view kName = "FineWeb";
  static constexpr auto kFields =
      wire::fields(wire::field("train_path", &DatasetFineWeb::train_path),
                   wire::field("seed", &DatasetFineWeb::seed));
  bool operator==(const DatasetFineWeb&) const = default;
};

// Externally tagged: "Predictable" or {"FineWeb": {...}}.
struct DatasetSelector : std::variant<DatasetPredictable, DatasetFineWeb> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "DatasetSelector", wire::alt("Predictable", "Predictable"), wire::alt("FineWeb", "FineWeb"));
};

}  // namespace quorvane::coordinator
