// The per-variant functions of the envelope's codec, one table row per tag.
// Only the units that make the rows (one per plane: train_msg_join.cc,
// _mesh, _assign, _peer, _control, _serving, _session, _primitive, _stream,
// _late) and the codec itself (train_msg.cc) include this; everyone else
// uses train_msg.h.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "protocol/train_msg.h"
#include "wire/wire.h"

namespace quorvane::protocol::internal {

struct TrainMsgOps {
  // Makes the variant of this tag (and no other) and reads its payload.
  bool (*read)(wire::Reader&, TrainMsg&);
  // The length pass (the unchecked wire::Sizer counts the same bytes).
  void (*checked_size)(wire::CheckedSizer&, const TrainMsg&);
  void (*write)(wire::BufWriter&, const TrainMsg&);
  // "Name(payload)", the variant's Debug name around its payload.
  void (*debug)(wire::DebugWriter&, const TrainMsg&);
};

// The rows of the tags [first, end) of one plane, each plane in its own
// unit, so the payload codecs are instantiated once, in units of bounded
// size that compile in parallel.
struct TrainMsgPlane {
  size_t first;
  size_t end;
  const TrainMsgOps* rows;
};
extern const TrainMsgPlane kJoinPlane;       // 0-1: join offer and heartbeat
extern const TrainMsgPlane kMeshPlane;       // 2: mesh assignment
extern const TrainMsgPlane kAssignPlane;     // 3-5: assignment answers, session hand-shake
extern const TrainMsgPlane kPeerPlane;       // 6-10: tensors and routes between peers
extern const TrainMsgPlane kControlPlane;    // 11-26: stage hand-off, stops, draining, checks
extern const TrainMsgPlane kServingPlane;    // 27-38: inference, adapters, held models
extern const TrainMsgPlane kSessionPlane;    // 39-43: client hello and sessions
extern const TrainMsgPlane kPrimitivePlane;  // 44-49: session close and primitives
extern const TrainMsgPlane kStreamPlane;     // 50-66: train streams, metrics, publishing
extern const TrainMsgPlane kLatePlane;       // 67-82: later control and refusals

template <size_t I>
using TrainMsgPayload = decltype(std::variant_alternative_t<I, TrainMsg::variant>::payload);

template <size_t I>
bool read_variant(wire::Reader& r, TrainMsg& m) {
  return wire::Codec<TrainMsgPayload<I>>::read(r, m.emplace<I>().payload);
}

template <size_t I, class S>
void write_variant(S& s, const TrainMsg& m) {
  wire::Codec<TrainMsgPayload<I>>::write(s, std::get<I>(m).payload);
}

template <size_t I>
void debug_variant(wire::DebugWriter& d, const TrainMsg& m) {
  using V = std::variant_alternative_t<I, TrainMsg::variant>;
  d.begin_tuple(TrainMsg::kVariants.alts[I].debug);
  d.item();
  wire::internal::debug_field_value(d, std::get<0>(V::kFields), std::get<I>(m).payload);
  d.end();
}

template <size_t First, size_t... I>
constexpr std::array<TrainMsgOps, sizeof...(I)> make_rows(std::index_sequence<I...>) {
  return {TrainMsgOps{&read_variant<First + I>, &write_variant<First + I, wire::CheckedSizer>,
                      &write_variant<First + I, wire::BufWriter>, &debug_variant<First + I>}...};
}

template <size_t First, size_t End>
constexpr std::array<TrainMsgOps, End - First> make_rows() {
  return make_rows<First>(std::make_index_sequence<End - First>{});
}

}  // namespace quorvane::protocol::internal
