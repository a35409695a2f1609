// The envelope's codec: the tag byte here, the payload through the row of
// its tag (one unit per plane, see train_msg_ops.h); moving and destroying
// a TrainMsg. Copies are in train_msg_copy.cc, comparison in
// train_msg_compare.cc.
#include "protocol/train_msg.h"

#include <string>
#include <utility>

#include "protocol/train_msg_ops.h"
#include "wire/wire.h"

namespace quorvane::protocol {

// Each variant's index matches the tag of its wrapper.
template <size_t... I>
constexpr bool tags_in_order(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, TrainMsg::variant>::kTag == I) && ...);
}
static_assert(tags_in_order(std::make_index_sequence<kTrainMsgVariantCount>{}),
              "msg:: aliases and the variant list must agree on every tag");

namespace {

constexpr const internal::TrainMsgPlane* kPlanes[] = {
    &internal::kJoinPlane,    &internal::kMeshPlane,      &internal::kAssignPlane,
    &internal::kPeerPlane,    &internal::kControlPlane,   &internal::kServingPlane,
    &internal::kSessionPlane, &internal::kPrimitivePlane, &internal::kStreamPlane,
    &internal::kLatePlane};

// The row of a tag below kTrainMsgVariantCount.
const internal::TrainMsgOps& row(size_t tag) {
  for (const internal::TrainMsgPlane* p : kPlanes) {
    if (tag < p->end) return p->rows[tag - p->first];
  }
  __builtin_unreachable();
}

}  // namespace

TrainMsg::TrainMsg(TrainMsg&&) noexcept = default;
TrainMsg& TrainMsg::operator=(TrainMsg&&) noexcept = default;
TrainMsg::~TrainMsg() = default;

std::expected<size_t, wire::Error> TrainMsg::encoded_len() const {
  return wire::checked_encoded_len(*this);
}

std::expected<std::vector<uint8_t>, wire::Error> TrainMsg::encode() const {
  return wire::encode(*this);
}

std::expected<size_t, wire::Error> TrainMsg::encode_to(std::span<uint8_t> out) const {
  auto n = encoded_len();
  if (!n) return std::unexpected(std::move(n.error()));
  if (out.size() < *n) {
    return std::unexpected(wire::make_error(wire::ErrorKind::kCustom,
                                            "output buffer of " + std::to_string(out.size()) +
                                                " bytes is shorter than the " + std::to_string(*n) +
                                                "-byte encoding"));
  }
  return wire::encode_to(*this, out.first(*n));
}

std::expected<size_t, wire::Error> TrainMsg::encode_into(std::vector<uint8_t>& out) const {
  auto n = encoded_len();
  if (!n) {
    out.clear();
    return std::unexpected(std::move(n.error()));
  }
  // Shrinking never writes; growing clears only the new tail.
  out.resize(*n);
  auto w = wire::encode_to(*this, std::span<uint8_t>(out));
  if (!w) {
    out.clear();
    return std::unexpected(std::move(w.error()));
  }
  return *w;
}

std::expected<TrainMsg, wire::Error> TrainMsg::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return std::unexpected(
        wire::make_error(wire::ErrorKind::kShortInput, std::string(wire::msg::kShortInput)));
  }
  wire::Reader r(bytes);
  // Builds only the variant the tag names (never a default of another one).
  std::expected<TrainMsg, wire::Error> out(std::in_place, msg::SafeToExit{});
  if (!wire::Codec<TrainMsg>::read(r, *out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

using protocol::TrainMsg;

void Codec<TrainMsg>::write(Sizer& s, const TrainMsg& v) {
  CheckedSizer c;
  write(c, v);
  s.raw(nullptr, c.size());
}

void Codec<TrainMsg>::write(CheckedSizer& s, const TrainMsg& v) {
  s.u8(static_cast<uint8_t>(v.index()));
  protocol::row(v.index()).checked_size(s, v);
}

void Codec<TrainMsg>::write(BufWriter& s, const TrainMsg& v) {
  s.u8(static_cast<uint8_t>(v.index()));
  protocol::row(v.index()).write(s, v);
}

// A tag above 82 is refused ("Unexpected variant tag: N") before anything
// else is read.
bool Codec<TrainMsg>::read(Reader& r, TrainMsg& v) {
  uint8_t tag;
  if (!r.u8(tag)) return false;
  if (tag >= protocol::kTrainMsgVariantCount) return r.fail(ErrorKind::kBadTag, msg::bad_tag(tag));
  return protocol::row(tag).read(r, v);
}

void Codec<TrainMsg>::debug(DebugWriter& d, const TrainMsg& v) {
  protocol::row(v.index()).debug(d, v);
}

}  // namespace quorvane::wire
