/*
 * Checks two drone waypoint planners, a sideways panorama sweep and a ring-shaped footprint,
 * through their stats, warnings, waypoints and poses. The earlier tests call a prepare function,
 * which yields a plan plus one photo line, and change single fields of default_params() to reach a
 * limit or a sign case. For the panorama, finish_pano_plan restores what prepare had to change for
 * assembly, so prepare, assembly and finish must run in that order. The last two tests run the
 * whole chain and expect assembly's totals behind the planner's own stats. Positions are metres, x
 * east and y north of the given point; headings are compass degrees.
 */
#include "pano.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "util.h"

#include "support/fixtures.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLat = -33.8568;
constexpr double kLon = 151.2153;

using qvtest::stat;
using qvtest::stat_keys;

// A missing key gives an empty string, so the comparison at the call site fails with a readable
// message instead of dereferencing null. Nested lists are compared in this compact form without
// spaces, for example [[30,0]].
std::string stat_json(const Plan& plan, std::string_view key) {
  const JsonValue* value = plan.stats.find(key);
  return value != nullptr ? to_json_compact(*value) : "";
}

// Matched word for word and expected last: tests that provoke other notes append this one behind
// them.
const std::string kSweepNote =
    "Panorama: the drone flies sideways along the path (camera faces the subject) - keep the path "
    "clear; it starts at the center point, moves to one end and shoots one slow sweep.";

// The waypoints a planner builds itself carry nothing but what it sets.
void expect_bare(const Waypoint& w) {
  // Position, heading, pitch, speed, shot_pitches and heading_mode are not tested here, because
  // the callers compare those with numbers. A new Waypoint field that planners leave at its
  // default belongs in this function.
  EXPECT_FALSE(w.photo || w.first_of_line || w.no_actions || w.flown_through || w.transit_heading ||
               w.keyframe || w.side_photo || w.in_stop || w.stop_start || w.stop_end);
  EXPECT_FALSE(w.trigger_distance || w.trigger_interval || w.turn_damping || w.capture_end ||
               w.capture_span || w.look_at || w.side || w.chain_context || w.turn_mode ||
               w.turn_direction);
  // Planners place waypoints in local x and y; the geographic position is still zero before
  // assembly.
  EXPECT_EQ(w.lat, 0.0);
  EXPECT_EQ(w.lon, 0.0);
  EXPECT_EQ(w.time, 0.0);
  EXPECT_EQ(w.hold, 0.0);
}

// ---------------------------------------------------------------------------
// Panorama

