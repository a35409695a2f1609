// Waiting for the next frame of the stage loop until a deadline, without
// ever losing a frame to the deadline: the wait suspends only on the
// inbound queue's wake signal and a timer, both safe to abandon.
//
//   auto w = co_await recv_until(t, deadline);
//   if (w.frame) sort(std::move(*w.frame));
//   else if (w.closed) return Disconnected{};
//   else timed_out();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "node/transport/transport.h"

namespace quorvane::node {

struct Waited {
  std::optional<Held> frame;
  // The inbound queue has ended (the link is down and nothing is queued).
  bool closed = false;
};

// The next frame as Transport::recv_held gives it (pushback first, every
// frame offered to surface()), or nothing once `deadline` passes (no
// deadline: wait as long as it takes) or the queue has ended.
asio::awaitable<Waited> recv_until(Transport& t, std::optional<MonoTime> deadline);

// Sleeps on the runtime's timer.
asio::awaitable<void> sleep_for(MonoDuration d);

}  // namespace quorvane::node
