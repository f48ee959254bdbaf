#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <limits>
#include <ostream>
#include <system_error>

#include "exact_powers.h"
#include "huge_pages.h"

namespace json_word {

void release(double word) noexcept {
  if (!holds_block(word)) return;
  switch (std::bit_cast<std::uint64_t>(word) & ~kAddressMask) {
    case kTextTag: JsonText::free_block(word); return;
    case kItemsTag: JsonItems::free_block(word); return;
    case kEntriesTag: JsonEntries::free_block(word); return;
    default: return;
  }
}

double clone(double word) {
  if (!holds_block(word)) return word;
  switch (std::bit_cast<std::uint64_t>(word) & ~kAddressMask) {
    case kTextTag: return JsonText::copy_block(word);
    case kItemsTag: return JsonItems::copy_block(word);
    case kEntriesTag: return JsonEntries::copy_block(word);
    default: return 0.0;
  }
}

}  // namespace json_word

std::ostream& operator<<(std::ostream& out, const JsonText& text) { return out << text.str(); }

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != JsonKind::Object) return nullptr;
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

// ---------------------------------------------------------------------------
// Reader

namespace {

constexpr int kMaxDepth = 128;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

struct JsonReader {
  std::string_view text;
  std::size_t pos = 0;
  int depth = 0;
  std::string error;
  // The items and entries of the lists and objects still open, innermost
  // last: each is moved into one block of its exact size when it closes.
  std::vector<JsonValue> open_items;
  std::vector<JsonEntry> open_entries;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compact text has no blanks: the first byte usually settles it.
inline void skip_space(JsonReader& r) {
  if (r.pos < r.text.size() && static_cast<unsigned char>(r.text[r.pos]) > ' ') return;
  while (r.pos < r.text.size() && is_json_space(r.text[r.pos])) ++r.pos;
}

bool fail(JsonReader& r, std::string_view message) {
  r.error.assign(message);
  return false;
}

bool fail_at(JsonReader& r, std::string_view message, std::size_t pos) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, pos).ptr;
  r.error.assign(message);
  r.error += " at byte ";
  r.error.append(digits, end);
  return false;
}

// Nonzero when some byte of `word` equals the byte repeated in `pattern`.
std::uint64_t has_byte(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return (x - kOnes) & ~x & kHighs;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & kHighs) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Reads the four hex digits at `at`; false when they are missing or not hex.
bool parse_json_unicode_escape(std::string_view text, std::size_t at, std::uint32_t& value) {
  if (at > text.size() || text.size() - at < 4) return false;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(text[at + k]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  value = v;
  return true;
}

// The position stands on the opening quote; the decoded bytes go to `out`.
bool parse_json_string(JsonReader& r, std::string& out) {
  const std::string_view text = r.text;
  const std::size_t n = text.size();
  const std::size_t start = r.pos + 1;
  std::size_t i = start;
  std::size_t run = start;  // first byte not yet copied
  std::uint64_t seen = 0;   // OR of the scanned bytes: tells whether any is non-ASCII
  const std::uint64_t quotes = kOnes * '"';
  const std::uint64_t slashes = kOnes * '\\';
  for (;;) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (has_byte(word, quotes) | has_byte(word, slashes)) break;
      seen |= word;
      i += 8;
    }
    while (i < n && text[i] != '"' && text[i] != '\\') {
      seen |= static_cast<unsigned char>(text[i]);
      ++i;
    }
    if (i >= n) return fail(r, "unterminated string");
    out.append(text.data() + run, i - run);
    if (text[i] == '"') {
      // Escapes decode to whole characters and are ASCII in the source, so
      // the decoded bytes are valid exactly when the raw span is.
      if ((seen & kHighs) &&
          !valid_utf8(reinterpret_cast<const unsigned char*>(text.data()) + start, i - start))
        return fail(r, "invalid UTF-8 in string");
      r.pos = i + 1;
      return true;
    }
    if (i + 1 >= n) return fail(r, "bad escape");
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t c;
        if (!parse_json_unicode_escape(text, i, c)) return fail(r, "bad \\u escape");
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i] == '\\' && text[i + 1] == 'u') {
          std::uint32_t d;
          if (!parse_json_unicode_escape(text, i + 2, d)) return fail(r, "bad \\u escape");
          i += 6;
          c = (d >= 0xDC00 && d <= 0xDFFF) ? 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00) : 0xFFFD;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          c = 0xFFFD;
        }
        append_utf8(c, out);
        break;
      }
      default: return fail(r, "bad escape");
    }
    run = i;
  }
}

