#include "backend/formats/shard_stream_error.h"

#include <gtest/gtest.h>

namespace quorvane::backend {
namespace {

using E = ShardStreamError;

TEST(ShardStreamError, Texts) {
  struct Case {
    ShardStreamError e;
    std::string text;
  };
  std::vector<Case> cases = {
      {E::UnsupportedFormat{{'O', 'S', 'S', '1'}},
       "unsupported shard stream format OSS1 (this build reads OSS2)"},
      {E::UnsupportedFormat{{0, 0, 0, 0}},
       "unsupported shard stream format \\x00\\x00\\x00\\x00 (this build reads OSS2)"},
      {E::Truncated{"frame length"}, "shard stream truncated reading the frame length"},
      {E::Io{"read", "boom"}, "shard stream read failed: boom"},
      {E::Empty{}, "shard stream has no frames"},
      {E::BlockCount{3, 4}, "shard stream declares 3 block(s), the caller expects 4"},
      {E::OutOfSequence{5, 1, 2, 1, 1},
       "shard stream frame 5 is block 1 chunk 2, expected block 1 chunk 1"},
      {E::ChunkCount{1, 0, 3, 2}, "shard stream block 1 chunk 0 declares 3 chunk(s), expected 2"},
      {E::MissingChunk{2, 1}, "shard stream ends before block 2 chunk 1"},
      {E::FrameTotal{4, 5}, "shard stream declares 4 frame(s), its blocks need 5"},
      {E::FrameTooLarge{1, 2, 300, 200},
       "shard stream block 1 chunk 2: a 300-byte frame exceeds the 200-byte cap"},
      {E::ChunkTooLarge{1, 2, 300, 200},
       "shard stream block 1 chunk 2: 300 plaintext bytes exceed the 200-byte budget"},
      {E::FrameOpen{1, 2, "bad tag"}, "shard stream block 1 chunk 2 does not open: bad tag"},
      {E::FrameSeal{1, 2, "no key"}, "shard stream block 1 chunk 2 does not seal: no key"},
      {E::TrailingBytes{}, "shard stream has trailing bytes after the last frame"},
      {E::Payload{1, 2, "part count"},
       "shard stream block 1 chunk 2: malformed payload (part count)"},
      {E::UnknownPayloadKind{1, 2, 7}, "shard stream block 1 chunk 2: unknown payload kind tag 7"},
      {E::UnknownQuantScheme{1, 2, 9}, "shard stream block 1 chunk 2: unknown quant scheme 9"},
      {E::Part{3, 0, "w", PartFault::Gap{10, 12}},
       "shard stream block 3 chunk 0: tensor `w`: rows from 12 leave a gap after row 10"},
      {E::Part{3, 1, "w", PartFault::Overlap{10, 8}},
       "shard stream block 3 chunk 1: tensor `w`: rows from 8 overlap rows already covered up to "
       "10"},
      {E::Part{0, 0, "w", PartFault::OutOfOrder{4}},
       "shard stream block 0 chunk 0: tensor `w`: a part starting at row 4 continues no tensor"},
      {E::Part{0, 0, "w", PartFault::Incomplete{2, 3}},
       "shard stream block 0 chunk 0: tensor `w`: parts cover 2 of 3 rows"},
      {E::Part{0, 0, "w", PartFault::Mismatch{}},
       "shard stream block 0 chunk 0: tensor `w`: a continuation part disagrees with its tensor's "
       "kind or shape"},
      {E::Part{0, 0, "w", PartFault::RowRange{3, 2, 4}},
       "shard stream block 0 chunk 0: tensor `w`: row range 3..2 is invalid for 4 rows"},
      {E::Part{0, 0, "w", PartFault::Misaligned{1}},
       "shard stream block 0 chunk 0: tensor `w`: row 1 is not on a quant block boundary"},
      {E::Part{0, 0, "w", PartFault::DataLength{8, 4}},
       "shard stream block 0 chunk 0: tensor `w`: the part carries 4 data bytes, its descriptor "
       "implies 8"},
      {E::UnsupportedPayload{2, "r", "raw"},
       "shard stream block 2: tensor `r` has a raw payload, which the stream cannot carry"},
      {E::InvalidTensor{2, "r", PartFault::Shape{}},
       "shard stream block 2: tensor `r` is malformed: shape is not representable"},
      {E::TensorExceedsBudget{2, "r", 12000},
       "shard stream block 2: tensor `r` cannot be split within the 12000-byte frame budget"},
      {E::LengthOverflow{"part header"}, "shard stream part header overflows"},
      {E::OutOfMemory{99}, "shard stream could not reserve 99 bytes"},
      {E::LayoutMismatch{4}, "shard stream block 4 does not match the layout it was planned with"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(ShardStreamError, ShowMagic) {
  EXPECT_EQ(show_magic({'O', 'S', 'S', '2'}), "OSS2");
  EXPECT_EQ(show_magic({' ', '!', '~', 0x7f}), "\\x20!~\\x7f");
  EXPECT_EQ(show_magic({0xAB, 0, 'a', 0xff}), "\\xab\\x00a\\xff");
}

TEST(ShardStreamError, ReadErrorMapsEndOfFileToTruncated) {
  auto eof = read_error("read", "frame length", {true, "early eof"});
  ASSERT_TRUE(eof.is<E::Truncated>());
  EXPECT_EQ(eof.get_if<E::Truncated>()->what, "frame length");
  auto other = read_error("read", "frame length", {false, "permission denied"});
  EXPECT_EQ(other.message(), "shard stream read failed: permission denied");
}

TEST(ShardStreamError, Debug) {
  EXPECT_EQ(
      E(E::Part{3, 0, "w", PartFault::Gap{10, 12}}).debug(),
      R"(Part { block: 3, chunk_index: 0, tensor: "w", fault: Gap { expected: 10, row_start: 12 } })");
  EXPECT_EQ(E(E::Empty{}).debug(), "Empty");
  EXPECT_EQ(E(E::LengthOverflow{"split loop"}).debug(), R"(LengthOverflow { what: "split loop" })");
}

}  // namespace
}  // namespace quorvane::backend
