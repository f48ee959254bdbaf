/*
 * Checks the orbit and facade planners, from the rules they share up to assembled plans. A typical
 * test takes default settings, changes a few fields and calls a prepare function, then compares
 * statistics, photo positions, warnings and error texts with fixed values or with geometry
 * recomputed in the test. Some tests go through the plan functions instead, which add missions,
 * groups and totals to the planner's result. Positions are metres on a local plane with x east and
 * y north, so a compass bearing is atan2(x, y), with x first.
 */
#include "orbit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "export.h"
#include "json.h"
#include "stats_keys.h"
#include "util.h"

#include "support/fixtures.h"

namespace {

// Serves as a bad input value and, in some case tables, as the mark for "not checked". NaN is
// unequal even to itself, so those tables have to be read with std::isnan and not with a
// comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLat = 47.3769;
constexpr double kLon = 8.5417;

// The reference has to name the same object on every call: DefaultObject compares its address with
// the camera pointer kept in the plan's footprint.
const CameraSpec& main_camera() { return find_camera("hasselblad"); }

// With the cap on, its lines come before the rings. Tests that read lines.front() as the top ring,
// or that expect six lines for six rings, depend on starting from these settings.
Params orbit_params() {
  Params p = default_params();
  p.orbit_top_cap = false;  // the ring tests leave the roof out
  return p;
}

using qvtest::stat;
using qvtest::stat_keys;

// A point `east_m` east and `north_m` north of (lat, lon) on the local plane.
LatLon offset_ll(double lat, double lon, double east_m, double north_m) {
  // The plane is centred on the given point. For an orbit that point is the POI, so an offset of
  // (100, -100) comes back as the same metres in the plan's takeoff point.
  return to_lat_lon(make_local_origin(lat, lon), east_m, north_m);
}

// Adds up poses and not waypoints, because a continuous ring ends on a waypoint without a photo.
// The sum also holds when a small waypoint limit splits a ring over several lines: six rings of 37
// photos give 222 either way.
std::size_t photo_count(const std::vector<PhotoLine>& lines) {
  std::size_t n = 0;
  for (const PhotoLine& line : lines) n += line.poses.size();
  return n;
}

// ---------------------------------------------------------------------------
// Shared planner rules

TEST(PlannerRules, StopTimePerPhoto) {
  // The expected time is the longer of the hover and the padded photo interval, plus 0.8 s.
  // Padding is the base interval times 1.15 plus 0.1 s, so 0.7 s becomes 0.905 s and loses to a 1
  // s hover: 1.8 s in all. A long exposure sets the base to the exposure plus 0.3 s, and RAW sets
  // it to 2 s, which gives 2.4 + 0.8 = 3.2 s.
  struct Case {
    double shutter_denom, hover, min_interval;
    const char* format;
    double seconds;
  };
  const Case cases[] = {
      {1000, 1, 0.7, "jpeg", 1.8},                        // max(0.905, 1) + 0.8
      {1, 1, 0.7, "jpeg", (1 + 0.3) * 1.15 + 0.1 + 0.8},  // 2.395: one-second exposure
      {1000, 1, 0.7, "raw", 2 * 1.15 + 0.1 + 0.8},        // the RAW minimum of 2 s
      {1000, 1, 0.7, "jpeg_raw", 2 * 1.15 + 0.1 + 0.8},
      {1000, 1, 0.7, "RAW", 1.8},                          // exact words only
      {1000, 3, 0.7, "jpeg", 3.8},                         // a long hover wins
      {0, 1, 0.7, "jpeg", (20 + 0.3) * 1.15 + 0.1 + 0.8},  // below 1/0.05 counts as 20 s
      {kNaN, 1, 0.7, "jpeg", (20 + 0.3) * 1.15 + 0.1 + 0.8},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.shutter_denom = c.shutter_denom;
    p.hover_time = c.hover;
    p.min_photo_interval = c.min_interval;
    p.photo_format = c.format;
    EXPECT_NEAR(stop_time_per_photo(p, main_camera()), c.seconds, 1e-12)
        << c.shutter_denom << " " << c.format;
  }
}

TEST(PlannerRules, CameraValuesSpeedAndCounts) {
  const CameraSpec& camera = main_camera();
  EXPECT_NEAR(horizontal_fov_deg(camera), 70.28, 0.01);
  EXPECT_NEAR(vertical_fov_deg(camera), 55.75, 0.01);
  // The frame size is the distance times the sensor side over the focal length. For the long side
  // that is 10 × 17.3 / 12.29 = 14.076 m.
  const SubjectFrame frame = frame_at_distance(camera, 10.0);
  EXPECT_NEAR(frame.width_m, 14.076, 0.001);
  EXPECT_NEAR(frame.height_m, 10.578, 0.001);
  EXPECT_NEAR(frame.gsd_m * 100.0, 0.2666, 0.0001);

  struct SpeedCase {
    double speed, max_speed, fallback, result;
  };
  // Zero, negative and NaN speeds ask for the fallback. The result is cut to the maximum and then
  // raised to at least 1 m/s, so the floor wins when the two conflict: a maximum of 0.5 still
  // gives 1.
  const SpeedCase speeds[] = {
      {0, 15, 2, 2},   {0, 15, 1.5, 1.5}, {7, 15, 2, 7},    {20, 15, 2, 15},
      {0.3, 15, 2, 1}, {-4, 15, 2, 2},    {kNaN, 15, 2, 2}, {0, 0.5, 2, 1},
  };
  for (const SpeedCase& c : speeds) {
    Params p = default_params();
    p.speed = c.speed;
    p.max_speed = c.max_speed;
    EXPECT_EQ(planner_speed(p, c.fallback), c.result) << c.speed << " " << c.max_speed;
  }

  // The upper limit stays below 100 because photo spacing is the uncovered share of the frame: at
  // 95 % a twentieth is left, while at 100 % the spacing would be zero and the photo count
  // unbounded.
  EXPECT_EQ(clamp_overlap(120), 95);
  EXPECT_EQ(clamp_overlap(-5), 0);
  EXPECT_EQ(count_with_ends(4), 5);
  // Four gaps need five photos, one at each end. At the largest 64-bit value the added one would
  // overflow, which is undefined for signed integers, so the count has to stay where it is.
  EXPECT_EQ(count_with_ends(std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());

  const LocalOrigin origin = make_local_origin(kLat, kLon);
  EXPECT_FALSE(takeoff_in_plane(origin, TakeoffPoint{}).has_value());
  // The flag in the first field says whether the point is set. A default TakeoffPoint is unset and
  // yields no plane position, which differs from a takeoff at (0, 0).
  const std::optional<GroundPoint> home =
      takeoff_in_plane(origin, TakeoffPoint{true, kLat + 0.001, kLon});
  ASSERT_TRUE(home.has_value());
  EXPECT_NEAR(home->x, 0.0, 1e-9);
  // On the local plane a latitude difference becomes metres as radians times the earth's radius,
  // so 0.001 degrees is about 111 m north.
  EXPECT_NEAR(home->y, 0.001 * kDegToRad * kEarthRadiusM, 1e-6);
}

// ---------------------------------------------------------------------------
// Continuous-capture speed check

struct CaptureCase {
  const char* what;
  const char* obj_capture;
  double speed;
  double shutter_denom;
  const char* format;
  // A list of words separated by commas. When it contains "speed", the check lowers a speed that
  // is too fast; with an empty list the speed stays as asked and the warnings alone report it.
  const char* autofix;
  // Metres on the surface for each pixel. The motion-blur limit is half a pixel per exposure: 0.5
  // × 0.004 m × 1000 per second = 2.0 m/s.
  double gsd_m;
  // Metres between photos. Divided by the padded interval this gives the second speed limit, 4 /
  // 0.905 = 4.42 m/s; an automatic speed takes the lower of the two limits.
  double spacing_m;
  bool continuous;
  double result;
  // Warnings the check has to add, in this order. They are the same whether or not the fix is
  // armed, so the user still learns why the speed changed.
  std::vector<std::string> texts;
};

// The later cases work out as follows. Crawl: 0.5 m / 0.905 s = 0.55 m/s, printed as 0.6 and
// raised to 1. RAW: 4.8 m / 2.4 s = 2.0 m/s. Other formats: 4.8 / 0.905 = 5.3 m/s, so the blur
// limit of 5.0 decides. A one-second exposure: the interval is 1.3 × 1.15 + 0.1 = 1.595 s and
// 4.785 / 1.595 = 3.0 m/s.
TEST(CaptureSpeedCheck, LimitsTextsAndFix) {
  const std::string fix = " \u27E8fix:speed\u27E9";
  // Defaults: 1/1000 s, 0.5 px blur, JPEG: base interval 0.7 s, padded 0.905 s.
  const CaptureCase cases[] = {
      {"stop and shoot, automatic speed", "stop", 0, 1000, "jpeg", "", 0.004, 4, false, 4, {}},
      {"stop and shoot, slow request floored",
       "stop",
       0.2,
       1000,
       "jpeg",
       "",
       0.004,
       4,
       false,
       0.5,
       {}},
      {"stop and shoot, any other word", "Fly", 7, 1000, "jpeg", "", 0.004, 4, false, 7, {}},
      {"automatic: the blur limit decides", "fly", 0, 1000, "jpeg", "", 0.004, 4, true, 2.0, {}},
      {"automatic: the interval decides", "fly", 0, 1000, "jpeg", "", 0.01, 4, true, 4 / 0.905, {}},
      {"too fast for both limits",
       "fly",
       6,
       1000,
       "jpeg",
       "",
       0.004,
       4,
       true,
       6,
       {"6.0 m/s exceeds the motion-blur limit 2.0 m/s at 1/1000 s (0.40 cm/px on the wall)." + fix,
        "6.0 m/s needs a photo every 0.7 s - faster than the 0.7 s camera minimum; images will be "
        "skipped." +
            fix}},
      {"armed fix lowers the speed, texts stay",
       "fly",
       6,
       1000,
       "jpeg",
       "zoom, speed",
       0.004,
       4,
       true,
       2.0,
       {"6.0 m/s exceeds the motion-blur limit 2.0 m/s at 1/1000 s (0.40 cm/px on the wall)." + fix,
        "6.0 m/s needs a photo every 0.7 s - faster than the 0.7 s camera minimum; images will be "
        "skipped." +
            fix}},
      {"crawl",
       "fly",
       0,
       1000,
       "jpeg",
       "",
       0.004,
       0.5,
       true,
       1,
       {"Continuous wall capture would crawl at 0.6 m/s - use a faster shutter (\u26A1 As fast as "
        "possible) or stop & shoot."}},
      {"RAW minimum", "fly", 0, 1000, "jpeg_raw", "", 0.01, 4.8, true, 2.0, {}},
      {"RAW minimum, raw", "fly", 0, 1000, "raw", "", 0.01, 4.8, true, 2.0, {}},
      {"other formats use JPEG", "fly", 0, 1000, "tiff", "", 0.01, 4.8, true, 5.0, {}},
      {"long exposure pads the interval", "fly", 0, 1, "jpeg", "", 10, 4.785, true, 3.0, {}},
  };
  for (const CaptureCase& c : cases) {
    Params p = default_params();
    p.obj_capture = c.obj_capture;
    p.speed = c.speed;
    p.shutter_denom = c.shutter_denom;
    p.photo_format = c.format;
    p.autofix = c.autofix;
    // The list starts with an entry of its own to show that the check appends to the caller's
    // warnings and neither clears nor reorders them.
    std::vector<std::string> warnings{"earlier"};
    const CaptureSpeed result =
        check_continuous_capture_speed(p, main_camera(), c.gsd_m, c.spacing_m, warnings, "wall");
    EXPECT_EQ(result.continuous, c.continuous) << c.what;
    EXPECT_NEAR(result.speed, c.result, 1e-9) << c.what;
    std::vector<std::string> expected{"earlier"};
    expected.insert(expected.end(), c.texts.begin(), c.texts.end());
    EXPECT_EQ(warnings, expected) << c.what;
  }
}

// The automatic stop-and-shoot speed of 4 m/s is cut to a maximum of 3. A maximum of 0.1 gives
// 0.5, so here too the floor is applied after the cap. Both calls share one warnings list, and the
// last line covers them together.
TEST(CaptureSpeedCheck, StopSpeedRespectsMaxSpeed) {
  Params p = default_params();
  p.max_speed = 3;
  std::vector<std::string> warnings;
  EXPECT_EQ(check_continuous_capture_speed(p, main_camera(), 0.004, 4, warnings, "object").speed,
            3);
  p.max_speed = 0.1;
  EXPECT_EQ(check_continuous_capture_speed(p, main_camera(), 0.004, 4, warnings, "object").speed,
            0.5);
  EXPECT_TRUE(warnings.empty());
}

// ---------------------------------------------------------------------------
// Orbit

TEST(OrbitPlanner, DefaultObject) {
  const auto prepared = prepare_orbit_mission(kLat, kLon, orbit_params(), TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const Plan& plan = prepared->plan;

  // The keys are compared as an ordered list, so a statistic that is added, dropped or moved fails
  // here even when its value is right.
  EXPECT_EQ(stat_keys(plan),
            (std::vector<std::string>{"radius_m", "surface_dist_m", "surface_gsd_cm", "rings",
                                      "photos_per_ring", "ring_detail", "angle_step", "altitude_m",
                                      "gsd_cm", "cap", "capture"}));
  EXPECT_NEAR(stat(plan, "surface_dist_m"), 15.63, 0.005);
  // The radius runs from the object's centre: 15.63 m from the surface plus half of the 20 m
  // diameter.
  EXPECT_NEAR(stat(plan, "radius_m"), 25.63, 0.005);
  EXPECT_NEAR(stat(plan, "gsd_cm"), 0.417, 0.0005);
  EXPECT_EQ(stat(plan, "surface_gsd_cm"), stat(plan, "gsd_cm"));
  EXPECT_EQ(stat(plan, "rings"), 6);
  EXPECT_EQ(stat(plan, "photos_per_ring"), 37);
  // The step is the full circle over the whole number of photos, about 9.73 degrees, so that the
  // last gap is as wide as the others.
  EXPECT_NEAR(stat(plan, "angle_step"), 360.0 / 37, 1e-12);
  EXPECT_NEAR(stat(plan, "altitude_m"), 26.25, 0.005);
  EXPECT_EQ(plan.stats.find("cap")->kind, JsonKind::Flag);
  EXPECT_FALSE(plan.stats.find("cap")->flag);
  EXPECT_EQ(plan.stats.find("capture")->text, "stop");
  // Heights 4.25 m apart from the top down; negative zero pitches write as 0.
  EXPECT_EQ(to_json_compact(*plan.stats.find("ring_detail")),
            "[[26.3,-30.6],[22,-17.7],[17.8,-2.8],[13.5,0],[9.3,0],[5,0]]");

  EXPECT_EQ(plan.mission_type, "orbit");
  EXPECT_EQ(plan.warnings, (std::vector<std::string>{
                               "Object base assumed at takeoff height - take off at the object's "
                               "ground level."}));
  ASSERT_TRUE(plan.poi_ll && plan.subject_ll);
  EXPECT_EQ(plan.poi_ll->lat, kLat);
  EXPECT_EQ(plan.subject_ll->lon, kLon);
  EXPECT_EQ(plan.lat0, kLat);
  EXPECT_EQ(plan.lon0, kLon);
  EXPECT_FALSE(plan.takeoff.has_value());
  EXPECT_FALSE(plan.takeoff_ll.has_value());
  ASSERT_TRUE(plan.poi.has_value());
  // The comparison stops just after the start of the next key, so the value that follows is left
  // open.
  EXPECT_EQ(to_json_compact(*plan.poi).substr(0, 29), "{\"x\":0,\"y\":0,\"d\":20,\"h\":20,\"r");
  EXPECT_EQ(plan.footprint.camera, &main_camera());
  EXPECT_NEAR(plan.footprint.altitude, 26.25, 0.005);
  // Photo spacing is the arc between two photos on the flight circle: 9.73 degrees in radians
  // times 25.63 m, about 4.35 m.
  EXPECT_NEAR(plan.footprint.photo_spacing, 360.0 / 37 * kDegToRad * 25.6289, 1e-3);
  EXPECT_FALSE(plan.footprint.side_look.has_value());
  EXPECT_EQ(plan.footprint.line_spacing, 0);

  // Stop and shoot: one line per ring, 37 photos each, top ring first.
  ASSERT_EQ(prepared->lines.size(), 6u);
  for (const PhotoLine& line : prepared->lines) {
    EXPECT_EQ(line.group_id, "rings");
    EXPECT_EQ(line.label, "Rings \u00B7 6 \u00D7 around the POI");
    EXPECT_EQ(line.waypoints.size(), 37u);
    EXPECT_FALSE(line.follows_direction);
  }
  EXPECT_NEAR(prepared->lines.front().waypoints.front().z, 26.25, 0.005);
  EXPECT_EQ(prepared->lines.back().waypoints.front().z, 5.0);
  EXPECT_TRUE(std::signbit(prepared->lines.back().waypoints.front().pitch));  // the file keeps -0.0
  EXPECT_EQ(prepared->speed, 4.0);
}

// Every ring: n photos at the radius, evenly spaced by 360/n, each facing the
// centre, headings in (-180, 180]. Seeded random settings.
TEST(OrbitPlanner, RingsAreEvenAndFaceTheCentre) {
  // The fixed seed makes a failing round repeatable. The order of the draws below matters as well:
  // adding or removing one shifts every later setting.
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 40; ++round) {
    Params p = orbit_params();
    p.obj_height = 5 + 60 * unit(rng);
    p.obj_diameter = 2 + 50 * unit(rng);
    // An orbit distance of 0 and a start of -1 leave the choice to the planner, so about half of
    // the rounds take the automatic path for each.
    p.orbit_distance = unit(rng) < 0.5 ? 0.0 : 6 + 30 * unit(rng);
    p.orbit_start = unit(rng) < 0.5 ? -1.0 : 359 * unit(rng);
    p.orbit_direction = unit(rng) < 0.5 ? "cw" : "ccw";
    p.obj_capture = unit(rng) < 0.5 ? "stop" : "fly";
    // A limit of 10 cuts the rings into several lines. That is why the checks below join all poses
    // first and then count off n for each ring, and do not take a line for a ring.
    p.max_waypoints = unit(rng) < 0.3 ? 10 : 200;
    p.front_overlap = 50 + 45 * unit(rng);
    TakeoffPoint takeoff;
    if (unit(rng) < 0.5) {
      const LatLon home = offset_ll(kLat, kLon, 200 * unit(rng) - 100, 200 * unit(rng) - 100);
      takeoff = {true, home.lat, home.lon};
    }
    const auto prepared = prepare_orbit_mission(kLat, kLon, p, takeoff);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const Plan& plan = prepared->plan;
    const auto n = static_cast<std::size_t>(stat(plan, "photos_per_ring"));
    const double radius = stat(plan, "radius_m");
    const double step = 360.0 / static_cast<double>(n);
    ASSERT_EQ(photo_count(prepared->lines), n * static_cast<std::size_t>(stat(plan, "rings")));

    // Poses in flight order, ring by ring.
    std::vector<PhotoPose> poses;
    for (const PhotoLine& line : prepared->lines)
      poses.insert(poses.end(), line.poses.begin(), line.poses.end());
    for (std::size_t ring = 0; ring * n < poses.size(); ++ring) {
      // Rings may start at different bearings, so each one is measured from its own first photo.
      const double bearing0 = std::atan2(poses[ring * n].x, poses[ring * n].y) * kRadToDeg;
      for (std::size_t j = 0; j < n; ++j) {
        const PhotoPose& pose = poses[ring * n + j];
        EXPECT_NEAR(std::hypot(pose.x, pose.y), radius, 1e-9);
        EXPECT_EQ(pose.z, poses[ring * n].z);
        const double bearing = std::atan2(pose.x, pose.y) * kRadToDeg;
        const double sign = p.orbit_direction == "cw" ? 1.0 : -1.0;
        // Bearings jump at ±180, so the difference is wrapped before it is compared. Clockwise
        // from 175 degrees with a step of 9.73, the next photo reads -175.27; the raw difference
        // less the step is -360, which wraps to 0.
        EXPECT_NEAR(wrap180(bearing - bearing0 - sign * static_cast<double>(j) * step), 0.0, 1e-7);
        // Facing the centre: the heading is the bearing from the photo to the POI.
        EXPECT_NEAR(wrap180(pose.yaw - std::atan2(-pose.x, -pose.y) * kRadToDeg), 0.0, 1e-7);
        // The two ends are checked separately because the range is half open: due south has to be
        // written as 180 and never as -180.
        EXPECT_GT(pose.yaw, -180.0);
        EXPECT_LE(pose.yaw, 180.0);
      }
    }
  }
}

TEST(OrbitPlanner, StartBearingTakeoffAndDirection) {
  // Automatic start without a takeoff point: due north, clockwise.
  Params p = orbit_params();
  // Reads the bearings of the first photos flown on the top ring. It indexes the first line
  // directly, so the count must not exceed that line's photos.
  auto first_ring_bearings = [](const PreparedPlan& prepared, std::size_t count) {
    std::vector<double> bearings;
    for (std::size_t j = 0; j < count; ++j) {
      const PhotoPose& pose = prepared.lines.front().poses[j];
      bearings.push_back(std::atan2(pose.x, pose.y) * kRadToDeg);
    }
    return bearings;
  };
  auto plain = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(plain.has_value());
  const double step = 360.0 / 37;
  EXPECT_NEAR(first_ring_bearings(*plain, 2)[0], 0.0, 1e-9);
  EXPECT_NEAR(first_ring_bearings(*plain, 2)[1], step, 1e-9);
  // The second ring is shifted by half a step; it starts nearest the end of the first.
  const PhotoPose& first_last = plain->lines[0].poses.back();
  const PhotoPose& second_first = plain->lines[1].poses.front();
  const double second_bearing = std::atan2(second_first.x, second_first.y) * kRadToDeg;
  // std::remainder gives the signed distance to the nearest multiple of the step. A result of 0
  // therefore means the photo lies on the shifted grid, whichever photo the ring starts with.
  EXPECT_NEAR(std::remainder(second_bearing - step / 2.0, step), 0.0, 1e-9);
  // The first ring ends one step before north, at -9.73 degrees. The shifted grid has photos at
  // -4.86 and -14.59, both half a step away, so the bound is met exactly and needs the small
  // tolerance.
  EXPECT_LE(std::fabs(wrap180(second_bearing - std::atan2(first_last.x, first_last.y) * kRadToDeg)),
            step / 2.0 + 1e-9);

  p.orbit_direction = "ccw";
  auto ccw = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(ccw.has_value());
  EXPECT_NEAR(first_ring_bearings(*ccw, 2)[1], -step, 1e-9);

  // orbit_start sets the angles, the takeoff point picks the first photo.
  p.orbit_direction = "cw";
  p.orbit_start = 5;
  const LatLon home = offset_ll(kLat, kLon, 100, -100);  // south-east, bearing 135
  auto from_home = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{true, home.lat, home.lon});
  ASSERT_TRUE(from_home.has_value());
  // With a grid at 5 + k × 9.73 degrees, the photos around the takeoff bearing of 135 are at
  // 131.49 and 141.22. The first is nearer, 3.51 degrees off and within half a step of 4.86.
  const double first = first_ring_bearings(*from_home, 1)[0];
  EXPECT_NEAR(std::remainder(first - 5.0, step), 0.0, 1e-9);  // still on the orbit_start grid
  EXPECT_LE(std::fabs(wrap180(first - 135.0)), step / 2.0);   // nearest the takeoff point
  ASSERT_TRUE(from_home->plan.takeoff.has_value());
  EXPECT_NEAR(from_home->plan.takeoff->x, 100.0, 1e-6);
  EXPECT_NEAR(from_home->plan.takeoff->y, -100.0, 1e-6);
  ASSERT_TRUE(from_home->plan.takeoff_ll.has_value());
  EXPECT_EQ(from_home->plan.takeoff_ll->lat, home.lat);

  // Without orbit_start the takeoff's bearing is the start bearing itself.
  p.orbit_start = -1;
  auto automatic = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{true, home.lat, home.lon});
  ASSERT_TRUE(automatic.has_value());
  // With an automatic start the whole grid turns to the takeoff point, so the first photo is at
  // 135 degrees itself and not merely at the nearest grid angle.
  EXPECT_NEAR(first_ring_bearings(*automatic, 1)[0], 135.0, 1e-6);
}