bool parse_json_literal(JsonReader& r, std::string_view word) {
  if (r.text.substr(r.pos, word.size()) != word) return fail_at(r, "bad literal", r.pos);
  r.pos += word.size();
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_byte(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Magnitude beyond the double range: from_chars leaves the value alone, so the
// decimal exponent of the first significant digit tells overflow from underflow.
double out_of_range_magnitude(std::string_view mantissa, std::string_view exponent) {
  long long int_digits = 0;         // significant digits left of the point
  long long zeros_after_point = 0;  // zeros between the point and the first nonzero digit
  bool found = false;
  bool after_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
    } else if (!after_point) {
      if (found || c != '0') {
        found = true;
        ++int_digits;
      }
    } else if (found || c != '0') {
      found = true;
      break;
    } else {
      ++zeros_after_point;
    }
  }
  const long long lead = int_digits > 0 ? int_digits : -zeros_after_point;
  long long exp = 0;
  bool exp_negative = false;
  for (char c : exponent) {
    if (c == '-') exp_negative = true;
    if (is_digit(c) && exp < 1'000'000'000) exp = exp * 10 + (c - '0');
  }
  if (exp_negative) exp = -exp;
  const bool overflow = found && lead + exp > 0;
  return overflow ? std::numeric_limits<double>::infinity() : 0.0;
}

// Checks the number's form and reads it in the same pass; the number's text
// runs as far as bytes that can be part of one. The common case
// is at most 2^53 as a whole number of digits and a power of ten up to 1e22:
// both are exact doubles, so one multiplication or division rounds
// correctly. Everything else goes to from_chars.
bool parse_json_number(JsonReader& r, JsonValue& out) {
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  const std::string_view text = r.text;
  const std::size_t start = r.pos;
  const std::size_t end = text.size();
  if (start >= end || !is_number_byte(text[start])) return fail_at(r, "unexpected character", start);

  std::size_t k = start;
  const bool negative = text[k] == '-';
  if (text[k] == '+' || text[k] == '-') ++k;
  const std::size_t mantissa_start = k;
  std::uint64_t whole = 0;  // the digits as one whole number, while exact
  bool exact = true;
  int scale = 0;  // power of ten the digits are multiplied by
  std::size_t digits = 0;
  for (; k < end && is_digit(text[k]); ++k, ++digits) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[k] - '0');
    exact = exact && whole <= kExactLimit;
  }
  if (k < end && text[k] == '.') {
    for (++k; k < end && is_digit(text[k]); ++k, ++digits) {
      whole = whole * 10 + static_cast<std::uint64_t>(text[k] - '0');
      exact = exact && whole <= kExactLimit;
      --scale;
    }
  }
  if (digits == 0) return fail_at(r, "bad number", start);
  const std::size_t mantissa_end = k;
  if (k < end && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    const bool exp_negative = k < end && text[k] == '-';
    if (k < end && (text[k] == '+' || text[k] == '-')) ++k;
    const std::size_t exp_digits = k;
    int exp = 0;
    for (; k < end && is_digit(text[k]); ++k) {
      if (exp <= 1000) exp = exp * 10 + (text[k] - '0');
    }
    if (k == exp_digits) return fail_at(r, "bad number", start);
    exact = exact && exp <= 1000;
    scale += exp_negative ? -exp : exp;
  }
  if (k < end && is_number_byte(text[k])) return fail_at(r, "bad number", start);

  double value = 0.0;
  if (exact && scale >= -22 && scale <= 22) {
    const double digits_value = static_cast<double>(whole);
    value = scale < 0 ? digits_value / kExactPowersOfTen[-scale] : digits_value * kExactPowersOfTen[scale];
  } else {
    // from_chars refuses a leading plus: it reads the unsigned part and the sign is applied here.
    const auto result = std::from_chars(text.data() + mantissa_start, text.data() + k, value);
    if (result.ec == std::errc::result_out_of_range) {
      value = out_of_range_magnitude(text.substr(mantissa_start, mantissa_end - mantissa_start),
                                     text.substr(mantissa_end, k - mantissa_end));
    } else if (result.ec != std::errc() || result.ptr != text.data() + k) {
      return fail_at(r, "bad number", start);
    }
  }
  out.kind = JsonKind::Number;
  out.number = negative ? -value : value;
  r.pos = k;
  return true;
}

