#include "backend/formats/source_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorvane::backend {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string err(std::string_view header) {
  auto r = parse_header(bytes_of(header));
  return r ? "ok" : r.error().message();
}

// A tiny model directory: real .safetensors files whose tensor values are
// their byte offsets, written and read back like a hub checkout.
class ModelDir {
 public:
  ModelDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qv-st-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  ~ModelDir() { std::filesystem::remove_all(dir_); }

  // tensors: (name, dtype, shape); data laid out in the given order.
  void write(const std::string& file,
             const std::vector<std::tuple<std::string, std::string, std::vector<uint64_t>>>& ts) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    uint64_t at = 0;
    for (const auto& [name, dtype, shape] : ts) {
      uint64_t n = dtype == "BF16" ? 2 : 4;
      std::string dims;
      for (uint64_t d : shape) {
        n *= d;
        dims += (dims.empty() ? "" : ",") + std::to_string(d);
      }
      header += ",\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" + dims +
                "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + n) + "]}";
      at += n;
    }
    header += "}";
    std::ofstream out(dir_ / file, std::ios::binary);
    uint64_t len = header.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out << header;
    for (uint64_t i = 0; i < at; ++i) out.put(static_cast<char>(i & 0xff));
  }

  FileHeader read(const std::string& file) const {
    std::ifstream in(dir_ / file, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    uint64_t n;
    std::memcpy(&n, b.data(), 8);
    auto tensors = parse_header(std::span(b).subspan(8, n));
    EXPECT_TRUE(tensors);
    return FileHeader{*tensors, n};
  }

 private:
  std::filesystem::path dir_;
};

TEST(SourcePlan, ParseHeaderRules) {
  EXPECT_EQ(err(R"({"__metadata__":{"a":"b"}})"), "ok");
  EXPECT_TRUE(parse_header(bytes_of(R"({"__metadata__":{}})"))->empty());
  EXPECT_EQ(err(R"({"w":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]}})"), "ok");
  EXPECT_EQ(err(R"({"w":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,10]}})"),
            "safetensors header: a data range that is not its tensor's bytes");
  EXPECT_EQ(err(R"({"w":{"dtype":"F16","shape":[2,3],"data_offsets":[0,1]}})"), "ok");
  EXPECT_EQ(err("[1]"), "safetensors header: not a JSON object");
  EXPECT_EQ(err("{} x"), "safetensors header: not a JSON object");
  EXPECT_EQ(err(R"({"w":{"shape":[1]}})"), "safetensors header: a tensor without a dtype");
  EXPECT_EQ(err(R"({"w":{"dtype":"F32"}})"), "safetensors header: a tensor without a shape");
  EXPECT_EQ(err(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})"),
            "safetensors header: a dimension that is not a u64");
  EXPECT_EQ(err(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0]}})"),
            "safetensors header: a tensor without its two data offsets");
  EXPECT_EQ(err(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,1.5]}})"),
            "safetensors header: a data offset that is not a u64");
  EXPECT_EQ(err(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})"),
            "safetensors header: a data range that ends before it starts");
  EXPECT_EQ(err(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})"),
            "safetensors header: a tensor's byte count overflows");
}

TEST(SourcePlan, GroupOf) {
  EXPECT_EQ(group_of("model.embed_tokens.weight", "model", 3), 0u);
  EXPECT_EQ(group_of("model.layers.2.mlp.up_proj.weight", "model", 3), 3u);
  EXPECT_EQ(group_of("model.layers.07.mlp.up_proj.weight", "model", 8), std::nullopt);
  EXPECT_EQ(group_of("model.layers.3.mlp.up_proj.weight", "model", 3), std::nullopt);
  EXPECT_EQ(group_of("lm_head.weight", "model.language_model", 3), 4u);
  EXPECT_EQ(group_of("model.norm.weight", "model", 3), 4u);
  EXPECT_EQ(group_of("model.rotary.inv_freq", "model", 3), std::nullopt);
}

