#include "backend/artifact/artifact_key.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/artifact/artifact_reader.h"
#include "backend/artifact/artifact_test_util.h"
#include "backend/artifact/cut_range.h"
#include "models/arch_spec.h"

namespace quorvane::backend::artifact {
namespace {

using namespace testing;  // NOLINT
using protocol::ServingPrecision;

constexpr const char* kArch =
    R"({"name":"tiny","tokenizer":"gpt2","num_blocks":2,"hidden_dim":4,"num_heads":1,)"
    R"("head_dim":4,"mlp_ratio":4,"vocab_size":8,"max_seq_len":16,"blocks":[],"required_kernels":[]})";

ArtifactKey key_of(uint32_t first, uint32_t end) {
  ArtifactKey k;
  k.source_root.fill(0xab);
  k.blocks = {first, end};
  k.precision = ServingPrecision::kInt8;
  k.quant_group = 64;
  return k;
}

std::string stale_field(const std::expected<void, ArtifactError>& r) {
  if (r) return "ok";
  return std::string(std::get<ArtifactError::Stale>(r.error().value).field);
}

TEST(ArtifactKey, IdsSeparateFields) {
  auto a = key_of(0, 4);
  auto b = key_of(0, 5);
  EXPECT_NE(a.id(), b.id());
  auto c = a;
  c.expert_precision = ServingPrecision::kInt4;
  EXPECT_NE(a.id(), c.id());
  EXPECT_EQ(a.id(), key_of(0, 4).id());
}

TEST(ArtifactKey, HeaderRoundTripAndStaleFields) {
  auto key = key_of(0, 4);
  auto header = header_json(kArch, key, "0.21.0");
  ASSERT_TRUE(header);
  EXPECT_NE(header->find(R"("quorvane_artifact":{"schema":0,"key":{"source_root":"abab)"),
            std::string::npos);
  EXPECT_EQ(*ArtifactKey::from_header(*header), key);
  EXPECT_EQ(mlx_version_of(*header), "0.21.0");

  auto with = [&](std::string from, std::string to) {
    std::string h = *header;
    auto at = h.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return h.replace(at, from.size(), to);
  };
  EXPECT_EQ(stale_field(ArtifactKey::check(key, with("\"quant_group\":64", "\"quant_group\":96"))),
            "quant_group");
  EXPECT_EQ(
      stale_field(ArtifactKey::check(key, with("\"quant_group\":64", "\"quant_group\":64.0"))),
      "quant_group");
  EXPECT_EQ(stale_field(ArtifactKey::check(key, with("\"schema\":0", "\"schema\":1"))), "schema");
  EXPECT_EQ(stale_field(ArtifactKey::check(key, with("\"builder_version\":2,\"qvaf_version\":3",
                                                     "\"builder_version\":7,\"qvaf_version\":7"))),
            "builder_version");
  EXPECT_EQ(stale_field(ArtifactKey::check(key_of(1, 4), *header)), "blocks");
  EXPECT_EQ(stale_field(ArtifactKey::check(key, kArch)), "quorvane_artifact");

  auto arch = *models::ArchSpec::from_json(kArch);
  EXPECT_EQ(stale_field(ArtifactKey::check_built(
                key, with("\"tokenizer\":\"gpt2\"", "\"tokenizer\":\"other\""), arch)),
            "ok");
  EXPECT_EQ(stale_field(
                ArtifactKey::check_built(key, with("\"hidden_dim\":4", "\"hidden_dim\":8"), arch)),
            "arch");
}

TEST(ArtifactKey, HeaderJsonKeepsPlaceAndRefusesNonObjects) {
  auto key = key_of(0, 4);
  auto h = header_json(R"({"a":1,"quorvane_artifact":null,"z":2})", key, "");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rfind(R"({"a":1,"quorvane_artifact":{)", 0), 0u);
  EXPECT_NE(h->find(R"(},"z":2})"), std::string::npos);
  EXPECT_EQ(header_json("[]", key, "").error().message(),
            "backend i/o: artifact header: the arch is not an object");
  EXPECT_EQ(header_json("{", key, "").error().message(),
            "backend i/o: artifact header: the arch is not JSON");
}

TEST(ArtifactKey, Unhex) {
  std::string ok(64, 'A');
  EXPECT_TRUE(unhex(ok));
  EXPECT_EQ((*unhex(ok))[0], 0xaa);
  EXPECT_FALSE(unhex(std::string(63, 'a')));
  EXPECT_FALSE(unhex(std::string(65, 'a')));
  std::string non_ascii = std::string(62, 'a') + "\xc3\xa9";
  EXPECT_FALSE(unhex(non_ascii));
}

TEST(ArtifactKey, ByteKnobs) {
  auto none = [](const char*) -> const char* { return nullptr; };
  InferConfig cfg = InferConfig::from_env(none);
  EXPECT_TRUE(refuse_byte_knobs(cfg, none));
  auto nvfp4 = [](const char* n) -> const char* {
    return std::string_view(n) == "QUORVANE_NATIVE_NVFP4" ? "" : nullptr;
  };
  auto r = refuse_byte_knobs(cfg, nvfp4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "artifact refused: `QUORVANE_NATIVE_NVFP4` changes what an artifact holds");
  auto gather1 = [](const char* n) -> const char* {
    return std::string_view(n) == "QUORVANE_MOE_GATHER" ? "1" : nullptr;
  };
  EXPECT_TRUE(refuse_byte_knobs(cfg, gather1));
  auto native0 = [](const char* n) -> const char* {
    return std::string_view(n) == "QUORVANE_INFER_NATIVE" ? "0" : nullptr;
  };
  EXPECT_EQ(std::get<ArtifactError::Refused>(
                refuse_byte_knobs(InferConfig::from_env(native0), none).error().value)
                .knob,
            "native");
}

// A keyed whole artifact of 4 declared blocks, tensors in block order.
std::filesystem::path whole_artifact(const ScratchDir& dir, const ArtifactKey& key,
                                     std::string_view mlx = "0.21.0", bool keyed = true) {
  std::string header = keyed ? *header_json(kArch, key, mlx) : std::string(kArch);
  std::vector<BlockParams> blocks(4);
  for (uint32_t b = 0; b < 4; ++b) {
    blocks[b].tensors.push_back(dense("w" + std::to_string(b), {2, 2}, static_cast<float>(b)));
    blocks[b].tensors.push_back(raw_u16("r" + std::to_string(b), 3));
  }
  auto path = dir / "whole.qva";
  write_file(path, build(header, blocks, 4));
  return path;
}

TEST(CutRange, CutsAndRefusesRanges) {
  ScratchDir dir;
  auto whole = whole_artifact(dir, key_of(0, 4));
  auto out = dir / "stage.qva";
  auto h = cut_range(whole, out, key_of(1, 3));
  ASSERT_TRUE(h) << h.error().message();
  auto cut = Artifact::open(out);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->layout().blocks, 4u);
  ASSERT_EQ(cut->layout().entries.size(), 4u);
  EXPECT_EQ(cut->layout().entries[0].name, "w1");
  EXPECT_EQ(cut->layout().entries[3].name, "r2");
  EXPECT_TRUE(ArtifactKey::check(key_of(1, 3), cut->layout().header));
  EXPECT_EQ(mlx_version_of(cut->layout().header), "0.21.0");
  auto bytes = read_file(out);
  EXPECT_TRUE(std::equal(h->begin(), h->end(), bytes.end() - 32));

