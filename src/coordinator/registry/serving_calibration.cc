#include "coordinator/registry/serving_calibration.h"

#include <algorithm>
#include <limits>

#include "coordinator/persist/envelope.h"
#include "coordinator/registry/registry_log.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// What the file keeps under "config".
struct Stored {
  std::string version;
  std::vector<ServingCalibrationEntry> entries;
  static constexpr std::string_view kName = "Stored";
  static constexpr auto kFields = wire::fields(wire::field("version", &Stored::version),
                                               wire::field("entries", &Stored::entries));
};

// Removes the node record with the smallest last report (earliest among
// equals) while the entry has too many.
void trim_nodes(ServingCalibrationEntry& e) {
  while (e.nodes.size() > ServingCalibration::kMaxNodes) {
    auto victim = std::min_element(
        e.nodes.begin(), e.nodes.end(),
        [](const auto& a, const auto& b) { return a.last_unix_s < b.last_unix_s; });
    e.nodes.erase(victim);
  }
}

// The second largest of the values (the largest two counting separately).
uint64_t second_largest(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end(), std::greater<>());
  return v[1];
}

}  // namespace

std::optional<CalibratedPeaks> ServingCalibrationEntry::calibrated() const {
  std::vector<uint64_t> device, total;
  for (const auto& n : nodes) {
    if (n.beats < ServingCalibration::kMinBeats) continue;
    device.push_back(n.device_bytes);
    total.push_back(n.total_bytes);
  }
  if (device.size() < ServingCalibration::kMinNodes) return std::nullopt;
  return CalibratedPeaks{second_largest(device), second_largest(total), device.size()};
}

std::vector<EstimateLow> ServingCalibration::observe(const ServingCalibrationKey& key,
                                                     const protocol::NodeId& node,
                                                     const PeakReport& r, uint64_t now) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.key == key; });
  if (it == entries_.end()) {
    entries_.push_back(ServingCalibrationEntry{key, 0, 0, {}, 0, false, false});
    it = entries_.end() - 1;
  }
  auto& e = *it;
  e.estimate_device_bytes = r.estimate_device_bytes;
  e.estimate_total_bytes = r.estimate_total_bytes;
  e.last_observed_unix_s = std::max(e.last_observed_unix_s, now);
  auto n =
      std::find_if(e.nodes.begin(), e.nodes.end(), [&](const auto& p) { return p.node == node; });
  if (n != e.nodes.end()) {
    n->device_bytes = std::max(n->device_bytes, r.device_peak_bytes);
    n->total_bytes = std::max(n->total_bytes, r.total_peak_bytes);
    n->beats = sat_add(n->beats, 1);
    n->last_unix_s = std::max(n->last_unix_s, now);
  } else {
    e.nodes.push_back(NodePeaks{node, r.device_peak_bytes, r.total_peak_bytes, 1, now});
  }
  trim_nodes(e);

  std::vector<EstimateLow> alarms;
  auto c = e.calibrated();
  if (!c) {
    e.device_alarm_raised = e.total_alarm_raised = false;
  } else {
    auto check = [&](EstimateLow::Figure fig, uint64_t estimate, uint64_t calibrated, bool& flag) {
      const uint64_t cap = sat_add(estimate, estimate / 2);
      const bool over = calibrated > cap;
      if (over && !flag)
        alarms.push_back(EstimateLow{e.key, fig, estimate, calibrated, cap, c->nodes});
      flag = over;
    };
    check(EstimateLow::Figure::kDevice, e.estimate_device_bytes, c->device_bytes,
          e.device_alarm_raised);
    check(EstimateLow::Figure::kTotal, e.estimate_total_bytes, c->total_bytes,
          e.total_alarm_raised);
  }
  estimate_low_total_ = sat_add(estimate_low_total_, alarms.size());
  enforce_bounds();
  return alarms;
}

std::optional<CalibratedPeaks> ServingCalibration::calibrated(
    const ServingCalibrationKey& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return e.calibrated();
  }
  return std::nullopt;
}

