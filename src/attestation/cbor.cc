#include "attestation/cbor.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "wire/binary.h"

namespace quorvane::attestation {
namespace {

class Parser {
 public:
  Parser(std::span<const uint8_t> in, int max_depth) : in_(in), max_depth_(max_depth) {}

  std::expected<CborValue, CborError> item(int depth) {
    const size_t start = pos_;
    uint8_t ib;
    if (!byte(ib)) return malformed();
    const uint8_t major = ib >> 5;
    const uint8_t info = ib & 0x1F;
    CborValue v;
    if (major == 7) {
      if (!simple(info, v)) return malformed();
    } else if (info == 31) {
      if (major == 0 || major == 1 || major == 6) return malformed();
      auto r = indefinite(major, depth, v);
      if (!r) return std::unexpected(r.error());
    } else {
      uint64_t arg;
      if (!argument(info, arg)) return malformed();
      switch (major) {
        case 0:
          v.type = CborValue::Type::kUnsigned;
          v.uint = arg;
          break;
        case 1:
          v.type = CborValue::Type::kNegative;
          v.uint = arg;
          break;
        case 2:
        case 3:
          v.type = major == 2 ? CborValue::Type::kBytes : CborValue::Type::kText;
          if (!string_chunk(arg, v.bytes)) return malformed();
          if (major == 3 && !utf8(v.bytes)) return malformed();
          break;
        case 4:
        case 5: {
          if (depth + 1 > max_depth_) return std::unexpected(CborError::kTooDeep);
          v.type = major == 4 ? CborValue::Type::kArray : CborValue::Type::kMap;
          const uint64_t per = major == 4 ? 1 : 2;
          // Each element takes at least one byte: a count beyond the rest is
          // refused before any room is reserved.
          if (arg > remaining() || arg * per > remaining()) return malformed();
          v.items.reserve(static_cast<size_t>(arg * per));
          for (uint64_t i = 0; i < arg * per; ++i) {
            auto e = item(depth + 1);
            if (!e) return std::unexpected(e.error());
            v.items.push_back(std::move(*e));
          }
          break;
        }
        case 6: {
          if (depth + 1 > max_depth_) return std::unexpected(CborError::kTooDeep);
          v.type = CborValue::Type::kTag;
          v.uint = arg;
          auto e = item(depth + 1);
          if (!e) return std::unexpected(e.error());
          v.items.push_back(std::move(*e));
          break;
        }
      }
    }
    v.raw = in_.subspan(start, pos_ - start);
    return v;
  }

  size_t pos() const { return pos_; }

 private:
  static std::unexpected<CborError> malformed() { return std::unexpected(CborError::kMalformed); }
  size_t remaining() const { return in_.size() - pos_; }
  bool byte(uint8_t& b) {
    if (pos_ >= in_.size()) return false;
    b = in_[pos_++];
    return true;
  }
  bool be(size_t n, uint64_t& out) {
    if (remaining() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | in_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool argument(uint8_t info, uint64_t& out) {
    if (info < 24) {
      out = info;
      return true;
    }
    switch (info) {
      case 24:
        return be(1, out);
      case 25:
        return be(2, out);
      case 26:
        return be(4, out);
      case 27:
        return be(8, out);
      default:
        return false;  // 28-30 reserved, 31 handled by the caller
    }
  }
  bool string_chunk(uint64_t len, std::vector<uint8_t>& out) {
    if (len > remaining()) return false;
    out.insert(out.end(), in_.begin() + static_cast<long>(pos_),
               in_.begin() + static_cast<long>(pos_ + len));
    pos_ += static_cast<size_t>(len);
    return true;
  }
  static bool utf8(const std::vector<uint8_t>& b) {
    return wire::valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xFF; }

  std::expected<void, CborError> indefinite(uint8_t major, int depth, CborValue& v) {
    if (major == 2 || major == 3) {
      v.type = major == 2 ? CborValue::Type::kBytes : CborValue::Type::kText;
      // Chunks of the same major type, each definite, until the break.
      for (;;) {
        if (at_break()) {
          ++pos_;
          break;
        }
        uint8_t ib;
        if (!byte(ib) || (ib >> 5) != major) return malformed();
        uint64_t len;
        if (!argument(ib & 0x1F, len) || !string_chunk(len, v.bytes)) return malformed();
      }
      if (major == 3 && !utf8(v.bytes)) return malformed();
      return {};
    }
    if (depth + 1 > max_depth_) return std::unexpected(CborError::kTooDeep);
    v.type = major == 4 ? CborValue::Type::kArray : CborValue::Type::kMap;
    for (;;) {
      if (pos_ >= in_.size()) return malformed();
      if (at_break()) {
        ++pos_;
        break;
      }
      auto e = item(depth + 1);
      if (!e) return std::unexpected(e.error());
      v.items.push_back(std::move(*e));
      if (major == 5) {
        if (at_break()) return malformed();  // a key without its value
        auto val = item(depth + 1);
        if (!val) return std::unexpected(val.error());
        v.items.push_back(std::move(*val));
      }
    }
    return {};
  }

  bool simple(uint8_t info, CborValue& v) {
    uint64_t arg;
    switch (info) {
      case 20:
        v.type = CborValue::Type::kFalse;
        return true;
      case 21:
        v.type = CborValue::Type::kTrue;
        return true;
      case 22:
        v.type = CborValue::Type::kNull;
        return true;
      case 23:
        v.type = CborValue::Type::kUndefined;
        return true;
      case 24:
        // Two-byte simple values below 32 are not well-formed.
        if (!be(1, arg) || arg < 32) return false;
        v.type = CborValue::Type::kSimple;
        v.uint = arg;
        return true;
      case 25: {
        if (!be(2, arg)) return false;
        v.type = CborValue::Type::kFloat;
        v.f = half_to_double(static_cast<uint16_t>(arg));
        return true;
      }
      case 26: {
        if (!be(4, arg)) return false;
        v.type = CborValue::Type::kFloat;
        v.f = std::bit_cast<float>(static_cast<uint32_t>(arg));
        return true;
      }
      case 27:
        if (!be(8, arg)) return false;
        v.type = CborValue::Type::kFloat;
        v.f = std::bit_cast<double>(arg);
        return true;
      case 28:
      case 29:
      case 30:
      case 31:  // a break where no indefinite item is open
        return false;
      default:
        v.type = CborValue::Type::kSimple;
        v.uint = info;
        return true;
    }
  }

  static double half_to_double(uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double val;
    if (exp == 0)
      val = std::ldexp(mant, -24);
    else if (exp != 31)
      val = std::ldexp(mant + 1024, exp - 25);
    else
      val = mant == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
    return (h & 0x8000) ? -val : val;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int max_depth_;
};

}  // namespace

std::optional<int64_t> CborValue::as_int() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (type == Type::kUnsigned && uint <= kMax) return static_cast<int64_t>(uint);
  if (type == Type::kNegative && uint <= kMax) return -1 - static_cast<int64_t>(uint);
  return std::nullopt;
}

std::expected<CborRead, CborError> read_cbor(std::span<const uint8_t> in, int max_depth) {
  Parser p(in, max_depth);
  auto v = p.item(0);
  if (!v) return std::unexpected(v.error());
  return CborRead{std::move(*v), in.subspan(p.pos())};
}

}  // namespace quorvane::attestation
