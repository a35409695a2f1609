// The Qwen vision tower reader, image resizing, multimodal positions and
// pan-and-scan tiling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "models/vision_mrope.h"
#include "models/vision_qwen.h"
#include "models/vision_tiling.h"

namespace quorvane::models {
namespace {

using Json = nlohmann::json;

Json vision_fixture() {
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") +
                   "/src/models/testdata/hf/qwen3_5_vision.config.json");
  std::stringstream s;
  s << in.rdbuf();
  Json doc = Json::parse(s.str(), nullptr, false);
  EXPECT_TRUE(doc.is_object()) << "missing fixture qwen3_5_vision";
  return doc;
}

TEST(QwenVision, ReadsTheFixture) {
  auto spec = QwenVisionSpec::from_hf_config(vision_fixture());
  ASSERT_TRUE(spec) << spec.error().message();
  ASSERT_TRUE(*spec);
  const QwenVisionSpec& s = **spec;
  EXPECT_EQ(s.depth, 2u);
  EXPECT_EQ(s.hidden_size, 1152u);
  EXPECT_EQ(s.num_position_embeddings, 2304u);
  EXPECT_EQ(s.image_token_id, 248056u);
  EXPECT_EQ(s.vision_end_token_id, 248054u);
  EXPECT_EQ(s.mrope_section, (std::array<uint32_t, 3>{24, 20, 20}));
  EXPECT_FALSE(s.gelu_exact);
}

// Each case patches the fixture and expects a spec ("ok"), no spec ("none")
// or the refusal's message.
TEST(QwenVision, ReaderAndValidationRefusals) {
  struct Case {
    const char* patch;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"model_type": "qwen3_5_moe"})", "ok"},
      {R"({"model_type": "qwen3"})", "none"},
      {R"({"vision_config": null})", "none"},
      {R"({"vision_config": 3})", "config.json field `vision_config` has an unexpected type"},
      {R"({"vision_config": {"hidden_act": "gelu"}})", "ok"},
      {R"({"vision_config": {"hidden_act": "relu"}})",
       "unsupported or invalid config value: vision_config.hidden_act"},
      {R"({"vision_config": {"hidden_act": null}})",
       "config.json missing required field `vision_config.hidden_act`"},
      {R"({"vision_config": {"deepstack_visual_indexes": [3]}})",
       "unsupported or invalid config value: vision_config.deepstack_visual_indexes"},
      {R"({"vision_config": {"depth": null}})", "config.json missing required field `depth`"},
      {R"({"vision_start_token_id": null})",
       "config.json missing required field `vision_start_token_id`"},
      {R"({"text_config": {"vocab_size": null}})",
       "config.json missing required field `vocab_size`"},
      {R"({"vision_config": {"depth": 257}})",
       "unsupported or invalid config value: vision_config.depth must be 1..=256"},
      {R"({"vision_config": {"num_heads": 12}})", "ok"},
      {R"({"vision_config": {"hidden_size": 1000, "num_heads": 10}})", "ok"},
      {R"({"vision_config": {"hidden_size": 1000, "num_heads": 8}})",
       "unsupported or invalid config value: vision_config head width must split into whole "
       "heads, a multiple of 4"},
      {R"({"vision_config": {"num_heads": 0}})",
       "unsupported or invalid config value: vision_config.hidden_size and num_heads"},
      {R"({"vision_config": {"intermediate_size": 262145}})",
       "unsupported or invalid config value: vision_config.intermediate_size"},
      {R"({"vision_config": {"in_channels": 4}})",
       "unsupported or invalid config value: vision_config.in_channels must be 3"},
      {R"({"vision_config": {"spatial_merge_size": 9}})",
       "unsupported or invalid config value: vision_config patch, temporal patch or merge size"},
      {R"({"vision_config": {"num_position_embeddings": 2300}})",
       "unsupported or invalid config value: vision_config.num_position_embeddings must be a "
       "square grid"},
      {R"({"vision_config": {"num_position_embeddings": 1050625}})",
       "unsupported or invalid config value: vision_config.num_position_embeddings must be a "
       "square grid"},
      {R"({"vision_config": {"out_hidden_size": 4096}})",
       "unsupported or invalid config value: vision_config.out_hidden_size must equal the text "
       "hidden_size"},
      {R"({"image_token_id": 248053})",
       "unsupported or invalid config value: the image token ids must be distinct and inside the "
       "vocabulary"},
      {R"({"vision_end_token_id": 248320})",
       "unsupported or invalid config value: the image token ids must be distinct and inside the "
       "vocabulary"},
      {R"({"text_config": {"rope_parameters": {"mrope_section": [24, 20]}}})",
       "unsupported or invalid config value: text_config.rope_parameters.mrope_section"},
      {R"({"text_config": {"rope_parameters": {"mrope_section": [24, 20, 20, 0]}}})",
       "unsupported or invalid config value: text_config.rope_parameters.mrope_section"},
      {R"({"text_config": {"rope_parameters": {"mrope_section": [24, -1, 20]}}})",
       "unsupported or invalid config value: text_config.rope_parameters.mrope_section"},
      {R"({"text_config": {"rope_parameters": {"mrope_section": null}}})",
       "config.json field `text_config.rope_parameters.mrope_section` has an unexpected type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    Json doc = vision_fixture();
    Json patch = Json::parse(c.patch);
    // merge_patch treats null as removal; apply nulls by hand.
    for (auto& [key, value] : patch.items()) {
      if (value.is_object() && doc[key].is_object()) {
        for (auto& [k2, v2] : value.items()) doc[key][k2] = v2;
      } else {
        doc[key] = value;
      }
    }
    auto spec = QwenVisionSpec::from_hf_config(doc);
    std::string got = !spec ? spec.error().message() : *spec ? "ok" : "none";
    EXPECT_EQ(got, c.want);
  }
}

