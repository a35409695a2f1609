// Structured log events of the checkpoint code: a fixed text and named
// fields, written to the "quorvane_node::checkpoint" logger as
// `text field=value ...`. Tests read back what was emitted through
// `EventCapture`.
//
//   emit(Level::kWarn, "checkpoint flush failed", {{"error", e.message()}, {"step", "7"}});
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvane::node::checkpoint {

enum class Level : uint8_t { kInfo, kWarn };

struct Event {
  Level level = Level::kInfo;
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of field `name`, or "" when the event has none.
  std::string field(std::string_view name) const;
};

void emit(Level level, std::string text, std::vector<std::pair<std::string, std::string>> fields);

// While one lives, every event of this process is also recorded here.
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;
  std::vector<Event> events() const;
  // How many recorded events carry this text.
  size_t count(std::string_view text) const;
};

}  // namespace quorvane::node::checkpoint