TEST(OrbitPlanner, ContinuousRingsCloseWithoutAPhoto) {
  Params p = orbit_params();
  p.obj_capture = "fly";
  const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->plan.stats.find("capture")->text, "continuous");
  ASSERT_EQ(prepared->lines.size(), 6u);
  for (const PhotoLine& line : prepared->lines) {
    // A continuous ring has 37 photo points and one more waypoint that closes the circle. The
    // poses stay at 37, as the closing point must not photograph the first position twice.
    ASSERT_EQ(line.waypoints.size(), 38u);
    EXPECT_EQ(line.poses.size(), 37u);
    const Waypoint& first = line.waypoints.front();
    const Waypoint& last = line.waypoints.back();
    EXPECT_FALSE(last.photo);
    EXPECT_TRUE(line.waypoints[36].photo);
    // Compared exactly and not within a tolerance: the closing point has to repeat the first one's
    // position and heading, or the ring would end in a small kink or gap.
    EXPECT_EQ(last.x, first.x);
    EXPECT_EQ(last.y, first.y);
    EXPECT_EQ(last.heading, first.heading);
    EXPECT_TRUE(first.flown_through);
  }
  // With a small waypoint limit the ring is cut into path pieces; the
  // closing point is still flown last and not photographed.
  p.max_waypoints = 10;
  const auto cut = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(cut.has_value());
  // Cutting a ring into pieces must neither lose a photo nor repeat one where two pieces meet, so
  // the total is still 222.
  EXPECT_EQ(photo_count(cut->lines), 6u * 37u);
  EXPECT_FALSE(cut->lines.back().waypoints.back().photo);
}

