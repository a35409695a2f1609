// Chip classes: the processor class a node reports in its attestation
// evidence. An Apple chip is a generation (M1..M4) and a variant (base, Pro,
// Max, Ultra); an NVIDIA GPU is an architecture. A class that cannot be
// determined is an absent std::optional<ChipFamily>, never a special value.
//
// JSON: {"apple": {"generation": "m3", "variant": "max"}} or
// {"nvidia": {"arch": "hopper"}}; the members are lower-case bare strings.
//
//   auto c = ChipFamily::from_apple_brand_string("Apple M3 Max");
//   // c == ChipFamily{ChipApple{ChipGeneration::kM3, ChipVariant::kMax}}
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

enum class ChipGeneration : uint8_t { kM1, kM2, kM3, kM4 };
constexpr auto wire_enum(ChipGeneration) {
  return wire::enumeration("ChipGeneration", wire::alt("M1", "m1"), wire::alt("M2", "m2"),
                           wire::alt("M3", "m3"), wire::alt("M4", "m4"));
}

enum class ChipVariant : uint8_t { kBase, kPro, kMax, kUltra };
constexpr auto wire_enum(ChipVariant) {
  return wire::enumeration("ChipVariant", wire::alt("Base", "base"), wire::alt("Pro", "pro"),
                           wire::alt("Max", "max"), wire::alt("Ultra", "ultra"));
}

enum class NvidiaArch : uint8_t { kAmpere, kAda, kHopper, kBlackwell };
constexpr auto wire_enum(NvidiaArch) {
  return wire::enumeration("NvidiaArch", wire::alt("Ampere", "ampere"), wire::alt("Ada", "ada"),
                           wire::alt("Hopper", "hopper"), wire::alt("Blackwell", "blackwell"));
}

// One word as a generation: ASCII letters are lower-cased, then the word must
// be exactly "m1".."m4". Anything else, the empty word included, gives none.
std::optional<ChipGeneration> chip_generation_from_token(std::string_view word);

struct ChipApple {
  ChipGeneration generation = ChipGeneration::kM1;
  ChipVariant variant = ChipVariant::kBase;
  static constexpr std::string_view kName = "Apple";
  static constexpr auto kFields = wire::fields(wire::field("generation", &ChipApple::generation),
                                               wire::field("variant", &ChipApple::variant));
  bool operator==(const ChipApple&) const = default;
};

struct ChipNvidia {
  NvidiaArch arch = NvidiaArch::kAmpere;
  static constexpr std::string_view kName = "Nvidia";
  static constexpr auto kFields = wire::fields(wire::field("arch", &ChipNvidia::arch));
  bool operator==(const ChipNvidia&) const = default;
};

struct ChipFamily : std::variant<ChipApple, ChipNvidia> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("ChipFamily", wire::alt("Apple", "apple"), wire::alt("Nvidia", "nvidia"));

  // Classifies a processor brand string ("Apple M2 Pro"): the first word that
  // is a generation decides it, and the word right after it the variant
  // ("pro", "max", "ultra" in any case; anything else or nothing is Base).
  // No generation word gives none. Never returns the Nvidia form.
  static std::optional<ChipFamily> from_apple_brand_string(std::string_view brand);

  bool operator==(const ChipFamily&) const = default;
};

}  // namespace quorvane::protocol
