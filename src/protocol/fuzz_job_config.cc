// Arbitrary input as a job configuration record. The first byte picks the
// record; the rest is read as its binary encoding and as JSON text. Refusals
// are fine, crashes are not; an accepted binary value encodes back to the
// same bytes, and an accepted JSON value survives a binary round trip.
#include <cstdlib>
#include <span>

#include "protocol/checkpoint_policy.h"
#include "protocol/compression_config.h"
#include "protocol/execution_config.h"
#include "protocol/inference_config.h"
#include "protocol/lr_schedule.h"
#include "protocol/model_ref.h"
#include "protocol/optimizer_config.h"
#include "protocol/serving_weights.h"
#include "protocol/shard_key_handle.h"
#include "wire/wire.h"

namespace {

using namespace quorvane;

template <class T>
void binary(std::span<const uint8_t> bytes) {
  auto v = wire::decode<T>(bytes);
  if (!v) return;
  (void)wire::debug(*v);
  auto again = wire::encode(*v);
  if (!again || again->size() != bytes.size() ||
      !std::equal(again->begin(), again->end(), bytes.begin())) {
    std::abort();
  }
}

template <class T>
void json(std::string_view text) {
  auto v = wire::from_json<T>(text);
  if (!v) return;
  (void)wire::to_json(*v);
  auto bytes = wire::encode(*v);
  if (!bytes) std::abort();  // JSON cannot carry a NaN
  auto back = wire::decode<T>(*bytes);
  if (!back || !(*back == *v)) std::abort();
}

template <class T>
void both(std::span<const uint8_t> rest) {
  binary<T>(rest);
  json<T>(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      both<protocol::OptimizerConfig>(rest);
      break;
    case 1:
      both<protocol::ScheduleConfig>(rest);
      break;
    case 2:
      both<protocol::ReducerSpec>(rest);
      break;
    case 3:
      both<protocol::CompressionConfig>(rest);
      break;
    case 4:
      binary<protocol::ExecutionConfig>(rest);
      break;
    case 5:
      both<protocol::InferenceConfig>(rest);
      break;
    case 6:
      both<protocol::ModelRef>(rest);
      break;
    case 7:
      both<protocol::ServingWeights>(rest);
      break;
    case 8:
      both<protocol::CheckpointPolicy>(rest);
      break;
    case 9:
      binary<protocol::ShardKeyHandle>(rest);
      if (auto h = wire::decode<protocol::ShardKeyHandle>(rest)) {
        (void)protocol::check_shard_key_handle(*h);
      }
      break;
  }
  return 0;
}
