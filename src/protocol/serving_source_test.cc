#include "protocol/serving_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Kind = ServingSourceIdentityError::Kind;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kCommit(40, 'c');

ServingChunk chunk(uint64_t len, uint8_t fill = 1) {
  ServingChunk c;
  c.len = len;
  c.digest.fill(fill);
  return c;
}

// A valid identity: two blocks of 60 + 40 bytes, pinned to a hub commit.
ServingSourceIdentity valid_identity() {
  ServingSourceIdentity id;
  id.root.fill(0xee);
  id.config_json = R"({"model_type":"llama"})";
  id.blocks = {{chunk(60)}, {chunk(40, 2)}};
  id.revision = kCommit;
  id.artifact_bytes = 150;
  id.join_excess_bytes = 100;
  id.hub = ServingHub{"org/name", {{"model.safetensors", 100}}};
  return id;
}

std::vector<std::vector<ServingChunk>> blocks_of(size_t blocks, size_t chunks_each) {
  return std::vector<std::vector<ServingChunk>>(blocks,
                                                std::vector<ServingChunk>(chunks_each, chunk(1)));
}

TEST(ServingSourceIdentity, ValidateLimitsTable) {
  struct Row {
    const char* what;
    std::function<void(ServingSourceIdentity&)> edit;
    std::optional<ServingSourceIdentityError> want;  // nullopt: passes
    const char* text = "";
  };
  const Row rows[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"1024 blocks", [](auto& id) { id.blocks = blocks_of(1024, 1); }, std::nullopt},
      {"1025 blocks", [](auto& id) { id.blocks = blocks_of(1025, 1); },
       ServingSourceIdentityError{Kind::kTooManyBlocks, 1025, 1024},
       "serving source names 1025 blocks (at most 1024)"},
      {"16384 chunks", [](auto& id) { id.blocks = blocks_of(16, 1024); }, std::nullopt},
      {"16385 chunks",
       [](auto& id) {
         id.blocks = blocks_of(16, 1024);
         id.blocks[3].push_back(chunk(1));
       },
       ServingSourceIdentityError{Kind::kTooManyChunks, 16385, 16384},
       "serving source names 16385 chunks (at most 16384)"},
      {"config at bound", [](auto& id) { id.config_json.assign(1048576, 'x'); }, std::nullopt},
      {"config over bound", [](auto& id) { id.config_json.assign(1048577, 'x'); },
       ServingSourceIdentityError{Kind::kConfigTooLarge, 1048577, 1048576},
       "serving source config.json is 1048577 bytes (at most 1048576)"},
      {"config over bound without blocks",
       [](auto& id) {
         id.blocks.clear();
         id.config_json.assign(1048577, 'x');
       },
       ServingSourceIdentityError{Kind::kConfigTooLarge, 1048577, 1048576}},
      {"empty chunk", [](auto& id) { id.blocks[1].push_back(chunk(0)); },
       ServingSourceIdentityError{Kind::kEmptyChunk, 1, 1},
       "serving source block 1 chunk 1 has length 0"},
      {"64-digit revision",
       [](auto& id) {
         id.hub.reset();
         id.revision = std::string(64, 'a');
       },
       std::nullopt},
      {"65-digit revision",
       [](auto& id) {
         id.hub.reset();
         id.revision = std::string(65, 'a');
       },
       ServingSourceIdentityError{Kind::kMalformedRevision, 65, 64},
       "serving source revision of 65 characters is not 1-64 lower-case hex digits"},
      {"upper-case revision",
       [](auto& id) {
         id.hub.reset();
         id.revision = "ABC";
       },
       ServingSourceIdentityError{Kind::kMalformedRevision, 3, 64}},
      {"empty revision",
       [](auto& id) {
         id.hub.reset();
         id.revision = "";
       },
       ServingSourceIdentityError{Kind::kMalformedRevision, 0, 64}},
      {"hub without revision", [](auto& id) { id.revision.reset(); },
       ServingSourceIdentityError{Kind::kHubNeedsCommit},
       "serving source names a hub without a 40-character lower-case hex commit"},
      {"hub with short commit", [](auto& id) { id.revision = std::string(39, 'a'); },
       ServingSourceIdentityError{Kind::kHubNeedsCommit}},
      {"hub with long commit", [](auto& id) { id.revision = std::string(41, 'a'); },
       ServingSourceIdentityError{Kind::kHubNeedsCommit}},
      {"hub with upper-case commit", [](auto& id) { id.revision = std::string(40, 'A'); },
       ServingSourceIdentityError{Kind::kMalformedRevision, 40, 64}},
      {"vision of 64 chunks",
       [](auto& id) {
         id.vision = ServingVisionSource{{}, std::vector(64, chunk(2)), 128};
       },
       std::nullopt},
      {"vision of 0 chunks",
       [](auto& id) {
         id.vision = ServingVisionSource{{}, {}, 1};
       },
       ServingSourceIdentityError{Kind::kVisionChunks, 0, 64},
       "serving source vision tower names 0 chunks (1 to 64)"},
      {"vision of 65 chunks",
       [](auto& id) {
         id.vision = ServingVisionSource{{}, std::vector(65, chunk(2)), 1};
       },
       ServingSourceIdentityError{Kind::kVisionChunks, 65, 64}},
      {"vision empty chunk",
       [](auto& id) {
         id.vision = ServingVisionSource{{}, {chunk(3), chunk(0)}, 1};
       },
       ServingSourceIdentityError{Kind::kEmptyVisionChunk, 1},
       "serving source vision chunk 1 has length 0"},
      {"vision of 0 bytes",
       [](auto& id) {
         id.vision = ServingVisionSource{{}, {chunk(3)}, 0};
       },
       ServingSourceIdentityError{Kind::kVisionBytes, 0, 3},
       "serving source vision tower names 0 bytes (1 to its chunks' 3)"},
      {"vision over its chunks",
       [](auto& id) {
         id.vision = ServingVisionSource{{}, {chunk(3)}, 4};
       },
       ServingSourceIdentityError{Kind::kVisionBytes, 4, 3}},
      {"no artifact bytes", [](auto& id) { id.artifact_bytes = 0; },
       ServingSourceIdentityError{Kind::kNoArtifactBytes},
       "serving source names an artifact of 0 bytes"},
      {"artifact at cap", [](auto& id) { id.artifact_bytes = 67109064; }, std::nullopt},
      {"artifact over cap", [](auto& id) { id.artifact_bytes = 67109065; },
       ServingSourceIdentityError{Kind::kArtifactTooLarge, 67109065, 67109064},
       "serving source names an artifact of 67109065 bytes (at most 67109064)"},
      {"join at chunk total", [](auto& id) { id.join_excess_bytes = 100; }, std::nullopt},
      {"join over chunk total", [](auto& id) { id.join_excess_bytes = 101; },
       ServingSourceIdentityError{Kind::kJoinTooLarge, 101, 100},
       "serving source names a join excess of 101 bytes (at most its chunks' 100)"},
      // Order: the block count is checked before an empty chunk or a bad hub.
      {"first failure wins",
       [](auto& id) {
         id.blocks = blocks_of(1025, 1);
         id.blocks[0][0].len = 0;
         id.revision.reset();
       },
       ServingSourceIdentityError{Kind::kTooManyBlocks, 1025, 1024}},
  };
  for (const Row& row : rows) {
    ServingSourceIdentity id = valid_identity();
    row.edit(id);
    auto r = id.validate();
    if (!row.want) {
      EXPECT_TRUE(r) << row.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error(), *row.want) << row.what << ": " << r.error().debug();
    if (*row.text) {
      EXPECT_EQ(r.error().message(), row.text) << row.what;
    }
  }
}

