// The binary encoding's byte-level reader and writers.
//
// Little-endian fixed-width integers and IEEE-754 floats, a 32-bit length
// before strings and variable-length sequences, one byte 0/1 before an
// optional value and a one-byte variant tag before an enum's payload. The
// record-level walk lives in codec.h; these classes only move bytes and keep
// the refusal rules (short input, NaN, option and bool bytes, UTF-8).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "wire/error.h"

namespace quorvane::wire {

static_assert(std::endian::native == std::endian::little, "the encoding assumes a little-endian host");

// A reader never reserves more than this many bytes on the strength of a
// declared count; it grows only as elements actually arrive.
inline constexpr size_t kMaxReserveBytes = 4096;

// Counts the bytes a value encodes to, without producing them.
class Sizer {
 public:
  void raw(const void*, size_t n) { n_ += n; }
  void u8(uint8_t) { n_ += 1; }
  void u16(uint16_t) { n_ += 2; }
  void u32(uint32_t) { n_ += 4; }
  void u64(uint64_t) { n_ += 8; }
  void f32(float) { n_ += 4; }
  void f64(double) { n_ += 8; }
  void len(size_t) { n_ += 4; }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

// Counts like Sizer, but also refuses what the writer would refuse (a NaN,
// a sequence longer than 2^32 - 1, a total that overflows), so a value that
// cannot be written has no length either.
class CheckedSizer {
 public:
  void raw(const void*, size_t n) { add(n); }
  void u8(uint8_t) { add(1); }
  void u16(uint16_t) { add(2); }
  void u32(uint32_t) { add(4); }
  void u64(uint64_t) { add(8); }
  void f32(float v) {
    if (v != v) fail(make_error(ErrorKind::kNanWrite, std::string(msg::kNanWrite)));
    add(4);
  }
  void f64(double v) {
    if (v != v) fail(make_error(ErrorKind::kNanWrite, std::string(msg::kNanWrite)));
    add(8);
  }
  void len(size_t n) {
    if (n > UINT32_MAX) fail(make_error(ErrorKind::kTooLong, msg::too_long(n)));
    add(4);
  }
  size_t size() const { return n_; }
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

 private:
  void add(size_t k) {
    if (n_ + k < n_) fail(make_error(ErrorKind::kTooLong, "encoded length overflows"));
    n_ += k;
  }
  void fail(Error e) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(e);
    }
  }
  size_t n_ = 0;
  bool failed_ = false;
  Error error_;
};

// Writes into a buffer that the caller sized with Sizer. A NaN or an
// over-long sequence marks the writer failed; the bytes are then garbage.
class BufWriter {
 public:
  explicit BufWriter(uint8_t* out) : p_(out) {}
  void raw(const void* src, size_t n) {
    if (n) std::memcpy(p_, src, n);
    p_ += n;
  }
  void u8(uint8_t v) { *p_++ = v; }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) {
    if (v != v) fail_nan();
    raw(&v, 4);
  }
  void f64(double v) {
    if (v != v) fail_nan();
    raw(&v, 8);
  }
  void len(size_t n) {
    if (n > UINT32_MAX) fail(make_error(ErrorKind::kTooLong, msg::too_long(n)));
    u32(static_cast<uint32_t>(n));
  }
  uint8_t* position() const { return p_; }
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  void fail(Error e) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(e);
    }
  }

 private:
  void fail_nan() { fail(make_error(ErrorKind::kNanWrite, std::string(msg::kNanWrite))); }
  uint8_t* p_;
  bool failed_ = false;
  Error error_;
};

// Reads from a byte span. Every read returns false once the reader failed;
// the first refusal is kept in error().
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }

  bool raw(void* dst, size_t n) {
    if (remaining() < n) return short_input();
    if (n) std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }
  // A view of the next n bytes, or nullptr (and a refusal) on short input.
  const uint8_t* view(size_t n) {
    if (remaining() < n) {
      short_input();
      return nullptr;
    }
    const uint8_t* v = p_;
    p_ += n;
    return v;
  }
  bool u8(uint8_t& v) { return raw(&v, 1); }
  bool u16(uint16_t& v) { return raw(&v, 2); }
  bool u32(uint32_t& v) { return raw(&v, 4); }
  bool u64(uint64_t& v) { return raw(&v, 8); }
  bool f32(float& v) {
    if (!raw(&v, 4)) return false;
    return v == v || nan();
  }
  bool f64(double& v) {
    if (!raw(&v, 8)) return false;
    return v == v || nan();
  }
  bool boolean(bool& v);
  // The 0/1 marker before an optional value.
  bool option(bool& present);
  bool len(uint32_t& n) { return u32(n); }
  // A 32-bit length, then that many bytes of UTF-8.
  bool string(std::string& out);

  // Succeeds only when every byte was consumed.
  bool finish();

  bool fail(Error e) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(e);
    }
    return false;
  }
  bool fail(ErrorKind kind, std::string text) { return fail(make_error(kind, std::move(text))); }
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

 private:
  bool short_input();
  bool nan();
  const uint8_t* p_;
  const uint8_t* end_;
  bool failed_ = false;
  Error error_;
};

// Checks UTF-8 the way the strict readers of the system do. On failure `why`
// holds "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
bool valid_utf8(std::string_view s, std::string* why = nullptr);

}  // namespace quorvane::wire