bool parse_json_value(JsonReader& r, JsonValue& out);

bool parse_json_list(JsonReader& r, JsonValue& out) {
  if (++r.depth > kMaxDepth) return fail(r, "JSON nested too deeply");
  const std::string_view text = r.text;
  out.kind = JsonKind::List;
  ++r.pos;
  skip_space(r);
  if (r.pos < text.size() && text[r.pos] == ']') {
    ++r.pos;
    --r.depth;
    return true;
  }
  const std::size_t first = r.open_items.size();
  for (;;) {
    skip_space(r);
    JsonValue item;
    if (!parse_json_value(r, item)) return false;
    r.open_items.push_back(std::move(item));
    skip_space(r);
    if (r.pos >= text.size()) return fail_at(r, "expected , or ]", text.size() + 1);
    const char c = text[r.pos++];
    if (c == ',') continue;
    if (c == ']') break;
    return fail_at(r, "expected , or ]", r.pos);
  }
  out.items = JsonItems::take(r.open_items.data() + first, r.open_items.size() - first);
  r.open_items.resize(first);
  --r.depth;
  return true;
}

// Where each key of a large object sits, so a repeat is found without
// comparing against every key before it. Kept only while the object is read.
class KeyTable {
 public:
  // The position of `key` among `entries`, or none after noting that it will
  // be the next entry.
  std::optional<std::size_t> find_or_add(std::span<const JsonEntry> entries, std::string_view key) {
    if ((entries.size() + 1) * 4 > slots_.size() * 3) rebuild(entries);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<std::uint32_t>(entries.size() + 1);
        return std::nullopt;
      }
      if (entries[slots_[i] - 1].first == key) return slots_[i] - 1;
    }
  }

 private:
  // Twice the slots of the entries, rebuilt at three quarters full: probes
  // stay short and the table small, as every new page of it costs.
  void rebuild(std::span<const JsonEntry> entries) {
    std::size_t size = 64;
    while (size < (entries.size() + 1) * 2) size *= 2;
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      std::size_t i = std::hash<std::string_view>{}(entries[e].first) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(e + 1);
    }
  }

  // Entry position + 1; 0 is free. An object never has 2^32 entries: its
  // text would be far beyond any limit a reader is given.
  std::vector<std::uint32_t> slots_;
};

// Below this many keys a plain scan finds a repeat faster than hashing.
constexpr std::size_t kScannedKeys = 32;

