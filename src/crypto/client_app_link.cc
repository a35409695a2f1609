#include "crypto/client_app_link.h"

#include "crypto/client_vep413.h"
#include "crypto/ed25519.h"

namespace quorvane::crypto {

std::string app_link_code(std::span<const uint8_t, 32> nonce,
                          std::span<const uint8_t, 32> app_public_key) {
  const auto d = sha256_parts({bytes_of(kAppLinkCodeTag), nonce, app_public_key});
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string code;
  for (int i = 0; i < 4; ++i) {
    if (i == 2) code.push_back('-');
    code.push_back(kDigits[d[i] >> 4]);
    code.push_back(kDigits[d[i] & 0xf]);
  }
  return code;
}

Digest app_link_nonce(std::string_view audience, std::span<const uint8_t, 32> nonce,
                      std::span<const uint8_t, 32> app_public_key, std::string_view account) {
  return sha256_parts(
      {bytes_of(kAppLinkNonceTag), bytes_of(audience), nonce, app_public_key, bytes_of(account)});
}

Digest app_offer_nonce(std::string_view audience, std::span<const uint8_t, 32> nonce,
                       std::string_view account) {
  return sha256_parts({bytes_of(kAppOfferNonceTag), bytes_of(audience), nonce, bytes_of(account)});
}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}
}  // namespace

std::string fill_app_link_approval(std::string_view code, std::string_view account,
                                   std::string_view audience, uint64_t days, uint32_t cap) {
  std::string s(kAppLinkApprovalTemplate);
  replace_all(s, "{code}", code);
  replace_all(s, "{account}", account);
  replace_all(s, "{audience}", audience);
  replace_all(s, "{days}", std::to_string(days));
  replace_all(s, "{cap}", std::to_string(cap));
  return s;
}

std::array<uint8_t, 64> sign_app_offer(std::span<const uint8_t, 32> app_seed,
                                       std::string_view audience,
                                       std::span<const uint8_t, 32> nonce, std::string_view account,
                                       std::string_view recipient) {
  const auto offer_nonce = app_offer_nonce(audience, nonce, account);
  const auto digest = vep413::signing_digest(kAppOfferMessage, offer_nonce, recipient);
  return sign_ed25519(app_seed, digest);
}

}  // namespace quorvane::crypto
