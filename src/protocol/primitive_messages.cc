#include "protocol/primitive_messages.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/le_bytes.h"
#include "wire/wire.h"

namespace quorvane::protocol {

void SampleParamsWire::wire_debug(wire::DebugWriter& d, const SampleParamsWire& v) {
  d.begin_struct(kName);
  d.field("num_samples");
  wire::Codec<uint32_t>::debug(d, v.num_samples);
  d.field("max_tokens");
  wire::Codec<uint32_t>::debug(d, v.max_tokens);
  d.field("temperature");
  wire::Codec<float>::debug(d, v.temperature);
  d.field("top_p");
  wire::Codec<float>::debug(d, v.top_p);
  d.field("top_k");
  wire::Codec<uint32_t>::debug(d, v.top_k);
  d.field("seed");
  wire::Codec<uint64_t>::debug(d, v.seed);
  d.field("stop_tokens_len");
  d.text(std::to_string(v.stop_tokens.size()));
  d.end_struct();
}

std::expected<WireDatum, wire::Error> decode_wire_datum(std::span<const uint8_t> bytes) {
  return wire::decode<WireDatum>(bytes);
}

int64_t logprob_fixed_point(float x) {
  if (std::isnan(x)) return std::numeric_limits<int64_t>::max() - 1;
  const double r = std::round(static_cast<double>(x) * 10000.0);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (r <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

namespace {

void put_text(std::vector<uint8_t>& out, std::string_view s) {
  append_le(out, uint64_t{s.size()});
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<uint8_t> signing_preimage(const SignedSample& s) {
  std::vector<uint8_t> out;
  out.reserve(kSignedSampleTag.size() + 4 + 8 + 4 * s.tokens.size() + 8 + 8 * s.logprobs.size() +
              8 + s.finish_reason.size() + 8 + s.prompt_hash.size() + 8 + 8 +
              s.active_weight_hash.size());
  out.insert(out.end(), kSignedSampleTag.begin(), kSignedSampleTag.end());
  append_le(out, s.prompt_index);
  append_le(out, uint64_t{s.tokens.size()});
  for (uint32_t t : s.tokens) append_le(out, t);
  append_le(out, uint64_t{s.logprobs.size()});
  for (float x : s.logprobs) append_le(out, static_cast<uint64_t>(logprob_fixed_point(x)));
  put_text(out, s.finish_reason);
  put_text(out, s.prompt_hash);
  append_le(out, s.rng_state);
  put_text(out, s.active_weight_hash);
  return out;
}

namespace {
struct SampleResult {
  std::vector<SignedSample> samples;
  static constexpr std::string_view kName = "SampleResult";
  static constexpr auto kFields = wire::fields(wire::field("samples", &SampleResult::samples));
};
}  // namespace

std::string sample_result_to_json(const std::vector<SignedSample>& samples) {
  SampleResult r{samples};
  return wire::to_json(r);
}

std::expected<std::vector<SignedSample>, std::string> sample_result_from_json(
    std::string_view text) {
  auto parsed = wire::from_json<SampleResult>(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(parsed->samples);
}

}  // namespace quorvane::protocol
