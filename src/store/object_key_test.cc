#include "store/object_key.h"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

TEST(ScreenUri, KeyGrammarTable) {
  struct Row {
    const char* key;
    bool accepted;
  };
  const Row rows[] = {
      {"", true},
      {"job/weights/", true},
      {"a/.../b", true},
      {"..a/b", true},
      {"x/y.reducer", true},
      {"a b/\\c/é", true},
      {"a./.b", true},
      {"/a", false},
      {"/", false},
      {"a//b", false},
      {"//", false},
      {"a/", true},
      {"a/..", false},
      {"../a", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"./a", false},
      {"a/.", false},
      {".", false},
      {"/etc/passwd", false},
      {"job//weights", false},
  };
  for (const auto& r : rows) {
    auto got = screen_uri(r.key);
    EXPECT_EQ(got.has_value(), r.accepted) << r.key;
    if (!got) {
      EXPECT_EQ(got.error(), StoreError::uri_escapes_root(r.key)) << r.key;
      EXPECT_EQ(got.error().message(), std::string("uri ") + r.key + " escapes the store root");
    }
  }
}

TEST(ScreenUri, SafeJoinRefusesEscapes) {
  EXPECT_EQ(*safe_join("/r", "a/b"), std::filesystem::path("/r/a/b"));
  EXPECT_EQ(safe_join("/r", "../x").error().kind, StoreError::Kind::kUriEscapesRoot);
}

TEST(ScreenCheckpointName, RefusalsAndReservedName) {
  EXPECT_EQ(screen_checkpoint_name("").error(), StoreError::uri_escapes_root(""));
  EXPECT_EQ(screen_checkpoint_name("a/b").error(), StoreError::uri_escapes_root("a/b"));
  EXPECT_TRUE(screen_checkpoint_name("__resume__2"));
  EXPECT_TRUE(screen_checkpoint_name("."));
  auto r = screen_checkpoint_name("__resume__");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::kReservedName);
  EXPECT_EQ(r.error().message(), "name \"__resume__\" is reserved by the system; choose another");
  EXPECT_EQ(StoreError::reserved_name("a\"b\\\n").message(),
            "name \"a\\\"b\\\\\\n\" is reserved by the system; choose another");
}

TEST(StoreErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(StoreError::backend("get", "timeout").message(), "store backend get failed: timeout");
  EXPECT_EQ(StoreError::backend("get", "timeout").debug(),
            "Backend { op: \"get\", msg: \"timeout\" }");
  EXPECT_EQ(StoreError::not_found("j/x").message(), "not found: j/x");
  EXPECT_EQ(StoreError::not_found("j/x").debug(), "NotFound(\"j/x\")");
  auto io = StoreError::io_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.message(), "i/o: Permission denied");
  EXPECT_EQ(io.io, std::errc::permission_denied);
}

TEST(ShardKeys, BuildersRenderTheTemplates) {
  EXPECT_EQ(named_shard_uri("J", false, "best", 3, 0, 1),
            "J/weights/best/v=3/stage=0/replica=1.bin");
  EXPECT_EQ(named_shard_uri("J", true, "best", 3, 0, 1),
            "J/adapters/best/v=3/stage=0/replica=1.bin");
  EXPECT_TRUE(resume_shard_uri("J", false, 2, 500, 1, 0)
                  .ends_with("/__resume__/e=2/step=500/stage=1/replica=0.bin"));
  EXPECT_EQ(resume_step_prefix("J", true, 2, 500), "J/adapters/__resume__/e=2/step=500");
  EXPECT_EQ(import_shard_uri("J", 2, 3), "J/import/stage=2/replica=3.bin");
}

TEST(ShardKeys, CanonicalKeysRoundTrip) {
  const std::string keys[] = {
      named_shard_uri("8d1c-4e", false, "best", 3, 0, 1),
      named_shard_uri("J", true, "__resume__x", 18446744073709551615ull, 4294967295u, 0),
      resume_shard_uri("J", false, 2, 500, 1, 0),
      resume_shard_uri("J", true, 0, 0, 0, 0),
      "J/stage=1/replica=2/epoch=3/step=4.bin",
  };
  for (const auto& k : keys) {
    for (const std::string& key : {k, k + ".reducer"}) {
      auto parsed = parse_node_object_key(key);
      ASSERT_TRUE(parsed) << key;
      EXPECT_EQ(parsed->to_uri(), key);
      EXPECT_EQ(parsed->reducer, key.ends_with(".reducer"));
    }
  }
  auto n = parse_node_object_key("J/adapters/best/v=3/stage=0/replica=1.bin.reducer");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->job, "J");
  EXPECT_EQ(n->replica, 1u);
  EXPECT_EQ(std::get<NamedShape>(n->shape), (NamedShape{true, "best", 3}));
  auto e = parse_node_object_key("J/stage=1/replica=2/epoch=3/step=4.bin");
  EXPECT_EQ(std::get<EpochShape>(e->shape), (EpochShape{3, 4}));
}

TEST(ShardKeys, NonCanonicalAndForeignKeysDoNotParse) {
  const char* keys[] = {
      "J/weights/best/v=3/stage=01/replica=1.bin",
      "J/weights/best/v=3/stage=0/replica=+1.bin",
      "J/weights/best/v=/stage=0/replica=1.bin",
      "J/weights/best/v=+3/stage=0/replica=1.bin",
      "J/weights/best/v=3/stage=4294967296/replica=1.bin",
      "J/weights/__resume__/e=2/step=18446744073709551616/stage=1/replica=0.bin",
      "J/weights/__resume__/v=3/stage=0/replica=1.bin",
      "J/weights/notresume/e=2/step=5/stage=1/replica=0.bin",
      "J/weight/best/v=3/stage=0/replica=1.bin",
      "J/weights//v=3/stage=0/replica=1.bin",
      "J/import/stage=0/replica=1.bin",
      "J/weights/best/v=3/stage=0/replica=1.reducer",
      "J/weights/best/v=3/stage=0/replica=1",
      "J/weights/../v=3/stage=0/replica=1.bin",
      "J/weights/./v=3/stage=0/replica=1.bin",
      "/J/stage=1/replica=2/epoch=3/step=4.bin",
      "J/stage=1/replica=2/epoch=3/step=-4.bin",
      "J",
      ".reducer",
  };
  for (const char* k : keys) EXPECT_FALSE(parse_node_object_key(k)) << k;
}

TEST(ShardKeys, VersionedSaveKeys) {
  auto named = named_shard_uri("J", false, "best", 3, 0, 1);
  EXPECT_TRUE(is_versioned_save_key(named));
  EXPECT_TRUE(is_versioned_save_key(named + ".reducer"));
  EXPECT_FALSE(is_versioned_save_key(resume_shard_uri("J", false, 2, 500, 1, 0)));
  EXPECT_FALSE(is_versioned_save_key("J/stage=1/replica=2/epoch=3/step=4.bin"));
  EXPECT_FALSE(is_versioned_save_key("not a key"));
}

}  // namespace
}  // namespace quorvane::store
