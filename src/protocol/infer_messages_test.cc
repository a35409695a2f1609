#include "protocol/infer_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

JobId job() { return *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100"); }
RequestId request(uint8_t n = 1) {
  std::array<uint8_t, 16> b{};
  b.fill(n);
  return RequestId::from_bytes(b);
}

template <class T>
Bytes enc(const T& v) {
  auto b = wire::encode(v);
  EXPECT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->size(), wire::encoded_len(v));
  auto checked = wire::checked_encoded_len(v);
  EXPECT_TRUE(checked && *checked == b->size());
  auto back = wire::decode<T>(b.value_or(Bytes{}));
  EXPECT_TRUE(back && *back == v) << (back ? "differs" : back.error().message());
  return b.value_or(Bytes{});
}

template <class T>
std::string refusal(const Bytes& bytes) {
  auto r = wire::decode<T>(bytes);
  return r ? "ok" : r.error().message();
}

template <class T>
std::string refusal_with(const T& v, long at, uint8_t byte) {
  Bytes b = enc(v);
  b.at(at < 0 ? static_cast<long>(b.size()) + at : at) = byte;
  return refusal<T>(b);
}

InferActivation activation(size_t ct, std::optional<uint32_t> adapter) {
  InferActivation a;
  a.job_id = job();
  a.epoch = 4;
  a.request_id = request();
  a.src_stage = 0;
  a.dst_stage = 1;
  a.phase = InferPhase::kDecode;
  a.position = 17;
  a.shape = {1, 8};
  a.seal = FrameSeal{{7}, 99};
  a.ciphertext.assign(ct, 0x5a);
  a.adapter = adapter;
  return a;
}

InferResult result(size_t ct) {
  InferResult r;
  r.job_id = job();
  r.request_id = request();
  r.token_count = 3;
  r.finish_reason = FinishReason::kLength;
  r.ciphertext.assign(ct, 0x11);
  return r;
}

