// What the link needs of the one message type it carries, and the encoded
// frame that travels through a link's outgoing queue.
//
// The link is written once for any message type M declared through the wire
// layer (a variant enum whose index is the wire tag). LinkTraits<M> answers
// the per-message questions of the queues and the meter; specialise it next
// to the envelope to route tensor kinds to the bulk lane:
//
//   template <> struct LinkTraits<TrainMsg> : DefaultLinkTraits<TrainMsg> {
//     static Lane lane(const TrainMsg& m) { ... }
//   };
//   auto frame = encode_frame(msg);   // std::expected<Frame, wire::Error>
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "wire/wire.h"

namespace quorvane::transport {

// Which of a coordinator connection's lanes a message travels on.
enum class Lane : uint8_t { kControl, kBulk };

// The byte-count class a relayed frame is metered under.
enum class RelayClass : uint8_t { kInferActivation, kInferToken, kMicrobatch, kGradient, kOther };

// Defaults: every message is control traffic of class kOther, named by its
// variant's JSON name, and clears no flag after it is written.
template <class M>
struct DefaultLinkTraits {
  static std::string_view tag_name(const M& m) {
    if constexpr (requires {
                    M::kVariants;
                    m.index();
                  }) {
      return M::kVariants.alts[m.index()].json;
    } else {
      return M::kName;
    }
  }
  static Lane lane(const M&) { return Lane::kControl; }
  static RelayClass relay_class(const M&) { return RelayClass::kOther; }
  // Whether writing this message ends the connection's in-flight tokenizer
  // chunk (a chunk that carries no refusal).
  static bool releases_chunk_flag(const M&) { return false; }
};

template <class M>
struct LinkTraits : DefaultLinkTraits<M> {};

// One encoded message on its way to the socket, with what the writer needs
// to know about it after encoding.
struct Frame {
  std::vector<uint8_t> bytes;  // exactly the message's binary encoding
  std::string_view tag;        // the message's tag name, for logs
  RelayClass relay_class = RelayClass::kOther;
  bool releases_chunk_flag = false;
};

// Encodes `m` once into its frame; fails where the wire encoder fails (NaN,
// over-long sequence).
template <class M>
std::expected<Frame, wire::Error> encode_frame(const M& m) {
  auto bytes = wire::encode(m);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  using T = LinkTraits<M>;
  return Frame{std::move(*bytes), T::tag_name(m), T::relay_class(m), T::releases_chunk_flag(m)};
}

// Logs a message that could not be encoded where no sender can be told: the
// error event "encode TrainMsg: frame dropped, the connection stays up".
void log_encode_failure(std::string_view tag, const wire::Error& error);

}  // namespace quorvane::transport

namespace quorvane::protocol {
struct TrainMsg;
}  // namespace quorvane::protocol

namespace quorvane::transport {

// The system's envelope: its lane follows the envelope's one lane table
// (protocol/train_msg_lane.h), tensor kinds are metered by class, and a
// served tokenizer chunk ends the connection's in-flight chunk. Declared
// here, beside the template, so every user of the link sees the same traits;
// defined in train_msg_traits.cc.
template <>
struct LinkTraits<protocol::TrainMsg> {
  static std::string_view tag_name(const protocol::TrainMsg& m);
  static Lane lane(const protocol::TrainMsg& m);
  static RelayClass relay_class(const protocol::TrainMsg& m);
  static bool releases_chunk_flag(const protocol::TrainMsg& m);
};

}  // namespace quorvane::transport
