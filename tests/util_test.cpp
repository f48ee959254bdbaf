/*
 * Checks the number, conversion and text helpers of util.h, mostly with tables that pin exact
 * outcomes, including NaN, infinities, the sign of zero and malformed UTF-8. Larger seeded inputs
 * are compared with Python, which runs as a separate process. Items travel as one line each, with
 * doubles written as their 64 bits in hex and raw bytes as hex pairs, so nothing is lost or split
 * on the way. Answers are matched by position, which is why the tests compare line counts before
 * contents. Most doubles are compared bit by bit, because == would hide a lost minus sign on zero.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "support/support.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes the 64 bits as exactly 16 hex digits. to_chars leaves out leading zeros, so they are put
// back: 5e-324 becomes fifteen zeros and a 1, and 1.0 becomes 3ff0000000000000.
std::string hex_bits(double x) {
  char buf[17];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::bit_cast<std::uint64_t>(x), 16);
  std::string s(buf, res.ptr);
  return std::string(16 - s.size(), '0') + s;
}

// Inverse of hex_bits. The parse result is not checked; text without any hex digit leaves the bits
// at zero and gives 0.0.
double from_hex_bits(std::string_view h) {
  std::uint64_t u = 0;
  std::from_chars(h.data(), h.data() + h.size(), u, 16);
  return std::bit_cast<double>(u);
}

// Reading the bytes as unsigned char matters: a signed char from 0x80 up would be negative and
// index before the digit table.
std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Keeps empty parts: n separators give n + 1 parts, and an empty text gives one empty part. At the
// last part pos is npos, and substr cuts the oversized length at the end of the text.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    parts.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed run the
// callers still stop at their own check of the line count.
std::vector<std::string> oracle_lines(const std::string& script, const std::vector<std::string>& args,
                                      const std::string& input) {
  const auto r = qvtest::run_oracle(script, args, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = split(r.out, '\n');
  // Output ending in a line break leaves one empty part behind it. Only that one is dropped, so
  // empty answer lines before it keep their positions.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Comparing bits tells 0.0 from -0.0. All NaNs count as equal, whatever their sign or payload, so
// a NaN's sign needs a check of its own.
bool same_double(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

// ---------------------------------------------------------------------------
// Numeric policy

TEST(NumericPolicy, Wrap180LandsInHalfOpenRange) {
  struct Case {
    double in, out;
  };
  // The range is open at -180 and closed at 180, so the same direction has just one value: -180,
  // 540 and -540 all become 180, and 190 becomes 190 - 360 = -170.
  const Case cases[] = {{0, 0},       {180, 180},    {-180, 180}, {540, 180},    {-540, 180},
                        {190, -170},  {-190, 170},   {359, -1},   {360, 0},      {-0.5, -0.5},
                        {720.25, 0.25}, {-179.75, -179.75}};
  for (const auto& c : cases) EXPECT_EQ(wrap180(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(wrap180(kNaN)));
  EXPECT_TRUE(std::isnan(wrap180(kInf)));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> angle(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) {
    const double a = angle(rng);
    const double w = wrap180(a);
    ASSERT_GT(w, -180.0) << a;
    ASSERT_LE(w, 180.0) << a;
    // The result may differ from the input only by whole turns. std::remainder gives a value near
    // zero from either side, where fmod could return almost 360.
    ASSERT_NEAR(std::remainder(w - a, 360.0), 0.0, 1e-6) << a;
  }
}

// Converting an out-of-range double or a NaN to an integer is undefined in C++, so the helpers
// must handle those inputs before the cast. In-range values lose their fraction towards zero.
TEST(NumericPolicy, FloatToIntegerSaturatesAndMapsNaNToZero) {
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::int64_t as64;
    int as32;
  };
  // 2^63 itself does not fit and is held at the maximum, while 9223372036854774784, the largest
  // double below it, converts exactly. For int, -2147483648.9 still truncates to a value in range,
  // but -2147483649 does not.
  const Case cases[] = {
      {3.99, 3, 3},
      {-3.99, -3, -3},
      {-0.0, 0, 0},
      {kNaN, 0, 0},
      {kInf, i64max, std::numeric_limits<int>::max()},
      {-kInf, i64min, std::numeric_limits<int>::min()},
      {9223372036854775808.0, i64max, std::numeric_limits<int>::max()},
      {-9223372036854775808.0, i64min, std::numeric_limits<int>::min()},
      {9223372036854774784.0, 9223372036854774784LL, std::numeric_limits<int>::max()},
      {2147483647.9, 2147483647, 2147483647},
      {2147483648.0, 2147483648LL, std::numeric_limits<int>::max()},
      {-2147483648.9, -2147483648LL, std::numeric_limits<int>::min()},
      {-2147483649.0, -2147483649LL, std::numeric_limits<int>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_to_int64(c.in), c.as64) << c.in;
    EXPECT_EQ(saturate_to_int(c.in), c.as32) << c.in;
  }
}

TEST(NumericPolicy, CeilCountForgivesAHairAboveAWholeNumber) {
  struct Case {
    double quotient;
    std::int64_t count;
  };
  // The slack lies between 1e-10, which is forgiven, and 1e-8, which adds one. Otherwise the count
  // rounds up, for negative values too: -1.5 gives -1. NaN gives 0 and infinities saturate.
  const Case cases[] = {
      {5.0, 5},
      {5.0 + 1e-10, 5},  // rounding noise adds no photo
      {5.0 + 1e-8, 6},
      {4.28, 5},
      {0.0, 0},
      {-0.5, 0},
      {-1.5, -1},
      {0.1 * 3 / 0.1, 3},  // 3.0000000000000004
      {kNaN, 0},
      {kInf, std::numeric_limits<std::int64_t>::max()},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-kInf, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(ceil_count(c.quotient), c.count) << c.quotient;
}

TEST(NumericPolicy, NanOutcomesAreTheNamedOnes) {
  // Two families of minimum and maximum. The _or_nan functions return NaN as soon as one side is
  // NaN; the _ignoring_nan functions return the other side and give NaN only when both are.
  struct Case {
    double a, b;
    double larger_nan, smaller_nan, larger_skip, smaller_skip;
  };
  const Case cases[] = {
      {1, 2, 2, 1, 2, 1},
      {2, 1, 2, 1, 2, 1},
      {kNaN, 0.05, kNaN, kNaN, 0.05, 0.05},
      {0.05, kNaN, kNaN, kNaN, 0.05, 0.05},
      {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
      {-kInf, kInf, kInf, -kInf, kInf, -kInf},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_double(larger_or_nan(c.a, c.b), c.larger_nan)) << c.a << " " << c.b;
    EXPECT_TRUE(same_double(smaller_or_nan(c.a, c.b), c.smaller_nan)) << c.a << " " << c.b;
    EXPECT_TRUE(same_double(larger_ignoring_nan(c.a, c.b), c.larger_skip)) << c.a << " " << c.b;
    EXPECT_TRUE(same_double(smaller_ignoring_nan(c.a, c.b), c.smaller_skip)) << c.a << " " << c.b;
  }
  // clamp_or_nan lets NaN through, while clamp_nan_to replaces it with its last argument, 90 here.
  // Infinities are ordinary values to it: minus infinity becomes the lower limit, not the
  // replacement.
  EXPECT_TRUE(std::isnan(clamp_or_nan(kNaN, 0, 90)));
  EXPECT_EQ(clamp_or_nan(-5, 0, 90), 0);
  EXPECT_EQ(clamp_or_nan(95, 0, 90), 90);
  EXPECT_EQ(clamp_or_nan(45, 0, 90), 45);
  EXPECT_EQ(clamp_nan_to(kNaN, 0, 90, 90), 90);
  EXPECT_EQ(clamp_nan_to(-kInf, 0, 90, 90), 0);
  EXPECT_EQ(clamp_nan_to(12, 0, 90, 90), 12);
}

TEST(NumericPolicy, HalfEvenRounding) {
  // Exact halves go to the even neighbour, so 0.5 gives 0 and 1.5 gives 2; 2.5000001 is no longer
  // a half and goes up. -0.4 must keep its sign as -0.0, which == would not notice.
  const double cases[][2] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {2.5000001, 3}, {-0.4, -0.0}};
  for (const auto& c : cases) EXPECT_TRUE(same_double(round_half_even(c[0]), c[1])) << c[0];
}

TEST(NumericPolicy, CompensatedSum) {
  // Added plainly from left to right, 1e100 + 1.0 is still 1e100 and the sum ends at 0. The
  // correct 1.0 appears only if the lost part is carried along.
  const std::vector<double> cancel = {1e100, 1.0, -1e100};
  EXPECT_EQ(sum_compensated(cancel), 1.0);
  // A plain loop over ten times 0.1 ends just below 1, at 0.9999999999999999.
  const std::vector<double> tenths(10, 0.1);
  EXPECT_EQ(sum_compensated(tenths), 1.0);
  // With an infinite sum the correction term turns into infinity minus infinity, which is NaN. It
  // must not reach the result, neither for an infinite input nor for the sum below that overflows
  // on the way.
  const std::vector<double> overflow = {kInf, 1.0};
  EXPECT_EQ(sum_compensated(overflow), kInf);
  const std::vector<double> big = {1.7e308, 1.7e308, -1.0};
  EXPECT_EQ(sum_compensated(big), kInf);
  // An empty list gives plus zero; the bit comparison would catch -0.0.
  EXPECT_TRUE(same_double(sum_compensated({}), 0.0));
  const std::vector<double> with_nan = {1.0, kNaN, 2.0};
  EXPECT_TRUE(std::isnan(sum_compensated(with_nan)));
  // Against Python's math.fsum on a seeded list with heavy cancellation.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mag(-20, 20);
  std::vector<double> xs;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    // Magnitudes run from 1e-20 to 1e20 with alternating sign, and each value is followed by
    // almost its own negative. About a millionth of each remains, so rounding errors would weigh
    // heavily.
    const double v = std::pow(10.0, mag(rng)) * ((i % 2) ? -1 : 1);
    xs.push_back(v);
    xs.push_back(-v * 0.999999);
  }
  const auto r = qvtest::run_command(
      {"/usr/bin/python3", "-c",
       "import sys,math;print(repr(math.fsum(float(t) for t in sys.stdin.read().split())))"},
      [&] {
        std::string s;
        for (double v : xs) s += format_float_repr(v) + "\n";
        return s;
      }());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  double exact = 0;
  ASSERT_TRUE(parse_double(r.out.substr(0, r.out.find('\n')), exact));
  // A relative tolerance of 1e-15 is only a few units in the last place, so the compensated sum
  // may differ from the exact one by no more than that.
  EXPECT_NEAR(sum_compensated(xs), exact, std::fabs(exact) * 1e-15);
}

// ---------------------------------------------------------------------------
// Number texts: tables

TEST(NumberTexts, RoundToDecimals) {
  struct Case {
    double x;
    int n;
    double result;
  };
  // 2.675 gives 2.67 because the stored double lies slightly below the written number, while 0.125
  // is an exact half and goes to the even 0.12. Very large decimal counts must return the value
  // itself, as 5e-324 does at 400 decimals.
  const Case cases[] = {{2.675, 2, 2.67},   {0.125, 2, 0.12},           {2.5, 0, 2},
                        {1.5, 0, 2},        {-0.001, 2, -0.0},          {47.123456789, 7, 47.1234568},
                        {1e300, 3, 1e300},  {5e-324, 400, 5e-324},      {5e-324, 300, 0.0},
                        {-5e-324, 65535, -5e-324}, {123.456, 0, 123}};
  for (const auto& c : cases) {
    EXPECT_TRUE(same_double(round_to_decimals(c.x, c.n), c.result)) << c.x << " " << c.n;
  }
  for (double x : {kNaN, kInf, -kInf}) EXPECT_TRUE(same_double(round_to_decimals(x, 2), x));
}

// The text round trip the rounding is defined by: n decimals, ties to the even
// digit, read back to the nearest double.
double round_through_text(double x, int n) {
  // 400 characters are enough here: the largest double has 309 digits before the point, and sign,
  // point and at most 24 decimals bring that to 335.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, n);
  double back = 0.0;
  std::from_chars(text, written.ptr, back);
  return back;
}

// The digits of that text without the point, as one number.
double units_of_text(double x, int n) {
  // 2.675 with two decimals is written as 2.67 and read back as 267. A minus sign survives without
  // other digits than zero: -0.00 becomes -000 and reads as -0.0.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, n);
  std::string digits(text, written.ptr);
  std::erase(digits, '.');
  double units = 0.0;
  std::from_chars(digits.data(), digits.data() + digits.size(), units);
  return units;
}

// Seeded values of every kind the shortcut must get right: any bit pattern,
// map and metre magnitudes, decimals exactly on a half and one ulp beside it,
// and products just under and over 2^52 where the shortcut hands over.
TEST(NumberTexts, RoundToDecimalsMatchesTheTextRoundTrip) {
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int> decimals(0, 24);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // 2^53: up to here every whole number has its own double, so the cast of a drawn unit count
  // below is exact.
  constexpr std::int64_t kMostUnits = std::int64_t{1} << 53;
  std::uniform_int_distribution<std::int64_t> units(-kMostUnits, kMostUnits);
  std::vector<std::pair<double, int>> inputs;
  for (int i = 0; i < 300000; ++i) {
    // Any 64 bits form some double, so this reaches subnormals and the largest magnitudes. NaN and
    // infinities are left out, as the text round trip is meant for finite values.
    const double any = std::bit_cast<double>(rng());
    if (std::isfinite(any)) inputs.emplace_back(any, decimals(rng));
    const int n = decimals(rng);
    inputs.emplace_back(unit(rng) * std::pow(10.0, decimals(rng) - 8), n);
    inputs.emplace_back(unit(rng) * 180.0, n % 10);
    // A decimal half: k + 0.5 units of 10^-n, and its neighbours.
    const double scale = std::pow(10.0, n);
    // Drawn directly, nearly all counts would be close to the upper limit in size. The random
    // right shift of 0 to 52 bits also brings small counts, where a half is represented well.
    const double half = (static_cast<double>(units(rng) >> (rng() % 53)) + 0.5) / scale;
    for (double x : {half, std::nextafter(half, kInf), std::nextafter(half, -kInf)})
      inputs.emplace_back(x, n);
    // This is the value that gives 2^52 when multiplied by the scale. The jitter of 1e-12 moves
    // that product by up to about 4500 units either way, so both sides of the limit are met.
    const double edge = std::ldexp(1.0, 52) / scale * (1.0 + unit(rng) * 1e-12);
    inputs.emplace_back(edge, n);
    inputs.emplace_back(-edge, n);
  }
  // Added at each of the 25 decimal counts: both zeros, plain halves, the smallest subnormal and
  // normal doubles, the last half below 2^52, 2^52 itself, and the largest double.
  for (double x : {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, 5e-324, -5e-324, 2.2250738585072014e-308,
                   4503599627370495.5, 4503599627370496.0, 1.7976931348623157e308})
    for (int n = 0; n <= 24; ++n) inputs.emplace_back(x, n);
  std::size_t differences = 0;
  for (const auto& [x, n] : inputs) {
    const double expected = round_through_text(x, n);
    const auto units = decimal_units(x, n);
    // No unit count is a valid answer, and then only the rounded value is compared. Where a count
    // is given, it must match the digits of the text.
    if (same_double(round_to_decimals(x, n), expected) &&
        (!units || same_double(*units, units_of_text(x, n))))
      continue;
    // Details are printed for the first ten differences only; the count goes on, so the final line
    // tells how many of the inputs disagree.
    if (++differences <= 10)
      ADD_FAILURE() << hex_bits(x) << " at " << n << " decimals: "
                    << hex_bits(round_to_decimals(x, n)) << " instead of " << hex_bits(expected)
                    << ", units " << (units ? hex_bits(*units) : "none") << " for "
                    << hex_bits(units_of_text(x, n));
  }
  EXPECT_EQ(differences, 0u) << "of " << inputs.size();
}

TEST(NumberTexts, DecimalUnitsOnlyWhereExact) {
  struct Case {
    double x;
    int n;
    std::optional<double> units;
  };
  // The result is the rounded value times 10^n as a whole number, given only below 2^52:
  // 4503599627370495 is accepted and the next number refused. 1.0 with 22 decimals would need
  // 10^22 units, so it has none. Negative n, NaN and infinity have none either.
  const Case cases[] = {{2.675, 2, 267.0},  {0.125, 2, 12.0},        {-0.001, 2, -0.0},
                        {2.5, 0, 2.0},      {47.1234567891, 7, 471234568.0},
                        {4503599627370495.0, 0, 4503599627370495.0}, {4503599627370496.0, 0, {}},
                        {1.0, 22, {}},      {1.0, 23, {}},           {1.0, -1, {}},
                        {kNaN, 2, {}},      {kInf, 0, {}}};
  for (const auto& c : cases) {
    const auto units = decimal_units(c.x, c.n);
    // Stops here on a mismatch, because both optionals are read below once the first one holds a
    // value.
    ASSERT_EQ(units.has_value(), c.units.has_value()) << c.x << " " << c.n;
    if (units) {
      EXPECT_TRUE(same_double(*units, *c.units)) << c.x << " " << c.n;
    }
  }
}

TEST(NumberTexts, FixedDecimals) {
  struct Case {
    double x;
    int n;
    const char* text;
  };
  // The stored value is what gets rounded: 2.5 and 3.5 are exact halves and give 2 and 4, and 20
  // decimals of 0.1 show the tail that the double really holds. The sign stays even when only
  // zeros remain.
  const Case cases[] = {{2.5, 0, "2"},         {3.5, 0, "4"},     {0.125, 2, "0.12"},
                        {-0.001, 2, "-0.00"},  {1e21, 1, "1000000000000000000000.0"},
                        {kNaN, 2, "NaN"},      {kInf, 1, "inf"},  {-kInf, 0, "-inf"},
                        {1.25, 1, "1.2"},      {0.1, 20, "0.10000000000000000555"}};
  for (const auto& c : cases) EXPECT_EQ(format_fixed_signed(c.x, c.n), c.text) << c.x;
  // The append form must leave the text already in the string alone.
  std::string out = "h=";
  append_fixed_signed(out, 12.345, 1);
  EXPECT_EQ(out, "h=12.3");
}

// format_fixed differs from the signed form only where all written digits are zero. -0.5 rounds to
// zero and loses its sign; -0.6 becomes -1 and keeps it.
TEST(NumberTexts, TextsForPeopleWriteZeroWithoutSign) {
  struct Case {
    double x;
    int n;
    const char* signed_text;
    const char* text;
  };
  const Case cases[] = {
      {-0.0, 0, "-0", "0"},          {-0.0, 1, "-0.0", "0.0"},   {-0.001, 2, "-0.00", "0.00"},
      {-0.4, 0, "-0", "0"},          {-0.5, 0, "-0", "0"},       {-0.6, 0, "-1", "-1"},
      {-0.05, 1, "-0.1", "-0.1"},    {-10.0, 0, "-10", "-10"},   {0.0, 1, "0.0", "0.0"},
      {-kInf, 0, "-inf", "-inf"},    {kNaN, 1, "NaN", "NaN"},    {-1e-300, 3, "-0.000", "0.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed_signed(c.x, c.n), c.signed_text) << c.x << " " << c.n;
    EXPECT_EQ(format_fixed(c.x, c.n), c.text) << c.x << " " << c.n;
    std::string out = "a=";
    append_fixed(out, c.x, c.n);
    EXPECT_EQ(out, std::string("a=") + c.text);
  }
}

TEST(NumberTexts, SignificantDigits) {
  struct Case {
    double x;
    int p;
    const char* text;
  };
  // Exponent form starts below 1e-4 or when the exponent reaches the digit count: 1.5e4 with 3
  // digits needs it, 100000 with 6 does not. The choice falls after rounding, so 999.5 becomes
  // 1e+03. Trailing zeros are dropped, which is why 0.1 ends before its 70 digits are used.
  const Case cases[] = {{1.5e4, 3, "1.5e+04"},       {0.5, 3, "0.5"},        {1.6, 3, "1.6"},
                        {12, 6, "12"},              {100000, 6, "100000"},  {1234567, 6, "1.23457e+06"},
                        {999.5, 3, "1e+03"},        {0.0001234, 6, "0.0001234"},
                        {0.00012345, 3, "0.000123"}, {0.00001, 6, "1e-05"},  {0.1 + 0.2, 6, "0.3"},
                        {0.0, 3, "0"},              {-0.0, 3, "-0"},        {kNaN, 3, "nan"},
                        {kInf, 3, "inf"},           {-kInf, 6, "-inf"},     {1e100, 3, "1e+100"},
                        {-2.5, 1, "-2"},            {5e-324, 17, "4.9406564584124654e-324"},
                        // Long outputs, beyond the usual digit counts.
                        {0.1, 70, "0.1000000000000000055511151231257827021181583404541015625"},
                        {1.5e-300, 70,
                         "1.500000000000000120479098337394089337582587979649652874738405093629612e-300"},
                        {-1e200, 70,
                         "-9.999999999999999697331222125103616594745032754550236264824175095034685e+199"}};
  for (const auto& c : cases) EXPECT_EQ(format_significant(c.x, c.p), c.text) << c.x << " " << c.p;
}

TEST(NumberTexts, ExactRepr) {
  struct Case {
    double x;
    const char* text;
  };
  // The shortest digits that read back to the same double, with .0 added to whole numbers.
  // Exponents begin at 1e16 and below 0.0001, so 9999999999999998.0 is still written out and
  // 0.0000999 becomes 9.99e-05.
  const Case cases[] = {{0.0, "0.0"},
                        {-0.0, "-0.0"},
                        {5, "5.0"},
                        {0.5, "0.5"},
                        {0.0001, "0.0001"},
                        {0.1 + 0.2, "0.30000000000000004"},
                        {1e15, "1000000000000000.0"},
                        {9999999999999998.0, "9999999999999998.0"},
                        {1e16, "1e+16"},
                        {1.5e16, "1.5e+16"},
                        {1e100, "1e+100"},
                        {0.00001, "1e-05"},
                        {0.0000999, "9.99e-05"},
                        {0.00000015, "1.5e-07"},
                        {-123.25, "-123.25"},
                        {kNaN, "nan"},
                        {kInf, "inf"},
                        {-kInf, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_float_repr(c.x), c.text) << c.text;
}

TEST(NumberTexts, ShutterTime) {
  struct Case {
    // The reciprocal of the exposure time: 1000 means 1/1000 s, and 0.5 means 2 s. Nearest is
    // judged by ratio, so the border between 1/1000 and 1/1250 is the square root of 1000 x 1250,
    // about 1118.03. Zero and negative values take the longest time, 20 s.
    double d;
    const char* text;
  };
  // A need reads as the camera's nearest setting in stops; beyond the series
  // by more than half a third-stop it stays as it is.
  const Case cases[] = {{1000, "1/1000 s"},   {1001, "1/1000 s"},  {500.01, "1/500 s"},   {938, "1/1000 s"},
                        {1118, "1/1000 s"},   {1119, "1/1250 s"},  {2.99, "1/3 s"},       {2.98, "1/3 s"},
                        {1.6, "1/1.6 s"},     {1.25, "1/1.3 s"},   {1.2345e3, "1/1250 s"}, {12.5, "1/12.5 s"},
                        {6.25, "1/6.25 s"},   {1.2, "1/1.3 s"},    {0.8, "1.3 s"},        {0.5, "2 s"},
                        {0.3, "3.2 s"},       {0.3333, "3 s"},     {0.1667, "6 s"},       {0.1, "10 s"},
                        {0.09, "10 s"},       {0.08, "12.5 s"},    {8900, "1/8000 s"},    {9100, "1/9100 s"},
                        {0.05, "20 s"},       {0.01, "20 s"},      {0, "20 s"},           {-3, "20 s"},
                        {-kInf, "20 s"},      {kNaN, "NaN s"},     {kInf, "1/inf s"},     {2.5, "1/2.5 s"},
                        {4.5, "1/5 s"},       {4.4, "1/4 s"}};
  for (const auto& c : cases) EXPECT_EQ(format_shutter_time(c.d), c.text) << c.d;
}

TEST(NumberTexts, Thousands) {
  struct Case {
    double x;
    const char* text;
  };
  // Rounding to a whole number comes first, with halves to even, and grouping after it: 999.5
  // becomes 1000 and then 1,000. Values that round to zero lose their minus sign.
  const Case cases[] = {{12, "12"},          {123456, "123,456"}, {1.2345675e6, "1,234,568"},
                        {999.5, "1,000"},    {2.5, "2"},          {-1234, "-1,234"},
                        {-0.4, "0"},         {-0.5, "0"},         {-0.6, "-1"},
                        {0, "0"},            {1e21, "1,000,000,000,000,000,000,000"},
                        {kNaN, "NaN"},       {kInf, "inf"},       {-kInf, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_thousands(c.x), c.text) << c.x;
}

TEST(NumberTexts, PlainShortest) {
  struct Case {
    double x;
    const char* text;
  };
  // Shortest digits again, but without an exponent at any size and without .0 on whole numbers,
  // unlike format_float_repr.
  const Case cases[] = {{0.5, "0.5"},  {1e15, "1000000000000000"}, {1e-7, "0.0000001"},
                        {-2.5, "-2.5"}, {1e22, "10000000000000000000000"}, {kNaN, "NaN"},
                        {kInf, "inf"}, {-kInf, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_float_plain(c.x), c.text) << c.x;
}

TEST(NumberTexts, ParseDouble) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // The whole text must be one number: no blanks, words, hex or second sign. Values out of range
  // still succeed, as infinity or as a zero with its sign. Exponents too long for any integer type
  // must not wrap round, and a zero mantissa stays zero under a huge exponent.
  const Case cases[] = {{"1.5", true, 1.5},          {"+2", true, 2},         {"-0", true, -0.0},
                        {".5", true, 0.5},           {"5.", true, 5},         {"1e3", true, 1000},
                        {"1E+3", true, 1000},        {"2.5e-1", true, 0.25},  {"1e400", true, kInf},
                        {"-1e400", true, -kInf},     {"1e-400", true, 0.0},   {"-1e-400", true, -0.0},
                        {"1e99999999999999999999", true, kInf},
                        {"0.000000000000000000000000000001e-99999999999", true, 0.0},
                        {"4.9e-324", true, 5e-324},  {"2e-324", true, 0.0},
                        {"0e999999", true, 0.0},
                        {"", false, 0},  {".", false, 0},  {"+", false, 0},  {"1e", false, 0},
                        {"1e+", false, 0}, {"--1", false, 0}, {"+-1", false, 0}, {"1.2.3", false, 0},
                        {"1-2", false, 0}, {" 1", false, 0}, {"1 ", false, 0}, {"inf", false, 0},
                        {"nan", false, 0}, {"0x10", false, 0}, {"1,5", false, 0}, {"e5", false, 0}};
  for (const auto& c : cases) {
    // A start value that no case expects, so a failed read that wrote to its target would be
    // noticed.
    double v = 123.0;
    EXPECT_EQ(parse_double(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(same_double(v, c.value)) << c.text << " gave " << v;
    } else {
      EXPECT_EQ(v, 123.0) << c.text << ": a failed read leaves the target alone";
    }
  }
}

// ---------------------------------------------------------------------------
// Number texts against Python's formatting on many seeded doubles

std::vector<double> sample_doubles() {
  std::mt19937_64 rng(20240611);
  // Known hard cases come first: both zeros, halves, powers of ten at the borders of exponent
  // form, and the ends of the double range. The random values are added behind them.
  std::vector<double> xs = {0.0,   -0.0,   0.5,      2.5,     0.125,  2.675, 999.5,  1e16,
                            1e15,  0.0001, 0.00001,  1e-7,    5e-324, 1e308, -1e308, 123456.5,
                            1e22,  1e23,   9.5,      -9.5,    0.05,   1.25,  1.35,   1e21};
  std::uniform_int_distribution<std::uint64_t> any_bits;
  std::uniform_int_distribution<int> small(-12, 20);
  std::uniform_int_distribution<std::int64_t> mantissa(-99999999, 99999999);
  std::uniform_int_distribution<int> shift(0, 30);
  while (xs.size() < 12000) {
    // The current length picks the kind. When a random bit pattern is not finite nothing is added,
    // the length stays the same, and the next round tries the same kind again.
    switch (xs.size() % 4) {
      case 0: {  // any finite double
        const double x = std::bit_cast<double>(any_bits(rng));
        if (std::isfinite(x)) xs.push_back(x);
        break;
      }
      case 1:  // short decimals such as 47.1234 or 0.00125
        xs.push_back(static_cast<double>(mantissa(rng)) * std::pow(10.0, small(rng) - 8));
        break;
      case 2:  // exact binary fractions: the ties of fixed-decimal rounding
        // The mantissa fits easily into a double and the divisor is a power of two, so the
        // division is exact and true halves really occur.
        xs.push_back(static_cast<double>(mantissa(rng)) / static_cast<double>(1LL << shift(rng)));
        break;
      default: {  // neighbours of powers of ten, where exponent switches happen
        const double p = std::pow(10.0, small(rng));
        xs.push_back(std::nextafter(p, (xs.size() % 8) ? 0.0 : kInf) * ((xs.size() % 3) ? 1 : -1));
        break;
      }
    }
  }
  return xs;
}

TEST(NumberTexts, AgreeWithPythonFormatting) {
  const auto xs = sample_doubles();
  // A generator of its own for the digit counts, separate from the one that makes the values.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> decimals(0, 25);
  std::uniform_int_distribution<int> digits(1, 17);
  std::vector<int> ns, ps;
  std::string input;
  for (double x : xs) {
    ns.push_back(decimals(rng));
    ps.push_back(digits(rng));
    // One line per value: its bits in hex, the number of decimals and the number of significant
    // digits. Sending bits keeps the input itself free of number formatting.
    input += hex_bits(x) + " " + std::to_string(ns.back()) + " " + std::to_string(ps.back()) + "\n";
  }
  const auto lines = oracle_lines("util_numbers.py", {}, input);
  ASSERT_EQ(lines.size(), xs.size());
  int failures = 0;
  // Stops after 20 failures, since one wrong rule would otherwise fill the output with thousands
  // of lines.
  for (std::size_t i = 0; i < xs.size() && failures < 20; ++i) {
    const double x = xs[i];
    const auto f = split(lines[i], '\t');
    // Eight columns per line: fixed decimals, bits of the rounded value, significant digits for p,
    // 3 and 6, exact text, plain text and grouped thousands.
    ASSERT_EQ(f.size(), 8u) << lines[i];
    const std::string where = format_float_repr(x) + " n=" + std::to_string(ns[i]) +
                              " p=" + std::to_string(ps[i]);
    const bool ok = format_fixed_signed(x, ns[i]) == f[0] &&
                    same_double(round_to_decimals(x, ns[i]), from_hex_bits(f[1])) &&
                    format_significant(x, ps[i]) == f[2] && format_significant(x, 3) == f[3] &&
                    format_significant(x, 6) == f[4] && format_float_repr(x) == f[5] &&
                    format_float_plain(x) == f[6] && format_thousands(x) == f[7];
    if (!ok) {
      ++failures;
      ADD_FAILURE() << where << "\n python: " << lines[i] << "\n ours:   " << format_fixed_signed(x, ns[i])
                    << " " << hex_bits(round_to_decimals(x, ns[i])) << " "
                    << format_significant(x, ps[i]) << " " << format_significant(x, 3) << " "
                    << format_significant(x, 6) << " " << format_float_repr(x) << " "
                    << format_float_plain(x) << " " << format_thousands(x);
    }
  }
}

// ---------------------------------------------------------------------------
// Lenient value conversion

TEST(LenientConversion, FloatFromTexts) {
  struct Case {
    const char* text;
    double value;  // NaN compares by kind
    const char* error;
  };
  // Outer white space is trimmed, Unicode blanks included, and underscores are dropped wherever
  // they stand, so _5_ reads as 5. A blank inside the number is refused. Error messages quote the
  // text as it was given, untrimmed and without escaping its quotes.
  const Case cases[] = {
      {" 12\t", 12, nullptr},
      {"1_0.5", 10.5, nullptr},
      {"_5_", 5, nullptr},
      {"1__000", 1000, nullptr},
      {"Infinity", kInf, nullptr},
      {"-INF", -kInf, nullptr},
      {"+infinity", kInf, nullptr},
      {"NaN", kNaN, nullptr},
      {"-nan", kNaN, nullptr},
      {"\xC2\xA0" "3.5\xE3\x80\x80", 3.5, nullptr},
      {"\xE2\x80\xA8-2e3\xC2\x85", -2000, nullptr},
      {"1e400", kInf, nullptr},
      {"-1e-400", -0.0, nullptr},
      {"_", 0, "could not convert string to float: '_'"},
      {"infinit", 0, "could not convert string to float: 'infinit'"},
      {"nanx", 0, "could not convert string to float: 'nanx'"},
      {"0x10", 0, "could not convert string to float: '0x10'"},
      {"1,5", 0, "could not convert string to float: '1,5'"},
      {" abc ", 0, "could not convert string to float: ' abc '"},
      {"", 0, "could not convert string to float: ''"},
      {"  ", 0, "could not convert string to float: '  '"},
      {"+ inf", 0, "could not convert string to float: '+ inf'"},
      {"1 000", 0, "could not convert string to float: '1 000'"},
      {"--1", 0, "could not convert string to float: '--1'"},
      {"1e_", 0, "could not convert string to float: '1e_'"},
      {"\xEF\xBC\x91", 0, "could not convert string to float: '\xEF\xBC\x91'"},
      {"it's", 0, "could not convert string to float: 'it's'"},
  };
  for (const auto& c : cases) {
    const auto r = coerce_float(JsonValue::str(c.text));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_TRUE(same_double(*r, c.value)) << c.text << " gave " << *r;
    }
  }
  // The comparison in the loop treats all NaNs alike, so the dropped minus sign is checked here on
  // its own.
  const auto nan = coerce_float(JsonValue::str("-nan"));
  EXPECT_FALSE(std::signbit(*nan));
}

TEST(LenientConversion, FloatFromOtherKinds) {
  EXPECT_EQ(coerce_float(JsonValue::boolean(true)).value(), 1.0);
  EXPECT_EQ(coerce_float(JsonValue::boolean(false)).value(), 0.0);
  EXPECT_EQ(coerce_float(JsonValue::num(-2.5)).value(), -2.5);
  // A NaN that is already a number passes through without an error; only the conversion to an
  // integer refuses it.
  EXPECT_TRUE(std::isnan(coerce_float(JsonValue::num(kNaN)).value()));
  EXPECT_EQ(coerce_float(JsonValue::null()).error(),
            "float() argument must be a string or a real number, not 'NoneType'");
  EXPECT_EQ(coerce_float(JsonValue::list()).error(),
            "float() argument must be a string or a real number, not 'list'");
  // Objects are reported with the same type word as lists, and this text is pinned.
  EXPECT_EQ(coerce_float(JsonValue::object()).error(),
            "float() argument must be a string or a real number, not 'list'");
}

// Python's float() on random ASCII texts built from number characters and
// blanks (no underscores: Python's own underscore rule is stricter).
TEST(LenientConversion, FloatAgreesWithPython) {
  std::mt19937_64 rng(99);
  // 0 and 1 appear more often than the other characters, which makes it more likely that a random
  // text is a number at all.
  const std::string alphabet = "0123456789000111.+-eE \t\n\r\f\v";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> digit(0, 9);
  // The two texts near 2.47e-324 lie on either side of half the smallest positive double, so one
  // rounds up to it and the other to zero. The long digit string sits at the upper edge of the
  // double range.
  std::vector<std::string> texts = {"inf", "-Infinity", "nAn", "+nan", "1e309", "-1e-330",
                                    "2.4703282292062328e-324", "2.4703282292062327e-324",
                                    "179769313486231580793728971405303415079934132710037826936173778980444"
                                    "968292764750946649017977587207096330286416692887910946555547851940402"
                                    "630657488671505820681908902000708383676273854845817711531764475730270"
                                    "069855571366959622842914819860834936475292719074168444365510704342711"
                                    "559699508093042880177904174497792.0"};
  while (texts.size() < 6000) {
    std::string s;
    if (texts.size() % 3 == 0) {
      // Well-formed numbers with long mantissas and wide exponents.
      if (digit(rng) < 3) s += "-";
      // Between 1 and 37 digits, often more than the 17 that a double needs, so the digits beyond
      // must still take part in the rounding.
      const int n = length(rng) * 3 + 1;
      for (int i = 0; i < n; ++i) s += static_cast<char>('0' + digit(rng));
      if (digit(rng) < 6) s.insert(static_cast<std::size_t>(digit(rng)) % s.size(), ".");
      // Exponents from -350 to 349 go past both ends of the double range, so overflow and
      // underflow are met as well.
      if (digit(rng) < 7) s += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
    } else {
      const int n = length(rng);
      for (int i = 0; i < n; ++i) s += alphabet[pick(rng)];
    }
    texts.push_back(s);
  }
  std::string input;
  // Written as JSON strings, which escape line breaks and other control characters. A text
  // containing a newline therefore still takes one input line.
  for (const auto& t : texts) input += to_json_compact(JsonValue::str(t)) + "\n";
  const auto lines = oracle_lines("util_float_text.py", {}, input);
  ASSERT_EQ(lines.size(), texts.size());
  int failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 20; ++i) {
    const auto ours = coerce_float(JsonValue::str(texts[i]));
    const std::string& py = lines[i];
    // Texts with control characters are compared only by success or failure, since Python would
    // write those characters as escapes in its message.
    const bool printable = texts[i].find_first_of("\t\n\r\f\v") == std::string::npos;
    bool ok;
    if (py.starts_with("ok ")) {
      // After the "ok " prefix, three characters long, come the bits of Python's result.
      ok = ours.has_value() && same_double(*ours, from_hex_bits(py.substr(3)));
    } else {
      // Python quotes with repr(); for printable texts that is the text itself.
      ok = !ours.has_value() && (!printable || "err " + ours.error() == py);
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "text [" << texts[i] << "] python: " << py << " ours: "
                    << (ours ? hex_bits(*ours) : ours.error());
    }
  }
}

TEST(LenientConversion, Integers) {
  struct Case {
    JsonValue value;
    std::int64_t result;
    const char* error;
  };
  // The value is first read as a float, then cut towards zero: "3.99" gives 3 and "2.5e1" gives
  // 25. Finite values out of range are held at the 64-bit limits, but NaN and infinity are errors.
  // Errors from the float step are passed on unchanged.
  const Case cases[] = {
      {JsonValue::str("3.99"), 3, nullptr},
      {JsonValue::str("-3.99"), -3, nullptr},
      {JsonValue::str("2.5e1"), 25, nullptr},
      {JsonValue::str("1e300"), 9223372036854775807LL, nullptr},
      {JsonValue::str("-1e300"), std::numeric_limits<std::int64_t>::min(), nullptr},
      {JsonValue::boolean(true), 1, nullptr},
      {JsonValue::num(-0.5), 0, nullptr},
      {JsonValue::str("nan"), 0, "cannot convert float NaN to integer"},
      {JsonValue::num(kNaN), 0, "cannot convert float NaN to integer"},
      {JsonValue::str("-inf"), 0, "cannot convert float infinity to integer"},
      {JsonValue::num(kInf), 0, "cannot convert float infinity to integer"},
      {JsonValue::str("x"), 0, "could not convert string to float: 'x'"},
      {JsonValue::null(), 0, "float() argument must be a string or a real number, not 'NoneType'"},
  };
  for (const auto& c : cases) {
    const auto r = coerce_int(c.value);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.result);
    }
  }
}

TEST(LenientConversion, Texts) {
  struct Case {
    JsonValue value;
    const char* text;
  };
  // Built beforehand because an object gets its keys one by one; the table takes it over by move.
  JsonValue nested = JsonValue::object();
  json_set_key(nested, "a", JsonValue::num(1));
  // Strings stay untouched, flags are capitalised as in Python, and whole numbers have neither .0
  // nor an exponent. Negative zero becomes a plain 0. Null, lists and objects are written as
  // compact JSON.
  const Case cases[] = {
      {JsonValue::str(" keep  as is "), " keep  as is "},
      {JsonValue::boolean(true), "True"},
      {JsonValue::boolean(false), "False"},
      {JsonValue::num(5), "5"},
      {JsonValue::num(-3), "-3"},
      {JsonValue::num(-0.0), "0"},
      {JsonValue::num(2.5), "2.5"},
      {JsonValue::num(1e15), "1000000000000000"},
      {JsonValue::num(999999999999999), "999999999999999"},
      {JsonValue::num(-1e17), "-100000000000000000"},
      {JsonValue::num(1e-7), "0.0000001"},
      {JsonValue::num(kNaN), "NaN"},
      {JsonValue::num(kInf), "inf"},
      {JsonValue::num(-kInf), "-inf"},
      {JsonValue::null(), "null"},
      {JsonValue::list({JsonValue::num(1), JsonValue::num(2)}), "[1,2]"},
      {std::move(nested), "{\"a\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_str(c.value), c.text) << c.text;
}

TEST(LenientConversion, Flags) {
  struct Case {
    JsonValue value;
    bool result;
  };
  // Only the number 1, the flag true and the words true, yes, on and 1 in any letter case count as
  // set. Text is not trimmed or read as a number, so " true" and "1.0" are false, and so is a list
  // that holds true.
  const Case cases[] = {
      {JsonValue::boolean(true), true},  {JsonValue::boolean(false), false},
      {JsonValue::num(1.0), true},       {JsonValue::num(1.5), false},
      {JsonValue::num(2), false},        {JsonValue::num(kNaN), false},
      {JsonValue::str("TRUE"), true},    {JsonValue::str("Yes"), true},
      {JsonValue::str("On"), true},      {JsonValue::str("1"), true},
      {JsonValue::str(" true"), false},  {JsonValue::str("2"), false},
      {JsonValue::str("y"), false},      {JsonValue::str("false"), false},
      {JsonValue::str("0"), false},      {JsonValue::str(""), false},
      {JsonValue::str("1.0"), false},    {JsonValue::null(), false},
      {JsonValue::list({JsonValue::boolean(true)}), false}, {JsonValue::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_bool(c.value), c.result) << coerce_str(c.value);
}

// ---------------------------------------------------------------------------
// Action markers and comma lists

TEST(ActionMarkers, WritersAndFinderAgree) {
  // The writer puts a blank between the sentence and the marker. The finder's start, 9, is that
  // blank right after the nine bytes of the sentence, so cutting from start to end leaves no
  // trailing space.
  const std::string fix = add_fix_marker("Too fast.", "slow");
  EXPECT_EQ(fix, "Too fast. \xE2\x9F\xA8" "fix:slow\xE2\x9F\xA9");
  const auto m = find_action_marker(fix);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "fix");
  EXPECT_EQ(m->payload, "slow");
  EXPECT_EQ(m->start, 9u);
  EXPECT_EQ(m->end, fix.size());

  const std::string fixed = add_fixed_marker("Speed lowered.", "slow");
  EXPECT_EQ(fixed, "Speed lowered. \xE2\x9F\xA8" "fixed:slow\xE2\x9F\xA9");
  const auto f = find_action_marker(fixed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "fixed");
  EXPECT_EQ(f->payload, "slow");
  EXPECT_EQ(f->start, 14u);
}

TEST(ActionMarkers, FinderTable) {
// Macros, so that the brackets join with neighbouring literals at compile time. Each is three
// bytes in UTF-8, which the byte positions in the table have to include.
#define OPEN "\xE2\x9F\xA8"
#define CLOSE "\xE2\x9F\xA9"
  struct Case {
    const char* text;
    const char* kind;  // nullptr: no marker
    const char* payload;
    // Byte offsets, with end one past the closing bracket. A single blank before the marker
    // belongs to the range: with two blanks after x it starts at 2, not 1, and a tab is not taken
    // along.
    std::size_t start, end;
  };
  // An empty payload is no marker, so the search goes on to the next one: there 12 bytes and " b "
  // come first, and the range starts at the blank at 14. A payload runs to the first closing
  // bracket, even across another opening one. Unknown kinds and unclosed markers are ignored.
  const Case cases[] = {
      {OPEN "fix:a" CLOSE, "fix", "a", 0, 11},
      {"x" OPEN "fix:a" CLOSE, "fix", "a", 1, 12},
      {"x  " OPEN "fix:a" CLOSE, "fix", "a", 2, 14},
      {"x\t" OPEN "fix:a" CLOSE, "fix", "a", 2, 13},
      {"a " OPEN "fix:" CLOSE " b " OPEN "fix:go" CLOSE, "fix", "go", 14, 27},
      {"a " OPEN "fix:go and " OPEN "pick:c:s=1.0000" CLOSE, "fix", "go and " OPEN "pick:c:s=1.0000", 1, 37},
      {OPEN "fixx:a" CLOSE, nullptr, nullptr, 0, 0},
      {OPEN "note:a" CLOSE, nullptr, nullptr, 0, 0},
      {OPEN "fix" CLOSE, nullptr, nullptr, 0, 0},
      {"no marker", nullptr, nullptr, 0, 0},
      {"", nullptr, nullptr, 0, 0},
      {"a " OPEN "fix:abc", nullptr, nullptr, 0, 0},
      {"a " OPEN "fix:abc " OPEN "fixed:z" CLOSE, "fix", "abc " OPEN "fixed:z", 1, 26},
      {"a " OPEN "fi", nullptr, nullptr, 0, 0},
      {"Pick one. " OPEN "pick:cap:c=capture_mode:stop|speed:0" CLOSE, "pick",
       "cap:c=capture_mode:stop|speed:0", 9, 52},
      {OPEN "fixed:x" CLOSE, "fixed", "x", 0, 13},
      {OPEN OPEN "fix:a" CLOSE, "fix", "a", 3, 14},
  };
  for (const auto& c : cases) {
    const auto m = find_action_marker(c.text);
    if (!c.kind) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->kind, c.kind) << c.text;
    EXPECT_EQ(m->payload, c.payload) << c.text;
    EXPECT_EQ(m->start, c.start) << c.text;
    EXPECT_EQ(m->end, c.end) << c.text;
  }
#undef OPEN
#undef CLOSE
}

TEST(CommaLists, SplitAndContains) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Items are trimmed and empty ones dropped, while order, duplicates and inner blanks are kept.
  const Case cases[] = {
      {" a, ,b ,, c ", {"a", "b", "c"}},
      {"", {}},
      {" , ", {}},
      {",,,", {}},
      {"x,x", {"x", "x"}},
      {"single", {"single"}},
      {"\xC2\xA0g1\xE3\x80\x80,\tg2\n", {"g1", "g2"}},
      {"a b , c", {"a b", "c"}},
      {"\xE2\x80\x8B" "a", {"\xE2\x80\x8B" "a"}},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_comma_list(c.text), c.items) << c.text;

  // List items are trimmed before the comparison but the wanted text is not, so " wind" is never
  // found. Letter case counts, and an empty text is in no list.
  EXPECT_TRUE(comma_list_contains("speed, wind", "wind"));
  EXPECT_FALSE(comma_list_contains("speed, wind", " wind"));
  EXPECT_FALSE(comma_list_contains("speed, wind", "Wind"));
  EXPECT_FALSE(comma_list_contains("speed, wind", ""));
  EXPECT_FALSE(comma_list_contains("", "speed"));

  // The splitter keeps the unread rest between calls. At the end it goes on returning no value, so
  // asking once too often does no harm.
  CommaSplitter state{"p, q"};
  EXPECT_EQ(next_comma_item(state), "p");
  EXPECT_EQ(next_comma_item(state), "q");
  EXPECT_EQ(next_comma_item(state), std::nullopt);
  EXPECT_EQ(next_comma_item(state), std::nullopt);
}

// ---------------------------------------------------------------------------
// Unicode text

TEST(UnicodeText, TrimUsesWhiteSpaceProperty) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // Blanks are recognised as whole characters by their Unicode property, at both ends. The control
  // characters 1C to 1F stay, although Python's strip removes them. Broken UTF-8 stays as well: E3
  // 80 is only the beginning of the ideographic space.
  const Case cases[] = {
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80z\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "z"},
      {"\xE2\x80\xAFz\xE2\x81\x9F\xE3\x80\x80", "z"},
      {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF"},  // ZWSP and BOM stay
      {"\x1Cz\x1F", "\x1Cz\x1F"},
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},
      {" \xE3\x80", "\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, LossyDecodeAgreesWithPython) {
  std::mt19937_64 rng(4242);
  // Bytes chosen to hit every lead/continuation class and the boundaries
  // around surrogates, overlongs and the end of the code space.
  const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFE, 0xFF};
  std::uniform_int_distribution<std::size_t> from_pool(0, sizeof pool - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> length(0, 24);
  // Fixed cases first: the empty text, a surrogate, a code point above 10FFFF, an overlong form, a
  // sequence cut short, and valid text with a broken end.
  std::vector<std::string> samples = {"", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF",
                                      "\xF0\x9F\x98", "\xE2\x9F\xA8", "ok \xC3\xA9 \xC3"};
  while (samples.size() < 4000) {
    std::string s;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      // Even positions draw from all byte values. Odd ones draw from the pool, which makes
      // near-valid sequences far more frequent.
      s += static_cast<char>(samples.size() % 2 ? pool[from_pool(rng)] : any(rng));
    }
    samples.push_back(s);
  }
  std::string input;
  // Sent as hex, since the samples contain zero bytes, line breaks and invalid UTF-8. The empty
  // sample becomes an empty line and still has its own answer.
  for (const auto& s : samples) input += to_hex(s) + "\n";
  const auto lines = oracle_lines("util_text.py", {"utf8"}, input);
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(to_hex(decode_utf8_lossy(samples[i])), lines[i]) << "input " << to_hex(samples[i]);
  }
}

// Packs six bits into each continuation byte and the rest into the lead byte: U+00E9 gives C0 | 3
// = C3 and 80 | 29 = A9. It does not refuse surrogates, so callers have to leave them out.
std::string utf8_of(char32_t c) {
  std::string s;
  // Through the lossy decoder's own inverse would be circular; encode here.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(UnicodeText, CaseMappingTable) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
    const char* capitalised;
  };
  const Case cases[] = {
      {"golden HOUR", "golden hour", "GOLDEN HOUR", "Golden hour"},
      {"Straße", "straße", "STRASSE", "Straße"},
      {"ßig", "ßig", "SSIG", "SSig"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL", "\xC4\xB0stanbul"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3", "\xCE\xA3"},
      {"", "", "", ""},
      {"\xEF\xAC\x81le", "\xEF\xAC\x81le", "FILE", "FIle"},  // ligature fi: upper, not title
      {"a\xFF" "B", "a\xFF" "b", "A\xFF" "B", "A\xFF" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
    EXPECT_EQ(capitalize_first(c.text), c.capitalised) << c.text;
  }
}

TEST(UnicodeText, CaseMappingAgreesWithPython) {
  std::vector<std::string> samples;
  // Every code point on its own, in blocks of 64.
  std::string block;
  for (char32_t c = 1; c < 0x110000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    block += utf8_of(c);
    // A block closes at each multiple of 64, which keeps the number of lines small while a failure
    // still points to a narrow range.
    if (c % 64 == 0) {
      samples.push_back(block);
      block.clear();
    }
  }
  // The last code point is not a multiple of 64, so the characters after the last full block are
  // added here.
  samples.push_back(block);
  // Seeded strings around capital sigma, case-ignorable marks and cased letters.
  const char32_t pool[] = {0x3A3, 0x3A3, 0x3C3, 0x41, 0x61, 0x20, 0x2E, 0x27, 0x301, 0x345,
                           0x2B0, 0x1D2C, 0x10A0, 0x130, 0xDF, 0x1E9E, 0x1F80, 0x1FB3, 0xFB00,
                           0x2C65, 0xAB70, 0x10400, 0x1E900, 0x3A9, 0x390, 0x5D0, 0x30A2, 0x200D,
                           0xAD, 0x2019, 0x1F600, 0x31, 0x3A3};
  std::mt19937_64 rng(77);
  // Capital sigma is in the pool three times, because its lower case depends on the letters and
  // marks around it and needs many different neighbours.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::uniform_int_distribution<int> length(1, 8);
  for (int k = 0; k < 6000; ++k) {
    std::string s;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) s += utf8_of(pool[pick(rng)]);
    samples.push_back(s);
  }
  std::string input;
  for (const auto& s : samples) input += to_hex(s) + "\n";
  const auto lines = oracle_lines("util_text.py", {"case"}, input);
  ASSERT_EQ(lines.size(), samples.size());
  int failures = 0;
  for (std::size_t i = 0; i < samples.size() && failures < 20; ++i) {
    // Lower, upper and capitalised form as three hex fields with a blank between them, the layout
    // of the answer line.
    const std::string ours = to_hex(to_lower_full(samples[i])) + " " +
                             to_hex(to_upper_full(samples[i])) + " " +
                             to_hex(capitalize_first(samples[i]));
    if (ours != lines[i]) {
      ++failures;
      ADD_FAILURE() << "input " << to_hex(samples[i]) << "\n python: " << lines[i]
                    << "\n ours:   " << ours;
    }
  }
}

TEST(WarningsToTextLines, DropsEveryMarkerWithTheBlankBeforeIt) {
  const std::string open = "\xE2\x9F\xA8", close = "\xE2\x9F\xA9";
  struct Case {
    std::string warning;
    std::string line;
  };
  // Each warning becomes one line behind "  ! ". With every marker goes one blank before it, if
  // there is one: "Two", marker, " and", marker becomes "Two and". Blanks after a marker stay, as
  // do unknown kinds and markers with an empty payload.
  const Case cases[] = {
      {"Wind is strong. " + open + "fix:wind" + close, "  ! Wind is strong."},
      {"Two " + open + "fix:a" + close + " and " + open + "pick:g:a=1;s=2" + close, "  ! Two and"},
      {open + "fixed:slow" + close, "  ! "},
      {"Glued" + open + "fix:x" + close + "  tail", "  ! Glued  tail"},
      {"Not a marker " + open + "note:x" + close + ", empty " + open + "fix:" + close,
       "  ! Not a marker " + open + "note:x" + close + ", empty " + open + "fix:" + close},
      {"  padded  ", "  !   padded  "},
  };
  std::vector<std::string> warnings;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    warnings.push_back(c.warning);
    expected.push_back(c.line);
  }
  EXPECT_EQ(warnings_to_text_lines(warnings), expected);
  // An empty list still gives one line, so the section is never blank in the text.
  EXPECT_EQ(warnings_to_text_lines({}), std::vector<std::string>{"  none"});
}

}  // namespace

TEST(UnicodeText, LettersAndDigitsAndCharacterCounts) {
  struct Case {
    char32_t c;
    bool alphanumeric;
  };
  // More than letters and decimal digits count: Roman numerals, fractions and the spacing mark
  // U+0903 do too, while the combining accent U+0300, the underscore and emoji do not.
  const Case cases[] = {
      {U'A', true},      {U'7', true},      {U'\u00E9', true},  {U'\u2162', true},  // Roman three (Nl)
      {U'\u00BD', true}, {U'\u0663', true}, {U'\u0903', true},  {U'\u3042', true},  // No, Nd, Mc, Lo
      {U'_', false},     {U' ', false},     {U'\u2014', false}, {U'\U0001F681', false},
      {U'\u0300', false}, {U'.', false},
  };
  // The cast is needed for the message, since C++20 no longer lets a char32_t be written to a
  // narrow stream.
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric) << static_cast<unsigned>(c.c);

  // The limit counts characters, not bytes: three characters here are 1 + 2 + 3 = 6 bytes, and the
  // emoji after them is dropped whole. A text shorter than the limit comes back complete, and each
  // invalid byte FF counts as one character.
  EXPECT_EQ(utf8_prefix("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("\xFF\xFF" "ab", 2), "\xFF\xFF");
  std::size_t pos = 0;
  // The position moves past what was read. The two bytes of the cut sequence are used up together
  // as one replacement character, so the next call starts at the x and does not swallow it.
  EXPECT_EQ(next_utf8_char("\xE2\x82" "x", pos), U'\uFFFD');  // a truncated sequence is one character
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next_utf8_char("\xE2\x82" "x", pos), U'x');
}
