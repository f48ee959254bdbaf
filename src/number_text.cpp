// Number texts of util.h: fixed, significant and shortest round-trip digits,
// integer texts and the strict number reader.
#include "util.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>

#include "exact_powers.h"

// ---------------------------------------------------------------------------
// Number texts

namespace {

// Shortest round-trip digits of a finite, non-zero |x| and the decimal
// exponent of the first digit: x = 0.d1d2d3... * 10^(exp10 + 1).
struct ShortestDigits {
  // The digits have no terminator; `count` says how many are valid. A double needs at most 17
  // digits to be read back exactly, so 24 are enough.
  char digits[24];
  int count = 0;
  int exp10 = 0;
};

ShortestDigits shortest_digits(double x) {
  char buf[40];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // 1234.5 becomes "1.2345e+03", from which the loop keeps 12345 and exp10 becomes 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
  }
  int e = 0;
  // from_chars accepts a minus but no plus, so a plus after the 'e' is stepped over first.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, e);
  d.exp10 = e;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// Writes the sign in both directions and at least two digits: 5 gives "+05", -12 gives "-12" and
// 300 gives "+300".
void append_exponent(std::string& out, int e) {
  out += e < 0 ? '-' : '+';
  const int a = e < 0 ? -e : e;
  if (a < 10) out += '0';
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, a);
  out.append(buf, res.ptr);
}

// True means that the text is complete and the caller must stop, since the digit code behind it
// expects a finite number. The spelling of NaN is passed in because the callers differ in it.
bool append_non_finite(std::string& out, double x, const char* nan_text) {
  if (std::isnan(x)) {
    out += nan_text;
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_plain_digits(std::string& out, const ShortestDigits& d) {
  // Places the point by three cases. 0.00123 has point -2 and becomes "0." + "00" + "123"; 1200
  // has the digits 12 and point 4, so two zeros follow; 12.5 has point 2, inside its digits.
  const int point = d.exp10 + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (point >= d.count) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(point - d.count), '0');
  } else {
    out.append(d.digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits + point, static_cast<std::size_t>(d.count - point));
  }
}

void strip_trailing_zeros(std::string& out, std::size_t from) {
  // Without a point the zeros belong to the whole number, and stripping would turn 100 into 1.
  // With one, the loop stops at the point at the latest. `from` keeps a point in earlier text from
  // being taken for this number's.
  if (out.find('.', from) == std::string::npos) return;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
}

}  // namespace