TEST(QwenVision, MropeSectionDefaults) {
  using A = std::array<uint32_t, 3>;
  for (const char* tc : {R"({})", R"({"rope_parameters": 5})", R"({"rope_parameters": {}})",
                         R"([1, 2])"}) {
    EXPECT_EQ(*mrope_section(Json::parse(tc)), (A{11, 11, 10})) << tc;
  }
}

TEST(QwenVision, TensorNamesAndShapes) {
  auto spec = QwenVisionSpec::from_hf_config(vision_fixture());
  ASSERT_TRUE(spec && *spec);
  QwenVisionSpec s = **spec;
  s.depth = 11;
  const auto tensors = s.hf_tensors();
  ASSERT_EQ(tensors.size(), 9u + 12 * 11);
  EXPECT_TRUE(std::is_sorted(tensors.begin(), tensors.end()));
  EXPECT_EQ(tensors.front().first, "model.visual.blocks.0.attn.proj.bias");
  // Block 10 sorts before block 2.
  auto index_of = [&](const std::string& name) {
    for (size_t i = 0; i < tensors.size(); ++i) {
      if (tensors[i].first == name) return i;
    }
    return tensors.size();
  };
  EXPECT_LT(index_of("model.visual.blocks.10.norm1.bias"),
            index_of("model.visual.blocks.2.norm1.bias"));
  EXPECT_LT(index_of("model.visual.patch_embed.proj.weight"),
            index_of("model.visual.pos_embed.weight"));
  struct Shape {
    const char* name;
    std::vector<uint64_t> shape;
  };
  const Shape shapes[] = {
      {"model.visual.patch_embed.proj.weight", {1152, 3, 2, 16, 16}},
      {"model.visual.pos_embed.weight", {2304, 1152}},
      {"model.visual.merger.linear_fc1.weight", {4608, 4608}},
      {"model.visual.merger.linear_fc2.weight", {2048, 4608}},
      {"model.visual.merger.linear_fc2.bias", {2048}},
      {"model.visual.blocks.7.attn.qkv.weight", {3456, 1152}},
      {"model.visual.blocks.7.mlp.linear_fc1.weight", {4304, 1152}},
      {"model.visual.blocks.7.mlp.linear_fc2.weight", {1152, 4304}},
  };
  for (const Shape& sh : shapes) {
    size_t i = index_of(sh.name);
    ASSERT_LT(i, tensors.size()) << sh.name;
    EXPECT_EQ(tensors[i].second, sh.shape) << sh.name;
  }
  s.depth = 2;
  EXPECT_EQ(s.hf_tensors().size(), 33u);
}

