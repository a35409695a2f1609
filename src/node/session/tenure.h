// One tenure on a coordinator connection: the wait from the node's offer to
// a validated assignment, and the seam through which the assignment reaches
// the stage driver. The session serves one tenure after another:
//
//   auto a = co_await wait_for_mesh_assign(tc);
//   if (!a) co_return std::unexpected(a.error());
//   auto end = co_await runner.run(tc, std::move(*a));
//   // nothing: the work ended; a ReIdle: stay connected and offer again
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "node/runtime/main_loop.h"
#include "node/runtime/own_root.h"
#include "node/runtime/refusals.h"
#include "node/runtime/runtime_clock.h"
#include "node/transport/transport.h"
#include "protocol/join_offer.h"
#include "protocol/mesh_assign.h"

namespace quorvane::node {

// A tenure that ended with the node idle in place on its connection: the
// job it left, the assignment's epoch, which arm ended it ("stop" or
// "assignment") and the short name of what ended it.
struct ReIdle {
  protocol::JobId job;
  uint64_t epoch = 0;
  std::string arm = "stop";
  std::string ended_by;
};

// What a tenure leaves: nothing (its work ended; the session ends) or the
// node idle in place.
using TenureEnd = std::optional<ReIdle>;

// Everything one tenure borrows from its session.
struct TenureContext {
  Transport& transport;
  const NodeConfig& config;
  const protocol::NodeId& node_id;
  // The Ed25519 identity seed (signs reachability answers) and the
  // cold-load data key.
  const std::array<uint8_t, 32>& identity_seed;
  const std::array<uint8_t, 32>& data_key;
  RuntimeClock& clock;
  // The session's offer as first sent.
  const protocol::TrainJoinOffer& offer;
  OwnRoot& own_root;
  std::vector<std::string> kernel_capabilities;
  // Longest wait for one message before the node offers itself again.
  std::chrono::seconds idle_timeout{300};
};

// How the assignment arrived.
struct Assignment {
  protocol::MeshAssign assign;
  // True when it came as a planned handoff (the stage restores from its
  // checkpoint).
  bool handoff = false;
};

// The stage driver's side of a tenure: runs the role the assignment names
// (an autonomous or driven training stage, or an inference stage) until it
// ends.
class TenureRunner {
 public:
  virtual ~TenureRunner() = default;
  virtual boost::asio::awaitable<std::expected<TenureEnd, NodeError>> run(TenureContext& tc,
                                                                          Assignment a) = 0;
};

// Back-offs of the paced join are capped at this.
inline constexpr std::chrono::seconds kPacedBackoffCap{15};
// Capacity rejections a tenure backs off from before it gives up.
inline constexpr uint32_t kPacedRetries = 5;

// Sends an offer on the coordinator link.
std::expected<void, NodeError> send_offer(Transport& t, const protocol::TrainJoinOffer& offer);

// Waits for the coordinator's assignment: answers pacing, capacity
// rejections and reachability challenges, offers again after an idle
// timeout, and ends with the typed refusals. On success the status shows
// the job.
boost::asio::awaitable<std::expected<Assignment, NodeError>> wait_for_mesh_assign(
    TenureContext& tc);

// One tenure: the wait, then the runner.
boost::asio::awaitable<std::expected<TenureEnd, NodeError>> serve_one_tenure(TenureContext& tc,
                                                                             TenureRunner& runner);

// Prepares the next tenure on the same connection after `r`: clears the
// job from the status and offers the node again unless an assignment is
// already waiting in the transport's pushback queue.
std::expected<void, NodeError> re_idle_in_place(TenureContext& tc, const ReIdle& r);

// The build name of a backend ("mlx", "cuda", "cpu").
std::string_view backend_build_name(protocol::Backend b);

}  // namespace quorvane::node