bool parse_json_object(JsonReader& r, JsonValue& out) {
  if (++r.depth > kMaxDepth) return fail(r, "JSON nested too deeply");
  const std::string_view text = r.text;
  out.kind = JsonKind::Object;
  ++r.pos;
  skip_space(r);
  if (r.pos < text.size() && text[r.pos] == '}') {
    ++r.pos;
    --r.depth;
    return true;
  }
  const std::size_t first = r.open_entries.size();
  KeyTable table;
  for (;;) {
    skip_space(r);
    if (r.pos >= text.size() || text[r.pos] != '"') return fail_at(r, "expected key", r.pos);
    std::string key;
    if (!parse_json_string(r, key)) return false;
    skip_space(r);
    if (r.pos >= text.size()) return fail_at(r, "expected :", text.size() + 1);
    if (text[r.pos++] != ':') return fail_at(r, "expected :", r.pos);
    skip_space(r);
    JsonValue value;
    if (!parse_json_value(r, value)) return false;
    // A repeated key keeps its first position and takes the latest value.
    const std::span<const JsonEntry> so_far(r.open_entries.data() + first, r.open_entries.size() - first);
    std::optional<std::size_t> repeat;
    if (so_far.size() < kScannedKeys) {
      for (std::size_t e = 0; e < so_far.size(); ++e)
        if (so_far[e].first == key) {
          repeat = e;
          break;
        }
    } else {
      repeat = table.find_or_add(so_far, key);
    }
    if (repeat) r.open_entries[first + *repeat].second = std::move(value);
    else r.open_entries.emplace_back(std::move(key), std::move(value));
    skip_space(r);
    if (r.pos >= text.size()) return fail_at(r, "expected , or }", text.size() + 1);
    const char c = text[r.pos++];
    if (c == ',') continue;
    if (c == '}') break;
    return fail_at(r, "expected , or }", r.pos);
  }
  out.entries = JsonEntries::take(r.open_entries.data() + first, r.open_entries.size() - first);
  r.open_entries.resize(first);
  --r.depth;
  return true;
}

bool parse_json_value(JsonReader& r, JsonValue& out) {
  if (r.pos >= r.text.size()) return fail(r, "unexpected end");
  switch (r.text[r.pos]) {
    case '"': {
      out.kind = JsonKind::Text;
      std::string text;
      if (!parse_json_string(r, text)) return false;
      out.text = std::move(text);
      return true;
    }
    case 'N':
      out.kind = JsonKind::Number;
      out.number = std::numeric_limits<double>::quiet_NaN();
      return parse_json_literal(r, "NaN");
    case 'n':
      out.kind = JsonKind::Null;
      return parse_json_literal(r, "null");
    case 't':
      out.kind = JsonKind::Flag;
      out.flag = true;
      return parse_json_literal(r, "true");
    case 'f':
      out.kind = JsonKind::Flag;
      out.flag = false;
      return parse_json_literal(r, "false");
    case '[': return parse_json_list(r, out);
    case '{': return parse_json_object(r, out);
    default: return parse_json_number(r, out);
  }
}

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool json_truthy(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null: return false;
    case JsonKind::Flag: return value.flag;
    case JsonKind::Number: return value.number != 0.0;  // NaN is not 0: true
    case JsonKind::Text: return !value.text.empty();
    case JsonKind::List: return !value.items.empty();
    case JsonKind::Object: return !value.entries.empty();
  }
  return false;
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  JsonReader r;
  r.text = text;
  JsonValue value;
  skip_space(r);
  if (!parse_json_value(r, value)) return std::unexpected(std::move(r.error));
  skip_space(r);
  if (r.pos != text.size()) {
    fail_at(r, "trailing data", r.pos);
    return std::unexpected(std::move(r.error));
  }
  return value;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// Writes straight into the caller's string: the string is grown ahead of the
// writing (without filling) and cut to the bytes written when the sink ends.
class JsonSink {
 public:
  explicit JsonSink(std::string& out, std::size_t expected = 0) : out_(out), used_(out.size()) {
    grow(expected);
  }
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;
  ~JsonSink() { out_.resize(used_); }

