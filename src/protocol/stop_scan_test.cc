#include "protocol/stop_scan.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvane::protocol::stop {
namespace {

TEST(StopScan, FirstStopIn) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> stops;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"empty stop never matches", "abc", {"", "xyz"}, std::nullopt},
      {"earliest occurrence wins, not list order", "hello", {"lo", "he"}, 0},
      {"first of two occurrences", "abab", {"b"}, 1},
      {"offsets are bytes", "\xc3\xa9" "b", {"b"}, 2},
      {"case-sensitive", "Hello", {"hello"}, std::nullopt},
      {"stop longer than text", "ab", {"abc"}, std::nullopt},
      {"whole text", "stop", {"stop"}, 0},
      {"overlapping stops", "xxabcd", {"bcd", "abc", "cd"}, 2},
      {"no stops", "abc", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_stop_in(c.text, c.stops), c.want) << c.name;
}

TEST(StopScan, IncrementalMatchesFullRescan) {
  // Random texts over a tiny alphabet, grown by random pieces, with random
  // stop sets; after every piece the scanner answers as a full rescan does.
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string alphabet = "abc\xc3\xa9";
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> stops;
    for (size_t k = pick(4); k > 0; --k) {
      std::string s;
      for (size_t n = pick(5); n > 0; --n) s += alphabet[pick(alphabet.size())];
      stops.push_back(s);
    }
    StopScanner scanner(stops);
    std::string text;
    for (int piece = 0; piece < 12; ++piece) {
      for (size_t n = pick(4); n > 0; --n) text += alphabet[pick(alphabet.size())];
      ASSERT_EQ(scanner.scan(text), first_stop_in(text, stops))
          << "round " << round << " text '" << text << "'";
    }
  }
}

TEST(StopScan, StopArrivingAcrossTokens) {
  StopScanner scanner({"</s>", "END"});
  std::string text;
  const std::optional<size_t> none;
  for (const char* token : {"Hi", " <", "/", "s"}) {
    text += token;
    EXPECT_EQ(scanner.scan(text), none) << text;
  }
  text += ">";
  EXPECT_EQ(scanner.scan(text), 3u);
  text += "END";
  EXPECT_EQ(scanner.scan(text), 3u);  // the first stop stays
}

}  // namespace
}  // namespace quorvane::protocol::stop