void append_fixed_signed(std::string& out, double x, int decimals) {
  if (append_non_finite(out, x, "NaN")) return;
  if (decimals < 0) decimals = 0;
  // 309 integer digits, the sign and the point fit in the slack.
  constexpr int kSlack = 330;
  // Up to 70 decimals fit a buffer on the stack. Beyond that the string itself is enlarged,
  // written into and then cut back to the end that to_chars reports.
  if (decimals <= 70) {
    char buf[kSlack + 70];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    out.append(buf, res.ptr);
    return;
  }
  const std::size_t old = out.size();
  out.resize(old + kSlack + static_cast<std::size_t>(decimals));
  const auto res = std::to_chars(out.data() + old, out.data() + out.size(), x,
                                 std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
}

void append_int(std::string& out, std::int64_t value) {
  // The longest 64-bit value has 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_size(std::string& out, std::size_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string int_text(std::int64_t value) {
  std::string out;
  append_int(out, value);
  return out;
}

// The width counts digits, not the sign: -7 at width 3 gives "-007". A number with more digits
// than the width is written in full.
void append_count(std::string& out, std::int64_t n, int width) {
  const std::string text = int_text(n);
  const bool negative = n < 0;
  const std::size_t digits = text.size() - (negative ? 1 : 0);
  if (negative) out += '-';
  if (width > 0 && digits < static_cast<std::size_t>(width)) {
    out.append(static_cast<std::size_t>(width) - digits, '0');
  }
  out.append(text, negative ? 1 : 0, digits);
}

std::string count_text(std::int64_t n, int width) {
  std::string out;
  append_count(out, n, width);
  return out;
}

std::int64_t count_of(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

void append_fixed(std::string& out, double x, int decimals) {
  // `out` may already hold text, so the sign is looked for where this number starts. -0.04 at one
  // decimal is first "-0.0" and then "0.0"; -0.06 stays "-0.1", and "-inf" keeps its sign because
  // of its letters.
  const std::size_t start = out.size();
  append_fixed_signed(out, x, decimals);
  // A zero is read as "0" by people, whatever side it was rounded from.
  if (out.size() > start && out[start] == '-' &&
      out.find_first_not_of("0.", start + 1) == std::string::npos)
    out.erase(start, 1);
}

std::string format_fixed(double x, int decimals) {
  std::string out;
  append_fixed(out, x, decimals);
  return out;
}

std::string format_fixed_signed(double x, int decimals) {
  std::string out;
  append_fixed_signed(out, x, decimals);
  return out;
}

// x * 10^n is split into a double and its exact error, which settles whether
// the decimals lie below, above or on the half.
std::optional<double> decimal_units(double x, int n) {
  // nullopt does not mean failure here: it sends round_to_decimals down its slower way through the
  // text. The table of powers sets the largest n this way can serve.
  if (n < 0 || n >= static_cast<int>(std::size(kExactPowersOfTen))) return std::nullopt;
  const double scale = kExactPowersOfTen[n];
  const double product = x * scale;
  // From 2^52 on a double has no fraction left to round. The negated test turns NaN away as well.
  if (!(std::fabs(product) < 0x1p52)) return std::nullopt;
  // fma computes x * scale - product with a single rounding, which yields exactly what the
  // multiplication lost.
  const double error = std::fma(x, scale, -product);
  // 0.45 at one decimal shows why the error is needed. The stored double is slightly above 0.45,
  // the product rounds to 4.5 and ties to even give 4, but the positive error lifts it to 5, so
  // the result is 0.5.
  double units = std::nearbyint(product);  // ties to even, as the text
  const double fraction = product - units;  // exact: |fraction| <= 0.5
  // Off the half the error cannot carry the decimals across it: the fraction
  // is a whole number of the product's ulps and the error half of one at most.
  if (fraction == 0.5 && error > 0.0) units += 1.0;
  // The mirror case is 0.15: the product rounds to 1.5 and then to 2, but the stored double is
  // slightly below, so the error is negative and the units go back to 1, giving 0.1.
  if (fraction == -0.5 && error < 0.0) units -= 1.0;
  return units;
}

double round_to_decimals(double x, int n) {
  if (!std::isfinite(x)) return x;
  if (n < 0) n = 0;
  // Whole units below 2^52 over an exact power of ten: one division gives the
  // double nearest to the decimal, as reading the text back does.
  if (const auto units = decimal_units(x, n)) return *units / kExactPowersOfTen[n];
  // A double has at most 1074 decimals, so it is its own rounding beyond that.
  if (n > 1100) return x;
  // Sign, 309 whole digits, the point and 60 decimals make 371 characters, which fit.
  char small[400];
  std::string large;
  const char* first = small;
  const char* last = nullptr;
  if (n <= 60) {
    last = std::to_chars(small, small + sizeof small, x, std::chars_format::fixed, n).ptr;
  } else {
    append_fixed_signed(large, x, n);
    first = large.data();
    last = large.data() + large.size();
  }
  double back = 0.0;
  const auto res = std::from_chars(first, last, back);
  // If the text cannot be read back in full, the number is returned unrounded.
  if (res.ec != std::errc() || res.ptr != last) return x;
  return back;
}

void append_significant(std::string& out, double x, int p) {
  // Fewer than one significant digit makes no sense and counts as one. Zero is handled apart and
  // keeps its sign.
  if (p < 1) p = 1;
  if (x == 0.0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  if (append_non_finite(out, x, "nan")) return;
  // The exponent is read after rounding to p digits (999.5 at 3 digits is 1e+03).
  char sci[64];
  std::string big;
  const char* first = sci;
  const char* last = nullptr;
  // Scientific form with p - 1 decimals has p digits. If 64 characters are too few, the text is
  // written again into a string of p + 16, room enough for the sign, point and exponent as well.
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific, p - 1);
  if (res.ec == std::errc()) {
    last = res.ptr;
  } else {
    big.resize(static_cast<std::size_t>(p) + 16);
    last = std::to_chars(big.data(), big.data() + big.size(), x, std::chars_format::scientific,
                         p - 1).ptr;
    first = big.data();
  }
  std::string_view text(first, static_cast<std::size_t>(last - first));
  const std::size_t epos = text.find('e');
  int exponent = 0;
  const char* ep = text.data() + epos + 1;
  if (*ep == '+') ++ep;
  std::from_chars(ep, text.data() + text.size(), exponent);
  // Plain notation serves exponents from -4 to p - 1. 123.456 at 4 digits has exponent 2 and gets
  // 4 - 1 - 2 = 1 decimal: "123.5". 999.5 at 3 digits has exponent 3 after rounding, so it goes on
  // to the exponent form.
  if (exponent >= -4 && exponent < p) {
    const std::size_t from = out.size();
    append_fixed_signed(out, x, p - 1 - exponent);
    strip_trailing_zeros(out, from);
    return;
  }
  const std::size_t from = out.size();
  out.append(text.data(), epos);
  // Stripped before the exponent is added; afterwards the zero of an "e+10" would be cut off too.
  strip_trailing_zeros(out, from);
  out += 'e';
  append_exponent(out, exponent);
}

std::string format_significant(double x, int p) {
  std::string out;
  append_significant(out, x, p);
  return out;
}

void append_float_repr(std::string& out, double x) {
  if (append_non_finite(out, x, "nan")) return;
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (x < 0) out += '-';
  const ShortestDigits d = shortest_digits(x);
  const double ax = std::fabs(x);
  // Very small and very large numbers take an exponent: 0.00005 gives "5e-05" and 1e16 gives
  // "1e+16".
  if (ax < 0.0001 || ax >= 1e16) {
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    append_exponent(out, d.exp10);
    return;
  }
  const std::size_t from = out.size();
  append_plain_digits(out, d);
  // A whole number gets ".0", so that 5 reads "5.0" and can be told from an integer.
  if (out.find('.', from) == std::string::npos) out += ".0";
}

std::string format_float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

// Unlike append_float_repr this uses no exponent at any size and adds no ".0": 5 gives "5" and
// 1e20 is a 1 with twenty zeros.
std::string format_float_plain(double x) {
  std::string out;
  if (append_non_finite(out, x, "NaN")) return out;
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  if (x < 0) out += '-';
  append_plain_digits(out, shortest_digits(x));
  return out;
}

double standard_shutter_denom(double d) {
  // Zero, negative, infinite and NaN values come back as they are, because the logarithms below
  // need a positive, finite number.
  if (!(d > 0.0) || !std::isfinite(d)) return d;
  // More than half a third-stop beyond either end: no setting of the series is near.
  constexpr double kHalfStep = 1.0 / 6.0;
  if (std::log2(d / kShutterSeries.front()) > kHalfStep || std::log2(kShutterSeries.back() / d) > kHalfStep)
    return d;
  // Fastest first, so a tie keeps the faster setting.
  double best = kShutterSeries.front();
  // Nearness is measured in stops through log2, so the ratio of two settings counts and not their
  // difference.
  for (const double step : kShutterSeries)
    if (std::fabs(std::log2(d / step)) < std::fabs(std::log2(d / best))) best = step;
  return best;
}

std::string format_shutter_time(double raw) {
  const double d = standard_shutter_denom(raw);
  std::string out;
  if (d >= 1.25) {
    out += "1/";
    // A denominator within 0.02 of a whole number is written without decimals; others get three
    // significant digits, such as "1/1.6 s".
    if (std::fabs(d - round_half_even(d)) < 0.02) {
      append_fixed(out, d, 0);
    } else {
      append_significant(out, d, 3);
    }
    out += " s";
    return out;
  }
  // Below 1.25 the time is written in seconds. A denominator of 0.5 gives "2 s". Raising it to
  // 0.05 avoids a division by zero and limits the text to 20 s.
  const double v = 1.0 / larger_or_nan(d, 0.05);
  append_fixed(out, v, 1);
  out += " s";
  // "20.0 s" reads "20 s"; the text holds at most one such piece.
  const std::size_t pos = out.find(".0 s");
  if (pos != std::string::npos) out.replace(pos, 4, " s");
  return out;
}

std::string format_thousands(double x) {
  const std::string t = format_fixed(std::fabs(x), 0);
  std::string grouped;
  grouped.reserve(t.size() + t.size() / 3 + 1);
  for (std::size_t j = 0; j < t.size(); ++j) {
    // A comma goes where the digits still to come are a multiple of three: in 1234567 before the
    // second digit, with six left, and before the fifth, with three left.
    if (j > 0 && (t.size() - j) % 3 == 0) grouped += ',';
    grouped += t[j];
  }
  // The sign is decided on the rounded text, so -0.3 gives "0" and not "-0".
  if (x < 0 && t != "0") return "-" + grouped;
  return grouped;
}

std::string format_figure(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Written out, such a number is a line of digits nobody reads.
  constexpr double kLargest = 1e15;
  if (x > kLargest) return "over 1,000,000,000,000,000";
  if (x < -kLargest) return "below -1,000,000,000,000,000";
  std::string t = format_fixed(std::fabs(x), decimals);
  // The added point stops the loop below from eating the zeros of a whole number: "100" becomes
  // "100." and then "100" again. 1234.50 ends as "1,234.5".
  if (t.find('.') == std::string::npos) t += '.';
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  const std::size_t whole = t.find('.') == std::string::npos ? t.size() : t.find('.');
  std::string grouped;
  grouped.reserve(t.size() + whole / 3 + 1);
  for (std::size_t j = 0; j < t.size(); ++j) {
    if (j > 0 && j < whole && (whole - j) % 3 == 0) grouped += ',';
    grouped += t[j];
  }
  if (x < 0 && grouped != "0") return "-" + grouped;
  return grouped;
}

// Checks the whole text by hand before converting it: an optional sign, digits with an optional
// point, an optional exponent and nothing else. ".5" and "5." pass; spaces, "inf" and "nan" do
// not. `out` is written only on success.
bool parse_double(std::string_view text, double& out) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t number_start = i;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  // Decimal magnitude of the first non-zero digit, for range errors.
  long long lead = 0;
  bool seen_nonzero = false;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    if (text[i] != '0' && !seen_nonzero) {
      seen_nonzero = true;
      lead = 0;
    }
    // Tracks the size of the number: 1234 gives 4 and 0.001 gives -2. Only its sum with the
    // exponent is used, to tell a too large number from a too small one.
    if (seen_nonzero) ++lead;
    ++i;
    ++int_digits;
  }
  if (i < n && text[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      if (!seen_nonzero) {
        if (text[i] != '0') {
          seen_nonzero = true;
          lead = -zeros;
        } else {
          ++zeros;
        }
      }
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      // Digits beyond the limit are skipped, so a very long exponent cannot overflow and still
      // keeps its sign and its huge size.
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return false;
  double value = 0.0;
  const auto res = std::from_chars(text.data() + number_start, text.data() + n, value);
  // from_chars reports too large and too small alike and leaves `value` alone. "1e400" has the sum
  // 1 + 400 and becomes infinity; "0.001e-400" has -2 - 400 and becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    value = (lead + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + n) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A lone sign leaves nothing and fails. In "+-5" the minus remains after one sign is removed and
  // fails the digit test below. Numbers outside 64 bits are caught by from_chars.
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}
