#include "transport/write_loop.h"

#include "transport/link_log.h"

namespace quorvane::transport {

void log_encode_failure(std::string_view tag, const wire::Error& error) {
  link_log().error("encode TrainMsg: frame dropped, the connection stays up frame={} error={}", tag,
                   error.message());
}

asio::awaitable<void> write_loop(std::shared_ptr<WsLink> link, std::unique_ptr<OutboundRx> queue,
                                 std::optional<RelayMeter> meter) {
  for (;;) {
    std::optional<Frame> frame = co_await queue->recv();
    if (!frame) break;
    if (meter) meter->add_frame(frame->relay_class, frame->bytes.size());
    const auto ec = co_await link->write_binary(std::move(frame->bytes));
    if (ec) break;  // the frame in hand and everything queued are lost
    queue->on_sent(*frame);
  }
  // Senders learn of the end before the closing handshake, which may wait
  // for the peer.
  queue.reset();
  co_await link->close();
}

}  // namespace quorvane::transport
