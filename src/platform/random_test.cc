#include "platform/random.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace quorvane::platform {
namespace {

struct Recorder {
  std::vector<size_t> sizes;
  bool fail = false;
};

std::expected<void, std::string> recording_source(std::span<uint8_t> out, void* ctx) {
  auto* rec = static_cast<Recorder*>(ctx);
  rec->sizes.push_back(out.size());
  if (rec->fail) return std::unexpected(std::string("source unavailable"));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  return {};
}

TEST(Random, RequestsAreAtMost256Bytes) {
  Recorder rec;
  set_random_source_for_testing(recording_source, &rec);
  std::vector<uint8_t> buf(600);
  fill_random(buf, "ctx: ");
  set_random_source_for_testing(nullptr, nullptr);
  EXPECT_EQ(rec.sizes, (std::vector<size_t>{256, 256, 88}));
}

TEST(Random, FailureIsFatalWithTheContextAndTheSourceError) {
  Recorder rec;
  rec.fail = true;
  set_random_source_for_testing(recording_source, &rec);
  std::array<uint8_t, 16> buf{};
  try {
    fill_random(buf, "could not retrieve random bytes for uuid: ");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "could not retrieve random bytes for uuid: source unavailable");
  }
  set_random_source_for_testing(nullptr, nullptr);
}

TEST(Random, SystemSourceFillsLargeBuffers) {
  std::vector<uint8_t> a(4096), b(4096);
  fill_random(a, "");
  fill_random(b, "");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvane::platform