  auto full = cut_range(whole, dir / "full.qva", key_of(0, 4));
  ASSERT_TRUE(full);
  auto whole_blocks = Artifact::open(whole)->to_blocks();
  auto full_blocks = Artifact::open(dir / "full.qva")->to_blocks();
  ASSERT_EQ(whole_blocks->size(), full_blocks->size());

  for (auto range : {std::array<uint32_t, 2>{3, 3}, {5, 4}, {2, 5}}) {
    auto bad = cut_range(whole, dir / "bad.qva", key_of(range[0], range[1]));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "artifact stale: `blocks` differs (removed: false)");
  }
  auto other = key_of(1, 3);
  other.source_root[0] = 0;
  EXPECT_EQ(cut_range(whole, dir / "bad.qva", other).error().message(),
            "artifact stale: `source_root` differs (removed: false)");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.qva"));
  EXPECT_TRUE(std::filesystem::exists(whole));
}

TEST(CutRange, PlainHeaderAndMissingMlxVersion) {
  ScratchDir dir;
  auto plain = whole_artifact(dir, key_of(0, 4), "", false);
  EXPECT_EQ(cut_range(plain, dir / "s.qva", key_of(0, 2)).error().message(),
            "artifact stale: `quorvane_artifact` differs (removed: false)");
  ScratchDir dir2;
  std::string h = *header_json(kArch, key_of(0, 4), "x");
  h.replace(h.find(R"(,"mlx_version":"x")"), 18, "");
  std::vector<BlockParams> blocks(4);
  blocks[0].tensors.push_back(dense("w", {1}));
  write_file(dir2 / "whole.qva", build(h, blocks, 4));
  ASSERT_TRUE(cut_range(dir2 / "whole.qva", dir2 / "s.qva", key_of(0, 2)));
  EXPECT_EQ(mlx_version_of(Artifact::open(dir2 / "s.qva")->layout().header), "");
}