TEST(ServingSourceIdentity, ArtifactCapSaturates) {
  ServingSourceIdentity id;
  EXPECT_EQ(id.artifact_bytes_cap(), 67108864u);
  id.blocks = {{chunk(100)}};
  EXPECT_EQ(id.artifact_bytes_cap(), 67109064u);
  id.blocks = {{chunk(uint64_t{1} << 63)}};
  EXPECT_EQ(id.artifact_bytes_cap(), kMax);
  id.blocks = {{chunk(kMax), chunk(kMax)}};
  EXPECT_EQ(id.artifact_bytes_cap(), kMax);
  // Vision chunks do not count.
  id.blocks.clear();
  id.vision = ServingVisionSource{{}, {chunk(1000)}, 1000};
  EXPECT_EQ(id.artifact_bytes_cap(), 67108864u);
}

TEST(ServingHub, RepositoryAndFileNames) {
  struct Row {
    std::string repo;
    std::string file;
    uint64_t len;
    std::optional<Kind> want;
  };
  const Row rows[] = {
      {"org/name", "model.safetensors", 1, std::nullopt},
      {"Org-1/na.me_2", "m-0.safetensors", 1, std::nullopt},
      {"org", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"org/name/extra", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"/name", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"org/", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"-org/name", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"org/na..me", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"org/na me", "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"o/" + std::string(127, 'n'), "model.safetensors", 1, Kind::kMalformedHubRepo},
      {"o/" + std::string(126, 'n'), "model.safetensors", 1, std::nullopt},
      {"org/name", ".safetensors", 1, Kind::kMalformedHubFile},
      {"org/name", "dir/model.safetensors", 1, Kind::kMalformedHubFile},
      {"org/name", "../model.safetensors", 1, Kind::kMalformedHubFile},
      {"org/name", "model.bin", 1, Kind::kMalformedHubFile},
      {"org/name", "a..b.safetensors", 1, Kind::kMalformedHubFile},
      {"org/name", "model.safetensors", 0, Kind::kMalformedHubFile},
      {"org/name", std::string(243, 'm') + ".safetensors", 1, std::nullopt},
      {"org/name", std::string(244, 'm') + ".safetensors", 1, Kind::kMalformedHubFile},
  };
  for (const Row& row : rows) {
    ServingHub hub{row.repo, {{"a.safetensors", 5}, {row.file, row.len}}};
    auto r = hub.check(kCommit);
    if (!row.want) {
      EXPECT_TRUE(r) << row.repo << " " << row.file << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.repo << " " << row.file;
    EXPECT_EQ(r.error().kind, *row.want) << row.repo << " " << row.file;
    const uint64_t carried = *row.want == Kind::kMalformedHubRepo ? row.repo.size() : 1u;
    EXPECT_EQ(r.error().a, carried) << row.repo << " " << row.file;
  }
  auto repo = ServingHub{"org", {{"a.safetensors", 1}}}.check(kCommit);
  EXPECT_EQ(repo.error().message(),
            "serving source names a hub repo of 3 characters that is not <org>/<name>");
  auto file = ServingHub{"o/n", {{"a.safetensors", 1}, {"x.bin", 1}}}.check(kCommit);
  EXPECT_EQ(file.error().message(),
            "serving source hub file 1 is not a plain .safetensors name of a length above 0");

  // File counts: 1 to 1024.
  const ServingHub none{"o/n", {}};
  EXPECT_EQ(none.check(kCommit).error(), (ServingSourceIdentityError{Kind::kHubFiles, 0, 1024}));
  EXPECT_EQ(none.check(kCommit).error().message(), "serving source names 0 hub files (1 to 1024)");
  ServingHub many{"o/n", std::vector<ServingHubFile>(1024, {"a.safetensors", 1})};
  EXPECT_TRUE(many.check(kCommit));
  many.files.push_back({"a.safetensors", 1});
  EXPECT_EQ(many.check(kCommit).error(), (ServingSourceIdentityError{Kind::kHubFiles, 1025, 1024}));
}

TEST(ServingSourceIdentity, BinaryRoundTripAndRefusals) {
  ServingSourceIdentity id = valid_identity();
  id.vision = ServingVisionSource{{}, {chunk(7, 9)}, 7};
  auto bytes = *wire::encode(id);
  EXPECT_EQ(bytes.size(), wire::encoded_len(id));
  EXPECT_EQ(*wire::decode<ServingSourceIdentity>(bytes), id);

  // Layout: root, then config_json's u32 length.
  EXPECT_EQ(bytes[0], 0xee);
  EXPECT_EQ(bytes[32], id.config_json.size());
  // Decoding applies no limits: an invalid identity decodes unchanged.
  ServingSourceIdentity bad = valid_identity();
  bad.artifact_bytes = 0;
  bad.revision = "XYZ";
  EXPECT_EQ(*wire::decode<ServingSourceIdentity>(*wire::encode(bad)), bad);

  // Every truncation is refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = wire::decode<ServingSourceIdentity>(std::span(bytes.data(), n));
    ASSERT_FALSE(r) << n;
  }
  // A bad presence byte for `revision` (right after the blocks).
  ServingSourceIdentity plain;
  plain.artifact_bytes = 1;
  auto p = *wire::encode(plain);
  ASSERT_EQ(p[32 + 4 + 4], 0);  // revision absent
  p[40] = 7;
  EXPECT_EQ(wire::decode<ServingSourceIdentity>(p).error().message(),
            "Invalid Option representation: 7. The first byte must be 0 or 1");
}

TEST(ServingSourceIdentity, DebugHidesConfigAndChunkLists) {
  ServingSourceIdentity id = valid_identity();
  id.config_json = "SECRET-CONFIG-TEXT";
  id.vision = ServingVisionSource{{}, {chunk(7), chunk(8)}, 7};
  const std::string d = wire::debug(id);
  EXPECT_EQ(d.find("SECRET"), std::string::npos) << d;
  for (const char* part : {"config_json_len: 18", "blocks: 2", "chunks: 2", "artifact_bytes: 150",
                           "join_excess_bytes: 100", "hub_repo: Some(\"org/name\")",
                           "hub_files: Some(1)", "ServingVisionSource { root: ", "bytes: 7"}) {
    EXPECT_NE(d.find(part), std::string::npos) << part << " in " << d;
  }
  id.hub.reset();
  EXPECT_NE(wire::debug(id).find("hub_repo: None, hub_files: None"), std::string::npos);
  EXPECT_EQ((ServingSourceIdentityError{Kind::kEmptyChunk, 2, 5}).debug(),
            "EmptyChunk { block: 2, chunk: 5 }");
  EXPECT_EQ((ServingSourceIdentityError{Kind::kNoArtifactBytes}).debug(), "NoArtifactBytes");
}

}  // namespace
}  // namespace quorvane::protocol
