// The one set of settings every WebSocket link of the system uses: size
// limits, buffer sizes, TCP keepalive and the server handshake deadline.
//
//   ws.read_message_max(kMaxMessageBytes);
//   apply_keepalive(fd);   // kLinkKeepalive
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvane::transport {

// Largest message (after joining fragments) and largest single frame.
inline constexpr size_t kMaxMessageBytes = 16u << 20;
inline constexpr size_t kMaxFrameBytes = 16u << 20;
// Bytes gathered before a write to the socket, and the size the reader's
// buffer returns to after a large message.
inline constexpr size_t kWriteBufferBytes = 128u << 10;
inline constexpr size_t kReadBufferBytes = 128u << 10;

// Default deadline of the server-side handshake.
inline constexpr std::chrono::seconds kHandshakeDeadline{30};
// How long closing a link waits for the peer's answering Close before the
// socket is dropped, so a silent peer cannot hold a writer forever.
inline constexpr std::chrono::seconds kCloseTimeout{5};

// TCP keepalive of a link's socket: a silent peer is given up about
// idle + probes * interval (80 s) after the last traffic.
struct KeepaliveSettings {
  bool enabled = false;
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
  int probes = 0;
  bool operator==(const KeepaliveSettings&) const = default;
};
inline constexpr KeepaliveSettings kLinkKeepalive{true, std::chrono::seconds{20},
                                                  std::chrono::seconds{20}, 3};

// Capacities of a coordinator connection's two lanes.
inline constexpr size_t kControlLaneFrames = 256;
inline constexpr size_t kBulkLaneFrames = 2048;
// Bytes each of those lanes may hold past its first queued frame, so one slow
// reader pins at most about 320 MiB of a coordinator, not 2048 large frames.
inline constexpr size_t kControlLaneBytes = 64u << 20;
inline constexpr size_t kBulkLaneBytes = 256u << 20;

// Bounds of a single-lane link queue (a node's or a client's link): past
// either, the link is lagging and a send hands its message back.
inline constexpr size_t kLinkQueueFrames = 4096;
inline constexpr size_t kLinkQueueBytes = 256u << 20;

}  // namespace quorvane::transport