TEST(ImageResize, SmartResizeExamples) {
  using R = std::expected<std::pair<uint32_t, uint32_t>, ResizeError>;
  struct Case {
    uint32_t h, w, factor;
    uint64_t min_px, max_px;
    R want;
  };
  const Case cases[] = {
      {1080, 1920, 32, 65536, 1048576, std::pair{768u, 1344u}},
      {1080, 1920, 32, 65536, 262144, std::pair{384u, 672u}},
      {100, 100, 32, 65536, 1048576, std::pair{256u, 256u}},
      {48, 80, 32, 1, 1048576, std::pair{64u, 64u}},  // 1.5 and 2.5 both round to 2
      {1, 200, 32, 65536, 1048576, std::pair{32u, 3648u}},
      {1, 201, 32, 65536, 1048576, std::unexpected(ResizeError::kAspectRatio)},
      {0, 10, 32, 1, 100, std::unexpected(ResizeError::kZeroDimension)},
      {16777217, 16777217, 32, 1, 100, std::unexpected(ResizeError::kTooLarge)},
      {10, 10, 0, 1, 100, std::unexpected(ResizeError::kInvalidBounds)},
      {10, 10, 65537, 1, 100, std::unexpected(ResizeError::kInvalidBounds)},
      {10, 10, 32, 0, 100, std::unexpected(ResizeError::kInvalidBounds)},
      {10, 10, 32, 200, 100, std::unexpected(ResizeError::kInvalidBounds)},
      {10, 10, 32, 1, (uint64_t{1} << 32) + 1, std::unexpected(ResizeError::kInvalidBounds)},
      // Every input at its limit: 2^48 pixels shrink by 256 per side.
      {16777216, 16777216, 65536, 4294967296, 4294967296, std::pair{65536u, 65536u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << " f" << c.factor);
    EXPECT_EQ(smart_resize(c.h, c.w, c.factor, c.min_px, c.max_px), c.want);
  }
}

TEST(ImageResize, GridAndFixedPoint) {
  auto spec = QwenVisionSpec::from_hf_config(vision_fixture());
  ASSERT_TRUE(spec && *spec);
  const QwenVisionSpec& s = **spec;  // patch 16, merge 2: factor 32
  EXPECT_EQ(s.image_grid(1080, 1920, ImageDetail::kAuto), (ImageGrid{768, 1344, 24, 42}));
  EXPECT_EQ(s.image_grid(1080, 1920, ImageDetail::kHigh), (ImageGrid{768, 1344, 24, 42}));
  EXPECT_EQ(s.image_grid(1080, 1920, ImageDetail::kLow), (ImageGrid{384, 672, 12, 21}));
  EXPECT_EQ(s.image_grid(0, 5, ImageDetail::kLow), std::unexpected(ResizeError::kZeroDimension));
  EXPECT_TRUE(s.is_fixed_point(768, 1344, ImageDetail::kAuto));
  EXPECT_FALSE(s.is_fixed_point(1080, 1920, ImageDetail::kAuto));
  EXPECT_FALSE(s.is_fixed_point(768, 1344, ImageDetail::kLow));
  EXPECT_FALSE(s.is_fixed_point(0, 0, ImageDetail::kAuto));
}

TEST(Mrope, PlanAndPositions) {
  using P = MropePosition;
  auto plan = MropePlan::make(100, {{10, 4, 6}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->position_delta(), -18);
  const auto all = plan->positions(0, 100);
  ASSERT_EQ(all.size(), 100u);
  for (uint32_t a = 0; a < 10; ++a) EXPECT_EQ(all[a], (P{a, a, a}));
  EXPECT_EQ(all[10], (P{10, 10, 10}));
  EXPECT_EQ(all[15], (P{10, 10, 15}));
  EXPECT_EQ(all[16], (P{10, 11, 10}));
  EXPECT_EQ(all[33], (P{10, 13, 15}));
  EXPECT_EQ(all[34], (P{16, 16, 16}));
  EXPECT_EQ(all[99], (P{81, 81, 81}));  // len + delta is the next id
  EXPECT_TRUE(plan->positions(20, 20).empty());
  EXPECT_TRUE(plan->positions(30, 20).empty());
  // From the middle of an image the grid continues.
  EXPECT_EQ(plan->positions(16, 18), (std::vector<P>{{10, 11, 10}, {10, 11, 11}}));

  // Two images: the second's base follows the first's shortened run.
  auto two = MropePlan::make(40, {{2, 2, 3}, {10, 3, 1}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->position_delta(), (3 - 6) + (3 - 3));
  EXPECT_EQ(two->positions(8, 14),
            (std::vector<P>{{5, 5, 5}, {6, 6, 6}, {7, 7, 7}, {7, 8, 7}, {7, 9, 7}, {10, 10, 10}}));
  EXPECT_EQ(two->positions(39, 40), (std::vector<P>{{36, 36, 36}}));
}

TEST(Mrope, PlanRefusals) {
  struct Case {
    uint32_t len;
    std::vector<ImageSpan> spans;
    std::expected<void, MropeError> want;
  };
  const Case cases[] = {
      {0, {}, {}},
      {100, {{0, 0, 5}}, std::unexpected(MropeError::kEmptySpan)},
      {100, {{0, 65536, 65536}}, std::unexpected(MropeError::kEmptySpan)},
      {100, {{0, 2, 2}, {4, 1, 1}}, std::unexpected(MropeError::kOverlap)},  // adjacent
      {100, {{0, 2, 2}, {5, 1, 1}}, {}},
      {100, {{10, 2, 2}, {5, 1, 1}}, std::unexpected(MropeError::kOverlap)},
      {100, {{96, 2, 2}}, {}},  // ends exactly at len
      {100, {{97, 2, 2}}, std::unexpected(MropeError::kPastEnd)},
      {4294967295u, {{4294967295u, 1, 1}}, std::unexpected(MropeError::kPastEnd)},
  };
  for (const Case& c : cases) {
    auto plan = MropePlan::make(c.len, c.spans);
    EXPECT_EQ(plan.has_value(), c.want.has_value());
    if (!plan && !c.want) {
      EXPECT_EQ(plan.error(), c.want.error());
    }
  }
}

TEST(Mrope, PositionsNearTheLimit) {
  auto plan = MropePlan::make(4294967295u, {{4294967000u, 2, 100}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->position_delta(), -100);
  using P = MropePosition;
  EXPECT_EQ(plan->positions(4294967294u, 4294967295u), (std::vector<P>{{4294967194u, 4294967194u,
                                                                        4294967194u}}));
  EXPECT_EQ(plan->positions(4294967199u, 4294967200u),
            (std::vector<P>{{4294967000u, 4294967001u, 4294967099u}}));
}

TEST(PanAndScan, Crops) {
  const PanAndScan gemma{true, 256, 4, 1.2f};
  using V = std::vector<CropBox>;
  struct Case {
    uint32_t w, h;
    PanAndScan settings;
    V want;
  };
  const Case cases[] = {
      {1024, 512, gemma, V{{0, 0, 512, 512}, {512, 0, 512, 512}}},
      {600, 512, gemma, V{}},  // ratio 1.17
      {3000, 500, gemma,
       V{{0, 0, 750, 500}, {750, 0, 750, 500}, {1500, 0, 750, 500}, {2250, 0, 750, 500}}},
      {500, 1500, gemma, V{{0, 0, 500, 500}, {0, 500, 500, 500}, {0, 1000, 500, 500}}},
      {1001, 400, gemma, V{{0, 0, 334, 400}, {334, 0, 334, 400}, {668, 0, 334, 400}}},
      {0, 512, gemma, V{}},
      {1024, 0, gemma, V{}},
      {1024, 512, PanAndScan{false, 256, 4, 1.2f}, V{}},
      {1024, 512, PanAndScan{true, 0, 4, 1.2f}, V{}},
      {1024, 512, PanAndScan{true, 256, 0, 1.2f}, V{}},
      // Crops narrower than the minimum are refused.
      {700, 200, gemma, V{}},
      // Rounding: the last crop reaches past the edge.
      {1025, 512, gemma, V{{0, 0, 513, 512}, {513, 0, 513, 512}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(pan_and_scan_crops(c.w, c.h, c.settings), c.want);
  }
}

}  // namespace
}  // namespace quorvane::models
