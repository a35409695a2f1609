// Small types shared by the node protocol, the coordinator and the chain
// integration: the root of trust an attestation names, the compute backend
// kind, who funds a job, and the network's governance parameters as the
// governance contract publishes them (JSON, 128-bit amounts as decimal
// strings so they stay exact).
//
//   auto p = wire::from_json<GovernanceParams>(view_json);
//   if (p) use(p->max_attestation_age_secs);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wire/codec.h"

namespace quorvane::protocol {

// The root of trust whose verifier must check an attestation.
enum class AttestationRoot : uint8_t { kAppleSe, kNvidiaCc, kIntelTdx, kStub, kAppleAppAttest };
constexpr auto wire_enum(AttestationRoot) {
  return wire::enumeration("AttestationRoot", wire::alt("AppleSe", "apple_se"),
                           wire::alt("NvidiaCc", "nvidia_cc"), wire::alt("IntelTdx", "intel_tdx"),
                           wire::alt("Stub", "stub"),
                           wire::alt("AppleAppAttest", "apple_app_attest"));
}
// "AppleSe", "NvidiaCc", ...: the form error messages embed.
std::string_view debug_name(AttestationRoot root);

// The kind of compute backend a node runs or a program build targets.
enum class Backend : uint8_t { kMlx, kCuda, kCpu };
constexpr auto wire_enum(Backend) {
  return wire::enumeration("Backend", wire::alt("Mlx", "mlx"), wire::alt("Cuda", "cuda"),
                           wire::alt("Cpu", "cpu"));
}

// Who pays for a job.
enum class FundingSource : uint8_t { kSelfPrepay, kThirdPartySponsor, kProtocolSponsored };
constexpr auto wire_enum(FundingSource) {
  return wire::enumeration("FundingSource", wire::alt("SelfPrepay", "self_prepay"),
                           wire::alt("ThirdPartySponsor", "third_party_sponsor"),
                           wire::alt("ProtocolSponsored", "protocol_sponsored"));
}

__extension__ typedef unsigned __int128 u128;

// An unsigned 128-bit amount whose JSON form is a decimal string ("+42" and
// "0042" read as 42; a JSON number is refused). Binary: 16 bytes little-endian.
struct U128Dec {
  u128 value = 0;
  bool operator==(const U128Dec&) const = default;
};

// Parses an optional "+" and decimal digits with the integer parser's texts:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<u128, std::string> parse_u128_dec(std::string_view text);
std::string u128_to_string(u128 v);

// The network-wide parameters of the governance contract. Every key is
// required; values are taken as published.
struct GovernanceParams {
  U128Dec bond_min_yocto;
  uint32_t slash_fraction_bps = 0;
  uint64_t unbond_delay_secs = 0;
  uint64_t drop_grace_secs = 0;
  uint64_t max_attestation_age_secs = 0;
  U128Dec account_cap_gpu_ms;

  static constexpr std::string_view kName = "GovernanceParams";
  static constexpr auto kFields = wire::fields(
      wire::field("bond_min_yocto", &GovernanceParams::bond_min_yocto),
      wire::field("slash_fraction_bps", &GovernanceParams::slash_fraction_bps),
      wire::field("unbond_delay_secs", &GovernanceParams::unbond_delay_secs),
      wire::field("drop_grace_secs", &GovernanceParams::drop_grace_secs),
      wire::field("max_attestation_age_secs", &GovernanceParams::max_attestation_age_secs),
      wire::field("account_cap_gpu_ms", &GovernanceParams::account_cap_gpu_ms));
  bool operator==(const GovernanceParams&) const = default;
};

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <>
struct Codec<protocol::U128Dec> {
  static constexpr std::string_view kExpected = "a string";
  template <class S>
  static void write(S& s, const protocol::U128Dec& v) {
    s.u64(static_cast<uint64_t>(v.value));
    s.u64(static_cast<uint64_t>(v.value >> 64));
  }
  static bool read(Reader& r, protocol::U128Dec& v) {
    uint64_t lo, hi;
    if (!r.u64(lo) || !r.u64(hi)) return false;
    v.value = (static_cast<protocol::u128>(hi) << 64) | lo;
    return true;
  }
  static void write_json(JsonWriter& w, const protocol::U128Dec& v) {
    w.string(protocol::u128_to_string(v.value));
  }
  static bool read_json(JsonReader& r, protocol::U128Dec& v);
  static void debug(DebugWriter& d, const protocol::U128Dec& v) {
    d.text(protocol::u128_to_string(v.value));
  }
};

}  // namespace quorvane::wire
