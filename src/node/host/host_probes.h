// The host facts a node reports and the rule that turns memory figures into
// serving budgets. The Linux facts come from platform/host_facts.h; the
// names and tiers keep the shapes the coordinator knows (a chip name, an
// Apple silicon tier, a power state, a form factor).
//
//   std::string chip = detect_chip();               // "AMD EPYC 7B13" or "Unknown (x86_64)"
//   auto b = serving_budgets_from(64_GiB, 48_GiB, 48_GiB, false);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_facts.h"
#include "protocol/chip_class.h"
#include "protocol/join_offer.h"
#include "protocol/vocab.h"

namespace quorvane::node {

// The host's chip name: the CPU brand string, or "Unknown (<arch>)".
std::string detect_chip(const platform::HostRoots& roots = {});

// The Apple silicon tier a chip name names, or nothing.
std::optional<protocol::ChipVariant> apple_silicon_tier(std::string_view chip);

// Memory bandwidth (GB/s) and compute (TFLOPS, when stated) of a tier.
struct TierFigures {
  float memory_bandwidth_gbps = 100;
  std::optional<float> compute_tflops;
};
TierFigures tier_figures(std::optional<protocol::ChipVariant> tier);

// The memory setting in GiB checked against the physical memory (0 when
// unknown); with the check off it passes unchanged.
std::expected<uint64_t, std::string> checked_free_mem_gb(uint64_t setting_gb,
                                                         uint64_t physical_bytes, bool check);

struct ServingBudgetsResult {
  protocol::ServingBudgets budgets;
  uint64_t working_set_bytes = 0;
  uint64_t physical_bytes = 0;
  uint64_t reserve_bytes = 0;
};
// Nothing when the physical memory or the working set is unknown (0); an
// error when nothing is left for serving.
std::expected<std::optional<ServingBudgetsResult>, std::string> serving_budgets_from(
    uint64_t physical_bytes, uint64_t working_set_bytes, uint64_t offered_bytes, bool dedicated);

// Physical memory in bytes (the cgroup limit when lower); 0 when unknown.
uint64_t total_ram_bytes();
// This process's resident memory in bytes; 0 when unknown.
uint64_t heartbeat_mem_bytes();

// The kernel capability names a backend advertises, sorted and distinct.
std::vector<std::string> advertised_kernel_capabilities(protocol::Backend backend);

struct Reliability {
  protocol::PowerState power = protocol::PowerState::kAc;
  bool prevents_idle_sleep = false;
  protocol::FormFactor form_factor = protocol::FormFactor::kServer;
};
// QUORVANE_POWER, QUORVANE_FORM_FACTOR and QUORVANE_PREVENTS_IDLE_SLEEP
// override the probes; the power supplies decide the rest (a battery makes
// a laptop, none a server). `idle_inhibited` is the idle-sleep probe.
Reliability detect_reliability(const platform::HostRoots& roots = {}, bool idle_inhibited = false);

// The value of an environment variable, or nothing when it is not set or
// not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quorvane::node
