#include "attestation/platform_facts.h"

#include <fstream>

#include "protocol/unicode_space.h"

namespace quorvane::attestation {

std::optional<std::string> LinuxPlatformFacts::cpu_brand_string() const {
  std::ifstream in(cpuinfo_);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (protocol::trim_unicode_space(std::string_view(line).substr(0, colon)) != "model name") {
      continue;
    }
    return std::string(protocol::trim_unicode_space(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

Measurement measure(const PlatformFacts& facts) {
  const IntegrityFlags flags = facts.integrity();
  Measurement m{flags.sip, flags.secure_boot, flags.ssv, std::nullopt};
  if (auto brand = facts.cpu_brand_string()) {
    m.chip_family = protocol::ChipFamily::from_apple_brand_string(*brand);
  }
  return m;
}

}  // namespace quorvane::attestation