TEST(PanoPlanner, DefaultSweep) {
  const auto prepared = prepare_pano_mission(kLat, kLon, default_params(), TakeoffPoint{});
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const Plan& plan = prepared->plan;
  EXPECT_EQ(stat_keys(plan), (std::vector<std::string>{
                                 "surface_dist_m", "surface_gsd_cm", "gsd_cm", "rows", "stops",
                                 "photos_per_stop", "pano_len_m", "stop_spacing_m", "altitude_m",
                                 "row_step_deg", "pano_mp", "pano_px", "hfov", "row_detail"}));
  EXPECT_EQ(stat(plan, "surface_dist_m"), 100);
  // Ground resolution grows linearly with distance: 2.666 cm at 100 m here, 0.6 of that, 1.600 cm,
  // in the 60 m footprint test. plan.footprint.gsd holds the same value in metres.
  EXPECT_NEAR(stat(plan, "gsd_cm"), 2.666, 0.0005);
  EXPECT_EQ(stat(plan, "surface_gsd_cm"), stat(plan, "gsd_cm"));
  EXPECT_EQ(stat(plan, "rows"), 1);
  // Five gaps of 24 m span the 120 m path and both ends get a stop, hence 6.
  EXPECT_EQ(stat(plan, "stops"), 6);
  EXPECT_EQ(stat(plan, "photos_per_stop"), 1);
  EXPECT_EQ(stat(plan, "pano_len_m"), 120);
  EXPECT_EQ(stat(plan, "stop_spacing_m"), 24);
  EXPECT_EQ(stat(plan, "altitude_m"), 30);
  EXPECT_NEAR(stat(plan, "row_step_deg"), 16.72, 0.005);
  EXPECT_NEAR(stat(plan, "pano_mp"), 38.69, 0.005);
  // The width is the path plus one frame: 120 m + 2 x 100 x tan(70.28 / 2), about 260.8 m, which
  // at 2.666 cm per pixel gives 9,781. Multiplied by 3,956 this is the 38.69 MP above.
  EXPECT_EQ(plan.stats.find("pano_px")->text, "9,781 \u00D7 3,956");
  EXPECT_NEAR(stat(plan, "hfov"), 70.28, 0.005);
  // Each entry pairs a row's altitude with its pitch.
  EXPECT_EQ(stat_json(plan, "row_detail"), "[[30,0]]");
  EXPECT_EQ(plan.warnings, std::vector<std::string>{kSweepNote});
  EXPECT_EQ(plan.mission_type, "pano");
  // Must be an ASSERT: the lines below dereference both optionals.
  ASSERT_TRUE(plan.poi_ll && plan.subject_ll);
  EXPECT_EQ(plan.poi_ll->lat, kLat);
  EXPECT_EQ(plan.subject_ll->lon, kLon);
  EXPECT_EQ(plan.footprint.altitude, 30);
  EXPECT_EQ(plan.footprint.photo_spacing, 24);
  EXPECT_NEAR(plan.footprint.gsd, 0.02666, 0.000005);
  EXPECT_EQ(prepared->speed, 2.0);

  ASSERT_EQ(prepared->lines.size(), 1u);
  const PhotoLine& line = prepared->lines.front();
  EXPECT_EQ(line.group_id, "pano");
  EXPECT_EQ(line.label, "Panorama sweep");
  // 60 m from the centre out to the start end, then the 120 m sweep.
  EXPECT_EQ(line.length_m, 180);
  // A photo costs 1.8 s. A leg costs distance / speed + speed / 2, so 24 / 2 + 1 = 13 s between
  // stops and 60 / 2 + 1 = 31 s for the way out.
  EXPECT_NEAR(line.time_s, 110.8, 1e-9);  // 6 x 1.8 + 5 x 13 + 31 + 4
  EXPECT_FALSE(line.follows_direction);
  // Index 0 is the lead-in at the centre, 1 the turn point and 2 to 7 the photo stops. The other
  // panorama tests rely on this layout when they use w[2], w.back() or 2 + i.
  ASSERT_EQ(line.waypoints.size(), 8u);
  const Waypoint& lead_in = line.waypoints[0];
  EXPECT_EQ(lead_in.x, 0);
  EXPECT_EQ(lead_in.y, 0);
  EXPECT_EQ(lead_in.z, 30);
  EXPECT_EQ(lead_in.heading, -90);
  ASSERT_TRUE(lead_in.heading_mode.has_value());
  // On the way out the nose follows the flight direction, here -90 towards the west end. The stops
  // carry a camera heading but no mode of their own.
  EXPECT_EQ(*lead_in.heading_mode, HeadingMode::FollowWayline);
  EXPECT_FALSE(lead_in.speed.has_value());
  EXPECT_FALSE(lead_in.shot_pitches.has_value());
  const Waypoint& turn = line.waypoints[1];
  // The turn point lies 2 m inside the start end at x = -60 and already has the camera heading, so
  // the swing from flight direction to subject comes before the first photo.
  EXPECT_NEAR(turn.x, -58, 1e-12);
  EXPECT_NEAR(turn.y, 0, 1e-12);
  EXPECT_EQ(turn.heading, 0);
  EXPECT_FALSE(turn.speed.has_value() || turn.heading_mode.has_value() || turn.shot_pitches);
  for (std::size_t i = 0; i < 6; ++i) {
    const Waypoint& stop = line.waypoints[2 + i];
    EXPECT_NEAR(stop.x, -60 + 24.0 * static_cast<double>(i), 1e-9);
    EXPECT_NEAR(stop.y, 0, 1e-9);
    EXPECT_EQ(stop.heading, 0);
    ASSERT_TRUE(stop.speed.has_value());
    EXPECT_EQ(*stop.speed, 2.0);
    ASSERT_TRUE(stop.shot_pitches.has_value());
    EXPECT_EQ(*stop.shot_pitches, std::vector<double>{0.0});
    EXPECT_FALSE(stop.heading_mode.has_value());
  }
  for (const Waypoint& w : line.waypoints) expect_bare(w);
  ASSERT_EQ(line.poses.size(), 6u);
  EXPECT_NEAR(line.poses[5].x, 60, 1e-9);
  EXPECT_EQ(line.poses[5].yaw, 0);
  EXPECT_EQ(line.poses[5].z, 30);
}

