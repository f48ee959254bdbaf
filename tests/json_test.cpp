#include "json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

std::string compact(const JsonValue& v) { return to_json_compact(v); }

std::string pretty(const JsonValue& v, int depth = 0) {
  std::string out;
  write_json_pretty(v, out, depth);
  return out;
}

std::string nested(int levels, const char* open, const char* close, const char* inner = "0") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

struct BadCase {
  std::string text;
  std::string message;
};

TEST(JsonReader, ReportsFirstProblemWithItsPosition) {
  const BadCase cases[] = {
      // a value is expected but the text has ended
      {"", "unexpected end"},
      {" \t\r\n", "unexpected end"},
      {"[", "unexpected end"},
      {"[1,", "unexpected end"},
      {"{\"a\":", "unexpected end"},
      {"{\"a\": ", "unexpected end"},
      // literals: exactly the word is consumed
      {"nullx", "trailing data at byte 4"},
      {"nul", "bad literal at byte 0"},
      {"nan", "bad literal at byte 0"},
      {"NaX", "bad literal at byte 0"},
      {"[1, tru]", "bad literal at byte 4"},
      {"False", "unexpected character at byte 0"},
      {"Infinity", "unexpected character at byte 0"},
      {"-NaN", "bad number at byte 0"},
      {"-Infinity", "bad number at byte 0"},
      // number runs that do not fit the grammar
      {"-", "bad number at byte 0"},
      {"+", "bad number at byte 0"},
      {".", "bad number at byte 0"},
      {"1e", "bad number at byte 0"},
      {"1e+", "bad number at byte 0"},
      {"1.2.3", "bad number at byte 0"},
      {"1-2", "bad number at byte 0"},
      {"e5", "bad number at byte 0"},
      {"--1", "bad number at byte 0"},
      {"+-1", "bad number at byte 0"},
      {"1e5.0", "bad number at byte 0"},
      {"1e2e3", "bad number at byte 0"},
      {"[0, 1..2]", "bad number at byte 4"},
      // bytes that start no value
      {"]", "unexpected character at byte 0"},
      {"[1,]", "unexpected character at byte 3"},
      {"[,1]", "unexpected character at byte 1"},
      {"\xEF\xBB\xBF{}", "unexpected character at byte 0"},  // byte-order mark is no whitespace
      {"\f1", "unexpected character at byte 0"},
      {"\v1", "unexpected character at byte 0"},
      {"'a'", "unexpected character at byte 0"},
      // lists: one past the offending byte, length + 1 at the end
      {"[1 x]", "expected , or ] at byte 4"},
      {"[1", "expected , or ] at byte 3"},
      {"[1 ", "expected , or ] at byte 4"},
      {"[1}", "expected , or ] at byte 3"},
      {"[\"a\":1]", "expected , or ] at byte 5"},
      // objects
      {"{", "expected key at byte 1"},
      {"{ ", "expected key at byte 2"},
      {"{\"a\":1,}", "expected key at byte 7"},
      {"{\"a\":1,", "expected key at byte 7"},
      {"{1:2}", "expected key at byte 1"},
      {"{a:1}", "expected key at byte 1"},
      {"{\"a\" 1}", "expected : at byte 6"},
      {"{\"a\"", "expected : at byte 5"},
      {"{\"a\" ", "expected : at byte 6"},
      {"{\"a\",1}", "expected : at byte 5"},
      {"{\"a\":1 x", "expected , or } at byte 8"},
      {"{\"a\":1", "expected , or } at byte 7"},
      {"{\"a\":1]", "expected , or } at byte 7"},
      // trailing data: the first byte that is not whitespace
      {"42 43", "trailing data at byte 3"},
      {"{} {}", "trailing data at byte 3"},
      {"[]\n]", "trailing data at byte 3"},
      {"1 \f", "trailing data at byte 2"},
      // strings
      {"\"abc", "unterminated string"},
      {"[\"abc]", "unterminated string"},
      {"\"\\q\"", "bad escape"},
      {"\"\\U0041\"", "bad escape"},
      {"\"\\", "bad escape"},
      {"\"\\u12\"", "bad \\u escape"},
      {"\"\\u12", "bad \\u escape"},
      {"\"\\u12G4\"", "bad \\u escape"},
      {"\"\\u 123\"", "bad \\u escape"},
      {"\"\\uD800\\u12\"", "bad \\u escape"},
      {"\"\\uD800\\uZZZZ\"", "bad \\u escape"},
      {"\"\xFF\"", "invalid UTF-8 in string"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string"},          // overlong slash
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 in string"},      // overlong, three bytes
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string"},  // above U+10FFFF
      {"\"\xE2\x82\"", "invalid UTF-8 in string"},          // cut short by the quote
      {"\"\xE2\x82\\n\xAC\"", "invalid UTF-8 in string"},   // cut by an escape
      {"\"ok\xE2\x82\xAC ok\x80\"", "invalid UTF-8 in string"},
      {"{\"\xFF\":1}", "invalid UTF-8 in string"},
      // the first problem wins
      {"\"\xFF", "unterminated string"},
      {"\"\xFF\\q\"", "bad escape"},
      {"[1 x, \"\\q\"]", "expected , or ] at byte 4"},
  };
  for (const auto& c : cases) {
    const auto result = parse_json(c.text);
    ASSERT_FALSE(result.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(result.error(), c.message) << "text: " << c.text;
  }
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyNinthLevel) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    const auto deepest = parse_json(nested(128, open, close));
    ASSERT_TRUE(deepest.has_value()) << open << ": " << deepest.error();
    const JsonValue* v = &*deepest;
    for (int i = 0; i < 128; ++i) v = v->is_list() ? &v->items.at(0) : &v->entries.at(0).second;
    EXPECT_TRUE(v->is_number());

    const auto too_deep = parse_json(nested(129, open, close));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), "JSON nested too deeply");
  }
  // The level is counted per open container, not per container seen:
  // closed siblings do not add up.
  std::string siblings = "[";
  for (int i = 0; i < 300; ++i) siblings += (i ? ",[]" : "[]");
  siblings += "]";
  EXPECT_TRUE(parse_json(siblings).has_value());
  // The limit is checked before what is inside the 129th level.
  EXPECT_EQ(parse_json(nested(129, "[", "]", "x")).error(), "JSON nested too deeply");
  EXPECT_EQ(parse_json(nested(128, "[", "]", "x")).error(), "unexpected character at byte 128");
}

