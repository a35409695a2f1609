// The writing side of the envelope (length pass and encoder), apart from
// the reader so that the two large instantiations compile in parallel.
#include "protocol/train_msg.h"

#include <utility>

#include "wire/wire.h"

namespace quorvane::protocol {

// Each variant's index matches the tag of its wrapper.
template <size_t... I>
constexpr bool tags_in_order(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, TrainMsg::variant>::kTag == I) && ...);
}
static_assert(tags_in_order(std::make_index_sequence<kTrainMsgVariantCount>{}),
              "msg:: aliases and the variant list must agree on every tag");

std::expected<size_t, wire::Error> TrainMsg::encoded_len() const {
  return wire::checked_encoded_len(*this);
}

std::expected<std::vector<uint8_t>, wire::Error> TrainMsg::encode() const {
  return wire::encode(*this);
}

}  // namespace quorvane::protocol
