#include "node/checkpoint/events.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace quorvane::node::checkpoint {
namespace {

struct Recorder {
  std::mutex mu;
  int active = 0;
  std::vector<Event> events;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto d = spdlog::default_logger();
    auto out = std::make_shared<spdlog::logger>("quorvane_node::checkpoint", d->sinks().begin(),
                                                d->sinks().end());
    out->set_level(d->level());
    return out;
  }();
  return *l;
}

}  // namespace

std::string Event::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

void emit(Level level, std::string text, std::vector<std::pair<std::string, std::string>> fields) {
  std::string line = text;
  for (const auto& [k, v] : fields) line += " " + k + "=" + v;
  if (level == Level::kWarn)
    log().warn("{}", line);
  else
    log().info("{}", line);
  auto& r = recorder();
  std::lock_guard g(r.mu);
  if (r.active > 0) r.events.push_back(Event{level, std::move(text), std::move(fields)});
}

EventCapture::EventCapture() {
  auto& r = recorder();
  std::lock_guard g(r.mu);
  if (r.active++ == 0) r.events.clear();
}

EventCapture::~EventCapture() {
  auto& r = recorder();
  std::lock_guard g(r.mu);
  --r.active;
}

std::vector<Event> EventCapture::events() const {
  auto& r = recorder();
  std::lock_guard g(r.mu);
  return r.events;
}

size_t EventCapture::count(std::string_view text) const {
  size_t n = 0;
  for (const auto& e : events())
    if (e.text == text) ++n;
  return n;
}

}  // namespace quorvane::node::checkpoint
