#include "protocol/primitive_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const NodeId kNode = *NodeId::parse("00112233-4455-4677-8899-aabbccddeeff");

TEST(PrimitiveMessages, FixedSizes) {
  EXPECT_EQ(wire::encoded_len(PrimitiveBatchRelease{kJob, 1}), 24u);
  EXPECT_EQ(wire::encoded_len(PrimitiveWorking{kJob, 1}), 24u);
  EXPECT_EQ(
      wire::encoded_len(PrimitiveBatchAbort{kJob, 1, PrimitiveBatchAbortReason::kStagingTimedOut}),
      25u);
  EXPECT_EQ(wire::encoded_len(PrimitiveBatchAccepted{kJob, 1, kNode, 3}), 44u);
  SealedDatum d{kNode, {}, CompressionCodec::kNone, {}, std::vector<uint8_t>(10)};
  EXPECT_EQ(wire::encoded_len(d), 87u);
  EXPECT_EQ(wire::encoded_len(SealedTensor{CompressionCodec::kNone, {}, std::vector<uint8_t>(5)}),
            34u);
  EXPECT_EQ(wire::encoded_len(LossFnWire{LossCrossEntropy{}}), 1u);
  EXPECT_EQ(wire::encoded_len(LossFnWire{LossImportanceSampling{0.2f}}), 5u);
}

TEST(PrimitiveMessages, DecodeRefusals) {
  auto abort =
      *wire::encode(PrimitiveBatchAbort{kJob, 9, PrimitiveBatchAbortReason::kClientAbandoned});
  abort[24] = 3;
  auto datum = *wire::encode(SealedDatum{kNode, {}, CompressionCodec::kQuantInt8, {}, {1, 2}});
  datum[48] = 3;
  auto loss = std::vector<uint8_t>{2};
  auto nan_loss = std::vector<uint8_t>{1, 0, 0, 0xc0, 0x7f};
  struct Case {
    const char* name;
    std::expected<void, wire::Error> result;
    std::string text;
  };
  auto drop = [](auto r) -> std::expected<void, wire::Error> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<Case> cases = {
      {"abort reason 3", drop(wire::decode<PrimitiveBatchAbort>(abort)),
       "Unexpected variant tag: 3"},
      {"datum codec 3", drop(wire::decode<SealedDatum>(datum)), "Unexpected variant tag: 3"},
      {"loss tag 2", drop(wire::decode<LossFnWire>(loss)), "Unexpected variant tag: 2"},
      {"NaN clip", drop(wire::decode<LossFnWire>(nan_loss)),
       "For portability reasons we do not allow to deserialize NaNs."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text, c.text) << c.name;
  }
  auto inf = *wire::encode(LossFnWire{LossImportanceSampling{kInf}});
  EXPECT_EQ(std::get<LossImportanceSampling>(*wire::decode<LossFnWire>(inf)).clip, kInf);
  EXPECT_FALSE(wire::encode(LossFnWire{LossImportanceSampling{kNan}}));
}

