#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "backend/artifact/artifact_format.h"
#include "backend/artifact/artifact_reader.h"
#include "backend/artifact/artifact_test_util.h"
#include "backend/artifact/artifact_writer.h"
#include "backend/artifact/publish.h"
#include "backend/core/staging.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend::artifact {
namespace {

using namespace testing;  // NOLINT

uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

std::expected<Layout, Fault> layout_of(const std::vector<uint8_t>& b) {
  return parse_layout(b.size(), [&](uint64_t off, uint64_t len) {
    return std::expected<std::span<const uint8_t>, Fault>(std::span(b).subspan(off, len));
  });
}

std::string structure_text(const std::vector<uint8_t>& b) {
  auto l = layout_of(b);
  if (l) return "ok";
  return l.error().message;
}

// Rewrites the trailer's hash after a deliberate change so only the layout
// check sees the change.
void rehash(std::vector<uint8_t>& b) {
  auto h = crypto::blake3(std::span(b).first(b.size() - 32));
  std::copy(h.begin(), h.end(), b.end() - 32);
}

TEST(ArtifactFormat, EmptyArtifactIsSixtySixBytes) {
  auto b = build("{}", {}, 0);
  std::vector<uint8_t> want = {'Q', 'V', 'A', '1', 3, 0, 0, 0, 2, 0, 0,
                               0,   '{', '}', 14,  0, 0, 0, 0, 0, 0, 0,  // index offset
                               0,   0,   0,   0,                         // blocks
                               0,   0,   0,   0,                         // entries
                               'Q', 'V', 'A', '1'};
  auto h = crypto::blake3(want);
  want.insert(want.end(), h.begin(), h.end());
  EXPECT_EQ(b, want);
  ASSERT_EQ(b.size(), 66u);
  auto l = layout_of(b);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->header, "{}");
  EXPECT_EQ(l->index_offset, 14u);
}

TEST(ArtifactFormat, DenseAndRawPaddingAfterAFifteenByteHeader) {
  const std::string header = R"({"name":"abcd"})";  // 15 bytes
  ASSERT_EQ(header.size(), 15u);
  BlockParams b;
  b.tensors.push_back(dense("w", {2, 2}));
  b.tensors.push_back(raw_u16("r", 3));
  auto bytes = build(header, {b}, 1);
  // Header ends at 27; 37 zero bytes; dense at 64.
  for (size_t i = 27; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
  float first;
  std::memcpy(&first, bytes.data() + 64, 4);
  EXPECT_EQ(first, 0.5f);
  // Raw padded from 80 to 16384.
  for (size_t i = 80; i < 16384; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[16384], 3);
  auto l = layout_of(bytes);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->entries[0].offset, 64u);
  EXPECT_EQ(l->entries[1].offset, 16384u);
  EXPECT_EQ(l->index_offset, 16384u + 6);
  // First raw tensor alone after a 15-byte header: offset 16384.
  BlockParams only_raw;
  only_raw.tensors.push_back(raw_u16("r", 3));
  EXPECT_EQ(layout_of(build(header, {only_raw}, 1))->entries[0].offset, 16384u);
}

TEST(ArtifactFormat, RawAfterTwentyThousandByteHeaderStartsAt32768) {
  std::string header = "\"" + std::string(19998, 'x') + "\"";
  BlockParams b;
  b.tensors.push_back(raw_u16("r", 2));
  auto bytes = build(header, {b}, 1);
  size_t header_end = 12 + 20000;
  EXPECT_EQ(32768 - header_end, 12756u);
  for (size_t i = header_end; i < 32768; ++i) ASSERT_EQ(bytes[i], 0);
  EXPECT_EQ(layout_of(bytes)->entries[0].offset, 32768u);
}

