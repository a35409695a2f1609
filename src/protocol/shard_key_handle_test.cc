#include "protocol/shard_key_handle.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/hex.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view hex) {
  auto v = hex_decode(hex);
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(v && v->size() == N) << hex;
  if (v && v->size() == N) std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// A key pair's public half from the X25519 test vectors of RFC 7748.
const auto kAlicePub =
    from_hex<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

ShardKeySubmitter good_submitter() {
  ShardKeySubmitter s;
  s.sender_pubkey = kAlicePub;
  for (size_t i = 0; i < s.nonce.size(); ++i) s.nonce[i] = static_cast<uint8_t>(i + 1);
  s.wrapped_key.assign(kWrappedDekLen, 0xab);
  return s;
}

TEST(ShardKeyHandle, LowOrderKeysAreDegenerate) {
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : low_order) {
    auto key = from_hex<32>(hex);
    EXPECT_TRUE(is_low_order_x25519(key)) << hex;
    key[31] |= 0x80;  // bit 255 is ignored, as X25519 does
    EXPECT_TRUE(is_low_order_x25519(key)) << hex << " with bit 255 set";
  }
  const char* ordinary[] = {
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",  // RFC 7748 Alice
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",  // RFC 7748 Bob
      "0900000000000000000000000000000000000000000000000000000000000000",  // the base point
      "0200000000000000000000000000000000000000000000000000000000000000",
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : ordinary) EXPECT_FALSE(is_low_order_x25519(from_hex<32>(hex))) << hex;
}

TEST(ShardKeyHandle, DegenerateHandlesAreRefusedBeforeUnwrap) {
  using K = ShardKeyHandleError::Kind;
  auto with = [](auto change) {
    ShardKeySubmitter s = good_submitter();
    change(s);
    return ShardKeyHandle{s};
  };
  struct Case {
    ShardKeyHandle handle;
    std::optional<K> want;
    const char* message;
  } cases[] = {
      {good_submitter(), std::nullopt, ""},
      {ShardKeyThreshold{"chain://custody/job-7"}, std::nullopt, ""},
      {ShardKeyHandle{}, K::kDegenerateSenderKey,
       "shard key handle names a degenerate sender key (low-order point)"},
      {with([](ShardKeySubmitter& s) { s.sender_pubkey = {1}; }), K::kDegenerateSenderKey,
       "shard key handle names a degenerate sender key (low-order point)"},
      {with([](ShardKeySubmitter& s) { s.nonce = {}; }), K::kZeroNonce,
       "shard key handle has an all-zero nonce"},
      {with([](ShardKeySubmitter& s) { s.wrapped_key.resize(47); }), K::kWrappedKeyLength,
       "shard key handle's wrapped key is 47 bytes, not 48"},
      {with([](ShardKeySubmitter& s) { s.wrapped_key.clear(); }), K::kWrappedKeyLength,
       "shard key handle's wrapped key is 0 bytes, not 48"},
      {ShardKeyThreshold{""}, K::kEmptyKeySharesUri, "shard key handle names no key share URI"},
  };
  for (const Case& c : cases) {
    auto r = check_shard_key_handle(c.handle);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << wire::debug(c.handle);
    EXPECT_EQ(r.error().kind, *c.want);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ShardKeyHandle, BinaryFormsAndRefusals) {
  EXPECT_EQ(*wire::encode(ShardKeyHandle{ShardKeyThreshold{""}}),
            (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  const ShardKeyHandle sub{good_submitter()};
  const std::vector<uint8_t> bytes = *wire::encode(sub);
  EXPECT_EQ(bytes.size(), 109u);
  EXPECT_EQ(*wire::decode<ShardKeyHandle>(bytes), sub);
  using V = std::vector<uint8_t>;
  EXPECT_EQ(wire::decode<ShardKeyHandle>(V{2}).error().message(), "Unexpected variant tag: 2");
  EXPECT_EQ(wire::decode<ShardKeyHandle>(V{}).error().message(), "Unexpected length of input");
  for (size_t n : {size_t{1}, size_t{33}, size_t{57}, size_t{60}, size_t{108}}) {
    EXPECT_EQ(wire::decode<ShardKeyHandle>(std::span(bytes.data(), n)).error().message(),
              "Unexpected length of input")
        << n;
  }
  // A declared wrapped-key length far beyond the input is refused, not allocated.
  auto huge = bytes;
  huge[57] = huge[58] = huge[59] = huge[60] = 0xff;
  EXPECT_EQ(wire::decode<ShardKeyHandle>(huge).error().message(), "Unexpected length of input");
  EXPECT_FALSE(wire::decode<ShardKeyHandle>(V{1, 2, 0, 0, 0, 0xc3, 0x28}));
}

TEST(ShardKeyHandle, DebugShowsOnlyTheWrappedKeyLength) {
  ShardKeySubmitter s = good_submitter();
  s.sender_pubkey = {};
  s.sender_pubkey[0] = 9;
  s.nonce = {};
  s.nonce[23] = 5;
  const std::string d = wire::debug(ShardKeyHandle{s});
  EXPECT_EQ(
      d,
      "Submitter { sender_pubkey: [9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
      "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], nonce: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
      "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5], wrapped_key_len: 48 }");
  EXPECT_EQ(d.find("171"), std::string::npos);  // 0xab, the wrapped key's bytes
  EXPECT_EQ(wire::debug(s).find("171"), std::string::npos);
  EXPECT_EQ(wire::debug(ShardKeyHandle{ShardKeyThreshold{"chain://x"}}),
            R"(Threshold { key_shares_uri: "chain://x" })");
}

}  // namespace
}  // namespace quorvane::protocol