struct ReadCase {
  std::string text;
  std::string written;  // compact form of what was read
};

TEST(JsonReader, AcceptsLenientFormsAndWritesThemBackCompactly) {
  const ReadCase cases[] = {
      {" 42 ", "42"},
      {"\t[ 1 ,\r\n2 ]\n", "[1,2]"},
      {"+1", "1"},
      {"01", "1"},
      {"007", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-.5", "-0.5"},
      {"+.5e1", "5"},
      {"1E+2", "100"},
      {"1e-2", "0.01"},
      {"-0", "0"},
      {"1e400", "null"},
      {"-1e400", "null"},
      {"1e999999999999999999999", "null"},
      {"0e999999999999999999999", "0"},
      {"1e-400", "0"},
      {"0.000000000000000000000000000001e-999999999999", "0"},
      {"123456789012345678901234567890e-999999999999999", "0"},
      {"NaN", "null"},
      {"[NaN,true,false,null]", "[null,true,false,null]"},
      {"\"a\\/b\"", "\"a/b\""},
      {"\"a\nb\tc\x01\"", "\"a\\nb\\tc\\u0001\""},  // raw control characters are read
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\u0008\\u000c\\n\\r\\t\\\"\\\\\""},
      {"\"\\u0000x\"", "\"\\u0000x\""},
      {"\"\\u00e9\\u00E9\"", "\"\xC3\xA9\xC3\xA9\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\"", "\"\xEF\xBF\xBD\""},
      {"\"\\ud83dx\"", "\"\xEF\xBF\xBDx\""},
      {"\"\\ud83d\\n\"", "\"\xEF\xBF\xBD\\n\""},
      {"\"\\ude00\"", "\"\xEF\xBF\xBD\""},
      {"\"\\ude00\\ud83d\\ude00\"", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\\u0041\"", "\"\xEF\xBF\xBD\""},  // the pair becomes one U+FFFD, no A
      {"\"\\ud800\\ud800\\udc00\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC \x7F\"", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC \x7F\""},
      {"{\"a\":1,\"b\":0,\"a\":2,\"a\":3}", "{\"a\":3,\"b\":0}"},
      {"{\"a\":[1],\"\\u0061\":{}}", "{\"a\":{}}"},  // keys compare after decoding
      {"{\"A\":1,\"a\":2}", "{\"A\":1,\"a\":2}"},
      {"{ }", "{}"},
      {"[ ]", "[]"},
      {"{\"a\":{},\"b\":[[]]}", "{\"a\":{},\"b\":[[]]}"},
  };
  for (const auto& c : cases) {
    const auto result = parse_json(c.text);
    ASSERT_TRUE(result.has_value()) << "text: " << c.text << " -> " << result.error();
    EXPECT_EQ(compact(*result), c.written) << "text: " << c.text;
  }
}

