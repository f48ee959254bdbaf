/*
 * Checks a parameter record from its defaults through JSON input to copying. Most tests parse a
 * request text, build a record from it with params_from_json, and read the outcome back as text,
 * so one string comparison covers a field or the whole record. Others call set_param directly,
 * because the request reader skips some values and rewrites others while set_param does neither.
 * Expected defaults come from a tab-separated data file, so a changed key, kind, default or
 * position has to be changed there too. Each test builds its own records, so the tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "json.h"
#include "params.h"
#include "support/support.h"

namespace {

// All three columns stay text; the test that uses a row decides from its kind how to read the
// value.
struct KeyRow {
  std::string key, kind, value;
};

// The key list with kinds and defaults, written out independently of the code.
std::vector<KeyRow> load_key_rows() {
  const std::string data = qvtest::read_file(qvtest::source_path("tests/data/param_defaults.tsv"));
  std::vector<KeyRow> rows;
  std::size_t pos = 0;
  // Each line becomes a row, blank ones included, so the data file can hold no header or spare
  // lines without upsetting the count and the positions.
  while (pos < data.size()) {
    const std::size_t eol = data.find('\n', pos);
    // On a last line without a newline eol is npos, and substr cuts the oversized length down to
    // what is left.
    const std::string line = data.substr(pos, eol - pos);
    pos = eol == std::string::npos ? data.size() : eol + 1;
    // For a line of altitude, decimal and 80 the tabs are at 8 and 16, so the kind is the 16 - 8 -
    // 1 = 7 characters from 9 and the value starts at 17. A line needs both tabs for this split to
    // hold.
    const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    rows.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return rows;
}

const char* kind_name(ParamKind kind) {
  switch (kind) {
    case ParamKind::Decimal: return "decimal";
    case ParamKind::Whole: return "whole";
    case ParamKind::Flag: return "flag";
    case ParamKind::Text: return "text";
  }
  return "?";
}

// A field's value as one comparable text: texts as they are, numbers and flags
// as compact JSON.
std::string field_text(const Params& p, std::string_view key) {
  // The marker for an unknown key makes a mistyped key in a table fail readably instead of
  // dereferencing null. A text 5 and a number 5 look alike here, so this comparison doesn't prove
  // a field's kind.
  const ParamField* field = find_param_field(key);
  if (field == nullptr) return "<no such key>";
  const JsonValue v = param_json_value(p, *field);
  return v.is_text() ? v.text : to_json_compact(v);
}

JsonValue json(const char* text) {
  auto parsed = parse_json(text);
  // ASSERT_TRUE can't be used in a function that returns a value, so a bad text marks the test
  // failed and the caller goes on with a JSON null.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : JsonValue::null();
}

std::string all_fields(const Params& p) { return to_json_compact(params_to_json(p)); }

TEST(ParamRecord, DefaultsFollowTheKeyListInOrder) {
  const std::vector<KeyRow> rows = load_key_rows();
  const auto fields = param_fields();
  // The sizes must match before the loop, which uses one index for all three lists.
  ASSERT_EQ(fields.size(), rows.size());
  const Params defaults = default_params();
  const JsonValue listed = params_to_json(defaults);
  ASSERT_EQ(listed.entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const KeyRow& row = rows[i];
    EXPECT_EQ(fields[i].key, row.key) << "position " << i;
    EXPECT_EQ(kind_name(fields[i].kind), row.kind) << row.key;
    // Compares addresses, not contents: the lookup must point into the same table that
    // param_fields exposes. A key listed twice would fail, since one lookup can't return both
    // positions.
    EXPECT_EQ(find_param_field(row.key), &fields[i]) << row.key;
    EXPECT_EQ(listed.entries[i].first, row.key);
    const JsonValue& v = listed.entries[i].second;
    if (row.kind == "decimal" || row.kind == "whole") {
      double want = 0;
      std::from_chars(row.value.data(), row.value.data() + row.value.size(), want);
      ASSERT_TRUE(v.is_number()) << row.key;
      EXPECT_EQ(v.number, want) << row.key;
    } else if (row.kind == "flag") {
      ASSERT_TRUE(v.is_flag()) << row.key;
      EXPECT_EQ(v.flag ? "true" : "false", row.value) << row.key;
    } else {
      ASSERT_TRUE(v.is_text()) << row.key;  // JSON-holding texts stay texts
      EXPECT_EQ(v.text, row.value) << row.key;
    }
  }
  // The fields are named by their keys.
  EXPECT_EQ(defaults.altitude, 80);
  EXPECT_EQ(defaults.max_waypoints, 200);
  EXPECT_TRUE(defaults.vid_rec);
  EXPECT_EQ(defaults.finish_action, "goHome");
  // Position 73 counts from 0, so a key added or removed ahead of it moves this check to another
  // field.
  EXPECT_EQ(to_json_compact(listed.entries[73].second), "800");  // fast_iso_max: no fraction
}

TEST(ParamRecord, LookupIsExactAndCaseSensitive) {
  for (const char* key : {"Altitude", "ALTITUDE", "altitude ", "", "altitud", "path_revs", "zzz"})
    EXPECT_EQ(find_param_field(key), nullptr) << '"' << key << '"';
}

TEST(ParamRecord, RequestValuesAreConvertedByKind) {
  struct Case {
    const char* request;
    const char* key;
    const char* value;
  };
  // Numbers are trimmed, may group digits with an underscore and take true as 1. Whole fields drop
  // the fraction toward zero, so 3.99 gives 3 and -2.7 gives -2. Flags are stricter: Yes counts,
  // but 2 and a true with a leading blank both give false. Text fields store true as True, and
  // lists and objects as compact JSON.
  const Case cases[] = {
      {R"({"altitude":"95"})", "altitude", "95"},
      {R"({"altitude":" 95.5\t"})", "altitude", "95.5"},
      {R"({"altitude":true})", "altitude", "1"},
      {R"({"speed":false})", "speed", "0"},
      {R"({"altitude":null})", "altitude", "80"},  // null is skipped
      {R"({"camera":""})", "camera", "hasselblad"},  // empty text never clears
      {R"({"autofix":""})", "autofix", ""},
      {R"({"mission_type":"  "})", "mission_type", "  "},  // blanks are stored
      {R"({"drone":5})", "drone", "5"},
      {R"({"drone":2.5})", "drone", "2.5"},
      {R"({"drone":true})", "drone", "True"},
      {R"({"zones":[{"name":"a","height":12}]})", "zones", R"([{"name":"a","height":12}])"},
      {R"({"vpts":[]})", "vpts", "[]"},
      {R"({"vpois":{"lat":1}})", "vpois", R"({"lat":1})"},
      {R"({"zones":"[1, 2]"})", "zones", "[1, 2]"},  // text kept byte for byte
      {R"({"max_waypoints":"3.99"})", "max_waypoints", "3"},
      {R"({"resume_back":-2.7})", "resume_back", "-2"},
      {R"({"wb_kelvin":"5_000"})", "wb_kelvin", "5000"},
      {R"({"iso":true})", "iso", "1"},
      {R"({"crosshatch":"Yes"})", "crosshatch", "true"},
      {R"({"orbit_top_cap":0})", "orbit_top_cap", "false"},
      {R"({"side_shots":2})", "side_shots", "false"},
      {R"({"balance":" true"})", "balance", "false"},
      {R"({"vid_rec":null})", "vid_rec", "true"},
      {R"({"altitude":10,"altitude":20})", "altitude", "20"},  // a repeated key counts once, last value
      {R"({"Altitude":10,"ALTITUDE":11,"bogus":"x"})", "altitude", "80"},
      {R"({"bogus":"abc","altitude":"7"})", "altitude", "7"},  // unknown keys are never converted
  };
  for (const Case& c : cases) {
    const JsonValue request = json(c.request);
    const auto p = params_from_json(&request);
    // The streamed message is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(p.has_value()) << c.request << ": " << p.error();
    EXPECT_EQ(field_text(*p, c.key), c.value) << c.request;
  }

  // Converting 1e300 straight to a 64-bit integer is undefined in C++, so out-of-range values must
  // stop at the type's limits, whether they arrive as text or as a number.
  const JsonValue huge = json(R"({"resume_wp":"1e300","resume_mission":-1e300})");
  const auto p = params_from_json(&huge);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->resume_wp, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(p->resume_mission, std::numeric_limits<std::int64_t>::min());
}

TEST(ParamRecord, NoObjectGivesExactlyTheDefaults) {
  const std::string defaults = all_fields(default_params());
  auto none = params_from_json(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(all_fields(*none), defaults);
  // Anything but an object counts as no settings, even a list with an object inside. The last text
  // is an object whose entries are all passed over: unknown keys, an empty text and a null.
  for (const char* text : {"{}", "[]", R"([{"altitude":5}])", "5", R"("altitude")", "null", "true",
                           R"({"Altitude":5,"unknown":null,"camera":"","speed":null})"}) {
    const JsonValue request = json(text);
    auto p = params_from_json(&request);
    ASSERT_TRUE(p.has_value()) << text;
    EXPECT_EQ(all_fields(*p), defaults) << text;
  }
}

// A value no number is read from is refused naming the field and what to do;
// the first one the request holds wins.
TEST(ParamRecord, FirstConversionErrorWinsNamingTheField) {
  struct Case {
    const char* request;
    const char* error;
  };
  // The first two rows swap their entries to show that request order decides, not field order.
  // Texts are quoted unchanged, blanks and braces included, while lists and objects are only named
  // by type. The text nan does read as a number but is refused for not being finite. Text fields
  // and unknown keys raise no error, so the reader moves on to the next entry.
  const Case cases[] = {
      {R"({"altitude":"abc","speed":"x"})", "Flight height (above HOME point) (altitude) is \u201cabc\u201d, not a number - set a number."},
      {R"({"speed":"x","altitude":"abc"})", "speed is \u201cx\u201d, not a number - set a number."},
      {R"({"altitude":"  "})", "Flight height (above HOME point) (altitude) is \u201c  \u201d, not a number - set a number."},
      {R"({"altitude":" abc "})", "Flight height (above HOME point) (altitude) is \u201c abc \u201d, not a number - set a number."},
      {R"({"altitude":"{}"})", "Flight height (above HOME point) (altitude) is \u201c{}\u201d, not a number - set a number."},
      {R"({"drone":"x","course":[1],"altitude":"abc"})", "course is a list, not a number - set a number."},
      {R"({"course":{"a":1}})", "course is an object, not a number - set a number."},
      {R"({"iso":"nan"})", "iso is NaN, not a number - set a number."},
      {R"({"iso":"-inf"})", "iso is -Infinity, not a number - set a number."},
      {R"({"shutter_denom":NaN,"altitude":"abc"})", "shutter_denom is NaN, not a number - set a number."},
      {R"({"altitude":NaN,"shutter_denom":"-Infinity"})",
       "Flight height (above HOME point) (altitude) is NaN, not a number - set a number."},
      {R"({"shutter_denom":"-Infinity","altitude":NaN})", "shutter_denom is -Infinity, not a number - set a number."},
      {R"({"max_waypoints":"1,5","iso":"nan"})", "max_waypoints is \u201c1,5\u201d, not a number - set a number."},
      {R"({"altitude":120,"Altitude":"bad","nd_filter":"_"})", "nd_filter is \u201c_\u201d, not a number - set a number."},
  };
  for (const Case& c : cases) {
    const JsonValue request = json(c.request);
    const auto p = params_from_json(&request);
    ASSERT_FALSE(p.has_value()) << c.request;
    EXPECT_EQ(p.error(), c.error) << c.request;
  }
}

TEST(ParamRecord, LegacySpellingsAreRewrittenOnlyWhenBuiltFromARequest) {
  struct Case {
    const char* request;
    const char* capture_mode;
    const char* grid_pattern;
    const char* crosshatch;
  };
  // Only the exact spelling interval becomes distance. A true crosshatch turns the pattern single
  // into crosshatch, whether single was sent or is the default, and leaves other patterns alone.
  // Both entry orders give the same result, so the rewrite has to wait until the whole request is
  // read.
  const Case cases[] = {
      {R"({"capture_mode":"interval"})", "distance", "single", "false"},
      {R"({"capture_mode":"Interval"})", "Interval", "single", "false"},
      {R"({"capture_mode":"timed"})", "timed", "single", "false"},
      {R"({"crosshatch":true})", "distance", "crosshatch", "true"},
      {R"({"crosshatch":"on","grid_pattern":"single"})", "distance", "crosshatch", "true"},
      {R"({"grid_pattern":"single","crosshatch":1})", "distance", "crosshatch", "true"},
      {R"({"crosshatch":true,"grid_pattern":"oblique4"})", "distance", "oblique4", "true"},
      {R"({"crosshatch":true,"grid_pattern":"Single"})", "distance", "Single", "true"},
      {R"({"crosshatch":false,"grid_pattern":"single"})", "distance", "single", "false"},
  };
  for (const Case& c : cases) {
    const JsonValue request = json(c.request);
    const auto p = params_from_json(&request);
    ASSERT_TRUE(p.has_value()) << c.request;
    EXPECT_EQ(p->capture_mode, c.capture_mode) << c.request;
    EXPECT_EQ(p->grid_pattern, c.grid_pattern) << c.request;
    EXPECT_EQ(field_text(*p, "crosshatch"), c.crosshatch) << c.request;
  }

  // set_param itself rewrites nothing.
  Params p = default_params();
  ASSERT_TRUE(set_param(p, "capture_mode", JsonValue::str("interval")));
  // In a request this same flag would have changed grid_pattern as well.
  ASSERT_TRUE(set_param(p, "crosshatch", JsonValue::boolean(true)));
  EXPECT_EQ(p.capture_mode, "interval");
  EXPECT_EQ(p.grid_pattern, "single");
}

TEST(ParamRecord, SetParamKeepsTheFieldWhenConversionFails) {
  Params p = default_params();
  // Moves altitude off its default of 80 first, so that finding 42.5 after the failure shows the
  // field was kept and not reset.
  ASSERT_TRUE(set_param(p, "altitude", JsonValue::num(42.5)));
  const auto failed = set_param(p, "altitude", JsonValue::str("forty"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Flight height (above HOME point) (altitude) is \u201cforty\u201d, not a number - set a number.");
  EXPECT_EQ(p.altitude, 42.5);

  // A null is refused here, whereas the request reader passes over it.
  ASSERT_FALSE(set_param(p, "vid_fps", JsonValue::null()));
  EXPECT_EQ(p.vid_fps, 30);
  // Direct calls do not skip what the request reader skips: an empty text clears.
  ASSERT_TRUE(set_param(p, "camera", JsonValue::str("")));
  EXPECT_EQ(p.camera, "");

  // Unknown keys report success and change nothing, even with a value no number can be read from.
  const std::string before = all_fields(p);
  ASSERT_TRUE(set_param(p, "Altitude", JsonValue::str("not even a number")));
  ASSERT_TRUE(set_param(p, "no_such_key", JsonValue::list()));
  EXPECT_EQ(all_fields(p), before);
}

TEST(ParamRecord, CloneSharesNothing) {
  Params source = default_params();
  source.zones = std::string(200, 'z');  // past any small-string buffer
  Params copy = clone_params(source);
  EXPECT_EQ(all_fields(copy), all_fields(source));
  // Short strings may live inside the object itself, where addresses differ anyway; at 200
  // characters, different addresses mean separate heap buffers.
  EXPECT_NE(copy.zones.data(), source.zones.data());
  // Writing to the copy after the equality check shows that the source keeps its own text and
  // number.
  copy.zones[0] = 'y';
  copy.altitude = 1;
  EXPECT_EQ(source.zones[0], 'z');
  EXPECT_EQ(source.altitude, 80);
}

}  // namespace
