#include "crypto/app_link_verify.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <vector>

#include "base/hex.h"
#include "crypto/client_app_link.h"
#include "crypto/client_vep413.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::crypto {
namespace {

constexpr std::string_view kAudience = "api.quorvane.test";

std::string b64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

std::array<uint8_t, 32> random_seed() {
  std::array<uint8_t, 32> s;
  randombytes_buf(s.data(), s.size());
  return s;
}

// The wallet's signature of the approval, as a wallet computes it.
std::array<uint8_t, 64> sign_approval(std::span<const uint8_t, 32> wallet_seed,
                                      std::string_view audience, std::span<const uint8_t, 32> nonce,
                                      std::span<const uint8_t, 32> app_key,
                                      std::string_view account, uint32_t cap,
                                      std::string_view recipient) {
  const auto text =
      fill_app_link_approval(app_link_code(nonce, app_key), account, audience, kAppLinkDays, cap);
  const auto digest =
      vep413::signing_digest(text, app_link_nonce(audience, nonce, app_key, account), recipient);
  return sign_ed25519(wallet_seed, digest);
}

// A well-formed request from an app with its own implicit account and a
// wallet of "alice.vyre"; each test changes what it needs, then re-signs.
struct Scenario {
  std::array<uint8_t, 32> wallet_seed = random_seed();
  std::array<uint8_t, 32> app_seed = random_seed();
  std::array<uint8_t, 32> nonce = random_seed();
  Ed25519Public wallet_key = ed25519_public(wallet_seed);
  Ed25519Public app_key = ed25519_public(app_seed);
  std::string principal = "alice.vyre";
  std::string app_account = hex_encode(app_key);
  uint32_t cap = 25;
  // What the two signers saw; by default what the coordinator checks.
  std::string signed_audience = std::string(kAudience);
  std::string signed_recipient = std::string(kDefaultLoginRecipient);
  std::optional<uint32_t> wallet_signed_cap;
  std::optional<std::string> app_signed_principal;
  // The keys' texts in the request, when not their own.
  std::optional<std::string> app_key_text;
  std::optional<std::string> wallet_key_text;

  LinkContext context() const {
    LinkContext ctx;
    ctx.audience = kAudience;
    ctx.nonce = nonce;
    return ctx;
  }

  LinkProof wallet() const {
    return LinkProof{principal, wallet_key_text.value_or(ed25519_key_text(wallet_key)),
                     sign_approval(wallet_seed, signed_audience, nonce, app_key, principal,
                                   wallet_signed_cap.value_or(cap), signed_recipient)};
  }
  LinkProof app() const {
    return LinkProof{app_account, app_key_text.value_or(ed25519_key_text(app_key)),
                     sign_app_offer(app_seed, signed_audience, nonce,
                                    app_signed_principal.value_or(principal), signed_recipient)};
  }

  std::string json() const {
    const auto w = wallet();
    const auto a = app();
    return R"({"extra":[1,2],"wallet":{"account_id":")" + w.account_id + R"(","public_key":")" +
           w.public_key + R"(","signature":")" + b64(w.signature) + R"(","note":"x"},)" +
           R"("spend_cap_usd":)" + std::to_string(cap) + R"(,"app":{"signature":")" +
           b64(a.signature) + R"(","account_id":")" + a.account_id + R"(","public_key":")" +
           a.public_key + R"("},"nonce":")" + b64(nonce) + R"("})";
  }

  std::expected<VerifiedLink, LinkCheckError> check() const {
    return check_link_proofs(context(), app(), wallet(), cap);
  }
};

