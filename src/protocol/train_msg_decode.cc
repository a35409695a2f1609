#include "protocol/train_msg.h"

#include <array>
#include <optional>
#include <utility>

#include "wire/wire.h"

namespace quorvane::protocol {

namespace {

using PayloadReader = bool (*)(wire::Reader&, std::optional<TrainMsg>&);

// Builds only the variant the tag names (never a default of another one)
// and reads its payload into it.
template <size_t I>
bool read_payload(wire::Reader& r, std::optional<TrainMsg>& out) {
  out.emplace(std::in_place_index<I>);
  return wire::read(r, std::get<I>(*out).payload);
}

template <size_t... I>
constexpr std::array<PayloadReader, sizeof...(I)> payload_readers(std::index_sequence<I...>) {
  return {&read_payload<I>...};
}

constexpr auto kPayloadReaders = payload_readers(std::make_index_sequence<kTrainMsgVariantCount>{});

}  // namespace

std::expected<TrainMsg, wire::Error> TrainMsg::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return std::unexpected(
        wire::make_error(wire::ErrorKind::kShortInput, std::string(wire::msg::kShortInput)));
  }
  const uint8_t tag = bytes[0];
  if (tag >= kTrainMsgVariantCount) {
    return std::unexpected(wire::make_error(wire::ErrorKind::kBadTag, wire::msg::bad_tag(tag)));
  }
  wire::Reader r(bytes.subspan(1));
  std::optional<TrainMsg> out;
  if (!kPayloadReaders[tag](r, out) || !r.finish()) return std::unexpected(r.take_error());
  return std::move(*out);
}

}  // namespace quorvane::protocol
