#include "node/checkpoint/tensor_envelope_seal.h"

#include <gtest/gtest.h>

#include <limits>

#include "node/checkpoint/events.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

using protocol::CompressionCodec;

// Two ends of one edge: a's send key is b's receive key.
struct Edge {
  crypto::TensorSession a, b;
  Edge() {
    for (size_t i = 0; i < 32; ++i) {
      a.send_key[i] = b.recv_key[i] = static_cast<uint8_t>(i);
      a.recv_key[i] = b.send_key[i] = static_cast<uint8_t>(100 + i);
    }
  }
};

backend::Tensor tensor(std::vector<uint32_t> shape, std::vector<uint32_t> ids = {}) {
  size_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(i);
  return backend::Tensor{std::move(shape), std::move(v), std::move(ids)};
}

// The uncompressed codec, but "overflowing" whenever asked for ColumnSpaceV1.
class OverflowingCodecs final : public EnvelopeCodecs {
 public:
  std::expected<std::vector<uint8_t>, CodecError> encode(const protocol::CompressionConfig& c,
                                                         std::span<const uint32_t> s,
                                                         std::span<const float> d) const override {
    if (c.codec == CompressionCodec::kColumnSpaceV1)
      return std::unexpected(CodecError{true, "encode of a finite input overflows"});
    return plain_codecs().encode(c, s, d);
  }
  std::expected<std::vector<float>, CodecError> decode(const protocol::CompressionConfig& c,
                                                       std::span<const uint32_t> s,
                                                       std::span<const uint8_t> p) const override {
    return plain_codecs().decode(c, s, p);
  }
};

TEST(Envelope, RoundTripWithSidecarAndSequence) {
  Edge e;
  auto a = testing::test_assign();
  auto env =
      encrypt_envelope(a, e.a, 0, 1, 9, tensor({2, 3, 8}, {1, 2, 3, 4, 5, 6}), plain_codecs());
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->token_id_count, 6u);
  EXPECT_EQ(env->seq, 0u);
  EXPECT_EQ(env->dtype, protocol::TensorDtype::kFp32);
  EXPECT_EQ(envelope_aad(*env).size(), 38u + 12u);
  EXPECT_EQ(env->ciphertext.size(), 48u * 4 + 6 * 4 + 16);
  auto t = decrypt_shaped(a, e.b, *env, 8, 6, plain_codecs());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, tensor({2, 3, 8}, {1, 2, 3, 4, 5, 6}));
  auto env2 = encrypt_envelope(a, e.a, 0, 1, 10, tensor({4, 8}), plain_codecs());
  EXPECT_EQ(env2->seq, 1u);
  EXPECT_EQ(env2->token_id_count, 0u);
  EXPECT_EQ(decrypt_shaped(a, e.b, *env, 8, 6, plain_codecs()).error().message(),
            "session open: replayed frame refused (seq 0)");
  EXPECT_TRUE(decrypt_shaped(a, e.b, *env2, 8, std::nullopt, plain_codecs()));
}

TEST(Envelope, SidecarShapeRules) {
  Edge e;
  auto a = testing::test_assign();
  EXPECT_EQ(encrypt_envelope(a, e.a, 0, 1, 0, tensor({4}, {1, 2, 3, 4}), plain_codecs())
                .error()
                .message(),
            "token sidecar requires tensor shape [B,T,...], got [4]");
  EXPECT_EQ(encrypt_envelope(a, e.a, 0, 1, 0, tensor({2, 3, 8}, {1, 2, 3, 4, 5}), plain_codecs())
                .error()
                .message(),
            "token sidecar length 5 disagrees with leading shape [2,3] (= 6)");
  EXPECT_TRUE(encrypt_envelope(a, e.a, 0, 1, 0, tensor({5}), plain_codecs()));
}

TEST(Envelope, ReplayWindowEdge) {
  Edge e;
  auto a = testing::test_assign();
  std::vector<protocol::TensorEnvelope> envs;
  for (int i = 0; i < 2050; ++i)
    envs.push_back(*encrypt_envelope(a, e.a, 0, 1, i, tensor({1, 2}), plain_codecs()));
  ASSERT_TRUE(decrypt_shaped(a, e.b, envs[2049], 2, 1, plain_codecs()));
  // 2048 below the highest: refused; 2047 below and unseen: accepted.
  EXPECT_EQ(decrypt_shaped(a, e.b, envs[1], 2, 1, plain_codecs()).error().message(),
            "session open: replayed frame refused (seq 1)");
  EXPECT_TRUE(decrypt_shaped(a, e.b, envs[2], 2, 1, plain_codecs()));
}

