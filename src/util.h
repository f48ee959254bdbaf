// Numeric rules, number texts, lenient value conversion, action markers,
// comma lists, the Unicode text helpers (UTF-8 repair, trimming, case) and
// the text of a system error number.
// Every other module calls these instead of std::min/max on doubles, casts,
// printf or locale functions. Pure functions: no state, no I/O, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct JsonValue;

// ---------------------------------------------------------------------------
// Numeric policy

// Wraps an angle in degrees into (-180, 180]; NaN and infinities give NaN.
double wrap180(double a);

// Truncates towards zero and saturates to the int64 range; NaN gives 0.
std::int64_t saturate_to_int64(double x);
// Truncates towards zero and saturates to the int range; NaN gives 0.
int saturate_to_int(double x);

// A count derived from a quotient: ceil(x - 1e-9), so a quotient a hair above
// a whole number adds nothing; NaN gives 0, beyond the int64 range saturates.
std::int64_t ceil_count(double x);

// Nearest whole number, exact halves to the even one (std::nearbyint).
double round_half_even(double x);

// Larger of a and b; NaN when either is NaN.
double larger_or_nan(double a, double b);
// Smaller of a and b; NaN when either is NaN.
double smaller_or_nan(double a, double b);
// Larger of a and b, a NaN argument is passed over; NaN only when both are.
double larger_ignoring_nan(double a, double b);
// Smaller of a and b, a NaN argument is passed over; NaN only when both are.
double smaller_ignoring_nan(double a, double b);
// x limited to [lo, hi] (lo <= hi); a NaN x stays NaN.
double clamp_or_nan(double x, double lo, double hi);
// x limited to [lo, hi] (lo <= hi); a NaN x gives nan_result.
double clamp_nan_to(double x, double lo, double hi, double nan_result);

// Hash-table seed drawn once per process from the system's random source,
// so no input can be prepared to collide; no result may depend on it.
std::uint64_t process_hash_seed();
// A strong 64-bit mixer (splitmix64 finaliser) for hash keys.
std::uint64_t mix64(std::uint64_t x);

// Neumaier-compensated sum; an infinite total stays infinite.
double sum_compensated(std::span<const double> xs);

// ---------------------------------------------------------------------------
// Number texts (locale-free; the decimal separator is always a point)

// x written with n decimals and read back (ties to even digit); NaN/inf unchanged.
double round_to_decimals(double x, int n);
// The digits of that text as one whole number, x * 10^n rounded the same way
// (-0.0 for a negative x that rounds to zero); nullopt where a double cannot
// hold it exactly (n outside 0..22, |x| * 10^n from 2^52 on, NaN/inf).
std::optional<double> decimal_units(double x, int n);

// Whole numbers in plain decimal: "-12", "0", "4096".
void append_int(std::string& out, std::int64_t value);
void append_size(std::string& out, std::size_t value);
std::string int_text(std::int64_t value);
// Counts padded with zeros to `width` digits: "07", "-07", "123".
void append_count(std::string& out, std::int64_t n, int width = 0);
std::string count_text(std::int64_t n, int width = 0);
// A size as a count, saturating at the int64 maximum.
std::int64_t count_of(std::size_t n);

// Appends x with exactly `decimals` decimals ("{:.N}"); NaN gives "NaN",
// infinities "inf" / "-inf". Negative values that round to zero keep "-":
// the form of machine texts (mission files, service queries).
void append_fixed_signed(std::string& out, double x, int decimals);
std::string format_fixed_signed(double x, int decimals);
// The same for texts people read: a zero is written without "-" ("0", "0.0").
void append_fixed(std::string& out, double x, int decimals);
std::string format_fixed(double x, int decimals);

// p significant digits in the "%g" manner ("1.5e+04", "0.5", "-0", "nan").
std::string format_significant(double x, int p);
void append_significant(std::string& out, double x, int p);

// Shortest text that reads back exactly: "5.0", "0.1", "1e+16", "1e-05", "nan".
std::string format_float_repr(double x);
void append_float_repr(std::string& out, double x);

// Shortest exact text in positional form, never an exponent, no ".0" added:
// "0.5", "1000000000000000", "0.0000001"; NaN "NaN", infinities "inf"/"-inf".
std::string format_float_plain(double x);

// The camera's shutter series as denominators d (the exposure lasts 1/d s),
// fastest first: the fractions, then the whole-second times stored as 1/t to
// 4 decimals (0.7692 is 1.3 s).
inline constexpr std::array<double, 51> kShutterSeries = {
    8000, 6400, 5000, 4000, 3200, 2500, 2000, 1600, 1250, 1000, 800,    640,    500,   400,    320,    240, 200,
    160,  120,  100,  80,   60,   50,   40,   30,   25,   20,   15,     12.5,   10,    8,      6.25,   5,   4,
    3,    2.5,  2,    1.6,  1.3,  1,    0.7692, 0.625, 0.5, 0.4,  0.3333, 0.3125, 0.25, 0.2, 0.1667, 0.125, 0.1};

// The series value nearest to d in stops (ties to the faster one), so that a
// computed need reads as a setting the camera has; d itself when it lies
// more than half a third-stop beyond either end, or is no number.
double standard_shutter_denom(double d);

