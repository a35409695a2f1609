// Arbitrary text as a JSON identifier: refusals are fine, crashes are not;
// an accepted identifier writes back in the one canonical shape.
#include <cstdlib>

#include "protocol/ids.h"
#include "wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = protocol::Uuid::parse(text)) {
    if (!protocol::Uuid::parse(u->to_string())) std::abort();
  }
  if (auto id = wire::from_json<protocol::NodeId>(text)) {
    auto again = wire::from_json<protocol::NodeId>(wire::to_json(*id));
    if (!again || *again != *id) std::abort();
  }
  return 0;
}
