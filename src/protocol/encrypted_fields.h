// The request headers with which an API client asks for per-field
// encryption of a response: "x-encrypt-all-fields" and "x-encryption-version".
//
//   auto o = encrypted_fields::parse_encrypt_fields_headers(version, flag);
//   if (o.kind == EncryptFields::kNotRequested) answer_plain();
//   else if (o.kind == EncryptFields::kRequested) answer_encrypted(o.version);
//   else refuse(o.message());   // never fall back to plaintext
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::protocol::encrypted_fields {

inline constexpr std::string_view kVersionHeader = "x-encryption-version";
inline constexpr std::string_view kEncryptAllHeader = "x-encrypt-all-fields";

enum class EncryptFields : uint8_t {
  kNotRequested,
  kRequested,           // at version 1
  kMissingVersion,
  kMalformedVersion,
  kUnsupportedVersion,  // `version` holds the number
  // "x-encrypt-all-fields" holds something that is neither a request ('1',
  // 'true') nor a refusal ('0', 'false'): refused rather than answered in
  // plaintext, since the client may have meant to ask for encryption.
  kMalformedFlag,
};

struct EncryptFieldsOutcome {
  EncryptFields kind = EncryptFields::kNotRequested;
  uint32_t version = 0;  // kRequested: 1; kUnsupportedVersion: the number given

  // A short sentence for an error response (empty for the two good outcomes).
  std::string message() const;
  bool operator==(const EncryptFieldsOutcome&) const = default;
};

// Reads the two header values (absent, or text). Every kind except
// kNotRequested and kRequested must be refused by the caller.
EncryptFieldsOutcome parse_encrypt_fields_headers(std::optional<std::string_view> version,
                                                  std::optional<std::string_view> encrypt_all);

}  // namespace quorvane::protocol::encrypted_fields