TEST(SourcePlan, PlansATwoFileModelDirectory) {
  ModelDir dir;
  dir.write("model-00001.safetensors", {{"model.layers.1.self_attn.q_proj.weight", "BF16", {2, 2}},
                                        {"model.embed_tokens.weight", "BF16", {4, 2}},
                                        {"model.layers.0.mlp.up_proj.weight", "F32", {2}},
                                        {"model.layers.0.input_layernorm.weight", "BF16", {2}}});
  dir.write("model-00002.safetensors", {{"lm_head.weight", "BF16", {4, 2}},
                                        {"model.norm.weight", "F32", {2}},
                                        {"model.visual.patch.weight", "BF16", {2}},
                                        {"model.rotary_emb.inv_freq", "F32", {1}}});
  std::vector<FileHeader> files = {dir.read("model-00001.safetensors"),
                                   dir.read("model-00002.safetensors")};
  auto plan = plan_source(files, 2);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->prefix, "model");
  ASSERT_EQ(plan->groups.size(), 4u);
  EXPECT_EQ(plan->groups[1].names,
            (std::vector<std::string>{"model.layers.0.input_layernorm.weight",
                                      "model.layers.0.mlp.up_proj.weight"}));
  EXPECT_EQ(plan->groups[3].names,
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
  EXPECT_EQ(plan->groups[0].layouts[0].kind, PayloadKind{PayloadKind::Quant{QuantScheme::kBf16}});
  EXPECT_EQ(plan->groups[1].layouts[1].kind, PayloadKind{PayloadKind::Dense{}});
  // The embedding's data follows the 8-byte q_proj tensor in file 0.
  EXPECT_EQ(plan->groups[0].sites[0], (TensorSite{0, 8 + files[0].header_len + 8}));
  EXPECT_EQ(plan->left_out, 2u);
  EXPECT_EQ(plan->left_out_bytes, 8u);
  EXPECT_EQ(plan->planned_bytes, 8u + 16 + 8 + 4 + 16 + 8);

  auto tower = plan_tower(files, "model.visual");
  ASSERT_TRUE(tower);
  ASSERT_EQ(tower->sites.size(), 1u);
  EXPECT_EQ(tower->sites[0].file, 1u);
}

TEST(SourcePlan, RefusalsAndThePrefixChoice) {
  ModelDir dir;
  dir.write("a.safetensors", {{"model.embed_tokens.weight", "BF16", {2}},
                              {"model.language_model.embed_tokens.weight", "BF16", {2}}});
  auto plan = plan_source(std::vector<FileHeader>{dir.read("a.safetensors")}, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->prefix, "model.language_model");
  EXPECT_EQ(plan->left_out, 1u);

  dir.write("b.safetensors", {{"model.norm.weight", "F32", {2}}});
  dir.write("c.safetensors", {{"model.norm.weight", "F32", {2}}});
  std::vector<FileHeader> twice = {dir.read("b.safetensors"), dir.read("c.safetensors")};
  EXPECT_EQ(plan_source(twice, 1).error().message(),
            "tensor `model.norm.weight` is named by two files");

  dir.write("d.safetensors", {{"model.layers.0.w", "F16", {2}}});
  EXPECT_EQ(
      plan_source(std::vector<FileHeader>{dir.read("d.safetensors")}, 1).error().message(),
      "tensor `model.layers.0.w` is stored as F16; a serving source serves BF16 and F32 only");

  dir.write("e.safetensors", {{"model.visual.x", "F32", {2}}});
  EXPECT_EQ(plan_tower(std::vector<FileHeader>{dir.read("e.safetensors")}, "model.visual")
                .error()
                .message(),
            "tensor `model.visual.x` is stored as F32; a serving source serves BF16 and F32 only");

  FileHeader big{{{"model.embed_tokens.weight", "BF16", {65536, 65536}, 0, 1ull << 33}}, 2};
  EXPECT_EQ(plan_source(std::vector<FileHeader>{big}, 1).error().message(),
            "model.embed_tokens.weight: 4294967296 elements do not fit a chunk's u32 count");
}

}  // namespace
}  // namespace quorvane::backend
