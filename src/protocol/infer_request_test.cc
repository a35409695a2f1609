#include "protocol/infer_request.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

InferRequest bare(size_t prompt_len) {
  InferRequest r;
  r.job_id = *JobId::parse("00000000-0000-4000-8000-000000000001");
  r.request_id = *RequestId::parse("00000000-0000-4000-8000-000000000002");
  r.prompt_ciphertext.assign(prompt_len, 0xc4);
  return r;
}

TEST(InferRequest, ByteSizes) {
  const size_t sampling = wire::encoded_len(SamplingParams{});
  struct Case {
    const char* name;
    void (*set)(InferRequest&);
    size_t extra;  // over 154 + n + sampling
  };
  const Case cases[] = {
      {"all optional fields absent", [](InferRequest&) {}, 0},
      {"score_top_logprobs", [](InferRequest& r) { r.score_top_logprobs = 5; }, 4},
      {"adapter", [](InferRequest& r) { r.adapter = 7; }, 4},
      {"images",
       [](InferRequest& r) {
         r.image_ciphertext.assign(20, 1);
         r.image_nonce.emplace();
         r.image_positions = {3, 9};
       },
       20 + 24 + 8},
      {"audio",
       [](InferRequest& r) {
         r.audio_ciphertext.assign(5, 1);
         r.audio_nonce.emplace();
         r.audio_positions = {1};
       },
       5 + 24 + 4},
      {"tenant", [](InferRequest& r) { r.tenant_id.emplace(); }, 32},
      {"stop lists in sampling",
       [](InferRequest& r) {
         r.sampling.stop_tokens = {1, 2};
         r.sampling.stop_strings = {"ab"};
       },
       8 + 6},
  };
  for (size_t n : {size_t{0}, size_t{33}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = bare(n);
      c.set(r);
      auto len = wire::checked_encoded_len(r);
      ASSERT_TRUE(len.has_value());
      EXPECT_EQ(*len, 154 + n + sampling + c.extra);
      auto bytes = *wire::encode(r);
      EXPECT_EQ(bytes.size(), *len);
      auto back = wire::decode<InferRequest>(bytes);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, r);
      for (size_t cut : {size_t{0}, size_t{103}, bytes.size() - 1})
        EXPECT_FALSE(wire::decode<InferRequest>(std::span(bytes.data(), cut)).has_value());
    }
  }
  auto r = bare(0);
  r.sampling.temperature = std::nanf("");
  EXPECT_FALSE(wire::checked_encoded_len(r).has_value());
  EXPECT_FALSE(wire::encode(r).has_value());
}

TEST(InferRequest, LogFormShowsLengthsNotCiphertexts) {
  auto r = bare(1000);
  r.image_ciphertext.assign(70, 0xc4);
  r.image_nonce.emplace().fill(3);
  r.image_positions = {11, 12};
  r.tenant_id.emplace().bytes.fill(9);
  const std::string text = wire::debug(r);
  EXPECT_EQ(text.rfind("InferRequest {", 0), 0u) << text;
  for (const char* want :
       {"prompt_ciphertext_len: 1000", "image_ciphertext_len: 70", "audio_ciphertext_len: 0",
        "image_positions: [11, 12]", "tenant_id: Some(TenantId(", "sampling: SamplingParams"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  EXPECT_EQ(text.find("196"), std::string::npos) << text;  // 0xc4
  // The lengths come last, in this order.
  EXPECT_LT(text.find("tenant_id"), text.find("prompt_ciphertext_len"));
  EXPECT_LT(text.find("prompt_ciphertext_len"), text.find("image_ciphertext_len"));
  EXPECT_LT(text.find("image_ciphertext_len"), text.find("audio_ciphertext_len"));
}

TEST(MediaFrames, FrameAndSplit) {
  using Items = std::vector<std::vector<uint8_t>>;
  const Items lists[] = {{}, {{}}, {{1, 2, 3}}, {{}, {9}, {}}, {std::vector<uint8_t>(300, 7), {1}}};
  for (const auto& items : lists) {
    auto payload = frame_images(items);
    size_t want = 0;
    for (const auto& i : items) want += 4 + i.size();
    EXPECT_EQ(payload.size(), want);
    auto back = split_image_frames(payload);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), items.size());
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(std::vector<uint8_t>((*back)[i].begin(), (*back)[i].end()), items[i]);
  }
  struct Bad {
    std::vector<uint8_t> payload;
    const char* error;
  };
  const Bad bad[] = {
      {{1}, "trailing bytes in image payload"},
      {{1, 2}, "trailing bytes in image payload"},
      {{0, 0, 0}, "trailing bytes in image payload"},
      {{10, 0, 0, 0, 1, 2, 3, 4, 5, 6}, "image frame length 10 overruns payload"},
      {{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, "image frame length 4294967295 overruns payload"},
      {{1, 0, 0, 0, 5, 9}, "trailing bytes in image payload"},
  };
  for (const auto& b : bad) {
    auto r = split_image_frames(b.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace quorvane::protocol
