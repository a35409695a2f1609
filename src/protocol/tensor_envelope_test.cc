#include "protocol/tensor_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

template <class T>
size_t checked_len(const T& v) {
  auto n = wire::checked_encoded_len(v);
  EXPECT_TRUE(n.has_value());
  auto bytes = wire::encode(v);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), *n);
  auto back = wire::decode<T>(*bytes);
  EXPECT_TRUE(back.has_value()) << back.error().message();
  if (back) {
    EXPECT_EQ(*back, v);
  }
  // Every proper prefix fails to read.
  for (size_t cut = 0; cut < bytes->size(); ++cut)
    EXPECT_FALSE(wire::decode<T>(std::span(bytes->data(), cut)).has_value()) << cut;
  return *n;
}

TEST(TensorEnvelopes, ByteSizes) {
  TensorEnvelope t;
  ReplicaSyncEnvelope r;
  TieWeightEnvelope w;
  struct Case {
    const char* name;
    size_t got, want;
  };
  const size_t empty_tensor = checked_len(t);
  t.shape = {2, 3};
  t.ciphertext.assign(10, 1);
  const size_t tensor_2x3 = checked_len(t);
  const size_t empty_replica = checked_len(r);
  r.indices = {1, 2, 3};
  r.ciphertext.assign(5, 0);
  r.self_weight = std::numeric_limits<float>::infinity();
  const size_t replica_3_5 = checked_len(r);
  const size_t empty_tie = checked_len(w);
  w.ciphertext.assign(7, 0);
  const Case cases[] = {
      {"SessionHandshake", checked_len(SessionHandshake{}), 64},
      {"TensorEnvelope empty", empty_tensor, 62},
      {"TensorEnvelope shape [2,3], 10-byte payload", tensor_2x3, 80},
      {"ReplicaSyncEnvelope empty", empty_replica, 84},
      {"ReplicaSyncEnvelope 3 indices, 5 bytes, inf weight", replica_3_5, 84 + 12 + 5},
      {"TieWeightEnvelope empty", empty_tie, 64},
      {"TieWeightEnvelope 7 bytes", checked_len(w), 71},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TensorEnvelopes, NanSelfWeightRefusedEverywhere) {
  ReplicaSyncEnvelope r;
  r.self_weight = std::nanf("");
  EXPECT_FALSE(wire::checked_encoded_len(r).has_value());
  EXPECT_FALSE(wire::encode(r).has_value());
  r.self_weight = 1.0f;
  auto bytes = *wire::encode(r);
  // self_weight follows 16 + 8 + 4 * 3 + 8 + 4 + 4 (empty indices) bytes.
  const uint32_t nan_bits = 0x7fc00001;
  std::memcpy(bytes.data() + 52, &nan_bits, 4);
  auto back = wire::decode<ReplicaSyncEnvelope>(bytes);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().kind, wire::ErrorKind::kNanRead);
}

TEST(TensorEnvelopes, EnumBytesBounded) {
  TensorEnvelope t;
  auto bytes = *wire::encode(t);
  const size_t dtype_at = 16 + 8 + 8 + 4 + 4 + 4;
  for (size_t at : {dtype_at, dtype_at + 1}) {
    auto bad = bytes;
    bad[at] = 2;
    EXPECT_TRUE(wire::decode<TensorEnvelope>(bad).has_value()) << at;
    bad[at] = 3;
    EXPECT_FALSE(wire::decode<TensorEnvelope>(bad).has_value()) << at;
  }
}

TEST(TensorEnvelopes, LogFormsShowLengthsNotPayloads) {
  const JobId job = *JobId::parse("00000000-0000-4000-8000-000000000001");
  TensorEnvelope t;
  t.job_id = job;
  t.shape = {4, 8};
  t.ciphertext.assign(300, 0xd7);
  ReplicaSyncEnvelope r;
  r.job_id = job;
  r.indices = {901, 902, 903};
  r.ciphertext.assign(11, 0xd7);
  r.self_weight = 0.5f;
  TieWeightEnvelope w;
  w.job_id = job;
  w.ciphertext.assign(9, 0xd7);
  struct Case {
    std::string text;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {wire::debug(t), {"TensorEnvelope {", "shape: [4, 8]", "dtype: Bf16", "ciphertext_len: 300"}},
      {wire::debug(r),
       {"ReplicaSyncEnvelope {", "self_weight: 0.5", "indices_len: 3", "ciphertext_len: 11"}},
      {wire::debug(w), {"TieWeightEnvelope {", "sender_step: 0", "ciphertext_len: 9"}},
  };
  for (const auto& c : cases) {
    for (const auto& p : c.present) EXPECT_NE(c.text.find(p), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("215"), std::string::npos) << c.text;  // 0xd7
    EXPECT_EQ(c.text.find("901"), std::string::npos) << c.text;
  }
  // The replica form ends with the two lengths, in that order.
  const std::string rs = wire::debug(r);
  EXPECT_LT(rs.find("nonce:"), rs.find("indices_len"));
  EXPECT_LT(rs.find("indices_len"), rs.find("ciphertext_len"));
}

}  // namespace
}  // namespace quorvane::protocol