TEST(ArtifactFormat, SmallestWellFormedAndTooShort) {
  std::vector<uint8_t> b = {'Q', 'V', 'A', '1', 3, 0, 0, 0, 0, 0, 0, 0, 12,  0,   0,   0,
                            0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'V', 'A', '1'};
  b.resize(64);
  rehash(b);
  EXPECT_EQ(structure_text(b), "ok");
  std::vector<uint8_t> short_file(63, 0);
  auto l = layout_of(short_file);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Fault::Kind::kNotArtifact);
  EXPECT_EQ(l.error().message,
            "artifact: too short (63 B) to hold a header + footer + content hash — truncated or "
            "incomplete write?");
}

// One well-formed artifact with two blocks, changed one field at a time.
struct Mutation {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change;
  std::string want;
};

TEST(ArtifactFormat, LayoutFaultsNameTheDefect) {
  BlockParams b0, b1;
  b0.tensors.push_back(dense("a", {4}));
  b0.tensors.push_back(dense("b", {4}));
  b1.tensors.push_back(dense("c", {4}));
  const auto good = build("{}", {b0, b1}, 2);
  const size_t trailer = good.size() - 52;
  const uint64_t d = u64_at(good, trailer);
  // Index: entry 0 starts at d. Entry layout for name "a", rank 1:
  // block(4) nlen(4) name(1) tag(1) rank(4) dim(4) off(8) len(8) = 34 bytes.
  const size_t e0 = d, e1 = d + 34, e2 = d + 68;
  std::vector<Mutation> cases = {
      {"magic", [](auto& b) { b[0] = 'X'; }, "artifact: bad magic"},
      {"header cap", [](auto& b) { b[10] = 0x00, b[11] = 0x02; },
       "artifact: header 33554434 B over the 16777216 B cap"},
      {"truncated header", [](auto& b) { b[9] = 0x10; }, "artifact: truncated header"},
      {"header utf8", [](auto& b) { b[12] = 0xff; }, "artifact: header not UTF-8"},
      {"footer magic", [&](auto& b) { b[trailer + 16] = 'X'; },
       "artifact: bad footer magic (truncated or incomplete write?)"},
      {"index offset", [&](auto& b) { b[trailer + 6] = 1; },
       fmt::format("artifact: index offset {} out of file ({})", d + (uint64_t{1} << 48),
                   good.size())},
      {"unknown tag", [&](auto& b) { b[e0 + 9] = 9; }, "artifact: `a` has unknown kind tag 9"},
      {"inside header", [&](auto& b) { b[e0 + 18] = 0; },
       "artifact: tensor `a` at 0 is inside the header (data starts at 14)"},
      {"misaligned", [&](auto& b) { b[e0 + 18] = 65; },
       "artifact: tensor `a` at 65 is not 64-aligned for its kind"},
      {"past index", [&](auto& b) { b[e2 + 26] = 200; },
       fmt::format("artifact: tensor `c` [192, 392) runs past the index at {} (file {})", d,
                   good.size())},
      {"entry count", [&](auto& b) { b[trailer + 12] = 2; },
       fmt::format("artifact: index ends at {}, expected the footer at {} (2 entries declared)", e2,
                   trailer)},
      {"block cap", [&](auto& b) { b[trailer + 10] = 0x20; },
       "artifact: 2097154 blocks declared, over the 1048576 cap"},
      {"block ref", [&](auto& b) { b[trailer + 8] = 1; },
       "artifact: tensor references block 1 but only 1 are declared"},
      {"duplicate", [&](auto& b) { b[e1 + 8] = 'a'; }, "artifact: duplicate tensor `a` in block 0"},
      {"overlap", [&](auto& b) { b[e1 + 18] = 64; },
       "artifact: tensor `a` [64, 80) overlaps `b` at 64"},
      {"interleaved", [&](auto& b) { b[e1] = 1, b[e2] = 0, b[e2 + 8] = 'd'; },
       "artifact: block 0's tensors are not contiguous in the file"},
  };
  EXPECT_EQ(structure_text(good), "ok");
  for (const auto& c : cases) {
    auto b = good;
    c.change(b);
    EXPECT_EQ(structure_text(b), c.want) << c.name;
  }
  auto v2 = good;
  v2[4] = 2;
  auto l = layout_of(v2);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Fault::Kind::kVersion);
  EXPECT_EQ(l.error().version, 2u);
}

