// ExecutionConfig: how a stage executes across devices. It travels in the
// binary encoding only (4 bytes, inside assignments).
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

struct ExecutionConfig {
  // Shards over which context-parallel attention splits a sequence.
  uint32_t context_parallel_shards = 0;

  static constexpr std::string_view kName = "ExecutionConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("context_parallel_shards", &ExecutionConfig::context_parallel_shards));
  bool operator==(const ExecutionConfig&) const = default;
};

}  // namespace quorvane::protocol
