#include "util.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "json.h"
#include "unicode_tables.h"

// ---------------------------------------------------------------------------
// Numeric policy

double wrap180(double a) {
  double r = std::fmod(a + 180.0, 360.0);
  if (r < 0) r += 360.0;
  r -= 180.0;
  if (r == -180.0) r = 180.0;
  return r;
}

std::int64_t saturate_to_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::int64_t ceil_count(double x) { return saturate_to_int64(std::ceil(x - 1e-9)); }

int saturate_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(x);
}

double round_half_even(double x) { return std::nearbyint(x); }

double larger_or_nan(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a < b ? b : a;
}

double smaller_or_nan(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}

double larger_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

double smaller_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

double clamp_or_nan(double x, double lo, double hi) {
  if (std::isnan(x)) return x;
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

double clamp_nan_to(double x, double lo, double hi, double nan_result) {
  if (std::isnan(x)) return nan_result;
  return clamp_or_nan(x, lo, hi);
}

double sum_compensated(std::span<const double> xs) {
  double sum = 0.0;
  double c = 0.0;
  for (double v : xs) {
    const double t = sum + v;
    if (std::fabs(sum) >= std::fabs(v)) {
      c += (sum - t) + v;
    } else {
      c += (v - t) + sum;
    }
    sum = t;
  }
  if (std::isfinite(c) && c != 0.0) return sum + c;
  return sum;
}

// ---------------------------------------------------------------------------
// Number texts

namespace {

// Shortest round-trip digits of a finite, non-zero |x| and the decimal
// exponent of the first digit: x = 0.d1d2d3... * 10^(exp10 + 1).
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exp10 = 0;
};

ShortestDigits shortest_digits(double x) {
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
  }
  int e = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, e);
  d.exp10 = e;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

void append_exponent(std::string& out, int e) {
  out += e < 0 ? '-' : '+';
  const int a = e < 0 ? -e : e;
  if (a < 10) out += '0';
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, a);
  out.append(buf, res.ptr);
}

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

void append_fixed(std::string& out, double x, int decimals) {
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

double round_to_decimals(double x, int n) {
  if (!std::isfinite(x)) return x;
  if (n < 0) n = 0;
  // A double has at most 1074 decimals, so it is its own rounding beyond that.
  if (n > 1100) return x;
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
  if (res.ec != std::errc() || res.ptr != last) return x;
  return back;
}

void append_significant(std::string& out, double x, int p) {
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
  if (exponent >= -4 && exponent < p) {
    const std::size_t from = out.size();
    append_fixed_signed(out, x, p - 1 - exponent);
    strip_trailing_zeros(out, from);
    return;
  }
  const std::size_t from = out.size();
  out.append(text.data(), epos);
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
  if (out.find('.', from) == std::string::npos) out += ".0";
}

std::string format_float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

std::string format_float_plain(double x) {
  std::string out;
  if (append_non_finite(out, x, "NaN")) return out;
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  if (x < 0) out += '-';
  append_plain_digits(out, shortest_digits(x));
  return out;
}

std::string format_shutter_time(double d) {
  std::string out;
  if (d >= 1.25) {
    out += "1/";
    if (std::fabs(d - round_half_even(d)) < 0.02) {
      append_fixed(out, d, 0);
    } else {
      append_significant(out, d, 3);
    }
    out += " s";
    return out;
  }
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
    if (j > 0 && (t.size() - j) % 3 == 0) grouped += ',';
    grouped += t[j];
  }
  if (x < 0 && t != "0") return "-" + grouped;
  return grouped;
}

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
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return false;
  double value = 0.0;
  const auto res = std::from_chars(text.data() + number_start, text.data() + n, value);
  if (res.ec == std::errc::result_out_of_range) {
    value = (lead + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + n) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

// ---------------------------------------------------------------------------
// Lenient value conversion

namespace {

std::string float_argument_error(const JsonValue& v) {
  return std::string("float() argument must be a string or a real number, not '") +
         (v.is_null() ? "NoneType" : "list") + "'";
}

std::expected<double, std::string> float_from_text(const std::string& s) {
  const std::string_view t = trim_white_space(s);
  const std::string lower = to_lower_ascii(t);
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return inf;
  if (lower == "-inf" || lower == "-infinity") return -inf;
  if (lower == "nan" || lower == "+nan" || lower == "-nan") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::string cleaned;
  cleaned.reserve(t.size());
  for (char ch : t) {
    const bool allowed = (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.' ||
                         ch == 'e' || ch == 'E' || ch == '_';
    if (!allowed) return std::unexpected("could not convert string to float: '" + s + "'");
    if (ch != '_') cleaned += ch;
  }
  double value = 0.0;
  if (!parse_double(cleaned, value)) {
    return std::unexpected("could not convert string to float: '" + s + "'");
  }
  return value;
}

}  // namespace

std::expected<double, std::string> coerce_float(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Flag:
      return v.flag ? 1.0 : 0.0;
    case JsonKind::Number:
      return v.number;
    case JsonKind::Text:
      return float_from_text(v.text);
    case JsonKind::Null:
    case JsonKind::List:
    case JsonKind::Object:
      break;
  }
  return std::unexpected(float_argument_error(v));
}

std::expected<std::int64_t, std::string> coerce_int(const JsonValue& v) {
  const auto f = coerce_float(v);
  if (!f) return std::unexpected(f.error());
  if (std::isnan(*f)) return std::unexpected(std::string("cannot convert float NaN to integer"));
  if (std::isinf(*f)) {
    return std::unexpected(std::string("cannot convert float infinity to integer"));
  }
  return saturate_to_int64(*f);
}

std::string coerce_str(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Text:
      return v.text;
    case JsonKind::Flag:
      return v.flag ? "True" : "False";
    case JsonKind::Number: {
      const double x = v.number;
      if (std::fabs(x) < 1e15 && std::trunc(x) == x) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, saturate_to_int64(x));
        return std::string(buf, res.ptr);
      }
      return format_float_plain(x);
    }
    case JsonKind::Null:
    case JsonKind::List:
    case JsonKind::Object:
      break;
  }
  return to_json_compact(v);
}