TEST(ArtifactFormat, EmptyTensorsShareAnOffsetAndSortFirst) {
  BlockParams b;
  b.tensors.push_back(dense("e", {0}));
  b.tensors.push_back(dense("f", {2}));
  auto bytes = build("{}", {b}, 1);
  auto l = layout_of(bytes);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->entries[0].offset, l->entries[1].offset);
  EXPECT_EQ(file_order(l->entries)[0], 0u);
}

TEST(ArtifactWriter, RefusalsAndPoison) {
  auto w = ArtifactWriter<VectorSink>::begin(VectorSink{}, "{}");
  ASSERT_TRUE(w);
  auto r = w->write_tensor(TensorSpec{"x", {1}, 0, 9}, {});
  EXPECT_EQ(r.error().message(), "backend i/o: artifact write: tensor `x` has unknown kind tag 9");
  auto again = w->write_tensor(TensorSpec{"y", {1}, 0, 0}, {});
  EXPECT_EQ(again.error().message(),
            "backend i/o: artifact write: writer poisoned by an earlier partial write");
  EXPECT_EQ(std::move(*w).finish(1).error().message(),
            "backend i/o: artifact write: writer poisoned by an earlier partial write");

  auto bad = ArtifactWriter<VectorSink>::begin(VectorSink{}, "{} x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("artifact write: arch_json is not valid JSON: "),
            std::string::npos);

  struct Case {
    std::vector<uint32_t> blocks;
    std::vector<std::string> names;
    uint32_t declared;
    std::string want;
  };
  std::vector<Case> cases = {
      {{0, 1, 0}, {"a", "b", "c"}, 2, "artifact: block 0's tensors are not written contiguously"},
      {{0, 0}, {"a", "a"}, 1, "artifact: tensor `a` written twice into block 0"},
      {{5}, {"a"}, 5, "artifact: tensor `a` is in block 5 but only 5 blocks were declared"},
  };
  for (const auto& c : cases) {
    auto w2 = ArtifactWriter<VectorSink>::begin(VectorSink{}, "{}");
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      ASSERT_TRUE(w2->write_tensor(TensorSpec{c.names[i], {0}, c.blocks[i], 0}, {}));
    }
    auto f = std::move(*w2).finish(c.declared);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "backend i/o: " + c.want);
  }
}

std::vector<BlockParams> sample_blocks() {
  BlockParams b0, b1, b2;
  b0.tensors.push_back(dense("embed", {3, 4}));
  b1.tensors.push_back(q8("w_q", 64));
  b1.tensors.push_back(raw_u16("w_raw", 5));
  b1.tensors.push_back(dense("norm", {4}, 9.0f));
  b2.tensors.push_back(dense("head", {0}));
  return {b0, b1, b2};
}

void expect_same(const std::vector<BlockParams>& got, const std::vector<BlockParams>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t b = 0; b < got.size(); ++b) {
    ASSERT_EQ(got[b].tensors.size(), want[b].tensors.size()) << b;
    for (size_t i = 0; i < got[b].tensors.size(); ++i) {
      const auto& g = got[b].tensors[i];
      const auto& w = want[b].tensors[i];
      EXPECT_EQ(g.name, w.name);
      EXPECT_EQ(g.shape, w.shape);
      EXPECT_EQ(g.kind(), w.kind());
      auto gb = artifact_bytes(g.payload), wb = artifact_bytes(w.payload);
      EXPECT_TRUE(std::ranges::equal(gb.bytes(), wb.bytes())) << g.name;
    }
  }
}

std::filesystem::path publish_sample(const ScratchDir& dir, const std::string& name,
                                     const std::string& header = "{}") {
  auto path = dir / name;
  auto p = Publish::create(path);
  EXPECT_TRUE(p);
  auto w = ArtifactWriter<Publish>::begin(std::move(*p), header);
  auto blocks = sample_blocks();
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    for (const auto& t : blocks[b].tensors) {
      EXPECT_TRUE(w->write_tensor(TensorSpec::of(b, t), artifact_bytes(t.payload).bytes()));
    }
  }
  auto done = std::move(*w).finish(3);
  EXPECT_TRUE(done);
  EXPECT_TRUE(std::move(done->first).commit());
  return path;
}

