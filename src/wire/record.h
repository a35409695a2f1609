// Declaring records and enumerations once, so that the binary form, the JSON
// form and the Debug form all come from the same list.
//
// A record lists its fields in declaration order:
//
//   struct LoraCfgWire {
//     uint32_t rank = 0;
//     float alpha = 0;
//     static constexpr std::string_view kName = "LoraCfgWire";
//     static constexpr auto kFields = wire::fields(
//         wire::field("rank", &LoraCfgWire::rank),
//         wire::field("alpha", &LoraCfgWire::alpha));
//   };
//
// A plain enumeration (one byte, JSON bare string) names its variants through
// an ADL function beside it; tags are the enumerators' values 0..N-1:
//
//   enum class PowerState : uint8_t { kAc, kBattery };
//   constexpr auto wire_enum(PowerState) {
//     return wire::enumeration("PowerState", wire::alt("Ac", "ac"), wire::alt("Battery", "battery"));
//   }
//
// An enumeration with data derives from std::variant of its payload records
// and names the variants the same way in `kVariants`; the variant index is the
// wire tag. Payloads with no fields are unit variants, records flagged
// kTransparent and non-record types are newtype variants, other records are
// struct variants. `.internally_tagged("kind")` selects the JSON tagging; such
// an enum also reads the array form ["kind", field values in order...].
//
// A record read from an array may stop early where every remaining field has
// a default. A record that refuses some values of its fields' types declares
// `static std::expected<void, std::string> wire_check(const T&)`, which every
// binary and JSON read runs (see codec.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <boost/pfr/tuple_size.hpp>

namespace quorvane::wire {

// Field flags.
enum : uint32_t {
  // JSON: a missing key keeps the member's default (its initialiser).
  kDefault = 1u << 0,
  // JSON: the key is left out when the value is empty (absent optional,
  // empty string or list, false); a missing key keeps the default.
  kSkipEmpty = 1u << 1,
  // Debug prints "<redacted>".
  kRedact = 1u << 2,
  // Debug prints the length or count only.
  kLenOnly = 1u << 3,
  // Not part of the JSON form (read and written in binary only).
  kBinaryOnly = 1u << 4,
  // Not part of the binary form (JSON only).
  kJsonOnly = 1u << 5,
  // Not part of the Debug form.
  kNoDebug = 1u << 6,
  // Debug prints "<name>_len: <size>" in place of the bytes.
  kDebugLenLabel = 1u << 7,
  // Debug hides the value but shows whether an optional one is there:
  // "None" when absent, "Some(<redacted>)" when present ("<redacted>" for a
  // member that is not optional).
  kRedactValue = 1u << 8,
  // JSON: a null element of a float list reads as NaN, the way the writer
  // prints a value that is not finite.
  kNullIsNaN = 1u << 9,
};

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  uint32_t flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, uint32_t flags = 0) {
  return Field<T, M>{name, member, flags};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>{f...};
}

// One variant's spellings: Debug name and JSON name.
struct Alt {
  std::string_view debug;
  std::string_view json;
};
constexpr Alt alt(std::string_view debug, std::string_view json) { return Alt{debug, json}; }

template <size_t N>
struct EnumInfo {
  std::string_view name;
  std::array<Alt, N> alts;
  // Empty: externally tagged (bare string, or a one-key object). Otherwise
  // the key that carries the variant's name inside its object.
  std::string_view tag_key{};

  constexpr EnumInfo internally_tagged(std::string_view key) const {
    EnumInfo e = *this;
    e.tag_key = key;
    return e;
  }
  constexpr size_t size() const { return N; }
};

template <class... A>
constexpr EnumInfo<sizeof...(A)> enumeration(std::string_view name, A... alts) {
  return EnumInfo<sizeof...(A)>{name, {alts...}, {}};
}

// ------------------------------------------------------------ type traits

template <class T>
concept Record = requires {
  T::kFields;
  T::kName;
};

template <class T>
concept TransparentRecord = Record<T> && requires {
  requires T::kTransparent;
};

// A record whose floats must stay finite (`static constexpr bool
// kFiniteFloats = true;`): reading it from JSON refuses a number that
// overflows its float field, even inside an enclosing record read with
// from_json. Write such records (and records holding them) with
// to_json_finite, which refuses a non-finite value instead of writing null.
template <class T>
concept FiniteFloatsRecord = Record<T> && requires {
  requires T::kFiniteFloats;
};

template <class E>
concept PlainEnum = std::is_enum_v<E> && requires(E e) { wire_enum(e); };

namespace internal {
template <class... A>
std::variant<A...>* variant_base(std::variant<A...>*);
}  // namespace internal

template <class T>
concept VariantEnum = requires {
  T::kVariants;
  internal::variant_base(static_cast<T*>(nullptr));
};

template <VariantEnum T>
using VariantBase = std::remove_pointer_t<decltype(internal::variant_base(static_cast<T*>(nullptr)))>;

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;
}

// How many data members a record keeps off every form on purpose
// (`static constexpr size_t kUnlistedMembers = N;`); zero for the rest.
template <class T>
constexpr size_t unlisted_members() {
  if constexpr (requires { T::kUnlistedMembers; }) {
    return T::kUnlistedMembers;
  } else {
    return 0;
  }
}

// How many members kFields names, each counted once (a record may list a
// member twice, for instance once more for its Debug form only).
template <class T>
constexpr size_t distinct_field_members() {
  return std::apply(
      [](const auto&... f) {
        size_t distinct = 0;
        [[maybe_unused]] size_t i = 0;
        (
            [&](const auto& fi) {
              [[maybe_unused]] size_t j = 0;
              bool seen_before = false;
              (
                  [&](const auto& fj) {
                    if constexpr (std::is_same_v<decltype(fi.member), decltype(fj.member)>) {
                      if (j < i && fi.member == fj.member) seen_before = true;
                    }
                    ++j;
                  }(f),
                  ...);
              if (!seen_before) ++distinct;
              ++i;
            }(f),
            ...);
        return distinct;
      },
      T::kFields);
}

// Whether a record's kFields names every data member it has. Only aggregates
// can be counted; a record with its own constructors is trusted as written.
template <class T>
constexpr bool lists_every_member() {
  if constexpr (std::is_aggregate_v<T>) {
    return boost::pfr::tuple_size_v<T> == distinct_field_members<T>() + unlisted_members<T>();
  } else {
    return true;
  }
}

// Instantiated by every codec of a record: a member missing from kFields
// would otherwise vanish from the wire without a word.
template <class T>
constexpr void check_member_list() {
  static_assert(lists_every_member<T>(),
                "record kFields does not name every data member: list the member, or count it "
                "in kUnlistedMembers if it stays off the wire on purpose");
}

}  // namespace quorvane::wire