bool coerce_bool(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Flag:
      return v.flag;
    case JsonKind::Number:
      return v.number == 1.0;
    case JsonKind::Text: {
      const std::string t = to_lower_full(v.text);
      return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    case JsonKind::Null:
    case JsonKind::List:
    case JsonKind::Object:
      break;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Action markers

namespace {

std::string add_marker(std::string_view message, std::string_view kind, std::string_view code) {
  std::string out;
  out.reserve(message.size() + kind.size() + code.size() + 8);
  out += message;
  out += ' ';
  out += kMarkerOpen;
  out += kind;
  out += code;
  out += kMarkerClose;
  return out;
}

}  // namespace

std::string add_fix_marker(std::string_view message, std::string_view code) {
  return add_marker(message, "fix:", code);
}

std::string add_fixed_marker(std::string_view message, std::string_view code) {
  return add_marker(message, "fixed:", code);
}

std::optional<ActionMarker> find_action_marker(std::string_view text) {
  std::size_t scan = 0;
  while (true) {
    const std::size_t open = text.find(kMarkerOpen, scan);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t q = open + kMarkerOpen.size();
    const std::string_view rest = text.substr(q);
    std::string_view kind;
    if (rest.starts_with("fixed:")) {
      kind = "fixed";
    } else if (rest.starts_with("fix:")) {
      kind = "fix";
    } else if (rest.starts_with("pick:")) {
      kind = "pick";
    } else {
      scan = q;
      continue;
    }
    const std::size_t payload_start = q + kind.size() + 1;
    const std::size_t close = text.find(kMarkerClose, payload_start);
    if (close == std::string_view::npos || close == payload_start) {
      scan = q;
      continue;
    }
    ActionMarker m;
    m.kind = std::string(kind);
    m.payload = std::string(text.substr(payload_start, close - payload_start));
    m.start = (open > 0 && text[open - 1] == ' ') ? open - 1 : open;
    m.end = close + kMarkerClose.size();
    return m;
  }
}

// ---------------------------------------------------------------------------
// Comma lists

std::optional<std::string> next_comma_item(CommaSplitter& state) {
  while (!state.done) {
    const std::size_t comma = state.text.find(',', state.pos);
    std::string_view piece;
    if (comma == std::string_view::npos) {
      piece = state.text.substr(state.pos);
      state.done = true;
    } else {
      piece = state.text.substr(state.pos, comma - state.pos);
      state.pos = comma + 1;
    }
    piece = trim_white_space(piece);
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> items;
  CommaSplitter state{text};
  while (auto item = next_comma_item(state)) items.push_back(std::move(*item));
  return items;
}

bool comma_list_contains(std::string_view list, std::string_view item) {
  CommaSplitter state{list};
  while (auto candidate = next_comma_item(state)) {
    if (*candidate == item) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Unicode text

namespace {

constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence at text[i]; returns its code point
// and length, or kBad with the length of the maximal ill-formed subpart
// (at least 1), as in the W3C/Unicode "replacement per maximal subpart" rule.
char32_t decode_one(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c0 = b(i);
  len = 1;
  if (c0 < 0x80) return c0;
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + 1 + static_cast<std::size_t>(k);
    if (at >= text.size()) return kBad;
    const unsigned char c = b(at);
    if (c < lo || c > hi) return kBad;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    ++len;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const char32_t cp = decode_one(bytes, i, len);
    if (cp == kBad) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + i, len);
    }
    i += len;
  }
  return out;
}

char32_t next_utf8_char(std::string_view text, std::size_t& pos) {
  std::size_t len = 1;
  const char32_t cp = decode_one(text, pos, len);
  pos += len;
  return cp == kBad ? U'\uFFFD' : cp;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_utf8_char(text, pos);
  return text.substr(0, pos);
}

bool is_alphanumeric(char32_t c) { return unicode_is_alphanumeric(c); }

bool is_white_space(char32_t c) { return unicode_is_white_space(c); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    const char32_t cp = decode_one(text, begin, len);
    if (cp == kBad || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 1;
    const char32_t cp = decode_one(text, start, len);
    if (cp == kBad || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

namespace {

void append_mapping(std::string& out, const UnicodeCaseMapping& m) {
  for (int k = 0; k < m.count; ++k) append_utf8(out, m.cps[k]);
}

// Final_Sigma: a capital sigma preceded by a cased letter (case-ignorable
// characters in between) and not followed by one lower-cases to "ς".
bool sigma_is_final(std::string_view text, std::size_t at, std::size_t len) {
  bool cased_before = false;
  std::size_t i = at;
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t l = 1;
    char32_t cp = decode_one(text, start, l);
    if (cp == kBad || start + l != i) {
      start = i - 1;
      cp = kBad;
    }
    if (cp == kBad) break;
    if (!unicode_is_case_ignorable(cp)) {
      cased_before = unicode_is_cased(cp);
      break;
    }
    i = start;
  }
  if (!cased_before) return false;
  std::size_t j = at + len;
  while (j < text.size()) {
    std::size_t l = 1;
    const char32_t cp = decode_one(text, j, l);
    if (cp == kBad) return true;
    if (!unicode_is_case_ignorable(cp)) return !unicode_is_cased(cp);
    j += l;
  }
  return true;
}

std::string map_case(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      out += ch;
      ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t cp = decode_one(text, i, len);
    if (cp == kBad) {
      out.append(text.data() + i, len);
    } else if (!upper && cp == 0x03A3) {
      append_utf8(out, sigma_is_final(text, i, len) ? 0x03C2 : 0x03C3);
    } else {
      const UnicodeCaseMapping m = upper ? unicode_upper(cp) : unicode_lower(cp);
      append_mapping(out, m);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(text, false); }

std::string to_upper_full(std::string_view text) { return map_case(text, true); }

std::string capitalize_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t len = 1;
  decode_one(s, 0, len);
  std::string out = to_upper_full(s.substr(0, len));
  out += to_lower_full(s.substr(len));
  return out;
}

// ---------------------------------------------------------------------------
// Report text

std::vector<std::string> warnings_to_text_lines(std::span<const std::string> warnings) {
  std::vector<std::string> lines;
  if (warnings.empty()) {
    lines.emplace_back("  none");
    return lines;
  }
  lines.reserve(warnings.size());
  for (const std::string& warning : warnings) {
    std::string line = "  ! ";
    std::string_view rest = warning;
    while (const std::optional<ActionMarker> marker = find_action_marker(rest)) {
      line.append(rest.substr(0, marker->start));
      rest.remove_prefix(marker->end);
    }
    line.append(rest);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    try {
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      return std::uint64_t{0x9e3779b97f4a7c15};
    }
  }();
  return seed;
}

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