void ServingCalibration::merge_stored(std::vector<ServingCalibrationEntry> stored) {
  for (auto& s : stored) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e.key == s.key; });
    if (it == entries_.end()) {
      s.device_alarm_raised = s.total_alarm_raised = false;
      entries_.push_back(std::move(s));
      continue;
    }
    auto& live = *it;
    live.last_observed_unix_s = std::max(live.last_observed_unix_s, s.last_observed_unix_s);
    for (const auto& sn : s.nodes) {
      auto n = std::find_if(live.nodes.begin(), live.nodes.end(),
                            [&](const auto& p) { return p.node == sn.node; });
      if (n == live.nodes.end()) {
        live.nodes.push_back(sn);
        continue;
      }
      n->device_bytes = std::max(n->device_bytes, sn.device_bytes);
      n->total_bytes = std::max(n->total_bytes, sn.total_bytes);
      n->beats = sat_add(n->beats, sn.beats);
      n->last_unix_s = std::max(n->last_unix_s, sn.last_unix_s);
    }
    trim_nodes(live);
  }
  enforce_bounds();
}

void ServingCalibration::enforce_bounds() {
  for (auto& e : entries_) trim_nodes(e);
  while (entries_.size() > kMaxEntries) {
    auto victim =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.last_observed_unix_s < b.last_observed_unix_s;
        });
    entries_.erase(victim);
  }
}

std::string ServingCalibrationParseError::message() const {
  struct V {
    std::string operator()(const wire::Error& e) const { return e.message(); }
    std::string operator()(const NewerSchema& n) const { return newer_schema_message(n.found); }
    std::string operator()(const OtherVersion& o) const {
      return "the serving calibration is of version " + o.found + ", this build keeps " +
             o.expected;
    }
  };
  return std::visit(V{}, cause);
}

std::expected<ServingCalibration, ServingCalibrationParseError> ServingCalibration::parse(
    std::span<const uint8_t> bytes) {
  using Err = ServingCalibrationParseError;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto env = read_envelope(text);
  if (!env) return std::unexpected(Err{env.error()});
  if (env->schema_version != kSchemaVersion) {
    return std::unexpected(Err{Err::NewerSchema{env->schema_version}});
  }
  auto stored = wire::from_json<Stored>(env->config);
  if (!stored) return std::unexpected(Err{stored.error()});
  if (stored->version != kServingCalibrationVersion) {
    return std::unexpected(
        Err{Err::OtherVersion{stored->version, std::string(kServingCalibrationVersion)}});
  }
  ServingCalibration cal;
  cal.entries_ = std::move(stored->entries);
  for (auto& e : cal.entries_) e.device_alarm_raised = e.total_alarm_raised = false;
  cal.enforce_bounds();
  return cal;
}

std::vector<uint8_t> ServingCalibration::to_bytes() const {
  Stored s{std::string(kServingCalibrationVersion), entries_};
  std::string text = write_envelope(s);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void EstimateLow::log() const {
  registry_log().warn(
      "serving estimate below what two nodes measured by more than half: admission is capped at "
      "1.5 x the estimate alarm=estimate_low arch={} lo={} hi={} precision={} kv_dtype={} "
      "kv_window={} rows={} prefill_chunk={} bandwidth_gbps={} physical_gib={} figure={} "
      "estimate={} calibrated={} cap={} nodes={}",
      key.arch_hash, key.range.start, key.range.end, protocol::to_string(key.weights.precision),
      protocol::to_string(key.kv_dtype), key.kv_window, key.rows, key.prefill_chunk,
      key.node_class.bandwidth_gbps, key.node_class.physical_gib,
      figure == Figure::kDevice ? "device" : "total", estimate, calibrated, cap, nodes);
}

boost::asio::awaitable<std::expected<std::optional<ServingCalibration>, RegistryReadError>>
read_serving_calibration(store::Store& store, RegistryReadGate& gate, uint64_t now_secs) {
  co_return co_await read_registry<ServingCalibration>(
      std::string(kServingCalibrationRegistry), std::string(kServingCalibrationUri), gate, now_secs,
      store, [](std::span<const uint8_t> b) -> std::expected<ServingCalibration, ParseFailure> {
        auto parsed = ServingCalibration::parse(b);
        if (parsed) return std::move(*parsed);
        if (auto* w = std::get_if<wire::Error>(&parsed.error().cause)) {
          return std::unexpected(ParseFailure::of(*w));
        }
        // A newer schema or another version tag is set aside too: measurements
        // of another estimator never enter the live calibration.
        return std::unexpected(ParseFailure::schema(parsed.error().message()));
      });
}

}  // namespace quorvane::coordinator
