// What a node's identity key signs to answer a reachability challenge: a
// domain tag, then the coordinator's nonce, so the key never signs a bare 32
// bytes that another protocol could have chosen.
//
//   auto sig = crypto::sign_ed25519(seed, reach_sign_preimage(challenge.nonce));
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane::protocol {

inline constexpr std::string_view kReachSignDomain = "quorvane/reach-challenge/v1\n";

std::vector<uint8_t> reach_sign_preimage(const std::array<uint8_t, 32>& nonce);

}  // namespace quorvane::protocol
