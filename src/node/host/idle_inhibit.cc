#include "node/host/idle_inhibit.h"

#include <systemd/sd-bus.h>

#include <string_view>

namespace quorvane::node {

namespace {

// "idle", "sleep" among the colon-separated words of `what`.
bool holds_sleep_off(std::string_view what) {
  for (;;) {
    auto c = what.find(':');
    auto w = what.substr(0, c);
    if (w == "idle" || w == "sleep") return true;
    if (c == std::string_view::npos) return false;
    what.remove_prefix(c + 1);
  }
}

}  // namespace

bool idle_sleep_inhibited(const std::optional<std::string>& bus_address) {
  sd_bus* bus = nullptr;
  int r;
  if (bus_address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, bus_address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  } else {
    r = sd_bus_open_system(&bus);
  }
  bool held = false;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
  }
  if (r >= 0) r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
  while (r > 0 && !held) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    uint32_t uid = 0, pid = 0;
    r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r > 0 && what && mode && std::string_view(mode) == "block" && holds_sleep_off(what)) {
      held = true;
    }
  }
  sd_bus_error_free(&error);
  if (reply) sd_bus_message_unref(reply);
  if (bus) sd_bus_flush_close_unref(bus);
  return held;
}

}  // namespace quorvane::node
