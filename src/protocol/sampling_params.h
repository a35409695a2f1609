// SamplingParams: the decoding settings of one inference request, sent from
// the coordinator to the serving nodes in the binary encoding only (no JSON
// form). Its canonical preimage is what signed inference receipts commit to.
//
//   SamplingParams p;
//   p.max_tokens = 16;
//   p.temperature = 0.5f;
//   std::vector<uint8_t> pre = canonical_preimage(p);  // == *wire::encode(p) unless a float is NaN
//   wire::debug(p);  // "SamplingParams { max_tokens: 16, ..., stop_tokens_len: 1,
//   stop_strings_len: 1 }"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"
#include "wire/record.h"

namespace quorvane::protocol {

// The fields and their order; SamplingParams adds its own Debug form.
struct SamplingParamsFields {
  uint32_t max_tokens = 0;
  float temperature = 0;
  float top_p = 0;
  uint32_t top_k = 0;
  // Multiplicative penalty on tokens already emitted; 1.0 is none.
  float repetition_penalty = 0;
  uint64_t seed = 0;
  std::vector<uint32_t> stop_tokens;
  std::vector<std::string> stop_strings;

  static constexpr std::string_view kName = "SamplingParams";
  static constexpr auto kFields =
      wire::fields(wire::field("max_tokens", &SamplingParamsFields::max_tokens),
                   wire::field("temperature", &SamplingParamsFields::temperature),
                   wire::field("top_p", &SamplingParamsFields::top_p),
                   wire::field("top_k", &SamplingParamsFields::top_k),
                   wire::field("repetition_penalty", &SamplingParamsFields::repetition_penalty),
                   wire::field("seed", &SamplingParamsFields::seed),
                   wire::field("stop_tokens", &SamplingParamsFields::stop_tokens),
                   wire::field("stop_strings", &SamplingParamsFields::stop_strings));
  bool operator==(const SamplingParamsFields&) const = default;
};

// Ranges (for example a finite repetition_penalty in (0, 2]) are checked
// where a value is built, not here.
struct SamplingParams : SamplingParamsFields {};

// The fields in order, integers little-endian, floats as their raw bits (a
// NaN too), sequences with 32-bit counts and strings with 32-bit lengths: 36
// + 4n + sum(4 + len) bytes. Never fails.
std::vector<uint8_t> canonical_preimage(const SamplingParams& p);

}  // namespace quorvane::protocol

namespace quorvane::wire {

// Binary form of the fields; Debug prints the scalars and only the counts of
// the stop lists. There is no JSON form.
template <>
struct Codec<protocol::SamplingParams> {
  using Base = Codec<protocol::SamplingParamsFields>;
  static constexpr std::string_view kExpected = "SamplingParams";
  template <class S>
  static void write(S& s, const protocol::SamplingParams& v) {
    Base::write(s, v);
  }
  static bool read(Reader& r, protocol::SamplingParams& v) { return Base::read(r, v); }
  static void debug(DebugWriter& d, const protocol::SamplingParams& v);
};

}  // namespace quorvane::wire
