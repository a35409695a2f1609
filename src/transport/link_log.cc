#include "transport/link_log.h"

#include <spdlog/spdlog.h>

#include <memory>

namespace quorvane::transport {
namespace {

std::shared_ptr<spdlog::logger> make_logger(const char* name) {
  auto base = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  l->set_level(base->level());
  return l;
}

}  // namespace

spdlog::logger& link_log() {
  static const std::shared_ptr<spdlog::logger> l = make_logger("quorvane_transport");
  return *l;
}

spdlog::logger& pin_log() {
  static const std::shared_ptr<spdlog::logger> l = make_logger("quorvane_transport::spki_pin");
  return *l;
}

}  // namespace quorvane::transport