TEST(JsonReader, KeepsNumberValuesExactly) {
  struct NumberCase {
    const char* text;
    double value;
  };
  const NumberCase cases[] = {
      {"0.1", 0.1},
      {"-0", -0.0},
      {"-1e-400", -0.0},
      {"1e-400", 0.0},
      {"9007199254740993", 9007199254740992.0},  // tie goes to the even neighbour
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"1.7976931348623157e308", DBL_MAX},
      {"1.7976931348623159e308", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"+1e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const auto result = parse_json(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    ASSERT_TRUE(result->is_number()) << c.text;
    EXPECT_EQ(result->number, c.value) << c.text;
    EXPECT_EQ(std::signbit(result->number), std::signbit(c.value)) << c.text;
  }
  const auto nan = parse_json("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(nan->is_number() && std::isnan(nan->number));
}

// Number texts in the forms the reader takes (signs, leading zeros, bare
// points, exponents of either case and sign), read as from_chars reads
// their unsigned part. Out-of-range magnitudes are in the tables above.
TEST(JsonReader, ReadsRandomNumbersAsFromChars) {
  std::mt19937_64 rng(20261216);
  auto digits = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  int failures = 0;
  for (int i = 0; i < 300000 && failures < 10; ++i) {
    const std::uint64_t r = rng();
    std::string unsigned_part = digits(r % 21);
    if ((r >> 8) % 3 != 0) unsigned_part += "." + digits((r >> 12) % 21);
    if (unsigned_part.find_first_of("0123456789") == std::string::npos) unsigned_part += "7";
    if ((r >> 20) % 2 == 0) {
      unsigned_part += (r >> 24) % 2 ? 'e' : 'E';
      const char* const signs[] = {"", "+", "-"};
      unsigned_part += signs[(r >> 28) % 3];
      unsigned_part += std::to_string((r >> 32) % 5 == 0 ? (r >> 36) % 330 : (r >> 36) % 40);
    }
    const char* const signs[] = {"", "+", "-"};
    const std::string sign = signs[(r >> 48) % 3];
    double expected = 0;
    const auto read = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), expected);
    if (read.ec != std::errc()) continue;
    if (sign == "-") expected = -expected;
    const std::string text = sign + unsigned_part;
    const auto value = parse_json(text);
    ASSERT_TRUE(value.has_value()) << text << ": " << value.error();
    if (std::bit_cast<std::uint64_t>(value->number) != std::bit_cast<std::uint64_t>(expected)) {
      ++failures;
      ADD_FAILURE() << text;
    }
  }
}

