#include "protocol/model_ref.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(ModelRef, ToyReferenceLeavesOutAbsentOptionals) {
  const ModelRef toy = ModelRef::m0_toy();
  const std::string text = wire::to_json(toy);
  EXPECT_EQ(text.find("arch_spec_json"), std::string::npos);
  EXPECT_EQ(text.find("lora"), std::string::npos);
  EXPECT_EQ(*wire::from_json<ModelRef>(text), toy);
}

TEST(ModelRef, JsonRequiredKeysAndNullOptionals) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"arch_hash":"a","init_seed":1,"tokenizer":"t","weights_hash":"w",)"
       R"("required_kernels":[],"num_blocks":1,"hidden_dim":8,"arch_spec_json":null,"lora":null})",
       ""},
      {R"({"hidden_dim":8,"num_blocks":1,"required_kernels":["rope"],"weights_hash":"w",)"
       R"("tokenizer":"t","init_seed":1,"arch_hash":"a","unknown":{"x":1}})",
       ""},
      {R"({"arch_hash":"a","init_seed":1,"weights_hash":"w","required_kernels":[],"hidden_dim":8})",
       "missing field `tokenizer`"},
      {R"({"arch_hash":"a","init_seed":1,"tokenizer":"t","weights_hash":"w",)"
       R"("required_kernels":[],"num_blocks":1,"hidden_dim":8,"num_blocks":2})",
       "duplicate field `num_blocks`"},
      {R"({"arch_hash":"a","init_seed":-1,"tokenizer":"t","weights_hash":"w",)"
       R"("required_kernels":[],"num_blocks":1,"hidden_dim":8})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<ModelRef>(c.text);
    if (!*c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_FALSE(r->arch_spec_json);
      EXPECT_FALSE(r->lora);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(ModelRef, LoraAddsElevenBytesAndBinaryRefusesBadInput) {
  ModelRef m = ModelRef::m0_toy();
  const size_t without = wire::encoded_len(m);
  m.lora = LoraCfgWire{8, 16.0f, true, true, false};
  m.arch_spec_json = R"({"blocks":2})";
  m.required_kernels = {"matmul", "rope"};
  EXPECT_EQ(wire::encoded_len(m), without + 11 + 4 + 12 + (4 + 6) + (4 + 4));
  auto bytes = *wire::encode(m);
  EXPECT_EQ(*wire::decode<ModelRef>(bytes), m);
  EXPECT_EQ(*wire::from_json<ModelRef>(wire::to_json(m)), m);

  // Invalid UTF-8 in the architecture hash (its first byte after the length).
  auto bad = bytes;
  bad[4] = 0xff;
  EXPECT_FALSE(wire::decode<ModelRef>(bad));
  // The lora marker is the byte before the last 11.
  bad = bytes;
  bad[bad.size() - 12] = 2;
  EXPECT_EQ(wire::decode<ModelRef>(bad).error().message(),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
  for (size_t n : {size_t{0}, size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_EQ(wire::decode<ModelRef>(std::span(bytes.data(), n)).error().message(),
              "Unexpected length of input");
  }
  // A huge declared kernel count is refused as short input, not allocated.
  std::vector<uint8_t> huge = *wire::encode(ModelRef::m0_toy());
  const size_t count_at = 4 + 13 + 8 + 4 + 4 + 4;
  huge[count_at] = huge[count_at + 1] = huge[count_at + 2] = huge[count_at + 3] = 0xff;
  EXPECT_EQ(wire::decode<ModelRef>(huge).error().message(), "Unexpected length of input");
}

TEST(ModelRef, DebugListsEveryField) {
  EXPECT_EQ(wire::debug(ModelRef::m0_toy()),
            R"(ModelRef { arch_hash: "toy-2block-v0", init_seed: 1337, tokenizer: "", )"
            R"(weights_hash: "zero", required_kernels: [], num_blocks: 2, hidden_dim: 16, )"
            R"(arch_spec_json: None, lora: None })");
}

TEST(BaselineKernels, FourteenNamesInOrder) {
  const std::vector<std::string> want = {"matmul",         "softmax",       "embedding",
                                         "layer_norm",     "rms_norm",      "gelu",
                                         "silu",           "rope",          "mla",
                                         "moe_router",     "causal_conv1d", "gated_delta_rule",
                                         "attention_sink", "sliding_window"};
  EXPECT_EQ(baseline_kernels(), want);
  auto first = baseline_kernels();
  first.clear();  // a fresh list each call
  EXPECT_EQ(baseline_kernels(), want);
}

}  // namespace
}  // namespace quorvane::protocol
