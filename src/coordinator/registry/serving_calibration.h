// ServingCalibration: the serving-memory estimate checked against what the
// nodes really use. Per serving configuration (`ServingCalibrationKey`) it
// keeps the last estimate and each node's highest device and total peaks,
// derives calibrated figures once two nodes with three reports each have
// measured, and raises an estimate-low alarm when those exceed 1.5 x the
// estimate. Lives in the coordinator's locked interior; persisted as
// "observability/serving_calibration.json".
//
//   auto alarms = cal.observe(key, node, PeakReport{est_dev, est_tot, dev, tot}, now);
//   for (auto& a : alarms) a.log();
//   if (auto c = cal.calibrated(key)) admit_at(std::max(estimate, c->device_bytes));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coordinator/persist/persisted_record.h"
#include "protocol/governance.h"
#include "protocol/ids.h"
#include "protocol/serving_precision.h"
#include "protocol/serving_weights.h"
#include "store/store.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kServingCalibrationUri = "observability/serving_calibration.json";
inline constexpr std::string_view kServingCalibrationRegistry = "serving calibration";
inline constexpr std::string_view kServingCalibrationVersion =
    "quorvane-stage-budget-v10+protocol-89";

struct LayerRange {
  uint32_t start = 0;
  uint32_t end = 0;
  static constexpr std::string_view kName = "LayerRange";
  static constexpr auto kFields =
      wire::fields(wire::field("start", &LayerRange::start), wire::field("end", &LayerRange::end));
  bool operator==(const LayerRange&) const = default;
};

// The hardware class of the node that measured.
struct NodeClass {
  protocol::Backend backend = protocol::Backend::kMlx;
  uint32_t bandwidth_gbps = 0;
  uint64_t physical_gib = 0;
  static constexpr std::string_view kName = "NodeClass";
  static constexpr auto kFields =
      wire::fields(wire::field("backend", &NodeClass::backend),
                   wire::field("bandwidth_gbps", &NodeClass::bandwidth_gbps),
                   wire::field("physical_gib", &NodeClass::physical_gib));
  bool operator==(const NodeClass&) const = default;
};

struct ServingCalibrationKey {
  std::string arch_hash;
  protocol::ServingWeights weights;
  protocol::KvDtype kv_dtype = protocol::KvDtype::kBf16;
  LayerRange range;
  uint32_t kv_window = 0;
  uint32_t rows = 0;
  uint32_t prefill_chunk = 0;
  NodeClass node_class;

  using K = ServingCalibrationKey;
  static constexpr std::string_view kName = "ServingCalibrationKey";
  static constexpr auto kFields = wire::fields(
      wire::field("arch_hash", &K::arch_hash), wire::field("weights", &K::weights),
      wire::field("kv_dtype", &K::kv_dtype), wire::field("range", &K::range),
      wire::field("kv_window", &K::kv_window), wire::field("rows", &K::rows),
      wire::field("prefill_chunk", &K::prefill_chunk), wire::field("class", &K::node_class));
  bool operator==(const ServingCalibrationKey&) const = default;
};

struct NodePeaks {
  protocol::NodeId node{protocol::NodeId::from_bytes({})};
  uint64_t device_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t beats = 0;
  uint64_t last_unix_s = 0;
  static constexpr std::string_view kName = "NodePeaks";
  static constexpr auto kFields = wire::fields(
      wire::field("node", &NodePeaks::node), wire::field("device_bytes", &NodePeaks::device_bytes),
      wire::field("total_bytes", &NodePeaks::total_bytes), wire::field("beats", &NodePeaks::beats),
      wire::field("last_unix_s", &NodePeaks::last_unix_s));
  bool operator==(const NodePeaks&) const = default;
};

struct CalibratedPeaks {
  uint64_t device_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t nodes = 0;
  bool operator==(const CalibratedPeaks&) const = default;
};

struct ServingCalibrationEntry {
  ServingCalibrationKey key;
  uint64_t estimate_device_bytes = 0;
  uint64_t estimate_total_bytes = 0;
  std::vector<NodePeaks> nodes;  // at most 16, in order of first report
  uint64_t last_observed_unix_s = 0;
  bool device_alarm_raised = false;  // not stored
  bool total_alarm_raised = false;   // not stored

  // The peak at least two nodes with three reports each reached, per figure.
  std::optional<CalibratedPeaks> calibrated() const;

  using E = ServingCalibrationEntry;
  static constexpr std::string_view kName = "ServingCalibrationEntry";
  // The two alarm flags live only in memory.
  static constexpr size_t kUnlistedMembers = 2;
  static constexpr auto kFields = wire::fields(
      wire::field("key", &E::key), wire::field("estimate_device_bytes", &E::estimate_device_bytes),
      wire::field("estimate_total_bytes", &E::estimate_total_bytes),
      wire::field("nodes", &E::nodes),
      wire::field("last_observed_unix_s", &E::last_observed_unix_s));
};

// One serving beat's figures for a lane: the estimate and the measured peaks.
struct PeakReport {
  uint64_t estimate_device_bytes = 0;
  uint64_t estimate_total_bytes = 0;
  uint64_t device_peak_bytes = 0;
  uint64_t total_peak_bytes = 0;
};

// One estimate-low alarm.
struct EstimateLow {
  enum class Figure : uint8_t { kDevice, kTotal };
  ServingCalibrationKey key;
  Figure figure = Figure::kDevice;
  uint64_t estimate = 0;
  uint64_t calibrated = 0;
  uint64_t cap = 0;
  uint64_t nodes = 0;
  // The warning event of the alarm.
  void log() const;
};

// Why the stored bytes were not taken.
struct ServingCalibrationParseError {
  struct NewerSchema {
    uint64_t found = 0;
  };
  struct OtherVersion {
    std::string found;
    std::string expected;
  };
  std::variant<wire::Error, NewerSchema, OtherVersion> cause;
  std::string message() const;
};

class ServingCalibration {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxNodes = 16;
  static constexpr uint64_t kMinBeats = 3;
  static constexpr size_t kMinNodes = 2;

  // Records a report; returns the alarms it raised, device before total.
  std::vector<EstimateLow> observe(const ServingCalibrationKey& key, const protocol::NodeId& node,
                                   const PeakReport& report, uint64_t now);
  std::optional<CalibratedPeaks> calibrated(const ServingCalibrationKey& key) const;
  // Merges stored entries (their reports were not counted live), then
  // enforces the bounds.
  void merge_stored(std::vector<ServingCalibrationEntry> stored);
  void enforce_bounds();

  static std::expected<ServingCalibration, ServingCalibrationParseError> parse(
      std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;

  const std::vector<ServingCalibrationEntry>& entries() const { return entries_; }
  std::vector<ServingCalibrationEntry>& entries() { return entries_; }
  uint64_t estimate_low_total() const { return estimate_low_total_; }

 private:
  std::vector<ServingCalibrationEntry> entries_;
  uint64_t estimate_low_total_ = 0;
};

// Reads the stored calibration through the registry reader: a file that
// does not parse (bad JSON, newer schema, another version tag) is set aside
// and reads as absent; a store failure closes `gate`. The caller merges the
// result under the state lock and then calls mark_merged.
boost::asio::awaitable<std::expected<std::optional<ServingCalibration>, RegistryReadError>>
read_serving_calibration(store::Store& store, RegistryReadGate& gate, uint64_t now_secs);

}  // namespace quorvane::coordinator
