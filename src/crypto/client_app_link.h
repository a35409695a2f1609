// Linking an app to a chain account: the short code the app shows, the
// nonces of the wallet's approval and of the app's offer, and the approval
// text the wallet signs. The app and the coordinator compute the same
// values; all are pure.
//
//   std::string code = app_link_code(nonce, app_key);            // "752E-9C12"
//   auto text = fill_app_link_approval(code, account, audience, 90, cap);
//   auto n = app_link_nonce(audience, nonce, app_key, account);  // the approval's nonce
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hash.h"

namespace quorvane::crypto {

inline constexpr std::string_view kAppLinkCodeTag = "quorvane-app-link-code/v0";
inline constexpr std::string_view kAppLinkNonceTag = "quorvane-app-link/v0";
inline constexpr std::string_view kAppOfferNonceTag = "quorvane-app-offer/v0";
// The text an app signs (with app_offer_nonce) to bind itself to the account.
inline constexpr std::string_view kAppOfferMessage =
    "Link this QuorVane app to the account I approved";
inline constexpr std::string_view kAppLinkApprovalTemplate =
    "Link the QuorVane app showing code {code} to the account {account} on {audience} for {days} "
    "days. It may train, deploy, publish and chat as this account, spending at most {cap} USD of "
    "its balance in all, and nothing else. You can unlink it at any time.";
// How long a link lasts.
inline constexpr uint64_t kAppLinkDays = 90;

// The first 4 bytes of SHA-256(tag ‖ nonce ‖ app key) as upper-case hex,
// split 4-4 by a hyphen: always 9 characters.
std::string app_link_code(std::span<const uint8_t, 32> nonce,
                          std::span<const uint8_t, 32> app_public_key);

// SHA-256(tag ‖ audience ‖ nonce ‖ app key ‖ account), texts as bare bytes.
Digest app_link_nonce(std::string_view audience, std::span<const uint8_t, 32> nonce,
                      std::span<const uint8_t, 32> app_public_key, std::string_view account);

// SHA-256(tag ‖ audience ‖ nonce ‖ account).
Digest app_offer_nonce(std::string_view audience, std::span<const uint8_t, 32> nonce,
                       std::string_view account);

// The template with every {code}, then {account}, {audience}, {days} and
// {cap} replaced in that order, each step on the previous result.
std::string fill_app_link_approval(std::string_view code, std::string_view account,
                                   std::string_view audience, uint64_t days, uint32_t cap);

// The app's signature of its offer: Ed25519 over the VEP-413 digest of
// kAppOfferMessage with app_offer_nonce, addressed to `recipient`.
std::array<uint8_t, 64> sign_app_offer(std::span<const uint8_t, 32> app_seed,
                                       std::string_view audience,
                                       std::span<const uint8_t, 32> nonce, std::string_view account,
                                       std::string_view recipient);

}  // namespace quorvane::crypto