TEST(PrimitiveMessages, WireDatumDecodesWholeSliceOnly) {
  WireDatum d;
  d.tokens = {1, 2};
  d.seq = 2;
  d.batch = 1;
  d.targets = {2, 3};
  auto bytes = *wire::encode(d);
  EXPECT_EQ(bytes.size(), 4u + 8 + 4 + 4 + 4 + 8 + 12);
  EXPECT_EQ(*decode_wire_datum(bytes), d);
  bytes.push_back(0);
  auto r = decode_wire_datum(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Not all bytes read");
  d.old_logprobs = {kNan, 0};
  EXPECT_FALSE(wire::encode(d));
}

TEST(PrimitiveMessages, DebugHidesSealedBytes) {
  SealedTensor t{CompressionCodec::kNone, {}, std::vector<uint8_t>(123, 0xab)};
  const auto td = wire::debug(t);
  EXPECT_NE(td.find("ciphertext_len: 123"), std::string::npos) << td;
  EXPECT_EQ(td.find("171"), std::string::npos) << td;  // 0xab never printed
  SampleParamsWire p;
  p.stop_tokens = {5, 6, 7};
  p.seed = 42;
  EXPECT_EQ(wire::debug(p),
            "SampleParamsWire { num_samples: 1, max_tokens: 0, temperature: 1.0, top_p: 1.0, "
            "top_k: 0, seed: 42, stop_tokens_len: 3 }");
  auto dd = wire::debug(SealedDatum{kNode, {}, CompressionCodec::kNone, {}, {9, 9}});
  EXPECT_NE(dd.find("codec: None, nonce: "), std::string::npos) << dd;
  EXPECT_NE(dd.find("ciphertext_len: 2 }"), std::string::npos) << dd;
}

TEST(PrimitiveMessages, LogprobFixedPoint) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    float x;
    int64_t want;
  };
  for (auto c : std::vector<Case>{{-1.5f, -15000},
                                  {0.25f, 2500},
                                  {0.0f, 0},
                                  {-0.0f, 0},
                                  {0.03125f, 313},    // exactly 312.5: half away from zero
                                  {-0.03125f, -313},  // exactly -312.5
                                  {0.0625f, 625},
                                  {kNan, kMax - 1},
                                  {kInf, kMax},
                                  {-kInf, kMin},
                                  {1e30f, kMax},
                                  {-3.4e38f, kMin},
                                  {562949953421312.0f, 5629499534213120000}}) {
    EXPECT_EQ(logprob_fixed_point(c.x), c.want) << c.x;
  }
}

TEST(PrimitiveMessages, SignedSamplePreimageLayout) {
  SignedSample s;
  auto empty = signing_preimage(s);
  // Tag, index, two zero counts, three empty texts with their 8-byte lengths, rng.
  EXPECT_EQ(empty.size(), 25u + 4 + 8 + 8 + 8 + 8 + 8 + 8);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 25), "quorvane-signed-sample-v1");
  s.tokens = {1, 2};
  s.logprobs = {-1.5f};
  s.finish_reason = "stop";
  auto p = signing_preimage(s);
  EXPECT_EQ(p.size(), empty.size() + 8 + 8 + 4);
  // The log-probability -1.5 sits after the count, as i64 -15000.
  const size_t at = 25 + 4 + 8 + 8 + 8;
  int64_t v;
  std::memcpy(&v, p.data() + at, 8);
  EXPECT_EQ(v, -15000);
  s.se_signature.assign(64, 1);
  EXPECT_EQ(signing_preimage(s), p);  // the signature is not signed
}

TEST(PrimitiveMessages, SampleResultJson) {
  SignedSample s;
  s.prompt_index = 2;
  s.tokens = {4, 5};
  s.logprobs = {-0.5f, kNan, -kInf};
  s.finish_reason = "stop";
  s.prompt_hash = "ab";
  s.rng_state = 7;
  s.active_weight_hash = "w";
  s.se_signature.assign(64, 255);
  auto json = sample_result_to_json({s});
  EXPECT_EQ(
      json.rfind(
          R"({"samples":[{"prompt_index":2,"tokens":[4,5],"logprobs":[-0.5,null,null],)"
          R"("finish_reason":"stop","prompt_hash":"ab","rng_state":7,"active_weight_hash":"w",)"
          R"("se_signature":[255,)",
          0),
      0u)
      << json;
  auto back = sample_result_from_json(json);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].tokens, s.tokens);
  EXPECT_EQ((*back)[0].logprobs[0], -0.5f);
  EXPECT_TRUE(std::isnan((*back)[0].logprobs[1]));
  EXPECT_EQ((*back)[0].se_signature, s.se_signature);
  auto bad = sample_result_from_json(R"({"samples":[{"prompt_index":1}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing field `tokens`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace quorvane::protocol
