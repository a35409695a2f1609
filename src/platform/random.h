// The system random source: every identifier, key, nonce and data key of the
// system comes from here. Requests go to getrandom(2) in pieces of at most
// 256 bytes. There is no fallback source: when the system source fails, the
// caller's operation fails fatally (Panic).
//
//   std::array<uint8_t, 32> key;
//   platform::fill_random(key, "could not retrieve random bytes for key: ");
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Largest single request to the system source.
inline constexpr size_t kMaxRandomRequest = 256;

// Fills `out`; on failure returns the source's error text.
std::expected<void, std::string> try_fill_random(std::span<uint8_t> out);

// Fills `out`; on failure throws Panic with `context` followed by the
// source's error text (for example "could not retrieve random bytes for uuid: ").
void fill_random(std::span<uint8_t> out, std::string_view context);

// Test seam: while set, every request of at most kMaxRandomRequest bytes
// goes to `fn` instead of the system source. Pass nullptr to restore.
using RandomSourceFn = std::expected<void, std::string> (*)(std::span<uint8_t> out, void* ctx);
void set_random_source_for_testing(RandomSourceFn fn, void* ctx);

}  // namespace quorvane::platform
