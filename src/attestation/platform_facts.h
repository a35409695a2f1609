// What a node knows about its own machine for its Secure Enclave report: the
// processor brand string (classified into a chip class) and the platform
// integrity flags. The flags exist only on macOS (System Integrity
// Protection, Secure Boot, the sealed system volume); the Linux stand-in
// reports them as not established, so a Linux node never claims them.
//
//   LinuxPlatformFacts facts;            // reads /proc/cpuinfo
//   Measurement m = measure(facts);      // chip_family from the brand string
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "attestation/apple_se.h"

namespace quorvane::attestation {

struct IntegrityFlags {
  bool sip = false;
  bool secure_boot = false;
  bool ssv = false;
};

class PlatformFacts {
 public:
  virtual ~PlatformFacts() = default;
  // The processor brand string; none when the platform gives none.
  virtual std::optional<std::string> cpu_brand_string() const = 0;
  virtual IntegrityFlags integrity() const = 0;
};

// Linux: the first "model name" line of /proc/cpuinfo (or the file given);
// integrity flags all false.
class LinuxPlatformFacts final : public PlatformFacts {
 public:
  explicit LinuxPlatformFacts(std::filesystem::path cpuinfo = "/proc/cpuinfo")
      : cpuinfo_(std::move(cpuinfo)) {}
  std::optional<std::string> cpu_brand_string() const override;
  IntegrityFlags integrity() const override { return {}; }

 private:
  std::filesystem::path cpuinfo_;
};

// The report's measurement: the integrity flags and the chip class of the
// brand string (none when it does not classify).
Measurement measure(const PlatformFacts& facts);

}  // namespace quorvane::attestation
