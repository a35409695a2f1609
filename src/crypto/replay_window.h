// ReplayWindow: which sequence numbers were seen, over the 2048 numbers at
// and below the highest one admitted. Any number above the highest is
// accepted; numbers up to 2047 below it are accepted exactly once.
//
//   ReplayWindow w;
//   w.admit(10);  // true
//   w.admit(10);  // false: seen
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane::crypto {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;

  // Records `seq` and answers true when it is new and not too old.
  bool admit(uint64_t seq);
  // What admit(seq) would answer, without recording anything.
  bool would_admit(uint64_t seq) const;

  bool started() const { return started_; }
  uint64_t highest() const { return highest_; }

 private:
  bool bit(uint64_t d) const { return (bits_[d / 64] >> (d % 64)) & 1; }
  void set(uint64_t d) { bits_[d / 64] |= uint64_t{1} << (d % 64); }
  void shift(uint64_t d);

  bool started_ = false;
  uint64_t highest_ = 0;
  // Bit d stands for highest_ - d.
  std::array<uint64_t, kSize / 64> bits_{};
};

}  // namespace quorvane::crypto
