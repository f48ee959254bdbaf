// Video camera and focus advice, statistics and preview, the auto-fix and the
// minimum-speed advisor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json.h"
#include "support/fixtures.h"
#include "support/support.h"
#include "util.h"
#include "video.h"

namespace {

// The tests feed this as frame rate, shutter angle, yaw limit and cruise speed, where ordinary
// comparisons come out false. The expected results show it is handled like an unusable value: a
// NaN frame rate gives the same shutter as 0, and a NaN limit is never exceeded.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using namespace qvtest::video_shot;

// A missing member records a failure but does not stop the test, so the caller gets a reference to
// one shared empty value rather than a null pointer. The normal result points into the object
// passed in, so that object must outlive every use of the reference.
const JsonValue& at(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.find(name);
  EXPECT_NE(v, nullptr) << name;
  static const JsonValue missing;
  return v ? *v : missing;
}

// Reads the number field of each item without checking its type. Where null has a meaning of its
// own, as in the oracle's far limits, the item has to be examined directly instead.
std::vector<double> numbers(const JsonValue& value) {
  std::vector<double> out;
  for (const JsonValue& item : value.items) out.push_back(item.number);
  return out;
}

// The length is compared first because the subtraction is unsigned: with a tail longer than the
// text it would wrap to a huge position and compare would throw.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------
// Camera settings

struct SettingsCase {
  const char* name;
  const char* camera;
  double fps;
  const char* res;
  const char* codec;
  double angle;
  const char* light;
  // Given in stops, not as an ND number: 3 stops stand for an ND8 filter already on the lens,
  // since 2 to the power 3 is 8.
  std::int64_t nd_filter;
  // Zero leaves the choice to the lens, which gives f/2.8 on the hasselblad. Other values are held
  // to what the lens can do: 20 becomes 11, 1 becomes 2.8, and the fixed tele166 stays at 3.4
  // whatever is asked.
  double aperture;
  // expected
  const char* out_res;
  double out_fps;
  const char* nd;
  std::int64_t iso;
  double f_num;
  double mbit;  // Mbit/s
  std::vector<std::string> notes;
};

TEST(VideoSettings, ExamplesAndNotes) {
  // The filter follows from the light. ISO 0.048 at 1/2 s becomes about 1.44 at 1/60 s, and
  // reaching ISO 100 from there takes a factor of 70, or 6.1 stops, hence 2 to the power 6 = 64.
  // With 3 stops already fitted, 3 remain, hence the ND8 of the second row.
  const std::string too_bright =
      "Sunny light at 180° shutter (1/60 s) is too bright for ISO 100: fit an ND64 filter to keep natural "
      "motion blur.";
  // Dusk rows follow one sum: 100 * 2.8² * 60 / 256 = 183.75 at 1/60 s, rounded to the nearest 50
  // as ISO 200. Notes quote the value before that rounding, so the same shot can say 2940 in the
  // text and 2950 in the iso field. Bit rates scale with the picture area and with the frame rate
  // to the power 0.75; the H.265 rows stop at 200, while ProRes runs past it.
  const std::vector<SettingsCase> cases = {
      {"hasselblad 4K sunny", "hasselblad", 30, "4K", "h265", 180, "sunny", 0, 0, "4K", 30, "ND64", 100, 2.8,
       130.0 * 8.2944 / 8.29, {too_bright}},
      {"fitted ND3", "hasselblad", 30, "4K", "h265", 180, "sunny", 3, 0, "4K", 30, "ND8", 100, 2.8,
       130.0 * 8.2944 / 8.29,
       {"Sunny light at 180° shutter (1/60 s) is too bright for ISO 100: fit an ND8 filter (ND64 in total) to "
        "keep natural motion blur."}},
      {"5.1K on the tele", "tele70", 30, "5.1K", "h265", 180, "dusk", 0, 0, "4K", 30, "none", 200, 2.8,
       130.0 * 8.2944 / 8.29, {"Medium Tele does not record 5.1K."}},
      {"lower case label", "hasselblad", 30, "4k", "h265", 180, "dusk", 0, 0, "5.1K", 30, "none", 200, 2.8, 200,
       {"Hasselblad does not record 4k."}},
      {"120 fps on the tele", "tele70", 120, "4K", "h265", 180, "dusk", 0, 0, "4K", 60, "none", 350, 2.8, 200,
       {"Medium Tele records 4K at up to 60 fps - 120 fps is not available."}},
      {"slow motion", "hasselblad", 120, "4K", "h265", 180, "dusk", 0, 0, "4K", 120, "none", 750, 2.8, 200,
       {"≥100 fps is slow-motion: footage is cropped/softer and recorded without audio."}},
      {"prores uncut", "hasselblad", 50, "5.1K", "prores", 180, "dusk", 0, 0, "5.1K", 50, "none", 300, 2.8,
       900.0 * 13.824 / 8.29 * std::pow(50.0 / 30.0, 0.75), {}},
      {"h265 cut", "hasselblad", 50, "5.1K", "h265", 180, "dusk", 0, 0, "5.1K", 50, "none", 300, 2.8, 200, {}},
      {"h264 FHD", "hasselblad", 30, "FHD", "h264", 180, "dusk", 0, 0, "FHD", 30, "none", 200, 2.8,
       150.0 * 2.0736 / 8.29, {}},
      // 100 * 7.84 * 120 / 256 = 367.5: no note, ISO 350 (7.35 rounds to 7).
      {"dusk 60 fps", "hasselblad", 60, "4K", "h265", 180, "dusk", 0, 0, "4K", 60, "none", 350, 2.8, 200, {}},
      {"dusk too dark", "hasselblad", 60, "4K", "h265", 180, "dusk", 3, 0, "4K", 60, "none", 2950, 2.8, 200,
       {"Needs ISO ≈2940 at 1/120 s - noisy footage; wait for better light."}},
      // 100 * 121 * 60 / 256 = 2835.9
      {"aperture clamped down", "hasselblad", 30, "4K", "h265", 180, "dusk", 0, 20, "4K", 30, "none", 2850, 11,
       130.0 * 8.2944 / 8.29, {"Needs ISO ≈2836 at 1/60 s - noisy footage; wait for better light."}},
      {"aperture below the lens", "hasselblad", 30, "4K", "h265", 180, "dusk", 0, 1, "4K", 30, "none", 200, 2.8,
       130.0 * 8.2944 / 8.29, {}},
      {"fixed aperture", "tele166", 30, "4K", "h265", 180, "dusk", 0, 8, "4K", 30, "none", 250, 3.4,
       130.0 * 8.2944 / 8.29, {}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    params.scene_light = c.light;
    params.nd_filter = c.nd_filter;
    params.aperture = c.aperture;
    // Settings are computed from a Params built afresh for the row, so light, filter and aperture
    // from one row cannot leak into the next.
    const VideoCameraSettings s =
        advise_video_settings(params, find_camera(c.camera), c.fps, c.res, c.codec, c.angle);
    EXPECT_EQ(s.res, c.out_res);
    EXPECT_EQ(s.fps, c.out_fps);
    EXPECT_EQ(s.nd, c.nd);
    EXPECT_EQ(s.iso, c.iso);
    EXPECT_DOUBLE_EQ(s.f_num, c.f_num);
    // Mbit/s times 60 seconds over 8 bits gives MB per minute, hence 7.5. The tolerance grows with
    // the rate because the ProRes row is more than ten times the others.
    EXPECT_NEAR(s.mb_min, c.mbit * 7.5, 1e-9 * c.mbit);
    EXPECT_EQ(s.light, c.light);
    // Whole lists are compared, so an extra note, a missing one or a changed order fails the row
    // as surely as a wrong text.
    EXPECT_EQ(s.warnings, c.notes);
  }
}

TEST(VideoSettings, FirstExampleFigures) {
  Params params;
  params.scene_light = "sunny";
  const VideoCameraSettings s = advise_video_settings(params, find_camera("hasselblad"), 30, "4K", "h265", 180);
  // 130 * 8.2944 / 8.29 is 130.069 Mbit/s, and 7.5 times that is 975.52 MB per minute. The two
  // figures are rounded here only for comparison.
  EXPECT_EQ(format_fixed(s.mb_min / 7.5, 2), "130.07");
  EXPECT_EQ(format_fixed(s.mb_min, 1), "975.5");
  EXPECT_EQ(s.shutter, "1/60 s (180° angle)");

  const JsonValue json = video_settings_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.entries) keys.push_back(k);
  // The entries are walked in stored order, so this pins the order in which the members are
  // written as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"res", "fps", "shutter", "iso", "nd", "mb_min", "light", "f_num",
                                            "warnings"}));
  EXPECT_EQ(to_json_compact(at(json, "warnings")), to_json_compact(json_string_array(s.warnings)));
  EXPECT_EQ(at(json, "mb_min").number, s.mb_min);  // not rounded
}

