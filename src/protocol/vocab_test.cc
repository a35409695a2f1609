#include "protocol/vocab.h"

#include <gtest/gtest.h>

#include "protocol/lora_cfg.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::vector<uint8_t> b(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Vocab, BinaryTagsAndRefusals) {
  EXPECT_EQ(*wire::encode(ComputeDomain::mac()), b({0}));
  EXPECT_EQ(*wire::encode(ComputeDomain::hopper()), b({1}));
  EXPECT_EQ(*wire::encode(ComputeDomain::blackwell_nvl(NvlWidth::kX8)), b({2, 3}));
  EXPECT_EQ(*wire::encode(PowerState::kBattery), b({1}));
  struct Row {
    std::string got, want;
  };
  auto refuse = [](auto tag, std::vector<uint8_t> bytes) {
    auto r = wire::decode<decltype(tag)>(bytes);
    return r ? std::string("accepted") : r.error().message();
  };
  const Row rows[] = {
      {refuse(ComputeDomain{}, b({3})), "Unexpected variant tag: 3"},
      {refuse(TensorDtype{}, b({3})), "Unexpected variant tag: 3"},
      {refuse(FormFactor{}, b({3})), "Unexpected variant tag: 3"},
      {refuse(PowerState{}, b({2})), "Unexpected variant tag: 2"},
      {refuse(ThermalState{}, b({4})), "Unexpected variant tag: 4"},
      {refuse(NvlWidth{}, b({4})), "Unexpected variant tag: 4"},
      {refuse(NodeRole{}, b({4})), "Unexpected variant tag: 4"},
      {refuse(ComputeDomain{}, b({2, 4})), "Unexpected variant tag: 4"},
      {refuse(ComputeDomain{}, b({2})), "Unexpected length of input"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(Vocab, JsonSpellingsAreExact) {
  EXPECT_EQ(wire::to_json(PowerState::kBattery), R"("battery")");
  EXPECT_EQ(wire::to_json(ThermalState::kThrottling), R"("throttling")");
  EXPECT_EQ(wire::to_json(TensorDtype::kBf16), R"("bf16")");
  for (const char* text : {R"({"blackwell_nvl": "x2"})", R"({"blackwell_nvl": {"x2": null}})"}) {
    auto d = wire::from_json<ComputeDomain>(text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, ComputeDomain::blackwell_nvl(NvlWidth::kX2));
    EXPECT_EQ(wire::to_json(*d), R"({"blackwell_nvl":"x2"})");
  }
  EXPECT_EQ(*wire::from_json<FormFactor>(R"({"laptop": null})"), FormFactor::kLaptop);
  for (const char* text : {R"("blackwell_nvl")", R"("Mac")", R"("Laptop")", R"({"blackwell_nvl": "x16"})",
                           R"({"laptop": 1})", "1", "[]", R"({"mac": null, "hopper": null})"}) {
    EXPECT_FALSE(wire::from_json<ComputeDomain>(text)) << text;
    EXPECT_FALSE(wire::from_json<FormFactor>(text)) << text;
  }
  EXPECT_FALSE(wire::from_json<PowerState>(R"("AC")"));
}

TEST(Vocab, DebugForms) {
  EXPECT_EQ(wire::debug(ComputeDomain::blackwell_nvl(NvlWidth::kX4)), "BlackwellNvl(X4)");
  EXPECT_EQ(wire::debug(ComputeDomain::blackwell_nvl(NvlWidth::kX4), true),
            "BlackwellNvl(\n    X4,\n)");
  EXPECT_EQ(wire::debug(ComputeDomain::mac()), "Mac");
  EXPECT_EQ(wire::debug(NodeRole::kInferStage), "InferStage");
}

TEST(LoraCfgWire, ElevenBytesAndCompleteJson) {
  LoraCfgWire c{8, 16.0f, true, false, true};
  auto bytes = *wire::encode(c);
  EXPECT_EQ(bytes, b({8, 0, 0, 0, 0x00, 0x00, 0x80, 0x41, 1, 0, 1}));
  EXPECT_EQ(*wire::decode<LoraCfgWire>(bytes), c);
  EXPECT_EQ(wire::to_json(c),
            R"({"rank":8,"alpha":16.0,"train_attn":true,"train_mlp":false,"train_unembed":true})");
  auto missing = wire::from_json<LoraCfgWire>(R"({"rank":8,"alpha":1,"train_attn":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `train_mlp`");
  auto bad_bool = b({8, 0, 0, 0, 0, 0, 0x80, 0x41, 2, 0, 1});
  EXPECT_EQ(wire::decode<LoraCfgWire>(bad_bool).error().message(), "Invalid bool representation: 2");
  LoraCfgWire nan{1, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_FALSE(wire::encode(nan));
}

}  // namespace
}  // namespace quorvane::protocol