TEST(Envelope, CodecSkewAndTamper) {
  Edge e;
  auto a = testing::test_assign();
  auto env = *encrypt_envelope(a, e.a, 0, 1, 3, tensor({2, 4}), plain_codecs());
  auto col = a;
  col.compression.codec = CompressionCodec::kColumnSpaceV1;
  EXPECT_TRUE(decrypt_shaped(col, e.b, env, 4, 2, plain_codecs()));
  auto q = a;
  q.compression.codec = CompressionCodec::kQuantInt8;
  EXPECT_EQ(decrypt_shaped(q, e.b, env, 4, 2, plain_codecs()).error().message(),
            "wire codec None disagrees with assignment codec QuantInt8 — wire-format skew (§9.3)");
  auto env2 = *encrypt_envelope(a, e.a, 0, 1, 4, tensor({2, 4}), plain_codecs());
  auto tampered = env2;
  tampered.microbatch_id = 5;
  EXPECT_EQ(decrypt_shaped(a, e.b, tampered, 4, 2, plain_codecs()).error().message(),
            "session open: open failed (crypto_box) — tampered, wrong key, or wrong nonce");
  auto other_job = env2;
  other_job.job_id = protocol::JobId();
  EXPECT_TRUE(decrypt_shaped(a, e.b, other_job, 4, 2, plain_codecs()));
}

TEST(Envelope, ShapeAndFiniteChecks) {
  Edge e;
  auto a = testing::test_assign();
  auto env = *encrypt_envelope(a, e.a, 0, 1, 3, tensor({2, 4}), plain_codecs());
  EXPECT_EQ(decrypt_shaped(a, e.b, env, 8, 2, plain_codecs()).error().message(),
            "declared last axis 4, expected 8");
  auto env2 = *encrypt_envelope(a, e.a, 0, 1, 4, tensor({2, 4}), plain_codecs());
  auto rows = decrypt_shaped(a, e.b, env2, 4, 3, plain_codecs());
  EXPECT_EQ(rows.error().message(), "declared leading product 2, expected 3");
  EXPECT_TRUE(rows.error().find<ShapeRefused>());
  auto bad = tensor({2, 4});
  bad.data[7] = std::numeric_limits<float>::infinity();
  auto env3 = *encrypt_envelope(a, e.a, 1, 2, 11, bad, plain_codecs());
  EXPECT_EQ(decrypt_shaped(a, e.b, env3, 4, 2, plain_codecs()).error().message(),
            "cross-stage tensor mb=11 1->2: buffer has a non-finite value at index 7");
  e.a.next_seq = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(encrypt_envelope(a, e.a, 0, 1, 0, tensor({1}), plain_codecs()).error().message(),
            "session seal: seal failed (crypto_box)");
}

TEST(Envelope, OverflowFallsBackUncompressedAndWarnsOnce) {
  EventCapture cap;
  std::vector<uint64_t> published;
  set_fallback_publisher([&](uint64_t total, uint64_t) { published.push_back(total); });
  Edge e;
  auto a = testing::test_assign();
  a.compression.codec = CompressionCodec::kColumnSpaceV1;
  OverflowingCodecs codecs;
  uint64_t before = compression_overflow_fallbacks();
  auto env = encrypt_envelope(a, e.a, 0, 1, 1, tensor({2, 4}), codecs);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->codec, CompressionCodec::kNone);
  EXPECT_TRUE(decrypt_shaped(a, e.b, *env, 4, 2, codecs));
  ASSERT_TRUE(encrypt_envelope(a, e.a, 0, 1, 2, tensor({2, 4}), codecs));
  EXPECT_EQ(compression_overflow_fallbacks(), before + 2);
  EXPECT_EQ(published, (std::vector<uint64_t>{before + 1, before + 2}));
  // The second fallback came within 30 seconds: counted and published, not logged.
  EXPECT_EQ(cap.count("compression overflowed on a finite tensor — sending uncompressed for this "
                      "microbatch"),
            1u);
  set_fallback_publisher(nullptr);
}

}  // namespace
}  // namespace quorvane::node::checkpoint