TEST(OrbitPlanner, DistanceHeightsAndCounts) {
  struct Case {
    const char* what;
    // Zero leaves the distance and the upper ring height to the planner, just as zero orbit_rings
    // leaves it the count. A ring_min above ring_max is lowered to it, so all rings share one
    // height.
    double obj_diameter, orbit_distance, ring_min, ring_max, max_step;
    std::int64_t orbit_rings;
    double surface_dist;
    std::vector<double> heights;  // empty: not checked
    double photos_per_ring;       // NaN: not checked
  };
  // The last three rows turn the angle step into a count: 360 / 12 = 30, 360 / 2 = 180 and 360 /
  // 1.5 = 240. The floor of 2 degrees gives way when the largest allowed step is smaller still.
  const Case cases[] = {
      {"small object: the automatic distance is at least 8 m", 1, 0, 0, 0, 12, 0, 8, {}, kNaN},
      {"ring_min_height above the top: one ring there", 20, 0, 40, 30, 12, 0, kNaN, {30}, kNaN},
      {"a set count stacks at one height", 20, 0, 40, 30, 12, 3, kNaN, {30, 30, 30}, kNaN},
      {"one ring half-way", 20, 0, 10, 30, 12, 1, kNaN, {20}, kNaN},
      {"two rings: top and bottom", 20, 0, 10, 30, 12, 2, kNaN, {30, 10}, kNaN},
      {"wide footprint: the largest step wins", 20, 60, 0, 0, 12, 0, 60, {}, 30},
      {"narrow step is raised to 2 degrees", 150, 8, 0, 0, 12, 0, 8, {}, 180},
      {"unless the largest step is smaller", 150, 8, 0, 0, 1.5, 0, 8, {}, 240},
  };
  for (const Case& c : cases) {
    Params p = orbit_params();
    p.obj_diameter = c.obj_diameter;
    p.orbit_distance = c.orbit_distance;
    p.ring_min_height = c.ring_min;
    p.ring_max_height = c.ring_max;
    p.orbit_max_step = c.max_step;
    p.orbit_rings = c.orbit_rings;
    // At 8 m even the long side of the frame covers only 11.3 m, so 95 % overlap leaves about 0.56
    // m between photos. Along a wall 75 m from the centre that is under half a degree, well below
    // the 2 degree floor these rows test.
    if (c.obj_diameter == 150) p.front_overlap = 95;
    const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value()) << c.what;
    if (!std::isnan(c.surface_dist)) {
      EXPECT_EQ(stat(prepared->plan, "surface_dist_m"), c.surface_dist) << c.what;
    }
    if (!c.heights.empty()) {
      std::vector<double> heights;
      // The first item of each pair is the ring's height; the pitch beside it is not compared
      // here.
      for (const JsonValue& ring : prepared->plan.stats.find("ring_detail")->items)
        heights.push_back(ring.items[0].number);
      EXPECT_EQ(heights, c.heights) << c.what;
    }
    if (!std::isnan(c.photos_per_ring)) {
      EXPECT_EQ(stat(prepared->plan, "photos_per_ring"), c.photos_per_ring) << c.what;
    }
    // No close-distance note for an automatic distance.
    EXPECT_EQ(prepared->plan.warnings.front().rfind("Only ", 0), std::string::npos) << c.what;
  }
}

