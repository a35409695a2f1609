#include "crypto/client_primitive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/hex.h"
#include "crypto/box.h"
#include "crypto/client_test_vectors.h"
#include "crypto/ed25519.h"
#include "crypto/test_hex.h"
#include "wire/wire.h"

namespace quorvane::crypto {
namespace {

using testing::client_vec;
using testing::hexa;
using testing::hexv;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

protocol::WireDatum vector_datum() {
  protocol::WireDatum d;
  d.tokens = {1, 2, 3};
  d.seq = 3;
  d.batch = 1;
  d.targets = {2, 3, 4};
  d.weights = {0.5f, 1.0f, -2.0f};
  return d;
}

// The box made by tweetnacl opens here, and our box with the same nonce is
// byte for byte the same.
TEST(ClientDatum, IndependentBoxVector) {
  auto client = Keypair::from_secret_bytes(hexa<32>(client_vec("box.client_secret")));
  auto node = Keypair::from_secret_bytes(hexa<32>(client_vec("box.node_secret")));
  ASSERT_EQ(hex_encode(client.public_key), client_vec("box.client_public"));
  ASSERT_EQ(hex_encode(node.public_key), client_vec("box.node_public"));
  auto plain = *wire::encode(vector_datum());
  EXPECT_EQ(hex_encode(plain), client_vec("box.plaintext"));

  protocol::SealedDatum d;
  d.dst_node = protocol::NodeId::make();
  d.src_pubkey = client.public_key;
  d.nonce = hexa<24>(client_vec("box.nonce"));
  d.ciphertext = hexv(client_vec("box.box"));
  auto opened = open_datum(node, d.dst_node, client.public_key, d);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, vector_datum());

  std::array<uint8_t, 32> key;
  ASSERT_TRUE(internal::box_beforenm(client.secret, node.public_key, key));
  EXPECT_EQ(hex_encode(internal::box_seal_afternm(key, d.nonce, plain)), client_vec("box.box"));
}

TEST(ClientDatum, SealOpenAndRefusals) {
  auto client = Keypair::generate(), node = Keypair::generate(), other = Keypair::generate();
  auto node_id = protocol::NodeId::make();
  auto sealed = seal_datum(client, node_id, node.public_key, vector_datum());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->codec, protocol::CompressionCodec::kNone);
  EXPECT_EQ(sealed->src_pubkey, client.public_key);
  EXPECT_EQ(wire::encoded_len(*sealed), 77u + sealed->ciphertext.size());
  EXPECT_EQ(*open_datum(node, node_id, client.public_key, *sealed), vector_datum());

  // A datum sealed by a third party under its own key, even one that opens,
  // is refused because it names a key other than the session's.
  auto foreign = *seal_datum(other, node_id, node.public_key, vector_datum());
  auto damaged = *sealed;
  damaged.ciphertext[20] ^= 1;
  auto garbage = *sealed;
  {
    auto box = seal(client, node.public_key, std::vector<uint8_t>{1, 2, 3});
    garbage.nonce = box->nonce;
    garbage.ciphertext = box->box;
  }
  struct Case {
    const char* name;
    protocol::SealedDatum datum;
    protocol::NodeId self;
    const Keypair* keys;
    std::string text;
  };
  auto other_id = protocol::NodeId::make();
  std::vector<Case> cases = {
      {"foreign key", foreign, node_id, &node,
       "open datum: sealed with a key other than the session's client key"},
      {"other node", *sealed, other_id, &node,
       "open datum: addressed to node " + node_id.to_string() + ", not to this node " +
           other_id.to_string()},
      {"damaged", damaged, node_id, &node,
       "open datum: open failed (crypto_box) — tampered, wrong key, or wrong nonce"},
      {"wrong node key", *sealed, node_id, &other,
       "open datum: open failed (crypto_box) — tampered, wrong key, or wrong nonce"},
      {"not a datum", garbage, node_id, &node, "open datum: Unexpected length of input"},
  };
  for (const auto& c : cases) {
    auto r = open_datum(*c.keys, c.self, client.public_key, c.datum);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }

  auto nan_datum = vector_datum();
  nan_datum.advantages = {kNan, 0, 0};
  auto r = seal_datum(client, node_id, node.public_key, nan_datum);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "seal datum: For portability reasons we do not allow to serialize NaNs.");
  std::array<uint8_t, 32> zero{};
  auto z = seal_datum(client, node_id, zero, vector_datum());
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message().rfind("seal datum: degenerate recipient key", 0), 0u);
}

protocol::SignedSample vector_sample(int which) {
  protocol::SignedSample s;
  const uint32_t prompt[] = {7, 8, 9};
  s.prompt_hash = prompt_hash(prompt);
  if (which == 0) {
    s.finish_reason = "length";
    return s;
  }
  s.prompt_index = 3;
  s.tokens = {5, 70000, 4294967295u};
  s.logprobs = {-1.5f, 0.25f, kNan, -0.00015f, -kInf, 1e30f, -3.4e38f};
  s.finish_reason = "stop";
  s.rng_state = std::numeric_limits<uint64_t>::max();
  s.active_weight_hash = "sha256:" + std::string(64, 'a');
  for (size_t i = 0; i < 32; ++i) s.active_weight_hash.replace(7 + 2 * i, 2, "ab");
  return s;
}

TEST(ClientSample, IndependentPreimageAndSignature) {
  const auto seed = hexa<32>(client_vec("sample.seed"));
  ASSERT_EQ(hex_encode(ed25519_public(seed)), client_vec("sample.public"));
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    auto s = vector_sample(i);
    const std::string p = "sample" + std::to_string(i);
    EXPECT_EQ(s.prompt_hash, client_vec(p + ".prompt_hash"));
    std::string fixed;
    for (float x : s.logprobs) {
      fixed += (fixed.empty() ? "" : ",") + std::to_string(protocol::logprob_fixed_point(x));
    }
    EXPECT_EQ(fixed, client_vec(p + ".fixed"));
    EXPECT_EQ(hex_encode(protocol::signing_preimage(s)), client_vec(p + ".preimage"));
    sign_sample(s, seed);
    EXPECT_EQ(hex_encode(s.se_signature), client_vec(p + ".signature"));
    EXPECT_TRUE(verify_sample(s, ed25519_public(seed)));
    s.rng_state ^= 1;
    EXPECT_FALSE(verify_sample(s, ed25519_public(seed)));
  }
}

TEST(ClientSample, PromptHash) {
  EXPECT_EQ(prompt_hash({}), client_vec("prompt_hash.empty"));
  const uint32_t one[] = {1};
  EXPECT_EQ(prompt_hash(one), client_vec("prompt_hash.one"));
}

}  // namespace
}  // namespace quorvane::crypto
