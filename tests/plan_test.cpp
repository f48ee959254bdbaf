/*
 * Checks the numbers and records a flight plan is built from: leg times, statistics readers, plan
 * copies, mission sums, the local metre plane, and the splitting of photo points into pieces. Most
 * tests compare against figures worked out by hand, often exactly, so a regrouped formula can fail
 * them. Two tests instead write seeded random input as text, pass it to an outside program (a
 * Python script or PROJ's cct) and read the numbers back for comparison; they fail if that program
 * does not exit with 0. The builders of points, yaws and waypoints are shared by several tests,
 * but no changeable state passes from one test to another.
 */
#include "plan.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "support/support.h"
#include "util.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads whitespace-separated numbers and stops quietly at the first text that is not one,
// returning what it has so far. A caller must therefore compare the count with what it expects
// before indexing.
std::vector<double> parse_numbers(const std::string& text) {
  std::vector<double> numbers;
  const char* p = text.data();
  const char* end = p + text.size();
  // std::from_chars does not skip leading whitespace, so the loop does it by hand. A successful
  // conversion consumes at least one character, which guarantees the loop ends.
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t')) ++p;
    if (p == end) break;
    double value = 0.0;
    const auto result = std::from_chars(p, end, value);
    if (result.ec != std::errc()) break;
    numbers.push_back(value);
    p = result.ptr;
  }
  return numbers;
}

// Values sent to the outside programs go through this one function, so digits lost here would show
// up as a disagreement between the two sides.
std::string number_text(double x) { return format_float_repr(x); }

// ---------------------------------------------------------------------------
// Leg time

