// Codec<T>: how one type is written and read in the three forms. The
// standard types, records, transparent records, plain enums and variant enums
// are handled here; a type with a special form (identifiers, keys) provides
// its own specialisation with the same static members:
//
//   template <class S> static void write(S& sink, const T& v);  // Sizer or BufWriter
//   static bool read(Reader& r, T& v);
//   static void write_json(JsonWriter& w, const T& v);
//   static bool read_json(JsonReader& r, T& v);
//   static void debug(DebugWriter& d, const T& v);
//   static constexpr std::string_view kExpected;  // for "invalid type" texts
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "wire/binary.h"
#include "wire/debug.h"
#include "wire/json.h"
#include "wire/record.h"

namespace quorvane::wire {

template <class T>
struct Codec;

// Whether a value counts as empty for kSkipEmpty.
template <class T>
bool is_empty(const T& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v == T{};
  }
}

namespace internal {

std::string debug_number(uint64_t v);
std::string debug_number(int64_t v);
std::string debug_f32(float v);
std::string debug_f64(double v);
bool json_uint(JsonReader& r, uint64_t& out, uint64_t max, std::string_view expected);
bool json_int(JsonReader& r, int64_t& out, int64_t min, int64_t max, std::string_view expected);
bool json_float(JsonReader& r, double& out, std::string_view expected);
// Refuses a number that does not fit the float type in finite-only mode.
bool non_finite_read(JsonReader& r, double value, std::string_view expected);
bool json_bytes(JsonReader& r, std::vector<uint8_t>& out);
void debug_bytes(DebugWriter& d, const uint8_t* p, size_t n);
// Refuses a JSON array of the wrong length for fixed-size forms.
bool fixed_length_error(JsonReader& r, size_t found, std::string_view expected);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace internal

// ------------------------------------------------------------ scalars

template <internal::Integer T>
struct Codec<T> {
  static constexpr std::string_view kExpected = internal::int_name<T>();
  template <class S>
  static void write(S& s, T v) {
    if constexpr (sizeof(T) == 1) s.u8(static_cast<uint8_t>(v));
    else if constexpr (sizeof(T) == 2) s.u16(static_cast<uint16_t>(v));
    else if constexpr (sizeof(T) == 4) s.u32(static_cast<uint32_t>(v));
    else s.u64(static_cast<uint64_t>(v));
  }
  static bool read(Reader& r, T& v) { return r.raw(&v, sizeof(T)); }
  static void write_json(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
  static bool read_json(JsonReader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (!internal::json_int(r, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              kExpected))
        return false;
      v = static_cast<T>(x);
    } else {
      uint64_t x;
      if (!internal::json_uint(r, x, std::numeric_limits<T>::max(), kExpected)) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
  static void debug(DebugWriter& d, T v) {
    if constexpr (std::is_signed_v<T>) d.text(internal::debug_number(static_cast<int64_t>(v)));
    else d.text(internal::debug_number(static_cast<uint64_t>(v)));
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  template <class S>
  static void write(S& s, bool v) {
    s.u8(v ? 1 : 0);
  }
  static bool read(Reader& r, bool& v) { return r.boolean(v); }
  static void write_json(JsonWriter& w, bool v) { w.boolean(v); }
  static bool read_json(JsonReader& r, bool& v) { return r.boolean(v); }
  static void debug(DebugWriter& d, bool v) { d.text(v ? "true" : "false"); }
};

template <>
struct Codec<float> {
  static constexpr std::string_view kExpected = "f32";
  template <class S>
  static void write(S& s, float v) {
    s.f32(v);
  }
  static bool read(Reader& r, float& v) { return r.f32(v); }
  static void write_json(JsonWriter& w, float v) { w.f32(v); }
  static bool read_json(JsonReader& r, float& v) {
    double d;
    if (!internal::json_float(r, d, kExpected)) return false;
    v = static_cast<float>(d);
    if (r.finite_only() && !std::isfinite(v)) return internal::non_finite_read(r, d, kExpected);
    return true;
  }
  static void debug(DebugWriter& d, float v) { d.text(internal::debug_f32(v)); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kExpected = "f64";
  template <class S>
  static void write(S& s, double v) {
    s.f64(v);
  }
  static bool read(Reader& r, double& v) { return r.f64(v); }
  static void write_json(JsonWriter& w, double v) { w.f64(v); }
  static bool read_json(JsonReader& r, double& v) { return internal::json_float(r, v, kExpected); }
  static void debug(DebugWriter& d, double v) { d.text(internal::debug_f64(v)); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kExpected = "a string";
  template <class S>
  static void write(S& s, const std::string& v) {
    s.len(v.size());
    s.raw(v.data(), v.size());
  }
  static bool read(Reader& r, std::string& v) { return r.string(v); }
  static void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool read_json(JsonReader& r, std::string& v) { return r.string(v); }
  static void debug(DebugWriter& d, const std::string& v) { d.quoted(v); }
};

// Byte strings: a 32-bit length and the bytes; JSON an array of numbers
// 0-255 (a JSON string is also read, as its UTF-8 bytes).
template <>
struct Codec<std::vector<uint8_t>> {
  static constexpr std::string_view kExpected = "a byte array";
  template <class S>
  static void write(S& s, const std::vector<uint8_t>& v) {
    s.len(v.size());
    s.raw(v.data(), v.size());
  }
  static bool read(Reader& r, std::vector<uint8_t>& v) {
    uint32_t n;
    if (!r.len(n)) return false;
    // The bytes are all present before anything is allocated for them.
    const uint8_t* p = r.view(n);
    if (!p) return false;
    v.assign(p, p + n);
    return true;
  }
  static void write_json(JsonWriter& w, const std::vector<uint8_t>& v) {
    w.begin_array();
    for (uint8_t b : v) w.u64(b);
    w.end_array();
  }
  static bool read_json(JsonReader& r, std::vector<uint8_t>& v) { return internal::json_bytes(r, v); }
  static void debug(DebugWriter& d, const std::vector<uint8_t>& v) {
    internal::debug_bytes(d, v.data(), v.size());
  }
};

// Fixed-size arrays: no length in the binary form; JSON an array of N.
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr std::string_view kExpected = "an array";
  template <class S>
  static void write(S& s, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      s.raw(v.data(), N);
    } else {
      for (const T& e : v) Codec<T>::write(s, e);
    }
  }
  static bool read(Reader& r, std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      return r.raw(v.data(), N);
    } else {
      for (T& e : v) {
        if (!Codec<T>::read(r, e)) return false;
      }
      return true;
    }
  }
  static void write_json(JsonWriter& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write_json(w, e);
    w.end_array();
  }
  static bool read_json(JsonReader& r, std::array<T, N>& v) {
    if (r.peek() != JsonType::kArray) return r.invalid_type(expected_text());
    if (!r.begin_array()) return false;
    size_t i = 0;
    bool more;
    while (r.next_element(more) && more) {
      if (i >= N) {
        if (!r.skip_value()) return false;
        ++i;
        continue;
      }
      r.push_index(i);
      if (!Codec<T>::read_json(r, v[i])) return false;
      r.pop_path();
      ++i;
    }
    if (r.failed()) return false;
    if (i != N) return internal::fixed_length_error(r, i, expected_text());
    return true;
  }
  static void debug(DebugWriter& d, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      internal::debug_bytes(d, v.data(), N);
    } else {
      d.begin_list();
      for (const T& e : v) {
        d.item();
        Codec<T>::debug(d, e);
      }
      d.end();
    }
  }

 private:
  static std::string expected_text() { return "an array of length " + std::to_string(N); }
};

// Sequences: a 32-bit count and the elements; JSON an array.
template <class T>
  requires(!std::is_same_v<T, uint8_t> && !std::is_same_v<T, bool>)
struct Codec<std::vector<T>> {
  static constexpr std::string_view kExpected = "a sequence";
  template <class S>
  static void write(S& s, const std::vector<T>& v) {
    s.len(v.size());
    for (const T& e : v) Codec<T>::write(s, e);
  }
  static bool read(Reader& r, std::vector<T>& v) {
    uint32_t n;
    if (!r.len(n)) return false;
    v.clear();
    // Never trust the declared count for more than kMaxReserveBytes.
    v.reserve(std::min<size_t>(n, std::max<size_t>(1, kMaxReserveBytes / sizeof(T))));
    for (uint32_t i = 0; i < n; ++i) {
      v.emplace_back();
      if (!Codec<T>::read(r, v.back())) return false;
    }
    return true;
  }
  static void write_json(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write_json(w, e);
    w.end_array();
  }
  static bool read_json(JsonReader& r, std::vector<T>& v) {
    if (r.peek() != JsonType::kArray) return r.invalid_type(kExpected);
    if (!r.begin_array()) return false;
    v.clear();
    bool more;
    size_t i = 0;
    while (r.next_element(more) && more) {
      r.push_index(i++);
      v.emplace_back();
      if (!Codec<T>::read_json(r, v.back())) return false;
      r.pop_path();
    }
    return !r.failed();
  }
  static void debug(DebugWriter& d, const std::vector<T>& v) {
    d.begin_list();
    for (const T& e : v) {
      d.item();
      Codec<T>::debug(d, e);
    }
    d.end();
  }
};

// Lists of flags: a 32-bit count and one byte 0 or 1 per flag; JSON an
// array of booleans. (std::vector<bool> hands out proxies, not bool&.)
template <>
struct Codec<std::vector<bool>> {
  static constexpr std::string_view kExpected = "a sequence";
  template <class S>
  static void write(S& s, const std::vector<bool>& v) {
    s.len(v.size());
    for (bool e : v) s.u8(e ? 1 : 0);
  }
  static bool read(Reader& r, std::vector<bool>& v) {
    uint32_t n;
    if (!r.len(n)) return false;
    v.clear();
    v.reserve(std::min<size_t>(n, kMaxReserveBytes));
    for (uint32_t i = 0; i < n; ++i) {
      bool e;
      if (!r.boolean(e)) return false;
      v.push_back(e);
    }
    return true;
  }
  static void write_json(JsonWriter& w, const std::vector<bool>& v) {
    w.begin_array();
    for (bool e : v) w.boolean(e);
    w.end_array();
  }
  static bool read_json(JsonReader& r, std::vector<bool>& v) {
    if (r.peek() != JsonType::kArray) return r.invalid_type(kExpected);
    if (!r.begin_array()) return false;
    v.clear();
    bool more;
    size_t i = 0;
    while (r.next_element(more) && more) {
      r.push_index(i++);
      bool e;
      if (!r.boolean(e)) return false;
      r.pop_path();
      v.push_back(e);
    }
    return !r.failed();
  }
  static void debug(DebugWriter& d, const std::vector<bool>& v) {
    d.begin_list();
    for (bool e : v) {
      d.item();
      d.text(e ? "true" : "false");
    }
    d.end();
  }
};

// Optional values: one byte 0 or 1, then the value; JSON null when absent.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kExpected = "option";
  template <class S>
  static void write(S& s, const std::optional<T>& v) {
    s.u8(v ? 1 : 0);
    if (v) Codec<T>::write(s, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    bool present;
    if (!r.option(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read(r, *v);
  }
  static void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) Codec<T>::write_json(w, *v);
    else w.null();
  }
  static bool read_json(JsonReader& r, std::optional<T>& v) {
    if (r.peek() == JsonType::kNull) {
      v.reset();
      return r.null();
    }
    v.emplace();
    return Codec<T>::read_json(r, *v);
  }
  static void debug(DebugWriter& d, const std::optional<T>& v) {
    if (!v) {
      d.text("None");
      return;
    }
    d.begin_tuple("Some");
    d.item();
    Codec<T>::debug(d, *v);
    d.end();
  }
};

// Map keys in JSON are strings; integer keys are written as decimal text.
template <class K>
struct JsonKey {
  static std::string to_text(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      return k;
    } else if constexpr (internal::Integer<K>) {
      return std::to_string(k);
    } else {
      // Types whose JSON form is a string (identifiers) use that string.
      JsonWriter w;
      Codec<K>::write_json(w, k);
      JsonReader r(w.out());
      std::string s;
      r.string(s);
      return s;
    }
  }
  static bool from_text(JsonReader& r, const std::string& text, K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      k = text;
      return true;
    } else {
      std::string quoted;
      if constexpr (internal::Integer<K>) {
        quoted = text;
      } else {
        append_json_string(quoted, text);
      }
      JsonReader inner(quoted);
      if (!Codec<K>::read_json(inner, k) || !inner.finish()) {
        return r.fail(ErrorKind::kInvalidValue,
                      msg::invalid_value("map key `" + text + "`", Codec<K>::kExpected));
      }
      return true;
    }
  }
};

