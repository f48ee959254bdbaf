// Area grid end to end: capture speed, point parsers, course and wind, the
// line generator, side-look shots, detail zones and the area-map planner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "grid.h"
#include "json.h"
#include "stats_keys.h"
#include "support/support.h"
#include "util.h"

namespace {

const CameraSpec& kCamera = find_camera("hasselblad");  // 17.3 x 13 mm, 12.29 mm, 5280 px

// Worked outline: 200 m east by 100 m north.
const std::vector<GroundPoint> kRect = {{0, 0}, {200, 0}, {200, 100}, {0, 100}};

// At 80 m kCamera covers about 112.6 by 84.6 m. With 70 % side overlap the lines lie 0.3 * 112.6 =
// 33.78 m apart, and with 80 % front overlap the photos 0.2 * 84.6 = 16.92 m apart. Many expected
// figures below rest on these two spacings.
Params worked_params() {
  Params p;
  p.altitude = 80;
  p.front_overlap = 80;
  p.side_overlap = 70;
  return p;
}

// Drops the footprint's own warnings, so that the lists the tests inspect hold only what the
// function under test added.
GridFootprint footprint_for(const Params& p) {
  std::vector<std::string> ignored;
  return compute_grid_footprint(p, kCamera, ignored);
}

// One generator run with everything it can change. The footprint and the start point are kept
// because the generator writes to both: side-look settings into the first, the end of the last
// line into the second.
struct Generated {
  std::expected<GridLinesResult, std::string> result;
  std::vector<std::string> warnings;
  GridFootprint footprint;
  std::optional<GroundPoint> start;
};

Generated generate(const std::vector<GroundPoint>& outline, const Params& p,
                   std::optional<GroundPoint> start = std::nullopt, double speed = 8.0,
                   std::int64_t budget = kMaxPlanPhotoPoints) {
  Generated g;
  // The footprint must be filled before the call, which takes its line and photo spacing from
  // there. Passing the members of g themselves lets a test read afterwards what the generator left
  // in them.
  g.footprint = footprint_for(p);
  g.start = start;
  g.result = generate_grid_lines(outline, p, g.footprint, g.start, g.warnings, speed, budget);
  return g;
}

std::string fixed2(double x) { return format_fixed(x, 2); }

// Keeps the order of the entries, since the tests compare the order of the statistics as well as
// their names.
std::vector<std::string> stats_keys_of(const Plan& plan) {
  std::vector<std::string> keys;
  for (const JsonEntry& entry : plan.stats.entries) keys.push_back(entry.first);
  return keys;
}

// A square of `side` metres centred on (lat0, lon0), as latitude/longitude.
std::vector<LatLon> square_ll(double lat0, double lon0, double side, double east = 0, double north = 0) {
  // The projection stays centred on (lat0, lon0) even when east or north moves the square, so a
  // shifted square is measured in the same local metres as an unshifted one. The corners run
  // south-west, south-east, north-east, north-west.
  const LocalOrigin origin = make_local_origin(lat0, lon0);
  const double h = side / 2;
  std::vector<LatLon> ring;
  for (const auto& [x, y] : {std::pair{-h, -h}, {h, -h}, {h, h}, {-h, h}})
    ring.push_back(to_lat_lon(origin, x + east, y + north));
  return ring;
}

// Writes latitude first, the order in which parse_polygon_json reads a pair.
std::string polygon_json(const std::vector<LatLon>& ring) {
  JsonValue list = JsonValue::list();
  for (const LatLon& p : ring)
    list.items.push_back(JsonValue::list({JsonValue::num(p.lat), JsonValue::num(p.lon)}));
  return to_json_compact(list);
}

// The test driver: {"polygon": [[lat, lon], ...], "takeoff": [lat, lon] or
// null, "params": {...}} planned up to assembly.
std::expected<AreaGridDraft, std::string> draft_from_request(const std::string& text,
                                                             Params* params_out = nullptr) {
  // Runs the same steps as a request up to draft_area_grid and hands on the first error it meets.
  // A request refused before the planner runs leaves params_out untouched.
  auto request = parse_json(text);
  if (!request) return std::unexpected("bad request JSON: " + request.error());
  auto params = params_from_json(request->find("params"));
  if (!params) return std::unexpected(params.error());
  std::vector<LatLon> outline;
  if (const JsonValue* polygon = request->find("polygon")) {
    auto points = parse_polygon_json(*polygon);
    if (!points) return std::unexpected(points.error());
    outline = std::move(*points);
  }
  // Without a list under "takeoff" the default-made point is passed on. A list needs two items,
  // since at() throws on a shorter one.
  TakeoffPoint takeoff;
  if (const JsonValue* t = request->find("takeoff"); t != nullptr && t->is_list()) {
    takeoff = {true, t->items.at(0).number, t->items.at(1).number};
  }
  auto draft = draft_area_grid(outline, *params, takeoff);
  // Copied after the call because draft_area_grid may change the parameters it is given; tests
  // read the changed capture mode here, and it is filled in even when the draft itself is an
  // error.
  if (params_out != nullptr) *params_out = *params;
  return draft;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  // rfind with position 0 can match only at the front, so a long warning is not searched through.
  return text.rfind(prefix, 0) == 0;
}

// ---------------------------------------------------------------------------
// Capture speed

TEST(GridCaptureSpeed, ContinuousWarningsInStepOrder) {
  Params p = worked_params();
  GridFootprint f = footprint_for(p);
  f.photo_spacing = 8.0;  // v_int = 8 / (0.7 * 1.15 + 0.1) = 8.84 m/s; v_blur = 10.67 m/s
  const GridSpeedLimits limits = grid_speed_limits(p, f);
  // Half a pixel of blur at 2.13 cm per pixel is 1.07 cm, and covering that in 1/1000 s gives
  // 10.66 m/s.
  EXPECT_NEAR(limits.blur_speed, 0.5 * f.gsd / 0.001, 1e-12);
  EXPECT_NEAR(limits.interval_speed, 8.0 / (0.7 * 1.15 + 0.1), 1e-12);

  std::vector<std::string> w;
  // Speed 0 leaves the choice to the function: it takes the lower of the two limits, 8.84 m/s, and
  // has nothing to warn about.
  p.speed = 0;
  GridCaptureSpeed s = check_grid_capture_speed(p, f, w);
  EXPECT_TRUE(w.empty());
  EXPECT_NEAR(s.capture, limits.interval_speed, 1e-12);

  // 14 m/s is above both limits. The blur warning comes first and the interval warning second; 8 m
  // at 14 m/s is one photo in 0.57 s, written as 0.6.
  p.speed = 14;
  s = check_grid_capture_speed(p, f, w);
  ASSERT_EQ(w.size(), 2u);
  // The literal is split after the bracket's bytes because a hex escape takes in as many hex
  // digits as follow: the f of "fix" would become part of it.
  EXPECT_EQ(w[0], "14.0 m/s exceeds the motion-blur limit 10.7 m/s at 1/1000 s. \xE2\x9F\xA8" "fix:speed\xE2\x9F\xA9");
  EXPECT_EQ(w[1], "14.0 m/s would need a photo every 0.6 s - faster than the camera manages (0.7 s "
                  "min.) - capture speed reduced to 8.8 m/s so no photo is skipped.");
  EXPECT_NEAR(s.capture, limits.interval_speed, 1e-12);
  // blur_limited holds the speed after the blur limit alone, 10.66 m/s, while capture has also
  // been lowered to the camera's 8.84 m/s.
  EXPECT_NEAR(s.blur_limited, limits.blur_speed, 1e-12);

  // The function appends to the list, so it is emptied between steps; otherwise the counts would
  // include earlier warnings.
  w.clear();
  // With "speed" among the automatic fixes, here after a comma and a space, one note on the
  // reduced speed takes the place of both warnings. The speed flown is the same 8.84 m/s.
  p.autofix = "alt, speed";
  s = check_grid_capture_speed(p, f, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "FIX active - capture speed 14.0 \xE2\x86\x92 8.8 m/s: sharp at 1/1000 s, camera "
                  "keeps up (0.7 s min. interval). Drops out by itself when no longer needed. "
                  "\xE2\x9F\xA8" "fixed:speed\xE2\x9F\xA9");
  EXPECT_NEAR(s.capture, limits.interval_speed, 1e-12);

  // Below 1 m/s only the minimum-speed advice appears, and 1 m/s is flown.
  w.clear();
  p.autofix = "";
  p.speed = 0;
  // A shutter of 1/20 s allows 0.5 * 0.0213 * 20 = 0.21 m/s, far below the 1 m/s minimum.
  p.shutter_denom = 20;
  s = check_grid_capture_speed(p, f, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(starts_with(w[0], "Continuous capture would need 0.2 m/s - below DJI Fly's 1 m/s minimum"));
  EXPECT_NE(w[0].find("\xE2\x9F\xA8pick:cap:c=capture_mode:stop|speed:0\xE2\x9F\xA9"), std::string::npos);
  EXPECT_EQ(s.capture, 1.0);
}

TEST(GridCaptureSpeed, StopAndShootAndIntervals) {
  // In stop and shoot the speed is that of the flight between stops, so neither the blur nor the
  // interval limit applies and no warning is expected.
  Params p = worked_params();
  const GridFootprint f = footprint_for(p);
  std::vector<std::string> w;
  p.capture_mode = "stop";
  struct Case { double speed, transit, max, expected; };
  // Speed 0 and NaN fall back to the transit speed, the result is held to the maximum (20 becomes
  // 15), and a speed of 0.5 is raised to 1 m/s.
  for (const Case c : {Case{0, 10, 15, 10}, Case{0, 20, 15, 15}, Case{0.5, 10, 15, 1},
                       Case{7, 10, 15, 7}, Case{std::nan(""), 9, 15, 9}}) {
    p.speed = c.speed;
    p.transit_speed = c.transit;
    p.max_speed = c.max;
    EXPECT_EQ(check_grid_capture_speed(p, f, w).capture, c.expected) << c.speed;
  }
  EXPECT_TRUE(w.empty());

  struct Interval { const char* format; double shutter; double needed; };
  // Raw formats need 2 s and the name is matched exactly, so "RAW" counts as JPEG with 0.7 s. The
  // exposure matters only below a denominator of 2: at 1.9 the need is 1/1.9 + 0.3 = 0.83 s, while
  // at exactly 2 it is still 0.7 s.
  for (const Interval c : {Interval{"jpeg", 1000, 0.7}, Interval{"raw", 1000, 2.0},
                           Interval{"jpeg_raw", 1000, 2.0}, Interval{"RAW", 1000, 0.7},
                           Interval{"jpeg", 2, 0.7}, Interval{"jpeg", 1.9, 1 / 1.9 + 0.3}}) {
    p.photo_format = c.format;
    p.shutter_denom = c.shutter;
    EXPECT_NEAR(grid_speed_limits(p, f).needed_interval_s, c.needed, 1e-12) << c.format << c.shutter;
  }
}

// ---------------------------------------------------------------------------
// Point parsers

TEST(GridPointParsers, LatLonText) {
  const LocalOrigin origin = make_local_origin(47.0, 8.0);
  // Blanks and tabs around either number are allowed. Latitude becomes metres north by the earth's
  // radius alone; longitude is also shrunk by the cosine of the origin's latitude, not of the
  // point's.
  const GroundPoint p = parse_lat_lon_text(" 47.5 ,\t8.25 ", origin).value();
  EXPECT_NEAR(p.y, 0.5 * kDegToRad * kEarthRadiusM, 1e-9);
  EXPECT_NEAR(p.x, 0.25 * kDegToRad * kEarthRadiusM * std::cos(47.0 * kDegToRad), 1e-9);
  const GroundPoint at_origin = parse_lat_lon_text("47,8", origin).value();
  EXPECT_EQ(at_origin.x, 0.0);
  EXPECT_EQ(at_origin.y, 0.0);
  EXPECT_NEAR(parse_lat_lon_text("48,8", origin)->y, kEarthRadiusM * std::numbers::pi / 180, 1e-9);
  // The words for infinity and NaN are read as numbers, so a parsed point is not necessarily
  // finite.
  EXPECT_TRUE(std::isinf(parse_lat_lon_text("-Infinity, 8", origin)->y));
  EXPECT_TRUE(std::isnan(parse_lat_lon_text("47, NaN", origin)->x));
  // The whole text must be two plain decimal numbers with one comma between them: a third part, a
  // missing part, a unit, a digit separator, a hex number or a cut-off exponent makes it invalid.
  for (const char* bad : {"47.5;8.25", "47,8,9", "47,", ",8", "", "abc,8", "47, 8_0", "47,1e",
                          "0x10,8", "47, 8 m", "--1,8"})
    EXPECT_FALSE(parse_lat_lon_text(bad, origin).has_value()) << bad;
}

TEST(GridPointParsers, PolygonJson) {
  // A coordinate may be a number written as text, and items after the second are ignored, so 99
  // does no harm.
  const auto points = parse_polygon_json(parse_json(R"([[47.1, "8.5"], [47.2, 8.6, 99]])").value());
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0].lon, 8.5);
  EXPECT_EQ((*points)[1].lat, 47.2);
  // An empty list is valid for the parser; draft_area_grid is the one that asks for at least three
  // points.
  EXPECT_TRUE(parse_polygon_json(parse_json("[]").value())->empty());