TEST(LegTime, WorkedFigures) {
  // The expected time depends on whether the leg reaches speed v. Speeding up and braking together
  // need v^2/a metres: with v = 5 and a = 2 that is 12.5 m. A 10 m leg is shorter and takes
  // 2*sqrt(10/2), about 4.47 s; a 100 m leg takes 100/5 + 5/2 = 22.5 s. A distance or speed that
  // is zero, negative or not a number gives 0.
  struct Case {
    double d, v, a, seconds;
  };
  const Case cases[] = {
      {10, 5, 2, 2 * std::sqrt(5.0)},  // never reaches cruise speed
      {12.5, 5, 2, 5.0},               // both branches meet at d = v^2/a
      {100, 5, 2, 22.5},               // 100/5 + 5/2
      {100, 0, 2, 0.0},
      {100, -3, 2, 0.0},
      {0, 5, 2, 0.0},
      {-4, 5, 2, 0.0},
      {kNaN, 5, 2, 0.0},
      {100, kNaN, 2, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(leg_time(c.d, c.v, c.a), c.seconds, 1e-12) << c.d << " " << c.v << " " << c.a;
  // The branch switch is continuous.
  EXPECT_NEAR(leg_time(12.5 - 1e-9, 5, 2), leg_time(12.5 + 1e-9, 5, 2), 1e-8);
}

// An acceleration that is unset, negative or not a number must not give an
// infinite or negative time: it is read as the flight simulation reads it.
TEST(LegTime, UnusableAccelerationIsReadLikeTheSimulation) {
  // Exactly zero means unset and becomes 2.0, while other values are raised to at least 0.5. The
  // zero case has to be decided before the floor, or 0.0 would come out as 0.5.
  EXPECT_EQ(leg_accel(0.0), 2.0);
  EXPECT_EQ(leg_accel(-1.0), 0.5);
  // NaN has to land on the floor instead of passing through. With std::max the argument order
  // decides this: std::max(0.5, NaN) gives 0.5, but std::max(NaN, 0.5) gives NaN.
  EXPECT_EQ(leg_accel(kNaN), 0.5);
  EXPECT_EQ(leg_accel(0.2), 0.5);
  EXPECT_EQ(leg_accel(3.0), 3.0);
  // leg_time corrects the acceleration itself, so callers may pass the raw setting. For -7.0 the
  // floor 0.5 applies, and 100 m at 5 m/s takes 100/5 + 5/0.5 = 30 s.
  EXPECT_EQ(leg_time(100, 5, 0.0), leg_time(100, 5, 2.0));
  EXPECT_EQ(leg_time(100, 5, -7.0), leg_time(100, 5, 0.5));
  EXPECT_EQ(leg_time(100, 5, kNaN), leg_time(100, 5, 0.5));
  // 1e-300 is positive and finite, so a check for zero or negative values alone would let it
  // through and the time would become enormous or infinite.
  for (double a : {0.0, -1.0, -1e300, kNaN, 1e-300}) {
    for (double d : {0.5, 10.0, 1000.0}) {
      const double t = leg_time(d, 5, a);
      EXPECT_TRUE(std::isfinite(t) && t > 0) << "a=" << a << " d=" << d << " t=" << t;
    }
  }
}

// The closed form against an integration of the accelerate-cruise-brake
// profile over distance, on seeded random legs of both kinds.
TEST(LegTime, AgreesWithIntegratedSpeedProfile) {
  // The generator is seeded with a constant so that a failure can be repeated. The standard fixes
  // the engine's sequence but not the distribution's algorithm, so another standard library may
  // draw different legs; the bounds on short_legs below need slack for that.
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> dist_d(0.05, 400.0);
  std::uniform_real_distribution<double> dist_v(0.3, 18.0);
  std::uniform_real_distribution<double> dist_a(0.5, 6.0);
  std::vector<std::array<double, 3>> legs;
  for (int i = 0; i < 200; ++i) legs.push_back({dist_d(rng), dist_v(rng), dist_a(rng)});
  // Two fixed legs join the random ones: one exactly at the switch, where 5^2/2 = 12.5, and one of
  // a millimetre that gets nowhere near its speed of 15.
  legs.push_back({12.5, 5, 2});
  legs.push_back({1e-3, 15, 0.5});
  std::string input;
  for (const auto& leg : legs)
    input += number_text(leg[0]) + " " + number_text(leg[1]) + " " + number_text(leg[2]) + "\n";
  // The script gets one leg per line as distance, speed and acceleration, and must answer with one
  // time per leg in the same order, since results are matched by index.
  const auto result = qvtest::run_oracle("leg_profile_time.py", {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<double> expected = parse_numbers(result.out);
  ASSERT_EQ(expected.size(), legs.size());
  int short_legs = 0;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const auto& [d, v, a] = legs[i];
    if (d < v * v / a) ++short_legs;
    // The tolerance is absolute for short times and relative for long ones, because the reference
    // is a numerical integration whose error grows with the time.
    EXPECT_NEAR(leg_time(d, v, a), expected[i], 1e-7 * (1 + expected[i]))
        << "d=" << d << " v=" << v << " a=" << a;
  }
  EXPECT_GT(short_legs, 20);  // both branches are exercised
  EXPECT_LT(short_legs, 180);
}

// ---------------------------------------------------------------------------
// Statistics readers

TEST(PlanStats, NumberReaders) {
  // Expected results for statistics given as JSON text. Booleans count as 1 and 0, while text,
  // null, lists and objects are not numbers. The speed reader reports those as nullopt, whereas
  // plan_gsd_cm turns them, and a missing key, into 0. In the case with 4.5 followed by 7 the last
  // value wins.
  struct Case {
    const char* stats;
    std::optional<double> speed;
    double gsd;
  };
  const Case cases[] = {
      {R"({"speed_ms": true})", 1.0, 0.0},
      {R"({"speed_ms": false, "gsd_cm": false})", 0.0, 0.0},
      {R"({"speed_ms": "4", "gsd_cm": true})", std::nullopt, 1.0},
      {R"({"speed_ms": null, "gsd_cm": 2.4})", std::nullopt, 2.4},
      {R"({"speed_ms": [4], "gsd_cm": {"a": 1}})", std::nullopt, 0.0},
      {R"({"speed_ms": 4.5, "speed_ms": 7})", 7.0, 0.0},
      {R"({"gsd_cm": "2.4"})", std::nullopt, 0.0},
      {R"({})", std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    Plan plan;
    auto parsed = parse_json(c.stats);
    ASSERT_TRUE(parsed) << c.stats;
    plan.stats = *parsed;
    EXPECT_EQ(stats_has_number(plan, "speed_ms"), c.speed) << c.stats;
    EXPECT_EQ(plan_gsd_cm(plan), c.gsd) << c.stats;
  }
  // The first of two entries with the same key decides.
  Plan twice;
  // The entries are appended directly because parsed text with a repeated key reads as its last
  // value, as the 4.5 and 7 case above shows. Here the number 3 comes first, so the text entry
  // after it must not hide it.
  twice.stats.entries.emplace_back("wind_bad", JsonValue::num(3));
  twice.stats.entries.emplace_back("wind_bad", JsonValue::str("x"));
  EXPECT_EQ(stats_has_number(twice, "wind_bad"), 3.0);
  // Statistics that are not an object give nothing.
  for (JsonValue odd : {JsonValue::null(), JsonValue::list({JsonValue::num(1)}), JsonValue::num(2)}) {
    Plan plan;
    plan.stats = odd;
    EXPECT_EQ(stats_has_number(plan, "speed_ms"), std::nullopt);
    EXPECT_EQ(plan_gsd_cm(plan), 0.0);
  }
}

// ---------------------------------------------------------------------------
// New plan and copies

TEST(PlanRecords, NewPlanIsEmptyButForItsInputs) {
  Params params;
  params.altitude = 55;
  GridFootprint footprint;
  footprint.camera = &find_camera("tele70");
  footprint.gsd = 0.01;
  const Plan plan = new_plan("video", params, make_local_origin(47.5, 8.25), footprint);
  EXPECT_EQ(plan.mission_type, "video");
  EXPECT_EQ(plan.params.altitude, 55);
  EXPECT_EQ(plan.lat0, 47.5);
  EXPECT_EQ(plan.lon0, 8.25);
  // Compared without tolerance, so the plan must hold the cosine of the latitude in radians
  // computed by this same expression, or the origin rebuilt from a plan could differ in the last
  // bit.
  EXPECT_EQ(plan.cos_lat0, std::cos(47.5 * kDegToRad));
  // Cameras are compared by address, which requires find_camera to return a reference to the same
  // object on each call for one name.
  EXPECT_EQ(plan.footprint.camera, &find_camera("tele70"));
  EXPECT_EQ(plan.footprint.gsd, 0.01);
  // Statistics start as an empty object while the camera starts as null, so readers must keep "no
  // entries" and "no value" apart.
  EXPECT_TRUE(plan.stats.is_object());
  EXPECT_TRUE(plan.stats.entries.empty());
  EXPECT_TRUE(plan.camera.is_null());
  EXPECT_TRUE(plan.name.empty());
  EXPECT_FALSE(plan.takeoff_assumed);
  EXPECT_FALSE(plan.takeoff || plan.takeoff_ll || plan.outline_ll || plan.poi_ll ||
               plan.subject_ll || plan.resume || plan.poi || plan.facade || plan.video ||
               plan.video_diagnostics);
  EXPECT_TRUE(plan.missions.empty() && plan.groups.empty() && plan.groups_by.empty() &&
              plan.warnings.empty() && plan.outline.empty() && plan.idle_fixes.empty() &&
              plan.plans.empty());
}

// Fills the optional and nested parts of a waypoint so that a copy which misses a level can be
// noticed. The item is taken by value and moved in, so each returned waypoint accounts for exactly
// one reference to it; the use counts checked in the tests rely on this.
Waypoint rich_waypoint(std::shared_ptr<const ChainItem> item) {
  Waypoint w;
  w.x = 1;
  w.y = 2;
  w.z = 30;
  w.heading = 45;
  w.speed = 4.0;
  w.trigger_distance = 12.0;
  w.capture_span = 3;
  w.look_at = GroundPoint{5, 6};
  WaypointSide& side = w.side.emplace();
  side.side_stop = SideStop{std::nullopt, -30.0, {{"left", -45}, {"right", 135}}, 45, -40};
  SideShot shot;
  shot.shots = {{"left", -45}};
  shot.side = "left";
  side.side_shot = shot;
  side.stop_anchor = GroundPoint{1, 2};
  w.shot_pitches = std::vector<double>{-90, -60};
  ChainContext chain;
  chain.item = std::move(item);
  chain.stop_and_shoot = true;
  chain.first = true;
  w.chain_context = chain;
  w.turn_mode = TurnMode::ToPointAndPassWithContinuityCurvature;
  w.turn_direction = TurnDirection::Clockwise;
  w.photo = true;
  w.in_stop = true;
  return w;
}

// Builds a plan with a nested plan inside, clones it, changes the clone at many depths and then
// checks that the source kept its values. The chain item is the one exception: waypoints share it
// by pointer.
TEST(PlanRecords, CopiesAreIndependentExceptTheSharedChainItem) {
  auto item = std::make_shared<ChainItem>();
  item->params.altitude = 42;
  item->stats = JsonValue::object();
  json_set_key(item->stats, "gsd_cm", JsonValue::num(1.5));

  Plan sub;
  sub.mission_type = "orbit";
  sub.name = "Tower";
  Mission mission;
  // Two waypoints hold the same item, so each copy of this mission adds two references.
  mission.waypoints = {rich_waypoint(item), rich_waypoint(item)};
  mission.poses = {{1, 2, 3, 4, 5}};
  mission.photo_cameras = std::vector<const CameraSpec*>{&find_camera("tele70")};
  mission.names = std::vector<std::string>{"Tower"};
  mission.trace = FlightTrace{{0, 1}, {0, 5}, {10, 20}, {-90, -90}, {0.5}, 12};
  mission.former_number = 2;
  mission.time_s = 100;
  sub.missions.push_back(mission);

  Plan plan;
  plan.mission_type = "chain";
  plan.warnings = {"first"};
  json_set_key(plan.stats, "photos", JsonValue::num(1));
  plan.camera = JsonValue::object({{"mode", JsonValue::str("M")}});
  plan.resume = JsonValue::object({{"mission", JsonValue::num(1)}});
  plan.video_diagnostics = VideoDiagnostics{{1, 2}, {3}, {0, 0}, {4}, 5, 6, 7, 1};
  plan.groups_by = {{"Tower", {LineGroup{"p1", "Pass 1", 1, 2, false}}}};
  plan.idle_fixes = {IdleFix{"Tower", "wind"}};
  plan.outline = {{0, 0}, {10, 0}, {10, 10}};
  plan.missions.push_back(mission);
  plan.plans.push_back(sub);
  // At this point there are 9 owners: the local pointer, and two waypoints each in mission, sub,
  // the plan's own mission and its nested plan. The clone copies only the last two sets, hence 4
  // more.
  const long shared_before = item.use_count();

  Plan copy = clone_plan(plan);
  // Every waypoint copy holds the chain item once more, never a duplicate.
  EXPECT_EQ(item.use_count(), shared_before + 4);
  EXPECT_EQ(copy.plans[0].missions[0].waypoints[0].chain_context->item.get(), item.get());
  EXPECT_EQ(copy.missions[0].waypoints[1].chain_context->item.get(), item.get());

  // Change everything in the copy, deep down.
  copy.warnings.push_back("second");
  json_set_key(copy.stats, "photos", JsonValue::num(99));
  copy.camera.entries[0].second = JsonValue::str("A");
  copy.resume->entries.clear();
  copy.video_diagnostics->yaw_rate[0] = -1;
  copy.groups_by[0].second[0].photos = 77;
  copy.idle_fixes[0].name.reset();
  copy.outline[0].x = 5;
  // This reference points into the clone's nested plan. It stays valid during the edits below
  // because none of them resizes that plan's list of missions or waypoints.
  Waypoint& w = copy.plans[0].missions[0].waypoints[0];
  w.x = -1;
  w.side->side_stop->shots[0].name = "right";
  w.side->side_shot->side = "right";
  w.side->stop_anchor->x = 9;
  (*w.shot_pitches)[0] = 0;
  w.chain_context->first = false;
  w.speed.reset();
  copy.plans[0].missions[0].trace->t.push_back(3);
  (*copy.plans[0].missions[0].photo_cameras)[0] = nullptr;
  copy.plans[0].missions[0].names->clear();
  copy.plans[0].name = "Other";

  EXPECT_EQ(plan.warnings.size(), 1u);
  EXPECT_EQ(plan.stats.find("photos")->number, 1);
  EXPECT_EQ(plan.camera.entries[0].second.text, "M");
  EXPECT_EQ(plan.resume->entries.size(), 1u);
  EXPECT_EQ(plan.video_diagnostics->yaw_rate[0], 1);
  EXPECT_EQ(plan.groups_by[0].second[0].photos, 2);
  EXPECT_EQ(plan.idle_fixes[0].name, "Tower");
  EXPECT_EQ(plan.outline[0].x, 0);
  // Refers into plan, so it must not be used once plan is replaced further down.
  const Waypoint& original = plan.plans[0].missions[0].waypoints[0];
  EXPECT_EQ(original.x, 1);
  EXPECT_EQ(original.side->side_stop->shots[0].name, "left");
  EXPECT_EQ(original.side->side_shot->side, "left");
  EXPECT_EQ(original.side->stop_anchor->x, 1);
  EXPECT_EQ((*original.shot_pitches)[0], -90);
  EXPECT_TRUE(original.chain_context->first);
  EXPECT_EQ(original.speed, 4.0);
  EXPECT_EQ(plan.plans[0].missions[0].trace->t.size(), 2u);
  EXPECT_EQ((*plan.plans[0].missions[0].photo_cameras)[0], &find_camera("tele70"));
  EXPECT_EQ(plan.plans[0].missions[0].names->size(), 1u);
  EXPECT_EQ(plan.plans[0].name, "Tower");

  // The shared item is one object: what the chain planner put there is seen
  // through every copy, and it lives until the last waypoint lets go.
  item->params.altitude = 43;
  EXPECT_EQ(copy.missions[0].waypoints[0].chain_context->item->params.altitude, 43);
  // A weak pointer observes the item without keeping it alive. The owners are then dropped one
  // after another: the clone alone must keep the item, and emptying the clone must release it. A
  // forgotten owner or a reference cycle would make the last check fail.
  std::weak_ptr<const ChainItem> watch = item;
  item.reset();
  mission = Mission{};
  sub = Plan{};
  plan = Plan{};
  EXPECT_FALSE(watch.expired());
  copy = Plan{};
  EXPECT_TRUE(watch.expired());
}

TEST(PlanRecords, WaypointAndMissionCopies) {
  auto item = std::make_shared<ChainItem>();
  const Waypoint w = rich_waypoint(item);
  Waypoint c = clone_waypoint(w);
  // The three owners are the local pointer, w and its clone c. A deep copy of the item would leave
  // the count at 2.
  EXPECT_EQ(item.use_count(), 3);
  c.side->side_stop->right_pitch = -10.0;
  c.shot_pitches->push_back(-30);
  EXPECT_EQ(w.side->side_stop->right_pitch, -30.0);
  EXPECT_EQ(w.shot_pitches->size(), 2u);
  c.side.reset();
  EXPECT_TRUE(w.side.has_value());

  Mission m;
  m.waypoints = {w};
  m.trace = FlightTrace{{0}, {0}, {0}, {0}, {}, 1};
  Mission mc = clone_mission(m);
  mc.trace->T = 2;
  mc.waypoints[0].side->side_stop->shots.clear();
  EXPECT_EQ(m.trace->T, 1);
  EXPECT_EQ(m.waypoints[0].side->side_stop->shots.size(), 2u);

  // Each member gets a different value, so a clone that mixed up two of them could be noticed;
  // point_speed is the fourth list and slow_segments the last number.
  VideoDiagnostics d{{1}, {2}, {3}, {4}, 5, 6, 7, 8};
  VideoDiagnostics dc = clone_video_diagnostics(d);
  dc.point_speed[0] = 0;
  dc.segment.push_back(1);
  EXPECT_EQ(d.point_speed[0], 4);
  EXPECT_EQ(d.segment.size(), 1u);
  EXPECT_EQ(dc.slow_segments, 8u);
}

TEST(PlanRecords, EnumTextsAreTheMissionFileWords) {
  // The words are compared in full, including case, because they are written to mission files;
  // renaming an enumerator must not change them.
  EXPECT_EQ(turn_mode_text(TurnMode::ToPointAndStopWithContinuityCurvature),
            "toPointAndStopWithContinuityCurvature");
  EXPECT_EQ(turn_mode_text(TurnMode::ToPointAndPassWithContinuityCurvature),
            "toPointAndPassWithContinuityCurvature");
  EXPECT_EQ(turn_mode_text(TurnMode::ToPointAndStopWithDiscontinuityCurvature),
            "toPointAndStopWithDiscontinuityCurvature");
  EXPECT_EQ(turn_mode_text(TurnMode::CoordinateTurn), "coordinateTurn");
  EXPECT_EQ(turn_direction_text(TurnDirection::Clockwise), "clockwise");
  EXPECT_EQ(turn_direction_text(TurnDirection::CounterClockwise), "counterClockwise");
  EXPECT_EQ(heading_mode_text(HeadingMode::FollowWayline), "followWayline");
  EXPECT_EQ(heading_mode_text(HeadingMode::SmoothTransition), "smoothTransition");
}

// ---------------------------------------------------------------------------
// Mission sums

TEST(MissionSums, CompensatedInListOrder) {
  std::vector<Mission> missions(3);
  // Plain addition loses the 1 next to 1e100 and ends at 0. A simple Kahan loop loses it too, when
  // -1e100 arrives and is larger than the running correction. The sum has to carry its correction
  // separately and add it at the end to reach 1.
  missions[0].time_s = 1e100;
  missions[1].time_s = 1;
  missions[2].time_s = -1e100;
  for (int i = 0; i < 3; ++i) missions[i].distance_m = 0;
  EXPECT_EQ(sum_mission_times(missions), 1.0);

  std::vector<Mission> tenths(10);
  for (Mission& m : tenths) m.distance_m = 0.1;
  EXPECT_EQ(sum_mission_distances(tenths), 1.0);  // plain addition gives 0.9999999999999999
  EXPECT_EQ(sum_mission_times({}), 0.0);
}

// ---------------------------------------------------------------------------
// Local plane

TEST(LocalPlane, WorkedPoints) {
  const LocalOrigin origin = make_local_origin(1, 1);
  const GroundPoint corner = to_local(origin, 0, 0);
  // Exact comparison: degrees to radians, times the radius, and for x also times the cosine of the
  // origin's latitude, 1 degree, not of the point's latitude, 0. Multiplying in another order may
  // change the last bit.
  EXPECT_EQ(corner.x, -1.0 * 0.017453292519943295 * 6378137.0 * std::cos(1 * 0.017453292519943295));
  EXPECT_EQ(corner.y, -1.0 * 0.017453292519943295 * 6378137.0);
  const LatLon back = to_lat_lon(origin, corner.x, corner.y);
  EXPECT_NEAR(back.lat, 0, 1e-12);
  EXPECT_NEAR(back.lon, 0, 1e-12);

  const LocalOrigin zero = make_local_origin(0, 0);
  EXPECT_EQ(to_local(zero, 0, 0).x, 0.0);
  EXPECT_EQ(to_local(zero, 1, 0).y, 6378137.0 * 0.017453292519943295);
  // lat = lat0 + y / R * 180/pi exactly as written.
  const LocalOrigin o = make_local_origin(52.1, 4.3);
  const LatLon p = to_lat_lon(o, 1234.5, -987.25);
  EXPECT_EQ(p.lat, 52.1 + -987.25 / 6378137.0 * 57.29577951308232);
  EXPECT_EQ(p.lon, 4.3 + 1234.5 / (6378137.0 * o.cos_lat0) * 57.29577951308232);

  Plan plan = new_plan("chain", Params{}, o, GridFootprint{});
  // An origin taken back from a plan must match the original bit for bit, so points converted
  // through either land on identical coordinates.
  const LocalOrigin again = plan_origin(plan);
  EXPECT_EQ(again.lat0, o.lat0);
  EXPECT_EQ(again.lon0, o.lon0);
  EXPECT_EQ(again.cos_lat0, o.cos_lat0);
}

// Both directions against PROJ's equidistant cylindrical projection on the
// same sphere, with the origin as the latitude of true scale.
TEST(LocalPlane, AgreesWithProjBothWays) {
  std::mt19937_64 rng(7);
  // The origin ranges keep results clear of the poles and of the 180 degree meridian. At latitude
  // 75 a 25 km offset is about 0.87 degrees of longitude, so starting from 179 it still stays
  // below 180, and no wrapped longitude has to be compared.
  std::uniform_real_distribution<double> origin_lat(-75, 75);
  std::uniform_real_distribution<double> origin_lon(-179, 179);
  std::uniform_real_distribution<double> offset_deg(-0.25, 0.25);
  std::uniform_real_distribution<double> offset_m(-25000, 25000);
  for (int round = 0; round < 6; ++round) {
    const LocalOrigin origin = make_local_origin(origin_lat(rng), origin_lon(rng));
    const std::vector<std::string> proj = {
        "+proj=eqc", "+lat_ts=" + number_text(origin.lat0), "+lat_0=" + number_text(origin.lat0),
        "+lon_0=" + number_text(origin.lon0), "+R=6378137"};

    std::vector<LatLon> points;
    std::string forward_in;
    for (int i = 0; i < 25; ++i) {
      const LatLon p{origin.lat0 + offset_deg(rng), origin.lon0 + offset_deg(rng)};
      points.push_back(p);
      // cct expects longitude before latitude, the reverse of to_local's arguments, followed by
      // height and time, which are 0 here.
      forward_in += number_text(p.lon) + " " + number_text(p.lat) + " 0 0\n";
    }
    std::vector<std::string> argv = {"cct", "-d", "10"};
    argv.insert(argv.end(), proj.begin(), proj.end());
    const auto forward = qvtest::run_command(argv, forward_in);
    ASSERT_EQ(forward.exit_code, 0) << forward.err;
    const std::vector<double> xy = parse_numbers(forward.out);
    // cct prints four columns per point, so point i starts at index 4*i, and a missing or
    // unreadable value shows up as a wrong count.
    ASSERT_EQ(xy.size(), points.size() * 4);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const GroundPoint local = to_local(origin, points[i].lat, points[i].lon);
      EXPECT_NEAR(local.x, xy[4 * i], 1e-6);
      EXPECT_NEAR(local.y, xy[4 * i + 1], 1e-6);
    }

    std::vector<GroundPoint> locals;
    std::string inverse_in;
    for (int i = 0; i < 25; ++i) {
      const GroundPoint p{offset_m(rng), offset_m(rng)};
      locals.push_back(p);
      inverse_in += number_text(p.x) + " " + number_text(p.y) + " 0 0\n";
    }
    // The inverse run prints degrees and therefore needs more decimals than the forward run in
    // metres: 1e-10 degrees is already about 1e-5 m, above the tolerance below.
    argv = {"cct", "-I", "-d", "14"};
    argv.insert(argv.end(), proj.begin(), proj.end());
    const auto inverse = qvtest::run_command(argv, inverse_in);
    ASSERT_EQ(inverse.exit_code, 0) << inverse.err;
    const std::vector<double> lonlat = parse_numbers(inverse.out);
    ASSERT_EQ(lonlat.size(), locals.size() * 4);
    // About 111319.5 m per degree. Differences in degrees are scaled by it so that 1e-6 means a
    // micrometre on the ground; longitude also needs the cosine, since its degrees shrink away
    // from the equator.
    const double metres_per_deg = kEarthRadiusM * kDegToRad;
    for (std::size_t i = 0; i < locals.size(); ++i) {
      const LatLon ll = to_lat_lon(origin, locals[i].x, locals[i].y);
      EXPECT_NEAR((ll.lat - lonlat[4 * i + 1]) * metres_per_deg, 0, 1e-6);
      EXPECT_NEAR((ll.lon - lonlat[4 * i]) * metres_per_deg * origin.cos_lat0, 0, 1e-6);
    }
  }
}

// ---------------------------------------------------------------------------
// Photo-line builders

std::vector<LocalPoint> straight_points(std::size_t n, double step = 10.0) {
  std::vector<LocalPoint> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({step * i, 0.5 * i, 40});
  return points;
}

// Yaws run from -179 to 180 and then start again, so neighbouring points differ and an index
// shifted by one is caught.
std::vector<double> yaws_for(std::size_t n) {
  std::vector<double> yaws;
  for (std::size_t i = 0; i < n; ++i) yaws.push_back(static_cast<double>(i % 360) - 179);
  return yaws;
}

TEST(PhotoLines, PiecesShareNoPointAndFollowTheLimit) {
  const auto points = straight_points(450);
  const auto yaws = yaws_for(450);
  Params params;
  params.max_waypoints = 200;
  const auto lines = build_photo_lines(points, yaws, -70, params, 6, false);
  ASSERT_EQ(lines.size(), 3u);
  const std::size_t sizes[] = {200, 200, 50};
  // Runs on across the pieces without being reset. This is what proves that no point is repeated
  // or dropped where one piece ends and the next begins.
  std::size_t next = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const PhotoLine& line = lines[k];
    ASSERT_EQ(line.waypoints.size(), sizes[k]);
    ASSERT_EQ(line.poses.size(), sizes[k]);
    EXPECT_EQ(line.group_id, "");
    EXPECT_EQ(line.label, "");
    EXPECT_FALSE(line.follows_direction);
    EXPECT_FALSE(line.side_photos.has_value());
    for (std::size_t i = 0; i < line.waypoints.size(); ++i, ++next) {
      const Waypoint& w = line.waypoints[i];
      const PhotoPose& pose = line.poses[i];
      EXPECT_EQ(w.x, points[next].x);
      EXPECT_EQ(w.y, points[next].y);
      EXPECT_EQ(w.heading, yaws[next]);
      EXPECT_EQ(pose.x, points[next].x);
      EXPECT_EQ(pose.yaw, yaws[next]);
      EXPECT_EQ(pose.pitch, -70);
    }
    // Flown: the whole piece counts as one leg, plus 2 s.
    const double length = 10.0 * std::hypot(1.0, 0.05) * static_cast<double>(sizes[k] - 1);
    EXPECT_NEAR(line.length_m, length, 1e-9);
    // 6/2.0 is the speed divided by the acceleration, which is 2 with the default settings. The
    // first piece has 199 gaps, about 1992.5 m, far beyond the 18 m needed to reach 6 m/s.
    EXPECT_NEAR(line.time_s, length / 6 + 6 / 2.0 + 2.0, 1e-9);
  }
  EXPECT_EQ(next, 450u);
}

TEST(PhotoLines, WaypointsCarryOnlyTheBuilderFields) {
  const auto points = straight_points(3);
  const auto yaws = yaws_for(3);
  Params params;
  for (bool stop : {false, true}) {
    const auto lines = build_photo_lines(points, yaws, -80, params, 4.5, stop);
    ASSERT_EQ(lines.size(), 1u);
    for (const Waypoint& w : lines[0].waypoints) {
      EXPECT_EQ(w.pitch, -80);
      EXPECT_EQ(w.z, 40);
      EXPECT_TRUE(w.photo);
      EXPECT_EQ(w.flown_through, !stop);
      // Waypoints that stop leave the speed unset, while those flown through carry the requested
      // one; flown_through switches along with it.
      EXPECT_EQ(w.speed, stop ? std::nullopt : std::optional<double>(4.5));
      EXPECT_EQ(w.lat, 0);
      EXPECT_EQ(w.lon, 0);
      EXPECT_EQ(w.time, 0);
      EXPECT_EQ(w.hold, 0);
      EXPECT_FALSE(w.first_of_line || w.no_actions || w.transit_heading || w.keyframe ||
                   w.side_photo || w.in_stop || w.stop_start || w.stop_end);
      EXPECT_FALSE(w.trigger_distance || w.trigger_interval || w.turn_damping || w.capture_end ||
                   w.capture_span || w.look_at || w.side || w.shot_pitches || w.chain_context ||
                   w.turn_mode || w.turn_direction || w.heading_mode);
    }
  }
}

TEST(PhotoLines, PieceSizeFloorsAndTinyInputs) {
  Params params;
  const auto points = straight_points(7);
  const auto yaws = yaws_for(7);
  // Limits below the floor are raised: to 2 for photo pieces and 3 for path pieces. Path pieces
  // share their end points, so 7 points at limit 3 advance by 2 and give 0-2, 2-4 and 4-6, while
  // photo pieces give 3, 3 and 1. The largest 64-bit limit checks that adding it to a start index
  // does not overflow.
  struct Case {
    std::int64_t limit;
    std::vector<std::size_t> photo_sizes;
    std::vector<std::size_t> path_sizes;
  };
  const Case cases[] = {
      {1, {2, 2, 2, 1}, {3, 3, 3}},
      {-5, {2, 2, 2, 1}, {3, 3, 3}},
      {2, {2, 2, 2, 1}, {3, 3, 3}},
      {3, {3, 3, 1}, {3, 3, 3}},
      {4, {4, 3}, {4, 4}},
      {7, {7}, {7}},
      {std::numeric_limits<std::int64_t>::max(), {7}, {7}},
  };
  for (const Case& c : cases) {
    params.max_waypoints = c.limit;
    std::vector<std::size_t> photo_sizes, path_sizes;
    for (const auto& line : build_photo_lines(points, yaws, -90, params, 5, false))
      photo_sizes.push_back(line.waypoints.size());
    for (const auto& line : build_path_lines(points, yaws, -90, 5, 2, c.limit))
      path_sizes.push_back(line.waypoints.size());
    EXPECT_EQ(photo_sizes, c.photo_sizes) << c.limit;
    EXPECT_EQ(path_sizes, c.path_sizes) << c.limit;
  }

  EXPECT_TRUE(build_photo_lines({}, {}, -90, params, 5, false).empty());
  // Without points the path builder still returns one empty piece, with its fixed 3 s as the time,
  // whereas the photo builder returns no pieces. Callers must not take a returned path piece as
  // proof of waypoints.
  const auto empty_path = build_path_lines({}, {}, -90, 5, 2, 200);
  ASSERT_EQ(empty_path.size(), 1u);
  EXPECT_TRUE(empty_path[0].waypoints.empty());
  EXPECT_TRUE(empty_path[0].poses.empty());
  EXPECT_EQ(empty_path[0].length_m, 0);
  EXPECT_EQ(empty_path[0].time_s, 3.0);

  // A one-point photo piece still takes its fixed 2 s when flown.
  params.max_waypoints = 3;
  const auto lines = build_photo_lines(straight_points(4), yaws_for(4), -90, params, 5, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].length_m, 0);
  EXPECT_EQ(lines[1].time_s, 2.0);
}

TEST(PhotoLines, StopAndShootTiming) {
  const std::vector<LocalPoint> points = {{0, 0, 30}, {10, 0, 30}, {20, 0, 30}};
  const std::vector<double> yaws = {90, 90, 90};
  Params params;
  params.accel = 2;
  params.shutter_denom = 1000;
  params.hover_time = 1;
  // Captures params by reference, so the changes to shutter and acceleration further down affect
  // later calls. at(0) throws if no piece comes back.
  auto time_of = [&](double speed, bool stop) {
    return build_photo_lines(points, yaws, -90, params, speed, stop).at(0).time_s;
  };
  // Stopping makes each gap a leg of its own: two legs of 10/2 + 2/2 = 6 s, and three stops of 1 s
  // hover plus a fixed 0.6 s. Flown through, the 20 m count as a single leg and the stops fall
  // away.
  EXPECT_NEAR(time_of(2, true), 2 * (10 / 2.0 + 2 / 2.0) + 3 * (0 + 1 + 0.6), 1e-12);  // 16.8
  EXPECT_NEAR(time_of(2, false), 20 / 2.0 + 2 / 2.0 + 2, 1e-12);                     // 13
  EXPECT_NEAR(time_of(5, true), 2 * 2 * std::sqrt(5.0) + 3 * 1.6, 1e-12);  // legs below v^2/a

  // Extra time per stop for slow shutters. Only an exposure longer than 0.25 s adds anything, and
  // then the whole exposure plus 0.3 s: a denominator of 2 gives 0.5 + 0.3 = 0.8 s. Zero, negative
  // and NaN denominators are read as 0.05, so 20 + 0.3 s.
  struct Shutter {
    double denom;
    double extra_per_stop;
  };
  const Shutter shutters[] = {
      {1000, 0.0}, {4, 0.0},  // 0.25 s is not longer than 0.25 s
      {2, 0.8},               // 0.5 s exposure + 0.3 s
      {0, 20.3}, {-8, 20.3},  // read as 1/0.05 s
      {kNaN, 20.3},
  };
  for (const Shutter& s : shutters) {
    params.shutter_denom = s.denom;
    EXPECT_NEAR(time_of(2, true), 12 + 3 * (s.extra_per_stop + 1.6), 1e-9) << s.denom;
  }
  // An unusable acceleration gives finite times as well.
  params.shutter_denom = 1000;
  params.accel = 0;
  EXPECT_NEAR(time_of(2, true), 16.8, 1e-12);
  params.accel = -1;
  EXPECT_TRUE(std::isfinite(time_of(2, true)));
  EXPECT_TRUE(std::isfinite(time_of(2, false)));
}

TEST(PathLines, NeighboursShareTheJoiningPoint) {
  const auto points = straight_points(450);
  const auto yaws = yaws_for(450);
  const auto lines = build_path_lines(points, yaws, -20, 7, 1.5, 200);
  ASSERT_EQ(lines.size(), 3u);
  // Each piece begins on the last point of the one before, so starts advance by 199, not 200. The
  // last piece covers points 398 to 449, which is 52 points, but takes 51 photos because its first
  // point was already photographed.
  const std::size_t starts[] = {0, 199, 398};
  const std::size_t sizes[] = {200, 200, 52};
  const std::size_t photos[] = {200, 199, 51};
  for (std::size_t k = 0; k < 3; ++k) {
    const PhotoLine& line = lines[k];
    ASSERT_EQ(line.waypoints.size(), sizes[k]);
    ASSERT_EQ(line.poses.size(), photos[k]);
    EXPECT_EQ(line.waypoints.front().x, points[starts[k]].x);
    EXPECT_EQ(line.waypoints.back().x, points[starts[k] + sizes[k] - 1].x);
    // Only the first piece photographs its opening point; in later pieces that point is a plain
    // waypoint, or the joint would be photographed twice.
    EXPECT_EQ(line.waypoints.front().photo, k == 0);
    for (std::size_t i = 1; i < line.waypoints.size(); ++i) EXPECT_TRUE(line.waypoints[i].photo);
    // The pose of the shared point stays with the earlier piece only.
    const std::size_t first_pose_point = k == 0 ? 0 : starts[k] + 1;
    EXPECT_EQ(line.poses.front().x, points[first_pose_point].x);
    EXPECT_EQ(line.poses.front().yaw, yaws[first_pose_point]);
    for (const Waypoint& w : line.waypoints) {
      EXPECT_EQ(w.speed, 7.0);
      EXPECT_TRUE(w.flown_through);
      EXPECT_EQ(w.pitch, -20);
    }
    const double length = 10.0 * std::hypot(1.0, 0.05) * static_cast<double>(sizes[k] - 1);
    EXPECT_NEAR(line.length_m, length, 1e-9);
    EXPECT_NEAR(line.time_s, length / 7 + 7 / 1.5 + 3.0, 1e-9);
  }
  // Every point is photographed exactly once over all pieces.
  EXPECT_EQ(lines[0].poses.size() + lines[1].poses.size() + lines[2].poses.size(), 450u);
}

TEST(PathLines, ShortYawListCutsWaypointsButNotLength) {
  // The gaps are 5, 12 and 5 m, the middle one purely vertical, so a length measured in the ground
  // plane would give 10 instead of 22.
  const std::vector<LocalPoint> points = {{0, 0, 10}, {3, 4, 10}, {3, 4, 22}, {6, 8, 22}};
  const std::vector<double> yaws = {10, 20};
  const auto lines = build_path_lines(points, yaws, -45, 2, 2, 200);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].waypoints.size(), 2u);
  EXPECT_EQ(lines[0].poses.size(), 2u);
  EXPECT_EQ(lines[0].length_m, 5 + 12 + 5);  // 3-D length over every position
  EXPECT_NEAR(lines[0].time_s, 22 / 2.0 + 2 / 2.0 + 3, 1e-12);

  Params params;
  const auto photo = build_photo_lines(points, yaws, -45, params, 2, true);
  ASSERT_EQ(photo.size(), 1u);
  EXPECT_EQ(photo[0].waypoints.size(), 2u);
  // The photo builder cuts the points to the two that have a yaw before measuring, so only the
  // first gap counts. The two builders differ here, and sharing one length routine between them
  // must keep that.
  EXPECT_EQ(photo[0].length_m, 5);  // only the usable points count here

  // A standing speed gives no leg time, only the fixed part.
  const auto parked = build_path_lines(points, {}, -45, 0, 2, 200);
  EXPECT_EQ(parked[0].time_s, 3.0);
  EXPECT_TRUE(parked[0].waypoints.empty());
}

}  // namespace