TEST(InferMessages, EncodedSizes) {
  InferActivationBatch ab;
  ab.request_ids = {request(1), request(2), request(3)};
  ab.positions = {5, 6, 7};
  ab.shape = {3, 8};
  ab.ciphertext.assign(96, 1);
  InferTokenBatch tb;
  tb.request_ids = {request(1), request(2)};
  tb.positions = {5, 6};
  tb.eos = {false, true};
  tb.ciphertext.assign(8, 1);
  InferResult with_lp = result(20);
  with_lp.logprobs = std::vector<float>{-0.1f, -0.2f, -0.3f};
  with_lp.top_logprobs = std::vector<std::vector<TokenLogprob>>(2, std::vector<TokenLogprob>(5));
  InferDecodeSetup setup;
  setup.sampling.stop_tokens = {1, 2};
  InferStreamChunk chunk;
  chunk.ciphertext.assign(36, 2);
  struct Row {
    const char* name;
    size_t got;
    size_t want;
  } rows[] = {
      {"cancel", enc(InferCancel{job(), 1, request()}).size(), 40},
      {"abort", enc(InferAbort{job(), 1, request(), 2, InferAbortReason::kNonFiniteLogits}).size(),
       45},
      {"token, 40-byte payload",
       enc(InferToken{job(), 1, request(), 1, 0, 9, true, {}, {}, Bytes(40)}).size(), 169},
      {"activation, no adapter", enc(activation(64, std::nullopt)).size(), 105 + 8 + 64},
      {"activation, adapter", enc(activation(64, 3)).size(), 105 + 8 + 64 + 4},
      {"activation batch", enc(ab).size(), 91 + 48 + 12 + 8 + 96},
      {"token batch", enc(tb).size(), 120 + 32 + 8 + 2 + 8},
      {"result, no log-probabilities", enc(result(20)).size(), 115 + 20},
      {"result, 3 logprobs, 2x5 top", enc(with_lp).size(), 115 + 20 + 16 + 4 + 2 * 44},
      {"stream chunk", enc(chunk).size(), 112 + 36},
      {"decode setup", enc(setup).size(), 73 + wire::encoded_len(setup.sampling)},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(InferMessages, ExactTails) {
  InferResult r = result(4);
  Bytes none = enc(r);
  r.logprobs = std::vector<float>{};
  Bytes empty = enc(r);
  r.logprobs.reset();
  r.top_logprobs = std::vector<std::vector<TokenLogprob>>{{{7, -0.5f}}};
  Bytes pair = enc(r);
  Bytes minus_half(4);
  const float h = -0.5f;
  std::memcpy(minus_half.data(), &h, 4);
  Bytes pair_tail = {0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  pair_tail.insert(pair_tail.end(), minus_half.begin(), minus_half.end());

  struct Row {
    const char* name;
    Bytes got;
    Bytes want;
  } rows[] = {
      {"result without log-probabilities",
       Bytes(none.end() - 6, none.end()),
       {0x11, 0x11, 0x11, 0x11, 0, 0}},
      {"result with empty logprobs", Bytes(empty.end() - 6, empty.end()), {1, 0, 0, 0, 0, 0}},
      {"top_logprobs of one pair (7, -0.5)", Bytes(pair.end() - 18, pair.end()), pair_tail},
      {"activation without adapter",
       [] {
         Bytes b = enc(activation(3, std::nullopt));
         return Bytes(b.end() - 4, b.end());
       }(),
       {0x5a, 0x5a, 0x5a, 0}},
      {"activation with adapter 3",
       [] {
         Bytes b = enc(activation(3, 3));
         return Bytes(b.end() - 6, b.end());
       }(),
       {0x5a, 1, 3, 0, 0, 0}},
      {"frame seal", enc(FrameSeal{{1, 2}, 0x0102}),
       [] {
         Bytes b(32, 0);
         b[0] = 1;
         b[1] = 2;
         b.insert(b.end(), {2, 1, 0, 0, 0, 0, 0, 0});
         return b;
       }()},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(InferMessages, RefusesBadBytes) {
  InferTokenBatch tb;
  tb.request_ids = {request(1)};
  tb.positions = {5};
  tb.eos = {true};
  InferActivation act = activation(0, std::nullopt);
  InferResult lp = result(0);
  lp.logprobs = std::vector<float>{-1.0f};
  InferResult top = result(0);
  top.top_logprobs = std::vector<std::vector<TokenLogprob>>{{{7, -0.5f}}};
  const size_t eos_at = 16 + 8 + 4 + 4 + 4 + 16 + 4 + 4 + 4;
  // Offsets of InferActivation's enum bytes.
  const size_t phase_at = 16 + 8 + 16 + 4 + 4;
  const size_t dtype_at = phase_at + 1 + 4 + 1 + 4 + 8;
  const std::string nan_read = "For portability reasons we do not allow to deserialize NaNs.";
  struct Row {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } rows[] = {
      {"eos element 2", [&] { return refusal_with(tb, static_cast<long>(eos_at), 2); },
       "Invalid bool representation: 2"},
      {"phase 2", [&] { return refusal_with(act, static_cast<long>(phase_at), 2); },
       "Unexpected variant tag: 2"},
      {"last_chunk 2", [&] { return refusal_with(act, static_cast<long>(phase_at + 5), 2); },
       "Invalid bool representation: 2"},
      {"dtype 3", [&] { return refusal_with(act, static_cast<long>(dtype_at), 3); },
       "Unexpected variant tag: 3"},
      {"codec 3", [&] { return refusal_with(act, static_cast<long>(dtype_at + 1), 3); },
       "Unexpected variant tag: 3"},
      {"adapter marker 2", [&] { return refusal_with(act, -1, 2); },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"finish reason 2", [&] { return refusal_with(result(0), 16 + 8 + 16 + 12, 2); },
       "Unexpected variant tag: 2"},
      {"abort reason 3", [] { return refusal_with(InferAbort{}, -1, 3); }, "ok"},
      {"abort reason 4", [] { return refusal_with(InferAbort{}, -1, 4); },
       "Unexpected variant tag: 4"},
      {"NaN log-probability",
       [&] {
         Bytes b = enc(lp);
         std::memcpy(&b[b.size() - 5], &kNan, 4);
         return refusal<InferResult>(b);
       },
       nan_read},
      {"NaN top log-probability",
       [&] {
         Bytes b = enc(top);
         std::memcpy(&b[b.size() - 4], &kNan, 4);
         return refusal<InferResult>(b);
       },
       nan_read},
      {"stream chunk cut short", [] { return refusal<InferStreamChunk>(Bytes(111)); },
       "Unexpected length of input"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.run(), r.want) << r.name;

  struct LaneRow {
    uint8_t byte;
    std::string want;
  } lanes[] = {{0, "ok"}, {12, "ok"}, {13, "Unexpected variant tag: 13"}};
  for (const LaneRow& l : lanes) {
    EXPECT_EQ(refusal<std::optional<LaneRefusal>>({1, l.byte}), l.want) << int(l.byte);
  }
  EXPECT_EQ(wire::decode<LaneRefusal>(Bytes{12}).value(), LaneRefusal::kBuild);
  EXPECT_EQ(kind(LaneRefusal::kDiskAllowance), "disk_allowance");
}

TEST(InferMessages, NaNLogProbabilitiesAreNotWritten) {
  InferResult r = result(4);
  r.logprobs = std::vector<float>{-1.0f, kNan};
  InferResult t = result(4);
  t.top_logprobs = std::vector<std::vector<TokenLogprob>>{{{1, -1.0f}}, {{2, kNan}}};
  for (const InferResult& v : {r, t}) {
    auto b = wire::encode(v);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "For portability reasons we do not allow to serialize NaNs.");
    EXPECT_FALSE(wire::checked_encoded_len(v));
  }
  r.logprobs = std::vector<float>{-std::numeric_limits<float>::infinity()};
  enc(r);  // infinities pass
}

TEST(InferMessages, DebugShowsLengthsOfSealedPayloadsLast) {
  InferToken token{job(), 1, request(), 1, 0, 9, true, {}, {}, Bytes(40, 0x42)};
  const std::string t = wire::debug(token);
  EXPECT_TRUE(t.ends_with(", ciphertext_len: 40 }")) << t;
  EXPECT_EQ(t.find("66"), std::string::npos) << t;  // 0x42

  const std::string a = wire::debug(activation(12, 3));
  EXPECT_TRUE(a.ends_with("adapter: Some(3), ciphertext_len: 12 }")) << a;
  EXPECT_EQ(a.find("ciphertext:"), std::string::npos) << a;

  InferResult r = result(4);
  EXPECT_TRUE(
      wire::debug(r).ends_with("ciphertext_len: 4, logprobs_len: None, top_logprobs_len: None }"))
      << wire::debug(r);
  r.logprobs = std::vector<float>{-1, -2, -3};
  r.top_logprobs = std::vector<std::vector<TokenLogprob>>(2);
  EXPECT_TRUE(wire::debug(r).ends_with("logprobs_len: Some(3), top_logprobs_len: Some(2) }")) << wire::debug(r);

  InferTokenBatch tb;
  tb.request_ids = {request(1), request(2), request(3)};
  tb.positions = {10, 11, 12};
  tb.eos = {false, true, false};
  const std::string b = wire::debug(tb);
  EXPECT_NE(b.find("positions: [10, 11, 12], eos: [false, true, false]"), std::string::npos) << b;
  EXPECT_NE(b.find("03030303-0303-0303-0303-030303030303"), std::string::npos) << b;
}

}  // namespace
}  // namespace quorvane::protocol
