// Precision schedules: per-layer weight precision chosen by the operator in
// `QUORVANE_INFER_QUANT_SCHEDULE` and `QUORVANE_MOE_EXPERT_QUANT_SCHEDULE`.
// A schedule is a comma-separated list of `<selector>:<precision>` rules; a
// selector names layers by index (3), closed range (0-3), open range (4-),
// fraction of the depth (75%-100%, half-open) or `*` (the default).
//
//   auto s = Schedule::parse("*:int4, 75%-100%:bf16");
//   auto per_layer = s->resolve(8, SchedulePrec::kInt4);  // int4 x 6, bf16 x 2
//
// A rule that selects no layer, and two rules that claim one layer, are
// refused at resolve time with messages that say why.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::backend {

enum class SchedulePrec : uint8_t { kF32 = 0, kBf16 = 1, kInt8 = 2, kInt4 = 3 };

// "f32", "bf16", "int8", "int4".
std::string_view to_string(SchedulePrec p);

struct Selector {
  struct From {  // n-
    uint64_t n = 0;
  };
  struct Range {  // lo-hi, or n alone
    uint64_t lo = 0;
    uint64_t hi = 0;
  };
  struct Fraction {  // lo%-hi%, half-open
    double lo = 0;
    double hi = 0;
  };
  std::variant<From, Range, Fraction> value;

  // The written form: "4-", "3", "0-3", "75%-100%".
  std::string render() const;
};

struct Schedule {
  struct Entry {
    Selector selector;
    SchedulePrec prec = SchedulePrec::kF32;
  };
  std::vector<Entry> entries;
  std::string source;
  std::optional<SchedulePrec> default_prec;  // the `*` rule

  // The schedule, or the complete refusal text shown to the operator.
  static std::expected<Schedule, std::string> parse(std::string_view text);
  // One precision per layer; layers no rule sets take the `*` default, else
  // `fallback`.
  std::expected<std::vector<SchedulePrec>, std::string> resolve(uint64_t layers,
                                                                SchedulePrec fallback) const;
};

}  // namespace quorvane::backend
