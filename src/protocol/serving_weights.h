// ServingWeights: the precision in which a served model's weights are held —
// dense precision, mixture-of-experts precision where the model has experts,
// and the quantisation group (`QuantGroup`: 32, 64 or 128).
//
// Binary: precision tag, optional expert precision (0, or 1 and the tag),
// group tag: 3 or 4 bytes. JSON: {"precision":"int4","expert_precision":null,
// "quant_group":64}; the group is a number and only 32, 64 and 128 are read.
//
//   if (auto fit = check_serving_weights_fit(w, arch_has_experts); !fit)
//     refuse(fit.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/serving_precision.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// Quantisation group size; binary tag 0-2, JSON the number.
enum class QuantGroup : uint8_t { kG32, kG64, kG128 };

// 32, 64 or 128.
uint32_t group_size(QuantGroup g);
// The group of that size, or ServingValueError kQuantGroup.
std::expected<QuantGroup, ServingValueError> quant_group_from_size(uint64_t size);

struct ServingWeights {
  ServingPrecision precision = ServingPrecision::kBf16;
  // Present exactly when the model has mixture-of-experts layers.
  std::optional<ServingPrecision> expert_precision;
  QuantGroup quant_group = QuantGroup::kG64;

  static constexpr std::string_view kName = "ServingWeights";
  static constexpr auto kFields =
      wire::fields(wire::field("precision", &ServingWeights::precision),
                   wire::field("expert_precision", &ServingWeights::expert_precision),
                   wire::field("quant_group", &ServingWeights::quant_group));
  bool operator==(const ServingWeights&) const = default;
};

// The two ways serving weights can disagree with a model.
struct ServingWeightsError {
  enum class Kind : uint8_t {
    // "the model has MoE experts but the serving weights name no expert precision"
    kMissingExpertPrecision,
    // "the serving weights name an expert precision but the model has no MoE experts"
    kUnexpectedExpertPrecision,
  };
  Kind kind = Kind::kMissingExpertPrecision;

  std::string_view message() const;
  bool operator==(const ServingWeightsError&) const = default;
};

// Weights fit a model exactly when they name an expert precision if and only
// if the model has mixture-of-experts layers.
std::expected<void, ServingWeightsError> check_serving_weights_fit(const ServingWeights& w,
                                                                   bool model_has_experts);

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <>
struct Codec<protocol::QuantGroup> {
  static constexpr std::string_view kExpected = "u32";
  template <class S>
  static void write(S& s, protocol::QuantGroup g) {
    s.u8(static_cast<uint8_t>(g));
  }
  static bool read(Reader& r, protocol::QuantGroup& g);
  static void write_json(JsonWriter& w, protocol::QuantGroup g) { w.u64(protocol::group_size(g)); }
  static bool read_json(JsonReader& r, protocol::QuantGroup& g);
  static void debug(DebugWriter& d, protocol::QuantGroup g);
};

}  // namespace quorvane::wire
