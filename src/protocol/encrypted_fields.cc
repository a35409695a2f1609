#include "protocol/encrypted_fields.h"

#include <limits>

namespace quorvane::protocol::encrypted_fields {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string EncryptFieldsOutcome::message() const {
  switch (kind) {
    case EncryptFields::kNotRequested:
    case EncryptFields::kRequested:
      return {};
    case EncryptFields::kMissingVersion:
      return "x-encrypt-all-fields requires an x-encryption-version header";
    case EncryptFields::kMalformedVersion:
      return "x-encryption-version must be an unsigned 32-bit decimal number";
    case EncryptFields::kUnsupportedVersion:
      return "x-encryption-version " + std::to_string(version) +
             " is not supported (supported: 1)";
    case EncryptFields::kMalformedFlag:
      return "x-encrypt-all-fields must be 1, true, 0 or false";
  }
  return {};
}

EncryptFieldsOutcome parse_encrypt_fields_headers(std::optional<std::string_view> version,
                                                  std::optional<std::string_view> encrypt_all) {
  if (!encrypt_all) return {EncryptFields::kNotRequested, 0};
  const std::string_view flag = trim(*encrypt_all);
  if (flag == "0" || iequals(flag, "false")) return {EncryptFields::kNotRequested, 0};
  if (flag != "1" && !iequals(flag, "true")) return {EncryptFields::kMalformedFlag, 0};
  if (!version) return {EncryptFields::kMissingVersion, 0};
  const auto v = parse_u32(trim(*version));
  if (!v) return {EncryptFields::kMalformedVersion, 0};
  if (*v != 1) return {EncryptFields::kUnsupportedVersion, *v};
  return {EncryptFields::kRequested, 1};
}

}  // namespace quorvane::protocol::encrypted_fields
