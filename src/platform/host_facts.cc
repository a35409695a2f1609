#include "platform/host_facts.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_num(std::string_view s) {
  s = trim(s);
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of "key:" in a /proc key-value file, in kB converted to bytes.
std::optional<uint64_t> kb_field(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (l.substr(0, key.size()) != key || l.size() <= key.size() || l[key.size()] != ':') continue;
    auto rest = trim(l.substr(key.size() + 1));
    auto sp = rest.find(' ');
    auto kb = parse_num<uint64_t>(rest.substr(0, sp));
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::string cpu_brand(const HostRoots& roots) {
  auto text = read_file(fs::path(roots.proc) / "cpuinfo");
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim(l.substr(0, colon)) != "model name") continue;
    return std::string(trim(l.substr(colon + 1)));
  }
  return {};
}

uint64_t physical_memory_bytes(const HostRoots& roots) {
  auto meminfo = read_file(fs::path(roots.proc) / "meminfo");
  uint64_t total = meminfo ? kb_field(*meminfo, "MemTotal").value_or(0) : 0;
  if (total == 0) return 0;
  // cgroup v2: the line "0::/path" of /proc/self/cgroup.
  auto groups = read_file(fs::path(roots.proc) / "self" / "cgroup");
  if (!groups) return total;
  std::istringstream in(*groups);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    fs::path rel = fs::path(line.substr(3)).relative_path();
    for (;;) {
      if (auto lim = read_file(fs::path(roots.cgroup) / rel / "memory.max")) {
        if (auto v = parse_num<uint64_t>(*lim); v && *v > 0 && *v < total) total = *v;
      }
      if (rel.empty()) break;
      rel = rel.parent_path();
    }
    break;
  }
  return total;
}

uint64_t resident_bytes(const HostRoots& roots) {
  auto text = read_file(fs::path(roots.proc) / "self" / "status");
  return text ? kb_field(*text, "VmRSS").value_or(0) : 0;
}

PowerSupplyFacts power_supply(const HostRoots& roots) {
  PowerSupplyFacts f;
  std::error_code ec;
  fs::directory_iterator it(fs::path(roots.sys) / "class" / "power_supply", ec);
  if (ec) return f;
  for (const auto& e : it) {
    auto type = read_file(e.path() / "type");
    if (!type) continue;
    auto t = trim(*type);
    if (t == "Battery") {
      auto present = read_file(e.path() / "present");
      if (!present || trim(*present) != "0") f.has_battery = true;
    } else if (t == "Mains" || t == "USB") {
      if (auto online = read_file(e.path() / "online")) {
        bool on = trim(*online) == "1";
        f.mains_online = f.mains_online.value_or(false) || on;
      }
    }
  }
  return f;
}

std::optional<int64_t> hottest_thermal_zone(const HostRoots& roots) {
  std::optional<int64_t> hottest;
  std::error_code ec;
  fs::directory_iterator it(fs::path(roots.sys) / "class" / "thermal", ec);
  if (ec) return hottest;
  for (const auto& e : it) {
    if (e.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
    auto t = read_file(e.path() / "temp");
    if (!t) continue;
    if (auto v = parse_num<int64_t>(*t); v && (!hottest || *v > *hottest)) hottest = *v;
  }
  return hottest;
}

}  // namespace quorvane::platform