// Prepare applies the reversal to the waypoints itself and then takes "pano" out of path_rev;
// otherwise assembly would flip the finished line and put the lead-in last. finish_pano_plan gets
// the original params so that it can bring back the request text and mark the group.
TEST(PanoPlanner, ReversedSweepKeepsTheRequest) {
  Params p = default_params();
  // The blanks and the empty entry exercise the list parsing: removing "pano" leaves the other ids
  // trimmed and in their order.
  p.path_rev = " p1 , pano,,rings ";
  p.pano_dir = -90;  // viewing west: dir 270
  const auto prepared = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(prepared.has_value());
  // Assembly must not reverse the sweep again.
  EXPECT_EQ(prepared->plan.params.path_rev, "p1,rings");
  const std::vector<Waypoint>& w = prepared->lines.front().waypoints;
  // dir 270, reversed: the sweep runs towards 180 (south), from y = +60 to y = -60.
  EXPECT_EQ(w[0].heading, 0);  // lead-in heads north, to the start end
  EXPECT_NEAR(w[2].y, 60, 1e-9);
  EXPECT_NEAR(w[7].y, -60, 1e-9);
  EXPECT_EQ(w[2].heading, 270);
  EXPECT_NEAR(w[1].y, 58, 1e-9);

  // After assembly the plan carries the request again and the group shows reversed.
  Plan assembled = std::move(prepared->plan);
  // Hand-made groups take the place of assembly's result. Both start with rev false, and only the
  // one with the id "pano" may change.
  assembled.groups = {LineGroup{"pano", "Panorama sweep", 1, 6, false},
                      LineGroup{"other", "Other", 1, 1, false}};
  const Plan finished = finish_pano_plan(std::move(assembled), p);
  EXPECT_EQ(finished.params.path_rev, " p1 , pano,,rings ");
  EXPECT_TRUE(finished.groups[0].rev);
  EXPECT_FALSE(finished.groups[1].rev);

  // Without "pano" the group is never shown reversed.
  Plan plain = prepared->plan;
  // prepared is const, so the std::move above copied the plan and it is still whole for this
  // second use. rev starts as true here to show that finish overwrites the flag rather than only
  // setting it.
  plain.groups = {LineGroup{"pano", "Panorama sweep", 1, 6, true}};
  EXPECT_FALSE(finish_pano_plan(std::move(plain), default_params()).groups[0].rev);
}

TEST(PanoPlanner, ViewingDirectionSetsSweep) {
  struct Case {
    double pano_dir;
    bool reversed;
    double heading;        // camera at every stop, in [0, 360)
    double sweep_bearing;  // from the first stop to the last
  };
  // Directions are first reduced to one turn: 450 becomes 90 and -720 becomes 0. The sweep bearing
  // is the heading + 90, or the heading - 90 when reversed, so 359.5 gives 449.5, which is 89.5.
  const Case cases[] = {
      {0, false, 0, 90},    {0, true, 0, -90},     {90, false, 90, 180},
      {-90, false, 270, 0}, {450, false, 90, 180}, {359.5, false, 359.5, 89.5},
      {-0.0, false, 0, 90}, {-720, true, 0, -90},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.pano_dir = c.pano_dir;
    if (c.reversed) p.path_rev = "pano";
    const auto prepared = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value());
    const std::vector<Waypoint>& w = prepared->lines.front().waypoints;
    const Waypoint& first = w[2];
    const Waypoint& last = w.back();
    EXPECT_EQ(first.heading, c.heading) << c.pano_dir;
    // -0.0 compares equal to 0.0, so the check above cannot see a negative zero. The -0.0 and -720
    // cases are the ones that could produce it.
    EXPECT_FALSE(std::signbit(first.heading)) << c.pano_dir;
    // atan2 takes x first to give a bearing clockwise from north. The difference is wrapped
    // because a southward sweep may come out as 180 or -180.
    EXPECT_NEAR(
        wrap180(std::atan2(last.x - first.x, last.y - first.y) * kRadToDeg - c.sweep_bearing), 0,
        1e-9)
        << c.pano_dir;
    EXPECT_NEAR(std::hypot(first.x, first.y), 60, 1e-9);
    // The lead-in points against the sweep, and its range differs from that of the stops: for
    // 359.5 it is 89.5 + 180 = 269.5, which has to become -90.5.
    EXPECT_GT(w[0].heading, -180);  // the lead-in heading is normalised
    EXPECT_LE(w[0].heading, 180);
  }
}

