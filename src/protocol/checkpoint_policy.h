// CheckpointPolicy: how often the nodes of a job write checkpoints and
// where — step interval, object-store prefix, and the address and access
// tokens of the coordinator's object gateway and serving-chunk endpoints.
//
// Binary: five options (marker byte and value). JSON: all five keys, absent
// values as null; every key is optional. The two tokens are secrets: Debug
// shows only whether they are there, and a policy bound for a durable record
// goes through without_tokens() first.
//
//   store.put("spec_checkpoint", wire::to_json(policy.without_tokens()));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

struct CheckpointPolicy {
  // Write a checkpoint every this many steps.
  std::optional<uint64_t> flush_every_steps;
  // Object-store prefix under which checkpoints are written.
  std::optional<std::string> store_uri_prefix;
  // Base address of the coordinator's object gateway.
  std::optional<std::string> gateway_url;
  // Bearer token for the object gateway (secret).
  std::optional<std::string> gateway_token;
  // Token for the serving-chunk endpoints (secret).
  std::optional<std::string> chunk_token;

  // The same policy with both tokens cleared: the form that may be kept on
  // disk. Nodes get fresh tokens derived for each assignment.
  CheckpointPolicy without_tokens() const;

  using C = CheckpointPolicy;
  static constexpr std::string_view kName = "CheckpointPolicy";
  static constexpr auto kFields =
      wire::fields(wire::field("flush_every_steps", &C::flush_every_steps),
                   wire::field("store_uri_prefix", &C::store_uri_prefix),
                   wire::field("gateway_url", &C::gateway_url),
                   wire::field("gateway_token", &C::gateway_token, wire::kRedactValue),
                   wire::field("chunk_token", &C::chunk_token, wire::kRedactValue));
  bool operator==(const CheckpointPolicy&) const = default;
};

}  // namespace quorvane::protocol