std::vector<BlockParams> stream_all(ArtifactReader r,
                                    std::expected<crypto::Blake3Digest, BackendError>* result) {
  std::vector<BlockParams> out(r.layout().blocks);
  *result = std::move(r).read_with(
      [&](uint32_t b, BlockParams p, uint64_t) -> std::expected<void, BackendError> {
        out[b] = std::move(p);
        return {};
      });
  return out;
}

TEST(ArtifactReaders, BothReadersGiveBackWhatWasWritten) {
  ScratchDir dir;
  auto path = publish_sample(dir, "m.qva");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"m.qva"});
  auto whole = Artifact::open(path);
  ASSERT_TRUE(whole) << whole.error().message();
  auto blocks = whole->to_blocks();
  ASSERT_TRUE(blocks);
  expect_same(*blocks, sample_blocks());
  EXPECT_TRUE(std::get<QuantBlob>((*blocks)[1].tensors[0].payload).bytes.is_window());

  auto r = ArtifactReader::open(path);
  ASSERT_TRUE(r) << r.error().message();
  std::expected<crypto::Blake3Digest, BackendError> hash = crypto::Blake3Digest{};
  auto streamed = stream_all(std::move(*r), &hash);
  ASSERT_TRUE(hash) << hash.error().message();
  auto bytes = read_file(path);
  EXPECT_TRUE(std::equal(hash->begin(), hash->end(), bytes.end() - 32));
  expect_same(streamed, sample_blocks());
}

TEST(ArtifactReaders, FlippedLastByteIsCaughtByBoth) {
  ScratchDir dir;
  auto path = publish_sample(dir, "m.qva");
  auto bytes = read_file(path);
  bytes.back() ^= 1;
  write_file(path, bytes);

  auto whole = Artifact::open(path);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "backend i/o: artifact: content hash mismatch — corrupt or tampered artifact, refusing "
            "to serve");

  auto r = ArtifactReader::open_for_load(path);
  ASSERT_TRUE(r);
  FileId id = r->file_id();
  std::expected<crypto::Blake3Digest, BackendError> result = crypto::Blake3Digest{};
  (void)stream_all(std::move(*r), &result);
  ASSERT_FALSE(result);
  const auto* refusal = result.error().get_if<ArtifactError>();
  ASSERT_NE(refusal, nullptr);
  auto* corrupt = std::get_if<ArtifactError::Corrupt>(&refusal->value);
  ASSERT_NE(corrupt, nullptr);
  EXPECT_EQ(corrupt->what, "content hash");
  EXPECT_FALSE(corrupt->removed);
  // The load path then removes the file: nothing of it stays to be served.
  auto removed = remove_refused(path, id, *refusal);
  EXPECT_TRUE(std::get<ArtifactError::Corrupt>(removed.value).removed);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ArtifactReaders, OpenForLoadDeletesOnlyUnusableArtifacts) {
  ScratchDir dir;
  auto v2 = publish_sample(dir, "v2.qva");
  auto b = read_file(v2);
  b[4] = 2;
  write_file(v2, b);
  auto r = ArtifactReader::open_for_load(v2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "artifact stale: `qvaf_version` differs (removed: true)");
  EXPECT_FALSE(std::filesystem::exists(v2));

  auto text = dir / "notes.txt";
  std::string t(100, 'n');
  write_file(text, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  auto r2 = ArtifactReader::open_for_load(text);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "artifact corrupt: not an QVAF artifact (removed: false)");
  EXPECT_TRUE(std::filesystem::exists(text));
}

