// Lower-case hexadecimal text of byte strings, and its reverse.
//
//   hex_encode({0xab, 0x01}) == "ab01"
//   hex_decode("AB01") -> {0xab, 0x01}; odd length or a non-hex digit -> nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; refuses odd lengths and other characters.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace quorvane
