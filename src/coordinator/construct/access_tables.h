// The stored forms of the coordinator's access tables: the API-key table
// "auth/api-keys.json", the app-link table "auth/app-links.json" (both
// compact JSON, written whole) and the names of the consumed login nonces
// under "auth/consumed-nonces/".
//
//   auto table = parse_link_table(bytes);          // unknown keys refused
//   auto t = consumed_nonce_time("auth/consumed-nonces/" + hex64);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/ids.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::coordinator {

enum class ApiKeyKind : uint8_t { kLive, kTest };
constexpr auto wire_enum(ApiKeyKind) {
  return wire::enumeration("ApiKeyKind", wire::alt("Live", "live"), wire::alt("Test", "test"));
}

// One stored API key; the key itself is never stored, only its SHA-256.
struct ApiKeyRecord {
  std::string account;
  ApiKeyKind kind = ApiKeyKind::kLive;
  std::string prefix;
  uint64_t created_at = 0;
  std::optional<uint64_t> expires_at;
  std::optional<uint64_t> last_used;
  std::optional<protocol::JobId> escrow_job;
  std::optional<uint64_t> revoked_at;

  using C = ApiKeyRecord;
  static constexpr std::string_view kName = "ApiKeyRecord";
  static constexpr auto kFields = wire::fields(
      wire::field("account", &C::account), wire::field("kind", &C::kind),
      wire::field("prefix", &C::prefix), wire::field("created_at", &C::created_at),
      wire::field("expires_at", &C::expires_at), wire::field("last_used", &C::last_used),
      wire::field("escrow_job", &C::escrow_job), wire::field("revoked_at", &C::revoked_at));
  bool operator==(const ApiKeyRecord&) const = default;
};

// SHA-256 hex of the full key -> record.
using ApiKeyTable = std::map<std::string, ApiKeyRecord>;

// (account, escrow job) of every key with an escrow job and no revocation,
// in the table's order.
std::vector<std::pair<std::string, protocol::JobId>> escrow_bindings(const ApiKeyTable& t);
// The escrow jobs of `account`'s live keys, in the table's order.
std::vector<protocol::JobId> escrows_of(const ApiKeyTable& t, std::string_view account);

struct LinkRecord {
  std::array<uint8_t, 16> link_id{};
  std::string principal;
  std::string app_account;
  std::array<uint8_t, 32> app_public_key{};
  std::array<uint8_t, 32> approved_by{};
  uint64_t created_at = 0;
  uint64_t expires_at = 0;
  int64_t spend_cap_micro_usd = 0;
  std::optional<uint64_t> last_used;

  using C = LinkRecord;
  static constexpr std::string_view kName = "LinkRecord";
  static constexpr auto kFields = wire::fields(
      wire::field("link_id", &C::link_id), wire::field("principal", &C::principal),
      wire::field("app_account", &C::app_account),
      wire::field("app_public_key", &C::app_public_key),
      wire::field("approved_by", &C::approved_by), wire::field("created_at", &C::created_at),
      wire::field("expires_at", &C::expires_at),
      wire::field("spend_cap_micro_usd", &C::spend_cap_micro_usd),
      wire::field("last_used", &C::last_used, wire::kSkipEmpty));
  bool operator==(const LinkRecord&) const = default;
};

struct LinkTable {
  uint32_t schema = 0;
  std::map<std::string, LinkRecord> links;  // link id as 32 hex digits -> record

  using C = LinkTable;
  static constexpr std::string_view kName = "LinkTable";
  static constexpr auto kFields = wire::fields(wire::field("schema", &C::schema, wire::kDefault),
                                               wire::field("links", &C::links));
  static std::expected<void, std::string> wire_check(const LinkTable& t);
  bool operator==(const LinkTable&) const = default;
};

// The app-link table's reader: schema 0 only, unknown keys refused at both
// levels.
std::expected<LinkTable, wire::Error> parse_link_table(std::string_view text);

// The linked-app spend key of a link: 32 hex digits of the link id, ".",
// the creation time in decimal.
std::string approval_key(const LinkRecord& link);
// The approval keys of every link whose `expires_at` is at or after `now`.
std::set<std::string> live_approvals(const LinkTable& t, uint64_t now);

inline constexpr std::string_view kConsumedNoncePrefix = "auth/consumed-nonces/";

// What the restore makes of one listed key.
struct NonceKeyVerdict {
  enum class Kind : uint8_t { kForeign, kMalformed, kKeep, kExpired };
  Kind kind = Kind::kForeign;
  std::string hex;      // the key's suffix (kKeep)
  uint64_t issued = 0;  // the nonce's issue time (kKeep, kExpired)
};
// A key outside the prefix (or shorter than it) is foreign and left alone; a
// suffix that is not 32 bytes of hex is malformed (deleted, not counted); a
// nonce whose issue time plus `keep_window` (saturating) is before `now` has
// expired.
NonceKeyVerdict judge_nonce_key(std::string_view key, uint64_t now, uint64_t keep_window);

}  // namespace quorvane::coordinator