// Maps: a 32-bit count and the entries in key order; JSON an object.
template <class K, class V, class C>
struct Codec<std::map<K, V, C>> {
  static constexpr std::string_view kExpected = "a map";
  using M = std::map<K, V, C>;
  template <class S>
  static void write(S& s, const M& m) {
    s.len(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::write(s, k);
      Codec<V>::write(s, v);
    }
  }
  static bool read(Reader& r, M& m) {
    uint32_t n;
    if (!r.len(n)) return false;
    m.clear();
    for (uint32_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!Codec<K>::read(r, k) || !Codec<V>::read(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
  static void write_json(JsonWriter& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(JsonKey<K>::to_text(k));
      Codec<V>::write_json(w, v);
    }
    w.end_object();
  }
  static bool read_json(JsonReader& r, M& m) {
    if (r.peek() != JsonType::kObject) return r.invalid_type(kExpected);
    if (!r.begin_object()) return false;
    m.clear();
    std::string key;
    bool more;
    while (r.next_key(key, more) && more) {
      K k{};
      if (!JsonKey<K>::from_text(r, key, k)) return false;
      V v{};
      r.push_key(key);
      if (!Codec<V>::read_json(r, v)) return false;
      r.pop_path();
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return !r.failed();
  }
  static void debug(DebugWriter& d, const M& m) {
    d.begin_map();
    for (const auto& [k, v] : m) {
      d.item();
      Codec<K>::debug(d, k);
      d.map_value();
      Codec<V>::debug(d, v);
    }
    d.end();
  }
};

// Tuples and pairs: the elements in order; JSON a fixed-length array.
template <class... E>
struct Codec<std::tuple<E...>> {
  static constexpr std::string_view kExpected = "a tuple";
  using T = std::tuple<E...>;
  template <class S>
  static void write(S& s, const T& v) {
    std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::write(s, e), ...); },
               v);
  }
  static bool read(Reader& r, T& v) {
    return std::apply(
        [&](auto&... e) { return (Codec<std::remove_cvref_t<decltype(e)>>::read(r, e) && ...); },
        v);
  }
  static void write_json(JsonWriter& w, const T& v) {
    w.begin_array();
    std::apply(
        [&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::write_json(w, e), ...); },
        v);
    w.end_array();
  }
  static bool read_json(JsonReader& r, T& v) {
    if (r.peek() != JsonType::kArray) return r.invalid_type(expected_text());
    if (!r.begin_array()) return false;
    size_t i = 0;
    bool ok = std::apply(
        [&](auto&... e) {
          auto one = [&](auto& x) {
            bool more;
            if (!r.next_element(more)) return false;
            if (!more) return internal::fixed_length_error(r, i, expected_text());
            r.push_index(i++);
            if (!Codec<std::remove_cvref_t<decltype(x)>>::read_json(r, x)) return false;
            r.pop_path();
            return true;
          };
          return (one(e) && ...);
        },
        v);
    if (!ok) return false;
    bool more;
    if (!r.next_element(more)) return false;
    if (more) return internal::fixed_length_error(r, i + 1, expected_text());
    return true;
  }
  static void debug(DebugWriter& d, const T& v) {
    d.begin_tuple("");
    std::apply(
        [&](const auto&... e) {
          ((d.item(), Codec<std::remove_cvref_t<decltype(e)>>::debug(d, e)), ...);
        },
        v);
    d.end();
  }

 private:
  static std::string expected_text() { return "a tuple of size " + std::to_string(sizeof...(E)); }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view kExpected = "a tuple";
  using P = std::pair<A, B>;
  using Tup = std::tuple<A, B>;
  template <class S>
  static void write(S& s, const P& v) {
    Codec<A>::write(s, v.first);
    Codec<B>::write(s, v.second);
  }
  static bool read(Reader& r, P& v) { return Codec<A>::read(r, v.first) && Codec<B>::read(r, v.second); }
  static void write_json(JsonWriter& w, const P& v) {
    w.begin_array();
    Codec<A>::write_json(w, v.first);
    Codec<B>::write_json(w, v.second);
    w.end_array();
  }
  static bool read_json(JsonReader& r, P& v) {
    Tup t;
    if (!Codec<Tup>::read_json(r, t)) return false;
    v.first = std::move(std::get<0>(t));
    v.second = std::move(std::get<1>(t));
    return true;
  }
  static void debug(DebugWriter& d, const P& v) {
    d.begin_tuple("");
    d.item();
    Codec<A>::debug(d, v.first);
    d.item();
    Codec<B>::debug(d, v.second);
    d.end();
  }
};

