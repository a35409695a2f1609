#include "protocol/hold_messages.h"

namespace quorvane::protocol {

std::expected<void, HoldOrderError> HoldOrder::validate() const {
  HoldOrderError e;
  if (auto ok = identity.validate(); !ok) {
    e.kind = HoldOrderError::Kind::kIdentity;
    e.identity = ok.error();
    return std::unexpected(e);
  }
  const struct {
    HoldOrderError::Kind kind;
    size_t len, max;
  } limits[] = {
      {HoldOrderError::Kind::kArchSpec, arch_spec_json.size(), kMaxArchSpecBytes},
      {HoldOrderError::Kind::kGatewayUrl, gateway_url.size(), kMaxGatewayUrlBytes},
      {HoldOrderError::Kind::kChunkToken, chunk_token.size(), kMaxChunkTokenBytes},
  };
  for (const auto& l : limits) {
    if (l.len > l.max) {
      e.kind = l.kind;
      e.len = l.len;
      e.max = l.max;
      return std::unexpected(e);
    }
  }
  return {};
}

void HoldOrder::wire_debug(wire::DebugWriter& d, const HoldOrder& v) {
  d.begin_struct(kName);
  d.field("hold");
  wire::Codec<JobId>::debug(d, v.hold);
  d.field("identity");
  wire::Codec<ServingSourceIdentity>::debug(d, v.identity);
  d.field("arch_spec_json_len");
  d.text(std::to_string(v.arch_spec_json.size()));
  d.field("weights");
  wire::Codec<ServingWeights>::debug(d, v.weights);
  d.field("key");
  wire::Codec<Blake3Digest>::debug(d, v.key);
  d.field("gateway_url_len");
  d.text(std::to_string(v.gateway_url.size()));
  d.field("chunk_token_len");
  d.text(std::to_string(v.chunk_token.size()));
  // Rust-style non-exhaustive marker: the shard key is never shown.
  d.out() += ", ..";
  d.end_struct();
}

void HoldModel::wire_debug(wire::DebugWriter& d, const HoldModel& v) {
  std::visit(
      [&](const auto& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        d.begin_tuple(std::is_same_v<P, HoldOrder> ? "Hold" : "TooSmall");
        d.item();
        wire::Codec<P>::debug(d, p);
        d.end();
      },
      static_cast<const std::variant<HoldOrder, TooSmall>&>(v));
}

std::string HoldOrderError::message() const {
  switch (kind) {
    case Kind::kIdentity:
      return "the hold's serving source identity: " + identity.message();
    case Kind::kArchSpec:
      return "the hold's arch spec is " + std::to_string(len) + " bytes (at most " +
             std::to_string(max) + ")";
    case Kind::kGatewayUrl:
      return "the hold's gateway URL is " + std::to_string(len) + " bytes (at most " +
             std::to_string(max) + ")";
    case Kind::kChunkToken:
      return "the hold's chunk token is " + std::to_string(len) + " bytes (at most " +
             std::to_string(max) + ")";
  }
  return {};
}

std::string HoldOrderError::debug() const {
  auto fields = [&](std::string_view name) {
    return std::string(name) + " { len: " + std::to_string(len) + ", max: " +
           std::to_string(max) + " }";
  };
  switch (kind) {
    case Kind::kIdentity:
      return "Identity(" + identity.debug() + ")";
    case Kind::kArchSpec:
      return fields("ArchSpec");
    case Kind::kGatewayUrl:
      return fields("GatewayUrl");
    case Kind::kChunkToken:
      return fields("ChunkToken");
  }
  return {};
}

}  // namespace quorvane::protocol
