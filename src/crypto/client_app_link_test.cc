#include "crypto/client_app_link.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/hex.h"
#include "crypto/client_publish.h"
#include "crypto/client_test_vectors.h"
#include "crypto/client_vep413.h"
#include "crypto/ed25519.h"
#include "crypto/test_hex.h"
#include "wire/wire.h"

namespace quorvane::crypto {
namespace {

using testing::client_vec;
using testing::hexa;

TEST(ClientAppLink, IndependentVectors) {
  const auto nonce = hexa<32>(client_vec("app.nonce"));
  const auto app = hexa<32>(client_vec("app.public"));
  EXPECT_EQ(app_link_code(nonce, app), client_vec("app.code"));
  EXPECT_EQ(hex_encode(app_link_nonce("api.quorvane.test", nonce, app, "alice.vyre")),
            client_vec("app.link_nonce"));
  EXPECT_EQ(hex_encode(app_offer_nonce("api.quorvane.test", nonce, "alice.vyre")),
            client_vec("app.offer_nonce"));
}

TEST(ClientAppLink, CodeShape) {
  std::array<uint8_t, 32> nonce{}, app{};
  std::string first;
  for (int i = 0; i < 200; ++i) {
    nonce[i % 32] = static_cast<uint8_t>(i * 37 + 1);
    const auto code = app_link_code(nonce, app);
    ASSERT_EQ(code.size(), 9u) << code;
    EXPECT_EQ(code[4], '-') << code;
    for (size_t k = 0; k < 9; ++k) {
      if (k == 4) continue;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code[k])) ||
                  (code[k] >= 'A' && code[k] <= 'F'))
          << code;
    }
  }
  const auto base = app_link_code(nonce, app);
  auto app2 = app;
  app2[0] ^= 1;
  EXPECT_NE(app_link_code(nonce, app2), base);
  // The two nonces differ for the same inputs, and an empty audience
  // contributes no bytes.
  EXPECT_NE(app_link_nonce("a", nonce, app, "b"), app_offer_nonce("a", nonce, "b"));
  EXPECT_EQ(app_offer_nonce("", nonce, "acct"),
            sha256_parts({bytes_of(kAppOfferNonceTag), nonce, bytes_of("acct")}));
}

TEST(ClientAppLink, ApprovalText) {
  EXPECT_EQ(kAppLinkApprovalTemplate.size(), 252u);
  EXPECT_EQ(fill_app_link_approval("752E-9C12", "alice.vyre", "api.quorvane.test", 90, 0),
            "Link the QuorVane app showing code 752E-9C12 to the account alice.vyre on "
            "api.quorvane.test for 90 days. It may train, deploy, publish and chat as this "
            "account, spending at most 0 USD of its balance in all, and nothing else. You can "
            "unlink it at any time.");
  // Filled in order: a code holding "{account}" is replaced again.
  const auto t = fill_app_link_approval("{account}", "bob", "x", 1, 4294967295u);
  EXPECT_NE(t.find("showing code bob to the account bob"), std::string::npos) << t;
  EXPECT_NE(t.find("at most 4294967295 USD"), std::string::npos) << t;
}

TEST(ClientAppLink, OfferSignatureVerifies) {
  const auto seed = hexa<32>(client_vec("sample.seed"));
  const auto nonce = hexa<32>(client_vec("app.nonce"));
  const auto sig = sign_app_offer(seed, "aud", nonce, "alice.vyre", "coord");
  const auto offer = app_offer_nonce("aud", nonce, "alice.vyre");
  EXPECT_TRUE(
      vep413::verify(ed25519_public(seed), kAppOfferMessage, offer, "coord", std::nullopt, sig));
  EXPECT_FALSE(vep413::verify(ed25519_public(seed), kAppOfferMessage,
                              app_offer_nonce("aud", nonce, "mallory.vyre"), "coord", std::nullopt,
                              sig));
}

