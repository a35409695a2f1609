#include "backend/core/precision_schedule.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::backend {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

std::optional<SchedulePrec> prec_from(std::string_view s) {
  if (s == "f32") return SchedulePrec::kF32;
  if (s == "bf16") return SchedulePrec::kBf16;
  if (s == "int8") return SchedulePrec::kInt8;
  if (s == "int4") return SchedulePrec::kInt4;
  return std::nullopt;
}

// An unsigned 64-bit decimal with an optional leading "+".
std::expected<uint64_t, std::string> layer_index(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t v = 0;
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    ok = ec == std::errc() && ptr == digits.data() + digits.size();
  }
  if (!ok) return std::unexpected(fmt::format("`{}` is not a layer index", s));
  return v;
}

// "P%" with P a decimal number in 0..=100.
std::expected<double, std::string> percentage(std::string_view side) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("`{}` is not a percentage in 0%..=100%", side));
  };
  if (side.empty() || side.back() != '%') return refuse();
  std::string_view num = side.substr(0, side.size() - 1);
  if (!num.empty() && num.front() == '+') {
    num.remove_prefix(1);
    if (!num.empty() && (num.front() == '-' || num.front() == '+')) return refuse();
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) return refuse();
  if (!(v >= 0.0 && v <= 100.0)) return refuse();
  return v;
}

std::expected<Selector, std::string> parse_selector(std::string_view sel) {
  if (sel.find('%') != std::string_view::npos) {
    const size_t dash = sel.find('-');
    if (dash == std::string_view::npos) {
      return std::unexpected(fmt::format("fractional selector `{}` must be `P%-Q%`", sel));
    }
    auto lo = percentage(sel.substr(0, dash));
    if (!lo) return std::unexpected(lo.error());
    auto hi = percentage(sel.substr(dash + 1));
    if (!hi) return std::unexpected(hi.error());
    if (*lo >= *hi) {
      return std::unexpected(
          fmt::format("fractional selector `{}` is empty ({}% >= {}%); it is half-open [lo, hi)",
                      sel, *lo, *hi));
    }
    return Selector{Selector::Fraction{*lo, *hi}};
  }
  const size_t dash = sel.find('-');
  if (dash == std::string_view::npos) {
    auto n = layer_index(sel);
    if (!n) return std::unexpected(n.error());
    return Selector{Selector::Range{*n, *n}};
  }
  if (dash + 1 == sel.size()) {
    auto n = layer_index(sel.substr(0, dash));
    if (!n) return std::unexpected(n.error());
    return Selector{Selector::From{*n}};
  }
  auto lo = layer_index(sel.substr(0, dash));
  if (!lo) return std::unexpected(lo.error());
  auto hi = layer_index(sel.substr(dash + 1));
  if (!hi) return std::unexpected(hi.error());
  if (*hi < *lo) {
    return std::unexpected(fmt::format("range `{}` runs backwards ({} > {})", sel, *lo, *hi));
  }
  return Selector{Selector::Range{*lo, *hi}};
}

uint64_t floor_sat(double v) {
  const double f = std::floor(v);
  if (!(f > 0)) return 0;
  if (f >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

}  // namespace

std::string_view to_string(SchedulePrec p) {
  switch (p) {
    case SchedulePrec::kF32:
      return "f32";
    case SchedulePrec::kBf16:
      return "bf16";
    case SchedulePrec::kInt8:
      return "int8";
    case SchedulePrec::kInt4:
      return "int4";
  }
  return "";
}

std::string Selector::render() const {
  if (const auto* f = std::get_if<From>(&value)) return fmt::format("{}-", f->n);
  if (const auto* r = std::get_if<Range>(&value)) {
    return r->lo == r->hi ? fmt::format("{}", r->lo) : fmt::format("{}-{}", r->lo, r->hi);
  }
  const auto& q = std::get<Fraction>(value);
  return fmt::format("{}%-{}%", q.lo, q.hi);
}

std::expected<Schedule, std::string> Schedule::parse(std::string_view text) {
  Schedule s;
  s.source = std::string(text);
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view raw = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view piece = trim(raw);
    if (piece.empty()) {
      return std::unexpected(fmt::format(
          "empty entry in `{}` — entries are `<selector>:<precision>`, comma-separated", text));
    }
    const size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(
          fmt::format("entry `{}` has no `:` — expected `<selector>:<precision>`", piece));
    }
    const std::string_view after = piece.substr(colon + 1);
    const auto prec = prec_from(trim(after));
    if (!prec) {
      return std::unexpected(fmt::format(
          "entry `{}`: `{}` is not a precision (want one of f32, bf16, int8, int4)", piece, after));
    }
    const std::string_view sel = trim(piece.substr(0, colon));
    if (sel == "*") {
      if (s.default_prec) {
        return std::unexpected(fmt::format("`{}` sets the `*` default more than once", text));
      }
      s.default_prec = *prec;
    } else {
      auto selector = parse_selector(sel);
      if (!selector) return std::unexpected(fmt::format("entry `{}`: {}", piece, selector.error()));
      s.entries.push_back(Entry{*selector, *prec});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return s;
}

std::expected<std::vector<SchedulePrec>, std::string> Schedule::resolve(
    uint64_t layers, SchedulePrec fallback) const {
  if (layers == 0) return std::unexpected(fmt::format("`{}` applied to a 0-layer model", source));
  const uint64_t n = layers;
  std::vector<SchedulePrec> prec(n, default_prec.value_or(fallback));
  std::vector<const Entry*> owner(n, nullptr);
  for (const Entry& e : entries) {
    uint64_t u = 0;
    uint64_t v = 0;
    if (const auto* f = std::get_if<Selector::From>(&e.selector.value)) {
      u = std::min(f->n, n);
      v = n;
    } else if (const auto* r = std::get_if<Selector::Range>(&e.selector.value)) {
      u = std::min(r->lo, n);
      v = std::max(u, std::min(r->hi + 1, n));  // hi + 1 wraps to 0 at the top
    } else {
      const auto& q = std::get<Selector::Fraction>(e.selector.value);
      const double nd = static_cast<double>(n);
      u = std::min(n, floor_sat(nd * q.lo / 100.0));
      v = std::max(u, std::min(n, floor_sat(nd * q.hi / 100.0)));
    }
    if (u >= v) {
      return std::unexpected(fmt::format(
          "`{}`: rule `{}` selects no layer in a {}-layer model — that rule would silently do "
          "nothing. Use the fractional form (e.g. `75%-100%:{}`) for a rule meant to transfer "
          "between depths.",
          source, e.selector.render(), n, to_string(e.prec)));
    }
    for (uint64_t i = u; i < v; ++i) {
      if (owner[i] != nullptr) {
        return std::unexpected(fmt::format("`{}`: layer {} is claimed by both `{}` and `{}`",
                                           source, i, owner[i]->selector.render(),
                                           e.selector.render()));
      }
      owner[i] = &e;
      prec[i] = e.prec;
    }
  }
  return prec;
}

}  // namespace quorvane::backend
