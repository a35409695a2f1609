// TrainMsg: the one message of the control plane and the peer plane. Every
// binary WebSocket message between a node, the coordinator and a client, and
// every peer frame between nodes, is one encoded TrainMsg: a tag byte naming
// the variant (0 to 82), then the variant's payload record in the binary
// encoding, with no length prefix and no trailer.
//
//   TrainMsg m = msg::UpdateDrain{{true}};
//   auto bytes = m.encode();               // 81, 1
//   auto back = TrainMsg::decode(*bytes);  // or "Unexpected variant tag: 83", ...
//   m.tag();                               // "update_drain"
//   *m.encoded_len();                      // 2, without encoding
//   wire::debug(m);                        // "UpdateDrain(UpdateDrain { on: true })"
//
// Variants that share a payload type (Microbatch and Gradient both carry a
// TensorEnvelope) are kept apart by their wrapper types msg::Microbatch and
// msg::Gradient; every variant has its own wrapper, TrainMsgVariant<tag,
// payload>, whose one member is `payload`. Copying a TrainMsg copies every
// payload whole: a copy shares nothing with its source.
//
// The envelope's codec is compiled once, out of line (train_msg*.cc): every
// wire:: call on a TrainMsg (encode, decode, encoded_len, debug) goes through
// the Codec<TrainMsg> declared below instead of instantiating the readers and
// writers of all 83 payloads in the caller. Copies, moves, comparison and
// destruction are out of line for the same reason. The envelope travels in
// the binary form only: it has no JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/adapter_messages.h"
#include "protocol/client_hello.h"
#include "protocol/client_log_metrics.h"
#include "protocol/heartbeat.h"
#include "protocol/hold_messages.h"
#include "protocol/infer_messages.h"
#include "protocol/infer_request.h"
#include "protocol/join_offer.h"
#include "protocol/join_refusals.h"
#include "protocol/mesh_assign.h"
#include "protocol/message_tags.h"
#include "protocol/node_control.h"
#include "protocol/node_control_handoff.h"
#include "protocol/primitive_call.h"
#include "protocol/primitive_messages.h"
#include "protocol/primitive_reply.h"
#include "protocol/protocol_version.h"
#include "protocol/publish_messages.h"
#include "protocol/publish_requests.h"
#include "protocol/save_identity.h"
#include "protocol/serving_beat.h"
#include "protocol/session_error.h"
#include "protocol/session_messages.h"
#include "protocol/tensor_envelope.h"
#include "protocol/tokenizer_transfer.h"
#include "protocol/train_stream_messages.h"
#include "wire/codec.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::protocol {

// One variant of TrainMsg: the payload under the variant's own type, so that
// variants sharing a payload type stay distinct. It stands for its payload
// in every form.
template <size_t Tag, class P>
struct TrainMsgVariant {
  P payload;

  static constexpr size_t kTag = Tag;
  static constexpr std::string_view kName = kMessageVariantNames[Tag];
  static constexpr bool kTransparent = true;
  static constexpr auto kFields = wire::fields(wire::field("payload", &TrainMsgVariant::payload));
  bool operator==(const TrainMsgVariant&) const = default;
};

