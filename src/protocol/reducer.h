// How the replicas of a stage combine their training state at an averaging
// round. It is the `reducer` field of OptimizerConfig and travels with it.
//
// Binary: a tag byte, then the variant's floats (1, 9 or 5 bytes). JSON:
// "sparta", {"diloco": {"outer_lr": 0.7, "outer_momentum": 0.9}} or
// {"trimmed_mean": {"trim_frac": 0.1}}; the field object may also be an array
// of the values in order.
//
//   ReducerSpec r = ReducerSpec::diloco(0.7f, 0.9f);
//   auto bytes = *wire::encode(r);   // 01, 0.7f, 0.9f
#pragma once

#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

// The plain average of the replicas' values.
struct ReducerSparta {
  static constexpr std::string_view kName = "Sparta";
  static constexpr auto kFields = wire::fields();
  bool operator==(const ReducerSparta&) const = default;
};

// The DiLoCo outer optimiser: learning rate and Nesterov momentum of the
// outer step. outer_lr 1 with outer_momentum 0 reduces to the plain average.
struct ReducerDiLoCo {
  float outer_lr = 0;
  float outer_momentum = 0;
  static constexpr std::string_view kName = "DiLoCo";
  static constexpr auto kFields =
      wire::fields(wire::field("outer_lr", &ReducerDiLoCo::outer_lr),
                   wire::field("outer_momentum", &ReducerDiLoCo::outer_momentum));
  bool operator==(const ReducerDiLoCo&) const = default;
};

// Per coordinate, the highest and lowest `trim_frac` of the replicas' values
// are dropped before averaging. The value is carried as sent; the reducer
// clamps it where it runs (see effective_trim_frac).
struct ReducerTrimmedMean {
  float trim_frac = 0;
  static constexpr std::string_view kName = "TrimmedMean";
  static constexpr auto kFields =
      wire::fields(wire::field("trim_frac", &ReducerTrimmedMean::trim_frac));
  bool operator==(const ReducerTrimmedMean&) const = default;
};

struct ReducerSpec : std::variant<ReducerSparta, ReducerDiLoCo, ReducerTrimmedMean> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("ReducerSpec", wire::alt("Sparta", "sparta"), wire::alt("DiLoCo", "diloco"),
                        wire::alt("TrimmedMean", "trimmed_mean"));

  static ReducerSpec sparta() { return ReducerSparta{}; }
  static ReducerSpec diloco(float outer_lr, float outer_momentum) {
    return ReducerDiLoCo{outer_lr, outer_momentum};
  }
  static ReducerSpec trimmed_mean(float trim_frac) { return ReducerTrimmedMean{trim_frac}; }
  bool operator==(const ReducerSpec&) const = default;
};

// The trim fraction a reducer applies: `trim_frac` clamped to [0, 0.49]; a
// non-finite value counts as 0.49, a negative one as 0.
float effective_trim_frac(float trim_frac);

}  // namespace quorvane::protocol
