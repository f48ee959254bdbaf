/*
 * Holds shared rules for numbers, loosely typed JSON values, marked messages and comma lists. The
 * numeric helpers settle what happens with NaN and out-of-range values, and the conversions build
 * on them: coerce_int goes through coerce_float and then saturates. Action markers make a round
 * trip: add_marker appends one to a message, find_action_marker locates it, and
 * warnings_to_text_lines cuts it out again. parse_outside_json and unmarked replace the marker
 * brackets in a text, so that it doesn't read as a marker. Apart from the hash seed, nothing is
 * kept between calls.
 */
#include "util.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "json.h"

// ---------------------------------------------------------------------------
// Numeric policy

double wrap180(double a) {
  // The result lies in (-180, 180]: 190 gives 10 - 180 = -170. fmod keeps the sign of its first
  // argument, so -190 gives -10, needs the added 360 and ends at 170. The lower edge moves to 180
  // so that each direction has one value.
  double r = std::fmod(a + 180.0, 360.0);
  if (r < 0) r += 360.0;
  r -= 180.0;
  if (r == -180.0) r = 180.0;
  return r;
}

std::int64_t saturate_to_int64(double x) {
  if (std::isnan(x)) return 0;
  // The limits are exactly 2^63 and -2^63 as doubles. Casting a value outside the range is
  // undefined, so it has to be caught before the cast.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The small deduction absorbs rounding noise: 3.0000000001 still counts as 3, while 3.01 gives 4.
std::int64_t ceil_count(double x) { return saturate_to_int64(std::ceil(x - 1e-9)); }

int saturate_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(x);
}

double round_half_even(double x) { return std::nearbyint(x); }

double larger_or_nan(double a, double b) {
  // NaN is tested first because comparisons with it are false, which would make the result depend
  // on the argument order.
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

// Keeps in c what each addition rounds off. For 1e16, 1, -1e16 the 1 is lost from sum but saved in
// c, so the result is 1, not 0.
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
  // With an infinite term c turns into NaN, and the plain sum is then the answer.
  if (std::isfinite(c) && c != 0.0) return sum + c;
  return sum;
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
  // The word forms are settled first, since the character filter below lets no letter through but
  // e. That filter also drops underscores, so 1_000 reads as 1000.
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

std::string shown_non_number(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Text:
      return "\u201c" + v.text + "\u201d";
    case JsonKind::Null:
      return "empty";
    case JsonKind::List:
      return "a list";
    default:
      return "an object";
  }
}

std::expected<std::int64_t, std::string> coerce_int(const JsonValue& v) {
  const auto f = coerce_float(v);
  if (!f) return std::unexpected(f.error());
  // NaN and infinity are refused here, as saturate_to_int64 would quietly turn them into 0 or a
  // limit. Finite values are cut towards zero, 2.9 to 2 and -2.9 to -2, and huge ones stop at the
  // limits.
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
      // Whole numbers under 1e15 are written without a fraction, 3.0 as 3 and -0.0 as 0. NaN fails
      // the first test and goes to format_float_plain.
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
      // Only exactly 1 is true; 2 is not.
      return v.number == 1.0;
    case JsonKind::Text: {
      const std::string t = to_lower_full(v.text);
      // Case is ignored but the text isn't trimmed: YES is true, the same word with a space before
      // it is not.
      return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    case JsonKind::Null:
    case JsonKind::List:
    case JsonKind::Object:
      break;
  }
  return false;
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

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
    // For "Too low", a space and a fix marker with payload h, open is 8, q 11, payload_start 15
    // and close 16, so start becomes 7 and end 19.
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
      // A marker without a closing bracket or with an empty payload is passed over; the search
      // resumes just behind its opening bracket.
      scan = q;
      continue;
    }
    ActionMarker m;
    m.kind = std::string(kind);
    m.payload = std::string(text.substr(payload_start, close - payload_start));
    // Takes in the space add_marker puts in front, so cutting from start to end gives back the
    // message.
    m.start = (open > 0 && text[open - 1] == ' ') ? open - 1 : open;
    m.end = close + kMarkerClose.size();
    return m;
  }
}

void unmark_in_place(std::string& text) {
  // The brackets are E2 9F A8 and E2 9F A9.
  for (std::size_t at = text.find('\xE2'); at != std::string::npos && at + 2 < text.size();
       at = text.find('\xE2', at + 1)) {
    // Other characters share the lead byte E2, such as the en dash E2 80 93, so all three bytes
    // are compared.
    if (text[at + 1] != '\x9F' || (text[at + 2] != '\xA8' && text[at + 2] != '\xA9')) continue;
    text.replace(at, 3, text[at + 2] == '\xA8' ? kOutsideOpen : kOutsideClose);
  }
}

std::string unmarked(std::string_view text) {
  std::string out(text);
  unmark_in_place(out);
  return out;
}

bool unmark_texts(JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Text:
      if (value.text.str().find(kMarkerOpen) == std::string_view::npos &&
          value.text.str().find(kMarkerClose) == std::string_view::npos)
        return false;
      value.text = unmarked(value.text.str());
      return true;
    case JsonKind::List: {
      bool changed = false;
      // The call stands left of || so that it runs for each item even when changed is already
      // true.
      for (JsonValue& item : value.items) changed = unmark_texts(item) || changed;
      return changed;
    }
    case JsonKind::Object: {
      bool changed = false;
      for (auto& [key, item] : value.entries) {
        if (key.find(kMarkerOpen) != std::string::npos || key.find(kMarkerClose) != std::string::npos) {
          unmark_in_place(key);
          changed = true;
        }
        changed = unmark_texts(item) || changed;
      }
      return changed;
    }
    default:
      return false;
  }
}

std::expected<JsonValue, std::string> parse_outside_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) unmark_texts(*parsed);
  return parsed;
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
    // Pieces that are empty after trimming are skipped, so "a, ,b," yields a and b. After the
    // trailing comma pos equals the text length, where substr still gives an empty piece.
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
    // An exact match on trimmed pieces, case included; an empty item never matches.
    if (*candidate == item) return true;
  }
  return false;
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
      // Marker positions count from the start of rest, so rest has to move past each marker before
      // the next search.
      rest.remove_prefix(marker->end);
    }
    line.append(rest);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint64_t process_hash_seed() {
  // Made once on first use, which the language makes thread-safe for local statics, and then
  // fixed, so hashes stay comparable within the process. random_device may throw, and a constant
  // then steps in.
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

// Each step can be undone, be it the xor with a shifted copy or the multiplication by an odd
// number, so different inputs never give the same output; 0 stays 0.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
