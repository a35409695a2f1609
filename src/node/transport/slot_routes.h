// SlotRoutes: the serving loop's handle on the peer route tables. Without
// peer links every operation does nothing. Dropping it clears every route
// and every edge metric.
//
//   auto slots = SlotRoutes::begin(peer_links, job);   // empties fixed slots of other jobs
//   slots.unplaced(job);                               // a slot's build found no placement
#pragma once

#include <optional>
#include <utility>

#include "node/transport/peer_link_handle.h"

namespace quorvane::node {

class SlotRoutes {
 public:
  // Empties the active and standby slots where they hold another job.
  static SlotRoutes begin(std::optional<PeerLinkHandle> handle, const protocol::JobId& job);
  SlotRoutes(SlotRoutes&& o) noexcept : handle_(std::exchange(o.handle_, std::nullopt)) {}
  SlotRoutes(const SlotRoutes&) = delete;
  ~SlotRoutes();

  void unplaced(const protocol::JobId& job);
  // Marks a served job stopped, then as unplaced.
  void stopped(const protocol::JobId& job);

 private:
  explicit SlotRoutes(std::optional<PeerLinkHandle> h) : handle_(std::move(h)) {}
  std::optional<PeerLinkHandle> handle_;
};

}  // namespace quorvane::node
