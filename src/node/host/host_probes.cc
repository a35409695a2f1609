#include "node/host/host_probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "protocol/governance.h"
#include "protocol/model_ref.h"

namespace quorvane::node {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_ascii(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string detect_chip(const platform::HostRoots& roots) {
  std::string brand = trim_ascii(platform::cpu_brand(roots));
  if (!brand.empty()) return brand;
#if defined(__x86_64__)
  return "Unknown (x86_64)";
#elif defined(__aarch64__)
  return "Unknown (aarch64)";
#else
  return "Unknown (unknown)";
#endif
}

std::optional<protocol::ChipVariant> apple_silicon_tier(std::string_view chip) {
  using V = protocol::ChipVariant;
  std::string s = lower_ascii(chip);
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  if (!has("apple") && !has("m1") && !has("m2") && !has("m3") && !has("m4")) return std::nullopt;
  if (has("ultra")) return V::kUltra;
  if (has("max")) return V::kMax;
  if (has("pro")) return V::kPro;
  for (std::string_view g : {"m1", "m2", "m3", "m4"}) {
    if (has(std::string(" ") + std::string(g))) return V::kBase;
  }
  for (std::string_view g : {"m1", "m2", "m3", "m4"}) {
    if (s.ends_with(g)) return V::kBase;
  }
  return std::nullopt;
}

TierFigures tier_figures(std::optional<protocol::ChipVariant> tier) {
  using V = protocol::ChipVariant;
  if (!tier) return {100, std::nullopt};
  switch (*tier) {
    case V::kBase:
      return {100, 3.5f};
    case V::kPro:
      return {200, 8};
    case V::kMax:
      return {400, 16};
    case V::kUltra:
      return {800, 32};
  }
  return {100, std::nullopt};
}

std::expected<uint64_t, std::string> checked_free_mem_gb(uint64_t setting_gb,
                                                         uint64_t physical_bytes, bool check) {
  if (!check) return setting_gb;
  if (setting_gb == 0 && physical_bytes == 0) {
    return std::unexpected("the memory setting is 0 GiB, but it must be at least 1 GiB");
  }
  if (physical_bytes == 0) return setting_gb;
  uint64_t physical_gb = physical_bytes / kGiB;
  if (setting_gb == 0 || setting_gb > physical_gb) {
    return std::unexpected(fmt::format(
        "the memory setting is {} GiB, but it must be between 1 GiB and this Mac's {} GiB of "
        "physical memory",
        setting_gb, physical_gb));
  }
  return setting_gb;
}

std::expected<std::optional<ServingBudgetsResult>, std::string> serving_budgets_from(
    uint64_t physical_bytes, uint64_t working_set_bytes, uint64_t offered_bytes, bool dedicated) {
  if (physical_bytes == 0 || working_set_bytes == 0) return std::nullopt;
  uint64_t reserve = std::clamp<uint64_t>(physical_bytes / 3, 4 * kGiB, 12'000'000'000);
  uint64_t usable;
  if (dedicated) {
    usable = physical_bytes;
    reserve = 0;
  } else {
    usable = physical_bytes > reserve ? physical_bytes - reserve : 0;
  }
  uint64_t total = std::min(usable, offered_bytes);
  // working set × 9 ÷ 10 without overflow.
  uint64_t nine_tenths = working_set_bytes / 10 * 9 + working_set_bytes % 10 * 9 / 10;
  uint64_t device = std::min(total, nine_tenths);
  if (device == 0) {
    return std::unexpected(fmt::format(
        "no memory is left for serving: this Mac has {} B of physical memory, {} B of it kept for "
        "its owner, and a memory setting of {} B",
        physical_bytes, reserve, offered_bytes));
  }
  return ServingBudgetsResult{protocol::ServingBudgets{device, total}, working_set_bytes,
                              physical_bytes, reserve};
}

uint64_t total_ram_bytes() { return platform::physical_memory_bytes(); }
uint64_t heartbeat_mem_bytes() { return platform::resident_bytes(); }

std::vector<std::string> advertised_kernel_capabilities(protocol::Backend backend) {
  std::vector<std::string> caps = protocol::baseline_kernels();
  if (backend == protocol::Backend::kMlx) {
    for (const char* c : {"backend:mlx", "backend:metal", "precision:bf16", "precision:fp16",
                          "graph:metal_capture", "loss:chunked_cross_entropy",
                          "loss:fused_cross_entropy", "adapter:lora", "adapter:qlora"}) {
      caps.emplace_back(c);
    }
  } else if (backend == protocol::Backend::kCuda) {
    for (const char* c :
         {"backend:cuda", "precision:fp32", "kernel:linear", "kernel:rmsnorm", "kernel:attention",
          "flash_attention", "relu_squared", "kernel:swiglu", "kernel:moe"}) {
      caps.emplace_back(c);
    }
  }
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
  return caps;
}

Reliability detect_reliability(const platform::HostRoots& roots, bool idle_inhibited) {
  std::optional<protocol::PowerState> power;
  if (auto v = env_text("QUORVANE_POWER")) {
    auto w = lower_ascii(trim_ascii(*v));
    if (w == "battery") power = protocol::PowerState::kBattery;
    if (w == "ac") power = protocol::PowerState::kAc;
  }
  std::optional<protocol::FormFactor> form;
  if (auto v = env_text("QUORVANE_FORM_FACTOR")) {
    auto w = lower_ascii(trim_ascii(*v));
    if (w == "laptop") form = protocol::FormFactor::kLaptop;
    if (w == "desktop") form = protocol::FormFactor::kDesktop;
    if (w == "server") form = protocol::FormFactor::kServer;
  }
  std::optional<bool> prevents;
  if (auto v = env_text("QUORVANE_PREVENTS_IDLE_SLEEP")) {
    auto w = lower_ascii(trim_ascii(*v));
    prevents = w == "true" || w == "yes" || w == "1";
  }
  auto supply = platform::power_supply(roots);
  Reliability r;
  if (power) {
    r.power = *power;
  } else if (supply.mains_online) {
    r.power = *supply.mains_online ? protocol::PowerState::kAc : protocol::PowerState::kBattery;
  } else {
    r.power = supply.has_battery ? protocol::PowerState::kBattery : protocol::PowerState::kAc;
  }
  r.prevents_idle_sleep = prevents.value_or(idle_inhibited);
  r.form_factor = form.value_or(supply.has_battery ? protocol::FormFactor::kLaptop
                                                   : protocol::FormFactor::kServer);
  return r;
}

}  // namespace quorvane::node
