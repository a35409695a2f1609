#include "protocol/serving_weights.h"

#include <limits>
#include <string>

namespace quorvane::protocol {

uint32_t group_size(QuantGroup g) {
  switch (g) {
    case QuantGroup::kG32:
      return 32;
    case QuantGroup::kG64:
      return 64;
    case QuantGroup::kG128:
      return 128;
  }
  return 0;
}

std::expected<QuantGroup, ServingValueError> quant_group_from_size(uint64_t size) {
  switch (size) {
    case 32:
      return QuantGroup::kG32;
    case 64:
      return QuantGroup::kG64;
    case 128:
      return QuantGroup::kG128;
    default:
      return std::unexpected(ServingValueError{ServingValueError::Kind::kQuantGroup});
  }
}

std::string_view ServingWeightsError::message() const {
  switch (kind) {
    case Kind::kMissingExpertPrecision:
      return "the model has MoE experts but the serving weights name no expert precision";
    case Kind::kUnexpectedExpertPrecision:
      return "the serving weights name an expert precision but the model has no MoE experts";
  }
  return "serving weights do not fit the model";
}

std::expected<void, ServingWeightsError> check_serving_weights_fit(const ServingWeights& w,
                                                                   bool model_has_experts) {
  if (model_has_experts && !w.expert_precision) {
    return std::unexpected(ServingWeightsError{ServingWeightsError::Kind::kMissingExpertPrecision});
  }
  if (!model_has_experts && w.expert_precision) {
    return std::unexpected(
        ServingWeightsError{ServingWeightsError::Kind::kUnexpectedExpertPrecision});
  }
  return {};
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

using protocol::QuantGroup;

bool Codec<QuantGroup>::read(Reader& r, QuantGroup& g) {
  uint8_t tag;
  if (!r.u8(tag)) return false;
  if (tag > 2) return r.fail(ErrorKind::kBadTag, msg::bad_tag(tag));
  g = static_cast<QuantGroup>(tag);
  return true;
}

bool Codec<QuantGroup>::read_json(JsonReader& r, QuantGroup& g) {
  uint64_t size;
  if (!internal::json_uint(r, size, std::numeric_limits<uint32_t>::max(), kExpected)) return false;
  auto group = protocol::quant_group_from_size(size);
  if (!group) return r.fail(ErrorKind::kInvalidValue, std::string(group.error().message()));
  g = *group;
  return true;
}

void Codec<QuantGroup>::debug(DebugWriter& d, QuantGroup g) {
  d.text("G" + std::to_string(protocol::group_size(g)));
}

}  // namespace quorvane::wire