  // The shape of the list is reported in general words, but a bad coordinate is named: null is
  // called empty, and text is quoted back to the user.
  struct Case { const char* json; const char* error; };
  const Case cases[] = {
      {R"({"a": 1})", "polygon must be a list of [lat, lon] pairs"},
      {R"("x")", "polygon must be a list of [lat, lon] pairs"},
      {R"([[47.1]])", "polygon points must be [lat, lon]"},
      {R"([[47.1, 8], 5])", "polygon points must be [lat, lon]"},
      {R"([[null, 8]])", "A point of the outline has a latitude or longitude that is empty, not a number - draw it again."},
      {R"([["north", 8]])",
       "A point of the outline has a latitude or longitude that is \u201cnorth\u201d, not a number - draw it again."},
      {R"([[47, "east"]])",
       "A point of the outline has a latitude or longitude that is \u201ceast\u201d, not a number - draw it again."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_polygon_json(parse_json(c.json).value()).error(), c.error) << c.json;
}

// ---------------------------------------------------------------------------
// Course choice and wind per line

PhotoLine two_point_line(double x0, double y0, double x1, double y1, double time_s) {
  // Sets just the two positions and the flight time, which lets the wind tests choose a time that
  // does not have to follow from length and speed.
  PhotoLine line;
  Waypoint a, b;
  a.x = x0; a.y = y0; b.x = x1; b.y = y1;
  line.waypoints = {a, b};
  line.time_s = time_s;
  return line;
}

TEST(GridWind, WorkedFiguresAndLimits) {
  Params p;
  p.wind_speed = 10;
  p.wind_dir = 90;
  p.drone = "m3p";  // air_max 16
  const std::vector<PhotoLine> lines = {two_point_line(0, 0, 100, 0, 30), two_point_line(100, 0, 0, 0, 30)};
  // Wind from the east at 10 m/s against 8 m/s over ground: the eastbound line needs 18 m/s
  // through the air, over the drone's 16, and is the one bad line; the westbound line needs 2. The
  // cost is time * (1 + 0.0006 v^3), with 6 s of hovering added per line: 134.976 + 30.144 + 2 *
  // 9.6 = 184.32.
  const WindLineStats s = analyse_wind_per_line(lines, 8, p);
  EXPECT_NEAR(s.e_wind, 184.32, 1e-9);
  // In calm air both lines fly at 8 m/s, and hovering costs 1 per second: 60 * 1.3072 + 2 * 6 =
  // 90.432.
  EXPECT_NEAR(s.e_calm, 90.432, 1e-9);
  EXPECT_EQ(s.bad_lines, 1);

  // A line of no length needs exactly the wind speed.
  const std::vector<PhotoLine> still = {two_point_line(5, 5, 5, 5, 10)};
  const WindLineStats hover = analyse_wind_per_line(still, 8, p);
  EXPECT_NEAR(hover.e_wind, 10 * (1 + 0.0006 * 1000) + 6 * (1 + 0.0006 * 1000), 1e-9);
  p.wind_speed = 17;  // above air_max
  EXPECT_EQ(analyse_wind_per_line(still, 8, p).bad_lines, 1);

  p.wind_speed = 0;
  const WindLineStats calm = analyse_wind_per_line(lines, 8, p);
  // Without wind both sums use the same air speeds, so they must agree.
  EXPECT_DOUBLE_EQ(calm.e_wind, calm.e_calm);
  EXPECT_EQ(analyse_wind_per_line({}, 8, p).e_wind, 0.0);
}

TEST(GridCourse, MinimumWidthAndUserCourse) {
  // In a square, courses 0 and 90 are equally narrow and the smaller one wins. The 100 by 20 m
  // field is narrowest across an eastward course, hence 90, and a corner that is not a number does
  // not change that choice.
  EXPECT_EQ(minimum_width_course(std::vector<GroundPoint>{{0, 0}, {50, 0}, {50, 50}, {0, 50}}), 0);
  EXPECT_EQ(minimum_width_course(std::vector<GroundPoint>{{0, 0}, {100, 0}, {100, 20}, {0, 20}}), 90);
  EXPECT_EQ(minimum_width_course(std::vector<GroundPoint>{{0, 0}, {std::nan(""), 7}, {100, 0}, {100, 20}, {0, 20}}), 90);

  struct Case { double course; double expected; };
  // A course given by the user is folded into 0 up to 180, because a line flown at 200 degrees is
  // the line at 20 flown backwards. Zero is a real choice; a negative course or NaN asks for the
  // automatic one, 90 for kRect.
  for (const Case c : {Case{200, 20}, Case{180, 0}, Case{0, 0}, Case{37.5, 37.5},
                       Case{-1, 90}, Case{-30, 90}, Case{std::nan(""), 90}}) {
    Params p = worked_params();
    p.course = c.course;
    EXPECT_EQ(generate(kRect, p).result->course, c.expected) << c.course;
  }
}

TEST(GridCourse, WindCandidates) {
  // Candidates lie 15 degrees apart, starting from the base, folded below 180 and sorted. Those 45
  // and 135 degrees from the base are left out: for 170 these would be 35 and 125, which leaves
  // ten of twelve.
  EXPECT_EQ(wind_course_candidates(170),
            (std::vector<double>{5, 20, 50, 65, 80, 95, 110, 140, 155, 170}));
  EXPECT_EQ(wind_course_candidates(10),
            (std::vector<double>{10, 25, 40, 70, 85, 100, 115, 130, 160, 175}));
  EXPECT_EQ(wind_course_candidates(0).size(), 10u);
}

// The wind choice against an independent scoring of every candidate course
// through the public generator with that course fixed.
TEST(GridCourse, WindChoiceFollowsTheScores) {
  // The slanted field has a clearly narrower direction, while the nearly square one can be turned
  // with little extra flight. Together they give the wind choice cases where turning pays and
  // cases where it does not.
  const std::vector<GroundPoint> quad = {{0, 0}, {400, 30}, {380, 180}, {-20, 150}};
  const std::vector<GroundPoint> square = {{0, 0}, {300, 0}, {300, 290}, {0, 290}};
  struct Case { double wind_speed, wind_dir; const char* pattern; bool on_square = false; };
  int avoided = 0, saved = 0, kept_by_rule = 0;
  for (const Case c : {Case{4, 0, "oblique4"}, Case{9, 100, "oblique4"}, Case{14, 45, "oblique4"},
                       Case{14, 200, "oblique4"}, Case{20, 300, "oblique4"}, Case{2, 0, "oblique4"},
                       Case{12, 5, "oblique4"}, Case{6, 0, "single"}, Case{10, 90, "single"},
                       Case{8, 30, "single"}, Case{13, 170, "single"}, Case{3, 250, "single"},
                       Case{7, 90, "single", true}, Case{7, 80, "single", true}}) {
    const std::vector<GroundPoint>& field = c.on_square ? square : quad;
    Params p = worked_params();
    p.wind_speed = c.wind_speed;
    p.wind_dir = c.wind_dir;
    p.grid_pattern = c.pattern;
    p.gimbal_pitch = -90;  // the near-nadir warning: must appear once, not per candidate
    const GroundPoint start{500, -50};
    // The run under test chooses its own course; the loop below repeats the work with the course
    // fixed, so the choice can be checked from outside.
    const Generated g = generate(field, p, start, 8.0);
    ASSERT_TRUE(g.result.has_value());

    const double base = minimum_width_course(field);
    struct Score { std::int64_t bad; double energy; double course; };
    std::vector<Score> scores;
    for (const double candidate : wind_course_candidates(base)) {
      Params fixed = p;
      // Both settings are needed: the course pins the candidate, and wind_opt off keeps the
      // generator from replacing it.
      fixed.course = candidate;
      fixed.wind_opt = false;
      const Generated run = generate(field, fixed, start, 8.0);
      // Scored with the same start, speed and wind as the run under test, since the start decides
      // the order and direction of the lines and so the wind each line meets.
      const WindLineStats s = analyse_wind_per_line(run.result->lines, 8.0, p);
      scores.push_back({s.bad_lines, s.e_wind, candidate});
    }
    const Score* best = &scores[0];
    const Score* at_base = nullptr;
    for (const Score& s : scores) {
      // The base is itself a candidate, so at_base is set by the end of the loop and can be read
      // without a null check.
      if (s.course == base) at_base = &s;
      // Fewer bad lines come first, then less energy, then the smaller course, so equal scores
      // still give one definite answer.
      if (std::tie(s.bad, s.energy, s.course) < std::tie(best->bad, best->energy, best->course)) best = &s;
    }
    // Fewer bad lines are reason enough to turn. With equally many, the best course must need less
    // than 97 % of the base course's energy; at 98 % the base stays.
    double expected = base;
    if (best->bad < at_base->bad ||
        (best->bad == at_base->bad && best->energy < 0.97 * at_base->energy))
      expected = best->course;
    EXPECT_EQ(g.result->course, expected) << c.wind_speed << " from " << c.wind_dir;
    const int notes = static_cast<int>(std::count_if(g.warnings.begin(), g.warnings.end(), [](const std::string& w) {
      return starts_with(w, "Wind ");
    }));
    // The note appears when the course really moved, and once however many candidates were tried.
    EXPECT_EQ(notes, expected != base ? 1 : 0);
    EXPECT_EQ(std::count(g.warnings.begin(), g.warnings.end(),
                         "Oblique pattern with a near-nadir gimbal - set pitch to about -45 \xE2\x80\xA6 -60\xC2\xB0."),
              std::string(c.pattern) == "single" ? 0 : 1);
    // Counts the runs in which another course scored better but the rule kept the base, so the
    // rule itself is known to be exercised.
    if (expected == base && best->course != base) ++kept_by_rule;
    if (expected != base) {
      // The wind note stands ahead of the pattern warning in the list, which is why index 0 is
      // read here.
      if (g.warnings[0].find("avoids ") != std::string::npos) ++avoided;
      if (g.warnings[0].find(" % less battery use).") != std::string::npos) ++saved;
      EXPECT_EQ(g.warnings[0].find("Wind " + format_fixed(c.wind_speed, 0) + " m/s from " +
                                   format_fixed(c.wind_dir, 0) + "\xC2\xB0: course set to " +
                                   format_fixed(expected, 0) + "\xC2\xB0 instead of " +
                                   format_fixed(base, 0) + "\xC2\xB0 ("),
                0u);
    }
  }
  // The table reaches every outcome: fewer bad lines, a saving of 3 % or
  // more, and a better course kept because it saves less.
  EXPECT_GT(avoided, 0);
  EXPECT_GT(saved, 0);
  EXPECT_GT(kept_by_rule, 0);
}

TEST(GridCourse, NoWindChoiceBelowThresholds) {
  const std::vector<GroundPoint> field = {{0, 0}, {400, 30}, {380, 180}, {-20, 150}};
  // Three ways to switch the choice off: wind just under 2 m/s, a negative direction, meaning none
  // was given, and wind_opt off. In the last two the 20 m/s wind would otherwise be strong enough
  // to matter.
  for (const auto& [speed, dir, opt] : {std::tuple{1.9, 0.0, true}, {20.0, -1.0, true}, {20.0, 0.0, false}}) {
    Params p = worked_params();
    p.wind_speed = speed;
    p.wind_dir = dir;
    p.wind_opt = opt;
    const Generated g = generate(field, p);
    EXPECT_EQ(g.result->course, minimum_width_course(field));
    EXPECT_TRUE(g.warnings.empty());
  }
  // Scores that are not numbers never move the course.
  Params p = worked_params();
  p.wind_speed = 9;
  p.wind_dir = 100;
  // A NaN speed makes the energy scores NaN, and comparisons with NaN are false, so no candidate
  // can beat the base course.
  const Generated g = generate(field, p, std::nullopt, std::nan(""));
  ASSERT_TRUE(g.result.has_value());
  EXPECT_EQ(g.result->course, minimum_width_course(field));
  EXPECT_TRUE(g.warnings.empty());
}

// ---------------------------------------------------------------------------
// Line generator

TEST(GridLines, WorkedRectangle) {
  const Generated g = generate(kRect, worked_params());
  ASSERT_TRUE(g.result.has_value()) << g.result.error();
  const GridLinesResult& r = *g.result;
  EXPECT_EQ(r.course, 90);
  EXPECT_EQ(r.pattern, "single");
  ASSERT_EQ(r.lines.size(), 4u);
  const char* ys[] = {"100.68", "66.89", "33.11", "-0.68"};
  for (std::size_t i = 0; i < 4; ++i) {
    const PhotoLine& line = r.lines[i];
    // Each line runs half a footprint, 42.3 m, past both ends: 284.6 m need 17 gaps of 16.92 m,
    // thus 18 photos. The 17 gaps make 287.7 m, centred on the field from -43.86 to 243.86.
    ASSERT_EQ(line.waypoints.size(), 18u);
    EXPECT_EQ(fixed2(line.waypoints.front().y), ys[i]);
    const bool east = i % 2 == 0;
    EXPECT_EQ(fixed2(line.waypoints.front().x), east ? "-43.86" : "243.86");
    EXPECT_EQ(fixed2(line.waypoints.back().x), east ? "243.86" : "-43.86");
    EXPECT_EQ(line.group_id, "p1");
    EXPECT_EQ(line.label, "Area grid");
    EXPECT_TRUE(line.follows_direction);
    for (const Waypoint& w : line.waypoints) {
      EXPECT_EQ(w.speed, 8.0);
      EXPECT_NEAR(*w.trigger_distance, g.footprint.photo_spacing, 1e-12);
      // Distance and interval describe the same trigger: 16.92 m at 8 m/s is a photo about every
      // 2.1 s.
      EXPECT_NEAR(*w.trigger_interval, g.footprint.photo_spacing / 8.0, 1e-12);
      EXPECT_TRUE(w.transit_heading);
      EXPECT_EQ(w.z, 80);
      EXPECT_NEAR(w.heading, east ? 90 : -90, 1e-9);
    }
  }
  EXPECT_EQ(fixed2(g.start->x), "-43.86");  // the drone ends where the last line ends
  EXPECT_EQ(fixed2(g.start->y), "-0.68");

  // The four orders from (210, -20), then the chosen one.
  const GroundPoint s{210, -20};
  auto dist = [&](const Waypoint& w) { return std::hypot(w.x - s.x, w.y - s.y); };
  EXPECT_EQ(fixed2(dist(r.lines.front().waypoints.front())), "281.08");
  EXPECT_EQ(fixed2(dist(r.lines.front().waypoints.back())), "125.33");
  EXPECT_EQ(fixed2(dist(r.lines.back().waypoints.front())), "38.98");
  EXPECT_EQ(fixed2(dist(r.lines.back().waypoints.back())), "254.59");
  const Generated started = generate(kRect, worked_params(), s);
  const auto& first = started.result->lines.front().waypoints;
  EXPECT_EQ(fixed2(first.front().y), "-0.68");
  EXPECT_EQ(fixed2(first.front().x), "243.86");
  EXPECT_EQ(fixed2(first.back().x), "-43.86");
  EXPECT_EQ(fixed2(started.result->lines[1].waypoints.front().x), "-43.86");  // serpentine kept

  // Nearest the far end of the last line: both reversed.
  const Generated far = generate(kRect, worked_params(), GroundPoint{-60, -10});
  EXPECT_EQ(fixed2(far.result->lines.front().waypoints.front().y), "-0.68");
  EXPECT_EQ(fixed2(far.result->lines.front().waypoints.front().x), "-43.86");
}

TEST(GridLines, SpacingEdgeCases) {
  Params p = worked_params();
  const GridFootprint f = footprint_for(p);
  // Width an exact multiple of the line spacing: width/spacing + 1 lines.
  const double w = 3 * f.line_spacing;
  const Generated exact = generate({{0, 0}, {300, 0}, {300, w}, {0, w}}, p);
  EXPECT_EQ(exact.result->lines.size(), 4u);

  // No width across the lines: one line; a zero-length segment with margin 0
  // still gets two points one spacing apart, centred.
  p.course = 0;
  p.margin = 0;
  const Generated flat = generate({{5, 10}, {5, 10}, {5, 10}}, p);
  ASSERT_EQ(flat.result->lines.size(), 1u);
  const auto& pts = flat.result->lines[0].waypoints;
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_NEAR(pts[0].y, 10 - f.photo_spacing / 2, 1e-9);
  EXPECT_NEAR(pts[1].y, 10 + f.photo_spacing / 2, 1e-9);

  // Margin 0: whole spacings centred on the span, at most half a spacing over.
  const Generated tight = generate(kRect, p);  // course 0: lines run north over 100 m
  // 100 m need six gaps of 16.92 m, 101.5 m in all, so each line starts about 0.77 m before the
  // field and ends as far behind it.
  for (const PhotoLine& line : tight.result->lines) {
    const double lo = std::min(line.waypoints.front().y, line.waypoints.back().y);
    const double hi = std::max(line.waypoints.front().y, line.waypoints.back().y);
    EXPECT_NEAR((lo + hi) / 2, 50, 1e-9);
    EXPECT_LE(lo, 0 + 1e-9);
    EXPECT_GE(lo, -f.photo_spacing / 2 - 1e-9);
  }

  // A notch leaves a line without outline: the kept lines still alternate.
  const std::vector<GroundPoint> two_parts = {{0, 0}, {200, 0}, {200, 10}, {0, 10}};
  Params gap = worked_params();
  gap.course = 90;
  // The spacing is overwritten by hand, which is why these runs call the generator directly:
  // generate() would compute a fresh footprint.
  GridFootprint fp = footprint_for(gap);
  fp.line_spacing = 4;  // lines at y = -1 ... 11; all meet this thin strip
  std::optional<GroundPoint> none;
  std::vector<std::string> warnings;
  const auto strip = generate_grid_lines(two_parts, gap, fp, none, warnings, 8);
  // 10 m at 4 m spacing need three gaps and so four lines; the 12 m they span are centred on the
  // strip, at y = -1, 3, 7 and 11.
  ASSERT_EQ(strip->lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(strip->lines[i].waypoints.front().x < 0, i % 2 == 0) << i;
  // An outline made of two far apart strips: the middle lines meet nothing.
  const std::vector<GroundPoint> hollow = {{0, 0}, {200, 0}, {200, 1}, {0, 1}, {0, 2}, {0, 500}, {200, 500}, {200, 501}, {0, 501}};
  fp.line_spacing = 100;
  // The previous run left its end point in this variable. Without the reset the next run would
  // order its lines from there.
  none.reset();
  const auto sparse = generate_grid_lines(hollow, gap, fp, none, warnings, 8);
  ASSERT_TRUE(sparse.has_value());
  // Compares each line with the one before it in the result instead of using its index, because it
  // is the kept lines that must alternate.
  for (std::size_t i = 1; i < sparse->lines.size(); ++i)
    EXPECT_NE(sparse->lines[i].waypoints.front().x < 0, sparse->lines[i - 1].waypoints.front().x < 0) << i;
}

TEST(GridLines, LookOffsetsAndYaw) {
  // Course 90: the lines run east and west; a fixed yaw looks east on both.
  struct Case { const char* heading; double pitch; double offset; };
  // The offset is altitude / tan(pitch): 80 m at -45 and 46.19 m at -60. It is capped at three
  // altitudes, 240 m, where -10 would give 454 m. At -85 the camera counts as looking straight
  // down, and -5 is first brought to -10.
  const Case cases[] = {
      {"fixed", -90, 0}, {"fixed", -85, 0}, {"fixed", -45, 80}, {"fixed", -10, 240},
      {"fixed", -5, 240}, {"fixed", -60, 46.19}, {"follow", -60, 0}, {"custom", -45, 80},
  };
  Params nadir = worked_params();
  // A nadir run over the same field gives the unshifted positions; the look offset is then the
  // difference from it, point by point.
  const Generated reference = generate(kRect, nadir);
  for (const Case& c : cases) {
    Params p = worked_params();
    p.heading_mode = c.heading;
    p.gimbal_pitch = c.pitch;
    p.heading_custom = 270;  // custom yaw wraps to -90: looks west
    const Generated g = generate(kRect, p);
    ASSERT_EQ(g.result->lines.size(), reference.result->lines.size());
    for (std::size_t i = 0; i < g.result->lines.size(); ++i) {
      const auto& line = g.result->lines[i].waypoints;
      const auto& ref = reference.result->lines[i].waypoints;
      const std::string mode = c.heading;
      // Fixed looks along the course on all lines, custom turns 270 into -90, and follow changes
      // with the direction of each line.
      const double yaw = mode == "fixed" ? 90 : mode == "custom" ? -90 : (i % 2 == 0 ? 90 : -90);
      EXPECT_NEAR(line[0].heading, yaw, 1e-9) << c.heading << i;
      EXPECT_EQ(line[0].pitch, std::max(-90.0, std::min(-10.0, c.pitch)));
      const double shift = line[0].x - ref[0].x;
      EXPECT_EQ(format_fixed(std::fabs(shift), 2), format_fixed(c.offset, 2)) << c.heading << c.pitch;
      // The drone stands back from the ground it looks at: looking east it moves west, so the
      // shift has the opposite sign to the yaw.
      if (c.offset > 0) {
        EXPECT_LT(shift * (yaw > 0 ? 1 : -1), 0) << "moves against the yaw";
      }
      EXPECT_NEAR(line[0].y, ref[0].y, 1e-9);
    }
  }
  // Orientation "along" turns fixed and follow yaws by 90 but not custom.
  for (const char* mode : {"fixed", "follow", "custom"}) {
    Params p = worked_params();
    p.heading_mode = mode;
    p.image_orientation = "along";
    const Generated g = generate(kRect, p);
    // Lines on course 90 have yaw 90 in the fixed mode, and so has the first line in the follow
    // mode; the quarter turn makes both 180. Custom keeps its own yaw, 0 here.
    const double expected = std::string(mode) == "custom" ? 0 : 180;
    EXPECT_NEAR(g.result->lines[0].waypoints[0].heading, expected, 1e-9) << mode;
  }
}

TEST(GridLines, PatternsLabelsAndWarnings) {
  Params p = worked_params();
  p.course = 90;
  p.grid_pattern = "oblique5";
  p.gimbal_pitch = -60;
  p.heading_mode = "fixed";
  const Generated g = generate(kRect, p, GroundPoint{0, 0});
  ASSERT_TRUE(g.result.has_value());
  EXPECT_TRUE(g.warnings.empty());
  std::vector<std::string> labels;
  std::vector<std::string> ids;
  for (const PhotoLine& line : g.result->lines) {
    // Lines of one pass stand together, so a new id marks the start of a pass. A pass split in two
    // would show up as a repeated id in the comparison below.
    if (ids.empty() || ids.back() != line.group_id) {
      ids.push_back(line.group_id);
      labels.push_back(line.label);
    }
  }
  // The five passes are one straight down and two opposite looks on each of two crossing courses.
  // The looks are labelled as signed yaws, so west appears as -90 and not as 270.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Pass 1 \xC2\xB7 course 90\xC2\xB0 \xC2\xB7 nadir",
                        "Pass 2 \xC2\xB7 course 90\xC2\xB0 \xC2\xB7 look 90\xC2\xB0",
                        "Pass 3 \xC2\xB7 course 90\xC2\xB0 \xC2\xB7 look -90\xC2\xB0",
                        "Pass 4 \xC2\xB7 course 180\xC2\xB0 \xC2\xB7 look 180\xC2\xB0",
                        "Pass 5 \xC2\xB7 course 180\xC2\xB0 \xC2\xB7 look 0\xC2\xB0"}));
  // Each pass starts nearest to where the previous one ended.
  for (std::size_t i = 1; i < g.result->lines.size(); ++i) {
    const PhotoLine& line = g.result->lines[i];
    // Within a pass the serpentine decides where a line begins; the check concerns the change from
    // one pass to the next.
    if (line.group_id == g.result->lines[i - 1].group_id) continue;
    const Waypoint& end = g.result->lines[i - 1].waypoints.back();
    const Waypoint& begin = line.waypoints.front();
    std::vector<double> heads;
    for (const PhotoLine& other : g.result->lines)
      if (other.group_id == line.group_id)
        for (const Waypoint* w : {&other.waypoints.front(), &other.waypoints.back()})
          heads.push_back(std::hypot(w->x - end.x, w->y - end.y));
    // Only the two end lines can begin a pass; its begin is no farther than
    // any end of them (the offsets of oblique passes move every point alike).
    EXPECT_LE(std::hypot(begin.x - end.x, begin.y - end.y),
              std::hypot(g.result->lines[i].waypoints.back().x - end.x,
                         g.result->lines[i].waypoints.back().y - end.y) + 1e-9);
  }

  // Nadir oblique5 with side shots in follow mode: three warnings, all nadir.
  p.gimbal_pitch = -90;
  p.side_shots = true;
  p.heading_mode = "follow";
  const Generated nadir = generate(kRect, p);
  EXPECT_EQ(nadir.warnings,
            (std::vector<std::string>{
                "Oblique pattern with a near-nadir gimbal - set pitch to about -45 \xE2\x80\xA6 -60\xC2\xB0.",
                "Side-look shots are not combined with oblique patterns (they already look sideways) - ignored.",
                "Oblique patterns always use fixed heading per pass."}));
  for (const PhotoLine& line : nadir.result->lines) {
    EXPECT_TRUE(line.label.ends_with(" \xC2\xB7 nadir")) << line.label;
    EXPECT_FALSE(line.side_photos.has_value());
    EXPECT_FALSE(line.follows_direction);
  }
  EXPECT_FALSE(nadir.footprint.side_look.has_value());

  // Crosshatch: two passes at right angles, plain labels.
  p = worked_params();
  // The second pass is the first turned by 90 degrees, 30 to 120. Since no oblique look is
  // involved, the labels name the course alone.
  p.course = 30;
  p.grid_pattern = "crosshatch";
  const Generated cross = generate(kRect, p);
  EXPECT_EQ(cross.result->lines.front().label, "Pass 1 \xC2\xB7 course 30\xC2\xB0");
  EXPECT_EQ(cross.result->lines.back().label, "Pass 2 \xC2\xB7 course 120\xC2\xB0");
  // Pattern names are matched exactly: a capital letter, a missing number or a leading blank makes
  // the name unknown, and an unknown name is planned as a single grid.
  for (const char* other : {"Oblique4", "oblique", "", " single"}) {
    p.grid_pattern = other;
    EXPECT_EQ(generate(kRect, p).result->pattern, "single") << other;
  }
}

