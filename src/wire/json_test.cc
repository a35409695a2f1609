#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::wire {
namespace {

enum class Width : uint8_t { kX1, kX2, kX4, kX8 };
constexpr auto wire_enum(Width) {
  return enumeration("Width", alt("X1", "x1"), alt("X2", "x2"), alt("X4", "x4"), alt("X8", "x8"));
}

struct Cfg {
  uint32_t rank = 0;
  float alpha = 0;
  bool train = false;
  std::optional<std::string> note;
  uint32_t level = 3;  // default when the key is missing
  std::vector<std::string> addrs;
  std::vector<uint8_t> key;

  static constexpr std::string_view kName = "Cfg";
  static constexpr auto kFields =
      fields(field("rank", &Cfg::rank), field("alpha", &Cfg::alpha), field("train", &Cfg::train),
             field("note", &Cfg::note), field("level", &Cfg::level, kDefault),
             field("addrs", &Cfg::addrs, kSkipEmpty), field("key", &Cfg::key, kDefault));
  bool operator==(const Cfg&) const = default;
};

struct Wide {
  std::string tag;
  static constexpr std::string_view kName = "Wide";
  static constexpr auto kFields = fields(field("tag", &Wide::tag));
  bool operator==(const Wide&) const = default;
};
struct Narrow {
  static constexpr std::string_view kName = "Narrow";
  static constexpr auto kFields = fields();
  bool operator==(const Narrow&) const = default;
};
struct Domain : std::variant<Narrow, Width, Wide> {
  using variant::variant;
  static constexpr auto kVariants =
      enumeration("Domain", alt("Mac", "mac"), alt("Nvl", "nvl"), alt("Wide", "wide"));
};

struct Cosine {
  uint32_t warmup = 0;
  float floor = 0.5f;
  static constexpr std::string_view kName = "Cosine";
  static constexpr auto kFields =
      fields(field("warmup", &Cosine::warmup), field("floor", &Cosine::floor, kDefault));
  bool operator==(const Cosine&) const = default;
};
struct Sched : std::variant<Narrow, Cosine> {
  using variant::variant;
  static constexpr auto kVariants =
      enumeration("Sched", alt("Constant", "constant"), alt("Cosine", "cosine")).internally_tagged("kind");
};

template <class T>
std::string json_refusal(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? std::string("accepted") : r.error().message();
}

TEST(WireJson, WritesFieldsInOrderAndLeavesOutEmptySkippableKeys) {
  Cfg c{8, 16.0f, true, std::nullopt, 3, {}, {1, 2}};
  EXPECT_EQ(to_json(c),
            R"({"rank":8,"alpha":16.0,"train":true,"note":null,"level":3,"key":[1,2]})");
  c.addrs = {"a:1"};
  EXPECT_EQ(to_json(c),
            R"({"rank":8,"alpha":16.0,"train":true,"note":null,"level":3,"addrs":["a:1"],"key":[1,2]})");
  EXPECT_EQ(to_json(Cfg{}, true),
            "{\n  \"rank\": 0,\n  \"alpha\": 0.0,\n  \"train\": false,\n  \"note\": null,\n"
            "  \"level\": 3,\n  \"key\": []\n}");
}

TEST(WireJson, ReadsKeysInAnyOrderSkipsUnknownsAndAppliesDefaults) {
  auto c = from_json<Cfg>(
      R"({"train":true,"zzz":{"deep":[1,{"x":null}]},"alpha":1.5,"rank":4,"key":"ab"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->rank, 4u);
  EXPECT_EQ(c->alpha, 1.5f);
  EXPECT_EQ(c->level, 3u);  // missing: its default
  EXPECT_FALSE(c->note.has_value());
  EXPECT_EQ(c->key, (std::vector<uint8_t>{'a', 'b'}));  // byte string from a JSON string
  // The array form: field values in declaration order.
  auto a = from_json<Cfg>(R"([2, 0.25, false, "n", 9, ["x"], [7]])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (Cfg{2, 0.25f, false, "n", 9, {"x"}, {7}}));
}

TEST(WireJson, RecordRefusalsNameTheFieldAndPosition) {
  struct Row {
    std::string got, want;
  };
  const std::vector<Row> rows = {
      {json_refusal<Cfg>(R"({"rank":1,"rank":2,"alpha":1,"train":true})"),
       "duplicate field `rank` at line 1 column 16"},
      {json_refusal<Cfg>(R"({"train":true})"), "missing field `rank` at line 1 column 14"},
      {json_refusal<Cfg>(R"({"rank":1,"train":true})"), "missing field `alpha` at line 1 column 23"},
      {json_refusal<Cfg>(R"({"rank":"1","alpha":1,"train":true})"),
       "invalid type: string \"1\", expected u32 at line 1 column 11"},
      {json_refusal<Cfg>(R"({"rank":4294967296,"alpha":1,"train":true})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {json_refusal<Cfg>(R"({"rank":-1,"alpha":1,"train":true})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {json_refusal<Cfg>(R"({"rank":1.5,"alpha":1,"train":true})"),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {json_refusal<Cfg>(R"({"rank":1,"alpha":null,"train":true})"),
       "invalid type: null, expected f32 at line 1 column 22"},
      {json_refusal<Cfg>(R"({"rank":1,"alpha":1,"train":true,"key":[256]})"),
       "invalid value: integer `256`, expected u8 at line 1 column 43"},
      {json_refusal<Cfg>(R"("cfg")"), "invalid type: string \"cfg\", expected struct Cfg at line 1 column 5"},
      {json_refusal<Cfg>(R"([1])"), "invalid length 1, expected struct Cfg with 7 elements at line 1 column 3"},
      {json_refusal<Cfg>(R"({"rank":1,"alpha":1,"train":true} x)"), "trailing characters at line 1 column 35"},
      {json_refusal<Cfg>("{\"rank\":1,\n\"alpha\":1,"), "EOF while parsing an object at line 2 column 10"},
      {json_refusal<Cfg>(R"({"rank":1,})"), "trailing comma at line 1 column 11"},
      {json_refusal<Cfg>(R"({"rank" 1})"), "expected `:` at line 1 column 9"},
      {json_refusal<Cfg>(R"({rank:1})"), "key must be a string at line 1 column 2"},
      {json_refusal<Cfg>(R"({"rank":01})"), "invalid number at line 1 column 10"},
      {json_refusal<Cfg>(""), "EOF while parsing a value at line 1 column 0"},
      {json_refusal<Cfg>(R"({"note":"\x"})"), "invalid escape at line 1 column 11"},
      {json_refusal<std::string>("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {json_refusal<std::string>("\"\\udc00\""), "lone leading surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(WireJson, ErrorsCarryThePathOfEnteredKeys) {
  auto r = from_json<std::vector<Cfg>>(R"([{"rank":1,"alpha":1,"train":true,"key":[1,"x"]}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "[0].key[1]");
  EXPECT_EQ(r.error().message_with_path(),
            "[0].key[1]: invalid type: string \"x\", expected u8 at line 1 column 46");
}

struct Scores {
  std::vector<float> loose;
  std::vector<float> strict;
  static constexpr std::string_view kName = "Scores";
  static constexpr auto kFields =
      fields(field("loose", &Scores::loose, kNullIsNaN), field("strict", &Scores::strict));
};

TEST(WireJson, NullFloatsReadAsNaNOnlyWhereTheFieldSaysSo) {
  for (const char* text : {R"({"loose":[1.5,null,-2],"strict":[3]})", R"([[1.5,null,-2],[3]])"}) {
    auto s = from_json<Scores>(text);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->loose.size(), 3u);
    EXPECT_EQ(s->loose[0], 1.5f);
    EXPECT_TRUE(std::isnan(s->loose[1]));
    EXPECT_EQ(s->loose[2], -2.0f);
    EXPECT_EQ(s->strict, std::vector<float>{3});
  }
  // What the writer prints for a non-finite value reads back as NaN.
  Scores nan{{std::numeric_limits<float>::infinity()}, {}};
  EXPECT_TRUE(std::isnan(from_json<Scores>(to_json(nan))->loose[0]));
  auto strict = from_json<Scores>(R"({"loose":[],"strict":[null]})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "invalid type: null, expected f32 at line 1 column 26");
  auto bad = from_json<Scores>(R"({"loose":[true],"strict":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: boolean `true`, expected f32 at line 1 column 14");
  auto not_list = from_json<Scores>(R"({"loose":3,"strict":[]})");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message(),
            "invalid type: integer `3`, expected a sequence at line 1 column 10");
}

TEST(WireJson, FloatsAreShortestRoundTripAndNonFiniteIsNull) {
  struct Row {
    float v;
    const char* text;
  };
  const Row rows[] = {{1.0f, "1.0"},       {0.1f, "0.1"},          {-2.5f, "-2.5"},
                      {1e20f, "1e20"},     {1.5e-7f, "1.5e-7"},    {123456.0f, "123456.0"},
                      {0.0f, "0.0"},       {-0.0f, "-0.0"},        {3.4028235e38f, "3.4028235e38"},
                      {1e-6f, "0.000001"}, {16777216.0f, "16777216.0"}, {0.3f, "0.3"}};
  for (const auto& row : rows) {
    EXPECT_EQ(to_json(row.v), row.text);
    EXPECT_EQ(*from_json<float>(row.text), row.v) << row.text;
  }
  EXPECT_EQ(to_json(0.1), "0.1");
  EXPECT_EQ(to_json(1e300), "1e300");
  EXPECT_EQ(to_json(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(to_json(-std::numeric_limits<double>::infinity()), "null");
}

TEST(WireJson, PlainEnumsAreExactBareStringsOrNullValuedObjects) {
  EXPECT_EQ(to_json(Width::kX4), R"("x4")");
  EXPECT_EQ(*from_json<Width>(R"("x2")"), Width::kX2);
  EXPECT_EQ(*from_json<Width>(R"({"x8": null})"), Width::kX8);
  EXPECT_EQ(json_refusal<Width>(R"("x16")"),
            "unknown variant `x16`, expected one of `x1`, `x2`, `x4`, `x8` at line 1 column 5");
  EXPECT_EQ(json_refusal<Width>(R"("X4")"),
            "unknown variant `X4`, expected one of `x1`, `x2`, `x4`, `x8` at line 1 column 4");
  EXPECT_EQ(json_refusal<Width>(R"({"x1": 1})"), "invalid type: integer `1`, expected unit variant at line 1 column 8");
  EXPECT_EQ(json_refusal<Width>("3"), "invalid type: integer `3`, expected enum Width at line 1 column 1");
}

TEST(WireJson, VariantEnumsUseOneKeyObjectsForData) {
  EXPECT_EQ(to_json(Domain{Width::kX4}), R"({"nvl":"x4"})");
  EXPECT_EQ(to_json(Domain{Narrow{}}), R"("mac")");
  EXPECT_EQ(to_json(Domain{Wide{"t"}}), R"({"wide":{"tag":"t"}})");
  auto a = from_json<Domain>(R"({"nvl": {"x2": null}})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(std::get<Width>(*a), Width::kX2);
  EXPECT_EQ(std::get<Narrow>(*from_json<Domain>(R"({"mac": null})")), Narrow{});
  EXPECT_EQ(json_refusal<Domain>(R"("nvl")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 5");
  EXPECT_EQ(json_refusal<Domain>(R"({"Mac": null})"),
            "unknown variant `Mac`, expected one of `mac`, `nvl`, `wide` at line 1 column 6");
  EXPECT_FALSE(from_json<Domain>(R"({"mac": null, "nvl": "x1"})"));
  EXPECT_FALSE(from_json<Domain>(R"({})"));
  EXPECT_FALSE(from_json<Domain>(R"([])"));
}

TEST(WireJson, InternallyTaggedEnumsFindTheTagAnywhere) {
  EXPECT_EQ(to_json(Sched{Cosine{10, 0.25f}}), R"({"kind":"cosine","warmup":10,"floor":0.25})");
  EXPECT_EQ(to_json(Sched{Narrow{}}), R"({"kind":"constant"})");
  auto s = from_json<Sched>(R"({"warmup": 5, "kind": "cosine"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(std::get<Cosine>(*s), (Cosine{5, 0.5f}));
  EXPECT_EQ(json_refusal<Sched>(R"("constant")"),
            "invalid type: string \"constant\", expected internally tagged enum Sched at line 1 column 10");
  EXPECT_EQ(json_refusal<Sched>(R"({"warmup": 5})"), "missing field `kind` at line 1 column 13");
  EXPECT_EQ(json_refusal<Sched>(R"({"kind": "linear"})"),
            "unknown variant `linear`, expected `constant` or `cosine` at line 1 column 18");
  EXPECT_EQ(json_refusal<Sched>(R"({"kind": "cosine"})"), "missing field `warmup` at line 1 column 18");
  EXPECT_EQ(json_refusal<Sched>(R"({"kind":"cosine","kind":"cosine","warmup":1})"),
            "duplicate field `kind` at line 1 column 23");
}

TEST(WireJson, ArrayFormsStopEarlyOnlyWhereTheRestHaveDefaults) {
  auto c = from_json<Cfg>(R"([2, 0.25, false, null])");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (Cfg{2, 0.25f, false, std::nullopt, 3, {}, {}}));
  EXPECT_EQ(json_refusal<Cfg>(R"([2, 0.25, false])"),
            "invalid length 3, expected struct Cfg with 7 elements at line 1 column 16");
  EXPECT_EQ(json_refusal<Cfg>(R"([2, 0.25, false, null, 9, [], [], 1])"),
            "invalid length 8, expected fewer elements in array at line 1 column 32");
}

TEST(WireJson, InternallyTaggedEnumsReadTheArrayForm) {
  struct Row {
    const char* text;
    Sched want;
  };
  const Row rows[] = {
      {R"(["cosine", 5, 0.25])", Cosine{5, 0.25f}},
      {R"(["cosine", 5])", Cosine{5, 0.5f}},
      {R"(["constant"])", Narrow{}},
  };
  for (const auto& row : rows) {
    auto s = from_json<Sched>(row.text);
    ASSERT_TRUE(s) << row.text << ": " << s.error().message();
    EXPECT_EQ(*s, row.want) << row.text;
  }
  EXPECT_EQ(json_refusal<Sched>(R"(["cosine"])"),
            "invalid length 0, expected struct Cosine with 2 elements at line 1 column 10");
  EXPECT_EQ(json_refusal<Sched>(R"(["cosine", 1, 0.5, 2])"),
            "invalid length 3, expected fewer elements in array at line 1 column 17");
  EXPECT_EQ(json_refusal<Sched>(R"(["linear", 1])"),
            "unknown variant `linear`, expected `constant` or `cosine` at line 1 column 9");
  EXPECT_EQ(json_refusal<Sched>("[]"), "missing field `kind` at line 1 column 2");
  EXPECT_EQ(json_refusal<Sched>(R"(["constant", 1])"),
            "invalid length 2, expected fewer elements in array at line 1 column 11");
  EXPECT_FALSE(from_json<Sched>("[5]"));
}

// A record whose fields' types allow values the record refuses.
struct Span {
  int64_t lo = 0;
  int64_t hi = 0;
  static constexpr std::string_view kName = "Span";
  static constexpr auto kFields = fields(field("lo", &Span::lo), field("hi", &Span::hi));
  static std::expected<void, std::string> wire_check(const Span& s) {
    if (s.lo > s.hi) return std::unexpected("span ends before it starts");
    return {};
  }
  bool operator==(const Span&) const = default;
};
struct Spans : std::variant<Narrow, Span> {
  using variant::variant;
  static constexpr auto kVariants =
      enumeration("Spans", alt("None", "none"), alt("Span", "span")).internally_tagged("kind");
};

TEST(WireJson, RecordChecksRunAfterEveryRead) {
  EXPECT_EQ(*from_json<Span>(R"({"lo": 1, "hi": 1})"), (Span{1, 1}));
  EXPECT_EQ(json_refusal<Span>(R"({"lo": 2, "hi": 1})"),
            "span ends before it starts at line 1 column 18");
  for (const char* text : {R"({"kind": "span", "lo": 2, "hi": 1})", R"(["span", 2, 1])"}) {
    auto r = from_json<Spans>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, "span ends before it starts") << text;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidValue);
  }
  EXPECT_FALSE(from_json<Span>(R"([2, 1])"));
  auto bin = decode<Span>(*encode(Span{5, -5}));
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().message(), "span ends before it starts");
  EXPECT_EQ(*decode<Span>(*encode(Span{-5, 5})), (Span{-5, 5}));
}

struct Creds {
  std::optional<std::string> token;
  std::string secret;
  static constexpr std::string_view kName = "Creds";
  static constexpr auto kFields = fields(field("token", &Creds::token, kRedactValue),
                                         field("secret", &Creds::secret, kRedactValue));
};

TEST(WireDebug, RedactValueShowsOnlyPresence) {
  EXPECT_EQ(debug(Creds{"tok-123", "s3cret"}),
            "Creds { token: Some(<redacted>), secret: <redacted> }");
  EXPECT_EQ(debug(Creds{std::nullopt, ""}), "Creds { token: None, secret: <redacted> }");
}

TEST(WireJson, StringsEscapeAndUnescape) {
  std::string s = "q\"\\\n\t\x01 é 😀";
  EXPECT_EQ(to_json(s), "\"q\\\"\\\\\\n\\t\\u0001 é 😀\"");
  EXPECT_EQ(*from_json<std::string>(to_json(s)), s);
  EXPECT_EQ(*from_json<std::string>(R"("\ud83d\ude00\u00e9\/")"), "😀é/");
  EXPECT_FALSE(from_json<std::string>("\"\xff\""));
}

TEST(WireJson, ArrayFormMayStopEarlyOnlyWhereTheRestHaveDefaults) {
  struct Row {
    const char* text;
    const char* want;  // error message, or "" when it reads
  };
  const Row rows[] = {
      {R"([2, 0.25, false, "n"])", ""},
      {R"([2, 0.25, false, "n", 9])", ""},
      {R"([2, 0.25, false, null, 9, []])", ""},
      // `note` is optional but has no default: it may be null, not left off.
      {R"([2, 0.25, false])", "invalid length 3, expected struct Cfg with 7 elements at line 1 column 16"},
      {R"([2, 0.25, false, "n", 9, [], [], 0])",
       "invalid length 8, expected fewer elements in array at line 1 column 31"},
  };
  for (const auto& row : rows) {
    auto c = from_json<Cfg>(row.text);
    EXPECT_EQ(c ? std::string() : c.error().message(), row.want) << row.text;
  }
  auto c = from_json<Cfg>(R"([2, 0.25, false, "n"])");
  EXPECT_EQ(*c, (Cfg{2, 0.25f, false, "n", 3, {}, {}}));
}

TEST(WireJson, FlagListsAreBooleanArraysAndOneBytePerFlag) {
  const std::vector<bool> flags = {true, false, true};
  EXPECT_EQ(to_json(flags), "[true,false,true]");
  EXPECT_EQ(*from_json<std::vector<bool>>("[true, false, true]"), flags);
  EXPECT_EQ(*encode(flags), (std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 1}));
  EXPECT_EQ(*decode<std::vector<bool>>(*encode(flags)), flags);
  EXPECT_EQ(json_refusal<std::vector<bool>>("[1, 0]"),
            "invalid type: integer `1`, expected a boolean at line 1 column 2");
  EXPECT_EQ(decode<std::vector<bool>>(std::vector<uint8_t>{1, 0, 0, 0, 2}).error().message(),
            "Invalid bool representation: 2");
}

TEST(WireJson, FiniteModeRefusesNonFiniteFloatsBothWays) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Cfg c{8, inf, true, std::nullopt, 3, {}, {}};
  EXPECT_EQ(to_json_finite(c).error().message(),
            "non-finite float `inf` in `alpha` cannot be written as JSON");
  EXPECT_EQ(to_json_finite(c).error().kind, ErrorKind::kNonFinite);
  c.alpha = -inf;
  EXPECT_EQ(to_json_finite(c, true).error().text,
            "non-finite float `-inf` in `alpha` cannot be written as JSON");
  EXPECT_EQ(to_json_finite(nan).error().text, "non-finite float `NaN` cannot be written as JSON");
  c.alpha = 3.4028235e38f;
  EXPECT_EQ(*to_json_finite(c), to_json(c));
  // Reading: a number beyond the f32 range is refused rather than made infinite.
  const char* kHuge = R"({"rank":1,"alpha":1e39,"train":true})";
  EXPECT_EQ(std::isinf(from_json<Cfg>(kHuge)->alpha), true);
  auto refused = from_json_finite<Cfg>(kHuge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 22");
  EXPECT_EQ(refused.error().kind, ErrorKind::kNonFinite);
  EXPECT_EQ(from_json_finite<Cfg>(R"({"rank":1,"alpha":3.4028235e38,"train":true})")->alpha,
            3.4028235e38f);
}

struct Strict {
  float x = 0;
  static constexpr bool kFiniteFloats = true;
  static constexpr std::string_view kName = "Strict";
  static constexpr auto kFields = fields(field("x", &Strict::x));
};
struct Holder {
  float loose = 0;
  Strict strict;
  float after = 0;
  static constexpr std::string_view kName = "Holder";
  static constexpr auto kFields = fields(field("loose", &Holder::loose),
                                         field("strict", &Holder::strict),
                                         field("after", &Holder::after));
};

TEST(WireJson, FiniteFloatRecordsRefuseOverflowWhereverTheyAreRead) {
  auto ok = from_json<Holder>(R"({"loose":1e39,"strict":{"x":1.0},"after":1e39})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::isinf(ok->loose) && std::isinf(ok->after));  // outside the record: as before
  EXPECT_EQ(json_refusal<Holder>(R"({"loose":1,"strict":{"x":1e39},"after":1})"),
            "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 29");
  EXPECT_EQ(json_refusal<Holder>(R"({"loose":1,"strict":[-1e39],"after":1})"),
            "invalid value: floating point `-1e39`, expected a finite f32 at line 1 column 26");
}

TEST(WireJson, NestingStopsAt127Levels) {
  const std::string ok_text = std::string(127, '[') + std::string(127, ']');
  const std::string deep_text = std::string(128, '[') + std::string(128, ']');
  JsonReader ok(ok_text);
  EXPECT_TRUE(ok.skip_value() && ok.finish());
  JsonReader deep(deep_text);
  EXPECT_FALSE(deep.skip_value());
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
}

TEST(WireJson, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(10000, '[');
  auto r = from_json<std::vector<uint8_t>>(R"({"a":)" + deep);
  EXPECT_FALSE(r);
  JsonReader reader(deep);
  EXPECT_FALSE(reader.skip_value());
  EXPECT_EQ(reader.error().text, "recursion limit exceeded");
}

}  // namespace
}  // namespace quorvane::wire
