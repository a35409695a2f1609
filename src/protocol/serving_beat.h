// ServingBeat: the periodic beat of a node that holds serving stages, with
// its serving throughput, batch occupancy, thermal state and, when it has
// them, the memory peaks of one serving stage.
//
//   ServingBeat beat{std::nullopt, 120.0f, 3.5f, 100.0f, ThermalState::kNominal};
//   wire::encoded_len(beat);  // 14; 62 with peaks
//   sanitize_serving_beat(beat);  // before sending: a NaN rate becomes 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "protocol/vocab.h"
#include "wire/record.h"

namespace quorvane::protocol {

// The layers a stage serves, from `start` (included) to `end` (excluded).
struct LayerRange {
  uint32_t start = 0;
  uint32_t end = 0;

  static constexpr std::string_view kName = "LayerRange";
  static constexpr auto kFields =
      wire::fields(wire::field("start", &LayerRange::start), wire::field("end", &LayerRange::end));
  bool operator==(const LayerRange&) const = default;
};

// Memory peaks of one serving stage. 48 bytes.
struct ServingPeaks {
  JobId job_id{JobId::from_bytes({})};
  LayerRange layer_range;
  // Peak memory reported by the array library, and the same peak without
  // its buffer cache.
  uint64_t mlx_peak_bytes = 0;
  uint64_t non_cache_peak_bytes = 0;
  // Bytes held by resident LoRA adapters.
  uint64_t adapter_bytes = 0;

  static constexpr std::string_view kName = "ServingPeaks";
  using T = ServingPeaks;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("layer_range", &T::layer_range),
                   wire::field("mlx_peak_bytes", &T::mlx_peak_bytes),
                   wire::field("non_cache_peak_bytes", &T::non_cache_peak_bytes),
                   wire::field("adapter_bytes", &T::adapter_bytes));
  bool operator==(const ServingPeaks&) const = default;
};

// A serving node's periodic beat. The three rates must not be NaN: encoding
// refuses one, so run sanitize_serving_beat on measured values first.
struct ServingBeat {
  std::optional<ServingPeaks> peaks;
  // Tokens served per second.
  float tokens_per_s = 0;
  // Batch row-seconds of work per second of wall time (the average number
  // of active rows).
  float row_seconds_per_s = 0;
  float decode_tokens_per_s = 0;
  ThermalState thermal = ThermalState::kNominal;

  static constexpr std::string_view kName = "ServingBeat";
  using T = ServingBeat;
  static constexpr auto kFields =
      wire::fields(wire::field("peaks", &T::peaks), wire::field("tokens_per_s", &T::tokens_per_s),
                   wire::field("row_seconds_per_s", &T::row_seconds_per_s),
                   wire::field("decode_tokens_per_s", &T::decode_tokens_per_s),
                   wire::field("thermal", &T::thermal));
  bool operator==(const ServingBeat&) const = default;
};

// Makes a beat safe to send, as sanitize_heartbeat does for the training
// beat: a non-finite rate becomes 0, so one bad measurement never makes the
// whole beat unsendable. Returns the names of the fields it replaced.
std::vector<std::string> sanitize_serving_beat(ServingBeat& beat);

}  // namespace quorvane::protocol
