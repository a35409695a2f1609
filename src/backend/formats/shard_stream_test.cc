#include "backend/formats/shard_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quorvane::backend {
namespace {

constexpr std::string_view kObject = "jobs/7/stage-1.oss";

std::array<uint8_t, 32> dek(uint8_t salt = 0) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + salt);
  return k;
}

StreamId sid(uint8_t fill) {
  StreamId s;
  s.fill(fill);
  return s;
}

std::vector<BlockParams> blocks3() {
  std::vector<BlockParams> out(3);
  for (size_t b = 0; b < 3; ++b) {
    out[b].tensors.push_back(
        NamedTensor::make("w", {2, 3}, {1, 2, 3, 4, 5, static_cast<float>(b)}));
    out[b].tensors.push_back(NamedTensor::make("n", {3}, {7, 8, 9}));
  }
  return out;
}

std::vector<uint8_t> write(const std::vector<BlockParams>& blocks, uint64_t first, StreamId id,
                           std::string_view object = kObject, uint8_t salt = 0) {
  std::vector<uint8_t> file;
  FrameWriter w([&](std::span<const uint8_t> b) -> std::expected<void, std::string> {
    file.insert(file.end(), b.begin(), b.end());
    return {};
  });
  std::vector<StreamBlock> sb;
  for (size_t i = 0; i < blocks.size(); ++i)
    sb.push_back({first + i, &blocks[i], blocks[i].layout()});
  auto key = dek(salt);
  auto r = write_stream(w, object, id, sb, key);
  EXPECT_TRUE(r) << r.error().message();
  return file;
}

std::expected<std::vector<BlockParams>, ShardStreamError> read(const std::vector<uint8_t>& file,
                                                               uint64_t first, uint64_t end,
                                                               std::string_view object = kObject) {
  size_t at = 0;
  ReaderSource src([&](std::span<uint8_t> buf) -> std::expected<size_t, std::string> {
    size_t n = std::min(buf.size(), file.size() - at);
    std::memcpy(buf.data(), file.data() + at, n);
    at += n;
    return n;
  });
  auto key = dek();
  return read_stream(src, object, first, end, key);
}

// Frame starts in a file written by write().
std::vector<size_t> frames(const std::vector<uint8_t>& file) {
  std::vector<size_t> out;
  for (size_t at = kStreamHeaderLen; at < file.size();) {
    out.push_back(at);
    uint64_t len;
    std::memcpy(&len, file.data() + at + 24, 8);
    at += 32 + len;
  }
  return out;
}

void set_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

TEST(ShardStream, RoundTripOneFramePerSmallBlock) {
  auto blocks = blocks3();
  auto file = write(blocks, 4, sid(1));
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "OSS2");
  auto fr = frames(file);
  ASSERT_EQ(fr.size(), 3u);
  uint64_t chunk, count;
  std::memcpy(&chunk, file.data() + fr[0] + 8, 8);
  std::memcpy(&count, file.data() + fr[0] + 16, 8);
  EXPECT_EQ(chunk, 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(file.begin() + fr[0] + 32, file.begin() + fr[0] + 36), "OSHD");
  auto back = read(file, 4, 7);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_TRUE(std::ranges::equal(*(*back)[2].tensors[0].dense(), *blocks[2].tensors[0].dense()));
}

TEST(ShardStream, FrameIdentityText) {
  auto id = frame_identity("ab", sid(0xab), 3, 1, 2);
  EXPECT_EQ(id[0], 1);
  EXPECT_EQ(std::string(id.begin() + 1, id.end()),
            "oss-frame;v=2;object=2:ab;stream=abababababababababababababababab;block=3;chunk=1/2");
}