// ------------------------------------------------------------ records

namespace internal {

template <class T>
constexpr bool field_required(uint32_t flags, const T*) {
  return !(flags & (kDefault | kSkipEmpty));
}
template <class T>
constexpr bool field_required(uint32_t, const std::optional<T>*) {
  return false;  // an absent optional key reads as absent
}

template <class F>
void debug_field_value(DebugWriter& d, const F& f, const typename F::Member& v) {
  using M = typename F::Member;
  if (f.flags & kRedactValue) {
    if constexpr (requires { v.has_value(); }) {
      d.text(v.has_value() ? "Some(<redacted>)" : "None");
    } else {
      d.text("<redacted>");
    }
  } else if (f.flags & kRedact) {
    d.text("<redacted>");
  } else if (f.flags & kLenOnly) {
    if constexpr (requires { v.size(); }) {
      d.text("<" + std::to_string(v.size()) + (std::is_same_v<M, std::vector<uint8_t>> ||
                                                        std::is_same_v<M, std::string>
                                                    ? " bytes>"
                                                    : " items>"));
    } else if constexpr (requires { v.has_value(); }) {
      if (!v) {
        d.text("None");
      } else if constexpr (requires { v->size(); }) {
        d.text("Some(<" + std::to_string(v->size()) + " bytes>)");
      } else {
        d.text("Some(..)");
      }
    } else {
      d.text("..");
    }
  } else {
    Codec<M>::debug(d, v);
  }
}

// A record may refuse values that its fields' types allow (a price below
// zero) by declaring
//   static std::expected<void, std::string> wire_check(const T& v);
// Every binary and JSON read of the record runs it once its fields are read
// and refuses the record with its text (ErrorKind::kInvalidValue).
template <class T>
concept CheckedRecord = requires(const T& v) {
  { T::wire_check(v) } -> std::same_as<std::expected<void, std::string>>;
};

// A record or variant enum whose Debug form is not its field list (counts in
// place of bulk lists, say) declares
//   static void wire_debug(DebugWriter& d, const T& v);
// and its binary and JSON forms still come from kFields or kVariants.
template <class T>
concept CustomDebug = requires(DebugWriter& d, const T& v) { T::wire_debug(d, v); };

template <class T, class R>
bool check_record(R& r, const T& v) {
  if constexpr (CheckedRecord<T>) {
    if (auto ok = T::wire_check(v); !ok)
      return r.fail(ErrorKind::kInvalidValue, std::move(ok.error()));
  }
  return true;
}

// Reads the fields of a record from an object already begun. `skip_key`
// names a key that belongs to an enclosing enum's tag and is passed over.
// A float list whose null elements read as NaN (a field marked kNullIsNaN).
inline bool read_floats_null_is_nan(JsonReader& r, std::vector<float>& v) {
  if (r.peek() != JsonType::kArray) return r.invalid_type(Codec<std::vector<float>>::kExpected);
  if (!r.begin_array()) return false;
  v.clear();
  bool more;
  size_t i = 0;
  while (r.next_element(more) && more) {
    r.push_index(i++);
    float x = std::numeric_limits<float>::quiet_NaN();
    if (r.peek() == JsonType::kNull ? !r.null() : !Codec<float>::read_json(r, x)) return false;
    v.push_back(x);
    r.pop_path();
  }
  return !r.failed();
}

// Reads one field's JSON value by its type, honouring the field's flags.
template <class F>
bool read_field_json(JsonReader& r, const F& f, typename F::Member& m) {
  if constexpr (std::is_same_v<typename F::Member, std::vector<float>>) {
    if (f.flags & kNullIsNaN) return read_floats_null_is_nan(r, m);
  }
  return Codec<typename F::Member>::read_json(r, m);
}

template <Record T>
bool read_record_object(JsonReader& r, T& v, std::string_view skip_key) {
  constexpr size_t kN = field_count<T>();
  std::array<bool, kN + 1> seen{};
  std::string key;
  bool more;
  while (r.next_key(key, more) && more) {
    if (!skip_key.empty() && key == skip_key) {
      if (!r.skip_value()) return false;
      continue;
    }
    size_t idx = kN;
    std::apply(
        [&](const auto&... f) {
          size_t i = 0;
          ((!(f.flags & kBinaryOnly) && idx == kN && f.name == key ? (idx = i, 0) : 0, ++i), ...);
        },
        T::kFields);
    if (idx == kN) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[idx]) return r.fail(ErrorKind::kDuplicateField, msg::duplicate_field(key));
    seen[idx] = true;
    r.push_key(key);
    bool ok = std::apply(
        [&](const auto&... f) {
          size_t i = 0;
          bool result = true;
          ((i++ == idx ? (result = read_field_json(r, f, v.*(f.member))) : false), ...);
          return result;
        },
        T::kFields);
    if (!ok) return false;
    r.pop_path();
  }
  if (r.failed()) return false;
  // The first missing required key, in declaration order.
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        ((ok && !(f.flags & kBinaryOnly) && !seen[i] &&
                  field_required(f.flags, static_cast<const typename std::remove_cvref_t<
                                                   decltype(f)>::Member*>(nullptr))
              ? (ok = r.fail(ErrorKind::kMissingField, msg::missing_field(f.name)))
              : false,
          ++i),
         ...);
      },
      T::kFields);
  return ok;
}