// Frame rates and angles that would divide by zero or leave the shutter
// range, and stop counts whose powers of two would not fit, give finite
// settings.
TEST(VideoSettings, OutOfRangeInputsStayFinite) {
  struct Case {
    double fps;
    double angle;
    std::int64_t nd_filter;
    double ev_comp;
    const char* shutter;
    const char* nd;
  };
  // Each unusable input falls back to a usable one: frame rates of 0, below 0 or NaN count as 1,
  // and such angles count as 180°. Angles above 360° are cut to 360°, which doubles the exposure
  // and so asks for one stop more, ND128 instead of ND64. A negative stop count acts as no filter,
  // and the advised filter ends at 2 to the power 20.
  const std::vector<Case> cases = {
      // One frame a second: 0.5 s exposures, ISO 0.048 wants 11 stops.
      {0, 180, 0, 0, "1/2 s (180° angle)", "ND2048"},
      {-25, 180, 0, 0, "1/2 s (180° angle)", "ND2048"},
      {kNaN, 180, 0, 0, "1/2 s (180° angle)", "ND2048"},
      {30, 0, 0, 0, "1/60 s (180° angle)", "ND64"},
      {30, -90, 0, 0, "1/60 s (180° angle)", "ND64"},
      {30, kNaN, 0, 0, "1/60 s (180° angle)", "ND64"},
      {30, 720, 0, 0, "1/30 s (360° angle)", "ND128"},
      {30, 180, 1000, 0, "1/60 s (180° angle)", "none"},
      {30, 180, -4, 0, "1/60 s (180° angle)", "ND64"},
      {30, 180, 0, 1e6, "1/60 s (180° angle)", "ND1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.angle) + "°, ND stops " +
                 std::to_string(c.nd_filter) + ", ev " + std::to_string(c.ev_comp));
    Params params;
    params.scene_light = "sunny";
    params.nd_filter = c.nd_filter;
    params.ev_comp = c.ev_comp;
    const VideoCameraSettings s = advise_video_settings(params, find_camera("hasselblad"), c.fps, "4K", "h265", c.angle);
    EXPECT_EQ(s.shutter, c.shutter);
    EXPECT_EQ(s.nd, c.nd);
    EXPECT_TRUE(std::isfinite(s.fps) && s.fps >= 1);
    EXPECT_TRUE(std::isfinite(s.mb_min));
    EXPECT_GE(s.iso, 100);
    EXPECT_LE(s.iso, 6400);
    // A power of two that overflowed would reach the user as "inf" inside a note even when the
    // numeric fields had been clamped, so the texts are searched too.
    for (const std::string& note : s.warnings) EXPECT_EQ(note.find("inf"), std::string::npos) << note;
  }
}

// ---------------------------------------------------------------------------
// Focus advice

struct Sample {
  // Positions and height are in metres and angles in degrees. Yaw 0 looks along +y and yaw 90
  // along +x, as the 300 m horizon target shows, and a negative pitch looks down.
  double x, y, h, yaw, pitch;
};

// Turns the samples into the six parallel columns the planner takes, all of the same length. Only
// the resolution and f-number are filled in on the settings, so the cases that use this helper
// depend on nothing else from the camera advice.
FocusAdvice focus(const char* camera, const char* res, const std::vector<Sample>& samples,
                  const std::vector<LocalPoint>& pois, double f_num = 2.8) {
  VideoCameraSettings settings;
  settings.res = res;
  settings.f_num = f_num;
  std::vector<double> t, h, yaw, pitch, x, y;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples are 0.1 s apart, which makes any change of distance between neighbours look ten
    // times as fast in m/s. The expected rates rely on this spacing.
    t.push_back(0.1 * static_cast<double>(i));
    h.push_back(samples[i].h);
    yaw.push_back(samples[i].yaw);
    pitch.push_back(samples[i].pitch);
    x.push_back(samples[i].x);
    y.push_back(samples[i].y);
  }
  return plan_video_focus(find_camera(camera), settings, t, h, yaw, pitch, x, y, pois);
}

// Level, north-looking samples at these distances south of one POI at 10 m.
FocusAdvice focus_on_poi_at(const char* camera, const std::vector<double>& distances) {
  std::vector<Sample> samples;
  // The camera stands at the height of the POI and straight south of it, so the focus distance is
  // exactly d with no slant to work out.
  for (double d : distances) samples.push_back({0, -d, 10, 0, 0});
  return focus(camera, "4K", samples, {{0, 0, 10}});
}

std::vector<std::string> texts(const JsonValue& list) {
  std::vector<std::string> out;
  for (const JsonValue& item : list.items) out.push_back(item.text);
  return out;
}

TEST(VideoFocus, HyperfocalPerResolution) {
  struct Case {
    const char* res;
    const char* hyperfocal;
  };
  // The distance grows with the pixel count because a finer picture tolerates less blur: 3.01 m
  // for FHD, 6.00 m for 4K. The name 8K gets the 4K figure, so an unknown resolution still yields
  // a usable distance.
  for (const Case& c : {Case{"4K", "6.00"}, Case{"5.1K", "7.99"}, Case{"FHD", "3.01"}, Case{"8K", "6.00"},
                        Case{"6K", "9.39"}}) {
    const FocusAdvice advice = focus("hasselblad", c.res, {{0, 0, 10, 0, 0}}, {});
    EXPECT_EQ(format_fixed(at(advice.advice, "hyperfocal_m").number, 2), c.hyperfocal) << c.res;
  }
  const FocusAdvice advice = focus("hasselblad", "4K", {{0, 0, 10, 0, 0}}, {});
  // The permitted blur circle is two pixels wide: 2 * 17.3 mm / 3840 = 9.01 µm. With a 12.29 mm
  // lens at f/2.8 this leads to 12.29² / (2.8 * 0.00901) + 12.29 = 5999 mm, the 6.00 m expected
  // for 4K.
  EXPECT_EQ(format_fixed(at(advice.advice, "coc_um").number, 2), "9.01");
}

TEST(VideoFocus, ModesAndTexts) {
  // Far targets: the hyperfocal distance covers them.
  FocusAdvice far = focus_on_poi_at("hasselblad", {20, 30, 40});
  // Kept unrounded and used again below to work out the limits of the close range, so that those
  // sums test the planner's focus distance and not a rounded copy.
  const double hyperfocal = at(far.advice, "hyperfocal_m").number;
  EXPECT_EQ(at(far.advice, "mf_m").number, hyperfocal);
  EXPECT_EQ(at(far.advice, "mode").text, "mf");
  EXPECT_TRUE(at(far.advice, "covered").flag);
  EXPECT_EQ(texts(at(far.advice, "advice")),
            std::vector<std::string>{
                "Manual focus at 6 m (hyperfocal, f/2.8): everything from 3 m to ∞ is sharp - no hunting."});
  EXPECT_TRUE(far.warnings.empty());
  // In the curve, -1 stands for a far limit at infinity. It applies here because 20, 30 and 40 m
  // all lie beyond the hyperfocal 6 m.
  EXPECT_EQ(numbers(at(far.curve, "far")), (std::vector<double>{-1, -1, -1}));
  EXPECT_EQ(numbers(at(far.curve, "kind")), (std::vector<double>{1, 1, 1}));

  // Close, narrow range: focus between them keeps it sharp.
  FocusAdvice close = focus_on_poi_at("hasselblad", {2.0, 2.1, 2.2});
  const double mf = at(close.advice, "mf_m").number;
  EXPECT_EQ(format_fixed(mf, 2), "2.10");
  // These two checks are sensitive to how the focus point is placed. The harmonic mean of 2.0 and
  // 2.2 is 2.095, which gives limits of 1.55 and 3.22 m; the plain midpoint 2.1 would give 1.56
  // and 3.23.
  EXPECT_EQ(format_fixed(hyperfocal * mf / (hyperfocal + mf), 2), "1.55");
  EXPECT_EQ(format_fixed(hyperfocal * mf / (hyperfocal - mf), 2), "3.22");
  EXPECT_EQ(at(close.advice, "mode").text, "mf");
  EXPECT_TRUE(at(close.advice, "covered").flag);
  // The text rounds distances to whole metres, so 2.0 and 2.2 both print as 2. The exact range has
  // to be read from dmin and dmax.
  EXPECT_EQ(texts(at(close.advice, "advice")),
            std::vector<std::string>{"Manual focus at 2 m keeps 2–2 m sharp (f/2.8) - most stable, no hunting."});
  EXPECT_EQ(at(close.advice, "dmin").number, 2.0);
  EXPECT_EQ(at(close.advice, "dmax").number, 2.2);

  // A range twenty times deep: continuous autofocus and the depth note.
  FocusAdvice wide = focus_on_poi_at("hasselblad", {1, 5, 20});
  EXPECT_EQ(at(wide.advice, "mode").text, "af_c");
  EXPECT_FALSE(at(wide.advice, "covered").flag);
  // 15 m change in 0.1 s.
  EXPECT_DOUBLE_EQ(at(wide.advice, "rate").number, 150.0);
  EXPECT_EQ(texts(at(wide.advice, "advice")),
            std::vector<std::string>{"Focus distance changes 1 → 20 m (150.0 m/s max): AF-C on the subject (tap "
                                     "to track), or pull manual focus."});
  EXPECT_EQ(wide.warnings,
            std::vector<std::string>{"Focus range exceeds the depth of field - expect focus breathing / hunting "
                                     "with AF; check the AF curve in the preview."});

  // Nearly constant but beyond the depth of field of a long lens: single AF;
  // a target closer than the lens focuses gets the close-focus note first.
  FocusAdvice steady = focus_on_poi_at("tele166", {5, 6.2});
  // The distance changes by 1.2 m in 0.1 s, or 12 m/s, and the advice is still single autofocus. A
  // high rate by itself therefore does not bring continuous autofocus when the range is as narrow
  // as 5 to 6.2 m.
  EXPECT_EQ(at(steady.advice, "mode").text, "af_s");
  EXPECT_EQ(texts(at(steady.advice, "advice")),
            std::vector<std::string>{"Focus distance nearly constant (5–6 m): AF-S on the subject, then lock (or MF)."});
  EXPECT_TRUE(steady.warnings.empty());
  FocusAdvice too_close = focus_on_poi_at("tele166", {2.5, 40});
  // The count is asserted before indexing. The two notes are the close-focus one and the
  // depth-of-field one, since 2.5 to 40 m also exceeds what the lens can hold sharp.
  ASSERT_EQ(too_close.warnings.size(), 2u);
  EXPECT_EQ(too_close.warnings[0], "Focus target comes within 2.5 m - Tele cannot focus closer than ≈3 m.");
  EXPECT_EQ(at(too_close.advice, "min_focus").number, 3.0);
}