// Exposure time of the standard shutter nearest to a denominator: "1/1000 s"
// (also for 1001), "1/12.5 s", "1.3 s"; beyond the series "1/12000 s", "20 s".
std::string format_shutter_time(double d);

// Whole number with "," every three digits: "1,234,568"; NaN "NaN", inf "inf".
std::string format_thousands(double x);
// A figure as the panel writes it: at most `decimals` decimals, trailing zeros
// dropped, thousands grouped ("1,000,000", "80.5", "0.4", "-1"); beyond 1e15
// "over 1,000,000,000,000,000" (or "below -…"); "NaN", "Infinity", "-Infinity".
std::string format_figure(double x, int decimals = 2);

// Locale-free decimal reading of the whole text: optional sign (+ or -),
// digits with an optional point (a digit on at least one side), optional
// exponent. No blanks, no words. Out-of-range values give +-inf / +-0.
// On failure `out` is left unchanged.
bool parse_double(std::string_view text, double& out);
// A whole number of the whole text: one optional sign (+ or -) and digits
// only; none when it is anything else or does not fit 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// ---------------------------------------------------------------------------
// Lenient value conversion of request values (error texts are user-facing)

std::expected<double, std::string> coerce_float(const JsonValue& v);
// A value no number is read from, as a refusal names it: “abc”, empty, a list, an object.
std::string shown_non_number(const JsonValue& v);
std::expected<std::int64_t, std::string> coerce_int(const JsonValue& v);
std::string coerce_str(const JsonValue& v);
bool coerce_bool(const JsonValue& v);

// ---------------------------------------------------------------------------
// Action markers: " ⟨fix:code⟩", " ⟨fixed:code⟩", " ⟨pick:group:a=...;s=...⟩"
// at the end of a warning text.

struct ActionMarker {
  std::string kind;     // "fix", "fixed" or "pick"
  std::string payload;  // bytes between the kind's colon and the closing bracket
  std::size_t start = 0;  // opening bracket, or the blank directly before it
  std::size_t end = 0;    // just after the closing bracket
};

inline constexpr std::string_view kMarkerOpen = "\xE2\x9F\xA8";   // U+27E8
inline constexpr std::string_view kMarkerClose = "\xE2\x9F\xA9";  // U+27E9

std::string add_fix_marker(std::string_view message, std::string_view code);
std::string add_fixed_marker(std::string_view message, std::string_view code);
std::optional<ActionMarker> find_action_marker(std::string_view text);

// Text from outside (the pilot, a file, a device, a service) with each marker
// bracket turned into the single angle quotation mark of its side (U+2039,
// U+203A): it reads the same and takes as many bytes, but only this program's
// writers can form a marker. Applied where such text is read, never per message.
inline constexpr std::string_view kOutsideOpen = "\xE2\x80\xB9";   // U+2039
inline constexpr std::string_view kOutsideClose = "\xE2\x80\xBA";  // U+203A
std::string unmarked(std::string_view text);
void unmark_in_place(std::string& text);
// Every text and key of the value, at any depth; whether any changed.
bool unmark_texts(JsonValue& value);
// JSON from outside, its texts unmarked; JSON held inside an outside text
// (zones, key points) is read with it again.
std::expected<JsonValue, std::string> parse_outside_json(std::string_view text);

// ---------------------------------------------------------------------------
// Comma lists: items trimmed of Unicode white space, empty items dropped.

struct CommaSplitter {
  std::string_view text;
  std::size_t pos = 0;
  bool done = false;
};

std::optional<std::string> next_comma_item(CommaSplitter& state);
std::vector<std::string> split_comma_list(std::string_view text);
bool comma_list_contains(std::string_view list, std::string_view item);

// ---------------------------------------------------------------------------
// Unicode text

// Bytes as UTF-8 with one U+FFFD per maximal ill-formed subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// The character at `pos`, moving `pos` past it; an ill-formed sequence gives
// U+FFFD and moves past its maximal ill-formed subpart. `pos` < text.size().
char32_t next_utf8_char(std::string_view text, std::size_t& pos);
// The first `count` characters (code points) of UTF-8 text, or all of it.
std::string_view utf8_prefix(std::string_view text, std::size_t count);
// The longest run of whole characters from the start within `bytes` bytes.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t bytes);
// Code point is a letter or digit in the Unicode sense: Alphabetic, or a
// number of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// Code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Text without leading and trailing White_Space characters (valid UTF-8 expected).
std::string_view trim_white_space(std::string_view text);

// Full Unicode case mapping (not case folding: "Straße" lower-cases to "straße",
// upper-cases to "STRASSE"); a final capital sigma lower-cases to "ς".
// Ill-formed bytes are copied unchanged.
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);
// A-Z to a-z only.
std::string to_lower_ascii(std::string_view text);

// First character upper-cased, the rest lower-cased ("golden HOUR" -> "Golden hour").
std::string capitalize_first(std::string_view s);

// What a system error number means ("No such file or directory").
std::string system_error_text(int error);

// ---------------------------------------------------------------------------
// Report text

// The warnings block of a text report: "  ! " and each warning with its action
// markers (and the blank before each) removed; "  none" for an empty list.
std::vector<std::string> warnings_to_text_lines(std::span<const std::string> warnings);
