// Deferral lists and the frame queues of a training stage: every path that
// takes frames off the transport and does not consume them sets them aside
// in a Deferred list and puts them back, so the pushback queue followed by
// the inbound queue always yields the unconsumed frames in arrival order.
//
//   Deferred list;                               // no count limit
//   if (!wanted(h)) defer(list, std::move(h), job);
//   ...
//   put_back_front(t, std::move(list));         // they come out first, in order
//
// Also here: ending frames and assignment refreshes (shared definitions),
// the tests the stage driver runs between waits, the background drain and
// the replica-sync inbox.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "node/dataplane/stage_error.h"
#include "node/transport/transport.h"
#include "protocol/mesh_assign.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

using protocol::JobId;
using protocol::MeshAssign;

// Which refreshes end a wait early. Driven (the client-driven loop) also
// switches every ending test off.
enum class RefreshWake : uint8_t { kNever, kAutonomous, kDriven };

// What a wait watches for besides its frame.
struct EndingWatch {
  JobId job{JobId::from_bytes({})};
  uint64_t epoch = 0;
  // In the final step: the coordinator's completion stop is expected and
  // does not end the tenure.
  bool await_completion = false;
  RefreshWake wake = RefreshWake::kAutonomous;
};

// The stage driver's slot for the newest assignment of its job.
using RefreshSlot = std::optional<MeshAssign>;

// The assignment a mesh_assign or stage_handoff carries; null otherwise.
const MeshAssign* assignment_of(const protocol::TrainMsg& m);
// A job stop for the watched job and epoch (unless it is the awaited
// completion), a hand-off of the job, or an assignment of the job that
// re-shards the stage; never under RefreshWake::kDriven.
bool is_ending_frame(const protocol::TrainMsg& m, const EndingWatch& watch);
// Same job and newer: a higher epoch, or the same epoch with neighbours
// that only lost peers.
bool is_refresh_of(const MeshAssign& fresh, const MeshAssign& current);
// Different lengths, or a node id that differs at some position.
bool lists_differ(const std::vector<protocol::PeerRef>& a, const std::vector<protocol::PeerRef>& b);

struct ClassCount {
  uint64_t frames = 0;
  uint64_t bytes = 0;
};

// A deferral list: held frames in arrival order, and per inbound class the
// count and bytes of the charged frames it took. Frames leave only all
// together, when the list is put back.
struct Deferred {
  std::vector<Held> frames;
  ClassCount ordered;
  ClassCount bulk;
  uint64_t max_frames = std::numeric_limits<uint64_t>::max();
};

// Keeps the frame unless the list is at max_frames (dropped silently) or
// the frame would make the list hold more than half of its class's frame or
// byte cap in its own budget (dropped and noted). Job stops, draining
// notices and assignments of `job` are exempt from the half-of-class rule.
bool defer(Deferred& list, Held frame, const JobId& job);
// Another job's assignment: deferred while at most 1023 such frames are in
// the list and the pushback queue, else discarded with a warning.
void defer_foreign(Transport& t, Deferred& list, Held frame, const JobId& watched);
// The list's frames at the front of the pushback queue, in order.
void put_back_front(Transport& t, Deferred&& list);
// The list's frames, then `ending`, at the front of the pushback queue.
void put_back_ending(Transport& t, Deferred&& list, Held ending);
// The list's frames at the back of the pushback queue, in order.
void put_back_back(Transport& t, Deferred&& list);
// Moves the frames queued on the inbound queue at this moment (fewer if it
// runs empty) to the back of the pushback queue.
void snapshot_into_pushback(Transport& t);

enum class QueuedEnding : uint8_t { kNone, kJobStop, kAssignment };
// The first ending in the pushback queue (after a snapshot); removes nothing.
QueuedEnding queued_ending(Transport& t, const EndingWatch& watch);
// Removes and returns the first queued refresh of `current` (charge released).
std::optional<MeshAssign> take_adoptable_refresh(Transport& t, const MeshAssign& current);
// NeighbourChanged when the slot, or a queued refresh (moved into the slot),
// changes the previous stage; nothing when an ending comes first.
std::expected<void, NeighbourChanged> prev_left_before_backward(Transport& t, RefreshSlot& slot,
                                                                const MeshAssign& current,
                                                                const EndingWatch& watch);

// Replica-sync envelopes that arrived while the stage did other work.
struct ReplicaSyncInbox {
  static constexpr size_t kMaxEnvelopes = 1024;
  static constexpr uint64_t kMaxBytes = 268'435'456;
  std::deque<protocol::ReplicaSyncEnvelope> envelopes;
};
// An envelope's inbox charge: ciphertext length + 4 per index.
uint64_t inbox_charge(const protocol::ReplicaSyncEnvelope& e);
// Appends, then drops the oldest until both bounds hold; the process-wide
// drop count is warned at its first drop and each power of two.
void queue_replica_sync(ReplicaSyncInbox& inbox, protocol::ReplicaSyncEnvelope e);
uint64_t inbox_dropped_total();

// Takes every queued frame without waiting: assignments of `current` to the
// slot, replica-sync frames to the inbox, the rest deferred and put back.
// True (with the ending queued behind the deferred frames) when an ending
// frame was found.
bool drain_background(Transport& t, ReplicaSyncInbox& inbox, RefreshSlot& slot,
                      const JobId& current, const EndingWatch& watch);

}  // namespace quorvane::node
