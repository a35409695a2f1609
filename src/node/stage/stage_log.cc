#include "node/stage/stage_log.h"

#include <spdlog/spdlog.h>

#include <memory>

namespace quorvane::node {

spdlog::logger& stage_log() {
  static const std::shared_ptr<spdlog::logger> l = [] {
    auto base = spdlog::default_logger();
    auto out = std::make_shared<spdlog::logger>("quorvane_node::stage", base->sinks().begin(),
                                                base->sinks().end());
    out->set_level(base->level());
    return out;
  }();
  return *l;
}

}  // namespace quorvane::node