TEST(VideoFocus, HorizonOnly) {
  // -1.1° keeps sin(pitch) above -0.02; no POI anywhere.
  const FocusAdvice advice = focus("hasselblad", "4K", {{0, 0, 50, 0, -1.1}, {0, 5, 50, 90, 0}, {0, 9, 50, 10, 20}}, {});
  EXPECT_TRUE(advice.warnings.empty());
  EXPECT_EQ(at(advice.advice, "mode").text, "mf_inf");
  EXPECT_TRUE(at(advice.advice, "mf_m").is_null());
  EXPECT_TRUE(at(advice.advice, "covered").flag);
  // With no finite target in the whole shot there is no smallest distance and no change of
  // distance, and both are reported as 0 rather than as infinity or a missing member.
  EXPECT_EQ(at(advice.advice, "dmin").number, 0.0);
  EXPECT_EQ(at(advice.advice, "rate").number, 0.0);
  EXPECT_EQ(texts(at(advice.advice, "advice")),
            std::vector<std::string>{"Camera looks at the horizon only: manual focus at ∞ (hyperfocal 6 m, f/2.8)."});
  EXPECT_EQ(numbers(at(advice.curve, "d")), (std::vector<double>{-1, -1, -1}));
  // Focused at infinity, the near limit is the hyperfocal distance itself. It is 5.9992 m
  // unrounded, so matching 6.0 exactly shows that the curve columns are rounded, unlike
  // hyperfocal_m in the advice.
  EXPECT_EQ(numbers(at(advice.curve, "near")), (std::vector<double>{6.0, 6.0, 6.0}));
  EXPECT_EQ(numbers(at(advice.curve, "kind")), (std::vector<double>{0, 0, 0}));
  // Horizon targets lie 300 m along the view.
  EXPECT_EQ(to_json_compact(at(advice.curve, "pt").items[1]), "[300,5,50]");

  std::vector<std::string> keys;
  for (const auto& [k, v] : advice.advice.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"f_num", "hyperfocal_m", "coc_um", "dmin", "dmax", "mf_m", "covered",
                                            "mode", "rate", "min_focus", "advice"}));
  keys.clear();
  for (const auto& [k, v] : advice.curve.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "near", "far", "kind", "pt"}));
}

TEST(VideoFocus, GroundAndMixedTargets) {
  // Looking down 45° from 10 m: the ground 14.14 m ahead; one level sample
  // sees the horizon.
  const FocusAdvice advice = focus("hasselblad", "4K", {{0, 0, 10, 0, -45}, {0, 0, 10, 0, 0}}, {});
  EXPECT_EQ(numbers(at(advice.curve, "d")), (std::vector<double>{14.14, -1}));
  EXPECT_EQ(numbers(at(advice.curve, "kind")), (std::vector<double>{2, 0}));
  // Looking down 45° from 10 m meets the takeoff plane 10 m ahead at height 0, and the slant to it
  // is 10 / sin 45° = 14.14 m.
  EXPECT_EQ(to_json_compact(at(advice.curve, "pt").items[0]), "[0,10,0]");
  const std::vector<std::string> lines = texts(at(advice.advice, "advice"));
  // The lines are ordered: the main advice comes first, then the horizon remark, then the remark
  // about the absent POI. The count is asserted so that the indexing below stays in range.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "Parts of the shot look at the horizon (∞): AF-C can hunt there - use MF or pick a POI / ground target.");
  EXPECT_EQ(lines[2],
            "No POI in frame: focus follows the ground point under the view centre. Tap a fixed object to focus on it "
            "instead.");

  // With a POI in view somewhere, the no-POI text goes.
  const FocusAdvice with_poi =
      focus("hasselblad", "4K", {{0, 0, 10, 0, -45}, {0, 0, 10, 0, 0}}, {{0, 30, 10}});
  // The POI is level with the camera, so the sample looking down 45° still takes the ground while
  // the level one takes the POI. No sample is left on the horizon, and the horizon remark goes
  // together with the no-POI remark.
  EXPECT_EQ(numbers(at(with_poi.curve, "kind")), (std::vector<double>{2, 1}));
  EXPECT_EQ(texts(at(with_poi.advice, "advice")).size(), 1u);

  // A camera below the takeoff height sees no ground: horizon, and the
  // curve columns keep one entry per sample.
  const FocusAdvice low = focus("hasselblad", "4K", {{0, 0, -3, 0, -45}, {0, 0, 0, 0, -30}}, {});
  EXPECT_EQ(numbers(at(low.curve, "kind")), (std::vector<double>{0, 0}));
  EXPECT_EQ(at(low.curve, "near").items.size(), 2u);
  EXPECT_EQ(at(low.curve, "far").items.size(), 2u);
}