TEST(CheckForLoad, StaleFilesGoWrongCountsStay) {
  ScratchDir dir;
  auto arch = *models::ArchSpec::from_json(kArch);  // 2 layer blocks: the file needs 4
  auto whole = whole_artifact(dir, key_of(0, 4));
  auto r = ArtifactReader::open_for_load(whole);
  ASSERT_TRUE(r);
  auto ok = check_for_load(std::move(*r), whole, key_of(0, 4), arch);
  ASSERT_TRUE(ok) << ok.error().message();

  // A header that agrees with a 3-layer architecture, on a file declaring 4 blocks.
  auto arch3 = arch;
  arch3.num_blocks = 3;
  auto three = dir / "three.qva";
  std::vector<BlockParams> blocks(4);
  write_file(three, build(*header_json(*arch3.to_json(), key_of(0, 4), ""), blocks, 4));
  auto r3 = ArtifactReader::open(three);
  ASSERT_TRUE(r3);
  auto wrong = check_for_load(std::move(*r3), three, key_of(0, 4), arch3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "backend i/o: artifact has 4 blocks, spec needs 5");
  EXPECT_TRUE(std::filesystem::exists(three));

  auto r4 = ArtifactReader::open(whole);
  ASSERT_TRUE(r4);
  auto stale = check_for_load(std::move(*r4), whole, key_of(0, 3), arch);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "artifact stale: `blocks` differs (removed: true)");
  EXPECT_FALSE(std::filesystem::exists(whole));
}

// A writer killed with SIGKILL in the middle of a publish leaves only its
// temporary file: nothing ever appears under the final name.
TEST(PublishProcess, KillNineLeavesNoFinalFile) {
  ScratchDir dir;
  auto final_path = dir / "model.qva";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto p = Publish::create(final_path);
    if (!p) ::_exit(2);
    auto w = ArtifactWriter<Publish>::begin(std::move(*p), "{}");
    std::vector<uint8_t> mib(1 << 20, 0x5a);
    for (uint32_t i = 0;; ++i) {  // never finishes: the parent kills it
      (void)w->write_tensor(TensorSpec{"t" + std::to_string(i), {1 << 19}, 0, 16 + 1}, mib);
    }
  }
  // Wait until the child has written several windows to its temporary file.
  bool writing = false;
  for (int i = 0; i < 2000 && !writing; ++i) {
    for (const auto& name : dir.names()) {
      if (name.find(".partial-") != std::string::npos &&
          std::filesystem::file_size(dir / name) >= (4u << 20)) {
        writing = true;
      }
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(writing);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(std::filesystem::exists(final_path));
  auto names = dir.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("model.qva.partial-" + std::to_string(child) + "-", 0), 0u);
  EXPECT_FALSE(Artifact::open(dir / names[0]));
}

}  // namespace
}  // namespace quorvane::backend::artifact
