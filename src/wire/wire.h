// The entry points of the wire layer: one call per form for every record,
// enumeration and identifier of the system.
//
//   std::vector<uint8_t> bytes = *wire::encode(cfg);     // exact size known up front
//   size_t n = wire::encoded_len(cfg);                    // no allocation
//   auto back = wire::decode<LoraCfgWire>(bytes);          // std::expected<T, wire::Error>
//   std::string text = wire::to_json(cfg);
//   auto parsed = wire::from_json<LoraCfgWire>(text);
//   std::string dbg = wire::debug(cfg);                     // secrets redacted
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

namespace quorvane::wire {

// Bytes `v` encodes to; walks the value, allocates nothing.
template <class T>
size_t encoded_len(const T& v) {
  Sizer s;
  Codec<T>::write(s, v);
  return s.size();
}

// Bytes `v` encodes to, or the refusal the writer would give (a NaN, an
// over-long sequence); allocates nothing.
template <class T>
std::expected<size_t, Error> checked_encoded_len(const T& v) {
  CheckedSizer s;
  Codec<T>::write(s, v);
  if (s.failed()) return std::unexpected(s.error());
  return s.size();
}

// Encodes into `out`, which must hold at least encoded_len(v) bytes; returns
// the number of bytes written.
template <class T>
std::expected<size_t, Error> encode_to(const T& v, std::span<uint8_t> out) {
  BufWriter w(out.data());
  Codec<T>::write(w, v);
  if (w.failed()) return std::unexpected(w.error());
  return static_cast<size_t>(w.position() - out.data());
}

// Appends the encoding of `v` to `out`. On failure `out` is left as it was.
template <class T>
std::expected<void, Error> encode_append(const T& v, std::vector<uint8_t>& out) {
  const size_t old = out.size();
  out.resize(old + encoded_len(v));
  auto r = encode_to(v, std::span<uint8_t>(out.data() + old, out.size() - old));
  if (!r) {
    out.resize(old);
    return std::unexpected(r.error());
  }
  return {};
}

template <class T>
std::expected<std::vector<uint8_t>, Error> encode(const T& v) {
  std::vector<uint8_t> out;
  if (auto r = encode_append(v, out); !r) return std::unexpected(r.error());
  return out;
}

// Decodes exactly one value; bytes left over are refused ("Not all bytes read").
template <class T>
std::expected<T, Error> decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  T v{};
  if (!Codec<T>::read(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

// Decodes one value from the front of `r`, leaving the rest.
template <class T>
bool read(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}

template <class T>
std::string to_json(const T& v, bool pretty = false) {
  JsonWriter w(pretty);
  Codec<T>::write_json(w, v);
  return w.take();
}

template <class T>
std::expected<T, Error> from_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!Codec<T>::read_json(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

// Like to_json and from_json, for records whose floats must stay finite:
// a NaN or an infinity is refused when writing (instead of becoming a null
// that cannot be read back), and a number that overflows its float field
// is refused when reading (instead of becoming an infinity).
template <class T>
std::expected<std::string, Error> to_json_finite(const T& v, bool pretty = false) {
  JsonWriter w(pretty, /*finite_only=*/true);
  Codec<T>::write_json(w, v);
  if (w.failed()) return std::unexpected(w.error());
  return w.take();
}

template <class T>
std::expected<T, Error> from_json_finite(std::string_view text) {
  JsonReader r(text);
  r.set_finite_only(true);
  T v{};
  if (!Codec<T>::read_json(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

template <class T>
std::string debug(const T& v, bool pretty = false) {
  DebugWriter d(pretty);
  Codec<T>::debug(d, v);
  return d.take();
}

}  // namespace quorvane::wire
