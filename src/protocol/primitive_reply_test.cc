#include "protocol/primitive_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

SealedTensor sealed(size_t n) {
  SealedTensor t;
  t.nonce.fill(7);
  t.ciphertext.assign(n, 0xab);
  return t;
}

PrimitiveReply reply(PrimitiveResultWire r, std::optional<uint64_t> drain = std::nullopt) {
  return PrimitiveReply{kJob, 42, std::move(r), drain};
}

TEST(PrimitiveReply, EveryResultRoundTripsAtItsSize) {
  // Header: job 16, call id 8, result tag 1; trailer: drain option 1 (+8).
  constexpr size_t kFrame = 16 + 8 + 1 + 1;
  struct Case {
    const char* name;
    PrimitiveResultWire result;
    size_t payload;
  };
  const std::vector<Case> cases = {
      {"forward/backward, no options",
       ResultForwardBackward{2.5f, true, std::nullopt, 4096, 0.25f, 1u << 30, 6e9f, std::nullopt},
       4 + 1 + 1 + 8 + 4 + 8 + 4 + 1},
      {"forward/backward, all options",
       ResultForwardBackward{kInf, false, 1.5f, 1, 1, 1, 1, sealed(10)},
       4 + 1 + 5 + 8 + 4 + 8 + 4 + 1 + 29 + 10},
      {"optimiser step", ResultOptimStep{0.75f}, 4},
      {"sample", ResultSample{sealed(100)}, 29 + 100},
      {"adapter chunk", ResultAdapter{AdapterChunk{2, 5, 40u << 20}, sealed(64)}, 16 + 29 + 64},
      {"weights", ResultWeights{"s3://w", "abcd", 3, 9}, 4 + 6 + 4 + 4 + 8 + 9},
      {"ack", ResultAck{}, 0},
      {"error", ResultError{"out of memory"}, 4 + 13},
      {"rolled back", ResultRolledBack{120}, 8},
      {"stage left", ResultStageLeft{3, "gone"}, 4 + 4 + 4},
  };
  for (const auto& c : cases) {
    for (auto drain : {std::optional<uint64_t>{}, std::optional<uint64_t>{30}}) {
      const auto r = reply(c.result, drain);
      const auto bytes = wire::encode(r);
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(bytes->size(), kFrame + c.payload + (drain ? 8 : 0)) << c.name;
      EXPECT_EQ(wire::encoded_len(r), bytes->size()) << c.name;
      EXPECT_EQ((*bytes)[24], c.result.index()) << c.name;
      EXPECT_EQ(*wire::decode<PrimitiveReply>(*bytes), r) << c.name;
    }
  }
}

TEST(PrimitiveReply, RefusedInputs) {
  auto bytes = *wire::encode(reply(ResultForwardBackward{}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  std::vector<uint8_t> tag9 = bytes;
  tag9[24] = 9;
  std::vector<uint8_t> owner2 = bytes;
  owner2[25 + 4] = 2;
  std::vector<uint8_t> nan_loss = bytes;
  const float nan = kNan;
  std::memcpy(&nan_loss[25], &nan, 4);
  std::vector<uint8_t> drain2 = bytes;
  drain2.back() = 2;
  std::vector<uint8_t> bad_utf8 = *wire::encode(reply(ResultError{"ok"}));
  bad_utf8[25 + 4] = 0xff;
  const std::vector<Case> cases = {
      {"result tag 9", tag9, "Unexpected variant tag: 9"},
      {"loss_owner byte 2", owner2, "Invalid bool representation: 2"},
      {"NaN loss", nan_loss, "For portability reasons we do not allow to deserialize NaNs."},
      {"drain option byte 2", drain2,
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"error text not UTF-8", bad_utf8, ""},
      {"ends early", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1),
       "Unexpected length of input"},
  };
  for (const auto& c : cases) {
    auto r = wire::decode<PrimitiveReply>(c.bytes);
    ASSERT_FALSE(r) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
  }

  // A NaN cannot be written, nor measured; an infinite loss travels.
  const auto nan_reply = reply(ResultForwardBackward{kNan});
  ASSERT_FALSE(wire::encode(nan_reply));
  EXPECT_EQ(wire::encode(nan_reply).error().text,
            "For portability reasons we do not allow to serialize NaNs.");
  EXPECT_FALSE(wire::checked_encoded_len(nan_reply));
  EXPECT_FALSE(wire::encode(reply(ResultOptimStep{kNan})));
  EXPECT_TRUE(wire::encode(reply(ResultForwardBackward{-kInf})));
}

TEST(PrimitiveReply, DebugPrintsSealedBytesAsLengths) {
  const auto text = wire::debug(reply(ResultAdapter{AdapterChunk{1, 2, 3}, sealed(5)}));
  EXPECT_NE(text.find("Adapter { chunk: AdapterChunk { index: 1, count: 2, total_bytes: 3 }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ciphertext_len: 5"), std::string::npos) << text;
  EXPECT_EQ(text.find("171"), std::string::npos) << text;  // 0xab never printed
}

}  // namespace
}  // namespace quorvane::protocol