TEST(PanoPlanner, TiltRows) {
  struct Case {
    const char* what;
    double pitch;
    std::int64_t up, down;
    std::vector<double> rows;  // rounded to 0.1
    std::vector<std::string> notes;
  };
  // Rows are pano_pitch plus or minus multiples of the 16.72 degree step. From 10, two rows up are
  // 26.7 and 43.4, and the second is clamped to 35. From 30, both 46.7 and 63.4 land on 35, so one
  // row remains, yet each clamp keeps its note. Row counts are held between 0 and 2, so 7 and -3
  // act as 2 and 0.
  const Case cases[] = {
      {"two up, two down", 0, 2, 2, {-33.4, -16.7, 0, 16.7, 33.4}, {}},
      {"clamped top becomes a row",
       10,
       2,
       0,
       {10, 26.7, 35},
       {"Row tilt 43\u00B0 is outside the Mavic 3 Pro gimbal range (-90\u00B0 \u2026 +35\u00B0) - "
        "clamped."}},
      {"two clamps to one limit give one row",
       30,
       2,
       0,
       {30, 35},
       {"Row tilt 47\u00B0 is outside the Mavic 3 Pro gimbal range (-90\u00B0 \u2026 +35\u00B0) - "
        "clamped.",
        "Row tilt 63\u00B0 is outside the Mavic 3 Pro gimbal range (-90\u00B0 \u2026 +35\u00B0) - "
        "clamped."}},
      {"more than two is two", 0, 7, -3, {0, 16.7, 33.4}, {}},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.pano_pitch = c.pitch;
    p.pano_up = c.up;
    p.pano_down = c.down;
    const auto prepared = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value());
    const Plan& plan = prepared->plan;
    std::vector<double> rows;
    for (const JsonValue& row : plan.stats.find("row_detail")->items) {
      EXPECT_EQ(row.items[0].number, 30);
      rows.push_back(row.items[1].number);
    }
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_EQ(stat(plan, "rows"), static_cast<double>(c.rows.size())) << c.what;
    EXPECT_EQ(stat(plan, "photos_per_stop"), static_cast<double>(c.rows.size())) << c.what;
    std::vector<std::string> expected = c.notes;
    expected.push_back(kSweepNote);
    EXPECT_EQ(plan.warnings, expected) << c.what;

    // Even stops shoot bottom-up, odd stops top-down; the pitch is the last shot.
    const PhotoLine& line = prepared->lines.front();
    EXPECT_EQ(line.poses.size(), 6 * c.rows.size()) << c.what;
    for (std::size_t i = 0; i < 6; ++i) {
      const Waypoint& stop = line.waypoints[2 + i];
      std::vector<double> shots = *stop.shot_pitches;
      // Shot pitches keep full precision, while row_detail and the table hold one decimal.
      for (double& s : shots) s = round_to_decimals(s, 1);
      std::vector<double> expected_order = c.rows;
      // Alternating the order lets a stop begin at the pitch where the previous one ended, 33.4
      // with five rows, so the gimbal need not swing back between stops.
      if (i % 2 == 1) std::reverse(expected_order.begin(), expected_order.end());
      EXPECT_EQ(shots, expected_order) << c.what << " stop " << i;
      EXPECT_EQ(stop.pitch, stop.shot_pitches->back());
      // Poses are a flat list, one per photo, stop by stop in shooting order: with five rows, the
      // first shot of stop 1 is poses[5].
      for (std::size_t k = 0; k < shots.size(); ++k)
        EXPECT_EQ(line.poses[i * c.rows.size() + k].pitch, (*stop.shot_pitches)[k]);
    }
    // The lead-in already holds the pitch of the first shot, so the gimbal does not have to move
    // at the first stop.
    EXPECT_EQ(line.waypoints[0].pitch, line.waypoints[2].shot_pitches->front());
  }
  // Five rows make 30 photos and a taller picture.
  Params p = default_params();
  p.pano_up = 2;
  p.pano_down = 2;
  const auto five = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->lines.front().poses.size(), 30u);
  // Only the photo term grows with the rows: 54 s instead of 10.8 s, for 154 s in all.
  EXPECT_NEAR(five->lines.front().time_s, 30 * 1.8 + 5 * 13 + 31 + 4, 1e-9);
}