// Reads the field values of a record, in order, from an array already begun;
// `first` is the array position of the first field (1 when a tag precedes
// them). The array may stop early only where every remaining field has a
// default (kDefault or kSkipEmpty); those keep it.
template <Record T>
bool read_record_elements(JsonReader& r, T& v, size_t first) {
  size_t i = first;
  size_t expected = 0;
  std::apply([&](const auto&... f) { ((expected += (f.flags & kBinaryOnly) ? 0 : 1), ...); },
             T::kFields);
  bool ended = false;
  bool ok = std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          if (fd.flags & kBinaryOnly) return true;
          bool more = false;
          if (!ended && !r.next_element(more)) return false;
          if (!more) {
            ended = true;
            if (fd.flags & (kDefault | kSkipEmpty)) return true;
            return r.fail(
                ErrorKind::kInvalidLength,
                msg::invalid_length(i - first, "struct " + std::string(T::kName) + " with " +
                                                   std::to_string(expected) + " elements"));
          }
          r.push_index(i++);
          if (!read_field_json(r, fd, v.*(fd.member))) return false;
          r.pop_path();
          return true;
        };
        return (one(f) && ...);
      },
      T::kFields);
  if (!ok) return false;
  if (ended) return true;
  bool more;
  if (!r.next_element(more)) return false;
  if (more) {
    return r.fail(ErrorKind::kInvalidLength,
                  msg::invalid_length(i - first + 1, "fewer elements in array"));
  }
  return true;
}

