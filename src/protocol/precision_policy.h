// How the training stage computes one client-driven training step: the
// arithmetic precision of a matrix product (`TrainingPrecision`), which
// matrix-multiplication implementation it uses (`MatmulPolicy`) and how the
// backward pass of RMS normalisation runs (`RmsNormBackwardPolicy`). Which
// kernel each value selects is the training stage's business; these types
// fix only the values, their encodings and their defaults.
//
//   TrainingPrecision p = *wire::from_json<TrainingPrecision>(R"("fp8_e4m3")");
//   RmsNormBackwardPolicy r = RmsNormFusedGamma{8};   // binary 01 08 00 00 00
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

// One tag byte; JSON a lower-case string (or {"f32": null}). Default `kF32`.
enum class TrainingPrecision : uint8_t { kF32, kBf16, kFp8E4m3 };
constexpr auto wire_enum(TrainingPrecision) {
  return wire::enumeration("TrainingPrecision", wire::alt("F32", "f32"), wire::alt("Bf16", "bf16"),
                           wire::alt("Fp8E4m3", "fp8_e4m3"));
}

// One tag byte; JSON a lower-case string. Default `kAuto`: the stage chooses.
enum class MatmulPolicy : uint8_t { kReference, kRegisterBlocked, kWmmaBf16, kCublasLt, kAuto };
constexpr auto wire_enum(MatmulPolicy) {
  return wire::enumeration("MatmulPolicy", wire::alt("Reference", "reference"),
                           wire::alt("RegisterBlocked", "register_blocked"),
                           wire::alt("WmmaBf16", "wmma_bf16"), wire::alt("CublasLt", "cublas_lt"),
                           wire::alt("Auto", "auto"));
}

// The scale (gamma) gradient is computed apart from the rest.
struct RmsNormSeparate {
  static constexpr std::string_view kName = "Separate";
  static constexpr auto kFields = wire::fields();
  bool operator==(const RmsNormSeparate&) const = default;
};

// The scale gradient is fused into the backward computation, over at most
// `max_blocks` blocks.
struct RmsNormFusedGamma {
  uint32_t max_blocks = 0;
  static constexpr std::string_view kName = "FusedGamma";
  static constexpr auto kFields =
      wire::fields(wire::field("max_blocks", &RmsNormFusedGamma::max_blocks));
  bool operator==(const RmsNormFusedGamma&) const = default;
};

// One tag byte, then `max_blocks` (u32) for FusedGamma. JSON is an object
// tagged by "kind": {"kind": "separate"} or {"kind": "fused_gamma",
// "max_blocks": 8}; a bare string is refused. Default `Separate`.
struct RmsNormBackwardPolicy : std::variant<RmsNormSeparate, RmsNormFusedGamma> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("RmsNormBackwardPolicy", wire::alt("Separate", "separate"),
                        wire::alt("FusedGamma", "fused_gamma"))
          .internally_tagged("kind");
  bool operator==(const RmsNormBackwardPolicy&) const = default;
};

}  // namespace quorvane::protocol
