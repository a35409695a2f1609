// Whether the owner-proof environment variables form a usable set: all of
// them or none, never some. Works on values already taken from the
// environment, so callers decide how variables are read and tests pass
// values directly. Error texts name variables and byte counts only, never a
// value, so they may be shown and logged.
//
//   auto env = owner_env_from_values(getenv_opt("QUORVANE_OWNER_ACCOUNT"),
//                                    getenv_opt("QUORVANE_OWNER_PUBKEY"),
//                                    getenv_opt("QUORVANE_OWNER_SIGNATURE"),
//                                    kOwnerSignatureVar, 64);
//   if (!env) fail(env.error().message());
//   else if (*env) proof = NodeOwnerProof{(*env)->account, (*env)->public_key, (*env)->bytes};
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::protocol {

inline constexpr std::string_view kOwnerAccountVar = "QUORVANE_OWNER_ACCOUNT";
inline constexpr std::string_view kOwnerPubkeyVar = "QUORVANE_OWNER_PUBKEY";
inline constexpr std::string_view kOwnerSignatureVar = "QUORVANE_OWNER_SIGNATURE";
inline constexpr std::string_view kOwnerSecretVar = "QUORVANE_OWNER_SECRET";

struct OwnerEnvError {
  enum class Kind : uint8_t { kIncomplete, kNotHex, kWrongLength };
  Kind kind = Kind::kIncomplete;
  // kIncomplete: the names set and the names missing, each joined by ", ".
  std::string set_names;
  std::string missing_names;
  // kNotHex, kWrongLength: the third variable's name and the byte counts.
  std::string name;
  size_t decoded = 0;
  size_t wanted = 0;

  // "owner proof env is incomplete: A set, B, C missing",
  // "QUORVANE_OWNER_SIGNATURE is not valid hex",
  // "QUORVANE_OWNER_SIGNATURE decodes to 63 bytes, want 64".
  std::string message() const;
};

// The three values of a complete set, exactly as given (not trimmed).
struct OwnerTexts {
  std::string account;
  std::string public_key;
  std::string third;
};

// The account and key texts as given and the third value decoded from hex.
struct OwnerEnv {
  std::string account;
  std::string public_key;
  std::vector<uint8_t> bytes;
};

// A value that is absent, or empty after trimming Unicode white space,
// counts as absent. All three present: the texts; none: nullopt; otherwise
// Incomplete. `third_name` ("QUORVANE_OWNER_SIGNATURE" or
// "QUORVANE_OWNER_SECRET") serves only in the error text.
std::expected<std::optional<OwnerTexts>, OwnerEnvError> owner_set_from_values(
    std::optional<std::string_view> account, std::optional<std::string_view> public_key,
    std::optional<std::string_view> third, std::string_view third_name);

// owner_set_from_values, then the third value, trimmed, decoded from hex
// (either case) to exactly `wanted` bytes: NotHex or WrongLength otherwise.
std::expected<std::optional<OwnerEnv>, OwnerEnvError> owner_env_from_values(
    std::optional<std::string_view> account, std::optional<std::string_view> public_key,
    std::optional<std::string_view> third, std::string_view third_name, size_t wanted);

}  // namespace quorvane::protocol
