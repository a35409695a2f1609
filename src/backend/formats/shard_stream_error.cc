#include "backend/formats/shard_stream_error.h"

#include <fmt/format.h>

#include "wire/debug.h"

namespace quorvane::backend {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Writes `Name { a: 1, b: "x" }` one field at a time.
class Rec {
 public:
  Rec(wire::DebugWriter& d, std::string_view name) : d_(d) { d_.begin_struct(name); }
  Rec& u(std::string_view field, uint64_t v) {
    d_.field(field);
    d_.text(std::to_string(v));
    return *this;
  }
  Rec& q(std::string_view field, std::string_view v) {
    d_.field(field);
    d_.quoted(v);
    return *this;
  }
  Rec& f(std::string_view field, const PartFault& v);
  void end() { d_.end_struct(); }

 private:
  wire::DebugWriter& d_;
};

void write_fault(wire::DebugWriter& d, const PartFault& f) {
  using F = PartFault;
  std::visit(Overloaded{
                 [&](const F::Gap& v) {
                   Rec(d, "Gap").u("expected", v.expected).u("row_start", v.row_start).end();
                 },
                 [&](const F::Overlap& v) {
                   Rec(d, "Overlap").u("expected", v.expected).u("row_start", v.row_start).end();
                 },
                 [&](const F::OutOfOrder& v) { Rec(d, "OutOfOrder").u("row", v.row).end(); },
                 [&](const F::Incomplete& v) {
                   Rec(d, "Incomplete").u("covered", v.covered).u("rows", v.rows).end();
                 },
                 [&](const F::Mismatch&) { d.text("Mismatch"); },
                 [&](const F::RowRange& v) {
                   Rec(d, "RowRange")
                       .u("row_start", v.row_start)
                       .u("row_end", v.row_end)
                       .u("rows", v.rows)
                       .end();
                 },
                 [&](const F::Misaligned& v) { Rec(d, "Misaligned").u("row", v.row).end(); },
                 [&](const F::DataLength& v) {
                   Rec(d, "DataLength").u("expected", v.expected).u("actual", v.actual).end();
                 },
                 [&](const F::Shape&) { d.text("Shape"); },
             },
             f.value);
}

Rec& Rec::f(std::string_view field, const PartFault& v) {
  d_.field(field);
  write_fault(d_, v);
  return *this;
}

}  // namespace

std::string PartFault::message() const {
  return std::visit(
      Overloaded{
          [](const Gap& v) {
            return fmt::format("rows from {} leave a gap after row {}", v.row_start, v.expected);
          },
          [](const Overlap& v) {
            return fmt::format("rows from {} overlap rows already covered up to {}", v.row_start,
                               v.expected);
          },
          [](const OutOfOrder& v) {
            return fmt::format("a part starting at row {} continues no tensor", v.row);
          },
          [](const Incomplete& v) {
            return fmt::format("parts cover {} of {} rows", v.covered, v.rows);
          },
          [](const Mismatch&) {
            return std::string("a continuation part disagrees with its tensor's kind or shape");
          },
          [](const RowRange& v) {
            return fmt::format("row range {}..{} is invalid for {} rows", v.row_start, v.row_end,
                               v.rows);
          },
          [](const Misaligned& v) {
            return fmt::format("row {} is not on a quant block boundary", v.row);
          },
          [](const DataLength& v) {
            return fmt::format("the part carries {} data bytes, its descriptor implies {}",
                               v.actual, v.expected);
          },
          [](const Shape&) { return std::string("shape is not representable"); },
      },
      value);
}

std::string PartFault::debug() const {
  wire::DebugWriter d;
  write_fault(d, *this);
  return d.take();
}

