#include "protocol/reach_sign.h"

namespace quorvane::protocol {

std::vector<uint8_t> reach_sign_preimage(const std::array<uint8_t, 32>& nonce) {
  std::vector<uint8_t> out(kReachSignDomain.begin(), kReachSignDomain.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

}  // namespace quorvane::protocol