// The variants by name, e.g. msg::Microbatch{envelope}.
namespace msg {
using TrainJoinOffer = TrainMsgVariant<0, protocol::TrainJoinOffer>;
using TrainHeartbeat = TrainMsgVariant<1, protocol::TrainHeartbeat>;
using MeshAssign = TrainMsgVariant<2, protocol::MeshAssign>;
using MeshAssignAck = TrainMsgVariant<3, protocol::MeshAssignAck>;
using SlotRejected = TrainMsgVariant<4, protocol::SlotRejected>;
using SessionHandshake = TrainMsgVariant<5, protocol::SessionHandshake>;
using Microbatch = TrainMsgVariant<6, protocol::TensorEnvelope>;
using Gradient = TrainMsgVariant<7, protocol::TensorEnvelope>;
using ReplicaSync = TrainMsgVariant<8, protocol::ReplicaSyncEnvelope>;
using TieWeight = TrainMsgVariant<9, protocol::TieWeightEnvelope>;
using PeerRouteReport = TrainMsgVariant<10, protocol::PeerRouteReport>;
using StageHandoff = TrainMsgVariant<11, protocol::StageHandoff>;
using JobStop = TrainMsgVariant<12, protocol::JobStop>;
using CoordinatorDraining = TrainMsgVariant<13, protocol::CoordinatorDraining>;
using EnterDrain = TrainMsgVariant<14, protocol::EnterDrain>;
using SafeToExit = TrainMsgVariant<15, protocol::SafeToExit>;
using UpgradeAvailable = TrainMsgVariant<16, protocol::UpgradeAvailable>;
using TrainJoinPaced = TrainMsgVariant<17, protocol::JoinQueueState>;
using JoinRejected = TrainMsgVariant<18, protocol::JoinRejected>;
using VersionReject = TrainMsgVariant<19, protocol::VersionReject>;
using BackendReject = TrainMsgVariant<20, protocol::BackendReject>;
using ReachChallenge = TrainMsgVariant<21, protocol::ReachChallenge>;
using ReachResponse = TrainMsgVariant<22, protocol::ReachResponse>;
using AttestChallenge = TrainMsgVariant<23, protocol::AttestChallenge>;
using AttestResponse = TrainMsgVariant<24, protocol::AttestResponse>;
using ThresholdReleaseRequest = TrainMsgVariant<25, protocol::ThresholdReleaseRequest>;
using ThresholdReleaseReply = TrainMsgVariant<26, protocol::ThresholdReleaseReply>;
using InferRequest = TrainMsgVariant<27, protocol::InferRequest>;
using InferDecodeSetup = TrainMsgVariant<28, protocol::InferDecodeSetup>;
using InferActivation = TrainMsgVariant<29, protocol::InferActivation>;
using InferActivationBatch = TrainMsgVariant<30, protocol::InferActivationBatch>;
using InferToken = TrainMsgVariant<31, protocol::InferToken>;
using InferTokenBatch = TrainMsgVariant<32, protocol::InferTokenBatch>;
using InferResult = TrainMsgVariant<33, protocol::InferResult>;
using InferStreamChunk = TrainMsgVariant<34, protocol::InferStreamChunk>;
using InferCancel = TrainMsgVariant<35, protocol::InferCancel>;
using RegisterAdapter = TrainMsgVariant<36, protocol::RegisterAdapter>;
using HoldModel = TrainMsgVariant<37, protocol::HoldModel>;
using HoldModelStatus = TrainMsgVariant<38, protocol::HoldModelStatus>;
using ClientHello = TrainMsgVariant<39, protocol::ClientHello>;
using ClientWelcome = TrainMsgVariant<40, protocol::ClientWelcome>;
using SessionOpen = TrainMsgVariant<41, protocol::SessionOpen>;
using SessionReady = TrainMsgVariant<42, protocol::SessionReady>;
using SessionError = TrainMsgVariant<43, protocol::SessionError>;
using SessionClose = TrainMsgVariant<44, protocol::SessionClose>;
using Primitive = TrainMsgVariant<45, protocol::PrimitiveCall>;
using PrimitiveBatch = TrainMsgVariant<46, protocol::PrimitiveBatch>;
using PrimitiveBatchAccepted = TrainMsgVariant<47, protocol::PrimitiveBatchAccepted>;
using PrimitiveBatchRelease = TrainMsgVariant<48, protocol::PrimitiveBatchRelease>;
using PrimitiveResult = TrainMsgVariant<49, protocol::PrimitiveReply>;
using TrainStreamOpen = TrainMsgVariant<50, protocol::TrainStreamOpen>;
using TrainStreamBatch = TrainMsgVariant<51, protocol::TrainStreamBatch>;
using TrainStreamPrepared = TrainMsgVariant<52, protocol::TrainStreamPrepared>;
using TrainStreamDecision = TrainMsgVariant<53, protocol::TrainStreamDecision>;
using TrainStreamApplied = TrainMsgVariant<54, protocol::TrainStreamApplied>;
using TrainStreamProgress = TrainMsgVariant<55, protocol::TrainStreamProgress>;
using TrainStreamClose = TrainMsgVariant<56, protocol::TrainStreamClose>;
using ClientLogMetrics = TrainMsgVariant<57, protocol::ClientLogMetrics>;
using PublishModel = TrainMsgVariant<58, protocol::PublishModel>;
using PublishAck = TrainMsgVariant<59, protocol::PublishAck>;
using PublishEnv = TrainMsgVariant<60, protocol::PublishEnv>;
using PublishEnvAck = TrainMsgVariant<61, protocol::PublishEnvAck>;
using DeprecateEnv = TrainMsgVariant<62, protocol::DeprecateEnv>;
using DeprecateEnvAck = TrainMsgVariant<63, protocol::DeprecateEnvAck>;
using PrimitiveBatchAbort = TrainMsgVariant<64, protocol::PrimitiveBatchAbort>;
using SessionClosed = TrainMsgVariant<65, protocol::SessionClosed>;
using SessionWarming = TrainMsgVariant<66, protocol::SessionWarming>;
using InferAbort = TrainMsgVariant<67, protocol::InferAbort>;
using ObjectWritten = TrainMsgVariant<68, protocol::ObjectWritten>;
using PrimitiveWorking = TrainMsgVariant<69, protocol::PrimitiveWorking>;
using RegisterAdapterAck = TrainMsgVariant<70, protocol::RegisterAdapterAck>;
using ServingBeat = TrainMsgVariant<71, protocol::ServingBeat>;
using BaseTokenizerFetch = TrainMsgVariant<72, protocol::BaseTokenizerFetch>;
using BaseTokenizerChunk = TrainMsgVariant<73, protocol::BaseTokenizerChunk>;
using FetchAdapter = TrainMsgVariant<74, protocol::FetchAdapter>;
using PublishModelRefused = TrainMsgVariant<75, protocol::PublishModelRefused>;
using PublishEnvRefused = TrainMsgVariant<76, protocol::PublishEnvRefused>;
using UnloadAdapter = TrainMsgVariant<77, protocol::UnloadAdapter>;
using AdapterUnloaded = TrainMsgVariant<78, protocol::AdapterUnloaded>;
using ClockSkewReject = TrainMsgVariant<79, protocol::ClockSkewReject>;
using AdmissionReject = TrainMsgVariant<80, protocol::AdmissionReject>;
using UpdateDrain = TrainMsgVariant<81, protocol::UpdateDrain>;
using UpdateDrainState = TrainMsgVariant<82, protocol::UpdateDrainState>;
}  // namespace msg

