#include "transport/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/link_log.h"

namespace quorvane::transport {
namespace {

std::expected<void, std::error_code> set_int(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<int, std::error_code> get_int(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return value;
}

}  // namespace

std::expected<void, std::error_code> set_keepalive(int fd, const KeepaliveSettings& s) {
  if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, s.enabled ? 1 : 0); !r) return r;
  if (!s.enabled) return {};
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(s.idle.count())); !r)
    return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(s.interval.count())); !r) {
    return r;
  }
  return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, s.probes);
}

std::expected<KeepaliveSettings, std::error_code> read_keepalive(int fd) {
  auto on = get_int(fd, SOL_SOCKET, SO_KEEPALIVE);
  if (!on) return std::unexpected(on.error());
  auto idle = get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  if (!idle) return std::unexpected(idle.error());
  auto intvl = get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  if (!intvl) return std::unexpected(intvl.error());
  auto cnt = get_int(fd, IPPROTO_TCP, TCP_KEEPCNT);
  if (!cnt) return std::unexpected(cnt.error());
  return KeepaliveSettings{*on != 0, std::chrono::seconds{*idle}, std::chrono::seconds{*intvl},
                           *cnt};
}

bool apply_keepalive(int fd) {
  if (auto r = set_keepalive(fd, kLinkKeepalive); !r) {
    link_log().warn(
        "set TCP keepalive (non-fatal; app-layer reaper still covers slot-holders) error={}",
        r.error().message());
    return false;
  }
  return true;
}

}  // namespace quorvane::transport
