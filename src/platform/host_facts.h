// Facts about the host machine, read from Linux's /proc and /sys (and the
// cgroup v2 tree), for the node's host probes. Every reader takes the roots
// it reads from, so tests point them at a fixture tree; a fact that cannot
// be read comes back as its "unknown" value, never as an error.
//
//   auto brand = platform::cpu_brand();            // "AMD EPYC 7B13 64-Core Processor"
//   uint64_t mem = platform::physical_memory_bytes();  // MemTotal, or the cgroup limit if lower
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::platform {

struct HostRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string cgroup = "/sys/fs/cgroup";
};

// The first "model name" of <proc>/cpuinfo (trimmed); empty when none.
std::string cpu_brand(const HostRoots& roots = {});

// MemTotal of <proc>/meminfo in bytes, lowered to the smallest memory.max of
// this process's cgroup v2 group and its ancestors; 0 when unknown.
uint64_t physical_memory_bytes(const HostRoots& roots = {});

// This process's resident set (VmRSS of <proc>/self/status) in bytes; 0
// when unknown.
uint64_t resident_bytes(const HostRoots& roots = {});

// The power supplies under <sys>/class/power_supply: whether a battery is
// present, and whether mains power is online (nothing when no mains supply
// reports).
struct PowerSupplyFacts {
  bool has_battery = false;
  std::optional<bool> mains_online;
};
PowerSupplyFacts power_supply(const HostRoots& roots = {});

// The hottest reading of <sys>/class/thermal/thermal_zone*/temp, in
// millidegrees Celsius; nothing when no zone reads.
std::optional<int64_t> hottest_thermal_zone(const HostRoots& roots = {});

}  // namespace quorvane::platform