TEST(ShardStream, SwappedAndForeignFramesAreRefused) {
  auto file = write(blocks3(), 0, sid(1));
  auto fr = frames(file);
  // Swap the frames of blocks 0 and 1.
  std::vector<uint8_t> swapped(file.begin(), file.begin() + fr[0]);
  swapped.insert(swapped.end(), file.begin() + fr[1], file.begin() + fr[2]);
  swapped.insert(swapped.end(), file.begin() + fr[0], file.begin() + fr[1]);
  swapped.insert(swapped.end(), file.begin() + fr[2], file.end());
  auto r = read(swapped, 0, 3);
  ASSERT_FALSE(r);
  auto* seq = r.error().get_if<ShardStreamError::OutOfSequence>();
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->frame, 0u);
  EXPECT_EQ(seq->block, 1u);
  EXPECT_EQ(seq->expected_block, 0u);

  // Frame 1 taken from another stream of the same blocks (other stream id).
  auto other = write(blocks3(), 0, sid(2));
  auto ofr = frames(other);
  std::vector<uint8_t> foreign(file.begin(), file.begin() + fr[1]);
  foreign.insert(foreign.end(), other.begin() + ofr[1], other.begin() + ofr[2]);
  foreign.insert(foreign.end(), file.begin() + fr[2], file.end());
  auto f = read(foreign, 0, 3);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is<ShardStreamError::FrameOpen>()) << f.error().message();

  // The whole file read under another object key, or sealed under another key.
  EXPECT_TRUE(read(file, 0, 3, "jobs/7/stage-2.oss").error().is<ShardStreamError::FrameOpen>());
  auto rekeyed = write(blocks3(), 0, sid(1), kObject, 9);
  EXPECT_TRUE(read(rekeyed, 0, 3).error().is<ShardStreamError::FrameOpen>());
  // One altered ciphertext byte.
  auto altered = file;
  altered[fr[1] + 40] ^= 1;
  EXPECT_TRUE(read(altered, 0, 3).error().is<ShardStreamError::FrameOpen>());
}

TEST(ShardStream, HeaderAndCountFaults) {
  auto file = write(blocks3(), 0, sid(1));
  std::vector<uint8_t> header_only(file.begin(), file.begin() + kStreamHeaderLen);
  set_u64(header_only, 28, 0);
  EXPECT_TRUE(read(header_only, 0, 3).error().is<ShardStreamError::Empty>());

  auto oss1 = file;
  oss1[3] = '1';
  auto u = read(oss1, 0, 3);
  ASSERT_TRUE(u.error().is<ShardStreamError::UnsupportedFormat>());

  EXPECT_TRUE(read(file, 0, 2).error().is<ShardStreamError::BlockCount>());

  auto trailing = file;
  trailing.push_back(0);
  EXPECT_TRUE(read(trailing, 0, 3).error().is<ShardStreamError::TrailingBytes>());

  auto more = file;
  set_u64(more, 28, 4);
  auto m = read(more, 0, 3);
  ASSERT_TRUE(m.error().is<ShardStreamError::FrameTotal>()) << m.error().message();
  EXPECT_EQ(m.error().get_if<ShardStreamError::FrameTotal>()->needed, 3u);

  auto fewer = file;
  set_u64(fewer, 28, 2);
  auto f = read(fewer, 0, 3);
  ASSERT_TRUE(f.error().is<ShardStreamError::MissingChunk>()) << f.error().message();
  EXPECT_EQ(f.error().get_if<ShardStreamError::MissingChunk>()->block, 2u);
}

TEST(ShardStream, FrameLengthFaults) {
  auto file = write(blocks3(), 0, sid(1));
  auto fr = frames(file);
  auto big = file;
  set_u64(big, fr[0] + 24, kFrameCap + 1);
  big.resize(fr[0] + 32);  // nothing of the frame follows: the length alone refuses it
  EXPECT_TRUE(read(big, 0, 3).error().is<ShardStreamError::FrameTooLarge>());

  auto cut = file;
  set_u64(cut, fr[0] + 24, 1000);
  cut.resize(fr[0] + 32 + 10);
  auto t = read(cut, 0, 3);
  ASSERT_TRUE(t.error().is<ShardStreamError::Truncated>());
  EXPECT_EQ(t.error().get_if<ShardStreamError::Truncated>()->what, "frame");

  auto zero = file;
  set_u64(zero, fr[0] + 16, 0);
  EXPECT_TRUE(read(zero, 0, 3).error().is<ShardStreamError::ChunkCount>());
}

}  // namespace
}  // namespace quorvane::backend