// Reads a record given as an array of its field values in order.
template <Record T>
bool read_record_array(JsonReader& r, T& v) {
  if (!r.begin_array()) return false;
  return read_record_elements(r, v, 0);
}

template <Record T>
void write_record_fields_json(JsonWriter& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          if (fd.flags & kBinaryOnly) return;
          using M = typename std::remove_cvref_t<decltype(fd)>::Member;
          const M& m = v.*(fd.member);
          if ((fd.flags & kSkipEmpty) && is_empty(m)) return;
          w.key(fd.name);
          Codec<M>::write_json(w, m);
        };
        (one(f), ...);
      },
      T::kFields);
}

template <Record T>
void debug_record_fields(DebugWriter& d, const T& v) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          if (fd.flags & kNoDebug) return;
          if (fd.flags & kDebugLenLabel) {
            const auto& m = v.*(fd.member);
            d.field(std::string(fd.name) + "_len");
            if constexpr (requires { m.size(); }) {
              d.text(std::to_string(m.size()));
            } else if constexpr (requires { m->size(); }) {
              d.text(m ? "Some(" + std::to_string(m->size()) + ")" : std::string("None"));
            }
            return;
          }
          d.field(fd.name);
          debug_field_value(d, fd, v.*(fd.member));
        };
        (one(f), ...);
      },
      T::kFields);
}

}  // namespace internal

template <Record T>
  requires(!TransparentRecord<T>)