TEST(OrbitPlanner, NotesInOrder) {
  Params p = orbit_params();
  p.camera = "tele70";    // a lens note from the camera lookup
  p.orbit_distance = 5;   // close
  p.max_agl = 20;         // the automatic top of 25 m is capped
  p.ring_min_height = 3;  // lowest ring below 5 m
  p.obj_capture = "fly";
  p.speed = 9;  // too fast for the interval
  p.terrain_follow = true;
  const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value());
  const std::vector<std::string>& w = prepared->plan.warnings;
  // Asserted and not just expected, because the lines below index the list and would read past its
  // end if a note were missing.
  ASSERT_EQ(w.size(), 7u);
  EXPECT_NE(w[0].find("Medium Tele selected"), std::string::npos) << w[0];
  EXPECT_EQ(w[1], "Only 5 m from the object - waypoint missions don't reliably avoid obstacles.");
  EXPECT_EQ(w[2], "Top ring 25 m exceeds max 20 m - capped.");
  EXPECT_EQ(w[3].find("9.0 m/s exceeds the motion-blur limit "), 0u) << w[3];
  EXPECT_EQ(w[4].find("9.0 m/s needs a photo every "), 0u) << w[4];
  EXPECT_EQ(w[5], "Lowest ring below 5 m - watch for people, vehicles, vegetation.");
  // Terrain following changes the wording of this note but does not remove it; without it the text
  // asks for a takeoff at the object's ground level.
  EXPECT_EQ(w[6], "Object base assumed at takeoff height (terrain following corrects it).");
}

TEST(OrbitPlanner, RefusesUnboundedRequests) {
  struct Case {
    std::int64_t orbit_rings;
    double max_step;
    const char* error;
  };
  // Rings are tested first, so 501 rings with a step of 0 report the rings. The step is tested
  // before anything is divided by it, and NaN has to fail that test too. A step of 0.001 degrees
  // would mean 360,000 photos on one ring. In the last row 36,000 photos on each of 500 rings are
  // within both single limits but make 18 million together.
  const Case cases[] = {
      {501, 12, "Too many orbit rings - lower the ring count or the overlap."},
      {501, 0, "Too many orbit rings - lower the ring count or the overlap."},  // rings first
      {0, 0, "The max angle between photos must be above 0° - raise it."},
      {0, -3, "The max angle between photos must be above 0° - raise it."},
      {0, kNaN, "The max angle between photos must be above 0° - raise it."},
      {0, 0.001, "Too many photos per orbit ring - raise the max angle between photos."},
      // 21 rings of 100,000 photos pass each limit on its own but not the plan's.
      {21, 360.0 / 100000,
       "Too many photos for this orbit - raise the max angle between photos or lower the ring count."},
      {500, 0.01,
       "Too many photos for this orbit - raise the max angle between photos or lower the ring count."},
  };
  for (const Case& c : cases) {
    Params p = orbit_params();
    p.orbit_rings = c.orbit_rings;
    p.orbit_max_step = c.max_step;
    const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_FALSE(prepared.has_value()) << c.orbit_rings << " " << c.max_step;
    EXPECT_EQ(prepared.error(), c.error);
  }
  // The automatic ring count is held to the same limit.
  Params tall = orbit_params();
  // The height limit is raised with the object; otherwise the top ring would be capped low and the
  // automatic count would stay small.
  tall.obj_height = 5000;
  tall.max_agl = 5000;
  const auto prepared = prepare_orbit_mission(kLat, kLon, tall, TakeoffPoint{});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "Too many orbit rings - lower the ring count or the overlap.");
  // One ring of exactly 100,000 photos is allowed.
  Params edge = orbit_params();
  // The step is itself a rounded quotient, so dividing 360 by it again must not turn 100,000 into
  // one photo more.
  edge.orbit_max_step = 360.0 / 100000;
  edge.orbit_rings = 1;
  EXPECT_TRUE(prepare_orbit_mission(kLat, kLon, edge, TakeoffPoint{}).has_value());
}

TEST(OrbitPlanner, EntryPointLeadsTheFirstRing) {
  const LatLon entry = offset_ll(kLat, kLon, 300, 0);  // due east
  const LatLon home = offset_ll(kLat, kLon, 0, -300);  // due south: the entry wins
  auto first_bearing = [](const PreparedPlan& prepared) {
    const PhotoPose& pose = prepared.lines.front().poses.front();
    return std::atan2(pose.x, pose.y) * kRadToDeg;
  };
  Params p = orbit_params();
  // The coordinates are written with spaces around the comma, which the planner has to accept.
  p.entry = format_float_repr(entry.lat) + " , " + format_float_repr(entry.lon);
  auto automatic = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{true, home.lat, home.lon});
  ASSERT_TRUE(automatic.has_value());
  EXPECT_NEAR(first_bearing(*automatic), 90.0, 1e-6);

  p.orbit_start = 0;  // the angles come from orbit_start, the first photo from the entry
  auto fixed = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{true, home.lat, home.lon});
  ASSERT_TRUE(fixed.has_value());
  // On the grid from north in steps of 9.73 degrees the photo nearest to due east is the one at
  // 87.57, 2.43 degrees off. The next line shows that it is still a grid angle.
  EXPECT_LE(std::fabs(wrap180(first_bearing(*fixed) - 90.0)), 360.0 / 37 / 2);
  EXPECT_NEAR(std::remainder(first_bearing(*fixed), 360.0 / 37), 0.0, 1e-9);

  p.entry = "not a point";  // ignored: the takeoff point leads
  p.orbit_start = -1;
  auto unreadable = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{true, home.lat, home.lon});
  ASSERT_TRUE(unreadable.has_value());
  // Due south can come out as 180 or as -180 depending on a tiny rounding in x, so the absolute
  // value is compared.
  EXPECT_NEAR(std::fabs(first_bearing(*unreadable)), 180.0, 1e-6);
}

TEST(OrbitPlanner, TopCapFliesFirst) {
  Params p = default_params();  // the cap is on by default
  const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const Plan& plan = prepared->plan;
  EXPECT_TRUE(plan.stats.find("cap")->flag);
  // The camera keeps the same distance from the roof as from the wall: 15.63 m above a 20 m object
  // puts the cap at about 35.63 m. The footprint uses this height, while the altitude statistic
  // stays with the rings.
  const double cap_altitude = stat(plan, "surface_dist_m") + 20.0;  // R + H, under max_agl
  EXPECT_NEAR(stat(plan, "altitude_m"), 26.25, 0.005);              // still the top ring
  EXPECT_EQ(plan.footprint.altitude, cap_altitude);

  std::size_t cap_lines = 0;
  // Counts the cap lines at the front only. If a cap line came after a ring, the total checked
  // below would still fit, but the later loop over the remaining lines would find it.
  while (cap_lines < prepared->lines.size() && prepared->lines[cap_lines].group_id == "cap")
    ++cap_lines;
  ASSERT_GT(cap_lines, 0u);
  ASSERT_EQ(prepared->lines.size(), cap_lines + 6);  // then the six rings
  const double ring_radius = stat(plan, "radius_m");
  for (std::size_t i = 0; i < cap_lines; ++i) {
    const PhotoLine& line = prepared->lines[i];
    EXPECT_EQ(line.label, "Top cap \u00B7 nadir grid");
    EXPECT_FALSE(line.follows_direction);
    for (const Waypoint& w : line.waypoints) {
      EXPECT_EQ(w.z, cap_altitude);
      EXPECT_EQ(w.pitch, -90);
      EXPECT_TRUE(w.photo);
      EXPECT_FALSE(w.flown_through);                 // stop and shoot
      EXPECT_LT(std::hypot(w.x, w.y), ring_radius);  // over the roof, inside the rings
    }
  }
  for (std::size_t i = cap_lines; i < prepared->lines.size(); ++i)
    EXPECT_EQ(prepared->lines[i].group_id, "rings");
  // The first ring starts at the photo nearest to where the cap ended.
  const Waypoint& cap_end = prepared->lines[cap_lines - 1].waypoints.back();
  const std::vector<PhotoPose>& ring = prepared->lines[cap_lines].poses;
  double nearest = std::numeric_limits<double>::infinity();
  for (const PhotoPose& pose : ring)
    nearest = std::min(nearest, std::hypot(pose.x - cap_end.x, pose.y - cap_end.y));
  // Exact equality is right here: both sides evaluate the same expression on the same photo, so
  // there is no rounding difference to allow for.
  EXPECT_EQ(std::hypot(ring.front().x - cap_end.x, ring.front().y - cap_end.y), nearest);
  // The grid's own notes are not passed on.
  EXPECT_EQ(plan.warnings.size(), 1u);

  // A cap the grid cannot lay out fails the orbit with the grid's text.
  p.obj_diameter = 1e6;
  // The diameter of 1000 km makes the roof grid fail. The orbit has to return that failure and
  // must not fall back to the rings alone.
  const auto refused = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Too many flight lines for this area - raise the altitude or lower the overlap.");
}