TEST(AppLinkVerify, AcceptsARequestFromItsJsonBody) {
  Scenario s;
  auto body = wire::from_json<LinkBody>(s.json());
  ASSERT_TRUE(body) << body.error().message();
  auto req = read_link_request(*body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->nonce, s.nonce);
  EXPECT_EQ(req->spend_cap_usd, 25u);
  EXPECT_EQ(req->app, s.app());
  EXPECT_EQ(req->wallet, s.wallet());
  ASSERT_TRUE(check_spend_cap(req->spend_cap_usd));

  LinkContext ctx{std::string(kAudience), std::string(kDefaultLoginRecipient), req->nonce};
  auto link = check_link_proofs(ctx, req->app, req->wallet, req->spend_cap_usd);
  ASSERT_TRUE(link) << link.error().code_text();
  EXPECT_EQ(link->approval.principal.as_str(), "alice.vyre");
  EXPECT_EQ(link->approval.approved_by, s.wallet_key);
  EXPECT_EQ(link->approval.app_key, s.app_key);
  EXPECT_EQ(link->approval.cap_micro_usd, 25'000'000);
  EXPECT_EQ(link->offer.app_account.as_str(), hex_encode(s.app_key));
  EXPECT_EQ(link->offer.app_key, s.app_key);

  // The signature never shows in the Debug form.
  const std::string dbg = wire::debug(*body);
  EXPECT_EQ(dbg.find(body->wallet.signature), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("alice.vyre"), std::string::npos) << dbg;
}

TEST(AppLinkVerify, BodyNeedsEveryFieldAndAnUnsignedCap) {
  Scenario s;
  const std::string good = s.json();
  ASSERT_TRUE(wire::from_json<LinkBody>(good));
  for (std::string_view key :
       {"nonce", "spend_cap_usd", "app", "wallet", "account_id", "public_key", "signature"}) {
    std::string text = good;
    const auto pos = text.find("\"" + std::string(key) + "\"");
    ASSERT_NE(pos, std::string::npos);
    text.replace(pos + 1, key.size(), "x" + std::string(key).substr(1));
    auto body = wire::from_json<LinkBody>(text);
    ASSERT_FALSE(body) << key;
    EXPECT_EQ(body.error().text, "missing field `" + std::string(key) + "`");
  }
  for (std::string cap : {"-1", "1.5", "4294967296", "\"5\"", "null"}) {
    std::string text = good;
    const std::string from = "\"spend_cap_usd\":25";
    text.replace(text.find(from), from.size(), "\"spend_cap_usd\":" + cap);
    EXPECT_FALSE(wire::from_json<LinkBody>(text)) << cap;
  }
}

LinkBody body_of(const Scenario& s) { return *wire::from_json<LinkBody>(s.json()); }

TEST(AppLinkVerify, NonceMustBeBase64OfExactly32Bytes) {
  Scenario s;
  const std::vector<uint8_t> bytes31(31, 7), bytes33(33, 7);
  std::string no_padding = b64(s.nonce);
  no_padding.pop_back();
  std::string url_safe = b64(std::vector<uint8_t>(32, 0xfb));  // "+" and "/" in standard form
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // 32 zero bytes with a bit set among the unused low bits of the last digit.
  std::string trailing_bits = b64(std::vector<uint8_t>(32, 0));
  ASSERT_EQ(trailing_bits, std::string(43, 'A') + "=");
  trailing_bits[42] = 'B';

  for (const std::string& text :
       {b64(bytes31), b64(bytes33), std::string("not base64!"), std::string(""), no_padding,
        url_safe, " " + b64(s.nonce), b64(s.nonce) + "\n", trailing_bits, b64(s.nonce) + "=="}) {
    EXPECT_FALSE(decode_link_nonce(text)) << text;
    LinkBody body = body_of(s);
    body.nonce = text;
    // Checked before the signatures, even when those are bad too.
    body.app.signature = "AAAA";
    auto req = read_link_request(body);
    ASSERT_FALSE(req) << text;
    EXPECT_EQ(req.error(), LinkBodyError::kBadNonce);
    EXPECT_EQ(link_body_error_text(req.error()), "nonce must be base64 of 32 bytes");
  }
  auto round = decode_link_nonce(b64(s.nonce));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, s.nonce);
}

