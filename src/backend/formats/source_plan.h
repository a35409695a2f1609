// Safetensors source plans: where each tensor of each backend block lies in
// a model's safetensors files, so serving chunks can be cut from the files
// by byte ranges exactly as if the blocks had been built in memory.
//
//   auto tensors = parse_header(json_bytes);          // HeaderTensor list
//   auto plan = plan_source(headers, num_layers);     // L + 2 groups
//   auto tower = plan_tower(headers, "model.visual");
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/formats/shard_records.h"

namespace quorvane::backend {

struct HeaderTensor {
  std::string name;
  std::string dtype;  // "BF16", "F32", or the text as written
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // relative to the data
  uint64_t end = 0;
};

struct FileHeader {
  std::vector<HeaderTensor> tensors;  // header order
  uint64_t header_len = 0;            // N
};

// (file index, absolute offset of the tensor's data in that file).
struct TensorSite {
  size_t file = 0;
  uint64_t offset = 0;
  bool operator==(const TensorSite&) const = default;
};

struct SourcePlanError {
  struct UnsupportedDtype {
    std::string tensor, dtype;
  };
  struct TooManyElements {
    std::string tensor;
    uint64_t count = 0;
  };
  struct DimensionTooLarge {
    std::string tensor;
  };
  struct TwoFiles {
    std::string tensor;
  };
  struct Header {
    std::string_view message;  // static text
  };
  std::variant<UnsupportedDtype, TooManyElements, DimensionTooLarge, TwoFiles, Header> value;
  std::string message() const;
};

struct PlanGroup {
  std::vector<TensorLayout> layouts;  // by name, byte order
  std::vector<TensorSite> sites;
  std::vector<std::string> names;
};

struct SourcePlan {
  std::vector<PlanGroup> groups;  // L + 2
  std::string prefix;
  uint64_t planned_bytes = 0;
  uint64_t left_out = 0;
  uint64_t left_out_bytes = 0;
};

struct TowerPlan {
  std::vector<TensorLayout> layouts;
  std::vector<TensorSite> sites;
};

std::expected<std::vector<HeaderTensor>, SourcePlanError> parse_header(
    std::span<const uint8_t> json);
std::optional<size_t> group_of(std::string_view name, std::string_view prefix, uint64_t layers);
std::expected<SourcePlan, SourcePlanError> plan_source(std::span<const FileHeader> files,
                                                       uint64_t layers);
std::expected<TowerPlan, SourcePlanError> plan_tower(std::span<const FileHeader> files,
                                                     std::string_view tower_prefix);

}  // namespace quorvane::backend
