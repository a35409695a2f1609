#include "crypto/infer_request_hash.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace quorvane::crypto {
namespace {

protocol::SamplingParams sampling(std::string stop) {
  protocol::SamplingParams p;
  p.max_tokens = 16;
  p.temperature = 0.5f;
  p.top_p = 0.9f;
  p.top_k = 40;
  p.repetition_penalty = 1.1f;
  p.seed = 42;
  p.stop_tokens = {2};
  p.stop_strings = {std::move(stop)};
  return p;
}

// Vectors computed with Python's hashlib and struct, building the hashed
// bytes independently of this code.
TEST(InferRequestHash, Vectors) {
  const std::vector<uint32_t> prompt = {1, 2, 3};
  struct Case {
    const char* name;
    std::vector<uint32_t> tokens;
    protocol::SamplingParams params;
    const char* want;
  };
  const Case cases[] = {
      {"three tokens, one stop string", prompt, sampling("</s>"),
       "ae8f79e369ee3186753e9799b2d8ac4595ff61ad36116e73b7f396f68ffea9f1"},
      {"one stop string's text differs", prompt, sampling("</S>"),
       "0f7ec76ed9b91f7a7cd2875a4fa9a227a092aa70818935a4bb159a29751f0c3a"},
      {"no tokens, zero parameters", {}, protocol::SamplingParams{},
       "e6c8188b72332941071d5d8cba2bfd926380f8dc6dd4d456186ccecdb3983525"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_encode(infer_request_hash(c.tokens, c.params)), c.want) << c.name;
}

TEST(TenantId, Vectors) {
  struct Case {
    const char* account;
    const char* want;
  };
  const Case cases[] = {
      {"", "34931b54e422d27e5110c57be79cf3f9369c05def98dd9c0a79a594afde788ee"},  // the tag alone
      {"alice.vyre", "e28dc8e8f5ab75a7966fa0068cdf7a3b55b39b649fc65b7c1caf3e96b29406e3"},
      {"Alice.vyre", "0136b48a8ed2d1caaa0ab18a6b5c45c04963d851e7cb5f4c29e6045e16593c67"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_encode(tenant_id_of_account(c.account).bytes), c.want) << c.account;
}

}  // namespace
}  // namespace quorvane::crypto