TEST(GridLines, LimitErrors) {
  const Params p = worked_params();
  struct Case { double line_spacing, photo_spacing, margin; const char* error; };
  // Over 200 by 100 m, 0.004 m between lines means some 25,000 lines, and 0.0004 m between photos
  // some 500,000 on one line. The last case stays within both of those limits, but about 10,001
  // lines of 41 photos make 410,000 in one pass. A spacing of zero gets the same message as one
  // that is too small.
  const Case cases[] = {
      {0.004, 16, 0, "Too many flight lines for this area - raise the altitude or lower the overlap."},
      {0, 16, 0, "Too many flight lines for this area - raise the altitude or lower the overlap."},
      {30, 0.0004, 0, "Too many photos along one line - raise the altitude or lower the overlap."},
      {30, 0, 0, "Too many photos along one line - raise the altitude or lower the overlap."},
      {0.01, 5, 0, "Too many photos for this area - raise the altitude or lower the overlap."},
  };
  for (const Case& c : cases) {
    Params q = p;
    q.course = 90;
    q.margin = c.margin;
    q.side_shots = true;
    GridFootprint f = footprint_for(q);
    f.line_spacing = c.line_spacing;
    f.photo_spacing = c.photo_spacing;
    std::optional<GroundPoint> start;
    // A refused run must leave its arguments as they were: the earlier warning stays alone, no
    // side-look settings are stored although side shots are on, and the start point remains unset.
    std::vector<std::string> warnings = {"kept"};
    const auto r = generate_grid_lines(kRect, q, f, start, warnings, 8);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(f.side_look.has_value());
    EXPECT_EQ(warnings, std::vector<std::string>{"kept"});
    EXPECT_FALSE(start.has_value());
  }
  // The request-wide photo budget counts every pass.
  Params q = p;
  q.grid_pattern = "crosshatch";
  const Generated unlimited = generate(kRect, q);
  std::size_t all = 0;
  // Both passes are counted, and the budget is inclusive: exactly this many photos pass, while one
  // fewer allowed photo refuses the plan.
  for (const PhotoLine& line : unlimited.result->lines) all += line.waypoints.size();
  const Generated within = generate(kRect, q, std::nullopt, 8, static_cast<std::int64_t>(all));
  EXPECT_TRUE(within.result.has_value()) << within.result.error() << " " << all;
  EXPECT_EQ(generate(kRect, q, std::nullopt, 8, static_cast<std::int64_t>(all) - 1).result.error(),
            "Too many photos for this area - raise the altitude or lower the overlap.");
}