  // Room for at least n more bytes at `cursor()`.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    used_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void repeat(char c, std::size_t n) {
    std::memset(room(n), c, n);
    used_ += n;
  }

 private:
  // Within the capacity this moves nothing; beyond it the string grows
  // geometrically. A big fresh buffer asks for huge pages: faulting in
  // megabytes of small pages costs more than writing them.
  void grow(std::size_t n) {
    const std::size_t wanted = used_ + std::max(n, kMinRoom);
    const std::size_t old_capacity = out_.capacity();
    out_.resize_and_overwrite(std::max(wanted, old_capacity), [](char*, std::size_t size) { return size; });
    if (out_.capacity() != old_capacity && out_.capacity() >= kHugeRoom)
      advise_huge_pages(out_.data(), out_.capacity());
  }

  static constexpr std::size_t kHugeRoom = std::size_t{8} << 20;

  static constexpr std::size_t kMinRoom = 512;
  std::string& out_;
  std::size_t used_;
};

// Below 2^53 the shortest fixed form has the shortest digits, laid out the
// same way, so to_chars writes it at once; above, it would spell out the
// exact binary value instead of zeros after the shortest digits.
constexpr double kShortestFixedLimit = 9007199254740992.0;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of n ending just before `end`; returns where they start.
char* put_digits_backwards(std::uint64_t n, char* end) {
  while (n >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * n, 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
  return end;
}

// The most decimals worth trying for a double of binary exponent e (the top
// bit of its 53-bit significand is 2^e): 10^k must stay below 2^(52 - e), so
// that the digits stay under 2^53 and decimals k apart exceed its spacing,
// and at most 22, where powers of ten stop being exact doubles.
struct DecimalLimits {
  std::int8_t most[1022 + 53] = {};  // index e + 1022, for -1022 <= e <= 52
  constexpr DecimalLimits() {
    for (int e = -1022; e <= 52; ++e) {
      const int two_exp = 52 - e;
      int k = -1;
      unsigned __int128 power = 1;
      while (k < 22 && (two_exp >= 127 || power < (static_cast<unsigned __int128>(1) << two_exp))) {
        ++k;
        power *= 10;
      }
      most[e + 1022] = static_cast<std::int8_t>(k);
    }
  }
};
constexpr DecimalLimits kDecimalLimits;

// units * 10^-decimals laid out positionally, trailing zeros dropped: "12.5",
// "0.004", "7".
void put_decimal(std::uint64_t units, int decimals, JsonSink& sink) {
  while (decimals > 0 && units % 10 == 0) {
    units /= 10;
    --decimals;
  }
  char buf[48];
  char* const end = buf + sizeof buf;
  char* first = put_digits_backwards(units, end);
  const auto count = end - first;
  if (decimals == 0) {
    sink.put(first, static_cast<std::size_t>(count));
    return;
  }
  if (count <= decimals) {  // 0.000ddd
    const auto zeros = static_cast<std::size_t>(decimals - count);
    first -= zeros;
    std::memset(first, '0', zeros);
    first -= 2;
    first[0] = '0';
    first[1] = '.';
    sink.put(first, static_cast<std::size_t>(end - first));
    return;
  }
  const auto whole_digits = static_cast<std::size_t>(count - decimals);
  char* const at = sink.room(static_cast<std::size_t>(count) + 1);
  std::memcpy(at, first, whole_digits);
  at[whole_digits] = '.';
  std::memcpy(at + whole_digits + 1, first + whole_digits, static_cast<std::size_t>(decimals));
  sink.advance(static_cast<std::size_t>(count) + 1);
}

// The common case of a value that is exact at a few decimals (a rounded
// coordinate, a whole number). At k decimals with 10^-k above the value's
// spacing at most one k-decimal text reads back as the value, and a shorter
// text that reads back would be that one with zeros stripped. So the one text
// at the most such decimals, once checked by reading it back (a correctly
// rounded division of two exact doubles), gives the shortest digits, which
// are unique at their length. False when no text of at most that many
// decimals reads back, or for values too small or large to try.
bool put_few_decimals(double magnitude, JsonSink& sink) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const int biased = static_cast<int>(bits >> 52);
  const int exponent = biased - 1023;
  if (biased == 0 || exponent > 52) return false;  // subnormal, or a whole number beyond 2^53
  const int most = kDecimalLimits.most[exponent + 1022];
  if (most < 0) return false;
  const double scaled = magnitude * kExactPowersOfTen[most];
  // Rounds to a whole number below 2^52; above it the scaled value is one.
  constexpr double kTwo52 = 4503599627370496.0;
  const double whole = scaled < kTwo52 ? (scaled + kTwo52) - kTwo52 : scaled;
  if (whole / kExactPowersOfTen[most] != magnitude) return false;
  put_decimal(static_cast<std::uint64_t>(whole), most, sink);
  return true;
}

