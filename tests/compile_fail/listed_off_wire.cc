// Compiles: the member kept off the wire is counted in kUnlistedMembers.
#include <cstdint>
#include <string_view>

#include "wire/wire.h"

namespace {

struct Cached {
  uint32_t rank = 0;
  float scratch = 0;
  static constexpr size_t kUnlistedMembers = 1;
  static constexpr std::string_view kName = "Cached";
  static constexpr auto kFields =
      quorvane::wire::fields(quorvane::wire::field("rank", &Cached::rank));
};

}  // namespace

auto encode_cached() { return quorvane::wire::encode(Cached{}); }