// ---------------------------------------------------------------------------
// Side-look shots

PhotoLine straight_line(std::size_t points, double step) {
  // Photo points along the x axis from 0 at 50 m height. No poses are added, so the poses found
  // after a side-look call are the ones it appended.
  PhotoLine line;
  for (std::size_t i = 0; i < points; ++i) {
    Waypoint w;
    w.x = static_cast<double>(i) * step;
    w.z = 50;
    w.photo = true;
    line.waypoints.push_back(w);
  }
  return line;
}

// The two ways to place stops: `every` counts photo points in stop and shoot, and `spacing` is the
// distance in metres in continuous capture.
SideLookConfig side_config(std::int64_t every, double spacing) {
  SideLookConfig c;
  c.pitch = -30;
  c.side_every = every;
  c.side_spacing = spacing;
  return c;
}

TEST(GridSideLook, StopTimes) {
  struct Case { const char* sides; bool stop; double shutter; double seconds; };
  // A stop in continuous capture costs 4 s more than one in stop and shoot, and a second side 7.7
  // s more. "Both" with a capital is not recognised and counts as one side. A half-second exposure
  // adds 1.6 s for two sides, but 1/4 s adds nothing.
  const Case cases[] = {
      {"both", true, 1000, 19.9}, {"both", false, 1000, 23.9}, {"left", true, 1000, 12.2},
      {"left", false, 1000, 16.2}, {"right", true, 1000, 12.2}, {"Both", true, 1000, 12.2},
      {"both", true, 2, 19.9 + 1.6}, {"left", true, 4, 12.2},
  };
  for (const Case& c : cases) {
    Params p;
    p.side_sides = c.sides;
    p.shutter_denom = c.shutter;
    std::vector<PhotoLine> lines = {straight_line(2, 10)};
    // Starting from 5 s shows that the time is added to the line's own and does not replace it.
    lines[0].time_s = 5;
    // With 1000 for the count and both spacings, the 10 m line gets a single stop, so the
    // difference in time is the cost of one stop.
    add_side_look_shots(lines, 90, p, 1000, side_config(1000, 1000), c.stop);
    EXPECT_NEAR(lines[0].time_s - 5, c.seconds, 1e-9) << c.sides << c.stop << c.shutter;
    const std::int64_t sides = std::string(c.sides) == "both" ? 2 : 1;
    EXPECT_EQ(lines[0].side_photos, sides);
  }
}

std::vector<std::size_t> side_points(const PhotoLine& line) {
  // Returns the indices of the waypoints that carry a side stop, in flight order.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < line.waypoints.size(); ++i)
    if (line.waypoints[i].side && line.waypoints[i].side->side_stop) chosen.push_back(i);
  return chosen;
}

