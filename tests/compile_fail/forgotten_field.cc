// Must not compile: `weight` is a data member that kFields forgets, so the
// codec would drop it from every form. Built only by the test that expects
// the build to fail with the record check's message.
#include <cstdint>
#include <string_view>

#include "wire/wire.h"

namespace {

struct Forgetful {
  uint32_t rank = 0;
  float weight = 0;
  static constexpr std::string_view kName = "Forgetful";
  static constexpr auto kFields =
      quorvane::wire::fields(quorvane::wire::field("rank", &Forgetful::rank));
};

}  // namespace

auto encode_forgetful() { return quorvane::wire::encode(Forgetful{}); }
