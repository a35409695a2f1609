#include "protocol/primitive_messages.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol::internal {

// A log-probability as the sample result's JSON holds it: a number, or null
// for a value that was not finite (read back as NaN).
struct NullableF32 {
  float value = 0;
};

// SignedSample as read from a sample result: the same keys, with nullable
// log-probabilities.
struct SignedSampleReadForm {
  uint32_t prompt_index = 0;
  std::vector<uint32_t> tokens;
  std::vector<NullableF32> logprobs;
  std::string finish_reason;
  std::string prompt_hash;
  uint64_t rng_state = 0;
  std::string active_weight_hash;
  std::vector<uint8_t> se_signature;

  using C = SignedSampleReadForm;
  static constexpr std::string_view kName = "SignedSample";
  static constexpr auto kFields = wire::fields(
      wire::field("prompt_index", &C::prompt_index), wire::field("tokens", &C::tokens),
      wire::field("logprobs", &C::logprobs), wire::field("finish_reason", &C::finish_reason),
      wire::field("prompt_hash", &C::prompt_hash), wire::field("rng_state", &C::rng_state),
      wire::field("active_weight_hash", &C::active_weight_hash),
      wire::field("se_signature", &C::se_signature));
};

struct SampleResultReadForm {
  std::vector<SignedSampleReadForm> samples;
  static constexpr std::string_view kName = "SampleResult";
  static constexpr auto kFields =
      wire::fields(wire::field("samples", &SampleResultReadForm::samples));
};

}  // namespace quorvane::protocol::internal

namespace quorvane::wire {
template <>
struct Codec<protocol::internal::NullableF32> {
  static constexpr std::string_view kExpected = "f32 or null";
  template <class S>
  static void write(S& s, const protocol::internal::NullableF32& v) {
    s.f32(v.value);
  }
  static bool read(Reader& r, protocol::internal::NullableF32& v) { return r.f32(v.value); }
  static void write_json(JsonWriter& w, const protocol::internal::NullableF32& v) {
    w.f32(v.value);
  }
  static bool read_json(JsonReader& r, protocol::internal::NullableF32& v) {
    if (r.peek() == JsonType::kNull) {
      v.value = std::numeric_limits<float>::quiet_NaN();
      return r.null();
    }
    return Codec<float>::read_json(r, v.value);
  }
  static void debug(DebugWriter& d, const protocol::internal::NullableF32& v) {
    Codec<float>::debug(d, v.value);
  }
};
}  // namespace quorvane::wire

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

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<uint8_t> signing_preimage(const SignedSample& s) {
  std::vector<uint8_t> out;
  out.reserve(kSignedSampleTag.size() + 4 + 8 + 4 * s.tokens.size() + 8 + 8 * s.logprobs.size() +
              8 + s.finish_reason.size() + 8 + s.prompt_hash.size() + 8 + 8 +
              s.active_weight_hash.size());
  out.insert(out.end(), kSignedSampleTag.begin(), kSignedSampleTag.end());
  put_u32(out, s.prompt_index);
  put_u64(out, s.tokens.size());
  for (uint32_t t : s.tokens) put_u32(out, t);
  put_u64(out, s.logprobs.size());
  for (float x : s.logprobs) put_u64(out, static_cast<uint64_t>(logprob_fixed_point(x)));
  put_text(out, s.finish_reason);
  put_text(out, s.prompt_hash);
  put_u64(out, s.rng_state);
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
  auto parsed = wire::from_json<internal::SampleResultReadForm>(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  std::vector<SignedSample> out;
  out.reserve(parsed->samples.size());
  for (auto& m : parsed->samples) {
    SignedSample s;
    s.prompt_index = m.prompt_index;
    s.tokens = std::move(m.tokens);
    s.logprobs.reserve(m.logprobs.size());
    for (auto x : m.logprobs) s.logprobs.push_back(x.value);
    s.finish_reason = std::move(m.finish_reason);
    s.prompt_hash = std::move(m.prompt_hash);
    s.rng_state = m.rng_state;
    s.active_weight_hash = std::move(m.active_weight_hash);
    s.se_signature = std::move(m.se_signature);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorvane::protocol