TEST(PanoPlanner, ClampsAndNotes) {
  struct Case {
    const char* what;
    double len, dist, height;
    double stops, spacing, altitude;
    std::vector<std::string> notes;
  };
  // The spacing is the path divided by a whole number of gaps, at least one, so the last stop
  // falls on the path end. At 5 m distance that is 86 gaps of about 1.4 m, hence 87 stops. Raising
  // the length or height to 2 m adds no note, while capping the height at 120 m does.
  const Case cases[] = {
      {"a 1 m path is 2 m", 1, 100, 30, 2, 2, 30, {}},
      {"spacing beyond the path: both ends", 20, 100, 30, 2, 20, 30, {}},
      {"close subject",
       120,
       5,
       30,
       87,
       120.0 / 86,
       30,
       {"Only 5 m to the subject - waypoint missions don't reliably avoid obstacles."}},
      {"capped height",
       120,
       100,
       200,
       6,
       24,
       120,
       {"Panorama height 200 m exceeds max 120 m - capped."}},
      {"at least 2 m up", 120, 100, 0.5, 6, 24, 2, {}},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.pano_len = c.len;
    p.pano_dist = c.dist;
    p.pano_height = c.height;
    const auto prepared = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(prepared.has_value()) << c.what;
    EXPECT_EQ(stat(prepared->plan, "stops"), c.stops) << c.what;
    EXPECT_NEAR(stat(prepared->plan, "stop_spacing_m"), c.spacing, 1e-12) << c.what;
    EXPECT_EQ(stat(prepared->plan, "altitude_m"), c.altitude) << c.what;
    std::vector<std::string> expected = c.notes;
    expected.push_back(kSweepNote);
    EXPECT_EQ(prepared->plan.warnings, expected) << c.what;
  }

  // Notes in order: camera, capped height, tilt, close subject, sweep.
  Params p = default_params();
  p.camera = "tele166";
  p.pano_height = 150;
  p.pano_pitch = 50;
  p.pano_dist = 3;
  // At this latitude 0.001 degrees of longitude is about 111.3 km x 0.001 x cos(33.86), or 92 m
  // east, which is why takeoff->x is expected above 90.
  const auto prepared = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{true, kLat, kLon + 0.001});
  ASSERT_TRUE(prepared.has_value());
  const std::vector<std::string>& w = prepared->plan.warnings;
  ASSERT_EQ(w.size(), 5u);
  EXPECT_NE(w[0].find("Tele selected"), std::string::npos);
  EXPECT_EQ(w[1], "Panorama height 150 m exceeds max 120 m - capped.");
  // A find result of 0 means the note starts with this text; a later match or none at all fails.
  EXPECT_EQ(w[2].find("Row tilt 50\u00B0"), 0u);
  EXPECT_EQ(w[3], "Only 3 m to the subject - waypoint missions don't reliably avoid obstacles.");
  EXPECT_EQ(w[4], kSweepNote);
  ASSERT_TRUE(prepared->plan.takeoff.has_value());
  EXPECT_GT(prepared->plan.takeoff->x, 90);
  EXPECT_TRUE(prepared->plan.takeoff_ll.has_value());
}

TEST(PanoPlanner, RefusesEndlessPath) {
  Params p = default_params();
  p.pano_len = 1e7;
  const auto refused = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      "The panorama path needs more than 100,000 stops - shorten the path, raise the distance "
      "or lower the overlap.");
  // An infinite length has no stop count, so it must come back as an error too.
  p.pano_len = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(prepare_pano_mission(kLat, kLon, p, TakeoffPoint{}).has_value());
  // 99,999 gaps make exactly 100,000 stops.
  p = default_params();
  p.pano_dist = 2;
  p.front_overlap = 95;  // nominal spacing 0.5 m
  // 0.5 is exact in binary, so 49,999.5 / 0.5 is exactly 99,999 and no rounding can tip the count
  // over the limit, which still allows 100,000 stops.
  p.pano_len = 0.5 * 99999;
  const auto edge = prepare_pano_mission(kLat, kLon, p, TakeoffPoint{});
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(stat(edge->plan, "stops"), 100000);
}

// ---------------------------------------------------------------------------
// Hi-res footprint