TEST(AppLinkVerify, SignaturesMustBeBase64OfExactly64Bytes) {
  Scenario s;
  const std::string sig63 = b64(std::vector<uint8_t>(63, 1));
  const std::string sig65 = b64(std::vector<uint8_t>(65, 1));
  std::string unpadded = b64(std::vector<uint8_t>(64, 1));
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  for (const std::string& bad : {sig63, sig65, unpadded, std::string("%%%"), std::string("")}) {
    for (bool in_app : {true, false}) {
      LinkBody body = body_of(s);
      (in_app ? body.app : body.wallet).signature = bad;
      EXPECT_FALSE(link_proof(in_app ? body.app : body.wallet));
      auto req = read_link_request(body);
      ASSERT_FALSE(req) << bad << (in_app ? " in app" : " in wallet");
      EXPECT_EQ(req.error(), LinkBodyError::kBadSignature);
      EXPECT_EQ(link_body_error_text(req.error()), "signature must be base64 of 64 bytes");
    }
  }
  auto proof = link_proof(body_of(s).wallet);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, s.wallet());
}

TEST(AppLinkVerify, SpendCapRange) {
  EXPECT_TRUE(check_spend_cap(0));
  EXPECT_TRUE(check_spend_cap(1000));
  for (uint32_t cap : {1001u, std::numeric_limits<uint32_t>::max()}) {
    auto r = check_spend_cap(cap);
    ASSERT_FALSE(r) << cap;
    EXPECT_EQ(r.error().code_text(), "app_link_malformed");
    EXPECT_EQ(r.error().detail, "spend_cap_usd is out of range");
  }
  for (uint32_t cap : {0u, 1000u}) {
    Scenario s;
    s.cap = cap;
    auto link = s.check();
    ASSERT_TRUE(link) << cap << ": " << link.error().code_text();
    EXPECT_EQ(link->approval.cap_micro_usd, int64_t{cap} * 1'000'000);
  }
}

TEST(AppLinkVerify, RefusalsInTheOrderTheyAreChecked) {
  struct Row {
    std::string name;
    std::function<void(Scenario&)> change;
    std::string_view code;
    std::string_view detail;
  };
  const Ed25519Public other_key = ed25519_public(random_seed());
  const std::vector<Row> rows = {
      // The app key is read first, before anything of the wallet.
      {"app key not base58",
       [](Scenario& s) {
         s.app_key_text = "ed25519:not-base58";
         s.app_account = "x";
         s.principal = "Bad";
       },
       "app_link_malformed", "invalid app public_key"},
      // Then the wallet's approval.
      {"wallet account invalid",
       [](Scenario& s) {
         s.principal = "Alice";
         s.app_account = "x";
       },
       "app_link_malformed", "invalid account_id"},
      {"wallet key not a key",
       [](Scenario& s) {
         s.wallet_key_text = "ed25519:" + base58_encode(std::vector<uint8_t>(33, 5));
         s.app_account = "x";
       },
       "app_link_malformed", "invalid public_key"},
      {"wallet signed another cap", [](Scenario& s) { s.wallet_signed_cap = s.cap + 1; },
       "app_link_bad_approval", ""},
      {"wallet signed another audience", [](Scenario& s) { s.signed_audience = "other.test"; },
       "app_link_bad_approval", ""},
      {"wallet signed another recipient", [](Scenario& s) { s.signed_recipient = "someone"; },
       "app_link_bad_approval", ""},
      // Then the app's offer.
      {"app account invalid", [](Scenario& s) { s.app_account = "App"; }, "app_link_malformed",
       "invalid app account_id"},
      {"app account in upper-case hex",
       [](Scenario& s) {
         for (char& c : s.app_account) c = static_cast<char>(std::toupper(c));
       },
       "app_link_malformed", "invalid app account_id"},
      {"app offered itself to another principal",
       [](Scenario& s) { s.app_signed_principal = "bob.vyre"; }, "app_link_bad_offer", ""},
      // Then how the two accounts relate.
      {"app account is the principal",
       [](Scenario& s) { s.principal = s.app_account = hex_encode(s.app_key); },
       "app_link_principal_is_app", ""},
      {"named app account", [](Scenario& s) { s.app_account = "app.vyre"; },
       "app_link_app_key_mismatch", ""},
      {"another key's implicit account",
       [&](Scenario& s) { s.app_account = hex_encode(other_key); }, "app_link_app_key_mismatch",
       ""},
  };
  for (const Row& row : rows) {
    Scenario s;
    row.change(s);
    auto r = s.check();
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().code_text(), row.code) << row.name;
    EXPECT_EQ(r.error().detail, row.detail) << row.name;
  }
}

