// The node's process-wide status sink and its setters. The sink holds the
// one NodeStatusSnapshot behind a readers-writer lock with a version counter
// and a wake-up for the stream's connections; it exists only once init has
// run (a node started with a status address). Every setter is a no-op
// without it; otherwise it changes its fields, stamps updated_unix_ms, bumps
// the version and wakes every connection, even when nothing changed.
//
//   status::init(NodeStatusSnapshot::initial(url, key_hex, chip, city, mem));
//   status::set_state(NodeRunState::kJoining);
//   status::publish_heartbeat(beat);
//
// Every setter also takes an explicit sink (tests build their own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "node/runtime/status_record.h"
#include "node/transport/wake_signal.h"
#include "protocol/heartbeat.h"

namespace quorvane::node {

class StatusSink {
 public:
  explicit StatusSink(NodeStatusSnapshot initial) : snap_(std::move(initial)) {}

  // Applies `f` under the write lock, stamps the time, bumps the version and
  // wakes every waiting reader.
  template <class F>
  void update(F&& f) {
    update_raw([&](NodeStatusSnapshot& r) {
      f(r);
      r.updated_unix_ms = now_ms();
    });
  }
  // Installs `fresh` as the whole record (time stamp as given) and wakes
  // every reader.
  void replace(NodeStatusSnapshot fresh) {
    update_raw([&](NodeStatusSnapshot& r) { r = std::move(fresh); });
  }
  // The current record and its version.
  std::pair<NodeStatusSnapshot, uint64_t> read() const {
    std::shared_lock g(mu_);
    return {snap_, version_};
  }
  // The current record as a line, and its version; the lock is held only
  // while serialising.
  std::pair<std::string, uint64_t> line() const;
  uint64_t version() const {
    std::shared_lock g(mu_);
    return version_;
  }
  WakeSignal& changes() { return changed_; }

 private:
  template <class F>
  void update_raw(F&& f) {
    {
      std::unique_lock g(mu_);
      f(snap_);
      ++version_;
    }
    changed_.wake_all();
  }
  static uint64_t now_ms();
  mutable std::shared_mutex mu_;
  NodeStatusSnapshot snap_;
  uint64_t version_ = 0;
  WakeSignal changed_;
};

namespace status {

// The installed sink, or null before init.
StatusSink* current();
// Installs `initial` as the process's record the first time; a later call
// keeps the first record. Returns the installed sink.
std::shared_ptr<StatusSink> init(NodeStatusSnapshot initial);
// The status address: trimmed; absent when missing or blank.
std::optional<std::string> normalize_socket_addr(std::optional<std::string> addr);

void set_state(NodeRunState s, StatusSink* sink = current());
void set_job(std::optional<JobStatus> job, StatusSink* sink = current());
// "joining"; clears the clock skew and the admission refusal.
void offered(StatusSink* sink = current());
// "refused" with the refusal; the hold flag and the preparation cleared.
void refused(NodeRefusal r, StatusSink* sink = current());
// "connecting" with the measured skew and the allowed bound.
void clock_refused(int64_t skew_secs, uint64_t bound_secs, StatusSink* sink = current());
// "connecting" with the refusal; an unblessed binary's hash is kept only up
// to its first character that is not a hex digit, lower-cased, at most 64.
void admission_refused(protocol::AdmissionRefusal r, StatusSink* sink = current());
// The telemetry of a training beat; its loss only when finite and above 0.
void publish_heartbeat(const protocol::TrainHeartbeat& beat, StatusSink* sink = current());
void clear_telemetry(StatusSink* sink = current());
void set_update_drain(std::optional<UpdateDrainStatus> d, StatusSink* sink = current());
// "preparing"; hold flag set; preparation cleared.
void begin_hold(StatusSink* sink = current());
// "joining"; hold flag and preparation cleared; the slot failure too when asked.
void end_hold(bool clear_slot_failure, StatusSink* sink = current());
void drop_hold(StatusSink* sink = current());
void begin_fetch(std::optional<DiskFigure> disk, uint64_t done_bytes, uint64_t total_bytes,
                 StatusSink* sink = current());
// Phase and bytes; the disk figure of a preparation already shown stays.
void report_prep(PrepPhase phase, uint64_t done_bytes, uint64_t total_bytes,
                 StatusSink* sink = current());
// Replaces the disk figure of the preparation shown; nothing without one.
void prep_disk(DiskFigure disk, StatusSink* sink = current());
void clear_prep(StatusSink* sink = current());
// Clears the preparation and the slot failure.
void lane_built(StatusSink* sink = current());
// The slot failure (a disk figure only for the two disk kinds: the one given
// or else the preparation's); the preparation cleared.
void slot_refused(SlotFailureKind kind,
                  std::optional<std::pair<uint64_t, uint64_t>> needed_available,
                  std::optional<DiskFigure> disk, StatusSink* sink = current());
// The serving slot is up: "preparing" becomes "serving"; preparation and
// slot failure cleared.
void serving_ready(StatusSink* sink = current());
// One serving beat: the rows in flight, and serving telemetry unless a
// training beat's telemetry is shown.
void serving_beat(uint32_t in_flight_rows, float tokens_per_s, protocol::ThermalState thermal,
                  StatusSink* sink = current());
void serving_beat_ended(StatusSink* sink = current());
// Counts one compression overflow fallback (process-wide) and shows the count.
void note_compression_fallback(StatusSink* sink = current());

}  // namespace status
}  // namespace quorvane::node