TEST(JsonReader, KeepsNulBytesAndKindsOfValues) {
  const auto v = parse_json(std::string("{\"t\":\"a\\u0000b\",\"n\":null,\"f\":false,\"l\":[1,\"x\"]}"));
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->find("t")->text, std::string("a\0b", 3));
  EXPECT_TRUE(v->find("n")->is_null());
  EXPECT_TRUE(v->find("f")->is_flag());
  EXPECT_FALSE(v->find("f")->flag);
  EXPECT_EQ(v->find("l")->items.size(), 2u);
  EXPECT_EQ(v->find("T"), nullptr);
  EXPECT_EQ(compact(*v), "{\"t\":\"a\\u0000b\",\"n\":null,\"f\":false,\"l\":[1,\"x\"]}");
}

std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '0'); }

TEST(JsonWriter, WritesNumbersPositionallyWithShortestDigits) {
  struct NumberText {
    double value;
    std::string text;
  };
  const NumberText cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {42.0, "42"},
      {-7.0, "-7"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-12.5, "-12.5"},
      {3.25, "3.25"},
      {1e-7, "0.0000001"},
      {-1.5e-7, "-0.00000015"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {999999999999999.5, "999999999999999.5"},
      {1e15, "1" + zeros(15)},
      {1e21, "1" + zeros(21)},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {9007199254740992.0, "9007199254740992"},         // 2^53
      {1e16 + 2, "10000000000000002"},
      {5e-324, "0." + zeros(323) + "5"},
      {DBL_MAX, "17976931348623157" + zeros(292)},
      {-DBL_MIN, "-0." + zeros(307) + "22250738585072014"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(JsonValue::num(c.value)), c.text) << c.value;
    const auto back = parse_json(c.text);
    ASSERT_TRUE(back.has_value());
    if (std::isfinite(c.value)) {
      EXPECT_EQ(back->number, c.value) << c.text;
    }
  }
}

// Below 2^53 the compact writer's text is the shortest fixed form of
// to_chars; values exact at a few decimals take a path of their own.
std::string shortest_fixed(double x) {
  char buf[400];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed).ptr);
}

std::string written_number(double x) {
  std::string out;
  write_json_number(x, out);
  return out;
}

TEST(JsonWriter, WritesFewDecimalsAsShortestFixedDigits) {
  const double cases[] = {
      0.5,
      1e-22,                   // the most decimals tried
      1.5e-22,                 // a decimal beyond them
      1e-23,
      0.0000152587890625,      // 2^-16: every digit needed
      0.3,                     // 0.299999999999999988898 in binary
      47.3769123,              // a rounded coordinate
      8.5417001,
      -122.41941550000001,     // one decimal too many for a round trip at 8
      4503599627370495.5,      // half a unit below 2^52: no decimals to try
      4503599627370496.0,      // 2^52
      9007199254740991.0,      // 2^53 - 1
      0.1 + 0.2,
      1.0 - 1e-16,             // 0.9999999999999999: just below a power of ten
      1.0 + 2.220446049250313e-16,
      99999999.99999999,
      123456789012.34567,
      2.2250738585072014e-308,  // the smallest normal
      std::nextafter(100.0, 0.0),
      std::nextafter(100.0, 200.0),
  };
  for (const double x : cases) {
    EXPECT_EQ(written_number(x), shortest_fixed(x)) << x;
    EXPECT_EQ(written_number(-x), shortest_fixed(-x)) << x;
  }
}

