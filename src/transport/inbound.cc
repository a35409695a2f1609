#include "transport/inbound.h"

#include "transport/link_log.h"

namespace quorvane::transport {

void log_undecodable(const Undecodable& u) {
  link_log().debug("decode TrainMsg error={} bytes={}", u.error.message(), u.bytes);
}

}  // namespace quorvane::transport
