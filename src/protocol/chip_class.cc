#include "protocol/chip_class.h"

#include <string>

#include "protocol/unicode_space.h"

namespace quorvane::protocol {
namespace {

std::string ascii_lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<ChipGeneration> chip_generation_from_token(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w == "m1") return ChipGeneration::kM1;
  if (w == "m2") return ChipGeneration::kM2;
  if (w == "m3") return ChipGeneration::kM3;
  if (w == "m4") return ChipGeneration::kM4;
  return std::nullopt;
}

std::optional<ChipFamily> ChipFamily::from_apple_brand_string(std::string_view brand) {
  const auto words = split_unicode_words(brand);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto generation = chip_generation_from_token(words[i]);
    if (!generation) continue;
    ChipVariant variant = ChipVariant::kBase;
    if (i + 1 < words.size()) {
      const std::string next = ascii_lower(words[i + 1]);
      if (next == "pro")
        variant = ChipVariant::kPro;
      else if (next == "max")
        variant = ChipVariant::kMax;
      else if (next == "ultra")
        variant = ChipVariant::kUltra;
    }
    return ChipFamily{ChipApple{*generation, variant}};
  }
  return std::nullopt;
}

}  // namespace quorvane::protocol