struct Codec<T> {
  static_assert((check_member_list<T>(), true));
  static constexpr std::string_view kExpected = T::kName;
  template <class S>
  static void write(S& s, const T& v) {
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& fd) {
            if (fd.flags & kJsonOnly) return;
            Codec<typename std::remove_cvref_t<decltype(fd)>::Member>::write(s, v.*(fd.member));
          };
          (one(f), ...);
        },
        T::kFields);
  }
  static bool read(Reader& r, T& v) {
    const bool ok = std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& fd) {
            if (fd.flags & kJsonOnly) return true;
            return Codec<typename std::remove_cvref_t<decltype(fd)>::Member>::read(r, v.*(fd.member));
          };
          return (one(f) && ...);
        },
        T::kFields);
    return ok && internal::check_record(r, v);
  }
  static void write_json(JsonWriter& w, const T& v) {
    w.begin_object();
    internal::write_record_fields_json(w, v);
    w.end_object();
  }
  static bool read_json(JsonReader& r, T& v) {
    if constexpr (FiniteFloatsRecord<T>) {
      // Its whole subtree refuses numbers that overflow their float fields,
      // whichever entry point reads the enclosing value.
      const bool outer = r.finite_only();
      r.set_finite_only(true);
      const bool ok = read_json_form(r, v);
      r.set_finite_only(outer);
      return ok;
    } else {
      return read_json_form(r, v);
    }
  }
  static bool read_json_form(JsonReader& r, T& v) {
    switch (r.peek()) {
      case JsonType::kObject:
        if (!r.begin_object()) return false;
        return internal::read_record_object(r, v, {}) && internal::check_record(r, v);
      case JsonType::kArray:
        return internal::read_record_array(r, v) && internal::check_record(r, v);
      default:
        return r.invalid_type("struct " + std::string(T::kName));
    }
  }
  static void debug(DebugWriter& d, const T& v) {
    if constexpr (internal::CustomDebug<T>) {
      T::wire_debug(d, v);
    } else if constexpr (field_count<T>() == 0) {
      d.text(T::kName);
    } else {
      d.begin_struct(T::kName);
      internal::debug_record_fields(d, v);
      d.end_struct();
    }
  }
};

// A record of one field that stands for that field in every form (a
// newtype such as a tenant id); Debug shows Name(value).
template <TransparentRecord T>
struct Codec<T> {
  using F = std::remove_cvref_t<decltype(std::get<0>(T::kFields))>;
  using M = typename F::Member;
  static_assert(field_count<T>() == 1, "a transparent record has exactly one field");
  static_assert((check_member_list<T>(), true));
  static constexpr std::string_view kExpected = Codec<M>::kExpected;
  template <class S>
  static void write(S& s, const T& v) {
    Codec<M>::write(s, v.*(std::get<0>(T::kFields).member));
  }
  static bool read(Reader& r, T& v) { return Codec<M>::read(r, v.*(std::get<0>(T::kFields).member)); }
  static void write_json(JsonWriter& w, const T& v) {
    Codec<M>::write_json(w, v.*(std::get<0>(T::kFields).member));
  }
  static bool read_json(JsonReader& r, T& v) {
    return Codec<M>::read_json(r, v.*(std::get<0>(T::kFields).member));
  }
  static void debug(DebugWriter& d, const T& v) {
    d.begin_tuple(T::kName);
    d.item();
    internal::debug_field_value(d, std::get<0>(T::kFields), v.*(std::get<0>(T::kFields).member));
    d.end();
  }
};

// ------------------------------------------------------------ enums

namespace internal {

// Calls f(std::integral_constant<size_t, I>{}) for the I equal to a runtime
// index below N and returns its answer (false for an index out of range):
// how a variant's alternative is picked by tag.
template <size_t N, class F>
bool dispatch_index(size_t idx, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    ((idx == I ? (ok = f(std::integral_constant<size_t, I>{}), 0) : 0), ...);
    return ok;
  }(std::make_index_sequence<N>{});
}

template <size_t N>
std::array<std::string_view, N> json_names(const EnumInfo<N>& info) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = info.alts[i].json;
  return out;
}

template <size_t N>
size_t find_json_name(const EnumInfo<N>& info, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (info.alts[i].json == name) return i;
  }
  return N;
}

template <size_t N>
bool unknown_variant(JsonReader& r, const EnumInfo<N>& info, std::string_view found) {
  auto names = json_names(info);
  return r.fail(ErrorKind::kUnknownVariant, msg::unknown_variant(found, names.data(), N));
}

// Checks that an externally tagged one-key object ends after its value.
bool expect_single_key_end(JsonReader& r);

}  // namespace internal

template <PlainEnum E>
struct Codec<E> {
  static constexpr auto kInfo = wire_enum(E{});
  static constexpr size_t kN = kInfo.size();
  static constexpr std::string_view kExpected = kInfo.name;
  template <class S>
  static void write(S& s, E v) {
    s.u8(static_cast<uint8_t>(v));
  }
  static bool read(Reader& r, E& v) {
    uint8_t tag;
    if (!r.u8(tag)) return false;
    if (tag >= kN) return r.fail(ErrorKind::kBadTag, msg::bad_tag(tag));
    v = static_cast<E>(tag);
    return true;
  }
  static void write_json(JsonWriter& w, E v) {
    if (!kInfo.tag_key.empty()) {
      w.begin_object();
      w.key(kInfo.tag_key);
      w.string(kInfo.alts[static_cast<size_t>(v)].json);
      w.end_object();
      return;
    }
    w.string(kInfo.alts[static_cast<size_t>(v)].json);
  }
  static bool read_json(JsonReader& r, E& v) {
    const JsonType t = r.peek();
    if (t == JsonType::kString) {
      std::string s;
      if (!r.string(s)) return false;
      size_t i = internal::find_json_name(kInfo, s);
      if (i == kN) return internal::unknown_variant(r, kInfo, s);
      v = static_cast<E>(i);
      return true;
    }
    if (t == JsonType::kObject) {
      if (!r.begin_object()) return false;
      std::string key;
      bool more;
      if (!r.next_key(key, more)) return false;
      if (!more) return r.fail(ErrorKind::kInvalidValue, "expected a variant name, found an empty map");
      if (!kInfo.tag_key.empty()) {
        // {"kind": "name"}: the variant under the tag key.
        if (key != kInfo.tag_key) return r.fail(ErrorKind::kMissingField, msg::missing_field(kInfo.tag_key));
        std::string s;
        if (!r.string(s)) return false;
        size_t i = internal::find_json_name(kInfo, s);
        if (i == kN) return internal::unknown_variant(r, kInfo, s);
        v = static_cast<E>(i);
        return internal::expect_single_key_end(r);
      }
      size_t i = internal::find_json_name(kInfo, key);
      if (i == kN) return internal::unknown_variant(r, kInfo, key);
      if (r.peek() != JsonType::kNull) return r.invalid_type("unit variant");
      if (!r.null()) return false;
      v = static_cast<E>(i);
      return internal::expect_single_key_end(r);
    }
    return r.invalid_type("enum " + std::string(kInfo.name));
  }
  static void debug(DebugWriter& d, E v) { d.text(kInfo.alts[static_cast<size_t>(v)].debug); }
};

