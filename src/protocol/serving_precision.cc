#include "protocol/serving_precision.h"

namespace quorvane::protocol {

std::string_view ServingValueError::message() const {
  switch (kind) {
    case Kind::kPrecision:
      return "unknown serving precision (want int4, int8 or bf16)";
    case Kind::kKvDtype:
      return "unknown KV dtype (want f32, f16, bf16 or int8)";
    case Kind::kQuantGroup:
      return "unsupported quant group (want 32, 64 or 128)";
  }
  return "unknown serving value";
}

std::string_view to_string(ServingPrecision p) {
  return wire_enum(p).alts.at(static_cast<size_t>(p)).json;
}

std::string_view to_string(KvDtype d) { return wire_enum(d).alts.at(static_cast<size_t>(d)).json; }

std::expected<ServingPrecision, ServingValueError> serving_precision_from_str(
    std::string_view text) {
  constexpr auto kInfo = wire_enum(ServingPrecision{});
  for (size_t i = 0; i < kInfo.size(); ++i) {
    if (kInfo.alts[i].json == text) return static_cast<ServingPrecision>(i);
  }
  return std::unexpected(ServingValueError{ServingValueError::Kind::kPrecision});
}

}  // namespace quorvane::protocol
