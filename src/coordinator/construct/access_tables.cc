#include "coordinator/construct/access_tables.h"

#include <fmt/format.h>

#include <limits>

#include "coordinator/construct/json_keys.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

std::vector<std::pair<std::string, protocol::JobId>> escrow_bindings(const ApiKeyTable& t) {
  std::vector<std::pair<std::string, protocol::JobId>> out;
  for (const auto& [hash, rec] : t) {
    if (rec.escrow_job && !rec.revoked_at) out.emplace_back(rec.account, *rec.escrow_job);
  }
  return out;
}

std::vector<protocol::JobId> escrows_of(const ApiKeyTable& t, std::string_view account) {
  std::vector<protocol::JobId> out;
  for (const auto& [hash, rec] : t) {
    if (rec.account == account && rec.escrow_job && !rec.revoked_at) out.push_back(*rec.escrow_job);
  }
  return out;
}

std::expected<void, std::string> LinkTable::wire_check(const LinkTable& t) {
  if (t.schema != 0)
    return std::unexpected(fmt::format("schema {}: this build reads schema 0 only", t.schema));
  return {};
}

std::expected<LinkTable, wire::Error> parse_link_table(std::string_view text) {
  auto parsed = wire::from_json<LinkTable>(text);
  if (!parsed) return std::unexpected(parsed.error());
  static constexpr std::array<std::string_view, 2> kTable = {"schema", "links"};
  static constexpr std::array<std::string_view, 9> kRecord = {
      "link_id",    "principal",  "app_account",         "app_public_key", "approved_by",
      "created_at", "expires_at", "spend_cap_micro_usd", "last_used"};
  if (auto e = internal::unknown_key(text, kTable)) return std::unexpected(*e);
  if (auto e = internal::unknown_key_in_map(text, "links", kRecord)) return std::unexpected(*e);
  return parsed;
}

std::string approval_key(const LinkRecord& link) {
  std::string hex;
  for (uint8_t b : link.link_id) hex += fmt::format("{:02x}", b);
  return fmt::format("{}.{}", hex, link.created_at);
}

std::set<std::string> live_approvals(const LinkTable& t, uint64_t now) {
  std::set<std::string> out;
  for (const auto& [id, link] : t.links) {
    if (link.expires_at >= now) out.insert(approval_key(link));
  }
  return out;
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

NonceKeyVerdict judge_nonce_key(std::string_view key, uint64_t now, uint64_t keep_window) {
  NonceKeyVerdict v;
  if (key.size() < kConsumedNoncePrefix.size() || !key.starts_with(kConsumedNoncePrefix)) {
    return v;
  }
  std::string_view hex = key.substr(kConsumedNoncePrefix.size());
  if (hex.size() != 64) {
    v.kind = NonceKeyVerdict::Kind::kMalformed;
    return v;
  }
  uint64_t issued = 0;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      v.kind = NonceKeyVerdict::Kind::kMalformed;
      return v;
    }
    if (i < 16) issued = issued << 8 | static_cast<uint64_t>(hi << 4 | lo);
  }
  v.issued = issued;
  const uint64_t until = issued > std::numeric_limits<uint64_t>::max() - keep_window
                             ? std::numeric_limits<uint64_t>::max()
                             : issued + keep_window;
  if (until >= now) {
    v.kind = NonceKeyVerdict::Kind::kKeep;
    v.hex = std::string(hex);
  } else {
    v.kind = NonceKeyVerdict::Kind::kExpired;
  }
  return v;
}

}  // namespace quorvane::coordinator