TEST(ArtifactReaders, ReplacedFileIsNotDeleted) {
  ScratchDir dir;
  auto path = publish_sample(dir, "m.qva");
  auto r = ArtifactReader::open(path);
  ASSERT_TRUE(r);
  FileId id = r->file_id();
  auto bytes = read_file(path);
  std::filesystem::remove(path);
  write_file(path, bytes);  // same name, another inode
  auto out = remove_refused(path, id, ArtifactError{ArtifactError::Stale{"blocks", false}});
  EXPECT_FALSE(std::get<ArtifactError::Stale>(out.value).removed);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ArtifactReaders, CallbackFailureStopsBlocksButReadsToTheEnd) {
  ScratchDir dir;
  auto path = publish_sample(dir, "m.qva");
  auto r = ArtifactReader::open(path);
  ASSERT_TRUE(r);
  std::vector<uint32_t> seen;
  auto result = std::move(*r).read_with(
      [&](uint32_t b, BlockParams, uint64_t) -> std::expected<void, BackendError> {
        seen.push_back(b);
        if (b == 1) return std::unexpected(BackendError::io("no room"));
        return {};
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "backend i/o: no room");
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1}));

  // The same failure on a file whose data was altered reports the hash.
  auto bytes = read_file(path);
  bytes[64] ^= 1;  // inside block 0's first tensor
  write_file(path, bytes);
  auto r2 = ArtifactReader::open(path);
  ASSERT_TRUE(r2);
  auto res2 = std::move(*r2).read_with(
      [&](uint32_t, BlockParams, uint64_t) -> std::expected<void, BackendError> {
        return std::unexpected(BackendError::io("no room"));
      });
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().message(), "artifact corrupt: content hash (removed: false)");
}

TEST(ArtifactReaders, FileShrinkingBeforeTheReadIsTruncated) {
  ScratchDir dir;
  auto path = publish_sample(dir, "m.qva");
  auto r = ArtifactReader::open(path);
  ASSERT_TRUE(r);
  std::filesystem::resize_file(path, 100);
  std::expected<crypto::Blake3Digest, BackendError> result = crypto::Blake3Digest{};
  (void)stream_all(std::move(*r), &result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "artifact corrupt: truncated (removed: false)");
  // A cut-off file is refused by the layout check; the whole-file reader
  // never maps past the end.
  auto whole = Artifact::open(path);
  ASSERT_FALSE(whole);
}

TEST(ArtifactReaders, TensorChecks) {
  Entry q{"q", {48}, 0, 48 / 32 * 34, 0, PayloadKind{PayloadKind::Quant{QuantScheme::kQ8_0}}};
  EXPECT_EQ(q.tensor(Bytes{}).error().message(),
            "backend i/o: artifact: quant `q` n 48 not a multiple of 32");
  Entry r{"r", {3}, 0, 5, 0, PayloadKind{PayloadKind::Raw{RawDtype::kU16}}};
  EXPECT_EQ(r.tensor(Bytes{}).error().message(),
            "backend i/o: artifact: raw `r` data 5 ≠ product(shape)·2 = 6");
  Entry d{"d", {3}, 0, 8, 0, PayloadKind{PayloadKind::Dense{}}};
  EXPECT_EQ(d.tensor(Bytes{}).error().message(), "backend i/o: artifact: dense `d` len 8 ≠ 3·4");
}

TEST(ArtifactReaders, LargeTensorsStreamThroughReadOnlyMaps) {
  ScratchDir dir;
  auto path = dir / "big.qva";
  BlockParams b;
  b.tensors.push_back(raw_u16("big", 3 * 1048576 / 2 + 7));  // spans four windows
  b.tensors.push_back(dense("tail", {0}));                   // empty, at the index offset
  auto p = Publish::create(path);
  auto w = ArtifactWriter<Publish>::begin(std::move(*p), "{}");
  for (const auto& t : b.tensors)
    ASSERT_TRUE(w->write_tensor(TensorSpec::of(0, t), artifact_bytes(t.payload).bytes()));
  auto done = std::move(*w).finish(1);
  ASSERT_TRUE(std::move(done->first).commit());
  int64_t live_before = staging::testing::LIVE.load();
  auto r = ArtifactReader::open(path);
  ASSERT_TRUE(r);
  std::vector<BlockParams> got;
  auto hash = std::move(*r).read_with(
      [&](uint32_t, BlockParams p, uint64_t) -> std::expected<void, BackendError> {
        got.push_back(std::move(p));
        return {};
      });
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(staging::testing::LIVE.load(), live_before);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].tensors.size(), 2u);
  EXPECT_TRUE(std::get<RawBlob>(got[0].tensors[0].payload).bytes.is_window());
  expect_same(got, {b});
}