TEST(ClientPublish, IndependentNonces) {
  const std::string hash = client_vec("publish.content_hash");
  auto model = publish_model_proof_nonce(hash, 7, protocol::Visibility::kPublic,
                                         protocol::InferencePrice{1000, 250, 4000}, "s3://bucket/w",
                                         "tiny-chat");
  ASSERT_TRUE(model);
  EXPECT_EQ(hex_encode(*model), client_vec("publish.model_nonce"));
  EXPECT_EQ(protocol::publish_model_proof_preimage(hash, 7, protocol::Visibility::kPublic,
                                                   protocol::InferencePrice{1000, 250, 4000},
                                                   "s3://bucket/w", "tiny-chat")
                ->size(),
            std::stoul(client_vec("publish.model_preimage_len")));
  EXPECT_EQ(hex_encode(*publish_env_proof_nonce("sha256:" + hash, 3, protocol::Visibility::kPrivate,
                                                protocol::EnvPrice{5, 1})),
            client_vec("publish.env_nonce"));
  EXPECT_EQ(hex_encode(*deprecate_env_proof_nonce("sha256:" + hash, 3, true)),
            client_vec("publish.deprecate_nonce"));
}

TEST(ClientPublish, ModelNonceCoversEveryTermButTheProof) {
  protocol::PublishModel m{"tiny-chat", "s3://bucket/w", client_vec("publish.content_hash"),
                           protocol::Visibility::kPublic, protocol::InferencePrice{1000, 250, 4000},
                           7, std::nullopt};
  const auto base = publish_model_proof_nonce(m);
  ASSERT_TRUE(base);
  EXPECT_EQ(hex_encode(*base), client_vec("publish.model_nonce"));
  auto with_proof = m;
  with_proof.owner_proof = protocol::NodeOwnerProof{"alice.vyre", "ed25519:x", {1, 2}};
  EXPECT_EQ(publish_model_proof_nonce(with_proof), base);

  std::vector<protocol::PublishModel> changed(5, m);
  changed[0].price.output_per_mtok += 1;
  changed[1].visibility = protocol::Visibility::kPrivate;
  changed[2].version += 1;
  changed[3].reference_uri += "x";
  changed[4].name += "x";
  for (const auto& c : changed) EXPECT_NE(publish_model_proof_nonce(c), base);
  auto bad = m;
  bad.content_hash = "sha256:" + bad.content_hash;
  EXPECT_FALSE(publish_model_proof_nonce(bad));
}

}  // namespace
}  // namespace quorvane::crypto

namespace quorvane::crypto {
namespace {

TEST(ClientPublish, EnvManifestHash) {
  protocol::EnvManifest m;
  m.name = "grid";
  m.version = "1";
  m.image_digest = "sha256:" + std::string(64, 'a');
  m.resources = {500, 256, 100, true};
  m.episode = {10, 100, 1000, 4};
  auto bytes = *wire::encode(m);
  EXPECT_EQ(bytes.size(), 54u + 4 + 1 + 71);
  // The hand-written layout: five texts, protocol, resources, episode, no eval.
  std::vector<uint8_t> want;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (std::string_view t : {std::string_view("grid"), std::string_view("1"), std::string_view(""),
                             std::string_view(m.image_digest), std::string_view("")}) {
    u32(static_cast<uint32_t>(t.size()));
    want.insert(want.end(), t.begin(), t.end());
  }
  for (uint32_t v : {1u, 500u, 256u, 100u}) u32(v);
  want.push_back(1);
  for (uint32_t v : {10u, 100u, 1000u, 4u}) u32(v);
  want.push_back(0);
  EXPECT_EQ(bytes, want);
  const auto h = env_manifest_hash(m);
  EXPECT_EQ(h, "sha256:" + sha256_hex(want));
  m.eval = protocol::EvalSuiteSpec{5, -100, 10000, true, false};
  EXPECT_EQ(wire::encoded_len(m), 54u + 4 + 1 + 71 + 22);
  EXPECT_NE(env_manifest_hash(m), h);
  // The nonce reads the hash text back.
  EXPECT_TRUE(publish_env_proof_nonce(h, 1, protocol::Visibility::kPublic, {}));
}

}  // namespace
}  // namespace quorvane::crypto
