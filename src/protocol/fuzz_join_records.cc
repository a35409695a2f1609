// Arbitrary bytes as the join, inference, adapter, tensor and hold records:
// refusals are fine, crashes are not; a decoded record encodes back to the
// same bytes, measures its own length, and renders a log line.
#include <cstdlib>

#include "protocol/adapter_messages.h"
#include "protocol/hold_messages.h"
#include "protocol/infer_request.h"
#include "protocol/join_refusals.h"
#include "protocol/tensor_envelope.h"
#include "wire/wire.h"

namespace {

template <class T>
void check(std::span<const uint8_t> bytes) {
  using namespace quorvane;
  auto v = wire::decode<T>(bytes);
  if (!v) return;
  auto again = wire::encode(*v);
  if (!again || *again != std::vector<uint8_t>(bytes.begin(), bytes.end())) std::abort();
  if (wire::encoded_len(*v) != bytes.size()) std::abort();
  (void)wire::debug(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::protocol;
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: check<TrainJoinOffer>(bytes); break;
    case 1: check<ReachResponse>(bytes); break;
    case 2: check<InferRequest>(bytes); break;
    case 3: check<RegisterAdapterAck>(bytes); break;
    case 4: check<FetchAdapter>(bytes); break;
    case 5: check<HoldModel>(bytes); break;
    case 6: check<HoldModelStatus>(bytes); break;
    case 7: check<ReplicaSyncEnvelope>(bytes); break;
    case 8: check<TensorEnvelope>(bytes); break;
    default: {
      if (auto items = split_image_frames(bytes); items) {
        std::vector<std::vector<uint8_t>> copies;
        for (auto s : *items) copies.emplace_back(s.begin(), s.end());
        if (frame_images(copies) != std::vector<uint8_t>(bytes.begin(), bytes.end())) std::abort();
      }
    }
  }
  return 0;
}