// Shortest round-trip digits laid out positionally: never an exponent.
void put_number(double x, JsonSink& sink) {
  if (!std::isfinite(x)) {
    sink.put("null");
    return;
  }
  if (x == 0) {  // also negative zero
    sink.put('0');
    return;
  }
  if (std::signbit(x)) {
    sink.put('-');
    x = -x;
  }
  if (put_few_decimals(x, sink)) return;
  if (x < kShortestFixedLimit) {
    // 1 sign, 16 whole digits or "0." and up to 340 fraction digits.
    constexpr std::size_t kLongest = 360;
    char* const at = sink.room(kLongest);
    const char* const end = std::to_chars(at, at + kLongest, x, std::chars_format::fixed).ptr;
    sink.advance(static_cast<std::size_t>(end - at));
    return;
  }
  // Scientific form of the shortest digits: [-]d[.ddd]e(+|-)xx
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    sink.put('-');
    ++p;
  }
  char digits[20];
  std::size_t count = 0;
  while (*p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  while (p != sci_end) exp = exp * 10 + (*p++ - '0');
  if (exp_negative) exp = -exp;

  const int before_point = exp + 1;  // digits left of the point
  if (before_point <= 0) {
    sink.put("0.");
    sink.repeat('0', static_cast<std::size_t>(-before_point));
    sink.put(digits, count);
  } else if (static_cast<std::size_t>(before_point) < count) {
    const auto whole = static_cast<std::size_t>(before_point);
    sink.put(digits, whole);
    sink.put('.');
    sink.put(digits + whole, count - whole);
  } else {
    sink.put(digits, count);
    sink.repeat('0', static_cast<std::size_t>(before_point) - count);
  }
}

// Bytes that need an escape in a JSON string.
struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscapes;

void put_string(std::string_view text, JsonSink& sink) {
  static constexpr char kHex[] = "0123456789abcdef";
  sink.put('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscapes.needs[c]) continue;
    sink.put(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': sink.put("\\\""); break;
      case '\\': sink.put("\\\\"); break;
      case '\n': sink.put("\\n"); break;
      case '\r': sink.put("\\r"); break;
      case '\t': sink.put("\\t"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        sink.put(escape, 6);
      }
    }
  }
  sink.put(run, static_cast<std::size_t>(end - run));
  sink.put('"');
}

void put_compact(const JsonValue& value, JsonSink& sink) {
  switch (value.kind) {
    case JsonKind::Null: sink.put("null"); return;
    case JsonKind::Flag: sink.put(value.flag ? std::string_view("true") : std::string_view("false")); return;
    case JsonKind::Number: put_number(value.number, sink); return;
    case JsonKind::Text: put_string(value.text, sink); return;
    case JsonKind::List: {
      sink.put('[');
      bool first = true;
      for (const JsonValue& item : value.items) {
        if (!first) sink.put(',');
        first = false;
        put_compact(item, sink);
      }
      sink.put(']');
      return;
    }
    case JsonKind::Object: {
      sink.put('{');
      bool first = true;
      for (const auto& [key, item] : value.entries) {
        if (!first) sink.put(',');
        first = false;
        put_string(key, sink);
        sink.put(':');
        put_compact(item, sink);
      }
      sink.put('}');
      return;
    }
  }
}

