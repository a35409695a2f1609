#include "wire/wire.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>

#include <gtest/gtest.h>

// Largest single allocation since the last reset: a reader must not trust a
// declared count for more than a small reservation.
namespace {
size_t g_max_alloc = 0;
bool g_track = false;
}  // namespace

void* operator new(size_t n) {
  if (g_track && n > g_max_alloc) g_max_alloc = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvane::wire {
namespace {

enum class Color : uint8_t { kRed, kGreen, kBlue };
constexpr auto wire_enum(Color) {
  return enumeration("Color", alt("Red", "red"), alt("Green", "green"), alt("Blue", "blue"));
}

struct Inner {
  uint32_t a = 0;
  std::string s;
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = fields(field("a", &Inner::a), field("s", &Inner::s));
  bool operator==(const Inner&) const = default;
};

struct Sample {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  std::string name;
  std::vector<uint8_t> blob;
  std::array<uint8_t, 4> fixed{};
  std::vector<uint32_t> list;
  std::optional<uint32_t> maybe;
  std::map<std::string, uint32_t> map;
  Color color = Color::kRed;
  Inner inner;
  std::vector<std::string> tags;
  std::string secret;

  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = fields(
      field("u8", &Sample::u8), field("u16", &Sample::u16), field("u32", &Sample::u32),
      field("u64", &Sample::u64), field("i32", &Sample::i32), field("i64", &Sample::i64),
      field("f32", &Sample::f32), field("f64", &Sample::f64), field("flag", &Sample::flag),
      field("name", &Sample::name), field("blob", &Sample::blob), field("fixed", &Sample::fixed),
      field("list", &Sample::list), field("maybe", &Sample::maybe), field("map", &Sample::map),
      field("color", &Sample::color), field("inner", &Sample::inner),
      field("tags", &Sample::tags, kSkipEmpty), field("secret", &Sample::secret, kRedact | kDefault));
  bool operator==(const Sample&) const = default;
};

Sample full_sample() {
  Sample s;
  s.u8 = 0xAB;
  s.u16 = 0x1234;
  s.u32 = 0xDEADBEEF;
  s.u64 = 0x0102030405060708ull;
  s.i32 = -5;
  s.i64 = std::numeric_limits<int64_t>::min();
  s.f32 = 0.1f;
  s.f64 = -2.5e-300;
  s.flag = true;
  s.name = "héllo \"q\"\n";
  s.blob = {0, 1, 255};
  s.fixed = {9, 8, 7, 6};
  s.list = {1, 2, 3};
  s.maybe = 42;
  s.map = {{"b", 2}, {"a", 1}};
  s.color = Color::kBlue;
  s.inner = {7, "in"};
  s.tags = {"x"};
  s.secret = "hunter2";
  return s;
}

// A variant enum: unit, newtype and struct variants.
struct Direct {
  std::string addr;
  static constexpr std::string_view kName = "Direct";
  static constexpr auto kFields = fields(field("addr", &Direct::addr));
  bool operator==(const Direct&) const = default;
};
struct Plain {
  static constexpr std::string_view kName = "Plain";
  static constexpr auto kFields = fields();
  bool operator==(const Plain&) const = default;
};
struct Mode : std::variant<Plain, Color, Direct> {
  using variant::variant;
  static constexpr auto kVariants =
      enumeration("Mode", alt("Plain", "plain"), alt("Painted", "painted"), alt("Direct", "direct"));
};

// Internally tagged by "kind".
struct Cosine {
  uint32_t warmup = 0;
  float floor = 0;
  static constexpr std::string_view kName = "Cosine";
  static constexpr auto kFields =
      fields(field("warmup", &Cosine::warmup), field("floor", &Cosine::floor, kDefault));
  bool operator==(const Cosine&) const = default;
};
struct Schedule : std::variant<Plain, Cosine> {
  using variant::variant;
  static constexpr auto kVariants =
      enumeration("Schedule", alt("Constant", "constant"), alt("Cosine", "cosine"))
          .internally_tagged("kind");
};

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(WireBinary, RoundTripsEveryKindOfFieldWithExactLength) {
  Sample s = full_sample();
  auto bytes = encode(s);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), encoded_len(s));
  auto back = decode<Sample>(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(WireBinary, LayoutIsLittleEndianWithLengthsOptionMarkersAndTags) {
  Inner in{0x01020304, "ab"};
  EXPECT_EQ(*encode(in), bytes_of({4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b'}));
  std::optional<uint16_t> none, some = 0x0102;
  EXPECT_EQ(*encode(none), bytes_of({0}));
  EXPECT_EQ(*encode(some), bytes_of({1, 2, 1}));
  EXPECT_EQ(*encode(Color::kBlue), bytes_of({2}));
  std::array<uint8_t, 3> fixed{7, 8, 9};
  EXPECT_EQ(*encode(fixed), bytes_of({7, 8, 9}));  // no length before a fixed array
  Mode d = Direct{"x"};
  EXPECT_EQ(*encode(d), bytes_of({2, 1, 0, 0, 0, 'x'}));
  Mode p = Plain{};
  EXPECT_EQ(*encode(p), bytes_of({0}));
  Mode c = Color::kGreen;
  EXPECT_EQ(*encode(c), bytes_of({1, 1}));
  std::map<uint32_t, bool> m{{2, true}, {1, false}};
  EXPECT_EQ(*encode(m), bytes_of({2, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 1}));
}

struct BinaryRefusal {
  const char* what;
  std::vector<uint8_t> bytes;
  std::string message;
  ErrorKind kind;
};

template <class T>
std::string refusal_of(const std::vector<uint8_t>& b) {
  auto r = decode<T>(b);
  return r ? std::string("accepted") : r.error().message();
}

TEST(WireBinary, RefusalsCarryTheExactTexts) {
  struct Row {
    const char* what;
    std::string got;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"empty", refusal_of<uint32_t>({}), "Unexpected length of input"},
      {"short u32", refusal_of<uint32_t>(bytes_of({1, 2, 3})), "Unexpected length of input"},
      {"short string body", refusal_of<std::string>(bytes_of({3, 0, 0, 0, 'a'})),
       "Unexpected length of input"},
      {"tag past the last variant", refusal_of<Color>(bytes_of({3})), "Unexpected variant tag: 3"},
      {"tag 255", refusal_of<Mode>(bytes_of({255})), "Unexpected variant tag: 255"},
      {"option byte 2", refusal_of<std::optional<uint8_t>>(bytes_of({2, 0})),
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"bool byte 2", refusal_of<bool>(bytes_of({2})), "Invalid bool representation: 2"},
      {"trailing byte", refusal_of<uint8_t>(bytes_of({1, 2})), "Not all bytes read"},
      {"NaN f32", refusal_of<float>(bytes_of({0, 0, 0xC0, 0x7F})),
       "For portability reasons we do not allow to deserialize NaNs."},
      {"NaN f64", refusal_of<double>(bytes_of({0, 0, 0, 0, 0, 0, 0xF8, 0x7F})),
       "For portability reasons we do not allow to deserialize NaNs."},
      {"lone continuation byte", refusal_of<std::string>(bytes_of({1, 0, 0, 0, 0x80})),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated sequence", refusal_of<std::string>(bytes_of({2, 0, 0, 0, 'a', 0xE2})),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"surrogate", refusal_of<std::string>(bytes_of({3, 0, 0, 0, 0xED, 0xA0, 0x80})),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", refusal_of<std::string>(bytes_of({2, 0, 0, 0, 0xC0, 0x80})),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

TEST(WireBinary, CheckedLengthRefusesWhatTheWriterRefuses) {
  Sample s = full_sample();
  EXPECT_EQ(*checked_encoded_len(s), encoded_len(s));
  s.inner.s = "x";
  s.f64 = std::numeric_limits<double>::quiet_NaN();
  auto r = checked_encoded_len(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "For portability reasons we do not allow to serialize NaNs.");
}

struct Sealed {
  std::vector<uint8_t> ciphertext;
  static constexpr std::string_view kName = "Sealed";
  static constexpr auto kFields = fields(field("ciphertext", &Sealed::ciphertext, kDebugLenLabel));
};

TEST(WireDebug, LengthLabelsHideBulkBytes) {
  EXPECT_EQ(debug(Sealed{{1, 2, 3}}), "Sealed { ciphertext_len: 3 }");
}

TEST(WireBinary, WritingANanIsRefused) {
  Sample s;
  s.f32 = std::numeric_limits<float>::quiet_NaN();
  auto r = encode(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "For portability reasons we do not allow to serialize NaNs.");
  // Infinity is a number, not a NaN: it passes in the binary form.
  EXPECT_TRUE(encode(std::numeric_limits<double>::infinity()).has_value());
}

TEST(WireBinary, TruncationAtEveryOffsetIsRefusedNotCrashed) {
  auto bytes = *encode(full_sample());
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    auto r = decode<Sample>(part);
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().kind, ErrorKind::kShortInput) << cut;
  }
}

TEST(WireBinary, HugeDeclaredCountReservesAtMostTheCap) {
  // 2^32-1 elements declared, four bytes present.
  auto words = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});
  auto blobs = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
  g_max_alloc = 0;
  g_track = true;
  auto a = decode<std::vector<uint32_t>>(words);
  auto b = decode<std::vector<uint8_t>>(blobs);
  auto c = decode<std::vector<std::string>>(words);
  auto d = decode<std::map<uint32_t, uint32_t>>(words);
  g_track = false;
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(b.has_value());
  EXPECT_FALSE(c.has_value());
  EXPECT_FALSE(d.has_value());
  EXPECT_LE(g_max_alloc, kMaxReserveBytes);
}

TEST(WireDebug, PrintsRecordsAndRedactsSecrets) {
  Inner in{7, "in"};
  EXPECT_EQ(debug(in), "Inner { a: 7, s: \"in\" }");
  EXPECT_EQ(debug(in, true), "Inner {\n    a: 7,\n    s: \"in\",\n}");
  Sample s = full_sample();
  std::string text = debug(s);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("secret: <redacted>"), std::string::npos);
  EXPECT_NE(text.find("maybe: Some(42)"), std::string::npos);
  EXPECT_NE(text.find("color: Blue"), std::string::npos);
  EXPECT_EQ(debug(Mode{Color::kGreen}), "Painted(Green)");
  EXPECT_EQ(debug(Mode{Direct{"h:1"}}), "Direct { addr: \"h:1\" }");
  EXPECT_EQ(debug(Mode{Plain{}}), "Plain");
  EXPECT_EQ(debug(std::vector<uint8_t>(1000, 1)), "<1000 bytes>");
}

// A record without fields (a notice that is its tag alone) is zero bytes
// in binary and its name in Debug.
struct NoFields {
  static constexpr std::string_view kName = "NoFields";
  static constexpr auto kFields = fields();
  bool operator==(const NoFields&) const = default;
};

TEST(Wire, RecordWithoutFieldsIsEmpty) {
  auto bytes = encode(NoFields{});
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  EXPECT_EQ(encoded_len(NoFields{}), 0u);
  EXPECT_TRUE(decode<NoFields>(*bytes));
  EXPECT_EQ(decode<NoFields>(std::vector<uint8_t>{0}).error().message(), "Not all bytes read");
  EXPECT_EQ(debug(NoFields{}), "NoFields");
}

}  // namespace
}  // namespace quorvane::wire
