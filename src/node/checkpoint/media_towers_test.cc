#include "node/checkpoint/media_towers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "models/arch_spec.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::AsyncHarness;

std::string arch_text(const char* name) {
  std::ifstream f(fs::path(QV_MODELS_TESTDATA) / "hf" / name);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Built : MediaTower {
  std::vector<uint8_t> bytes;
};

TEST(MediaTowers, ReadsChecksAndBuilds) {
  AsyncHarness h;
  auto root = store::testing::temp_dir("cktower");
  auto ctx = testing::local_ctx(h, root, root / "cache");
  TowerBuilders builders;
  builders.vision = [](const models::ArchSpec& arch,
                       std::span<const uint8_t> b) -> backend::Result<std::unique_ptr<MediaTower>> {
    if (!arch.vision) return std::unexpected(backend::BackendError::io("no vision"));
    if (b.empty()) return std::unexpected(backend::BackendError::io("empty tower"));
    auto t = std::make_unique<Built>();
    t->bytes.assign(b.begin(), b.end());
    return t;
  };
  auto a = testing::test_assign();
  auto none = h.run(restore_media_towers(ctx, a, builders));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->vision || none->audio);

  auto sealed = *Sealed::seal_in_place(ctx.dek.bytes(), "j/vision.bin", {1, 2, 3});
  auto d = *h.run(ctx.put_sealed(std::move(sealed), "j/vision.bin", nullptr, {}, 0, 0, {}));
  a.stage.vision_shard = protocol::ShardObject{"j/vision.bin", ObjectFormat::kSealed, d};
  EXPECT_EQ(h.run(restore_media_towers(ctx, a, builders)).error().message(),
            "media serving needs arch_spec_json");
  a.model.arch_spec_json = arch_text("gemma3_text_minimal.arch.json");
  a.stage.vision_shard->expected = ObjectDigest{};
  EXPECT_EQ(h.run(restore_media_towers(ctx, a, builders)).error().find<DigestRefused>()->kind,
            DigestRefused::Kind::kPlaceholder);
  a.stage.vision_shard->expected = d;
  EXPECT_EQ(h.run(restore_media_towers(ctx, a, builders)).error().message(),
            "vision_shard set but arch has no vision spec");
  a.model.arch_spec_json = arch_text("gemma3.arch.json");
  EventCapture cap;
  auto towers = h.run(restore_media_towers(ctx, a, builders));
  ASSERT_TRUE(towers) << towers.error().message();
  ASSERT_TRUE(towers->vision);
  EXPECT_EQ(static_cast<Built&>(*towers->vision).bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(cap.count("vision tower restored from store"), 1u);
  auto empty = *Sealed::seal_in_place(ctx.dek.bytes(), "j/empty.bin", {});
  auto e = *h.run(ctx.put_sealed(std::move(empty), "j/empty.bin", nullptr, {}, 0, 0, {}));
  a.stage.vision_shard = protocol::ShardObject{"j/empty.bin", ObjectFormat::kSealed, e};
  EXPECT_EQ(h.run(restore_media_towers(ctx, a, builders)).error().message(),
            "build vision tower: backend i/o: empty tower");
  a.model.arch_spec_json = "{";
  EXPECT_TRUE(h.run(restore_media_towers(ctx, a, builders))
                  .error()
                  .message()
                  .starts_with("arch_spec_json parse: "));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvane::node::checkpoint
