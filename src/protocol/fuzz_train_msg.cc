// Feeds arbitrary bytes to the TrainMsg decoder: it may refuse but must
// never crash, hang or leak, and whatever it accepts must measure, copy,
// render and encode back to exactly the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/train_msg.h"
#include "wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::protocol::TrainMsg;
  auto msg = TrainMsg::decode(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  auto len = msg->encoded_len();
  auto bytes = msg->encode();
  if (!len || !bytes || *len != size || bytes->size() != size) std::abort();
  if (!std::equal(bytes->begin(), bytes->end(), data)) std::abort();
  TrainMsg copy = *msg;
  msg.emplace(quorvane::protocol::msg::SafeToExit{});  // the source's payload is gone
  if (*copy.encode() != std::vector<uint8_t>(data, data + size)) std::abort();
  (void)quorvane::wire::debug(copy);
  (void)copy.tag();
  return 0;
}