TEST(FootprintPlanner, DefaultSphere) {
  // The plan comes back directly, unlike the panorama's result, so there is no error state to test
  // first.
  const PreparedPlan prepared =
      prepare_footprint_mission(kLat, kLon, default_params(), TakeoffPoint{});
  const Plan& plan = prepared.plan;
  EXPECT_EQ(stat_keys(plan), (std::vector<std::string>{
                                 "rings", "ring_detail", "gsd_cm", "surface_gsd_cm", "altitude_m",
                                 "reach", "row_step_deg", "spot_m", "top_deg", "stops"}));
  // The 90 degrees from straight down to the horizon are cut into 6 steps of 15, which gives 7
  // rings.
  EXPECT_EQ(stat(plan, "rings"), 7);
  EXPECT_EQ(stat_json(plan, "ring_detail"),
            "[[-90,1],[-75,18],[-60,22],[-45,25],[-30,26],[-15,26],[0,26]]");
  EXPECT_NEAR(stat(plan, "gsd_cm"), 1.600, 0.0005);
  EXPECT_EQ(stat(plan, "surface_gsd_cm"), stat(plan, "gsd_cm"));
  EXPECT_EQ(stat(plan, "altitude_m"), 60);
  EXPECT_EQ(plan.stats.find("reach")->text, "to the horizon");
  EXPECT_NEAR(stat(plan, "row_step_deg"), 15, 1e-12);
  // The widest ring sets the number of stations, 26. At 2 m apart they need a 52 m circle, so its
  // diameter is 52 / pi = 16.55 m; the warning rounds this to 16.6.
  EXPECT_NEAR(stat(plan, "spot_m"), 16.55, 0.005);
  EXPECT_EQ(stat(plan, "top_deg"), 0);
  EXPECT_EQ(stat(plan, "stops"), 26);
  EXPECT_EQ(plan.warnings,
            std::vector<std::string>{
                "Hi-res footprint: the drone circles a 16.6 m spot at 60 m (DJI Fly can only turn "
                "the aircraft between waypoints) - stitch as a spherical panorama / planar "
                "footprint."});
  EXPECT_EQ(plan.mission_type, "footprint");
  ASSERT_TRUE(plan.poi_ll && plan.subject_ll);
  EXPECT_EQ(plan.subject_ll->lat, kLat);
  EXPECT_EQ(plan.footprint.altitude, 60);
  EXPECT_EQ(plan.footprint.photo_spacing, 2);
  EXPECT_EQ(prepared.speed, 1.5);

  ASSERT_EQ(prepared.lines.size(), 1u);
  const PhotoLine& line = prepared.lines.front();
  EXPECT_EQ(line.group_id, "footprint");
  EXPECT_EQ(line.label, "Footprint rings");
  EXPECT_NEAR(line.length_m, 52.0, 1e-9);
  // The sum of the rings: 1 + 18 + 22 + 25 + 26 + 26 + 26.
  EXPECT_EQ(line.poses.size(), 144u);
  const double hop_s = 2.0 / 1.5 + 1.5 / 2.0;  // 2 m between stations at 1.5 m/s
  // There are as many hops as stations, just as in the 52 m length: 259.2 s of photos + 26 x 2.083
  // s gives the 313.4 s below.
  EXPECT_NEAR(line.time_s, 144 * 1.8 + 26 * hop_s, 1e-9);
  EXPECT_NEAR(line.time_s, 313.4, 0.05);
  ASSERT_EQ(line.waypoints.size(), 26u);

  // Station 0 north facing north; station 13 south facing south.
  EXPECT_NEAR(line.waypoints[0].x, 0, 1e-12);
  EXPECT_NEAR(line.waypoints[0].y, 8.276, 0.0005);
  EXPECT_EQ(line.waypoints[0].heading, 0);
  EXPECT_NEAR(line.waypoints[13].y, -8.276, 0.0005);
  EXPECT_EQ(line.waypoints[13].heading, 180);
  for (std::size_t k = 0; k < line.waypoints.size(); ++k) {
    const Waypoint& w = line.waypoints[k];
    expect_bare(w);
    EXPECT_EQ(w.z, 60);
    ASSERT_TRUE(w.speed.has_value());
    EXPECT_EQ(*w.speed, 1.5);
    EXPECT_GT(w.heading, -180);
    EXPECT_LE(w.heading, 180);
    // Facing outward, along the station's own bearing from the centre.
    EXPECT_NEAR(wrap180(w.heading - std::atan2(w.x, w.y) * kRadToDeg), 0, 1e-9);
    ASSERT_TRUE(w.shot_pitches.has_value()) << k;  // 26 photos in the widest ring
    const std::vector<double>& pitches = *w.shot_pitches;
    EXPECT_EQ(w.pitch, pitches.back());
    if (k % 2 == 0)
      EXPECT_TRUE(std::is_sorted(pitches.begin(), pitches.end())) << k;
    else
      EXPECT_TRUE(std::is_sorted(pitches.rbegin(), pitches.rend())) << k;
  }
  // The single straight-down photo belongs to station 0 and comes first there, since even stations
  // shoot from the lowest pitch upwards.
  EXPECT_EQ(line.waypoints[0].shot_pitches->front(), -90);
}

