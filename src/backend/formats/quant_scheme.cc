#include "backend/formats/quant_scheme.h"

namespace quorvane::backend {

std::optional<QuantScheme> quant_scheme_from_tag(uint8_t tag) {
  if (tag > kLastQuantSchemeTag) return std::nullopt;
  return static_cast<QuantScheme>(tag);
}

std::string_view quant_scheme_name(QuantScheme s) {
  switch (s) {
    case QuantScheme::kQ2K:
      return "Q2K";
    case QuantScheme::kIq2Xxs:
      return "Iq2Xxs";
    case QuantScheme::kQ8_0:
      return "Q8_0";
    case QuantScheme::kBf16:
      return "Bf16";
  }
  return "?";
}

uint64_t quant_block_values(QuantScheme s) {
  switch (s) {
    case QuantScheme::kQ2K:
    case QuantScheme::kIq2Xxs:
      return 256;
    case QuantScheme::kQ8_0:
      return 32;
    case QuantScheme::kBf16:
      return 1;
  }
  return 1;
}

uint64_t quant_block_bytes(QuantScheme s) {
  switch (s) {
    case QuantScheme::kQ2K:
      return 84;
    case QuantScheme::kIq2Xxs:
      return 66;
    case QuantScheme::kQ8_0:
      return 34;
    case QuantScheme::kBf16:
      return 2;
  }
  return 0;
}

uint64_t quant_prefix_bytes(QuantScheme s) { return s == QuantScheme::kIq2Xxs ? 4100 : 0; }

std::optional<uint64_t> encoded_len(QuantScheme s, uint64_t n) {
  uint64_t per = quant_block_values(s);
  if (n % per != 0) return std::nullopt;
  uint64_t body = 0;
  if (__builtin_mul_overflow(n / per, quant_block_bytes(s), &body)) return std::nullopt;
  uint64_t total = 0;
  if (__builtin_add_overflow(body, quant_prefix_bytes(s), &total)) return std::nullopt;
  return total;
}

}  // namespace quorvane::backend
