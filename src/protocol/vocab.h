// The node and tensor vocabulary: small closed enumerations that name what a
// node is and how it is doing, and what element type a tensor has. Each is
// one byte in the binary encoding (its tag) and a lower-case string in JSON;
// `ComputeDomain::BlackwellNvl` also carries its width.
#pragma once

#include <cstdint>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

// The element type of a tensor's bytes.
enum class TensorDtype : uint8_t { kBf16, kFp16, kFp32 };
constexpr auto wire_enum(TensorDtype) {
  return wire::enumeration("TensorDtype", wire::alt("Bf16", "bf16"), wire::alt("Fp16", "fp16"),
                           wire::alt("Fp32", "fp32"));
}
// Bytes per element: 2, 2 or 4.
constexpr size_t element_size(TensorDtype d) { return d == TensorDtype::kFp32 ? 4 : 2; }

// The node's power source.
enum class PowerState : uint8_t { kAc, kBattery };
constexpr auto wire_enum(PowerState) {
  return wire::enumeration("PowerState", wire::alt("Ac", "ac"), wire::alt("Battery", "battery"));
}

// The kind of machine.
enum class FormFactor : uint8_t { kLaptop, kDesktop, kServer };
constexpr auto wire_enum(FormFactor) {
  return wire::enumeration("FormFactor", wire::alt("Laptop", "laptop"),
                           wire::alt("Desktop", "desktop"), wire::alt("Server", "server"));
}

// The node's thermal condition, coolest first.
enum class ThermalState : uint8_t { kNominal, kWarm, kHot, kThrottling };
constexpr auto wire_enum(ThermalState) {
  return wire::enumeration("ThermalState", wire::alt("Nominal", "nominal"), wire::alt("Warm", "warm"),
                           wire::alt("Hot", "hot"), wire::alt("Throttling", "throttling"));
}

// The width of a Blackwell NVLink domain.
enum class NvlWidth : uint8_t { kX1, kX2, kX4, kX8 };
constexpr auto wire_enum(NvlWidth) {
  return wire::enumeration("NvlWidth", wire::alt("X1", "x1"), wire::alt("X2", "x2"),
                           wire::alt("X4", "x4"), wire::alt("X8", "x8"));
}

// The role the coordinator gives a node in an assignment. It travels in
// the binary encoding only.
enum class NodeRole : uint8_t { kStage, kInferStage, kRlActor, kRlLearner };
constexpr auto wire_enum(NodeRole) {
  return wire::enumeration("NodeRole", wire::alt("Stage", "stage"),
                           wire::alt("InferStage", "infer_stage"), wire::alt("RlActor", "rl_actor"),
                           wire::alt("RlLearner", "rl_learner"));
}

struct ComputeDomainMac {
  static constexpr std::string_view kName = "Mac";
  static constexpr auto kFields = wire::fields();
  bool operator==(const ComputeDomainMac&) const = default;
};
struct ComputeDomainHopper {
  static constexpr std::string_view kName = "Hopper";
  static constexpr auto kFields = wire::fields();
  bool operator==(const ComputeDomainHopper&) const = default;
};

// The class of accelerator domain a node offers: "mac", "hopper" or
// {"blackwell_nvl": "x4"}; binary 00, 01, or 02 and the width's tag.
struct ComputeDomain : std::variant<ComputeDomainMac, ComputeDomainHopper, NvlWidth> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("ComputeDomain", wire::alt("Mac", "mac"), wire::alt("Hopper", "hopper"),
                        wire::alt("BlackwellNvl", "blackwell_nvl"));

  static ComputeDomain mac() { return ComputeDomainMac{}; }
  static ComputeDomain hopper() { return ComputeDomainHopper{}; }
  static ComputeDomain blackwell_nvl(NvlWidth w) { return w; }
  bool operator==(const ComputeDomain&) const = default;
};

}  // namespace quorvane::protocol