// Tensors big enough that the writer hashes beside the sink and the stream
// runs many windows ahead of the hash; the bytes vary so any window hashed
// or copied out of order shows.
TEST(ArtifactReaders, ManyWindowArtifactIsByteExactAndHashedInOrder) {
  auto varied = [](std::string name, uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(size_t{n} * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) % 251);
    return NamedTensor{std::move(name), {n}, RawBlob{Bytes(std::move(v)), RawDtype::kU16}};
  };
  std::vector<BlockParams> blocks(3);
  blocks[0].tensors.push_back(varied("a", 5 * 1048576 / 2 + 3, 1));  // 5 MiB + 6 B
  blocks[0].tensors.push_back(q8("q", 64));
  blocks[1].tensors.push_back(varied("b", 9 * 1048576 / 2, 2));  // whole windows
  blocks[2].tensors.push_back(varied("c", 100, 3));
  ScratchDir dir;
  auto path = dir / "many.qva";
  auto p = Publish::create(path);
  auto w = ArtifactWriter<Publish>::begin(std::move(*p), R"({"k":1})");
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    for (const auto& t : blocks[b].tensors)
      ASSERT_TRUE(w->write_tensor(TensorSpec::of(b, t), artifact_bytes(t.payload).bytes()));
  }
  auto done = std::move(*w).finish(3);
  ASSERT_TRUE(done);
  auto digest = done->second;
  ASSERT_TRUE(std::move(done->first).commit());

  auto bytes = read_file(path);
  EXPECT_EQ(bytes, build(R"({"k":1})", blocks, 3));
  EXPECT_EQ(crypto::blake3(std::span(bytes).first(bytes.size() - 32)), digest);

  auto r = ArtifactReader::open(path);
  ASSERT_TRUE(r);
  std::vector<BlockParams> got;
  auto hash = std::move(*r).read_with(
      [&](uint32_t, BlockParams b, uint64_t) -> std::expected<void, BackendError> {
        got.push_back(std::move(b));
        return {};
      });
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, digest);
  expect_same(got, blocks);

  // Cut inside the second block: the first block still arrives, then the
  // read is refused as truncated.
  auto cut = ArtifactReader::open(path);
  ASSERT_TRUE(cut);
  std::filesystem::resize_file(path, 8 * 1048576);
  got.clear();
  auto refused = std::move(*cut).read_with(
      [&](uint32_t, BlockParams b, uint64_t) -> std::expected<void, BackendError> {
        got.push_back(std::move(b));
        return {};
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "artifact corrupt: truncated (removed: false)");
  EXPECT_EQ(got.size(), 1u);
}

TEST(Publish, TemporaryNamesAndDrops) {
  ScratchDir dir;
  auto final_path = dir / "a.qva";
  auto p1 = Publish::create(final_path);
  auto p2 = Publish::create(final_path);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1->temp_path(), p2->temp_path());
  std::string prefix = "a.qva.partial-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(p1->temp_path().filename().string().rfind(prefix, 0), 0u);
  std::vector<uint8_t> one = {1}, two = {2, 2};
  ASSERT_TRUE(p1->write_all(one));
  ASSERT_TRUE(p2->write_all(two));
  ASSERT_TRUE(std::move(*p1).commit());
  ASSERT_TRUE(std::move(*p2).commit());
  EXPECT_EQ(read_file(final_path), two);
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto p3 = Publish::create(dir / "b.qva");
    ASSERT_TRUE(p3->write_all(one));
  }
  {
    auto p4 = Publish::create(dir / "c.qva");
    auto w = ArtifactWriter<Publish>::begin(std::move(*p4), "not json");
    EXPECT_FALSE(w);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.qva"});
}

}  // namespace
}  // namespace quorvane::backend::artifact