TEST(GridSideLook, ChoosesStops) {
  Params p;
  p.side_sides = "right";
  // Stop and shoot: every third photo point, counted afresh on each line.
  std::vector<PhotoLine> lines = {straight_line(10, 5), straight_line(4, 5)};
  add_side_look_shots(lines, 0, p, 5, side_config(3, 1), true);
  EXPECT_EQ(side_points(lines[0]), (std::vector<std::size_t>{0, 3, 6, 9}));
  EXPECT_EQ(side_points(lines[1]), (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(lines[0].waypoints[0].flown_through == false && !lines[0].waypoints[0].side_photo);

  // Continuous: 100 m, stop spacing 30 -> targets 12.5, 37.5, 62.5, 87.5.
  lines = {straight_line(11, 10)};
  add_side_look_shots(lines, 0, p, 10, side_config(1, 30), false);
  EXPECT_EQ(side_points(lines[0]), (std::vector<std::size_t>{1, 4, 6, 9}));
  EXPECT_TRUE(lines[0].waypoints[4].side_photo);
  lines[0].waypoints[5].flown_through = true;
  EXPECT_FALSE(lines[0].waypoints[4].flown_through);

  // The parameter side_every makes the spacing photo_spacing * side_every.
  p.side_every = 3;
  lines = {straight_line(11, 10)};
  // The 999 in the configuration would leave one stop, so four stops show that 10 m * 3 from the
  // parameter was used instead.
  add_side_look_shots(lines, 0, p, 10, side_config(3, 999), false);  // 30 m again
  EXPECT_EQ(side_points(lines[0]), (std::vector<std::size_t>{1, 4, 6, 9}));
  // A zero stop spacing ends with a stop at every waypoint, not in a hang.
  lines = {straight_line(11, 10)};
  add_side_look_shots(lines, 0, p, 0, side_config(3, 999), false);
  EXPECT_EQ(side_points(lines[0]).size(), 11u);
  // Back to 0, so that the spacing in the configuration counts again for the cases below.
  p.side_every = 0;

  // Only the two ends, 100 m apart: close targets share a stop.
  lines = {straight_line(2, 100)};
  lines[0].time_s = 0;
  // The targets at 12.5 and 37.5 m both fall on the first point and the other two on the last. A
  // point chosen twice is still one stop, so the line gains two stops of 16.2 s and two photos,
  // not four.
  add_side_look_shots(lines, 0, p, 10, side_config(1, 30), false);
  EXPECT_EQ(side_points(lines[0]), (std::vector<std::size_t>{0, 1}));
  EXPECT_NEAR(lines[0].time_s, 2 * 16.2, 1e-9);
  EXPECT_EQ(lines[0].side_photos, 2);

  // 1.5 m: nothing in continuous capture, the first point in stop and shoot.
  lines = {straight_line(2, 1.5)};
  // A line too short for a continuous stop is left as it was: side_photos stays unset, which is
  // not the same as zero, and no poses are added.
  add_side_look_shots(lines, 0, p, 10, side_config(1, 30), false);
  EXPECT_TRUE(side_points(lines[0]).empty());
  EXPECT_FALSE(lines[0].side_photos.has_value());
  EXPECT_TRUE(lines[0].poses.empty());
  add_side_look_shots(lines, 0, p, 10, side_config(3, 30), true);
  EXPECT_EQ(side_points(lines[0]), std::vector<std::size_t>{0});
}

TEST(GridSideLook, YawsAndPoses) {
  struct Case { const char* sides; double track; std::vector<double> yaws; };
  // Right is the track plus 90 degrees and left the track minus 90, folded to above -180 and up to
  // 180: 170 + 90 = 260 becomes -100, and -90 - 90 becomes 180 rather than -180. With both sides
  // the left shot comes first.
  const Case cases[] = {
      {"right", 170, {-100}}, {"left", -90, {180}}, {"both", 0, {-90, 90}}, {"both", 180, {90, -90}},
  };
  for (const Case& c : cases) {
    Params p;
    p.side_sides = c.sides;
    std::vector<PhotoLine> lines = {straight_line(1, 1)};
    // One pose is there beforehand, so the test can see that side poses are appended after it,
    // from index 1 on.
    lines[0].poses.push_back({});
    add_side_look_shots(lines, c.track, p, 10, side_config(1, 30), true);
    const SideStop& stop = *lines[0].waypoints[0].side->side_stop;
    ASSERT_EQ(stop.shots.size(), c.yaws.size());
    ASSERT_EQ(lines[0].poses.size(), 1 + c.yaws.size());
    for (std::size_t i = 0; i < c.yaws.size(); ++i) {
      EXPECT_EQ(stop.shots[i].yaw, c.yaws[i]) << c.sides << c.track;
      EXPECT_EQ(lines[0].poses[1 + i].yaw, c.yaws[i]);
      EXPECT_EQ(lines[0].poses[1 + i].pitch, -30);
      // A side pose takes its height from the waypoint where the drone stops, and its pitch from
      // the side-look configuration.
      EXPECT_EQ(lines[0].poses[1 + i].z, 50);
    }
    if (c.yaws.size() == 2) {
      EXPECT_EQ(stop.shots[0].name, "left");
    }
    EXPECT_EQ(stop.track_yaw, c.track);
    EXPECT_EQ(stop.side_pitch, -30);
    // One pitch serves both sides, so no separate left pitch is stored.
    EXPECT_FALSE(stop.left_pitch.has_value());
  }
}

TEST(GridSideLook, GeneratorConfiguresSideLooks) {
  Params p = worked_params();
  p.side_shots = true;
  p.heading_mode = "fixed";  // side looks force follow: no look offset
  p.gimbal_pitch = -60;
  // The side pitch is held between -89 and 30 degrees, and NaN ends at 30. A reach on the ground
  // exists for the steep looks; at -3 and above the horizon there is none.
  struct Case { double side_pitch; double expected_pitch; bool reach; };
  for (const Case c : {Case{-45, -45, true}, Case{-3, -3, false}, Case{-95, -89, true},
                       Case{40, 30, false}, Case{std::nan(""), 30, false}}) {
    p.side_pitch = c.side_pitch;
    const Generated g = generate(kRect, p);
    ASSERT_TRUE(g.footprint.side_look.has_value());
    const SideLookConfig& s = *g.footprint.side_look;
    EXPECT_EQ(s.pitch, c.expected_pitch);
    EXPECT_EQ(s.reach.has_value(), c.reach);
    // The subject distance is worked out with at least 10 degrees of depression and cut at 250 m.
    // At -45 it is 80 / sin(45) = 113 m; at -3 the 10 degree rule would give 461 m, so 250
    // applies.
    const double depression = std::max(-c.expected_pitch, 10.0);
    const double slant = std::min(250.0, 80 / std::sin(depression * kDegToRad));
    EXPECT_NEAR(s.slant_distance, slant, 1e-9);
    // A fifth of the width a side image covers at that distance: 250 m gives 352 m of width and
    // 70.4 m between stops. Divided by the 16.92 m photo spacing and rounded down, that is every
    // 4th photo point; at -45 the quotient is 1.88, so every point.
    EXPECT_NEAR(s.side_spacing, std::max(0.5, 17.3 * slant / 12.29 * 0.2), 1e-9);
    EXPECT_EQ(s.side_every,
              std::max<std::int64_t>(1, static_cast<std::int64_t>(s.side_spacing / g.footprint.photo_spacing)));
    for (const PhotoLine& line : g.result->lines) {
      EXPECT_TRUE(line.follows_direction);
      EXPECT_GT(*line.side_photos, 0);
      // The address difference gives the line's index, so each line is compared with its
      // counterpart in a plain nadir run.
      EXPECT_EQ(line.waypoints[0].y, generate(kRect, worked_params()).result->lines[&line - &g.result->lines[0]].waypoints[0].y);
    }
  }
}

// ---------------------------------------------------------------------------
// Area-map planner up to assembly

std::string request(const std::vector<LatLon>& ring, const std::string& params,
                    const char* takeoff = "null") {
  // Both params and takeoff are pasted in as JSON text, so a caller passes an object and a pair in
  // brackets; the default "null" means no takeoff point.
  return R"({"polygon": )" + polygon_json(ring) + R"(, "takeoff": )" + takeoff +
         R"(, "params": )" + params + "}";
}

// 300 m on a side is 9 ha, and with the centre at (48, 11) the edges lie 150 m from the local
// origin. A sign of x or y in the tests below therefore tells which side of the field a line
// begins on.
const std::vector<LatLon> kField = square_ll(48.0, 11.0, 300);

TEST(AreaGridPlanner, OutlineChecksAndRing) {
  Params p;
  EXPECT_EQ(draft_area_grid({}, p, {}).error(), "Draw an area with at least 3 points.");
  const std::vector<LatLon> two = {{48, 11}, {48.001, 11}};
  // The outline is refused, yet the capture mode has already changed in the caller's parameters:
  // the switch from timed to distance comes before the outline is checked.
  p.side_shots = true;
  p.capture_mode = "timed";
  EXPECT_EQ(draft_area_grid(two, p, {}).error(), "Draw an area with at least 3 points.");
  EXPECT_EQ(p.capture_mode, "distance");

  // A closed ring of four points is the triangle of the first three; three
  // points always stay.
  std::vector<LatLon> ring = {{48, 11}, {48.002, 11}, {48.002, 11.003}, {48, 11}};
  Params q;
  const auto closed = draft_area_grid(ring, q, {});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->plan.outline.size(), 3u);
  EXPECT_EQ(closed->plan.outline_ll->size(), 3u);
  // The local origin is the mean of the corners that are kept. Had the closing point been counted,
  // the first corner would weigh double and the mean latitude would be 48.001.
  EXPECT_NEAR(closed->plan.lat0, (48 + 48.002 + 48.002) / 3, 1e-12);
  EXPECT_NEAR(closed->plan.lon0, (11 + 11 + 11.003) / 3, 1e-12);
  // Leaves first, second, first: the ends are equal, but dropping one would leave two points, so
  // the three stay.
  ring.pop_back();
  ring.push_back(ring.front());
  ring.erase(ring.begin() + 2);
  const auto three = draft_area_grid(ring, q, {});
  EXPECT_EQ(three->plan.outline.size(), 3u);
}

TEST(AreaGridPlanner, StatisticsAndFields) {
  Params used;
  const auto draft = draft_from_request(
      request(kField, R"({"wind_speed": 6, "wind_dir": 250, "zones": "[]"})", "[47.999, 11.0]"), &used);
  ASSERT_TRUE(draft.has_value()) << draft.error();
  const Plan& plan = draft->plan;
  EXPECT_EQ(stats_keys_of(plan),
            (std::vector<std::string>{"area_ha", "altitude_m", "gsd_cm", "footprint_m", "line_spacing_m",
                                      "photo_spacing_m", "course_deg", "max_speed_blur_ms", "lines",
                                      "pattern", "zones", "wind_factor", "wind_bad"}));
  // 300 m by 300 m is 90,000 square metres, or 9 ha.
  EXPECT_NEAR(plan.stats.find("area_ha")->number, 9.0, 1e-6);
  EXPECT_EQ(plan.stats.find("footprint_m")->text, "113 \xC3\x97 85");
  EXPECT_NEAR(plan.stats.find("gsd_cm")->number, 80 * 17.3 / (12.29 * 5280) * 100, 1e-12);
  EXPECT_EQ(plan.stats.find("lines")->number, static_cast<double>(draft->lines.size()));
  EXPECT_EQ(plan.stats.find("pattern")->text, "single");
  EXPECT_EQ(plan.stats.find("zones")->number, 0);
  EXPECT_GE(plan.stats.find("wind_factor")->number, 1.0);
  EXPECT_EQ(plan.mission_type, "grid");
  ASSERT_TRUE(plan.takeoff.has_value());
  // The takeoff lies 0.001 degrees south of the field's centre, which is the local origin, so its
  // y is about -111 m.
  EXPECT_NEAR(plan.takeoff->y, -0.001 * kDegToRad * kEarthRadiusM, 1e-6);
  EXPECT_EQ(plan.takeoff_ll->lat, 47.999);
  // The draft ends before assembly, where the lines are divided into missions.
  EXPECT_TRUE(plan.missions.empty());
  EXPECT_FALSE(draft->stop);
  // The first line starts at the outline corner nearest the takeoff point.
  const Waypoint& first = draft->lines.front().waypoints.front();
  EXPECT_LT(first.y, 0);

  // Without usable wind no wind keys.
  for (const char* wind : {R"({"wind_speed": 1.9, "wind_dir": 250})", R"({"wind_speed": 8, "wind_dir": -1})"}) {
    const auto calm = draft_from_request(request(kField, wind));
    EXPECT_EQ(calm->plan.stats.find("wind_factor"), nullptr) << wind;
    EXPECT_EQ(calm->plan.stats.find("wind_bad"), nullptr) << wind;
  }
}

TEST(AreaGridPlanner, EntryPointStartsTheLines) {
  const LocalOrigin origin = make_local_origin(48.0, 11.0);
  const LatLon ne = to_lat_lon(origin, 200, 200);
  // Seven decimals of a degree are about a centimetre on the ground, so the text form does not
  // move the entry point noticeably.
  const std::string entry = format_fixed(ne.lat, 7) + ", " + format_fixed(ne.lon, 7);
  // Entry and takeoff are at opposite corners, north-east and south-west, so the first waypoint
  // shows which of the two was used. A usable entry point goes before the takeoff.
  const auto with_entry = draft_from_request(
      request(kField, R"({"entry": ")" + entry + R"("})", "[47.998, 10.998]"));
  const Waypoint& a = with_entry->lines.front().waypoints.front();
  EXPECT_GT(a.x, 0);
  EXPECT_GT(a.y, 0);
  // The semicolon makes the entry unreadable. The planner then starts from the takeoff point and
  // says nothing about it, as the equal warning lists show.
  const auto bad_entry = draft_from_request(request(kField, R"({"entry": "48.1; 11"})", "[47.998, 10.998]"));
  const Waypoint& b = bad_entry->lines.front().waypoints.front();
  EXPECT_LT(b.x, 0);
  EXPECT_LT(b.y, 0);
  EXPECT_EQ(bad_entry->plan.warnings, with_entry->plan.warnings);
}

TEST(AreaGridPlanner, SwitchesToStopAndShoot) {
  struct Case { const char* params; const char* reason; };
  // At 1/40 s the blur limit is 0.5 * 0.0213 * 40 = 0.43 m/s. A 30 s interval is stretched to 30 *
  // 1.15 + 0.1 = 34.6 s, and 16.92 m in that time is 0.49 m/s. Both are under the 1 m/s minimum.
  const Case cases[] = {
      {R"({"shutter_denom": 40})", "the shutter 1/40 s allows only 0.4 m/s without blur"},
      {R"({"min_photo_interval": 30, "photo_format": "jpeg_raw"})",
       "the camera needs 30.0 s per photo (JPEG+RAW) - only 0.5 m/s at 16.9 m spacing"},
  };
  for (const Case& c : cases) {
    Params caller;
    const auto draft = draft_from_request(request(kField, c.params), &caller);
    ASSERT_TRUE(draft.has_value());
    // The switch is made in the plan's own copy of the parameters; the caller still sees the mode
    // that was asked for.
    EXPECT_EQ(caller.capture_mode, "distance");
    EXPECT_EQ(draft->plan.params.capture_mode, "stop");
    EXPECT_TRUE(draft->stop);
    EXPECT_EQ(draft->capture_speed, 10);  // transit speed
    const std::string expected = std::string("Continuous capture is impossible here: ") + c.reason +
                                 ", below DJI Fly's 1 m/s minimum - planned as stop & shoot so every "
                                 "photo is taken. A faster shutter, JPEG only, lower overlap or more "
                                 "height allow continuous.";
    EXPECT_NE(std::find(draft->plan.warnings.begin(), draft->plan.warnings.end(), expected),
              draft->plan.warnings.end());
    // The general advice on slow continuous capture must not stand next to this message, since the
    // plan no longer uses continuous capture.
    for (const std::string& w : draft->plan.warnings)
      EXPECT_FALSE(starts_with(w, "Continuous capture would need")) << w;
    EXPECT_FALSE(draft->lines.front().waypoints.front().flown_through);
  }
}

TEST(AreaGridPlanner, HeadingAdvice) {
  const std::string fixed_advice =
      "Fixed heading: every second line is flown backwards and the hops between lines sideways. "
      "Obstacle sensing brakes far more often then (false 'Obstacle detected' stops, mostly at low "
      "height). For nadir photos the heading does not matter - fly nose first? "
      "\xE2\x9F\xA8pick:cap:h=heading_mode:follow;k=head_ack:1\xE2\x9F\xA9";
  const std::string facade =
      "Oblique gimbal on a single grid leaves one-sided facades - use crosshatch or oblique 4/5.";
  struct Case { const char* params; std::vector<std::string> advice; };
  // The fixed-heading advice is for a nadir single grid and goes away once acknowledged through
  // head_ack. A tilted gimbal on a single grid brings the facade advice instead, whatever the
  // heading. Crosshatch and oblique patterns get neither, and side shots force the follow heading,
  // so there is nothing to advise.
  const Case cases[] = {
      {R"({"heading_mode": "fixed"})", {fixed_advice}},
      {R"({"heading_mode": "fixed", "head_ack": "1"})", {}},
      {R"({"heading_mode": "fixed", "gimbal_pitch": -60})", {facade}},
      {R"({"heading_mode": "follow", "gimbal_pitch": -60})", {facade}},
      {R"({"heading_mode": "follow"})", {}},
      {R"({"heading_mode": "fixed", "grid_pattern": "oblique4", "gimbal_pitch": -90})", {}},
      {R"({"heading_mode": "fixed", "side_shots": true})", {}},
      {R"({"heading_mode": "custom", "grid_pattern": "crosshatch", "gimbal_pitch": -60})", {}},
  };
  for (const Case& c : cases) {
    const auto draft = draft_from_request(request(kField, c.params));
    ASSERT_TRUE(draft.has_value());
    std::vector<std::string> advice;
    // Other warnings may be present and are passed over; the two texts are collected in the order
    // in which the plan lists them.
    for (const std::string& w : draft->plan.warnings)
      if (w == fixed_advice || w == facade) advice.push_back(w);
    EXPECT_EQ(advice, c.advice) << c.params;
  }
}

TEST(AreaGridPlanner, WarningOrder) {
  // Every stage adds one warning; the list keeps the stage order.
  const std::string zones =
      R"([{"name": "bad", "polygon": 5}, {"name": "roof", "polygon": )" +
      polygon_json(square_ll(48.0, 11.0, 60)) + "}]";
  JsonValue params = JsonValue::object();
  json_set_key(params, "side_shots", JsonValue::boolean(true));
  json_set_key(params, "capture_mode", JsonValue::str("timed"));
  json_set_key(params, "altitude", JsonValue::num(150));
  json_set_key(params, "speed", JsonValue::num(14));
  json_set_key(params, "gimbal_pitch", JsonValue::num(-60));
  json_set_key(params, "wind_speed", JsonValue::num(15));
  json_set_key(params, "wind_dir", JsonValue::num(0));
  // The zones travel as text inside the parameters, a JSON list within a JSON string; building the
  // object and writing it out takes care of the inner quotes.
  json_set_key(params, "zones", JsonValue::str(zones));
  json_set_key(params, "camera", JsonValue::str("tele70"));
  json_set_key(params, "drone", JsonValue::str("m3p"));
  const auto draft = draft_from_request(request(kField, to_json_compact(params)));
  ASSERT_TRUE(draft.has_value()) << draft.error();
  const std::vector<std::string>& w = draft->plan.warnings;
  const std::vector<std::string_view> prefixes = {
      "Side-look shots use distance-triggered nadir photos",  // timed capture note
      "Mavic 3 Pro \xC2\xB7 Medium Tele selected",            // camera note
      "Altitude 150.0 m exceeds max 120 m",                    // footprint
      "14.0 m/s exceeds the motion-blur limit",                // speed
      "Wind 15 m/s from 0\xC2\xB0: course set to",             // generator
      "Zone 'bad' skipped: polygon must be a list",            // zones
      "1 detail zone(s) added",
      "Oblique gimbal on a single grid",                       // heading advice
      "Wind 15 m/s exceeds the Mavic 3 Pro's rated wind resistance (12.0 m/s) - do not fly.",
      "Wind 15 m/s from 0\xC2\xB0: expect \xE2\x89\x88",
  };
  std::size_t at = 0;
  for (const std::string& warning : w) {
    // Steps to the next prefix when it is met, so further warnings may stand in between. One that
    // comes too early is passed over and not found again, which leaves `at` short of the end.
    if (at < prefixes.size() && starts_with(warning, prefixes[at])) ++at;
  }
  EXPECT_EQ(at, prefixes.size()) << "stopped before: " << (at < prefixes.size() ? prefixes[at] : "")
                                 << "\n" << [&] { std::string all; for (auto& x : w) all += x + "\n"; return all; }();
}

// ---------------------------------------------------------------------------
// Detail zones

struct ZoneRun {
  std::vector<PhotoLine> lines;
  std::vector<std::string> warnings;
  std::int64_t added = 0;
};

ZoneRun run_zones(const Params& p, std::vector<PhotoLine> lines = {},
                  std::optional<GroundPoint> takeoff = std::nullopt) {
  ZoneRun run;
  run.lines = std::move(lines);
  // The origin is the centre used by the zone squares, so their local coordinates lie around (0,
  // 0). Lines passed in stand for the main area planned before the zones.
  run.added = add_detail_zone_grids(p, kCamera, make_local_origin(48.0, 11.0), takeoff, run.lines, run.warnings);
  return run;
}

std::string zone_json(const std::string& name_json, double side, const std::string& extra = "") {
  // The name is given as JSON text, quotes included, so a test can also use a number as a name;
  // extra starts with its own comma and adds further keys.
  return R"({"name": )" + name_json + R"(, "polygon": )" + polygon_json(square_ll(48.0, 11.0, side)) +
         extra + "}";
}

TEST(DetailZones, SkipsCountsAndLabels) {
  Params p;
  // Text that holds no list of zones counts as no zones and is passed over without a warning.
  for (const char* quiet : {"[]", "", "not json", R"({"a": 1})"}) {
    p.zones = quiet;
    const ZoneRun run = run_zones(p);
    EXPECT_TRUE(run.warnings.empty()) << quiet;
    EXPECT_EQ(run.added, 0);
  }
  // Items that are no objects have no name and are reported as '?'. The zone named 7 has two
  // corners and is dropped without a word, while the unreadable overlap is reported. Four zones
  // remain: a null pattern and an empty overlap text count as not given.
  p.zones = R"([5, "x", {"name": "nopoly"}, {"name": "pts", "polygon": [[48, 11], [48]]},)"
            R"( {"name": 7, "polygon": [[48, 11], [48.001, 11]]},)" +
            zone_json(R"("text overlap")", 60, R"(, "front_overlap": "lots")") + "," +
            zone_json("0", 60) + "," + zone_json(R"("")", 60, R"(, "grid_pattern": null)") + "," +
            zone_json("2.5", 60) + "," + zone_json(R"("Roof")", 60, R"(, "front_overlap": "")") + "]";
  const ZoneRun run = run_zones(p);
  EXPECT_EQ(run.warnings, (std::vector<std::string>{
                              "Zone '?' skipped: 'polygon'",
                              "Zone '?' skipped: 'polygon'",
                              "Zone 'nopoly' skipped: 'polygon'",
                              "Zone 'pts' skipped: polygon points must be [lat, lon]",
                              "Zone 'text overlap' skipped: front_overlap is \u201clots\u201d, not a number - set a number.",
                              "4 detail zone(s) added with their own overlap / pattern settings.",
                          }));
  EXPECT_EQ(run.added, 4);
  std::vector<std::pair<std::string, std::string>> groups;
  for (const PhotoLine& line : run.lines)
    if (groups.empty() || groups.back().first != line.group_id) groups.emplace_back(line.group_id, line.label);
  // Ids and default names count the zones that were accepted, not their places in the list. The
  // names 0 and "" count as missing and become 1 and 2; 2.5 is kept as text.
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::string>>{
                        {"z1", "Zone \xC2\xB7 1"}, {"z2", "Zone \xC2\xB7 2"},
                        {"z3", "Zone \xC2\xB7 2.5"}, {"z4", "Zone \xC2\xB7 Roof"}}));
}

