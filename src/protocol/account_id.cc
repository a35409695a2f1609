#include "protocol/account_id.h"

#include <fmt/format.h>

#include <optional>

#include "base/hex.h"

namespace quorvane::protocol {

namespace {

constexpr size_t kMinLen = 2;
constexpr size_t kMaxLen = 64;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lower_hex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// The reason `text` is not an account name, or nothing when it is one.
std::optional<std::string_view> problem(std::string_view text) {
  if (text.size() < kMinLen || text.size() > kMaxLen) return account_reason::kLength;
  if (text.size() == kMaxLen) {
    bool implicit = true;
    for (char c : text) implicit = implicit && lower_hex(c);
    if (implicit) return std::nullopt;
  }
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view seg =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return account_reason::kEmptySegment;
    if (!lower_alnum(seg.front()) || !lower_alnum(seg.back())) return account_reason::kSegmentEnds;
    for (char c : seg) {
      if (!lower_alnum(c) && c != '_' && c != '-') return account_reason::kSegmentBytes;
    }
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

std::string withheld(size_t len) { return fmt::format("<{}-byte value withheld>", len); }

}  // namespace

std::string InvalidAccountId::message() const {
  return fmt::format("invalid VYRE account id `{}`: {}", text, reason);
}

std::expected<VyreAccountId, InvalidAccountId> VyreAccountId::create(std::string text) {
  if (auto why = problem(text)) {
    if (text.size() > kMaxLen)
      return std::unexpected(InvalidAccountId{withheld(text.size()), *why});
    return std::unexpected(InvalidAccountId{std::move(text), *why});
  }
  return VyreAccountId(std::move(text));
}

std::expected<VyreAccountId, InvalidAccountId> VyreAccountId::create(std::string_view text) {
  // An over-long input is refused without being copied.
  if (text.size() > kMaxLen) {
    return std::unexpected(InvalidAccountId{withheld(text.size()), account_reason::kLength});
  }
  return create(std::string(text));
}

bool VyreAccountId::is_implicit_for(std::span<const uint8_t, 32> key) const {
  return text_ == hex_encode(key);
}

namespace internal {

namespace {

// Binary and JSON readers alike: a string, then the account-name rules.
template <class Reader>
bool read_checked(Reader& r, VyreAccountId& out) {
  std::string s;
  if (!r.string(s)) return false;
  auto id = VyreAccountId::create(std::move(s));
  if (!id) return r.fail(wire::ErrorKind::kCustom, id.error().message());
  out = std::move(*id);
  return true;
}

}  // namespace

bool read_account_id_json(wire::JsonReader& r, VyreAccountId& out) { return read_checked(r, out); }

bool read_account_id(wire::Reader& r, VyreAccountId& out) { return read_checked(r, out); }

void debug_account_id(wire::DebugWriter& d, const VyreAccountId& id) {
  d.begin_tuple(VyreAccountId::kName);
  d.item();
  d.quoted(id.as_str());
  d.end();
}

}  // namespace internal

}  // namespace quorvane::protocol