// Each ring's photos land on as many different stations as the ring has photos.
TEST(FootprintPlanner, RingsSpreadOverStations) {
  for (double top : {0.0, -30.0, -60.0, -85.0}) {
    for (double front : {60.0, 80.0, 90.0}) {
      Params p = default_params();
      p.fp_top = top;
      p.front_overlap = front;
      const PreparedPlan prepared = prepare_footprint_mission(kLat, kLon, p, TakeoffPoint{});
      std::map<double, std::size_t> stations_per_pitch;
      for (const Waypoint& w : prepared.lines.front().waypoints) {
        // A station can be left without photos, as when a single nadir shot meets a circle of 4
        // stations.
        if (!w.shot_pitches) continue;
        std::vector<double> pitches = *w.shot_pitches;
        std::sort(pitches.begin(), pitches.end());
        // Sorting puts equal pitches side by side for adjacent_find. Without this check a ring
        // that visits one station twice could still reach the right total below.
        EXPECT_EQ(std::adjacent_find(pitches.begin(), pitches.end()), pitches.end())
            << "a station shoots one ring twice";
        for (double pitch : pitches) ++stations_per_pitch[pitch];
      }
      const JsonItems& detail = prepared.plan.stats.find("ring_detail")->items;
      ASSERT_EQ(stations_per_pitch.size(), detail.size()) << top << " " << front;
      for (const JsonValue& ring : detail) {
        // The lookup needs the exact same double as the shot pitch. For an unknown pitch,
        // operator[] inserts 0 and the comparison fails; the size check above rules out pitches
        // that ring_detail does not list.
        EXPECT_EQ(static_cast<double>(stations_per_pitch[ring.items[0].number]),
                  ring.items[1].number)
            << top << " " << front << " ring " << ring.items[0].number;
      }
    }
  }
}

TEST(FootprintPlanner, TopPitchAndHeight) {
  struct Case {
    const char* what;
    double fp_top, fp_height;
    const char* drone;
    std::string ring_detail;
    std::string reach;
    double top_deg, altitude;
  };
  // Reach depends on the upper frame edge, the top pitch plus half the vertical field of view. At
  // -30 this is about -30 + 27.9 = -2.1 degrees, and 60 m / tan(2.1) comes to roughly 1.6 km. With
  // the top ring at 0 the edge is above the horizon, so no distance is given.
  const Case cases[] = {
      {"upper frame edge below the horizon", -30, 60, "m3p",
       "[[-90,1],[-75,18],[-60,22],[-45,25],[-30,26]]", "1616 m around", -30, 60},
      {"never above the horizon", 20, 60, "m3p",
       "[[-90,1],[-75,18],[-60,22],[-45,25],[-30,26],[-15,26],[0,26]]", "to the horizon", 0, 60},
      {"capped height", 0, 200, "m3p",
       "[[-90,1],[-75,18],[-60,22],[-45,25],[-30,26],[-15,26],[0,26]]", "to the horizon", 0, 120},
      {"at least 2 m", 0, 1, "m3p", "[[-90,1],[-75,18],[-60,22],[-45,25],[-30,26],[-15,26],[0,26]]",
       "to the horizon", 0, 2},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.fp_top = c.fp_top;
    p.fp_height = c.fp_height;
    p.drone = c.drone;
    const PreparedPlan prepared = prepare_footprint_mission(kLat, kLon, p, TakeoffPoint{});
    EXPECT_EQ(stat_json(prepared.plan, "ring_detail"), c.ring_detail) << c.what;
    EXPECT_EQ(prepared.plan.stats.find("reach")->text, c.reach) << c.what;
    EXPECT_EQ(stat(prepared.plan, "top_deg"), c.top_deg) << c.what;
    EXPECT_EQ(stat(prepared.plan, "altitude_m"), c.altitude) << c.what;
    // Only the cap adds a note, and it comes before the general one. Lowering the top pitch to 0
    // or raising the height to 2 m is silent.
    const bool capped = c.fp_height > 120;
    EXPECT_EQ(prepared.plan.warnings.size(), capped ? 2u : 1u) << c.what;
    if (capped) {
      EXPECT_EQ(prepared.plan.warnings.front(),
                "Footprint height 200 m exceeds max 120 m - capped.");
    }
  }

  // Straight down only: the nadir at station 0 of 4 on a 1.5 m circle.
  Params p = default_params();
  p.fp_top = -90;
  const PreparedPlan nadir = prepare_footprint_mission(kLat, kLon, p, TakeoffPoint{});
  EXPECT_EQ(stat(nadir.plan, "rings"), 1);
  EXPECT_EQ(stat_json(nadir.plan, "ring_detail"), "[[-90,1]]");
  EXPECT_EQ(stat(nadir.plan, "stops"), 4);
  EXPECT_EQ(stat(nadir.plan, "spot_m"), 3);
  // A single ring leaves no range to divide, so the nominal step is reported: 30 percent of the
  // vertical field of view, where the default sphere shows its evened-out 15 degrees.
  EXPECT_NEAR(stat(nadir.plan, "row_step_deg"), 0.3 * vertical_fov_deg(find_camera("hasselblad")),
              1e-12);
  const PhotoLine& line = nadir.lines.front();
  ASSERT_EQ(line.waypoints.size(), 4u);
  ASSERT_EQ(line.poses.size(), 1u);
  EXPECT_EQ(*line.waypoints[0].shot_pitches, std::vector<double>{-90});
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_FALSE(line.waypoints[k].shot_pitches.has_value());
    // Stations without a photo still carry the pitch, so the gimbal stays where it is around the
    // circle.
    EXPECT_EQ(line.waypoints[k].pitch, -90);
  }
  // Each of the 4 hops counts as 2 m here as well: 1.8 + 4 x 2.083 = 10.1 s.
  EXPECT_NEAR(line.time_s, 1.8 + 4 * (2.0 / 1.5 + 1.5 / 2.0), 1e-9);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Through plan assembly