namespace internal {
constexpr wire::EnumInfo<kTrainMsgVariantCount> train_msg_variants() {
  wire::EnumInfo<kTrainMsgVariantCount> info{"TrainMsg", {}, {}};
  for (size_t i = 0; i < kTrainMsgVariantCount; ++i) {
    info.alts[i] = wire::alt(kMessageVariantNames[i], kMessageTagNames[i]);
  }
  return info;
}
}  // namespace internal

struct TrainMsg
    : std::variant<
          msg::TrainJoinOffer, msg::TrainHeartbeat, msg::MeshAssign, msg::MeshAssignAck,
          msg::SlotRejected, msg::SessionHandshake, msg::Microbatch, msg::Gradient,
          msg::ReplicaSync, msg::TieWeight, msg::PeerRouteReport, msg::StageHandoff, msg::JobStop,
          msg::CoordinatorDraining, msg::EnterDrain, msg::SafeToExit, msg::UpgradeAvailable,
          msg::TrainJoinPaced, msg::JoinRejected, msg::VersionReject, msg::BackendReject,
          msg::ReachChallenge, msg::ReachResponse, msg::AttestChallenge, msg::AttestResponse,
          msg::ThresholdReleaseRequest, msg::ThresholdReleaseReply, msg::InferRequest,
          msg::InferDecodeSetup, msg::InferActivation, msg::InferActivationBatch, msg::InferToken,
          msg::InferTokenBatch, msg::InferResult, msg::InferStreamChunk, msg::InferCancel,
          msg::RegisterAdapter, msg::HoldModel, msg::HoldModelStatus, msg::ClientHello,
          msg::ClientWelcome, msg::SessionOpen, msg::SessionReady, msg::SessionError,
          msg::SessionClose, msg::Primitive, msg::PrimitiveBatch, msg::PrimitiveBatchAccepted,
          msg::PrimitiveBatchRelease, msg::PrimitiveResult, msg::TrainStreamOpen,
          msg::TrainStreamBatch, msg::TrainStreamPrepared, msg::TrainStreamDecision,
          msg::TrainStreamApplied, msg::TrainStreamProgress, msg::TrainStreamClose,
          msg::ClientLogMetrics, msg::PublishModel, msg::PublishAck, msg::PublishEnv,
          msg::PublishEnvAck, msg::DeprecateEnv, msg::DeprecateEnvAck, msg::PrimitiveBatchAbort,
          msg::SessionClosed, msg::SessionWarming, msg::InferAbort, msg::ObjectWritten,
          msg::PrimitiveWorking, msg::RegisterAdapterAck, msg::ServingBeat, msg::BaseTokenizerFetch,
          msg::BaseTokenizerChunk, msg::FetchAdapter, msg::PublishModelRefused,
          msg::PublishEnvRefused, msg::UnloadAdapter, msg::AdapterUnloaded, msg::ClockSkewReject,
          msg::AdmissionReject, msg::UpdateDrain, msg::UpdateDrainState> {
  using variant::variant;
  static constexpr auto kVariants = internal::train_msg_variants();

  TrainMsg() = default;
  TrainMsg(const TrainMsg&);
  TrainMsg(TrainMsg&&) noexcept;
  TrainMsg& operator=(const TrainMsg&);
  TrainMsg& operator=(TrainMsg&&) noexcept;
  ~TrainMsg();
  bool operator==(const TrainMsg&) const;

  // The variant's fixed lower-case name ("train_join_offer" ... "update_drain_state").
  std::string_view tag() const { return kMessageTagNames[index()]; }

  // The bytes encode() writes (tag byte included), computed without writing
  // or allocating; fails exactly where encode() fails (a NaN float, a
  // sequence longer than 2^32 - 1).
  std::expected<size_t, wire::Error> encoded_len() const;

  // The tag byte and the payload, in one buffer of exactly encoded_len()
  // bytes. Fails on a NaN float or an over-long sequence; nothing is
  // returned then.
  std::expected<std::vector<uint8_t>, wire::Error> encode() const;

  // encode() into a buffer the caller keeps between messages: `out` is set
  // to exactly the encoding, reusing its capacity; when it already holds at
  // least that many bytes nothing is zero-filled before being written (a
  // steady stream of equal-sized frames neither allocates nor clears). On
  // failure `out` is left empty. Answers the encoded length.
  std::expected<size_t, wire::Error> encode_into(std::vector<uint8_t>& out) const;

  // Writes the encoding into `out`, which must hold at least encoded_len()
  // bytes (a shorter one is refused before anything is written); answers the
  // bytes written.
  std::expected<size_t, wire::Error> encode_to(std::span<uint8_t> out) const;

  // Decodes one whole message. Refuses an empty buffer ("Unexpected length
  // of input"), a tag above 82 ("Unexpected variant tag: N") before reading
  // further, any failure inside the payload (its reader's own text), and
  // bytes left after it ("Not all bytes read").
  static std::expected<TrainMsg, wire::Error> decode(std::span<const uint8_t> bytes);
};

static_assert(std::variant_size_v<TrainMsg::variant> == kTrainMsgVariantCount);

}  // namespace quorvane::protocol

namespace quorvane::wire {

// The envelope's codec, defined in train_msg.cc over the per-variant
// functions of train_msg_plane_*.cc. One write per sink the wire layer has.
template <>
struct Codec<protocol::TrainMsg> {
  static constexpr std::string_view kExpected = "TrainMsg";
  static void write(Sizer& s, const protocol::TrainMsg& v);
  static void write(CheckedSizer& s, const protocol::TrainMsg& v);
  static void write(BufWriter& s, const protocol::TrainMsg& v);
  static bool read(Reader& r, protocol::TrainMsg& v);
  static void debug(DebugWriter& d, const protocol::TrainMsg& v);
  static void write_json(JsonWriter& w, const protocol::TrainMsg& v) = delete;
  static bool read_json(JsonReader& r, protocol::TrainMsg& v) = delete;
};

}  // namespace quorvane::wire