// Values rounded to a few decimals, whole numbers, their neighbours one or
// two units away and powers of two, against to_chars.
TEST(JsonWriter, WritesRandomNumbersAsShortestFixedDigits) {
  std::mt19937_64 rng(20261215);
  const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11};
  int failures = 0;
  for (int i = 0; i < 400000 && failures < 10; ++i) {
    const std::uint64_t r = rng();
    double x = 0;
    switch (r % 5) {
      case 0: {  // a coordinate or length rounded to 0..11 decimals
        const double raw = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60));
        char text[400];
        const char* const end = std::to_chars(text, text + sizeof text, raw, std::chars_format::fixed,
                                              static_cast<int>((r >> 8) % 12)).ptr;
        std::from_chars(text, end, x);
        break;
      }
      case 1: x = static_cast<double>(rng() % 2000001) / powers[(r >> 8) % 12]; break;
      case 2: x = static_cast<double>(rng() >> (11 + (r >> 8) % 53)); break;
      case 3: {
        const double near = static_cast<double>(rng() % 100000) / powers[(r >> 8) % 8];
        x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(near) + (r >> 16) % 5 - 2);
        break;
      }
      default: x = std::ldexp(1.0, static_cast<int>((r >> 8) % 1126) - 1074); break;
    }
    if (r & (std::uint64_t{1} << 63)) x = -x;
    if (x == 0 || !(std::fabs(x) < 9007199254740992.0)) continue;
    if (written_number(x) != shortest_fixed(x)) {
      ++failures;
      ADD_FAILURE() << "value " << x << ": " << written_number(x) << " vs " << shortest_fixed(x);
    }
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string out = "keep:";
  write_json_string(std::string("q\"b\\\x01/\x7F\n\r\t\b\f\x1F\xC3\xA9\0z", 17), out);
  EXPECT_EQ(out, std::string("keep:\"q\\\"b\\\\\\u0001/\x7F\\n\\r\\t\\u0008\\u000c\\u001f\xC3\xA9\\u0000z\""));
}

TEST(JsonWriter, CompactHasNoBlanksAndKeepsEntryOrder) {
  JsonValue v = JsonValue::object();
  json_set_key(v, "z", JsonValue::num(1));
  json_set_key(v, "a", JsonValue::list({JsonValue::boolean(true), JsonValue::null(), json_string("s p")}));
  json_set_key(v, "m", JsonValue::object());
  std::string out = "prefix";
  write_json_compact(v, out);
  EXPECT_EQ(out, "prefix{\"z\":1,\"a\":[true,null,\"s p\"],\"m\":{}}");
}

TEST(JsonWriter, PrettyIndentsOneBlankPerLevel) {
  auto doc = [](const char* text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(JsonValue{});
  };
  EXPECT_EQ(pretty(doc("{\"a\":1,\"b\":[true]}")), "{\n \"a\": 1,\n \"b\": [\n  true\n ]\n}");
  EXPECT_EQ(pretty(doc("{\"a\":{},\"b\":[]}")), "{\n \"a\": {},\n \"b\": []\n}");
  EXPECT_EQ(pretty(doc("1.5")), "1.5");
  EXPECT_EQ(pretty(doc("\"x\\ny\"")), "\"x\\ny\"");
  EXPECT_EQ(pretty(doc("[]")), "[]");
  EXPECT_EQ(pretty(doc("[[1,2],{\"k\":null}]")),
            "[\n [\n  1,\n  2\n ],\n {\n  \"k\": null\n }\n]");
  // A value written inside an outer document starts at its caller's depth.
  EXPECT_EQ(pretty(doc("[1]"), 2), "[\n   1\n  ]");
}

TEST(JsonSetKey, ReplacesInPlaceAppendsNewAndIgnoresNonObjects) {
  auto v = parse_json("{\"a\":1,\"b\":2,\"c\":3}");
  ASSERT_TRUE(v.has_value());
  json_set_key(*v, "b", json_string("two"));
  json_set_key(*v, "d", JsonValue::num(4));
  json_set_key(*v, "B", JsonValue::num(5));  // keys are case-sensitive
  EXPECT_EQ(compact(*v), "{\"a\":1,\"b\":\"two\",\"c\":3,\"d\":4,\"B\":5}");

  for (const char* text : {"[1,2]", "7", "\"s\"", "null"}) {
    auto target = parse_json(text);
    ASSERT_TRUE(target.has_value());
    json_set_key(*target, "a", JsonValue::num(1));
    EXPECT_EQ(compact(*target), text);
  }
}