TEST(DetailZones, RecordAltitudeAndStart) {
  Params p;
  p.altitude = 150;
  p.max_agl = 120;
  p.target_gsd = 3;  // the main area's rule; zones never apply it
  struct Case { const char* mult; double altitude; };
  // The height is the multiplier times 150 m, held to the 120 m limit: 0.85 gives 127.5 and so
  // 120, 0.5 gives 75, and 0.6 as text gives 90. Zero, null and text that is no number also end at
  // the limit.
  for (const Case c : {Case{"0.85", 120}, Case{"0.5", 75}, Case{"0", 120}, Case{"\"high\"", 120},
                       Case{"\"0.6\"", 90}, Case{"null", 120}}) {
    p.zones = "[" + zone_json("\"a\"", 80, std::string(R"(, "alt_mult": )") + c.mult +
                                           R"(, "front_overlap": 60, "side_overlap": "50", "gimbal_pitch": -70)") + "]";
    const ZoneRun run = run_zones(p);
    ASSERT_EQ(run.added, 1) << c.mult;
    EXPECT_EQ(run.lines.front().waypoints.front().z, c.altitude) << c.mult;
    EXPECT_EQ(run.lines.front().waypoints.front().pitch, -70);
    // Overlaps 60/50 at this altitude, target switched off.
    Params zp = p;
    zp.altitude = c.altitude;
    zp.front_overlap = 60;
    zp.side_overlap = 50;
    zp.target_gsd = 0;
    EXPECT_NEAR(*run.lines.front().waypoints.front().trigger_distance, footprint_for(zp).photo_spacing, 1e-9);
  }

  // zones_only: earlier lines go, the zone starts nearest the takeoff point;
  // without zones_only it starts where the last line ended.
  PhotoLine earlier = straight_line(3, 5);
  earlier.waypoints.back().x = 400;
  earlier.waypoints.back().y = 400;
  p = Params{};
  p.zones = "[" + zone_json("\"a\"", 200) + "]";
  const GroundPoint takeoff{-300, -300};
  ZoneRun after = run_zones(p, {earlier}, takeoff);
  ASSERT_GT(after.lines.size(), 1u);
  EXPECT_EQ(after.lines[0].waypoints.size(), 3u);  // the earlier line stays first
  const Waypoint& after_first = after.lines[1].waypoints.front();
  EXPECT_GT(after_first.x + after_first.y, 0);
  p.zones_only = true;
  ZoneRun only = run_zones(p, {earlier}, takeoff);
  EXPECT_EQ(only.lines.front().group_id, "z1");
  EXPECT_LT(only.lines.front().waypoints.front().x + only.lines.front().waypoints.front().y, 0);
  p.zones = R"([{"name": "x", "polygon": 1}])";
  only = run_zones(p, {earlier}, takeoff);
  EXPECT_TRUE(only.lines.empty());  // removed even though every zone was skipped
}

