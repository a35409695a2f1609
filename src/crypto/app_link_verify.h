// The coordinator's checks of a request to link an app to an account: the
// request body, the wallet's signed approval, the app's signed offer, and the
// chain-free creation checks that tie them together.
//
//   auto body = wire::from_json<LinkBody>(text);            // 400 invalid_request_body on error
//   auto req = read_link_request(*body);                    // 400 with link_body_error_text
//   if (auto cap = check_spend_cap(req->spend_cap_usd); !cap) ...   // app_link_malformed
//   LinkContext ctx{audience, recipient, req->nonce};
//   auto link = check_link_proofs(ctx, req->app, req->wallet, req->spend_cap_usd);
//   if (!link) refuse(link.error().code_text());             // "app_link_bad_offer", ...
//
// Nothing here reads the chain, the link table or the challenge store; the
// caller runs those steps around these checks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/account_id.h"
#include "wire/record.h"

namespace quorvane::crypto {

// ------------------------------------------------------------ request body

// One signed proof as the request carries it (all three keys required,
// others ignored).
struct LinkProofBody {
  std::string account_id;  // a chain account
  std::string public_key;  // "ed25519:<base58>" (the prefix optional)
  std::string signature;   // standard base64 with padding of 64 bytes

  static constexpr std::string_view kName = "LinkProofBody";
  static constexpr auto kFields =
      wire::fields(wire::field("account_id", &LinkProofBody::account_id),
                   wire::field("public_key", &LinkProofBody::public_key),
                   wire::field("signature", &LinkProofBody::signature, wire::kLenOnly));
  bool operator==(const LinkProofBody&) const = default;
};

// The body of a link request (all four keys required, others ignored).
struct LinkBody {
  std::string nonce;           // the challenge nonce, standard base64 with padding of 32 bytes
  uint32_t spend_cap_usd = 0;  // whole USD; 0..=kMaxSpendCapUsd is checked later
  LinkProofBody app;           // the app's signed offer
  LinkProofBody wallet;        // the wallet's signed approval

