// Outbox: the six outgoing queues that handlers fill inside the interior
// while they hold its lock, and the release step that sends them only after
// the lock is released. Nothing is ever sent under the lock.
//
//   auto g = co_await state.inner.lock();
//   g->outbox.queue_session_ready(ready);          // under the lock: queue only
//   co_await release_and_flush(state.inner, std::move(g), sink);  // unlock, then send
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "coordinator/state/timed_mutex.h"
#include "protocol/ids.h"
#include "protocol/session_error.h"
#include "protocol/session_messages.h"

namespace quorvane::coordinator {

struct QueuedSessionError {
  protocol::JobId job_id;
  protocol::SessionError error;
  bool ends_session = false;
};

// `ClientReply` is a (route, reply) pair, `Progress` a stream progress notice,
// `NodeFrame` a (NodeTx, TrainMsg) pair: the dispatch layer's types.
template <class ClientReply, class Progress, class NodeFrame>
struct Outbox {
  std::vector<protocol::SessionReady> session_ready;
  std::vector<QueuedSessionError> session_errors;
  std::vector<protocol::SessionWarming> session_warming;
  std::vector<ClientReply> client_replies;
  std::vector<Progress> stream_progress;
  std::vector<NodeFrame> node_frames;

  // At most one ready notice per job: the newest replaces the queued one.
  void queue_session_ready(protocol::SessionReady r) { replace_or_append(session_ready, r); }
  void queue_session_warming(protocol::SessionWarming w) { replace_or_append(session_warming, w); }
  // Appends an error that ends the job's driven session.
  void queue_session_end(const protocol::JobId& job, protocol::SessionError e) {
    session_errors.push_back(QueuedSessionError{job, std::move(e), true});
  }

  bool empty() const {
    return session_ready.empty() && session_errors.empty() && session_warming.empty() &&
           client_replies.empty() && stream_progress.empty() && node_frames.empty();
  }
  // Takes every queue out, leaving them empty.
  Outbox take() { return std::exchange(*this, Outbox{}); }

 private:
  template <class T>
  static void replace_or_append(std::vector<T>& q, T item) {
    for (auto& queued : q) {
      if (queued.job_id == item.job_id) {
        queued = std::move(item);
        return;
      }
    }
    q.push_back(std::move(item));
  }
};

// Releases the guard and, when anything was queued at release, locks again
// only to take the queues out, releases, and then hands them to `sink` in the
// sending order: session errors, warming notices, ready notices, client
// replies, progress notices, node frames. `Inner` has a member `outbox`.
// `sink` must send without waiting (a full queue drops the item).
template <class Inner, class Sink>
boost::asio::awaitable<void> release_and_flush(TimedMutex<Inner>& mutex,
                                               TimedMutexGuard<Inner> guard, Sink& sink) {
  bool pending = !guard->outbox.empty();
  guard.release();
  if (!pending) co_return;
  auto again = co_await mutex.lock();
  auto taken = again->outbox.take();
  again.release();
  for (auto& e : taken.session_errors) sink.session_error(std::move(e));
  for (auto& w : taken.session_warming) sink.session_warming(std::move(w));
  for (auto& r : taken.session_ready) sink.session_ready(std::move(r));
  for (auto& c : taken.client_replies) sink.client_reply(std::move(c));
  for (auto& p : taken.stream_progress) sink.stream_progress(std::move(p));
  for (auto& f : taken.node_frames) sink.node_frame(std::move(f));
}

}  // namespace quorvane::coordinator
