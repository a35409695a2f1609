#include "crypto/signed_response.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"
#include "protocol/sampling_params.h"
#include "wire/wire.h"

namespace quorvane::crypto {
namespace {

using testing::hexv;

protocol::SamplingParams sampling() {
  protocol::SamplingParams p;
  p.max_tokens = 16;
  p.temperature = 0.5f;
  p.top_p = 1.0f;
  p.top_k = 40;
  p.repetition_penalty = 1.0f;
  p.seed = 7;
  p.stop_tokens = {2};
  p.stop_strings = {"END"};
  return p;
}

TEST(SignedResponse, PreimageBytes) {
  struct Row {
    const char* name;
    Digest got;
    std::vector<uint8_t> preimage;
  };
  const std::vector<uint32_t> prompt = {1, 0x01020304};
  const std::vector<uint32_t> out = {7};
  const Row rows[] = {
      {"empty request", request_hash({}, {}), hexv("0000000000000000")},
      {"empty response, Stop", response_hash({}, false), hexv("0000000000")},
      {"empty response, Length", response_hash({}, true), hexv("0000000001")},
      {"request", request_hash(prompt, hexv("aabb")),
       hexv("02000000"
            "01000000"
            "04030201"
            "02000000"
            "aabb")},
      {"response", response_hash(out, true),
       hexv("01000000"
            "07000000"
            "01")},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, sha256(row.preimage)) << row.name;

  // Long token lists cross the hashing buffer.
  std::vector<uint32_t> many(5000);
  std::vector<uint8_t> pre = {0x88, 0x13, 0, 0};
  for (uint32_t i = 0; i < many.size(); ++i) {
    many[i] = i * 2654435761u;
    for (int b = 0; b < 4; ++b) pre.push_back(static_cast<uint8_t>(many[i] >> (8 * b)));
  }
  pre.push_back(0);
  EXPECT_EQ(response_hash(many, false), sha256(pre));
}

TEST(SignedResponse, SignedMessageAndReceipt) {
  const Ed25519Seed seed =
      testing::hexa<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto p = sampling();
  const std::vector<uint32_t> prompt = {10, 20, 30};
  const Digest req = request_hash(prompt, protocol::canonical_preimage(p));
  const Digest resp = response_hash(std::vector<uint32_t>{5, 6}, false);

  const auto msg = response_signed_message(req, resp);
  EXPECT_EQ(msg.size(), 94u);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 30), "quorvane.infer.response-sig.v1");
  EXPECT_TRUE(std::equal(req.begin(), req.end(), msg.begin() + 30));
  EXPECT_TRUE(std::equal(resp.begin(), resp.end(), msg.begin() + 62));

  const ResponseSignature r = sign_response(seed, req, resp);
  EXPECT_EQ(r.public_key, ed25519_public(seed));
  EXPECT_TRUE(verify_ed25519(r.public_key, msg, r.signature));
  EXPECT_EQ(sign_response(seed, req, resp), r);

  // One sampling setting changed: another request hash, another signature,
  // the same signer.
  auto q = sampling();
  q.top_k = 41;
  const Digest req2 = request_hash(prompt, protocol::canonical_preimage(q));
  EXPECT_NE(req2, req);
  const ResponseSignature r2 = sign_response(seed, req2, resp);
  EXPECT_NE(r2.signature, r.signature);
  EXPECT_EQ(r2.public_key, r.public_key);
  EXPECT_FALSE(verify_ed25519(r.public_key, response_signed_message(req2, resp), r.signature));
}

}  // namespace
}  // namespace quorvane::crypto