std::string show_magic(const std::array<uint8_t, 4>& magic) {
  std::string out;
  for (uint8_t b : magic) {
    if (b >= 33 && b <= 126) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out;
}

ShardStreamError read_error(std::string_view op, std::string_view what, InputFailure failure) {
  if (failure.unexpected_eof) return ShardStreamError::Truncated{what};
  return ShardStreamError::Io{op, std::move(failure.text)};
}

std::string ShardStreamError::message() const {
  using E = ShardStreamError;
  return std::visit(
      Overloaded{
          [](const E::UnsupportedFormat& v) {
            return fmt::format("unsupported shard stream format {} (this build reads {})",
                               show_magic(v.magic), show_magic(kShardStreamMagic));
          },
          [](const E::Truncated& v) {
            return fmt::format("shard stream truncated reading the {}", v.what);
          },
          [](const E::Io& v) { return fmt::format("shard stream {} failed: {}", v.op, v.reason); },
          [](const E::Empty&) { return std::string("shard stream has no frames"); },
          [](const E::BlockCount& v) {
            return fmt::format("shard stream declares {} block(s), the caller expects {}",
                               v.declared, v.expected);
          },
          [](const E::OutOfSequence& v) {
            return fmt::format(
                "shard stream frame {} is block {} chunk {}, expected block {} chunk {}", v.frame,
                v.block, v.chunk_index, v.expected_block, v.expected_chunk);
          },
          [](const E::ChunkCount& v) {
            return fmt::format("shard stream block {} chunk {} declares {} chunk(s), expected {}",
                               v.block, v.chunk_index, v.chunk_count, v.expected);
          },
          [](const E::MissingChunk& v) {
            return fmt::format("shard stream ends before block {} chunk {}", v.block,
                               v.chunk_index);
          },
          [](const E::FrameTotal& v) {
            return fmt::format("shard stream declares {} frame(s), its blocks need {}", v.declared,
                               v.needed);
          },
          [](const E::FrameTooLarge& v) {
            return fmt::format(
                "shard stream block {} chunk {}: a {}-byte frame exceeds the {}-byte cap", v.block,
                v.chunk_index, v.len, v.cap);
          },
          [](const E::ChunkTooLarge& v) {
            return fmt::format(
                "shard stream block {} chunk {}: {} plaintext bytes exceed the {}-byte budget",
                v.block, v.chunk_index, v.len, v.budget);
          },
          [](const E::FrameOpen& v) {
            return fmt::format("shard stream block {} chunk {} does not open: {}", v.block,
                               v.chunk_index, v.reason);
          },
          [](const E::FrameSeal& v) {
            return fmt::format("shard stream block {} chunk {} does not seal: {}", v.block,
                               v.chunk_index, v.reason);
          },
          [](const E::TrailingBytes&) {
            return std::string("shard stream has trailing bytes after the last frame");
          },
          [](const E::Payload& v) {
            return fmt::format("shard stream block {} chunk {}: malformed payload ({})", v.block,
                               v.chunk_index, v.what);
          },
          [](const E::UnknownPayloadKind& v) {
            return fmt::format("shard stream block {} chunk {}: unknown payload kind tag {}",
                               v.block, v.chunk_index, v.tag);
          },
          [](const E::UnknownQuantScheme& v) {
            return fmt::format("shard stream block {} chunk {}: unknown quant scheme {}", v.block,
                               v.chunk_index, v.tag);
          },
          [](const E::Part& v) {
            return fmt::format("shard stream block {} chunk {}: tensor `{}`: {}", v.block,
                               v.chunk_index, v.tensor, v.fault.message());
          },
          [](const E::UnsupportedPayload& v) {
            return fmt::format(
                "shard stream block {}: tensor `{}` has a {} payload, which the stream cannot "
                "carry",
                v.block, v.tensor, v.kind);
          },
          [](const E::InvalidTensor& v) {
            return fmt::format("shard stream block {}: tensor `{}` is malformed: {}", v.block,
                               v.tensor, v.fault.message());
          },
          [](const E::TensorExceedsBudget& v) {
            return fmt::format(
                "shard stream block {}: tensor `{}` cannot be split within the {}-byte frame "
                "budget",
                v.block, v.tensor, v.budget);
          },
          [](const E::LengthOverflow& v) {
            return fmt::format("shard stream {} overflows", v.what);
          },
          [](const E::OutOfMemory& v) {
            return fmt::format("shard stream could not reserve {} bytes", v.bytes);
          },
          [](const E::LayoutMismatch& v) {
            return fmt::format(
                "shard stream block {} does not match the layout it was planned with", v.block);
          },
      },
      value_);
}

std::string ShardStreamError::debug() const {
  using E = ShardStreamError;
  wire::DebugWriter d;
  std::visit(
      Overloaded{
          [&](const E::UnsupportedFormat& v) {
            d.begin_struct("UnsupportedFormat");
            d.field("magic");
            d.begin_list();
            for (uint8_t b : v.magic) {
              d.item();
              d.text(std::to_string(b));
            }
            d.end();
            d.end_struct();
          },
          [&](const E::Truncated& v) { Rec(d, "Truncated").q("what", v.what).end(); },
          [&](const E::Io& v) { Rec(d, "Io").q("op", v.op).q("reason", v.reason).end(); },
          [&](const E::Empty&) { d.text("Empty"); },
          [&](const E::BlockCount& v) {
            Rec(d, "BlockCount").u("declared", v.declared).u("expected", v.expected).end();
          },
          [&](const E::OutOfSequence& v) {
            Rec(d, "OutOfSequence")
                .u("frame", v.frame)
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .u("expected_block", v.expected_block)
                .u("expected_chunk", v.expected_chunk)
                .end();
          },
          [&](const E::ChunkCount& v) {
            Rec(d, "ChunkCount")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .u("chunk_count", v.chunk_count)
                .u("expected", v.expected)
                .end();
          },
          [&](const E::MissingChunk& v) {
            Rec(d, "MissingChunk").u("block", v.block).u("chunk_index", v.chunk_index).end();
          },
          [&](const E::FrameTotal& v) {
            Rec(d, "FrameTotal").u("declared", v.declared).u("needed", v.needed).end();
          },
          [&](const E::FrameTooLarge& v) {
            Rec(d, "FrameTooLarge")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .u("len", v.len)
                .u("cap", v.cap)
                .end();
          },
          [&](const E::ChunkTooLarge& v) {
            Rec(d, "ChunkTooLarge")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .u("len", v.len)
                .u("budget", v.budget)
                .end();
          },
          [&](const E::FrameOpen& v) {
            Rec(d, "FrameOpen")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .q("reason", v.reason)
                .end();
          },
          [&](const E::FrameSeal& v) {
            Rec(d, "FrameSeal")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .q("reason", v.reason)
                .end();
          },
          [&](const E::TrailingBytes&) { d.text("TrailingBytes"); },
          [&](const E::Payload& v) {
            Rec(d, "Payload")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .q("what", v.what)
                .end();
          },
          [&](const E::UnknownPayloadKind& v) {
            Rec(d, "UnknownPayloadKind")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .u("tag", v.tag)
                .end();
          },
          [&](const E::UnknownQuantScheme& v) {
            Rec(d, "UnknownQuantScheme")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .u("tag", v.tag)
                .end();
          },
          [&](const E::Part& v) {
            Rec(d, "Part")
                .u("block", v.block)
                .u("chunk_index", v.chunk_index)
                .q("tensor", v.tensor)
                .f("fault", v.fault)
                .end();
          },
          [&](const E::UnsupportedPayload& v) {
            Rec(d, "UnsupportedPayload")
                .u("block", v.block)
                .q("tensor", v.tensor)
                .q("kind", v.kind)
                .end();
          },
          [&](const E::InvalidTensor& v) {
            Rec(d, "InvalidTensor")
                .u("block", v.block)
                .q("tensor", v.tensor)
                .f("fault", v.fault)
                .end();
          },
          [&](const E::TensorExceedsBudget& v) {
            Rec(d, "TensorExceedsBudget")
                .u("block", v.block)
                .q("tensor", v.tensor)
                .u("budget", v.budget)
                .end();
          },
          [&](const E::LengthOverflow& v) { Rec(d, "LengthOverflow").q("what", v.what).end(); },
          [&](const E::OutOfMemory& v) { Rec(d, "OutOfMemory").u("bytes", v.bytes).end(); },
          [&](const E::LayoutMismatch& v) { Rec(d, "LayoutMismatch").u("block", v.block).end(); },
      },
      value_);
  return d.take();
}

}  // namespace quorvane::backend
