#include "crypto/blake3_hash.h"

#include <blake3.h>

namespace quorvane::crypto {

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::span<const uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

void Blake3::reset() { blake3_hasher_reset(&state_->hasher); }

Blake3Digest blake3(std::span<const uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Blake3Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace quorvane::crypto