// Distance from a point to the object: a solid cylinder of radius r from the
// ground (z = 0) up to h, centred on the plane's origin.
double distance_to_object(double x, double y, double z, double r, double h) {
  // The horizontal and vertical gaps are each zero inside the cylinder's range and are then
  // combined. A point 13 m from the axis and 24 m up, with r = 10 and h = 20, gives gaps of 3 and
  // 4 and a distance of 5 m. Inside the object the result is 0.
  const double out = std::max(std::hypot(x, y) - r, 0.0);
  const double above = z > h ? z - h : (z < 0.0 ? -z : 0.0);
  return std::hypot(out, above);
}

// Closest approach of the straight leg a-b to the object, by walking the leg
// in steps of at most 2 cm.
double closest_approach(const Waypoint& a, const Waypoint& b, double r, double h) {
  const double length = std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
  // At least one step, so that two waypoints at the same place do not divide by zero below. Both
  // ends of the leg are sampled, and with samples 2 cm apart the result lies within 1 cm of the
  // true minimum.
  const int steps = std::max(1, static_cast<int>(std::ceil(length / 0.02)));
  double closest = std::numeric_limits<double>::infinity();
  for (int k = 0; k <= steps; ++k) {
    const double t = static_cast<double>(k) / steps;
    closest = std::min(closest, distance_to_object(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y),
                                                   a.z + t * (b.z - a.z), r, h));
  }
  return closest;
}