const std::vector<std::string> kTotals{"photos",          "missions",       "waypoints",
                                       "total_time_min",  "distance_km",    "speed_ms",
                                       "storage_gb_jpeg", "storage_gb_dng", "max_home_h"};

// Repeats the reversal check with the real assembly step between prepare and finish, once without
// and once with "pano" in the request.
TEST(PanoPlanner, AssembledSweepAndReversalRoundTrip) {
  for (const char* path_rev : {"", "p1, pano"}) {
    Params p = default_params();
    p.path_rev = path_rev;
    const auto plan = plan_pano_mission(kLat, kLon, p, TakeoffPoint{});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::vector<std::string> keys{
        "surface_dist_m",  "surface_gsd_cm", "gsd_cm",         "rows",       "stops",
        "photos_per_stop", "pano_len_m",     "stop_spacing_m", "altitude_m", "row_step_deg",
        "pano_mp",         "pano_px",        "hfov",           "row_detail"};
    // Assembly's totals follow the planner's own keys, and the vector comparison makes that order
    // part of the check.
    keys.insert(keys.end(), kTotals.begin(), kTotals.end());
    EXPECT_EQ(stat_keys(*plan), keys);
    EXPECT_EQ(stat(*plan, "photos"), 6);
    EXPECT_EQ(stat(*plan, "speed_ms"), 2);
    const bool reversed = std::string(path_rev).find("pano") != std::string::npos;
    ASSERT_EQ(plan->groups.size(), 1u);
    EXPECT_EQ(plan->groups[0].id, "pano");
    EXPECT_EQ(plan->groups[0].label, "Panorama sweep");
    EXPECT_EQ(plan->groups[0].rev, reversed);
    EXPECT_EQ(plan->params.path_rev, path_rev);  // the request as it came
    // Assembly did not reverse the line: lead-in and turn point still come first.
    ASSERT_EQ(plan->missions.size(), 1u);
    // The whole sweep fits in one mission, so the indices of the prepared line still apply:
    // lead-in, turn point, then six stops.
    const std::vector<Waypoint>& w = plan->missions.front().waypoints;
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0].x, 0);
    EXPECT_NEAR(w[1].x, reversed ? 58 : -58, 1e-9);
    EXPECT_NEAR(w[2].x, reversed ? 60 : -60, 1e-9);
    EXPECT_NEAR(w[7].x, reversed ? -60 : 60, 1e-9);
    EXPECT_EQ(w[0].heading, reversed ? 90 : -90);
  }
}

TEST(FootprintPlanner, AssembledPlan) {
  const Plan plan = plan_footprint_mission(kLat, kLon, default_params(), TakeoffPoint{});
  std::vector<std::string> keys{"rings", "ring_detail",  "gsd_cm", "surface_gsd_cm", "altitude_m",
                                "reach", "row_step_deg", "spot_m", "top_deg",        "stops"};
  keys.insert(keys.end(), kTotals.begin(), kTotals.end());
  EXPECT_EQ(stat_keys(plan), keys);
  EXPECT_EQ(stat(plan, "photos"), 144);
  EXPECT_EQ(stat(plan, "waypoints"), 26);
  EXPECT_EQ(stat(plan, "speed_ms"), 1.5);
  ASSERT_EQ(plan.groups.size(), 1u);
  EXPECT_EQ(plan.groups[0].id, "footprint");
  EXPECT_EQ(plan.groups[0].label, "Footprint rings");
  EXPECT_EQ(plan.groups[0].lines, 1);
  // The group counts photos, not waypoints: 144 shots from 26 stations, all on the one line that
  // forms the circle.
  EXPECT_EQ(plan.groups[0].photos, 144);
  EXPECT_FALSE(plan.groups[0].rev);
  EXPECT_EQ(plan.warnings.front().find("Hi-res footprint: the drone circles a 16.6 m spot"), 0u);
}

}  // namespace
