// Multimodal rotary positions of one prompt: which token ranges are images
// and the (temporal, height, width) position ids of every token. Text
// tokens get three equal ids; the tokens of an image share one temporal id
// and count rows and columns of its merged-token grid; text after an image
// continues at its base plus max(rows, cols).
//
//   auto plan = MropePlan::make(100, {{.start = 10, .rows = 4, .cols = 6}});
//   plan->positions(34, 35);   // {{16, 16, 16}}; position_delta is -18
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

namespace quorvane::models {

// One image: tokens start .. start + rows × cols − 1.
struct ImageSpan {
  uint32_t start = 0;
  uint32_t rows = 0;
  uint32_t cols = 0;
  bool operator==(const ImageSpan&) const = default;
};

enum class MropeError : uint8_t {
  kEmptySpan,  // rows × cols is 0 or does not fit in 32 bits
  kOverlap,    // a span starts at or before the end of the previous one
  kPastEnd,    // a span ends beyond the sequence length
};

using MropePosition = std::array<uint32_t, 3>;

class MropePlan {
 public:
  // Spans in order, apart (adjacent spans are refused too) and inside len.
  static std::expected<MropePlan, MropeError> make(uint32_t len, std::vector<ImageSpan> spans);

  // Ids of tokens [from, to); empty when from >= to. Values clamp at
  // 4294967295.
  std::vector<MropePosition> positions(uint32_t from, uint32_t to) const;

  const std::vector<ImageSpan>& spans() const { return spans_; }
  // Σ max(rows, cols) − rows × cols: len + position_delta is the id of the
  // token after the prompt.
  int64_t position_delta() const { return position_delta_; }
  uint32_t len() const { return len_; }

 private:
  std::vector<ImageSpan> spans_;
  std::vector<uint64_t> ends_;        // start + rows × cols of each span
  std::vector<int64_t> shift_before_;  // Σ of the deltas of the spans before each
  int64_t position_delta_ = 0;
  uint32_t len_ = 0;
};

}  // namespace quorvane::models