TEST(JsonClone, CopiesAreIndependentAllTheWayDown) {
  auto original = parse_json("{\"l\":[{\"t\":\"x\"},[1]],\"o\":{\"k\":true}}");
  ASSERT_TRUE(original.has_value());
  const std::string before = compact(*original);

  JsonValue copy = clone_json_value(*original);
  JsonItems items = clone_json_items(original->find("l")->items);
  JsonEntries entries = clone_json_entries(original->entries);
  copy.find("l")->items[0].find("t")->text = "changed";
  json_set_key(copy, "new", JsonValue::null());
  items[1].items.push_back(JsonValue::num(2));
  entries[1].second.find("k")->flag = false;

  EXPECT_EQ(compact(*original), before);
  EXPECT_EQ(compact(copy), "{\"l\":[{\"t\":\"changed\"},[1]],\"o\":{\"k\":true},\"new\":null}");
}

// A value takes its replacement from inside its own tree, and growing or
// erasing items keeps every other value where it was.
TEST(JsonTree, TakesValuesFromItsOwnTreeAndEditsInPlace) {
  auto v = parse_json("{\"a\":[1,[\"x\",{\"k\":[2,3]}]],\"b\":\"t\"}");
  ASSERT_TRUE(v.has_value());
  JsonValue copy = *v;
  copy = copy.find("a")->items[1];
  EXPECT_EQ(compact(copy), "[\"x\",{\"k\":[2,3]}]");
  copy = std::move(copy.items[1].entries[0].second);
  EXPECT_EQ(compact(copy), "[2,3]");

  JsonValue& list = *v->find("a");
  for (int i = 0; i < 100; ++i) list.items.push_back(list.items[0]);
  list.items.erase(list.items.begin() + 2, list.items.end());
  list.items.erase(list.items.begin());
  v->entries.erase(v->entries.begin() + 1);
  EXPECT_EQ(compact(*v), "{\"a\":[[\"x\",{\"k\":[2,3]}]]}");
  *v = std::move(v->entries[0].second.items[0]);
  EXPECT_EQ(compact(*v), "[\"x\",{\"k\":[2,3]}]");
}

// Every number, NaNs of either sign included, reads as no text, items or
// entries, and a text, list or object reads as none of the others.
TEST(JsonTree, KindsNeverReadAsEachOther) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double x : {0.0, -0.0, 1.5, nan, -nan, std::numeric_limits<double>::infinity(), DBL_MAX, -DBL_MIN}) {
    const JsonValue n = JsonValue::num(x);
    EXPECT_TRUE(n.text.empty() && n.items.empty() && n.entries.empty()) << x;
    EXPECT_EQ(std::signbit(n.number), std::signbit(x)) << x;
  }
  const auto v = parse_json("[\"abc\",[1,2],{\"k\":1}]");
  ASSERT_TRUE(v.has_value());
  const JsonValue& text = v->items[0];
  const JsonValue& list = v->items[1];
  const JsonValue& object = v->items[2];
  EXPECT_EQ(text.text, "abc");
  EXPECT_TRUE(text.items.empty() && text.entries.empty());
  EXPECT_EQ(list.items.size(), 2u);
  EXPECT_TRUE(list.text.empty() && list.entries.empty());
  EXPECT_EQ(object.entries.size(), 1u);
  EXPECT_TRUE(object.text.empty() && object.items.empty());
}

// The writers append after what the string already holds, however often
// they are called on it.
TEST(JsonWriter, AppendsToTextAlreadyThere) {
  std::string out = "prefix:";
  std::string expected = out;
  for (int i = 0; i < 5000; ++i) {
    write_json_number(i * 0.25, out);
    write_json_string("s", out);
    expected += compact(JsonValue::num(i * 0.25)) + "\"s\"";
  }
  write_json_compact(*parse_json("[1,{\"a\":null}]"), out);
  write_json_pretty(*parse_json("[true]"), out);
  EXPECT_EQ(out, expected + "[1,{\"a\":null}]" + "[\n true\n]");
}