  static constexpr std::string_view kName = "LinkBody";
  static constexpr auto kFields =
      wire::fields(wire::field("nonce", &LinkBody::nonce),
                   wire::field("spend_cap_usd", &LinkBody::spend_cap_usd),
                   wire::field("app", &LinkBody::app), wire::field("wallet", &LinkBody::wallet));
  bool operator==(const LinkBody&) const = default;
};

// A signed proof with its signature decoded.
struct LinkProof {
  std::string account_id;
  std::string public_key;
  std::array<uint8_t, 64> signature{};
  bool operator==(const LinkProof&) const = default;
};

// The proof with its signature decoded, or nothing when the signature is
// not standard base64 (padding required, no white space, unused bits zero)
// of exactly 64 bytes.
std::optional<LinkProof> link_proof(const LinkProofBody& body);

// The 32-byte challenge nonce from its standard base64 text (same rules),
// or nothing.
std::optional<std::array<uint8_t, 32>> decode_link_nonce(std::string_view text);

// The two refusals of the body itself (400 invalid_request_error, no code),
// checked before anything about the link; neither touches the challenge.
enum class LinkBodyError : uint8_t { kBadNonce, kBadSignature };
// "nonce must be base64 of 32 bytes", "signature must be base64 of 64 bytes"
std::string_view link_body_error_text(LinkBodyError e);

// A link request with its binary parts decoded.
struct LinkRequest {
  std::array<uint8_t, 32> nonce{};
  uint32_t spend_cap_usd = 0;
  LinkProof app;
  LinkProof wallet;
};

// Decodes the nonce first, then both signatures (app, then wallet).
std::expected<LinkRequest, LinkBodyError> read_link_request(const LinkBody& body);

// ------------------------------------------------------------ offer and approval

// The recipient both signed messages name unless the login configuration
// sets another.
inline constexpr std::string_view kDefaultLoginRecipient = "quorvane-coordinator";
// The largest spend cap a link may carry, in whole USD.
inline constexpr uint32_t kMaxSpendCapUsd = 1000;
inline constexpr int64_t kMicroUsdPerUsd = 1'000'000;

// What both signatures are bound to: the coordinator's audience, the login
// recipient and the challenge nonce the app took.
struct LinkContext {
  std::string audience;
  std::string recipient = std::string(kDefaultLoginRecipient);
  std::array<uint8_t, 32> nonce{};
};

// The exact detail texts of a malformed request.
namespace link_detail {
inline constexpr std::string_view kCapOutOfRange = "spend_cap_usd is out of range";
inline constexpr std::string_view kAppPublicKey = "invalid app public_key";
inline constexpr std::string_view kAppAccountId = "invalid app account_id";
inline constexpr std::string_view kAccountId = "invalid account_id";
inline constexpr std::string_view kPublicKey = "invalid public_key";
}  // namespace link_detail

// Why an offer or approval was refused.
struct LinkRefusal {
  enum class Kind : uint8_t { kMalformed, kBadOffer, kBadApproval };
  Kind kind = Kind::kMalformed;
  std::string_view detail;  // one of link_detail::* when malformed, else empty
  bool operator==(const LinkRefusal&) const = default;
};

// The wallet's approval, verified.
struct VerifiedApproval {
  protocol::VyreAccountId principal;
  std::array<uint8_t, 32> approved_by{};  // the wallet key that signed
  std::array<uint8_t, 32> app_key{};      // the app key the wallet approved
  int64_t cap_micro_usd = 0;
};

// The app's offer, verified.
struct VerifiedOffer {
  protocol::VyreAccountId app_account;
  std::array<uint8_t, 32> app_key{};
};

// Checks, in order: the account id is an account name (else malformed
// "invalid account_id"); the key parses (else malformed "invalid
// public_key"); the signature verifies over the approval text for the code of
// (nonce, app_key), this account, the audience, 90 days and `cap_usd`, with
// the approval nonce, the recipient and no callback URL (else bad approval).
std::expected<VerifiedApproval, LinkRefusal> verify_wallet_approval(
    const LinkContext& ctx, const LinkProof& wallet, std::span<const uint8_t, 32> app_key,
    uint32_t cap_usd);

// Checks, in order: the account id is an account name (else malformed
// "invalid app account_id"); the key parses (else malformed "invalid app
// public_key"); the signature verifies over the fixed offer text with the
// offer nonce for `principal`, the recipient and no callback URL (else bad
// offer).
std::expected<VerifiedOffer, LinkRefusal> verify_app_offer(
    const LinkContext& ctx, const LinkProof& app, const protocol::VyreAccountId& principal);

// ------------------------------------------------------------ creation checks

// The refusals of the chain-free creation checks, as the link store knows
// them.
enum class LinkCheckCode : uint8_t {
  kMalformed,       // "app_link_malformed"
  kBadOffer,        // "app_link_bad_offer"
  kBadApproval,     // "app_link_bad_approval"
  kAppKeyMismatch,  // "app_link_app_key_mismatch"
  kPrincipalIsApp,  // "app_link_principal_is_app"
};
std::string_view link_check_code_text(LinkCheckCode code);

struct LinkCheckError {
  LinkCheckCode code = LinkCheckCode::kMalformed;
  std::string_view detail;  // one of link_detail::* for kMalformed, else empty

  std::string_view code_text() const { return link_check_code_text(code); }
  bool operator==(const LinkCheckError&) const = default;
};

// Both proofs verified and tied together.
struct VerifiedLink {
  VerifiedApproval approval;
  VerifiedOffer offer;
};

// A cap above kMaxSpendCapUsd is malformed "spend_cap_usd is out of range";
// 0 (a link that may spend nothing) through kMaxSpendCapUsd pass. Runs before
// the challenge is looked at.
std::expected<void, LinkCheckError> check_spend_cap(uint32_t cap_usd);

// The checks that need neither the chain nor the link table, in order: the
// app key parses (malformed "invalid app public_key"); the wallet approval
// verifies for that key and cap (malformed, or bad approval); the app offer
// verifies for the approval's principal (malformed, or bad offer); the app
// account differs from the principal (principal is app); the app account is
// the app key's implicit account, its 64 lower-case hex digits (app key
// mismatch).
std::expected<VerifiedLink, LinkCheckError> check_link_proofs(const LinkContext& ctx,
                                                              const LinkProof& app,
                                                              const LinkProof& wallet,
                                                              uint32_t cap_usd);

}  // namespace quorvane::crypto
