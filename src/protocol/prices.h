// The economic terms of what a client publishes: the per-token price of
// serving a model or adapter (`InferencePrice`), the price of using a
// training environment (`EnvPrice`) and whether a published item is listed
// for everyone (`Visibility`). Amounts are whole micro-USD in i64.
//
//   InferencePrice p{1000, 250, 4000};
//   wire::to_json(p);  //
//   {"input_per_mtok":1000,"cached_input_per_mtok":250,"output_per_mtok":4000}
//
// Every field is required in JSON (an object, or an array of exactly the
// field values in order). A negative amount is refused by every reader, in
// binary and in JSON, so no price below zero enters the system through the
// wire, a request body or a stored table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

// Micro-USD per one million tokens. Binary: three i64, 24 bytes.
struct InferencePrice {
  int64_t input_per_mtok = 0;
  int64_t cached_input_per_mtok = 0;
  int64_t output_per_mtok = 0;

  static constexpr std::string_view kName = "InferencePrice";
  static constexpr auto kFields =
      wire::fields(wire::field("input_per_mtok", &InferencePrice::input_per_mtok),
                   wire::field("cached_input_per_mtok", &InferencePrice::cached_input_per_mtok),
                   wire::field("output_per_mtok", &InferencePrice::output_per_mtok));
  // Refuses a negative amount, naming the first such field.
  static std::expected<void, std::string> wire_check(const InferencePrice& p);
  bool operator==(const InferencePrice&) const = default;
};

// Micro-USD per episode and per step of an environment. Binary: two i64.
struct EnvPrice {
  int64_t per_episode_micro_usd = 0;
  int64_t per_step_micro_usd = 0;

  static constexpr std::string_view kName = "EnvPrice";
  static constexpr auto kFields =
      wire::fields(wire::field("per_episode_micro_usd", &EnvPrice::per_episode_micro_usd),
                   wire::field("per_step_micro_usd", &EnvPrice::per_step_micro_usd));
  static std::expected<void, std::string> wire_check(const EnvPrice& p);
  bool operator==(const EnvPrice&) const = default;
};

// One byte; JSON "private" or "public" (exactly, lower case).
enum class Visibility : uint8_t { kPrivate, kPublic };
constexpr auto wire_enum(Visibility) {
  return wire::enumeration("Visibility", wire::alt("Private", "private"),
                           wire::alt("Public", "public"));
}

}  // namespace quorvane::protocol