// Faults of the proofs that the scenario's knobs cannot express: keys and
// signatures replaced after signing.
TEST(AppLinkVerify, KeyAndSignatureFaults) {
  Scenario s;
  const auto ctx = s.context();
  const auto good_app = s.app();
  const auto good_wallet = s.wallet();
  Scenario other;  // other keys, other nonce

  struct Row {
    std::string name;
    LinkProof app, wallet;
    std::string_view code, detail;
  };
  auto with_key = [](LinkProof p, std::string key) {
    p.public_key = std::move(key);
    return p;
  };
  auto with_sig = [](LinkProof p, std::array<uint8_t, 64> sig) {
    p.signature = sig;
    return p;
  };
  const std::string key31 = "ed25519:" + base58_encode(std::vector<uint8_t>(31, 9));
  const std::vector<Row> rows = {
      {"app key of 31 bytes", with_key(good_app, key31), good_wallet, "app_link_malformed",
       "invalid app public_key"},
      {"wallet key not base58", good_app, with_key(good_wallet, "ed25519:0OIl"),
       "app_link_malformed", "invalid public_key"},
      {"wallet key of another wallet", good_app,
       with_key(good_wallet, ed25519_key_text(other.wallet_key)), "app_link_bad_approval", ""},
      {"wallet signature from another request", good_app,
       with_sig(good_wallet, other.wallet().signature), "app_link_bad_approval", ""},
      {"wallet approved another app key", other.app(), good_wallet, "app_link_bad_approval", ""},
      {"app signature from another request", with_sig(good_app, other.app().signature), good_wallet,
       "app_link_bad_offer", ""},
  };
  for (const Row& row : rows) {
    auto r = check_link_proofs(ctx, row.app, row.wallet, s.cap);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().code_text(), row.code) << row.name;
    EXPECT_EQ(r.error().detail, row.detail) << row.name;
  }
  // A challenge nonce other than the one signed breaks the approval first.
  LinkContext moved = ctx;
  moved.nonce[0] ^= 1;
  EXPECT_EQ(check_link_proofs(moved, good_app, good_wallet, s.cap).error().code,
            LinkCheckCode::kBadApproval);
  // So does a cap other than the one signed.
  EXPECT_EQ(check_link_proofs(ctx, good_app, good_wallet, s.cap + 1).error().code,
            LinkCheckCode::kBadApproval);
}

TEST(AppLinkVerify, ProofCheckersOnTheirOwn) {
  Scenario s;
  s.signed_recipient = "coordinator.example";
  LinkContext ctx = s.context();
  EXPECT_EQ(ctx.recipient, "quorvane-coordinator");
  // Signed for another recipient: refused under the default one...
  EXPECT_EQ(verify_wallet_approval(ctx, s.wallet(), s.app_key, s.cap).error().kind,
            LinkRefusal::Kind::kBadApproval);
  // ...and accepted under the configured one, with or without the key prefix.
  ctx.recipient = "coordinator.example";
  LinkProof wallet = s.wallet();
  wallet.public_key = base58_encode(s.wallet_key);
  auto approval = verify_wallet_approval(ctx, wallet, s.app_key, s.cap);
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->principal.as_str(), s.principal);

  auto offer = verify_app_offer(ctx, s.app(), approval->principal);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->app_key, s.app_key);
  auto wrong = verify_app_offer(ctx, s.app(), *protocol::VyreAccountId::create("bob.vyre"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (LinkRefusal{LinkRefusal::Kind::kBadOffer, {}}));
  LinkProof bad_key = s.app();
  bad_key.public_key = "ed25519:";
  EXPECT_EQ(verify_app_offer(ctx, bad_key, approval->principal).error(),
            (LinkRefusal{LinkRefusal::Kind::kMalformed, "invalid app public_key"}));
}

}  // namespace
}  // namespace quorvane::crypto