TEST(VideoFocus, PointOfInterestInViewRule) {
  struct Case {
    const char* name;
    std::vector<LocalPoint> pois;
    double kind;
    double distance;
  };
  // The allowed sideways offset is no fixed angle: 3 m aside at 5 m ahead is accepted, yet 12 m
  // aside at 50 m is not, though its angle is smaller. Among accepted points the one with the
  // smaller offset in metres wins. By angle, the point 2 m aside at 40 m would beat the one at 20
  // m, but equal offsets keep the first.
  const std::vector<Case> cases = {
      {"50 m ahead, 12 m aside", {{12, 50, 10}}, 0, -1},
      {"50 m ahead, 8 m aside", {{8, 50, 10}}, 1, std::round(std::hypot(8.0, 50.0) * 100) / 100},
      {"5 m ahead, 3 m aside", {{3, 5, 10}}, 1, std::round(std::hypot(3.0, 5.0) * 100) / 100},
      {"0.5 m ahead", {{0, 0.5, 10}}, 0, -1},
      {"behind", {{0, -20, 10}}, 0, -1},
      // The one nearer the view axis wins, though farther away.
      {"two in view", {{4, 20, 10}, {1, 60, 10}}, 1, std::round(std::hypot(1.0, 60.0) * 100) / 100},
      {"equal offsets keep the first", {{2, 20, 10}, {-2, 40, 10}}, 1, std::round(std::hypot(2.0, 20.0) * 100) / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FocusAdvice advice = focus("hasselblad", "4K", {{0, 0, 10, 0, 0}}, c.pois);
    EXPECT_EQ(at(advice.curve, "kind").items[0].number, c.kind);
    // The distance is the straight line to the POI, not the distance ahead: 8 m aside and 50 m
    // ahead give 50.64 after rounding to centimetres.
    EXPECT_EQ(at(advice.curve, "d").items[0].number, c.distance);
  }
}

// Near and far limits against the textbook formulas computed independently.
TEST(VideoFocus, LimitsAgreeWithTextbookDepthOfField) {
  // The distances straddle both hyperfocal values. 5.9 lies just inside the 6.00 m of 4K and 3.0
  // just inside the 3.01 m of FHD, where the far limit grows steeply and a small error in the
  // formula shows most.
  const std::vector<double> distances = {1.5, 2.0, 3.0, 4.5, 5.9, 8.0, 25.0};
  for (const char* res : {"4K", "FHD"}) {
    SCOPED_TRACE(res);
    JsonItems asked;
    for (double d : distances) asked.push_back(JsonValue::num(d));
    // Sensor width, focal length and f-number are repeated here by hand so that the reference does
    // not read them from the code under test. They must stay equal to the hasselblad's entry, or
    // the comparison fails for a reason unrelated to the formulas.
    const JsonValue query = JsonValue::object({{"sensor_w", JsonValue::num(17.3)},
                                               {"focal", JsonValue::num(12.29)},
                                               {"width", JsonValue::num(std::string(res) == "FHD" ? 1920 : 3840)},
                                               {"f_num", JsonValue::num(2.8)},
                                               {"distances", JsonValue::list(std::move(asked))}});
    std::vector<Sample> samples;
    for (double d : distances) samples.push_back({0, -d, 10, 0, 0});
    const FocusAdvice mine = focus("hasselblad", res, samples, {{0, 0, 10}});
    // The reference values come from a separate script that receives the query as JSON and answers
    // in JSON. Its exit code is asserted first, with its error output as the message, because
    // nothing after it makes sense without an answer.
    const auto result = qvtest::run_oracle("video_dof.py", {}, to_json_compact(query));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto oracle = parse_json(result.out);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_NEAR(at(mine.advice, "hyperfocal_m").number, at(*oracle, "hyperfocal_m").number, 1e-9);
    EXPECT_NEAR(at(mine.advice, "coc_um").number, at(*oracle, "coc_um").number, 1e-9);
    const std::vector<double> near = numbers(at(mine.curve, "near"));
    const std::vector<double> far = numbers(at(mine.curve, "far"));
    for (std::size_t i = 0; i < distances.size(); ++i) {
      SCOPED_TRACE(distances[i]);
      // The thin-lens terms in the focal length shift the limits by well under 1 %.
      EXPECT_NEAR(near[i], at(*oracle, "near").items[i].number, 0.01 * near[i] + 0.005);
      // JSON has no infinity, so the oracle writes null for an unlimited far distance while the
      // curve writes -1. The finite branch allows 1 % for the simplified formula plus 0.005 for
      // rounding to two decimals.
      const JsonValue& expected_far = at(*oracle, "far").items[i];
      if (expected_far.is_null()) {
        EXPECT_EQ(far[i], -1);
      } else {
        EXPECT_NEAR(far[i], expected_far.number, 0.01 * far[i] + 0.005);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Statistics and preview

TEST(VideoPreview, IndicesThinLongShots) {
  struct Case {
    std::size_t samples, count, last;
  };
  // The expected counts match a whole-number step of samples / 700, at least 1. 1399 samples keep
  // step 1; 1400 take step 2 and give 700 indices; 2101 take step 3 and give 701. The final index
  // is the last multiple of the step, so 1400 samples end at 1398 and not at 1399.
  for (const Case& c : {Case{700, 700, 699}, Case{1399, 1399, 1398}, Case{1400, 700, 1398},
                        Case{2099, 1050, 2098}, Case{2101, 701, 2100}, Case{1, 1, 0}}) {
    const std::vector<std::size_t> p = video_preview_indices(c.samples);
    ASSERT_EQ(p.size(), c.count) << c.samples;
    EXPECT_EQ(p.back(), c.last) << c.samples;
    EXPECT_EQ(p.front(), 0u);
  }
  EXPECT_TRUE(video_preview_indices(0).empty());
}

TEST(VideoPreview, ColumnTransforms) {
  // Index 1 is left out on purpose: each column function must pick by these indices, so the value
  // in the second place must not show up in the result.
  const std::vector<std::size_t> p = {0, 2, 3};
  // Wrapping into one turn comes before rounding. -10 becomes 350 and 720.04 becomes 0.04, then 0,
  // while 359.97 rounds up to 360 and is left there, so 360 is a possible value in this column.
  EXPECT_EQ(preview_yaw_raw_column(p, std::vector<double>{-10, 0, 359.97, 720.04}),
            (std::vector<double>{350, 360, 0}));
  // The smoothed heading is rounded to one decimal. 1.25 is an exact tie in binary and goes to the
  // even digit, 1.2, where rounding halves up would give 1.3.
  EXPECT_EQ(preview_yaw_column(p, std::vector<double>{1.25, 0, 359.97, 12.34}), (std::vector<double>{1.2, 360, 12.3}));
  EXPECT_EQ(preview_time_column(p, std::vector<double>{0.123, 0, 1.005, 2.0}), (std::vector<double>{0.12, 1.0, 2.0}));
  const std::vector<LocalPoint> points = {{1.234, -5.678, 9.995}, {}, {0.004, 0.006, -0.005}, {}};
  EXPECT_EQ(preview_x_column(std::vector<std::size_t>{0, 2}, points), (std::vector<double>{1.23, 0.0}));
  EXPECT_EQ(preview_y_column(std::vector<std::size_t>{0, 2}, points), (std::vector<double>{-5.68, 0.01}));
  // Rounding works on the stored binary value. 9.995 is stored slightly below its decimal form and
  // becomes 9.99, while -0.005 is stored slightly beyond its own and becomes -0.01.
  EXPECT_EQ(to_json_compact(points_to_json(points)), "[[1.23,-5.68,9.99],[0,0,0],[0,0.01,-0.01],[0,0,0]]");
  const std::vector<HoldWindow> windows = {{12.345, 2}, {30.05, 1}};
  EXPECT_EQ(preview_hold_column(windows), (std::vector<double>{12.3, 30.1}));
  const std::vector<double> raw = {0.123456789, 2.5e-7, -3};
  EXPECT_EQ(numbers(json_number_array(raw)), raw);
}

// A shot with a hover on its middle point and one POI.
Params hover_shot() {
  // Only the middle point hovers and looks at the POI, which gives the tests one hold, one POI and
  // three key points to count. The POI is written as raw JSON text with full float precision so
  // that its position is not blurred on the way in.
  Params params = shot_params({key(0, 0), key(0, 40, 35, "\"hold\": 2, \"yaw_mode\": \"poi\""), key(30, 60, 40)},
                              {"{\"lat\":" + format_float_repr(kLat + north(30)) + ",\"lon\":" +
                               format_float_repr(kLon + east(20)) + ",\"alt\":5}"});
  params.scene_light = "sunny";
  return params;
}

TEST(VideoPlan, StatisticsAndPreviewKeysInOrder) {
  TakeoffPoint takeoff{true, kLat + north(-10), kLon + east(5)};
  const auto plan = plan_video_path(hover_shot(), takeoff);
  ASSERT_TRUE(plan.has_value()) << plan.error();

  // Clones go into the document because the plan's own statistics, video and camera values are
  // read again further down.
  JsonValue doc = JsonValue::object({{"stats", clone_json_value(plan->stats)},
                                     {"video", clone_json_value(*plan->video)},
                                     {"camera", clone_json_value(plan->camera)}});
  // The script reports the key order and the array lengths of the written text, so what is checked
  // is the JSON a reader receives and not the structure in memory.
  const auto result = qvtest::run_oracle("video_keys.py", {}, to_json_compact(doc));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto shape = parse_json(result.out);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(to_json_compact(at(at(*shape, "stats"), "keys")),
            "[\"type_video\",\"duration_s\",\"length_m\",\"keyframes\",\"max_speed\",\"avg_speed\",\"yaw_total\","
            "\"yaw_peak\",\"pitch_min\",\"pitch_max\",\"altitude_m\",\"gsd_cm\",\"photos\",\"missions\","
            "\"waypoints\",\"total_time_min\",\"distance_km\",\"speed_ms\",\"storage_gb_jpeg\",\"storage_gb_dng\","
            "\"video_gb\"]");
  EXPECT_EQ(to_json_compact(at(at(*shape, "video"), "keys")),
            "[\"t\",\"lat\",\"lon\",\"h\",\"speed\",\"yaw\",\"pitch\",\"hfov\",\"ctrl_t\",\"ctrl_yaw_raw\","
            "\"pitch_raw\",\"hold\",\"x\",\"y\",\"pois\",\"ctrl\",\"focus\",\"af\"]");
  EXPECT_EQ(to_json_compact(at(at(*shape, "camera"), "keys")), "[\"video\"]");

  // Every sample column has one entry per preview index.
  const VideoDiagnostics& diagnostics = *plan->video_diagnostics;
  const std::size_t preview = video_preview_indices(diagnostics.segment.size()).size();
  const JsonValue& lengths = at(at(*shape, "video"), "lengths");
  for (const char* column : {"t", "lat", "lon", "h", "speed", "yaw", "pitch", "ctrl_yaw_raw", "pitch_raw", "x", "y"})
    EXPECT_EQ(at(lengths, column).number, static_cast<double>(preview)) << column;
  EXPECT_EQ(at(lengths, "ctrl_t").number, 3);
  EXPECT_EQ(at(lengths, "ctrl").number, 3);
  EXPECT_EQ(at(lengths, "pois").number, 1);
  EXPECT_EQ(at(lengths, "hold").number, 1);
  for (const char* column : {"d", "near", "far", "kind", "pt"})
    EXPECT_EQ(at(at(*plan->video, "focus"), column).items.size(), preview) << column;

  const JsonValue& stats = plan->stats;
  EXPECT_TRUE(at(stats, "type_video").flag);
  EXPECT_EQ(at(stats, "speed_ms").number, at(stats, "avg_speed").number);
  for (const char* zero : {"gsd_cm", "photos", "storage_gb_jpeg", "storage_gb_dng"}) EXPECT_EQ(at(stats, zero).number, 0);
  EXPECT_EQ(at(stats, "duration_s").number, diagnostics.duration);
  EXPECT_DOUBLE_EQ(at(stats, "avg_speed").number, at(stats, "length_m").number / diagnostics.duration);
  EXPECT_EQ(at(stats, "altitude_m").number, 40);
  // The reported peak is cut at the default yaw limit, here written as 25. The diagnostics keep
  // the uncut value, which is what the auto-fix compares with the limit.
  EXPECT_EQ(at(stats, "yaw_peak").number, std::min(25.0, diagnostics.yaw_peak));
  const JsonValue& settings = at(plan->camera, "video");
  // Seconds times MB per minute, over 60, gives MB, and over 1000 gives GB.
  EXPECT_DOUBLE_EQ(at(stats, "video_gb").number, diagnostics.duration * at(settings, "mb_min").number / 60 / 1000);
  EXPECT_EQ(at(settings, "nd").text, "ND64");

  // The plan itself.
  EXPECT_EQ(plan->mission_type, "video");
  ASSERT_TRUE(plan->subject_ll.has_value());
  EXPECT_DOUBLE_EQ(plan->subject_ll->lat, kLat);
  EXPECT_FALSE(plan->poi_ll.has_value());
  ASSERT_TRUE(plan->takeoff_ll.has_value() && plan->takeoff.has_value());
  EXPECT_EQ(plan->takeoff_ll->lat, takeoff.lat);
  // The takeoff was placed 5 m east and 10 m south of the reference point, but the plan measures
  // from its own origin. The offset between the two is converted to metres and taken off, with
  // longitude shortened by the cosine of the latitude.
  EXPECT_NEAR(plan->takeoff->x, 5 - (plan->lon0 - kLon) * kDegToRad * kEarthRadiusM * plan->cos_lat0, 0.05);
  EXPECT_NEAR(plan->takeoff->y, -10 - (plan->lat0 - kLat) * kDegToRad * kEarthRadiusM, 1e-6);
  EXPECT_EQ(plan->footprint.altitude, 40);
  EXPECT_EQ(plan->footprint.camera, &find_camera("hasselblad"));
  EXPECT_TRUE(plan->groups.empty());
  // The field of view is 2 * atan(17.3 / (2 * 12.29)), about 70.3°. The 24.58 in the expression is
  // twice the focal length.
  EXPECT_EQ(at(*plan->video, "hfov").number, round_to_decimals(2 * std::atan(17.3 / 24.58) * kRadToDeg, 1));

  // The preview's latitude and longitude are its x and y on the shot's plane.
  const std::vector<double> lat = numbers(at(*plan->video, "lat"));
  const std::vector<double> lon = numbers(at(*plan->video, "lon"));
  const std::vector<double> x = numbers(at(*plan->video, "x"));
  const std::vector<double> y = numbers(at(*plan->video, "y"));
  // Every 37th sample is enough, since all of them go through the same projection. The 0.02 m
  // tolerance leaves room for x and y being rounded to centimetres.
  for (std::size_t i = 0; i < lat.size(); i += 37) {
    const GroundPoint p = to_local(plan_origin(*plan), lat[i], lon[i]);
    EXPECT_NEAR(p.x, x[i], 0.02);
    EXPECT_NEAR(p.y, y[i], 0.02);
  }
  // The shot starts and ends at rest.
  const std::vector<double> speed = numbers(at(*plan->video, "speed"));
  EXPECT_EQ(speed.front(), 0);
  // Thinning may skip the fastest sample, so the preview peak can only be at or below the true
  // one. The true one is rounded to two decimals as well, or a preview value rounded up could
  // exceed it.
  EXPECT_LE(*std::max_element(speed.begin(), speed.end()), round_to_decimals(at(stats, "max_speed").number, 2));
}

TEST(VideoPlan, KeyPointTimesAreArrivals) {
  const auto plan = plan_video_path(hover_shot(), {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::vector<double> ctrl_t = numbers(at(*plan->video, "ctrl_t"));
  const std::vector<double> hold = numbers(at(*plan->video, "hold"));
  ASSERT_EQ(ctrl_t.size(), 3u);
  ASSERT_EQ(hold.size(), 1u);
  EXPECT_EQ(ctrl_t[0], 0);
  // The hover's arrival, not its departure 2 s later.
  EXPECT_NEAR(ctrl_t[1], hold[0], 0.051);
  // The pointer refers to a waypoint stored inside the plan, so the plan must stay alive while it
  // is used. The hover is recognised by its hold of exactly 2 s.
  const Waypoint* hover = nullptr;
  for (const Mission& m : plan->missions)
    for (const Waypoint& wp : m.waypoints)
      if (wp.hold == 2) hover = &wp;
  ASSERT_NE(hover, nullptr);
  // The waypoint's time is also the arrival. Had the key-point column taken the departure, it
  // would be off by the whole 2 s hold, far outside this tolerance.
  EXPECT_NEAR(ctrl_t[1], hover->time, 0.051);
  EXPECT_EQ(ctrl_t[2], round_to_decimals(plan->video_diagnostics->duration, 2));
  // The preview stands still for the hover: the time column runs on while x and y stay.
  const std::vector<double> t = numbers(at(*plan->video, "t"));
  const std::vector<double> y = numbers(at(*plan->video, "y"));
  std::size_t still = 0;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i] > ctrl_t[1] && t[i] < ctrl_t[1] + 2 && y[i] == y[i - 1]) ++still;
  EXPECT_GE(still, 15u);
}

TEST(VideoPlan, WaypointsCountSharedOnesTwice) {
  Params params = hover_shot();
  const auto whole = plan_video_path(params, {});
  ASSERT_TRUE(whole.has_value());
  const double keyframes = at(whole->stats, "keyframes").number;
  EXPECT_EQ(at(whole->stats, "missions").number, 1);
  EXPECT_EQ(at(whole->stats, "waypoints").number, keyframes);

  params.max_waypoints = 7;
  const auto split = plan_video_path(params, {});
  ASSERT_TRUE(split.has_value());
  const double missions = at(split->stats, "missions").number;
  ASSERT_GE(missions, 2);
  EXPECT_EQ(at(split->stats, "keyframes").number, keyframes);
  // Neighbouring missions share the waypoint at which one ends and the next begins, and it is
  // counted in both. 13 keyframes split into two missions of 7, for instance, give 14 = 13 + 2 -
  // 1.
  EXPECT_EQ(at(split->stats, "waypoints").number, keyframes + missions - 1);
  // Time and distance are summed over the separate missions, so these figures have to follow the
  // split even though the keyframe count stays as it was.
  EXPECT_DOUBLE_EQ(at(split->stats, "total_time_min").number, sum_mission_times(split->missions) / 60);
  EXPECT_DOUBLE_EQ(at(split->stats, "distance_km").number, sum_mission_distances(split->missions) / 1000);
}

TEST(VideoPlan, ClosedLoopWithoutPoisAndNotesInOrder) {
  Params params = shot_params({key(0, 0, 150), key(40, 0), key(20, 30)});
  params.vid_closed = true;
  params.vid_res = "4k";
  const auto plan = plan_video_path(params, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Three points were placed, and closing the loop adds a fourth entry to both the points and
  // their times. The two columns must keep the same length.
  EXPECT_EQ(at(*plan->video, "ctrl").items.size(), 4u);
  EXPECT_EQ(at(*plan->video, "ctrl_t").items.size(), 4u);
  EXPECT_TRUE(at(*plan->video, "pois").items.empty());
  EXPECT_FALSE(plan->takeoff_ll.has_value());
  EXPECT_FALSE(plan->takeoff.has_value());
  // Path notes first, then the camera settings, then focus.
  const std::vector<std::string>& w = plan->warnings;
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], "Waypoint height 150 m exceeds max 120 m - capped.");
  EXPECT_EQ(w[1], "Hasselblad does not record 4k.");
  EXPECT_EQ(at(at(plan->camera, "video"), "res").text, "5.1K");
  EXPECT_EQ(to_json_compact(at(at(plan->camera, "video"), "warnings")),
            to_json_compact(json_string_array({w[1], w[2]})));

  // Errors of the stages come back alone.
  EXPECT_EQ(plan_video_path(shot_params({key(0, 0)}), {}).error(), "Add at least 2 video waypoints on the map.");
  // Two points 2 m apart are refused with an error, so a shot this short never becomes a plan.
  EXPECT_EQ(plan_video_path(shot_params({key(0, 0), key(0, 2)}), {}).error(), "The waypoints are too close together.");
}

// ---------------------------------------------------------------------------
// Auto-fix

Plan plan_with_peaks(double yaw_peak, double pitch_peak) {
  // Only the two peaks are set, because the axis check needs nothing else from a plan. A plan
  // without diagnostics is covered separately and yields no axes.
  Plan plan;
  VideoDiagnostics d;
  d.yaw_peak = yaw_peak;
  d.pitch_peak = pitch_peak;
  plan.video_diagnostics = d;
  return plan;
}

TEST(VideoAutofix, OverLimitAxes) {
  const std::vector<std::string> both = {"yaw", "tilt"};
  struct Case {
    double yaw_peak, yaw_limit, pitch_peak, pitch_limit;
    std::vector<std::string> over;
  };
  // An axis counts as over only beyond 3 % above its limit. For 25 the threshold is 25.75, so 25.7
  // passes and 25.76 does not; for 12 it is 12.36, so 12.37 is over.
  const std::vector<Case> cases = {
      {25.7, 25, 0, 12, {}},
      {25.76, 25, 12.37, 12, {"yaw", "tilt"}},
      {10, 25, 12.4, 12, {"tilt"}},
      // No limit, nothing to exceed.
      {50, 0, 50, -3, {}},
      {50, kNaN, 0, 12, {}},
  };
  for (const Case& c : cases) {
    Params params;
    params.vid_max_yaw_rate = c.yaw_limit;
    params.vid_max_pitch_rate = c.pitch_limit;
    EXPECT_EQ(find_over_limit_axes(both, params, plan_with_peaks(c.yaw_peak, c.pitch_peak)), c.over)
        << c.yaw_peak << " / " << c.yaw_limit;
  }
  // Any text but "yaw" reads the gimbal; the list order is kept.
  Params params;
  const std::vector<std::string> odd = {"pan", "yaw"};
  EXPECT_EQ(find_over_limit_axes(odd, params, plan_with_peaks(30, 20)), odd);
  EXPECT_TRUE(find_over_limit_axes(both, params, Plan{}).empty());
}

// Builds only the columns that the slowdown reads. Entry i of each belongs to the same sample, and
// segment says between which two key points that sample lies: segment 1 runs from point 1 to point
// 2.
VideoDiagnostics rates(std::vector<double> yaw, std::vector<double> pitch, std::vector<std::size_t> segment) {
  VideoDiagnostics d;
  d.yaw_rate = std::move(yaw);
  d.pitch_rate = std::move(pitch);
  d.segment = std::move(segment);
  return d;
}

TEST(VideoAutofix, SlowdownFactors) {
  Params params;  // limits 25 and 12 deg/s
  const std::vector<std::string> yaw = {"yaw"};
  const std::vector<std::string> both = {"yaw", "tilt"};

  // Worst ratio 1.2 in segment 1: both its points slowed by 1 / 1.272.
  SpeedFactorMap f;
  EXPECT_TRUE(add_video_slowdown(rates({10, 30, 20, 5}, {0, 0, 0, 0}, {0, 1, 1, 2}), yaw, params, f));
  // 30 / 25 = 1.2, and a margin of 6 % makes it 1.272. The samples in segments 0 and 2 stay within
  // the limit, so points 0 and 3 get no entry at all rather than a factor of 1.
  EXPECT_EQ(f, (SpeedFactorMap{{1, 1 / 1.272}, {2, 1 / 1.272}}));

  // A ratio of 4 is capped at 3 after the margin; a point shared by two slow
  // segments is slowed twice; the tilt ratio counts only when armed.
  f.clear();
  // Segment 0 has 100 / 25 = 4, or 4.24 with the margin, which is cut to 3. Segment 1 has a tilt
  // ratio of 2, giving 2.12, and segment 2 gives 1.272. Point 1 ends segment 0 and starts segment
  // 1, so it receives 1/3 and then 1/2.12.
  add_video_slowdown(rates({100, 0, 30}, {0, 24, 0}, {0, 1, 2}), both, params, f);
  EXPECT_DOUBLE_EQ(f.at(0), 1.0 / 3);
  EXPECT_DOUBLE_EQ(f.at(1), 1.0 / 3 / 2.12);
  EXPECT_DOUBLE_EQ(f.at(2), 1 / 2.12 / 1.272);
  EXPECT_DOUBLE_EQ(f.at(3), 1 / 1.272);
  f.clear();
  add_video_slowdown(rates({0, 0, 0}, {0, 24, 0}, {0, 1, 2}), yaw, params, f);
  EXPECT_TRUE(f.empty());

  // Repeated passes floor at 0.08; a pass that changes nothing says so.
  f.clear();
  const VideoDiagnostics fast = rates({100}, {0}, {4});
  // The map is both input and output: each pass multiplies into the factors of the one before. Two
  // passes give 1/9 = 0.111, a third would give 0.037 and lands on the floor of 0.08, and a fourth
  // changes nothing and returns false, which tells a caller that repeating is pointless.
  for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(add_video_slowdown(fast, yaw, params, f));
  EXPECT_DOUBLE_EQ(f.at(4), 1.0 / 9);
  EXPECT_TRUE(add_video_slowdown(fast, yaw, params, f));
  EXPECT_EQ(f.at(4), 0.08);
  EXPECT_FALSE(add_video_slowdown(fast, yaw, params, f));
  EXPECT_EQ(f, (SpeedFactorMap{{4, 0.08}, {5, 0.08}}));

  // An axis without a limit slows nothing.
  params.vid_max_yaw_rate = 0;
  f.clear();
  EXPECT_FALSE(add_video_slowdown(fast, yaw, params, f));
  EXPECT_TRUE(f.empty());
}

// A heading swing of 170° and a gimbal tilt of 80° in 30 m.
Params swing_shot(double yaw_limit, double pitch_limit) {
  Params params = shot_params({key(0, 0, 30, "\"yaw_mode\":\"angle\",\"yaw\":0"),
                               key(0, 30, 30, "\"yaw_mode\":\"angle\",\"yaw\":170,\"pitch_mode\":\"angle\",\"pitch\":-80"),
                               key(0, 60)});
  // The limits are the only thing the tests vary. The path stays the same, so how far the shot
  // exceeds them, and whether slowing down can cure it, depends on these two numbers.
  params.vid_max_yaw_rate = yaw_limit;
  params.vid_max_pitch_rate = pitch_limit;
  params.autofix = "yaw, tilt";
  return params;
}

std::vector<std::string> fix_notes(const Plan& plan) {
  std::vector<std::string> out;
  // A position of 0 from a search that starts at 0 means the warning begins with this text. Other
  // warnings that merely contain the words are not counted as fix notes.
  for (const std::string& w : plan.warnings)
    if (w.rfind("FIX active", 0) == 0) out.push_back(w);
  return out;
}

TEST(VideoAutofix, ArmingRules) {
  struct Case {
    const char* autofix;
    const char* camera;
    std::vector<std::string> markers;
  };
  // The list is matched by whole, case-sensitive words: "speed" is ignored, while "Yaw" and "yaws"
  // arm nothing. With the free camera even a correct list arms nothing.
  const std::vector<Case> cases = {
      {"yaw, tilt", "planned", {"yaw", "tilt"}},
      {"speed, yaw", "planned", {"yaw"}},
      {"tilt", "planned", {"tilt"}},
      {"Yaw", "planned", {}},
      {"yaws", "planned", {}},
      {"", "planned", {}},
      {"yaw, tilt", "free", {}},
  };
  // Planned with the same limits and the auto-fix list still set. The plain planner does not act
  // on that list, which is why its result can serve as the reference for the unarmed rows.
  const auto unfixed = plan_video_path(swing_shot(10, 5), {});
  ASSERT_TRUE(unfixed.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.autofix) + " / " + c.camera);
    Params params = swing_shot(10, 5);
    params.autofix = c.autofix;
    params.vid_cam = c.camera;
    const auto plan = plan_video_with_autofix(params, {});
    ASSERT_TRUE(plan.has_value());
    std::vector<std::string> markers;
    for (const std::string& note : fix_notes(*plan)) {
      const auto marker = find_action_marker(note);
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(marker->kind, "fixed");
      EXPECT_EQ(marker->end, note.size());
      markers.push_back(marker->payload);
    }
    EXPECT_EQ(markers, c.markers);
    // The free-camera row is excluded because the reference plan was not made with that camera, so
    // its warnings and duration are no yardstick for it.
    if (c.markers.empty() && std::string(c.camera) != "free") {
      // Unarmed: the plan of the planner itself.
      EXPECT_EQ(plan->warnings, unfixed->warnings);
      EXPECT_EQ(plan->video_diagnostics->duration, unfixed->video_diagnostics->duration);
    }
  }
}

TEST(VideoAutofix, NoteWhenTheFixSucceeds) {
  const Params params = swing_shot(15, 12);
  const auto first = plan_video_path(params, {});
  const auto plan = plan_video_with_autofix(params, {});
  ASSERT_TRUE(first.has_value() && plan.has_value());
  // The two assertions make sure the shot is the one intended, with the turn over its tolerated
  // limit and the tilt within it. Otherwise the single note expected below would prove nothing.
  ASSERT_GT(first->video_diagnostics->yaw_peak, 15 * 1.03);
  ASSERT_LE(first->video_diagnostics->pitch_peak, 12 * 1.03);
  EXPECT_LE(plan->video_diagnostics->yaw_peak, 15 * 1.03);

  const std::vector<std::string> notes = fix_notes(*plan);
  ASSERT_EQ(notes.size(), 1u);
  std::vector<std::size_t> slowed;
  const std::vector<double>& before = first->video_diagnostics->point_speed;
  const std::vector<double>& after = plan->video_diagnostics->point_speed;
  // Start values far above any speed, so the first slowed point replaces both. The two minima are
  // taken separately and need not come from the same point.
  double now = 1e9, was = 1e9;
  std::string list;
  for (std::size_t p = 0; p < after.size(); ++p) {
    // A point counts as slowed only if it lost more than 0.5 % of its speed, which keeps tiny
    // differences between two plans out of the list. The note numbers points from 1, hence p + 1.
    if (after[p] >= before[p] * 0.995) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(p + 1);
    now = std::min(now, after[p]);
    was = std::min(was, before[p]);
  }
  const std::string expected =
      "FIX active - camera turn ≤ 15°/s (was " + format_fixed(first->video_diagnostics->yaw_peak, 0) +
      "°/s): slowed around WP " + list + " to " + format_fixed(now, 1) + " m/s (was " + format_fixed(was, 1) +
      "), shot +" + format_fixed(plan->video_diagnostics->duration - first->video_diagnostics->duration, 0) +
      " s. Path and look unchanged. Drops out by itself when no longer needed. ⟨fixed:yaw⟩";
  EXPECT_EQ(notes[0], expected);
  // The rest of the warnings are the last plan's own, the note at the end.
  EXPECT_EQ(plan->warnings.back(), expected);
  // The plan must carry the caller's own smoothing value, not one used inside the fix.
  EXPECT_EQ(plan->params.vid_yaw_smooth, params.vid_yaw_smooth);
}

TEST(VideoAutofix, UnsolvableShotGetsExtraSmoothingAndSaysSo) {
  const Params params = swing_shot(1, 0.5);
  const auto plan = plan_video_with_autofix(params, {});
  ASSERT_TRUE(plan.has_value());
  const std::vector<std::string> notes = fix_notes(*plan);
  // Limits this low leave both axes over, and each gets its own note, turn before tilt as in the
  // auto-fix list.
  ASSERT_EQ(notes.size(), 2u);
  for (const std::string& note : notes)
    EXPECT_NE(note.find(". Path and look unchanged, extra smoothing; not fully solvable. Drops out by itself when "
                        "no longer needed. ⟨fixed:"),
              std::string::npos)
        << note;
  EXPECT_EQ(notes[0].rfind("FIX active - camera turn ≤ 1°/s", 0), 0u);
  // The limit is 0.5, but the text shows no decimals and the tie goes to the even digit, so it
  // reads 0. It is still a real limit, unlike a limit of zero, which switches the axis off.
  EXPECT_EQ(notes[1].rfind("FIX active - gimbal tilt ≤ 0°/s", 0), 0u);
  // Every factor ends on the floor: 0.3 m/s is the slowest a point flies.
  EXPECT_NE(notes[0].find(" to 0.3 m/s (was 4.0)"), std::string::npos);
  // The user's smoothing values stay on the plan.
  EXPECT_EQ(plan->params.vid_yaw_smooth, 0.6);
  EXPECT_EQ(plan->params.vid_pitch_smooth, 0.6);
}

TEST(VideoAutofix, ZeroLimitArmedAndOverIsLeftAlone) {
  // A limit of 0 is no limit: nothing to fix, the plan comes back as planned.
  Params params = swing_shot(0, 0);
  const auto first = plan_video_path(params, {});
  const auto plan = plan_video_with_autofix(params, {});
  ASSERT_TRUE(first.has_value() && plan.has_value());
  EXPECT_TRUE(fix_notes(*plan).empty());
  EXPECT_EQ(plan->video_diagnostics->duration, first->video_diagnostics->duration);
}

// ---------------------------------------------------------------------------
// Advisor helpers

TEST(VideoAdvisor, ScaleSpeeds) {
  Params params;
  // The list mixes the kinds of speed a stored point can hold, together with an entry that is no
  // object, to show which are scaled and which pass through. The first point has its speed between
  // two other members so that a change in member order would be noticed.
  params.vpts = "[{\"lat\":1,\"speed\":3,\"lon\":2},{\"speed\":3.33},{\"speed\":12},{\"speed\":true},"
                "{\"speed\":\"fast\"},{\"speed\":0},{\"speed\":null},{\"speed\":\"\"},{\"hold\":1},5]";
  params.vid_speed = 4;
  params.vid_lat_acc = 1.2;
  params.vid_max_climb = 2.5;
  const Params scaled = scale_video_speeds(params, 1.5);
  // With a factor of 1.5, 3.33 gives 4.995 and rounds to 5, 12 gives 18 and is cut to 15, true
  // counts as 1, and unreadable text becomes 0. Null, empty text and a missing speed are left
  // alone, so those points do not suddenly gain a speed of their own.
  EXPECT_EQ(scaled.vpts,
            "[{\"lat\":1,\"speed\":4.5,\"lon\":2},{\"speed\":5},{\"speed\":15},{\"speed\":1.5},{\"speed\":0},"
            "{\"speed\":0},{\"speed\":null},{\"speed\":\"\"},{\"hold\":1},5]");
  EXPECT_EQ(scaled.vid_speed, 6);
  // Sideways acceleration grows with the square of the speed on the same curve, so it is scaled by
  // 1.5²: 1.2 * 2.25 = 2.7. Scaled only once, it would hold the aircraft back in bends and defeat
  // the higher cruise speed.
  EXPECT_EQ(scaled.vid_lat_acc, 2.7);
  // The climb limit grows in step with the speed: 2.5 * 1.5 = 3.75, which is rounded to one
  // decimal.
  EXPECT_EQ(scaled.vid_max_climb, 3.8);
  EXPECT_EQ(params.vid_speed, 4);  // the caller's copy is untouched

  // Caps apply even where the user's own value was higher.
  params.vid_speed = 20;
  params.vid_lat_acc = 8;
  params.vid_max_climb = 9;
  const Params capped = scale_video_speeds(params, 1);
  EXPECT_EQ(capped.vid_speed, 15);
  EXPECT_EQ(capped.vid_lat_acc, 5);
  EXPECT_EQ(capped.vid_max_climb, 8);

  params.vpts = "not json";
  // A point list that cannot be read, or is empty, is replaced by an empty array, so the result is
  // still valid JSON for the planner.
  EXPECT_EQ(scale_video_speeds(params, 2).vpts, "[]");
  params.vpts = "";
  EXPECT_EQ(scale_video_speeds(params, 2).vpts, "[]");
}

TEST(VideoAdvisor, EaseRelaxationAndSpeedLimitFactor) {
  Params params;
  params.vid_ease = 0.6;
  params.vid_accel = 0.8;
  struct Case {
    double f, ease, accel;
  };
  // One number drives two remedies in turn. Up to 1 it fades the ease, so 0.5 leaves 0.6 * 0.5 =
  // 0.3. Past 1 the ease is gone and the acceleration moves towards 2.5: at 1.5 it is 0.8 + 0.5 *
  // (2.5 - 0.8) = 1.65.
  for (const Case& c : {Case{2, 0, 2.5}, Case{0.5, 0.3, 0.8}, Case{1.5, 0, 1.65}, Case{0, 0.6, 0.8}, Case{1, 0, 0.8}}) {
    const Params relaxed = relax_video_ease(params, c.f);
    EXPECT_EQ(relaxed.vid_ease, c.ease) << c.f;
    EXPECT_EQ(relaxed.vid_accel, c.accel) << c.f;
  }
  params.vid_accel = 3;
  // An acceleration already above 2.5 is kept, since moving it towards 2.5 would lower it and make
  // the shot slower.
  EXPECT_EQ(relax_video_ease(params, 2).vid_accel, 3);

  struct Speed {
    double vid_speed, factor;
  };
  // The factor is what brings the cruise speed to the 15 m/s cap: 15 / 2 = 7.5. It is held between
  // 1 and 50, so 0.1 m/s gives 50 instead of 150, and 20 m/s gives 1, never a factor that slows
  // the shot.
  for (const Speed& s : {Speed{2, 7.5}, Speed{0.1, 50}, Speed{20, 1}, Speed{kNaN, 50}}) {
    params.vid_speed = s.vid_speed;
    EXPECT_EQ(max_video_speed_factor(params), s.factor) << s.vid_speed;
  }
}

// ---------------------------------------------------------------------------
// Minimum-speed advisor

// A slow cruise that dips further around a hover: more speed or less ease
// both lift every keyframe segment above 1 m/s.
Params slow_hover_shot(double cruise) {
  Params params = shot_params({key(0, 0), key(0, 30, 30, "\"hold\": 2"), key(0, 60)});
  // The cruise speed decides which remedies the advisor finds, so it is the one value left to the
  // caller. Acceleration and ease are fixed because the expected texts quote them as 1.00 and
  // 0.60.
  params.vid_speed = cruise;
  params.vid_accel = 1;
  params.vid_ease = 0.6;
  return params;
}

// Asks the advisor's own question independently: planned with the auto-fix, is no keyframe segment
// too slow? A shot that cannot be planned counts as unsolved.
bool solved(const Params& params) {
  const auto plan = plan_video_with_autofix(params, {});
  return plan && plan->video_diagnostics->slow_segments == 0;
}

TEST(VideoAdvisor, OffersBothRemediesAndChangesNothing) {
  const Params params = slow_hover_shot(1.1);
  const auto fixed = plan_video_with_autofix(params, {});
  const auto plan = advise_video_min_speed(params, {});
  ASSERT_TRUE(fixed.has_value() && plan.has_value());
  const std::size_t slow = fixed->video_diagnostics->slow_segments;
  // Without slow segments the advisor would add no warning, and the rest of this test would have
  // nothing to examine.
  ASSERT_GT(slow, 0u);

  // Only one warning is added; the missions are those of the auto-fixed plan.
  ASSERT_EQ(plan->warnings.size(), fixed->warnings.size() + 1);
  // The range comparison reads as many entries from the second list as the first one has, so the
  // size assertion above must come before it.
  EXPECT_TRUE(std::equal(fixed->warnings.begin(), fixed->warnings.end(), plan->warnings.begin()));
  ASSERT_EQ(plan->missions.size(), fixed->missions.size());
  for (std::size_t m = 0; m < plan->missions.size(); ++m) {
    // The waypoint counts are asserted before the speeds are indexed. Equal speeds show that the
    // advisor only describes its remedies and leaves the missions as they were.
    ASSERT_EQ(plan->missions[m].waypoints.size(), fixed->missions[m].waypoints.size());
    for (std::size_t i = 0; i < plan->missions[m].waypoints.size(); ++i)
      EXPECT_EQ(plan->missions[m].waypoints[i].speed, fixed->missions[m].waypoints[i].speed);
  }
  EXPECT_EQ(at(plan->stats, "duration_s").number, at(fixed->stats, "duration_s").number);

  const std::string& warning = plan->warnings.back();
  const auto marker = find_action_marker(warning);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->kind, "pick");
  EXPECT_EQ(marker->end, warning.size());
  // The payload has the form minv:s=factor;e=ease/acceleration. The prefix of five characters is
  // cut off and the rest is split at the semicolon, one code for each choice.
  ASSERT_EQ(marker->payload.rfind("minv:s=", 0), 0u);
  const std::string payload = marker->payload.substr(5);
  const std::size_t split = payload.find(';');
  ASSERT_NE(split, std::string::npos);
  const std::string speed_code = payload.substr(0, split);
  const std::string ease_code = payload.substr(split + 1);

  // The speed factor: it solves the shot, one bisection step less does not.
  double factor = 0;
  ASSERT_TRUE(parse_double(speed_code.substr(2), factor));
  // Upper end of the range searched for a speed factor, which starts at 1. For a cruise of 1.1 m/s
  // it is 15 / 1.1 = 13.64.
  const double top = max_video_speed_factor(params);
  EXPECT_TRUE(solved(scale_video_speeds(params, factor + 5e-5)));
  // Halving the range from 1 to the top eight times leaves steps of (top - 1) / 256, about 0.05
  // here. One step lower must fail, which shows the offered factor is close to the smallest that
  // works. The extra 5e-5 allows for rounding of the printed factor.
  EXPECT_FALSE(solved(scale_video_speeds(params, factor - (top - 1) / 256 - 5e-5)));

  // The ease code names the relaxed values, which solve the shot.
  const EaseFix ease = find_video_ease_fix({}, params);
  ASSERT_TRUE(ease.found);
  const Params relaxed = relax_video_ease(params, ease.relaxation);
  // The code carries the resulting ease and acceleration, not the relaxation number, so whoever
  // applies it needs no knowledge of how the two were derived.
  EXPECT_EQ(ease_code, "e=" + format_fixed(relaxed.vid_ease, 2) + "/" + format_fixed(relaxed.vid_accel, 2));
  EXPECT_TRUE(solved(relaxed));
  // The relaxation is searched between 0 and 2, so its step is 2 / 256. As with the speed factor,
  // one step less must leave the shot unsolved.
  EXPECT_FALSE(solved(relax_video_ease(params, ease.relaxation - 2.0 / 256)));

  const std::string expected =
      std::to_string(slow) + " keyframe segment(s) below DJI Fly's 1 m/s minimum. Choose: Speed (cruise 1.1 → " +
      format_fixed(scale_video_speeds(params, factor).vid_speed, 1) + " m/s, all limits ×" + format_fixed(factor, 2) +
      ") or Ease (ease-in/out 0.60 → " + format_fixed(relaxed.vid_ease, 2) +
      (relaxed.vid_accel != 1 ? ", accel 1.00 → " + format_fixed(relaxed.vid_accel, 2) + " m/s²" : std::string()) +
      "). ⟨pick:minv:" + speed_code + ";" + ease_code + "⟩";
  EXPECT_EQ(warning, expected);

  ASSERT_EQ(plan->groups.size(), 1u);
  EXPECT_EQ(plan->groups[0].id, "track");
  EXPECT_EQ(plan->groups[0].label, "Video track");
  EXPECT_EQ(plan->groups[0].lines, 1);
  EXPECT_EQ(plan->groups[0].photos, 0);
  EXPECT_FALSE(plan->groups[0].rev);
}

TEST(VideoAdvisor, EaseAloneWithoutAccelerationPart) {
  // At 1.3 m/s a relaxation of about one third is enough: 0.6 * (1 - 1/3) = 0.40. It stays below
  // 1, so the acceleration is never touched.
  const auto plan = advise_video_min_speed(slow_hover_shot(1.3), {});
  ASSERT_TRUE(plan.has_value());
  const std::string& warning = plan->warnings.back();
  const auto marker = find_action_marker(warning);
  ASSERT_TRUE(marker.has_value());
  // The acceleration stays 1 m/s², so the text leaves it out.
  EXPECT_NE(warning.find("or Ease (ease-in/out 0.60 → 0.40). "), std::string::npos) << warning;
  // The marker still carries the unchanged acceleration of 1.00 although the sentence omits it, so
  // its form is the same in both cases.
  EXPECT_TRUE(ends_with(marker->payload, ";e=0.40/1.00")) << marker->payload;
}

TEST(VideoAdvisor, NoRemedyAndNoMarker) {
  // Nothing may fly faster than 0.8 m/s: neither remedy helps.
  Params params = slow_hover_shot(4);
  // This caps the flown speed below the 1 m/s minimum whatever the cruise speed or ease, so both
  // searches have to end without a result.
  params.max_speed = 0.8;
  params.path_rev = "track";
  const auto plan = advise_video_min_speed(params, {});
  ASSERT_TRUE(plan.has_value());
  const std::string& warning = plan->warnings.back();
  EXPECT_TRUE(ends_with(warning, " keyframe segment(s) below DJI Fly's 1 m/s minimum. Neither raising the speed "
                                 "nor reducing the ease solves it - shorten the holds or straighten the slow curves."))
      << warning;
  // With no remedy to choose, the warning must carry no marker, otherwise a reader of the text
  // would find a choice with nothing behind it.
  EXPECT_FALSE(find_action_marker(warning).has_value());
  ASSERT_EQ(plan->groups.size(), 1u);
  EXPECT_TRUE(plan->groups[0].rev);
}

TEST(VideoAdvisor, NoSlowSegmentsNoWarningAndErrorsPassThrough) {
  Params params = hover_shot();
  // The reversal list names groups by id, and the only group of a video shot is "track". Another
  // word leaves the group in its normal direction, whereas the test above names it and finds it
  // reversed.
  params.path_rev = "groups";
  const auto fixed = plan_video_with_autofix(params, {});
  const auto plan = advise_video_min_speed(params, {});
  ASSERT_TRUE(fixed.has_value() && plan.has_value());
  // Confirms that the shot really has no slow segment, so that equal warnings below mean the
  // advisor kept quiet and not that it failed to find a remedy.
  ASSERT_EQ(fixed->video_diagnostics->slow_segments, 0u);
  EXPECT_EQ(plan->warnings, fixed->warnings);
  ASSERT_EQ(plan->groups.size(), 1u);
  EXPECT_FALSE(plan->groups[0].rev);

  EXPECT_EQ(advise_video_min_speed(shot_params({}), {}).error(), "Add at least 2 video waypoints on the map.");
  // An entry that is a bare number is reported as a point without latitude, counted from 1. The
  // advisor hands on the planner's message unchanged.
  EXPECT_EQ(advise_video_min_speed(shot_params({"5", key(0, 10)}), {}).error(),
            "Video waypoint 1 has no latitude - place the point again.");
}

}  // namespace