TEST(JsonConstructors, StringAndStringArray) {
  const JsonValue s = json_string(std::string_view("a\"b"));
  EXPECT_TRUE(s.is_text());
  EXPECT_EQ(compact(s), "\"a\\\"b\"");
  EXPECT_EQ(compact(json_string_array({"x", "", "y"})), "[\"x\",\"\",\"y\"]");
  EXPECT_EQ(compact(json_string_array({})), "[]");
}

// Frames are "<byte length>\n<bytes>", so documents may hold any byte.
std::vector<std::string> read_frames(const std::string& data) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;
    const std::size_t n = std::stoul(data.substr(pos, nl - pos));
    frames.push_back(data.substr(nl + 1, n));
    pos = nl + 1 + n;
  }
  return frames;
}

void add_frame(std::string& out, const std::string& bytes) {
  out += std::to_string(bytes.size());
  out += '\n';
  out += bytes;
}

// Random documents (numbers in every valid form, ties between doubles, escapes,
// surrogate pairs, raw controls, repeated keys, deep nesting) are read and
// written by us and compared with what Python's json makes of them.
TEST(JsonOracle, AgreesWithPythonOnRandomDocuments) {
  const auto generated =
      qvtest::run_oracle("json_oracle.py", {"generate", "--seed", "20261214", "--count", "1000"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  const auto docs = read_frames(generated.out);
  ASSERT_EQ(docs.size(), 1000u);

  std::string triples;
  for (const auto& doc : docs) {
    const auto value = parse_json(doc);
    ASSERT_TRUE(value.has_value()) << value.error() << "\n" << doc.substr(0, 200);
    add_frame(triples, doc);
    add_frame(triples, compact(*value));
    add_frame(triples, pretty(*value));
  }
  const auto checked = qvtest::run_oracle("json_oracle.py", {"check"}, triples);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "ok 1000\n");
}

// Objects below, at and far above the size where repeated keys are found
// through a hash table: the tree, the order of entries and which repeat wins
// are the same as in Python's json. Key i is "k{i * 7919 % distinct}", so
// repeats come spread through the object; some values are small objects with
// repeats of their own.
TEST(JsonOracle, ObjectsWithManyKeysKeepOrderAndTheLastRepeat) {
  struct Case {
    int keys;
    int distinct;
  };
  const Case cases[] = {{31, 31}, {32, 20}, {33, 33}, {34, 7}, {100, 50}, {5000, 1234}, {200'000, 150'000}};
  std::string triples;
  for (const auto& c : cases) {
    std::string doc = "{";
    for (int i = 0; i < c.keys; ++i) {
      if (i > 0) doc += ',';
      doc += "\"k" + std::to_string(static_cast<long long>(i) * 7919 % c.distinct) + "\":";
      doc += i % 97 == 0 ? "{\"a\":" + std::to_string(i) + ",\"b\":1,\"a\":[" + std::to_string(-i) + "]}" : std::to_string(i);
    }
    doc += "}";
    // The best of three reads, so a busy machine's first touch of fresh
    // memory does not count as the reader's time.
    std::expected<JsonValue, std::string> value;
    auto took = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      value = parse_json(doc);
      took = std::min(took, std::chrono::steady_clock::now() - start);
    }
    ASSERT_TRUE(value.has_value()) << value.error();
    // Read in linear time: a scan for repeats took tens of seconds here, the
    // linear read a few hundredths; the bound leaves a loaded machine room.
    if (c.keys >= 200'000) {
      EXPECT_LT(took, std::chrono::seconds(5)) << c.keys << " keys";
    }
    add_frame(triples, doc);
    add_frame(triples, compact(*value));
    add_frame(triples, pretty(*value));
  }
  const auto checked = qvtest::run_oracle("json_oracle.py", {"check"}, triples);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "ok " + std::to_string(std::size(cases)) + "\n");
}

}  // namespace