TEST(OrbitPlanner, NoLegPassesCloseToTheObject) {
  const double heights[] = {5, 20, 60, 135, 200};
  const double max_agls[] = {30, 60, 120, 250, 500};
  // These two counters show at the end that the chosen heights reached both outcomes. Without them
  // the test could pass even if no cap was ever flown.
  int caps_flown = 0;
  int caps_left_out = 0;
  for (const double h : heights) {
    for (const double max_agl : max_agls) {
      for (const bool cap : {true, false}) {
        // Rings as planned, and rings kept below the roof so the cap's last
        // leg has to come down past its edge.
        for (const double ring_top : {0.0, 0.5 * h})
        for (const double distance : {0.0, 6.0}) {
          Params p = default_params();
          p.orbit_distance = distance;
          p.obj_height = h;
          p.max_agl = max_agl;
          p.orbit_top_cap = cap;
          p.ring_max_height = ring_top;
          const std::string label = "h " + std::to_string(h) + " max " + std::to_string(max_agl) +
                                    " cap " + std::to_string(cap) + " top " + std::to_string(ring_top) +
                                    " distance " + std::to_string(distance);
          const auto plan = plan_orbit_mission(kLat, kLon, p, TakeoffPoint{});
          ASSERT_TRUE(plan.has_value()) << label << ": " << plan.error();
          const double surface = stat(*plan, "surface_dist_m");
          const double r = p.obj_diameter / 2.0;
          // The demanded clearance is 5 m, or half the planned distance where that is less. An
          // orbit at 6 m only has to keep 3 m, as straight legs between ring photos cut inside the
          // circle.
          const double keep = std::min(5.0, surface / 2.0);
          const bool flown = plan->stats.find("cap")->flag;
          // The cap flies at the lower of the height limit and the distance added to the object's
          // height, and needs 6 m over the roof. With h = 60 and a limit of 60 it is left out;
          // with h = 20 and a limit of 30 it is flown, as 30 ≥ 26.
          EXPECT_EQ(flown, cap && std::min(max_agl, surface + h) >= h + 6.0) << label;
          (flown ? caps_flown : caps_left_out) += cap ? 1 : 0;
          for (const Mission& m : plan->missions) {
            for (std::size_t i = 0; i < m.waypoints.size(); ++i) {
              const Waypoint& w = m.waypoints[i];
              // Nadir shots are the roof's: never lower than 6 m above it.
              if (w.pitch == -90.0) {
                // Only the cap looks straight down, so the pitch is enough to tell its waypoints
                // from those of the rings after the lines have been assembled into missions.
                EXPECT_GE(w.z, h + 6.0) << label;
              }
              if (i == 0) continue;
              EXPECT_GE(closest_approach(m.waypoints[i - 1], w, r, h), keep)
                  << label << " leg to waypoint " << i;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(caps_flown, 0);
  EXPECT_GT(caps_left_out, 0);
}

TEST(OrbitPlanner, TopCapIsLeftOutBelowSixMetresOverTheRoof) {
  struct Case {
    double height, max_agl, distance;
    const char* note;  // empty: the cap is flown
  };
  // The note names whichever setting is in the way. With a limit of 25.4 m over a 20 m object only
  // 5.4 m are left, and the height is to blame; at a distance of 5.5 m it is the distance, printed
  // rounded as 6 m. Exactly 6 m is enough in both cases.
  const Case cases[] = {
      {135, 120, 0,
       "Top cap left out: the max height of 120 m leaves less than 6 m above the 135 m object - "
       "raise the max height to photograph the roof."},
      {20, 25.4, 0,
       "Top cap left out: the max height of 25.4 m leaves less than 6 m above the 20 m object - "
       "raise the max height to photograph the roof."},
      {20, 26, 0, ""},  // exactly 6 m above the roof
      {20, 120, 5.5,
       "Top cap left out: the distance of 6 m leaves less than 6 m above the 20 m object - "
       "raise the distance to photograph the roof."},
      {20, 120, 6, ""},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.obj_height = c.height;
    p.max_agl = c.max_agl;
    p.orbit_distance = c.distance;
    const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const Plan& plan = prepared->plan;
    const bool flown = std::string(c.note).empty();
    EXPECT_EQ(plan.stats.find("cap")->flag, flown) << c.height << " " << c.max_agl;
    EXPECT_EQ(prepared->lines.front().group_id == "cap", flown) << c.height << " " << c.max_agl;
    // For a flown cap the note is an empty string, which is not found among the warnings. The
    // count below is what rules out a note with other numbers in it.
    const bool noted = std::find(plan.warnings.begin(), plan.warnings.end(), c.note) != plan.warnings.end();
    EXPECT_EQ(noted, !flown) << c.note;
    const auto left_out_notes = std::count_if(plan.warnings.begin(), plan.warnings.end(), [](const std::string& w) {
      return w.starts_with("Top cap left out");
    });
    EXPECT_EQ(left_out_notes, flown ? 0 : 1) << c.note;
    // This repeats the planner's rule for the cap height. When the cap is left out, the footprint
    // has to fall back to the top ring's altitude.
    const double cap_height = std::min(c.max_agl, stat(plan, "surface_dist_m") + c.height);
    EXPECT_EQ(plan.footprint.altitude, flown ? cap_height : stat(plan, "altitude_m"));
  }
}

TEST(OrbitPlanner, TopCapOverlapHoldsOnTheRoof) {
  // The camera looks at the roof from the cap height less the object's height:
  // the asked overlaps must hold there.
  const CameraSpec& camera = main_camera();
  for (const double h : {10.0, 20.0, 60.0}) {
    Params p = default_params();
    p.obj_height = h;
    const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const double cap_height = prepared->lines.front().waypoints.front().z;
    const double roof = cap_height - h;
    EXPECT_NEAR(roof, stat(prepared->plan, "surface_dist_m"), 1e-9);
    const double across = roof * camera.sensor_w / camera.focal;  // long side across the lines
    const double along = roof * camera.sensor_h / camera.focal;
    std::vector<double> line_x;
    for (const PhotoLine& line : prepared->lines) {
      if (line.group_id != "cap") break;
      for (std::size_t i = 1; i < line.poses.size(); ++i) {
        const double step = std::hypot(line.poses[i].x - line.poses[i - 1].x,
                                       line.poses[i].y - line.poses[i - 1].y);
        // Overlap is the share of the frame that the step does not use up. The small allowance
        // covers a step that meets the 80 % exactly.
        EXPECT_GE(1.0 - step / along, 0.80 - 1e-9) << h;
      }
      line_x.push_back(line.poses.front().x);
    }
    // Two lines are needed to measure a gap, and the code below reads the second element of both
    // lists.
    ASSERT_GE(line_x.size(), 2u) << h;
    std::sort(line_x.begin(), line_x.end());
    // The lines run north-south or east-west; measure across them either way.
    std::vector<double> line_y;
    for (const PhotoLine& line : prepared->lines)
      if (line.group_id == "cap") line_y.push_back(line.poses.front().y);
    std::sort(line_y.begin(), line_y.end());
    // For lines running north-south the x values differ from line to line and give the gap; for
    // lines running east-west the y values do. Taking the larger one spares the test from knowing
    // which way the planner chose.
    const double gap = std::max(line_x[1] - line_x[0], line_y[1] - line_y[0]);
    EXPECT_GE(1.0 - gap / across, 0.70 - 1e-9) << h;
  }
}

TEST(OrbitPlanner, CapFliesOutBeforeDescendingPastTheRoof) {
  Params p = default_params();
  // The object has a radius of 20 m, so the cap is at 36 m and the rings are 26 m from the axis at
  // a height of 10 m or less. A straight leg from the last roof photo to the ring would slant down
  // across the roof's edge.
  p.obj_height = 30;
  p.obj_diameter = 40;
  p.orbit_distance = 6;    // the cap 6 m over the roof, the rings 6 m off the wall
  p.ring_max_height = 10;  // every ring far below the roof
  const auto prepared = prepare_orbit_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  std::size_t cap_lines = 0;
  while (prepared->lines[cap_lines].group_id == "cap") ++cap_lines;
  ASSERT_GT(cap_lines, 0u);
  const PhotoLine& last_cap = prepared->lines[cap_lines - 1];
  const Waypoint& out = last_cap.waypoints.back();
  // The last photo of the cap is now the second waypoint from the end, since the extra point for
  // flying out comes after it in the same line.
  const Waypoint& before = last_cap.waypoints[last_cap.waypoints.size() - 2];
  const Waypoint& ring = prepared->lines[cap_lines].waypoints.front();
  EXPECT_FALSE(out.photo);
  EXPECT_TRUE(out.no_actions);
  EXPECT_EQ(out.z, before.z);  // out at the cap's height ...
  EXPECT_EQ(out.x, ring.x);    // ... to above the ring's first point
  EXPECT_EQ(out.y, ring.y);
  // The extra waypoint adds no pose, which keeps it out of the photo counts.
  EXPECT_EQ(last_cap.poses.size(), last_cap.waypoints.size() - 1);
  // The detour is two legs that each keep 6 m: level at 36 m over the 30 m roof, then straight
  // down at 26 m from the axis beside the 20 m wall. The 1e-9 allows for rounding, as both
  // distances are met exactly.
  EXPECT_GE(closest_approach(before, out, 20.0, 30.0), 6.0 - 1e-9);
  EXPECT_GE(closest_approach(out, ring, 20.0, 30.0), 6.0 - 1e-9);
  // The straight leg would have come closer to the object.
  EXPECT_LT(closest_approach(before, ring, 20.0, 30.0), 6.0);

  // Rings over the roof as planned: the cap goes straight to the first ring.
  const auto plain = prepare_orbit_mission(kLat, kLon, default_params(), TakeoffPoint{});
  ASSERT_TRUE(plain.has_value());
  // In stop-and-shoot mode an extra point for flying out is the kind of waypoint that takes no
  // photo, so finding none shows that no detour was added.
  for (const PhotoLine& line : plain->lines)
    for (const Waypoint& w : line.waypoints) EXPECT_TRUE(w.photo);
}

TEST(OrbitPlanner, LevelRingsReadZeroDegreesInTheSummary) {
  const auto plan = plan_orbit_mission(kLat, kLon, default_params(), TakeoffPoint{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The lower rings look level: their pitch is a negative zero.
  const JsonValue& lowest = plan->stats.find("ring_detail")->items.back();
  ASSERT_EQ(lowest.items[1].number, 0.0);
  // Negative zero equals 0.0 in a comparison, so only the sign bit proves that the value reaching
  // the summary is the awkward one.
  EXPECT_TRUE(std::signbit(lowest.items[1].number));
  const std::string summary = write_mission_summary(*plan);
  EXPECT_NE(summary.find("Rings (h/pitch) : 26 m/-31\u00b0, 22 m/-18\u00b0, 18 m/-3\u00b0, 14 m/0\u00b0, "
                         "9 m/0\u00b0, 5 m/0\u00b0\n"),
            std::string::npos)
      << summary;
  // Printed without care, a negative zero would read "-0°". The heights and pitches are whole
  // numbers here, so 26.25 m at -30.6 degrees reads 26 m/-31°.
  EXPECT_EQ(summary.find("-0"), std::string::npos) << summary;
}

// ---------------------------------------------------------------------------
// Facade

std::vector<LatLon> east_line(double length_m) {
  // Centred on the reference point and drawn from west to east. The direction matters, since the
  // side of the wall is taken looking along the drawn line.
  return {offset_ll(kLat, kLon, -length_m / 2.0, 0.0), offset_ll(kLat, kLon, length_m / 2.0, 0.0)};
}

TEST(FacadePlanner, DefaultWall) {
  const std::vector<LatLon> line = east_line(50);
  const auto prepared = prepare_facade_mission(line, default_params(), TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const Plan& plan = prepared->plan;
  EXPECT_EQ(stat_keys(plan), (std::vector<std::string>{
                                 "capture", "wall_length_m", "surface_dist_m", "surface_gsd_cm",
                                 "gsd_cm", "rows", "photos_per_row", "row_detail", "altitude_m"}));
  EXPECT_NEAR(stat(plan, "wall_length_m"), 50.0, 1e-6);
  EXPECT_EQ(stat(plan, "surface_dist_m"), 10);
  EXPECT_NEAR(stat(plan, "gsd_cm"), 0.267, 0.0005);
  // From 20 m down to 3 m there are 17 m; seven rows divide them into six gaps of 2.83 m.
  EXPECT_EQ(stat(plan, "rows"), 7);
  EXPECT_EQ(stat(plan, "photos_per_row"), 22);
  EXPECT_EQ(stat(plan, "altitude_m"), 20);
  EXPECT_EQ(to_json_compact(*plan.stats.find("row_detail")),
            "[[20,0],[17.2,0],[14.3,0],[11.5,0],[8.7,0],[5.8,0],[3,0]]");
  EXPECT_EQ(plan.stats.find("capture")->text, "stop");
  // The flight line is the 50 m wall plus 4.22 m at each end, 58.45 m in all. Twenty-two photos
  // leave 21 gaps of 2.783 m.
  EXPECT_NEAR(plan.footprint.photo_spacing, 2.783, 0.0005);
  EXPECT_EQ(plan.footprint.altitude, 20);
  EXPECT_EQ(plan.mission_type, "facade");
  EXPECT_FALSE(plan.poi_ll.has_value());
  ASSERT_TRUE(plan.subject_ll.has_value());
  EXPECT_EQ(plan.subject_ll->lon, line[1].lon);
  // The plane's origin is the mean of the drawn points, here the middle of the wall, so the wall
  // runs from x = -25 to x = 25.
  EXPECT_NEAR(plan.lat0, kLat, 1e-12);
  EXPECT_NEAR(plan.lon0, kLon, 1e-12);
  ASSERT_TRUE(plan.facade.has_value());
  EXPECT_EQ(to_json_compact(*plan.facade), "{\"pts\":[[-25,0],[25,0]],\"top\":20,\"base\":3}");
  EXPECT_TRUE(plan.warnings.empty());

  // Seven rows of 22 stops; the flight line lies 10 m north, facing south.
  ASSERT_EQ(prepared->lines.size(), 7u);
  // Each row runs past the wall by 0.3 of the frame's width at 10 m: 0.3 × 14.08 = 4.22 m.
  const double extension = 0.3 * 10 * 17.3 / 12.29;
  for (std::size_t k = 0; k < 7; ++k) {
    const PhotoLine& row = prepared->lines[k];
    EXPECT_EQ(row.group_id, "rows");
    EXPECT_EQ(row.label, "Facade rows \u00B7 7");
    ASSERT_EQ(row.waypoints.size(), 22u);
    // Even rows start at the west end and odd rows at the east end, so the drone does not fly back
    // empty between rows.
    const double first_x = k % 2 == 0 ? -25 - extension : 25 + extension;
    EXPECT_NEAR(row.waypoints.front().x, first_x, 1e-6);
    EXPECT_NEAR(row.waypoints.back().x, -first_x, 1e-6);
    for (const Waypoint& w : row.waypoints) {
      EXPECT_NEAR(w.y, 10.0, 1e-6);
      EXPECT_EQ(w.heading, 180.0);
      EXPECT_EQ(w.pitch, 0.0);
      EXPECT_TRUE(w.photo);
      EXPECT_FALSE(w.flown_through);
    }
    // Each row starts where the one before ended.
    if (k > 0) {
      EXPECT_NEAR(row.waypoints.front().x, prepared->lines[k - 1].waypoints.back().x, 1e-9);
    }
  }
  EXPECT_NEAR(prepared->lines[1].waypoints.front().z, 20 - 17.0 / 6, 1e-9);
  EXPECT_EQ(prepared->lines[6].waypoints.front().z, 3);
}

TEST(FacadePlanner, SideSetsLineAndHeading) {
  struct Case {
    const char* side;
    bool reversed_drawing;
    double y;
    double heading;
  };
  // The side and the drawing direction together decide where the drone flies, so drawing the same
  // wall the other way round moves it to the other side. A word that is not exactly "left" counts
  // as right.
  const Case cases[] = {
      {"left", false, 10, 180},  // drawn eastwards, left is north, camera faces south
      {"right", false, -10, 0},
      {"Left", false, -10, 0},  // only the exact word means left
      {"left", true, -10, 0},   // drawn westwards, left is south
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.facade_side = c.side;
    std::vector<LatLon> line = east_line(50);
    if (c.reversed_drawing) std::swap(line[0], line[1]);
    const auto prepared = prepare_facade_mission(line, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value());
    for (const PhotoLine& row : prepared->lines)
      for (const Waypoint& w : row.waypoints) {
        EXPECT_NEAR(w.y, c.y, 1e-6) << c.side;
        EXPECT_EQ(w.heading, c.heading) << c.side;
      }
  }
}

TEST(FacadePlanner, OffsetCorners) {
  // Left turn of 90 degrees with the flight line on the inside.
  const std::vector<GroundPoint> left_turn{{0, 0}, {50, 0}, {50, 50}};
  // The last argument picks the side: 1 is left of the drawing direction, here north of the first
  // segment and west of the second. The corner moves from (50, 0) to (40, 10), which shortens both
  // segments to 40 m, and the running lengths follow the moved line and not the drawn one.
  const OffsetLine inside = offset_polyline(left_turn, 10, 1);
  ASSERT_EQ(inside.points.size(), 3u);
  EXPECT_NEAR(inside.points[0].x, 0, 1e-12);
  EXPECT_NEAR(inside.points[0].y, 10, 1e-12);
  EXPECT_NEAR(inside.points[1].x, 40, 1e-9);  // moved d * sqrt(2) along the bisector
  EXPECT_NEAR(inside.points[1].y, 10, 1e-9);
  EXPECT_NEAR(inside.points[2].x, 40, 1e-12);
  EXPECT_NEAR(inside.points[2].y, 50, 1e-12);
  EXPECT_NEAR(inside.cumulative[1], 40, 1e-9);
  EXPECT_NEAR(inside.cumulative[2], 80, 1e-9);

  // A hairpin stretches the corner at most three times the distance.
  const std::vector<GroundPoint> hairpin{{0, 0}, {50, 0}, {0, 1}};
  // The two segments nearly double back, so their offset lines would meet about 1000 m away from
  // the corner. The limit of three times the distance keeps the flight line at 30 m.
  const OffsetLine sharp = offset_polyline(hairpin, 10, 1);
  EXPECT_NEAR(std::hypot(sharp.points[1].x - 50, sharp.points[1].y), 30, 1e-9);

  // A full reversal uses the second segment's normal, unstretched.
  const std::vector<GroundPoint> back{{0, 0}, {50, 0}, {0, 0}};
  // Going straight back gives two opposite normals whose sum is zero, so there is no bisector to
  // follow. The second segment runs west and its left is south, which puts the corner at y = -10.
  const OffsetLine reversal = offset_polyline(back, 10, 1);
  EXPECT_NEAR(reversal.points[1].x, 50, 1e-12);
  EXPECT_NEAR(reversal.points[1].y, -10, 1e-12);

  // Repeated points do not fail.
  const std::vector<GroundPoint> repeated{{0, 0}, {0, 0}, {50, 0}};
  // The first segment has no length and so no direction; dividing by its length would spread NaN
  // into the points. Only finite results are asked for, not a particular position.
  const OffsetLine same = offset_polyline(repeated, 10, 1);
  for (const GroundPoint& q : same.points) EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));

  // Columns along the corner: the ends run on straight beyond the line, the
  // heading follows the segment normal.
  const FacadeColumn before = sample_offset_polyline(inside, 80, 5, 4, 0);
  // The arguments are the length 80, the extension 5, four gaps and the column index. The gaps are
  // 90 / 4 = 22.5 m wide and the first column lies at -5 m, before the line's start.
  EXPECT_NEAR(before.point.x, -5, 1e-9);
  EXPECT_NEAR(before.point.y, 10, 1e-9);
  EXPECT_EQ(before.heading, 180);
  const FacadeColumn middle =
      sample_offset_polyline(inside, 80, 5, 4, 2);  // sigma 40: second segment
  EXPECT_NEAR(middle.point.x, 40, 1e-9);
  EXPECT_NEAR(middle.point.y, 10, 1e-9);
  // At -5 + 2 × 22.5 = 40 m the column is exactly on the corner, and a tie goes to the segment
  // that begins there. That one runs north with the drone on its west side, so the camera looks
  // east.
  EXPECT_EQ(middle.heading, 90);
  const FacadeColumn after = sample_offset_polyline(inside, 80, 5, 4, 4);
  // The last column, at -5 + 4 × 22.5 = 85 m, continues the second segment 5 m beyond its end at y
  // = 50.
  EXPECT_NEAR(after.point.x, 40, 1e-9);
  EXPECT_NEAR(after.point.y, 55, 1e-9);
}

// Every row faces the wall segment it flies along; rows alternate direction.
TEST(FacadePlanner, RowsAlternateAndFaceTheWall) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 25; ++round) {
    std::vector<GroundPoint> local;
    // Gives two to five points, as the random number stays below 1 and the cast drops the
    // fraction.
    const std::size_t count = 2 + static_cast<std::size_t>(unit(rng) * 4);
    double x = 0, y = 0, course = 360 * unit(rng);
    for (std::size_t i = 0; i < count; ++i) {
      local.push_back({x, y});
      // Each turn is at most 60 degrees either way, so no corner comes near the hairpin or
      // reversal cases tested above.
      course += 120 * unit(rng) - 60;
      const double leg = 10 + 40 * unit(rng);
      // The course is a compass angle, clockwise from north, which is why the sine goes with x and
      // the cosine with y.
      x += leg * std::sin(course * kDegToRad);
      y += leg * std::cos(course * kDegToRad);
    }
    std::vector<LatLon> line;
    for (const GroundPoint& q : local) line.push_back(offset_ll(kLat, kLon, q.x, q.y));
    Params p = default_params();
    p.facade_side = unit(rng) < 0.5 ? "left" : "right";
    p.obj_capture = unit(rng) < 0.5 ? "fly" : "stop";
    const auto prepared = prepare_facade_mission(line, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value());
    // The drawn points in the plan's own plane (its origin is their mean).
    std::vector<GroundPoint> drawn;
    // The random walk was laid out around its first point, while the plan centres its plane on the
    // mean of the points. The walls are projected again so that both use the same axes.
    for (const LatLon& ll : line)
      drawn.push_back(to_local(plan_origin(prepared->plan), ll.lat, ll.lon));
    const auto per_row = static_cast<std::size_t>(stat(prepared->plan, "photos_per_row"));
    std::vector<std::vector<Waypoint>> rows;
    for (const PhotoLine& l : prepared->lines) rows.push_back(l.waypoints);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(stat(prepared->plan, "rows")));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      ASSERT_EQ(rows[k].size(), per_row);
      if (k > 0) {
        // Compared exactly: a row has to begin in the very column where the previous one ended, so
        // the change of row is a purely vertical move.
        EXPECT_EQ(rows[k].front().x, rows[k - 1].back().x);
        EXPECT_EQ(rows[k].front().y, rows[k - 1].back().y);
      }
      for (const Waypoint& w : rows[k]) {
        EXPECT_GT(w.heading, -180.0);
        EXPECT_LE(w.heading, 180.0);
        // The nearest wall point lies straight ahead on some segment.
        double closest = 360;
        // The test does not know which segment a column belongs to, so it takes the smallest
        // difference over all of them. The start value of 360 is above any wrapped angle.
        for (std::size_t i = 0; i + 1 < drawn.size(); ++i) {
          const double dx = drawn[i + 1].x - drawn[i].x, dy = drawn[i + 1].y - drawn[i].y;
          const double side = p.facade_side == "left" ? 1.0 : -1.0;
          // The left normal of (dx, dy) is (-dy, dx), and the camera looks the opposite way, along
          // (dy, -dx). For a wall drawn eastwards with the drone on its left this is atan2(0, -dx)
          // = 180 degrees, looking south.
          const double toward = std::atan2(side * dy, -side * dx) * kRadToDeg;  // -normal
          closest = std::min(closest, std::fabs(wrap180(w.heading - toward)));
        }
        EXPECT_LT(closest, 1e-7) << w.heading;
      }
    }
  }
}

TEST(FacadePlanner, HeightsAndNotes) {
  struct Case {
    const char* what;
    double top, base, max_agl, distance;
    std::vector<double> heights;
    std::vector<std::string> warnings;
  };
  // Capping comes before the base is applied: 150 m becomes 120 m, the base of 130 m is then above
  // it, and a single row remains at 120 m. From 8 m to 2 m two gaps of 3 m are enough. The low-row
  // note needs a height under 3 m, so exactly 3 m stays quiet.
  const Case cases[] = {
      {"capped top, base above it: one row at the cap",
       150,
       130,
       120,
       10,
       {120},
       {"Facade top 150 m exceeds max 120 m - capped."}},
      {"low base",
       8,
       2,
       120,
       10,
       {8, 5, 2},
       {"Lowest row below 3 m - watch for people, vehicles, vegetation."}},
      {"base at 3 m: no note", 9, 3, 120, 10, {9, 6, 3}, {}},
      {"top at the base", 3, 3, 120, 10, {3}, {}},
      {"too close",
       20,
       20,
       120,
       0.5,
       {20},
       {"Only 1 m from the wall - waypoint missions don't reliably avoid obstacles."}},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.facade_top = c.top;
    p.facade_base = c.base;
    p.max_agl = c.max_agl;
    p.facade_distance = c.distance;
    const auto prepared = prepare_facade_mission(east_line(50), p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value()) << c.what;
    std::vector<double> heights;
    for (const JsonValue& row : prepared->plan.stats.find("row_detail")->items)
      heights.push_back(row.items[0].number);
    EXPECT_EQ(heights, c.heights) << c.what;
    EXPECT_EQ(prepared->plan.warnings, c.warnings) << c.what;
  }

  // Order: camera, close, capped top, capture check, low row.
  Params p = default_params();
  p.camera = "tele70";
  p.facade_distance = 4;
  p.facade_top = 150;
  p.facade_base = 1;
  p.obj_capture = "fly";
  p.speed = 14;
  const auto prepared = prepare_facade_mission(east_line(50), p, TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value());
  const std::vector<std::string>& w = prepared->plan.warnings;
  // The fast continuous capture alone adds two notes, one for blur and one for the interval, so
  // six notes come from five causes.
  ASSERT_EQ(w.size(), 6u);
  EXPECT_NE(w[0].find("Medium Tele selected"), std::string::npos);
  EXPECT_EQ(w[1], "Only 4 m from the wall - waypoint missions don't reliably avoid obstacles.");
  EXPECT_EQ(w[2], "Facade top 150 m exceeds max 120 m - capped.");
  EXPECT_EQ(w[3].find("14.0 m/s exceeds the motion-blur limit"), 0u);
  EXPECT_EQ(w[4].find("14.0 m/s needs a photo every"), 0u);
  EXPECT_EQ(w[5], "Lowest row below 3 m - watch for people, vehicles, vegetation.");
  EXPECT_EQ(prepared->plan.stats.find("capture")->text, "continuous");
  EXPECT_TRUE(prepared->lines.front().waypoints.front().flown_through);
}

TEST(FacadePlanner, Refusals) {
  const char* too_long =
      "The facade line is too long for this overlap - raise the distance or lower the overlap.";
  const char* too_many_rows = "Too many facade rows - raise the distance or lower the overlap.";
  const char* too_many_photos =
      "Too many photos for this facade - raise the distance or lower the overlap.";
  struct Case {
    const char* what;
    std::vector<LatLon> line;
    double top, max_agl, side_overlap;
    const char* error;  // nullptr: plans
  };
  // At 10 m the photos are about 2.8 m apart, so 20,000 columns reach roughly 56 km. The 1200 m
  // wall flown at 1 m with 95 % overlap needs a row about every 5 cm, over 22,000 rows. The 1000 m
  // wall stays below 2000 rows, but about 1,900 rows of 1,800 photos make more than 3 million. NaN
  // fails every ordinary comparison, so it must be caught explicitly and gets the text for a line
  // that is too long.
  const Case cases[] = {
      {"about 56 km needs more than 20000 columns", east_line(57000), 20, 120, 70, too_long},
      {"just under the column limit", east_line(55000), 20, 120, 70, nullptr},
      {"a point that is not a number",
       {LatLon{kLat, kLon}, LatLon{kNaN, kLon}},
       20,
       120,
       70,
       too_long},
      {"more than 2000 rows", east_line(20), 1200, 1200, 95, too_many_rows},
      {"within both limits, over the photo cap", east_line(5000), 1000, 1000, 95, too_many_photos},
      {"one point",
       {LatLon{kLat, kLon}},
       20,
       120,
       70,
       "Draw the facade as a line with at least 2 points."},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.camera = "hasselblad";
    p.facade_top = c.top;
    // Raised along with the top; at the default limit the walls would be capped at 120 m and the
    // row and photo limits would not be reached.
    p.max_agl = c.max_agl;
    p.side_overlap = c.side_overlap;
    // The two tall walls differ in distance: 1 m makes the rows so dense that their own limit is
    // hit, while 10 m keeps them under it and leaves the refusal to the photo total.
    if (c.side_overlap == 95) p.facade_distance = c.top == 1200 ? 1 : 10;
    const auto prepared = prepare_facade_mission(c.line, p, TakeoffPoint{});
    if (c.error == nullptr) {
      EXPECT_TRUE(prepared.has_value()) << c.what;
    } else {
      ASSERT_FALSE(prepared.has_value()) << c.what;
      EXPECT_EQ(prepared.error(), c.error) << c.what;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Through plan assembly

const std::vector<std::string> kTotals{"photos",          "missions",       "waypoints",
                                       "total_time_min",  "distance_km",    "speed_ms",
                                       "storage_gb_jpeg", "storage_gb_dng", "max_home_h"};

// Assembly appends its totals after the planner's own keys, so the expected list is the planner's
// keys followed by the fixed tail. The list is taken by value and extended, which leaves the
// caller's copy alone.
std::vector<std::string> with_totals(std::vector<std::string> keys) {
  keys.insert(keys.end(), kTotals.begin(), kTotals.end());
  return keys;
}

TEST(OrbitPlanner, AssembledPlan) {
  const auto plan = plan_orbit_mission(kLat, kLon, default_params(), TakeoffPoint{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(stat_keys(*plan),
            with_totals({"radius_m", "surface_dist_m", "surface_gsd_cm", "rings", "photos_per_ring",
                         "ring_detail", "angle_step", "altitude_m", "gsd_cm", "cap", "capture"}));
  EXPECT_EQ(stat(*plan, "speed_ms"), 4);
  // The roof first, then the rings from the top down.
  ASSERT_EQ(plan->groups.size(), 2u);
  EXPECT_EQ(plan->groups[0].id, "cap");
  EXPECT_EQ(plan->groups[0].label, "Top cap \u00B7 nadir grid");
  EXPECT_GT(plan->groups[0].photos, 0);
  EXPECT_EQ(plan->groups[1].id, "rings");
  EXPECT_EQ(plan->groups[1].label, "Rings \u00B7 6 \u00D7 around the POI");
  EXPECT_EQ(plan->groups[1].lines, 6);
  EXPECT_EQ(plan->groups[1].photos, 6 * 37);
  EXPECT_FALSE(plan->groups[1].rev);
  // The total has to equal the sum of the groups: the cap's photos, whose number is left open
  // here, plus 6 × 37 = 222 from the rings.
  EXPECT_EQ(stat(*plan, "photos"), static_cast<double>(plan->groups[0].photos + 6 * 37));
  EXPECT_EQ(plan->missions.front().waypoints.front().pitch, -90);
  ASSERT_FALSE(plan->missions.empty());
  // Waypoints get their latitude and longitude from the POI's plane.
  const Waypoint& first = plan->missions.front().waypoints.front();
  // The expected position is recomputed from the waypoint's own metres on the POI's plane, so the
  // two can be compared exactly. Another origin would shift the whole mission.
  const LatLon expected = to_lat_lon(make_local_origin(kLat, kLon), first.x, first.y);
  EXPECT_EQ(first.lat, expected.lat);
  EXPECT_EQ(first.lon, expected.lon);
  // The planner's notes come first, in their order.
  EXPECT_EQ(plan->warnings.front(),
            "Object base assumed at takeoff height - take off at the object's ground level.");

  Params bad = orbit_params();
  // Above the limit of 500 rings. The planner's error has to pass through assembly with its text
  // unchanged.
  bad.orbit_rings = 600;
  const auto refused = plan_orbit_mission(kLat, kLon, bad, TakeoffPoint{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Too many orbit rings - lower the ring count or the overlap.");
}

TEST(FacadePlanner, AssembledPlan) {
  const std::vector<LatLon> line = east_line(50);
  const auto plan = plan_facade_mission(line, default_params(), TakeoffPoint{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(stat_keys(*plan),
            with_totals({"capture", "wall_length_m", "surface_dist_m", "surface_gsd_cm", "gsd_cm",
                         "rows", "photos_per_row", "row_detail", "altitude_m"}));
  // The facade has no cap or other extra lines, so seven rows of 22 stops are the whole plan: 154
  // photos in a single group.
  EXPECT_EQ(stat(*plan, "photos"), 7 * 22);
  ASSERT_EQ(plan->groups.size(), 1u);
  EXPECT_EQ(plan->groups[0].id, "rows");
  EXPECT_EQ(plan->groups[0].label, "Facade rows \u00B7 7");
  EXPECT_EQ(plan->groups[0].lines, 7);
  EXPECT_EQ(plan->groups[0].photos, 7 * 22);
  EXPECT_TRUE(plan->facade.has_value());

  // A 60 km line is past the reach of 20,000 columns, so the planner refuses it, and the caller
  // has to get that text and not an empty plan.
  const auto refused = plan_facade_mission(east_line(60000), default_params(), TakeoffPoint{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      "The facade line is too long for this overlap - raise the distance or lower the overlap.");
}