namespace internal {

enum class AltKind { kUnit, kNewtype, kStruct };

template <class P>
constexpr AltKind alt_kind() {
  if constexpr (std::is_same_v<P, std::monostate>) {
    return AltKind::kUnit;
  } else if constexpr (TransparentRecord<P>) {
    return AltKind::kNewtype;
  } else if constexpr (Record<P>) {
    return field_count<P>() == 0 ? AltKind::kUnit : AltKind::kStruct;
  } else {
    return AltKind::kNewtype;
  }
}

template <class P>
struct AltCodec {
  // The newtype payload's own codec: the field of a transparent record, or P.
  template <class S>
  static void write(S& s, const P& p) {
    if constexpr (alt_kind<P>() != AltKind::kUnit) Codec<P>::write(s, p);
  }
  static bool read(Reader& r, P& p) {
    if constexpr (alt_kind<P>() != AltKind::kUnit) return Codec<P>::read(r, p);
    return true;
  }
};

}  // namespace internal

template <VariantEnum T>
struct Codec<T> {
  using Base = VariantBase<T>;
  static constexpr auto kInfo = T::kVariants;
  static constexpr size_t kN = std::variant_size_v<Base>;
  static_assert(kInfo.size() == kN, "one name per variant");
  static constexpr std::string_view kExpected = kInfo.name;

  template <class S>
  static void write(S& s, const T& v) {
    s.u8(static_cast<uint8_t>(v.index()));
    std::visit([&](const auto& p) { internal::AltCodec<std::remove_cvref_t<decltype(p)>>::write(s, p); },
               static_cast<const Base&>(v));
  }
  static bool read(Reader& r, T& v) {
    uint8_t tag;
    if (!r.u8(tag)) return false;
    if (tag >= kN) return r.fail(ErrorKind::kBadTag, msg::bad_tag(tag));
    return internal::dispatch_index<kN>(
        tag, [&](auto k) { return read_one<decltype(k)::value>(r, v); });
  }
  static void write_json(JsonWriter& w, const T& v) {
    const Alt& a = kInfo.alts[v.index()];
    std::visit(
        [&](const auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          constexpr auto kind = internal::alt_kind<P>();
          if constexpr (!kInfo.tag_key.empty()) {
            static_assert(kind != internal::AltKind::kNewtype,
                          "internally tagged variants carry records");
            w.begin_object();
            w.key(kInfo.tag_key);
            w.string(a.json);
            if constexpr (kind == internal::AltKind::kStruct) {
              internal::write_record_fields_json(w, p);
            }
            w.end_object();
          } else if constexpr (kind == internal::AltKind::kUnit) {
            w.string(a.json);
          } else {
            w.begin_object();
            w.key(a.json);
            Codec<P>::write_json(w, p);
            w.end_object();
          }
        },
        static_cast<const Base&>(v));
  }
  static bool read_json(JsonReader& r, T& v) {
    if constexpr (!kInfo.tag_key.empty()) return read_internal(r, v);
    const JsonType t = r.peek();
    if (t == JsonType::kString) {
      std::string s;
      if (!r.string(s)) return false;
      size_t i = internal::find_json_name(kInfo, s);
      if (i == kN) return internal::unknown_variant(r, kInfo, s);
      return internal::dispatch_index<kN>(
          i, [&](auto k) { return unit_one<decltype(k)::value>(r, v); });
    }
    if (t == JsonType::kObject) {
      if (!r.begin_object()) return false;
      std::string key;
      bool more;
      if (!r.next_key(key, more)) return false;
      if (!more) return r.fail(ErrorKind::kInvalidValue, "expected a variant name, found an empty map");
      size_t i = internal::find_json_name(kInfo, key);
      if (i == kN) return internal::unknown_variant(r, kInfo, key);
      if (!internal::dispatch_index<kN>(
              i, [&](auto k) { return payload_one<decltype(k)::value>(r, v); })) {
        return false;
      }
      return internal::expect_single_key_end(r);
    }
    return r.invalid_type("enum " + std::string(kInfo.name));
  }
  static void debug(DebugWriter& d, const T& v) {
    if constexpr (internal::CustomDebug<T>) {
      T::wire_debug(d, v);
      return;
    }
    const Alt& a = kInfo.alts[v.index()];
    std::visit(
        [&](const auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          constexpr auto kind = internal::alt_kind<P>();
          if constexpr (kind == internal::AltKind::kUnit) {
            d.text(a.debug);
          } else if constexpr (kind == internal::AltKind::kNewtype) {
            d.begin_tuple(a.debug);
            d.item();
            if constexpr (TransparentRecord<P>) {
              internal::debug_field_value(d, std::get<0>(P::kFields), p.*(std::get<0>(P::kFields).member));
            } else {
              Codec<P>::debug(d, p);
            }
            d.end();
          } else {
            d.begin_struct(a.debug);
            internal::debug_record_fields(d, p);
            d.end_struct();
          }
        },
        static_cast<const Base&>(v));
  }

