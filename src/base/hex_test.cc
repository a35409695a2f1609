#include "base/hex.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00abff10");
  EXPECT_EQ(*hex_decode("00ABff10"), bytes);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(hex_decode("0x"));
}

}  // namespace
}  // namespace quorvane
