#include "node/transport/transport.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <limits>

#include "base/hex.h"
#include "crypto/hash.h"
#include "node/transport/direct_serving.h"
#include "node/transport/node_log.h"
#include "transport/inbound.h"
#include "transport/keepalive.h"
#include "transport/link_message.h"
#include "transport/outbound.h"
#include "transport/write_loop.h"

namespace quorvane::node {

namespace msg = protocol::msg;
using protocol::TrainMsg;

// What the transport knows of its link tasks.
struct Transport::Tasks {
  std::shared_ptr<transport::WsLink> link;
  std::atomic<bool> reader_done{false};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> aborted{false};
  std::weak_ptr<internal::ChanState<Held>> inbound;
  std::weak_ptr<internal::ChanState<TrainMsg>> outbound;

  void wake_inbound() const {
    if (auto s = inbound.lock()) s->wake.wake_all();
  }
};

namespace {

asio::any_io_executor default_blocking() {
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

std::optional<std::chrono::milliseconds> hop_delay() {
  static const std::optional<std::chrono::milliseconds> d = [] {
    const char* v = std::getenv("QUORVANE_TEST_HOP_DELAY_MS");
    return v ? parse_hop_delay(v) : std::nullopt;
  }();
  return d;
}

// The queue the coordinator writer drains: stamps join offers and notes
// every frame in the call book before it is encoded and written.
class NotedOutbound final : public transport::OutboundRx {
 public:
  NotedOutbound(Receiver<TrainMsg> rx, std::shared_ptr<CallBook> book,
                std::shared_ptr<std::mutex> key_mu,
                std::shared_ptr<std::optional<std::array<uint8_t, 32>>> key,
                std::shared_ptr<const Clock> clock, std::shared_ptr<Transport::Tasks> tasks)
      : rx_(std::move(rx)),
        book_(std::move(book)),
        key_mu_(std::move(key_mu)),
        key_(std::move(key)),
        clock_(std::move(clock)),
        tasks_(std::move(tasks)) {}

  asio::awaitable<std::optional<transport::Frame>> recv() override {
    for (;;) {
      auto m = co_await next();
      if (!m) co_return std::nullopt;
      if (auto* offer = std::get_if<msg::TrainJoinOffer>(&*m)) {
        offer->payload.issued_at_unix =
            clock_->unix_secs().value_or(std::numeric_limits<uint64_t>::max());
        if (offer->payload.app_attest) {
          std::lock_guard g(*key_mu_);
          if (*key_) offer->payload.app_attest->key_id = **key_;
        }
      }
      note_sent(*book_, *m);
      auto frame = transport::encode_frame(*m);
      if (!frame) {
        transport::log_encode_failure(m->tag(), frame.error());
        continue;
      }
      co_return std::move(*frame);
    }
  }

 private:
  asio::awaitable<std::optional<TrainMsg>> next() {
    for (;;) {
      if (tasks_->aborted) co_return std::nullopt;
      WakeSignal* sig = rx_.signal();
      if (!sig) co_return std::nullopt;
      const uint64_t seen = sig->arm();
      TryRecv st;
      if (auto m = rx_.try_recv(&st)) co_return m;
      if (st == TryRecv::kDisconnected) co_return std::nullopt;
      co_await sig->wait(seen);
    }
  }

  Receiver<TrainMsg> rx_;
  std::shared_ptr<CallBook> book_;
  std::shared_ptr<std::mutex> key_mu_;
  std::shared_ptr<std::optional<std::array<uint8_t, 32>>> key_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Transport::Tasks> tasks_;
};

// What the reader task holds.
struct ReaderLink {
  Sender<Held> inbound_tx;
  std::shared_ptr<InboundBudget> budget;
  Sender<TrainMsg> outbound_tx;
  std::shared_ptr<CallBook> call_book;
  std::shared_ptr<ResponderSlot> responder;
  std::shared_ptr<PendingChallenge> pending_challenge;
  std::shared_ptr<OnceSignal> safe_to_exit;
  std::optional<Sender<protocol::UpgradeAvailable>> upgrades;
  WatchTx<std::optional<protocol::HoldModel>> hold_tx;
  WatchTx<uint64_t> assign_tx;
  WatchTx<std::optional<uint32_t>> drain_tx;
  asio::any_io_executor blocking;
  std::shared_ptr<Transport::Tasks> tasks;
  // The coordinator's requests, noted so direct clients cannot take them over.
  std::shared_ptr<DirectRoutes> direct;
};

std::shared_ptr<const Responder> installed_responder(ResponderSlot& slot) {
  std::lock_guard g(slot.mu);
  return slot.responder;
}

asio::awaitable<void> read_link(std::shared_ptr<transport::WsLink> link, ReaderLink rl) {
  transport::Frames<TrainMsg> frames(std::move(link));
  for (;;) {
    if (rl.tasks->aborted) co_return;
    auto m = co_await frames.next();
    if (!m) co_return;
    stamp_arrival(*rl.call_book, *m);
    note_job_stop(*m);
    if (rl.direct) rl.direct->note_coordinator_frame(*m);
    switch (m->index()) {
      case msg::SafeToExit::kTag:
        if (rl.safe_to_exit) rl.safe_to_exit->fire();
        continue;
      case msg::UpgradeAvailable::kTag:
        if (rl.upgrades) (void)rl.upgrades->send(std::get<msg::UpgradeAvailable>(*m).payload);
        continue;
      case msg::HoldModel::kTag:
        rl.hold_tx.send_replace(std::move(std::get<msg::HoldModel>(*m).payload));
        continue;
      case msg::UpdateDrainState::kTag:
        rl.drain_tx.send_replace(std::get<msg::UpdateDrainState>(*m).payload.in_flight);
        continue;
      case msg::MeshAssign::kTag:
      case msg::StageHandoff::kTag:
        rl.assign_tx.modify([](uint64_t& g) { ++g; });
        break;
      case msg::AttestChallenge::kTag:
        if (auto responder = installed_responder(*rl.responder)) {
          bool start = false;
          {
            std::lock_guard g(rl.pending_challenge->mu);
            rl.pending_challenge->challenge = std::get<msg::AttestChallenge>(*m).payload.nonce;
            start = !rl.pending_challenge->answering;
            rl.pending_challenge->answering = true;
          }
          if (start) {
            asio::post(rl.blocking, [responder, pending = rl.pending_challenge,
                                     out = WeakSender<TrainMsg>(rl.outbound_tx)] {
              answer_pending(responder, pending, out);
            });
          }
          continue;
        }
        break;
      default:
        break;
    }
    std::optional<Held> held;
    if (inbound_class(*m) == InboundClass::kOrdered) {
      held = co_await admit_or_park(rl.budget, std::move(*m));
      if (!held) co_return;  // the budget closed
    } else {
      auto h = rl.budget->try_admit_as(std::move(*m), false);
      if (!h) {
        if (rl.budget->is_closed()) co_return;
        rl.budget->note_bulk_drop(h.error());
        continue;
      }
      held = std::move(*h);
    }
    if (auto r = rl.inbound_tx.send(std::move(*held)); !r) co_return;
  }
}

}  // namespace

void note_job_stop(const TrainMsg& m) {
  auto* s = std::get_if<msg::JobStop>(&m);
  if (!s) return;
  node_log().info(
      "the coordinator stopped this node's job job={} epoch={} kind={} reason={}",
      s->payload.job_id.to_string(), s->payload.epoch,
      s->payload.kind == protocol::JobStopKind::kCompletion ? "Completion" : "Interrupt",
      s->payload.reason);
}

void answer_pending(std::shared_ptr<const Responder> responder,
                    std::shared_ptr<PendingChallenge> pending, WeakSender<TrainMsg> outbound) {
  for (;;) {
    std::array<uint8_t, 32> challenge;
    {
      std::lock_guard g(pending->mu);
      if (!pending->challenge) {
        pending->answering = false;
        return;
      }
      challenge = *pending->challenge;
      pending->challenge.reset();
    }
    std::optional<protocol::SignedAttestation> answer;
    try {
      answer = (*responder)(challenge);
    } catch (...) {
      uint64_t panics = 0;
      {
        std::lock_guard g(pending->mu);
        panics = ++pending->panics;
      }
      const auto digest = crypto::sha256(challenge);
      node_log().warn(
          "re-attestation responder panicked: this challenge goes unanswered (#3145) nonce_id={} "
          "panics={}",
          hex_encode(std::span<const uint8_t>(digest.data(), 4)), panics);
      continue;
    }
    if (auto tx = outbound.upgrade()) {
      (void)tx->send(msg::AttestResponse{protocol::AttestResponse{std::move(*answer)}});
    }
  }
}

namespace {

// Takes its options behind a pointer and builds the pin list outside any
// braced list: GCC 12 miscompiles both inside a coroutine.
asio::awaitable<transport::LinkResult> dial(std::string url,
                                            std::shared_ptr<const ConnectOptions> opts) {
  if (!opts->pin) co_return co_await transport::connect(url);
  if (!url.starts_with("wss://")) {
    co_return std::unexpected(transport::LinkError{transport::LinkErrorKind::kPinRequiresTls,
                                                   std::string(transport::kPinRequiresTlsText),
                                                   ""});
  }
  std::vector<transport::SpkiFingerprint> pins;
  pins.push_back(*opts->pin);
  co_return co_await transport::connect_pinned(url, std::move(pins));
}

asio::awaitable<Transport::ConnectResult> connect_with(std::string url,
                                                       std::shared_ptr<ConnectOptions> opts) {
  auto link = co_await dial(std::move(url), opts);
  if (!link) co_return std::unexpected(std::move(link.error()));
  transport::apply_keepalive((*link)->native_handle());
  co_return Transport::over_link(std::move(*link), std::move(*opts));
}

}  // namespace

asio::awaitable<Transport::ConnectResult> Transport::connect(std::string url, ConnectOptions opts) {
  return connect_with(std::move(url), std::make_shared<ConnectOptions>(std::move(opts)));
}

std::unique_ptr<Transport> Transport::over_link(std::shared_ptr<transport::WsLink> link,
                                                ConnectOptions opts) {
  std::unique_ptr<Transport> t(new Transport());
  t->clock_ = opts.clock ? opts.clock : system_clock();
  auto [out_tx, out_rx] = make_chan<TrainMsg>();
  t->budget_ = InboundBudget::create(opts.limits, t->clock_);
  auto [in_tx, in_rx] = make_chan<Held>();
  t->call_book_ = std::make_shared<CallBook>(t->clock_);
  t->key_mu_ = std::make_shared<std::mutex>();
  t->app_attest_key_ = std::make_shared<std::optional<std::array<uint8_t, 32>>>();
  t->tasks_ = std::make_shared<Tasks>();
  t->tasks_->link = link;
  t->tasks_->inbound = in_rx.state();
  t->tasks_->outbound = out_rx.state();

  auto tasks = t->tasks_;
  auto noted = std::make_unique<NotedOutbound>(std::move(out_rx), t->call_book_, t->key_mu_,
                                               t->app_attest_key_, t->clock_, tasks);
  asio::co_spawn(link->executor(), transport::write_loop(link, std::move(noted), std::nullopt),
                 [tasks](std::exception_ptr) {
                   tasks->writer_done = true;
                   tasks->wake_inbound();
                 });

  t->inject_ = InboundInject(InjectTx(in_tx, t->budget_));
  t->responder_ = std::make_shared<ResponderSlot>();
  auto [hold_tx, hold_rx] = make_watch<std::optional<protocol::HoldModel>>(std::nullopt);
  auto [assign_tx, assign_rx] = make_watch<uint64_t>(0);
  auto [drain_tx, drain_rx] = make_watch<std::optional<uint32_t>>(std::nullopt);
  t->pending_ = std::make_shared<PendingChallenge>();

  t->direct_requests_ = std::make_shared<DirectRoutes>();
  ReaderLink rl{in_tx,
                t->budget_,
                out_tx,
                t->call_book_,
                t->responder_,
                t->pending_,
                std::move(opts.safe_to_exit),
                std::move(opts.upgrades),
                std::move(hold_tx),
                std::move(assign_tx),
                std::move(drain_tx),
                opts.blocking ? *opts.blocking : default_blocking(),
                tasks,
                opts.direct_client_link ? nullptr : t->direct_requests_};
  in_tx.reset();
  asio::co_spawn(link->executor(), read_link(link, std::move(rl)), [tasks](std::exception_ptr) {
    tasks->reader_done = true;
    tasks->wake_inbound();
  });

  t->outbound_tx_ = std::move(out_tx);
  t->inbound_rx_ = std::move(in_rx);
  t->hold_orders_.emplace(std::move(hold_rx));
  t->assignments_.emplace(std::move(assign_rx));
  t->drain_state_.emplace(std::move(drain_rx));
  t->budget_guard_.emplace(t->budget_);
  t->has_link_ = true;
  return t;
}

Transport::~Transport() {
  // Released in this order: the outbound sender, the inbound receiver, and
  // last the budget (closing it wakes a parked reader).
  outbound_tx_.reset();
  inbound_rx_.reset();
  pushback_.clear();
  tasks_.reset();
  direct_requests_.reset();
  peer_links_.reset();
  responder_.reset();
  hold_orders_.reset();
  assignments_.reset();
  drain_state_.reset();
  budget_guard_.reset();
}

void start_delayed_hop(asio::any_io_executor ex, OutboundTransport out, TrainMsg m,
                       std::chrono::milliseconds delay) {
  asio::co_spawn(
      ex,
      [out = std::move(out), m = std::move(m), delay]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const std::string frame(m.tag());
        if (auto r = out.send(std::move(m)); !r) {
          node_log().debug(
              "QUORVANE_TEST_HOP_DELAY_MS: dropped delayed cross-stage frame frame={} error={}",
              frame, r.error().message());
        }
      },
      asio::detached);
}

std::expected<void, Disconnected> Transport::send(TrainMsg m) {
  const bool tensor =
      std::holds_alternative<msg::Microbatch>(m) || std::holds_alternative<msg::Gradient>(m);
  if (auto delay = hop_delay(); delay && tensor && tasks_ && tasks_->link) {
    start_delayed_hop(tasks_->link->executor(), outbound(), std::move(m), *delay);
    return {};
  }
  return route_send(*outbound_tx_, *direct_requests_, peer_links_, std::move(m));
}

OutboundTransport Transport::outbound() const {
  return OutboundTransport{*outbound_tx_, direct_requests_, peer_links_};
}

bool Transport::link_down() const {
  if (!inbound_rx_ || inbound_rx_->senders_gone()) return true;
  if (!has_link_) return false;
  return outbound_tx_->closed() || tasks_->reader_done || tasks_->writer_done;
}

asio::awaitable<std::optional<Held>> Transport::next_inbound() {
  if (link_down()) co_return inbound_rx_ ? inbound_rx_->try_recv() : std::nullopt;
  for (;;) {
    WakeSignal* sig = inbound_rx_->signal();
    const uint64_t seen = sig->arm();
    TryRecv st;
    if (auto h = inbound_rx_->try_recv(&st)) co_return h;
    if (st == TryRecv::kDisconnected) co_return std::nullopt;
    if (tasks_->reader_done || tasks_->writer_done) co_return inbound_rx_->try_recv();
    co_await sig->wait(seen);
  }
}

std::optional<Held> Transport::try_next_inbound(TryRecv* status) {
  if (!inbound_rx_) {
    if (status) *status = TryRecv::kDisconnected;
    return std::nullopt;
  }
  return inbound_rx_->try_recv(status);
}

size_t Transport::inbound_queued() const { return inbound_rx_ ? inbound_rx_->queued() : 0; }

WakeSignal* Transport::inbound_signal() const {
  return inbound_rx_ ? inbound_rx_->signal() : nullptr;
}

asio::awaitable<std::optional<Held>> Transport::recv_held() {
  for (;;) {
    std::optional<Held> h;
    if (!pushback_.empty()) {
      h = std::move(pushback_.front());
      pushback_.pop_front();
    } else {
      h = co_await next_inbound();
      if (!h) co_return std::nullopt;
    }
    if (auto back = surface(std::move(*h))) co_return back;
  }
}

asio::awaitable<std::optional<TrainMsg>> Transport::recv() {
  auto h = co_await recv_held();
  if (!h) co_return std::nullopt;
  co_return std::move(*h).into_msg();
}

std::optional<Held> Transport::surface(Held h) {
  if (auto* c = std::get_if<msg::AttestChallenge>(&h.msg)) {
    if (auto responder = installed_responder(*responder_)) {
      auto answer = (*responder)(c->payload.nonce);
      (void)outbound_tx_->send(msg::AttestResponse{protocol::AttestResponse{std::move(answer)}});
      return std::nullopt;
    }
    return h;
  }
  if (!peer_links_) return h;
  const protocol::MeshAssign* a = nullptr;
  if (auto* m = std::get_if<msg::MeshAssign>(&h.msg)) a = &m->payload;
  if (auto* s = std::get_if<msg::StageHandoff>(&h.msg)) a = &s->payload.assignment;
  if (a) {
    PeerLinkShared& p = *peer_links_->shared;
    RouteMap routes = peer_links_->routes_of(*a);
    install_assignment_routes(p.routes, *p.metrics, a->job_id, a->epoch, std::move(routes));
    (void)p.relay_map_tx.send(a->peer_relay_map);
  }
  return h;
}

void Transport::set_peer_links(std::optional<PeerLinkHandle> handle) {
  if (handle) {
    std::lock_guard g(handle->shared->inbound_mu);
    handle->shared->inbound = inject_;
  }
  peer_links_ = std::move(handle);
}

void Transport::set_reattest_responder(Responder r) {
  auto fresh = std::make_shared<const Responder>(std::move(r));
  std::shared_ptr<const Responder> old;
  std::lock_guard g(responder_->mu);
  old = std::exchange(responder_->responder, std::move(fresh));
}

void Transport::note_app_attest_key(const std::array<uint8_t, 32>& key) {
  std::lock_guard g(*key_mu_);
  *app_attest_key_ = key;
}

DirectServingHandle Transport::direct_serving_handle(const protocol::JobId& job) const {
  return DirectServingHandle(direct_requests_, inject_, job);
}

std::optional<StartDeadline> Transport::call_deadline(const protocol::PrimitiveCall& call) const {
  return node::call_deadline(call_book_, call);
}

void Transport::finish_call(uint64_t call_id) const { node::finish_call(*call_book_, call_id); }

void Transport::abort_link() {
  if (!tasks_) return;
  tasks_->aborted = true;
  if (tasks_->link) ::shutdown(tasks_->link->native_handle(), SHUT_RDWR);
  if (auto s = tasks_->outbound.lock()) s->wake.wake_all();
}

}  // namespace quorvane::node