 private:
  template <size_t I>
  static bool read_one(Reader& r, T& v) {
    using P = std::variant_alternative_t<I, Base>;
    auto& p = static_cast<Base&>(v).template emplace<I>();
    return internal::AltCodec<P>::read(r, p);
  }

  template <size_t I>
  static bool unit_one(JsonReader& r, T& v) {
    using P = std::variant_alternative_t<I, Base>;
    constexpr auto kind = internal::alt_kind<P>();
    if constexpr (kind == internal::AltKind::kUnit) {
      static_cast<Base&>(v).template emplace<I>();
      return true;
    } else {
      return r.fail(ErrorKind::kInvalidType,
                    msg::invalid_type("unit variant", kind == internal::AltKind::kNewtype
                                                          ? "newtype variant"
                                                          : "struct variant"));
    }
  }

  template <size_t I>
  static bool payload_one(JsonReader& r, T& v) {
    using P = std::variant_alternative_t<I, Base>;
    auto& p = static_cast<Base&>(v).template emplace<I>();
    if constexpr (internal::alt_kind<P>() == internal::AltKind::kUnit) {
      if (r.peek() != JsonType::kNull) return r.invalid_type("unit variant");
      return r.null();
    } else {
      r.push_key(kInfo.alts[I].json);
      if (!Codec<P>::read_json(r, p)) return false;
      r.pop_path();
      return true;
    }
  }

  // {"kind": "name", ...fields}: the tag may stand anywhere among the keys.
  // The array form ["name", field values in order...] is read too.
  static bool read_internal(JsonReader& r, T& v) {
    if (r.peek() == JsonType::kArray) return read_internal_array(r, v);
    if (r.peek() != JsonType::kObject) {
      return r.invalid_type("internally tagged enum " + std::string(kInfo.name));
    }
    const size_t start = r.offset();
    if (!r.begin_object()) return false;
    std::string key, tag;
    bool more, found = false;
    while (r.next_key(key, more) && more) {
      if (key == kInfo.tag_key) {
        if (found) return r.fail(ErrorKind::kDuplicateField, msg::duplicate_field(key));
        found = true;
        r.push_key(key);
        if (!r.string(tag)) return false;
        r.pop_path();
      } else if (!r.skip_value()) {
        return false;
      }
    }
    if (r.failed()) return false;
    if (!found) return r.fail(ErrorKind::kMissingField, msg::missing_field(kInfo.tag_key));
    const size_t end = r.offset();
    size_t i = internal::find_json_name(kInfo, tag);
    if (i == kN) return internal::unknown_variant(r, kInfo, tag);
    r.rewind(start);
    if (!r.begin_object()) return false;
    if (!internal::dispatch_index<kN>(
            i, [&](auto k) { return internal_one<decltype(k)::value>(r, v); })) {
      return false;
    }
    r.rewind(end);
    return true;
  }
  template <size_t I>
  static bool internal_one(JsonReader& r, T& v) {
    using P = std::variant_alternative_t<I, Base>;
    auto& p = static_cast<Base&>(v).template emplace<I>();
    if constexpr (internal::alt_kind<P>() == internal::AltKind::kStruct) {
      return internal::read_record_object(r, p, kInfo.tag_key) && internal::check_record(r, p);
    } else {
      std::string key;
      bool more;
      while (r.next_key(key, more) && more) {
        if (!r.skip_value()) return false;
      }
      return !r.failed();
    }
  }

  static bool read_internal_array(JsonReader& r, T& v) {
    if (!r.begin_array()) return false;
    bool more;
    if (!r.next_element(more)) return false;
    if (!more) return r.fail(ErrorKind::kMissingField, msg::missing_field(kInfo.tag_key));
    std::string tag;
    r.push_index(0);
    if (!r.string(tag)) return false;
    r.pop_path();
    size_t i = internal::find_json_name(kInfo, tag);
    if (i == kN) return internal::unknown_variant(r, kInfo, tag);
    return internal::dispatch_index<kN>(
        i, [&](auto k) { return internal_array_one<decltype(k)::value>(r, v); });
  }
  // The elements after the tag: a struct variant's fields in order; a unit
  // variant takes none. Elements beyond the variant's fields are refused.
  template <size_t I>
  static bool internal_array_one(JsonReader& r, T& v) {
    using P = std::variant_alternative_t<I, Base>;
    auto& p = static_cast<Base&>(v).template emplace<I>();
    if constexpr (internal::alt_kind<P>() == internal::AltKind::kStruct) {
      return internal::read_record_elements(r, p, 1) && internal::check_record(r, p);
    } else {
      bool more;
      if (!r.next_element(more)) return false;
      if (more) return r.fail(ErrorKind::kInvalidLength, msg::invalid_length(2, "fewer elements in array"));
      return true;
    }
  }
};

}  // namespace quorvane::wire
