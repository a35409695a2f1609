// The native serving artifact writer's call order, fetches and refusals,
// against a builder that records its calls.
#include "backend/composed/artifact_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

struct Recorder : HybridStreamBuilder {
  std::vector<std::string>* log;
  explicit Recorder(std::vector<std::string>* l) : log(l) {}
  Result<void> declare_depth(uint32_t n) override {
    log->push_back("depth " + std::to_string(n));
    return {};
  }
  Result<void> capture_to(const std::string& path, const std::string&,
                          const ArtifactBuildOptions& o) override {
    log->push_back(fmt::format("capture {} {}..{}", path, o.start, o.end));
    return {};
  }
  Result<void> capture_tail(const BlockParams* tied, const BlockParams&,
                            const EndsRecord&) override {
    log->push_back(tied ? "tail tied" : "tail");
    return {};
  }
  Result<void> capture_embed(const BlockParams&, const EndsRecord&) override {
    log->push_back("embed");
    return {};
  }
  Result<void> push_layer(size_t i, HybridLayerParams) override {
    log->push_back("layer " + std::to_string(i));
    return {};
  }
  Result<void> finish_capture() override {
    log->push_back("finish");
    return {};
  }
};

struct Writer {
  std::vector<std::string> log;
  std::optional<std::string> refuse;
  Result<void> write(const ComposedStage& st, uint32_t start, uint32_t end) {
    auto make = [this](bool, const InferConfig&) -> Result<std::unique_ptr<HybridStreamBuilder>> {
      return std::make_unique<Recorder>(&log);
    };
    auto fetch = [this](uint32_t b) -> std::expected<BlockParams, std::string> {
      log.push_back("fetch " + std::to_string(b));
      return BlockParams{};
    };
    auto check = [this] { return refuse; };
    return write_native_serve_artifact(st, "/tmp/a.qva", make, fetch, check, {start, end});
  }
};

TEST(ArtifactWriter, WholeModelHeadFirstThenEmbeddingThenLayers) {
  auto spec = testing::tiny_llama(2);
  auto st = testing::whole(spec);
  Writer r;
  ASSERT_TRUE(r.write(*st, 0, 4)) << r.log.size();
  EXPECT_EQ(r.log, (std::vector<std::string>{"depth 2", "capture /tmp/a.qva 0..4", "fetch 3",
                                             "tail", "fetch 0", "embed", "fetch 1", "layer 0",
                                             "fetch 2", "layer 1", "finish"}));
  // A tied model fetches the embedding once, before the head.
  spec.tie_word_embeddings = true;
  auto tied = testing::whole(spec);
  Writer t;
  ASSERT_TRUE(t.write(*tied, 0, 4));
  EXPECT_EQ(t.log, (std::vector<std::string>{"depth 2", "capture /tmp/a.qva 0..4", "fetch 0",
                                             "fetch 3", "tail tied", "embed", "fetch 1", "layer 0",
                                             "fetch 2", "layer 1", "finish"}));
}

TEST(ArtifactWriter, PartialRanges) {
  auto st = testing::whole(testing::tiny_llama(2));
  struct Case {
    uint32_t start, end;
    std::vector<std::string> tail;  // after depth and capture
  };
  const std::vector<Case> cases{
      {1, 2, {"fetch 1", "layer 0", "finish"}},
      {0, 1, {"fetch 0", "embed", "finish"}},
      {3, 4, {"fetch 3", "tail", "finish"}},
      {2, 4, {"fetch 3", "tail", "fetch 2", "layer 1", "finish"}},
  };
  for (const auto& c : cases) {
    Writer r;
    ASSERT_TRUE(r.write(*st, c.start, c.end));
    std::vector<std::string> want{"depth 2",
                                  fmt::format("capture /tmp/a.qva {}..{}", c.start, c.end)};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(r.log, want) << c.start << ".." << c.end;
  }
}

TEST(ArtifactWriter, RefusalsWriteNothingOrFailTheWrite) {
  auto st = testing::whole(testing::tiny_llama(2));
  for (auto [s, e] : {std::pair{3u, 3u}, std::pair{0u, 5u}, std::pair{2u, 1u}}) {
    Writer r;
    auto out = r.write(*st, s, e);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              fmt::format("backend i/o: artifact build: blocks {}..{} are not a non-empty range "
                          "of 0..4",
                          s, e));
    EXPECT_TRUE(r.log.empty());
  }
  // A final check that refuses after every layer was pushed fails the write.
  Writer r;
  r.refuse = "the source changed";
  auto out = r.write(*st, 0, 4);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "backend i/o: artifact build: the source changed");
  EXPECT_EQ(r.log.back(), "layer 1");
  // A failed fetch names the block and stops.
  std::vector<std::string> log;
  auto make = [&](bool, const InferConfig&) -> Result<std::unique_ptr<HybridStreamBuilder>> {
    return std::make_unique<Recorder>(&log);
  };
  auto bad = write_native_serve_artifact(
      *st, "/tmp/a.qva", make,
      [](uint32_t) -> std::expected<BlockParams, std::string> {
        return std::unexpected("the source refused a block");
      },
      [] { return std::optional<std::string>{}; }, {1, 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "backend i/o: artifact build block 1: the source refused a block");
  EXPECT_NE(log.back(), "finish");
}

}  // namespace
}  // namespace quorvane::backend::composed
