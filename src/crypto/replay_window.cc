#include "crypto/replay_window.h"

namespace quorvane::crypto {

bool ReplayWindow::would_admit(uint64_t seq) const {
  if (!started_ || seq > highest_) return true;
  const uint64_t d = highest_ - seq;
  return d < kSize && !bit(d);
}

void ReplayWindow::shift(uint64_t d) {
  if (d >= kSize) {
    bits_.fill(0);
    return;
  }
  const size_t words = static_cast<size_t>(d / 64);
  const unsigned b = static_cast<unsigned>(d % 64);
  for (size_t w = bits_.size(); w-- > 0;) {
    uint64_t v = 0;
    if (w >= words) {
      v = bits_[w - words] << b;
      if (b != 0 && w >= words + 1) v |= bits_[w - words - 1] >> (64 - b);
    }
    bits_[w] = v;
  }
}

bool ReplayWindow::admit(uint64_t seq) {
  if (!started_) {
    started_ = true;
    highest_ = seq;
    bits_.fill(0);
    set(0);
    return true;
  }
  if (seq > highest_) {
    shift(seq - highest_);
    highest_ = seq;
    set(0);
    return true;
  }
  const uint64_t d = highest_ - seq;
  if (d >= kSize || bit(d)) return false;
  set(d);
  return true;
}

}  // namespace quorvane::crypto