// A zone that reaches outside the mission area is kept, with a warning of
// how far beyond the outline its photos fly (measured again with shapely);
// a zone inside says nothing.
TEST(DetailZones, AZoneOutsideTheAreaIsNamedWithHowFarItsPhotosFly) {
  struct Case {
    const char* name;
    double east;         // the zone's centre east of the field's, m
    const char* starts;  // the warning's start; empty: no warning
  };
  // The field reaches 150 m east of its centre. Barn lies wholly beyond that, Edge is centred on
  // the border, and Yard spans 30 to 90 m, far enough inside that its photos stay within the area.
  const Case cases[] = {
      {"Barn", 3000, "Zone 'Barn' lies outside the mission area: its photos fly up to "},
      {"Edge", 150, "Zone 'Edge' reaches outside the mission area: its photos fly up to "},
      {"Yard", 60, ""},
  };
  for (const Case& c : cases) {
    Params p;
    p.zones = std::string(R"([{"name": ")") + c.name + R"(", "polygon": )" +
              polygon_json(square_ll(48.0, 11.0, 60, c.east)) + "}]";
    const auto draft = draft_area_grid(kField, p, {});
    ASSERT_TRUE(draft) << draft.error();
    std::string points;
    for (const PhotoLine& line : draft->lines)
      for (const PhotoPose& pose : line.poses)
        if (line.group_id == "z1") points += (points.empty() ? "[" : ", [") + fixed2(pose.x) + ", " + fixed2(pose.y) + "]";
    ASSERT_FALSE(points.empty()) << c.name << ": the zone is kept";
    std::string area;
    for (const GroundPoint& corner : draft->plan.outline)
      area += (area.empty() ? "[" : ", [") + fixed2(corner.x) + ", " + fixed2(corner.y) + "]";
    const auto measured = qvtest::run_oracle("outside_distance.py", {},
                                             R"({"area": [)" + area + R"(], "points": [)" + points + "]}");
    ASSERT_EQ(measured.exit_code, 0) << measured.err;
    const double beyond = std::stod(measured.out);

    std::vector<std::string> said;
    for (const std::string& w : draft->plan.warnings)
      if (w.find("outside the mission area") != std::string::npos) said.push_back(w);
    // For a zone inside the area the oracle must confirm a distance of zero, so the silence is
    // checked and not just accepted.
    if (*c.starts == '\0') {
      EXPECT_EQ(beyond, 0.0) << c.name;
      // The message reads said.front() only when the check fails, and then the list is not empty.
      EXPECT_TRUE(said.empty()) << c.name << ": " << said.front();
      continue;
    }
    // From 1000 m on the distance is given in kilometres with one decimal, below that in whole
    // metres.
    const std::string distance = beyond >= 1000 ? format_fixed(beyond / 1000, 1) + " km" : format_fixed(beyond, 0) + " m";
    ASSERT_EQ(said.size(), 1u) << c.name;
    EXPECT_EQ(said.front(), c.starts + distance +
                                " beyond the outline - move the zone into the area, or draw the area around it.");
  }
}

TEST(DetailZones, GeneratorFailureAndPhotoBudget) {
  // A zone refused by the generator is skipped; the next one becomes z1.
  Params p;
  // 95 % overlap at this low height brings lines and photos to about a metre apart. That is
  // millions of photos over 5 km, but a few hundred over 30 m.
  p.margin = 0;
  p.altitude = 20;
  p.front_overlap = 95;
  p.side_overlap = 95;
  p.zones = "[" + zone_json("\"huge\"", 5000) + "," + zone_json("\"ok\"", 30) + "]";
  ZoneRun run = run_zones(p);
  EXPECT_EQ(run.warnings.front(), "Zone 'huge' skipped: Too many photos for this area - raise the altitude or lower the overlap.");
  EXPECT_EQ(run.added, 1);
  EXPECT_EQ(run.lines.front().group_id, "z1");

  // A corner typed degrees off is refused like a main outline's, before its
  // lines are planned over hundreds of kilometres (found by fuzzing).
  std::vector<LatLon> far = square_ll(48.0, 11.0, 60);
  // Four degrees of latitude are about 445 km. The check leaves the digits after the 4 open, as
  // the exact span depends on how the size is measured.
  far[2].lat = 44.0;
  p = Params{};
  p.zones = R"([{"name": "far", "polygon": )" + polygon_json(far) + "}," + zone_json("\"ok\"", 60) + "]";
  run = run_zones(p);
  ASSERT_EQ(run.warnings.size(), 2u);
  EXPECT_THAT(run.warnings.front(), testing::StartsWith("Zone 'far' skipped: The outline is 4"));
  EXPECT_THAT(run.warnings.front(),
              testing::EndsWith(" km across - at most 50 km can be planned at once; check the corner points."));
  EXPECT_EQ(run.added, 1);
  EXPECT_EQ(run.lines.front().group_id, "z1");

  // A zone within every per-pass limit that would take the request past
  // its photo total is skipped too, before anything of it is built.
  const GridFootprint f = footprint_for(p);
  // Estimates the photos of one pass over a square: whole gaps rounded up, plus one, for lines and
  // for photos on a line. The tiny amount taken off keeps rounding from adding a gap.
  auto per_pass = [&](double side) {
    const double n = std::ceil(side / f.line_spacing - 1e-9) + 1;
    const double k = std::ceil(side / f.photo_spacing - 1e-9) + 1;
    return n * k;
  };
  // Grows the zone by a metre at a time to the largest size whose pass stays within 399,000
  // photos, so a refusal cannot come from the size of a single pass.
  double side = 600;
  while (per_pass(side + 1) <= 399000) side += 1;
  ASSERT_GT(per_pass(side), 380000);
  const double zone_points = 5 * per_pass(side);
  // Five passes of at most 399,000 photos stay under 2,000,000. Enough waypoints are put in front
  // to take the sum one past that total, which means at least 5,001.
  const std::size_t needed = static_cast<std::size_t>(2'000'000 - zone_points) + 1;
  PhotoLine planned;
  planned.waypoints.resize(needed);
  p.heading_mode = "fixed";
  p.zones = "[" + zone_json("\"big\"", side, R"(, "grid_pattern": "oblique5", "gimbal_pitch": -60)") + "]";
  run = run_zones(p, {std::move(planned)});
  EXPECT_EQ(run.warnings, std::vector<std::string>{
                              "Zone 'big' skipped: Too many photos for this area - raise the altitude or lower the overlap."});
  // The line planned earlier is still the only one: the refused zone left nothing behind.
  EXPECT_EQ(run.lines.size(), 1u);
}

// ---------------------------------------------------------------------------
// Independent checks with shapely: coverage of a nadir single grid and the
// minimum-width course.

std::vector<GroundPoint> random_outline(std::mt19937& rng, bool concave) {
  std::uniform_real_distribution<double> radius(concave ? 220 : 120, concave ? 320 : 220);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::uniform_int_distribution<int> count(5, 11);
  const int n = count(rng);
  std::vector<GroundPoint> points;
  for (int i = 0; i < n; ++i) {
    // The angle moves by at most a fifth of a step, so the corners keep their order round the
    // centre and the outline does not cross itself.
    const double angle = (i + 0.5 + jitter(rng)) * 2 * std::numbers::pi / n;
    double r = radius(rng);
    // Pulling in every second corner gives the outline deep notches.
    if (concave && i % 2 == 1) r *= 0.55;
    // Replaces the radius drawn above, which still uses up a random number, and pushes every third
    // corner out by 30 %.
    if (!concave) r = 180 * (1 + jitter(rng)) * (i % 3 == 0 ? 1.3 : 1.0);
    points.push_back({r * std::cos(angle) * 1.4, r * std::sin(angle)});
  }
  return points;
}

TEST(GridCoverageOracle, NadirSingleGridCoversOutline) {
  std::mt19937 rng(20261214);
  JsonValue cases = JsonValue::list();
  for (int i = 0; i < 24; ++i) {
    const bool concave = i % 2 == 1;
    const std::vector<GroundPoint> outline = random_outline(rng, concave);
    Params p = worked_params();
    // The remainders by 2, 3 and 4 mix shape, overlaps and height, from 60 to 90 m, over the 24
    // outlines.
    p.front_overlap = i % 3 == 0 ? 75 : 80;
    p.side_overlap = i % 4 == 0 ? 60 : 70;
    p.altitude = 60 + 10 * (i % 4);
    const Generated g = generate(outline, p);
    ASSERT_TRUE(g.result.has_value());
    JsonValue item = JsonValue::object();
    JsonValue ring = JsonValue::list(), photos = JsonValue::list();
    for (const GroundPoint& q : outline) ring.items.push_back(JsonValue::list({JsonValue::num(q.x), JsonValue::num(q.y)}));
    for (const PhotoLine& line : g.result->lines)
      for (const PhotoPose& pose : line.poses)
        photos.items.push_back(JsonValue::list({JsonValue::num(pose.x), JsonValue::num(pose.y), JsonValue::num(pose.yaw)}));
    json_set_key(item, "outline", std::move(ring));
    json_set_key(item, "photos", std::move(photos));
    json_set_key(item, "across", JsonValue::num(g.footprint.footprint_across));
    json_set_key(item, "along", JsonValue::num(g.footprint.footprint_along));
    json_set_key(item, "front", JsonValue::num(p.front_overlap));
    json_set_key(item, "side", JsonValue::num(p.side_overlap));
    json_set_key(item, "line_spacing", JsonValue::num(g.footprint.line_spacing));
    json_set_key(item, "photo_spacing", JsonValue::num(g.footprint.photo_spacing));
    // With no margin set, the lines run half a footprint past the outline, and the script is told
    // that same distance.
    json_set_key(item, "margin", JsonValue::num(g.footprint.footprint_along / 2));
    json_set_key(item, "course", JsonValue::num(g.result->course));
    cases.items.push_back(std::move(item));
  }
  // All outlines go to the script in a single call, and the answers are matched to them by
  // position, so the counts must agree before the loop.
  const qvtest::CommandResult r = qvtest::run_oracle("grid_coverage.py", {}, to_json_compact(cases));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const JsonValue out = parse_json(r.out).value();
  ASSERT_EQ(out.items.size(), cases.items.size());
  for (std::size_t i = 0; i < out.items.size(); ++i) {
    const JsonValue& c = out.items[i];
    SCOPED_TRACE("outline " + std::to_string(i));
    // Guards against an empty check: without sample points the coverage would have been tested
    // nowhere.
    EXPECT_GT(c.find("samples")->number, 100);
    EXPECT_GE(c.find("min_cover")->number, c.find("required")->number);
    EXPECT_EQ(c.find("outside")->number, 0);
    // The course may be half a degree off the true narrowest one. Turning by that angle widens the
    // field by at most its diameter times the sine: for 500 m, about 4.4 m.
    EXPECT_LE(c.find("width_at_course")->number - c.find("true_min_width")->number,
              c.find("diameter")->number * std::sin(0.5 * kDegToRad) + 1e-6);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// End to end through plan assembly

namespace {

// The test driver: {"polygon": [[lat, lon], ...], "takeoff": [lat, lon] or
// null, "params": {...}} planned by plan_area_grid.
std::expected<Plan, std::string> plan_grid_request(const std::string& text, Params* params_out = nullptr) {
  auto request = parse_json(text);
  if (!request) return std::unexpected("bad request JSON: " + request.error());
  auto params = params_from_json(request->find("params"));
  if (!params) return std::unexpected(params.error());
  std::vector<LatLon> outline;
  if (const JsonValue* polygon = request->find("polygon")) {
    auto points = parse_polygon_json(*polygon);
    if (!points) return std::unexpected(points.error());
    outline = std::move(*points);
  }
  TakeoffPoint takeoff;
  if (const JsonValue* t = request->find("takeoff"); t != nullptr && t->is_list())
    takeoff = {true, t->items.at(0).number, t->items.at(1).number};
  // Unlike draft_from_request this goes on through assembly, so the result has its missions and
  // full statistics. The parameters are copied out afterwards for the same reason as there.
  auto plan = plan_area_grid(outline, *params, takeoff);
  if (params_out != nullptr) *params_out = *params;
  return plan;
}

TEST(AreaGridEndToEnd, FixtureRequest) {
  const std::string text = qvtest::read_file(qvtest::source_path("tests/data/area_grid_request.json"));
  Params caller;
  // The request is planned twice: the draft keeps the lines before they are cut into missions, and
  // the finished plan is compared with them.
  const auto draft = draft_from_request(text);
  const auto plan = plan_grid_request(text, &caller);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(caller.capture_mode, "distance");  // side looks turned timed capture into distance

  // Statistics: the planner's keys, assembly's, then the side-look and
  // interval keys last.
  const std::vector<std::string> keys = stats_keys_of(*plan);
  const std::vector<std::string> head = {"area_ha", "altitude_m", "gsd_cm", "footprint_m", "line_spacing_m",
                                         "photo_spacing_m", "course_deg", "max_speed_blur_ms", "lines",
                                         "pattern", "zones", "wind_factor", "wind_bad", "photos"};
  const std::vector<std::string> tail = {"side_photos", "side_every", "side_gsd_cm", "side_pitch",
                                         "side_reach_m", "photo_interval_s", "shutter_for_speed"};
  // Strictly more keys than both lists together, so the two ranges cannot overlap; what assembly
  // puts between them is left open.
  ASSERT_GT(keys.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(keys.end() - tail.size(), keys.end()), tail);
  // The outline's area is that of two rectangles, 67,200 + 39,600 square metres, or 10.68 ha.
  EXPECT_NEAR(plan->stats.find("area_ha")->number, (420 * 160 + 180 * 220) / 10000.0, 1e-3);
  EXPECT_EQ(plan->stats.find("zones")->number, 1);

  // Every side photo of the lines is counted once in the finished missions.
  std::int64_t side_photos = 0;
  // Lines without side looks have no count, which is different from a count of zero; value_or lets
  // them add nothing.
  for (const PhotoLine& line : draft->lines) side_photos += line.side_photos.value_or(0);
  EXPECT_GT(side_photos, 0);
  EXPECT_EQ(plan->stats.find("side_photos")->number, static_cast<double>(side_photos));
  ASSERT_TRUE(plan->footprint.side_look.has_value());
  EXPECT_EQ(plan->stats.find("side_pitch")->number, -30);
  // The ground distance of a look 30 degrees below the horizon from 70 m is 70 / tan(30) = 121 m.
  EXPECT_NEAR(plan->stats.find("side_reach_m")->number, 70 / std::tan(30 * kDegToRad), 1e-9);
  EXPECT_NEAR(plan->stats.find("photo_interval_s")->number,
              plan->footprint.photo_spacing / draft->capture_speed, 1e-12);

  // The planner's warnings open the list unchanged; the side-look notes end it.
  ASSERT_GE(plan->warnings.size(), draft->plan.warnings.size());
  EXPECT_EQ(std::vector<std::string>(plan->warnings.begin(),
                                     plan->warnings.begin() + draft->plan.warnings.size()),
            draft->plan.warnings);
  const SideLookConfig& side = *plan->footprint.side_look;
  // The closing note speaks of "every N photo points", which fits only when N is above one, so the
  // fixture must give such a spacing.
  ASSERT_GT(side.side_every, 1);
  EXPECT_EQ(plan->warnings.back(), "Side shots every " + std::to_string(side.side_every) +
                                       " photo points (side images cover " +
                                       format_fixed(side.side_spacing, 1) + " m along the track).");
  EXPECT_EQ(plan->warnings[plan->warnings.size() - 2],
            "Side shots look " + format_fixed(*side.reach, 0) + " m sideways - far beyond the " +
                format_fixed(plan->footprint.line_spacing, 0) + " m line spacing; consider a steeper side pitch.");

  // The missions hold every photo of the lines, zone lines included.
  std::size_t planned = 0;
  for (const PhotoLine& line : draft->lines) planned += line.poses.size();
  std::size_t flown = 0;
  for (const Mission& mission : plan->missions) flown += mission.poses.size();
  // Cutting the lines into missions may neither lose a photo nor take one twice.
  EXPECT_EQ(flown, planned);
  EXPECT_EQ(plan->stats.find("photos")->number, static_cast<double>(planned));
  EXPECT_GT(plan->missions.size(), 1u);  // 60 waypoints per mission at most
}

TEST(AreaGridEndToEnd, ShutterForSpeedAndSideLookWarnings) {
  // Stop and shoot at the 10 m/s transit speed, 0.5 px blur, 2.133 cm/px.
  const auto plan = plan_grid_request(request(kField, R"({"capture_mode": "stop"})"));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Half a pixel is 1.07 cm, and at 10 m/s that takes 1/938 s. The next faster common shutter is
  // 1/1000 s.
  EXPECT_EQ(plan->stats.find("shutter_for_speed")->text, "1/1000 s");  // 1/938 s needed
  EXPECT_EQ(plan->stats.find("side_photos"), nullptr);
  EXPECT_EQ(stats_keys_of(*plan).back(), "shutter_for_speed");

  struct Case { const char* params; std::vector<std::string> side_warnings; };
  const Case cases[] = {
      {R"({"side_shots": true, "side_pitch": -3, "side_every": 4})",
       {"Side pitch -3\xC2\xB0 looks (nearly) at the horizon: the image contains sky and far ground; GSD "
        "shown is for a 250 m subject distance at most. Best for facades/cliffs at the edge of the area."}},
      {R"({"side_shots": true, "side_pitch": -60, "side_every": 2})", {}},
  };
  for (const Case& c : cases) {
    // At -3 degrees there is no ground reach, so the statistic is 0 and the horizon warning
    // appears. At -60 the reach is 80 / tan(60) = 46 m, too close to the 34 m line spacing for a
    // warning.
    const auto side = plan_grid_request(request(kField, c.params));
    ASSERT_TRUE(side.has_value());
    std::vector<std::string> found;
    for (const std::string& w : side->warnings)
      if (starts_with(w, "Side pitch") || starts_with(w, "Side shots")) found.push_back(w);
    EXPECT_EQ(found, c.side_warnings) << c.params;
    EXPECT_EQ(side->stats.find("side_reach_m")->number,
              std::string(c.params).find("-3,") != std::string::npos ? 0 : 80 / std::tan(60 * kDegToRad));
  }
  // The refusal from the drafting step must come through plan_area_grid with its text unchanged.
  EXPECT_EQ(plan_grid_request(request({kField[0], kField[1]}, "{}")).error(),
            "Draw an area with at least 3 points.");
}

}  // namespace
