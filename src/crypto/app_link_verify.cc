#include "crypto/app_link_verify.h"

#include <sodium.h>

#include "crypto/client_app_link.h"
#include "crypto/client_vep413.h"
#include "crypto/sodium_init.h"

namespace quorvane::crypto {

namespace {

// Exactly N bytes from standard base64 with "=" padding; no white space, and
// the unused bits of the last character must be zero.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_base64_exact(std::string_view text) {
  internal::ensure_sodium();
  std::array<uint8_t, N> out{};
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), /*ignore=*/nullptr, &len,
                        /*b64_end=*/nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != N) {
    return std::nullopt;
  }
  return out;
}

LinkRefusal malformed(std::string_view detail) {
  return LinkRefusal{LinkRefusal::Kind::kMalformed, detail};
}

LinkCheckError check_error(const LinkRefusal& r) {
  switch (r.kind) {
    case LinkRefusal::Kind::kMalformed:
      return {LinkCheckCode::kMalformed, r.detail};
    case LinkRefusal::Kind::kBadOffer:
      return {LinkCheckCode::kBadOffer, {}};
    case LinkRefusal::Kind::kBadApproval:
      break;
  }
  return {LinkCheckCode::kBadApproval, {}};
}

}  // namespace

std::optional<LinkProof> link_proof(const LinkProofBody& body) {
  auto sig = decode_base64_exact<64>(body.signature);
  if (!sig) return std::nullopt;
  return LinkProof{body.account_id, body.public_key, *sig};
}

std::optional<std::array<uint8_t, 32>> decode_link_nonce(std::string_view text) {
  return decode_base64_exact<32>(text);
}

std::string_view link_body_error_text(LinkBodyError e) {
  switch (e) {
    case LinkBodyError::kBadNonce:
      return "nonce must be base64 of 32 bytes";
    case LinkBodyError::kBadSignature:
      break;
  }
  return "signature must be base64 of 64 bytes";
}

std::expected<LinkRequest, LinkBodyError> read_link_request(const LinkBody& body) {
  auto nonce = decode_link_nonce(body.nonce);
  if (!nonce) return std::unexpected(LinkBodyError::kBadNonce);
  auto app = link_proof(body.app);
  auto wallet = link_proof(body.wallet);
  if (!app || !wallet) return std::unexpected(LinkBodyError::kBadSignature);
  return LinkRequest{*nonce, body.spend_cap_usd, std::move(*app), std::move(*wallet)};
}

std::expected<VerifiedApproval, LinkRefusal> verify_wallet_approval(
    const LinkContext& ctx, const LinkProof& wallet, std::span<const uint8_t, 32> app_key,
    uint32_t cap_usd) {
  auto principal = protocol::VyreAccountId::create(std::string_view(wallet.account_id));
  if (!principal) return std::unexpected(malformed(link_detail::kAccountId));
  auto key = parse_ed25519_key_text(wallet.public_key);
  if (!key) return std::unexpected(malformed(link_detail::kPublicKey));

  const std::string code = app_link_code(ctx.nonce, app_key);
  const std::string text =
      fill_app_link_approval(code, principal->as_str(), ctx.audience, kAppLinkDays, cap_usd);
  const auto nonce = app_link_nonce(ctx.audience, ctx.nonce, app_key, principal->as_str());
  if (!vep413::verify(*key, text, nonce, ctx.recipient, std::nullopt, wallet.signature)) {
    return std::unexpected(LinkRefusal{LinkRefusal::Kind::kBadApproval, {}});
  }
  VerifiedApproval out;
  out.principal = std::move(*principal);
  out.approved_by = *key;
  std::copy(app_key.begin(), app_key.end(), out.app_key.begin());
  out.cap_micro_usd = static_cast<int64_t>(cap_usd) * kMicroUsdPerUsd;
  return out;
}

std::expected<VerifiedOffer, LinkRefusal> verify_app_offer(
    const LinkContext& ctx, const LinkProof& app, const protocol::VyreAccountId& principal) {
  auto account = protocol::VyreAccountId::create(std::string_view(app.account_id));
  if (!account) return std::unexpected(malformed(link_detail::kAppAccountId));
  auto key = parse_ed25519_key_text(app.public_key);
  if (!key) return std::unexpected(malformed(link_detail::kAppPublicKey));

  const auto nonce = app_offer_nonce(ctx.audience, ctx.nonce, principal.as_str());
  if (!vep413::verify(*key, kAppOfferMessage, nonce, ctx.recipient, std::nullopt, app.signature)) {
    return std::unexpected(LinkRefusal{LinkRefusal::Kind::kBadOffer, {}});
  }
  return VerifiedOffer{std::move(*account), *key};
}

std::string_view link_check_code_text(LinkCheckCode code) {
  switch (code) {
    case LinkCheckCode::kMalformed:
      return "app_link_malformed";
    case LinkCheckCode::kBadOffer:
      return "app_link_bad_offer";
    case LinkCheckCode::kBadApproval:
      return "app_link_bad_approval";
    case LinkCheckCode::kAppKeyMismatch:
      return "app_link_app_key_mismatch";
    case LinkCheckCode::kPrincipalIsApp:
      break;
  }
  return "app_link_principal_is_app";
}

std::expected<void, LinkCheckError> check_spend_cap(uint32_t cap_usd) {
  if (cap_usd > kMaxSpendCapUsd) {
    return std::unexpected(LinkCheckError{LinkCheckCode::kMalformed, link_detail::kCapOutOfRange});
  }
  return {};
}

std::expected<VerifiedLink, LinkCheckError> check_link_proofs(const LinkContext& ctx,
                                                              const LinkProof& app,
                                                              const LinkProof& wallet,
                                                              uint32_t cap_usd) {
  auto app_key = parse_ed25519_key_text(app.public_key);
  if (!app_key) {
    return std::unexpected(LinkCheckError{LinkCheckCode::kMalformed, link_detail::kAppPublicKey});
  }
  auto approval = verify_wallet_approval(ctx, wallet, *app_key, cap_usd);
  if (!approval) return std::unexpected(check_error(approval.error()));
  auto offer = verify_app_offer(ctx, app, approval->principal);
  if (!offer) return std::unexpected(check_error(offer.error()));
  if (offer->app_account == approval->principal) {
    return std::unexpected(LinkCheckError{LinkCheckCode::kPrincipalIsApp, {}});
  }
  if (!offer->app_account.is_implicit_for(*app_key)) {
    return std::unexpected(LinkCheckError{LinkCheckCode::kAppKeyMismatch, {}});
  }
  return VerifiedLink{std::move(*approval), std::move(*offer)};
}

}  // namespace quorvane::crypto
