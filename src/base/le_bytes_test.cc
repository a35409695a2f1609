#include "base/le_bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace quorvane {
namespace {

TEST(LeBytes, StoreAppendAndLoadAgree) {
  std::vector<uint8_t> out;
  append_le(out, uint32_t{0x04030201});
  append_le(out, uint64_t{0x0c0b0a0908070605});
  append_le(out, uint16_t{0xfffe});
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xfe, 0xff}));
  std::array<uint8_t, 14> stored{};
  store_le(stored.data(), uint32_t{0x04030201});
  store_le(stored.data() + 4, uint64_t{0x0c0b0a0908070605});
  store_le(stored.data() + 12, uint16_t{0xfffe});
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), out.begin()));
  EXPECT_EQ(load_le<uint32_t>(out.data()), 0x04030201u);
  EXPECT_EQ(load_le<uint64_t>(out.data() + 4), 0x0c0b0a0908070605u);
  EXPECT_EQ(load_le<uint64_t>(std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 0x80}.data()),
            uint64_t{1} << 63);
}

}  // namespace
}  // namespace quorvane