void put_pretty(const JsonValue& value, JsonSink& sink, std::size_t depth) {
  if (value.kind == JsonKind::List && !value.items.empty()) {
    sink.put('[');
    bool first = true;
    for (const JsonValue& item : value.items) {
      if (!first) sink.put(',');
      first = false;
      sink.put('\n');
      sink.repeat(' ', depth + 1);
      put_pretty(item, sink, depth + 1);
    }
    sink.put('\n');
    sink.repeat(' ', depth);
    sink.put(']');
    return;
  }
  if (value.kind == JsonKind::Object && !value.entries.empty()) {
    sink.put('{');
    bool first = true;
    for (const auto& [key, item] : value.entries) {
      if (!first) sink.put(',');
      first = false;
      sink.put('\n');
      sink.repeat(' ', depth + 1);
      put_string(key, sink);
      sink.put(": ");
      put_pretty(item, sink, depth + 1);
    }
    sink.put('\n');
    sink.repeat(' ', depth);
    sink.put('}');
    return;
  }
  put_compact(value, sink);
}

// Generous for numbers (most coordinates need 17 to 20 bytes): reserved pages
// that are never written cost nothing, a late regrowth copies everything.
std::size_t compact_size_estimate(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null:
    case JsonKind::Flag: return 5;
    case JsonKind::Number: return 24;
    case JsonKind::Text: return value.text.size() + 2;
    case JsonKind::List: {
      std::size_t n = 2 + value.items.size();
      for (const JsonValue& item : value.items) n += compact_size_estimate(item);
      return n;
    }
    case JsonKind::Object: {
      std::size_t n = 2;
      for (const auto& [key, item] : value.entries) n += key.size() + 4 + compact_size_estimate(item);
      return n;
    }
  }
  return 0;
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  JsonSink sink(out, text.size() + 2);
  put_string(text, sink);
}

void write_json_number(double x, std::string& out) {
  JsonSink sink(out);
  put_number(x, sink);
}

void write_json_decimal(std::uint64_t units, int decimals, std::string& out) {
  JsonSink sink(out);
  put_decimal(units, decimals, sink);
}

void write_json_compact(const JsonValue& value, std::string& out) {
  // One walk to size the output saves the copies and fresh pages of
  // repeated doubling; big answers run to megabytes.
  JsonSink sink(out, compact_size_estimate(value));
  put_compact(value, sink);
}

void write_json_pretty(const JsonValue& value, std::string& out, int depth) {
  JsonSink sink(out);
  put_pretty(value, sink, depth > 0 ? static_cast<std::size_t>(depth) : 0);
}

std::string to_json_compact(const JsonValue& value) {
  std::string out;
  write_json_compact(value, out);
  return out;
}

// ---------------------------------------------------------------------------
// Setting keys, copies and constructors

void json_set_key(JsonValue& target, std::string_view key, JsonValue value) {
  if (target.kind != JsonKind::Object) return;
  if (JsonValue* existing = target.find(key)) {
    *existing = std::move(value);
    return;
  }
  target.entries.emplace_back(std::string(key), std::move(value));
}

// The members are values, so a copy is already deep all the way down.
JsonValue clone_json_value(const JsonValue& value) { return value; }
JsonItems clone_json_items(const JsonItems& items) { return items; }
JsonEntries clone_json_entries(const JsonEntries& entries) { return entries; }

JsonValue json_string(std::string_view text) { return JsonValue::str(std::string(text)); }

JsonValue json_string_array(std::vector<std::string> texts) {
  JsonValue list = JsonValue::list();
  list.items.reserve(texts.size());
  for (auto& t : texts) list.items.push_back(JsonValue::str(std::move(t)));
  return list;
}
