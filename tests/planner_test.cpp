#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "json.h"
#include "orbit.h"
#include "plan.h"
#include "planner.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "support/fake_device.h"
#include "support/server_process.h"
#include "support/support.h"
#include "util.h"
#include "zones.h"

namespace {

JsonValue parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : JsonValue{};
}

// ---------------------------------------------------------------------------
// A stand-in planner: a real assembled mission of six photos whose statistics
// follow the parameters the way the fixes read them, and a terrain step that
// lifts the highest waypoint. Every call is recorded.

struct Record {
  std::vector<Params> calls;
  std::vector<TakeoffPoint> takeoffs;
  int terrain_calls = 0;
};

struct FakeWorld {
  std::string type = "grid";
  double auto_speed = 3.2;      // speed_ms when the parameter speed is 0 (automatic)
  double wind_fits_at = -1.0;   // wind_bad clears at or below this speed
  double capture_speed_ms = -1;  // when set, speed_ms regardless of the parameter
  // Height above the flight height added by terrain following, per call (1-based).
  std::function<double(int)> terrain_lift = [](int) { return 50.0; };
};

Plan small_plan(const Params& params, const std::string& type) {
  GridFootprint footprint;
  footprint.camera = &find_camera(params.camera);
  footprint.photo_spacing = 20.0;
  Plan plan = new_plan(type, clone_params(params), make_local_origin(47.0, 8.0), footprint);
  std::vector<LocalPoint> points;
  std::vector<double> yaws;
  for (int k = 0; k < 6; ++k) {
    points.push_back({0.0, 30.0 * k, params.altitude});
    yaws.push_back(0.0);
  }
  return assemble_plan(std::move(plan), build_photo_lines(points, yaws, -90.0, params, 6.0, true), 6.0,
                       true);
}

PlanningSteps fake_steps(const FakeWorld& world, std::shared_ptr<Record> record) {
  PlanningSteps steps;
  steps.plan = [world, record](const Params& params, const MissionGeometry&,
                               const TakeoffPoint& takeoff) -> std::expected<Plan, std::string> {
    record->calls.push_back(clone_params(params));
    record->takeoffs.push_back(takeoff);
    if (params.speed == 99.0) return std::unexpected(std::string("replan failed"));
    Plan plan = small_plan(params, world.type);
    const double speed =
        world.capture_speed_ms >= 0 ? world.capture_speed_ms : (params.speed > 0 ? params.speed : world.auto_speed);
    json_set_key(plan.stats, stats_key::speed_ms, JsonValue::num(speed));
    json_set_key(plan.stats, stats_key::wind_bad, JsonValue::num(speed > world.wind_fits_at ? 2.0 : 0.0));
    json_set_key(plan.stats, stats_key::altitude_m, JsonValue::num(params.altitude));
    json_set_key(plan.stats, stats_key::gsd_cm, JsonValue::num(params.altitude / 40.0));
    std::string note = "planned at ";
    append_fixed(note, speed, 1);
    plan.warnings.push_back(note);
    if (!(speed > world.wind_fits_at)) plan.warnings.push_back("lines fit");
    else plan.warnings.push_back(add_fix_marker("lines need too much airspeed", "wind"));
    return plan;
  };
  steps.follow_terrain = [world, record](Plan& plan) -> std::expected<void, std::string> {
    const int call = ++record->terrain_calls;
    const double altitude = stats_has_number(plan, stats_key::altitude_m).value_or(0.0);
    json_set_key(plan.stats, stats_key::max_home_h, JsonValue::num(altitude + world.terrain_lift(call)));
    return {};
  };
  return steps;
}

Params armed(const std::string& autofix) {
  Params params;
  params.autofix = autofix;
  return params;
}

const MissionGeometry kNoGeometry;
const TakeoffPoint kNoTakeoff;

bool has_fix_message(const Plan& plan) {
  for (const std::string& w : plan.warnings)
    if (w.starts_with("FIX active")) return true;
  return false;
}

std::vector<std::string> idle_codes(const Plan& plan) {
  std::vector<std::string> codes;
  for (const IdleFix& fix : plan.idle_fixes) {
    EXPECT_FALSE(fix.name);
    codes.push_back(fix.code);
  }
  return codes;
}

// ---------------------------------------------------------------------------
// Wind fix

TEST(PlannerFixes, WindFixStepsDownToTheFloorAndSaysItIsNotEnough) {
  auto record = std::make_shared<Record>();
  const Params params = armed("wind");
  const auto plan = plan_with_fixes(fake_steps(FakeWorld{}, record), params, kNoGeometry, kNoTakeoff, false, true);
  ASSERT_TRUE(plan) << plan.error();
  std::vector<double> speeds;
  for (const Params& p : record->calls) speeds.push_back(p.speed);
  EXPECT_EQ(speeds, (std::vector<double>{0.0, 2.7, 2.2, 2.0}));
  EXPECT_EQ(plan->warnings.back(),
            "FIX active - wind: ground speed 3.2 \xE2\x86\x92 2.0 m/s, no line above 16 m/s airspeed "
            "(still not enough - wait for less wind). Drops out by itself when no longer needed. "
            "\xE2\x9F\xA8" "fixed:wind\xE2\x9F\xA9");
  // The fixed plan carries the last re-plan's warnings, not the first plan's.
  EXPECT_EQ(plan->warnings[plan->warnings.size() - 3], "planned at 2.0");
  for (const std::string& w : plan->warnings) EXPECT_NE(w, "planned at 3.2");
  // The plan keeps the parameters as asked, and so does the caller.
  EXPECT_EQ(plan->params.speed, 0.0);
  EXPECT_EQ(params.speed, 0.0);
  EXPECT_EQ(params.autofix, "wind");
  EXPECT_TRUE(plan->idle_fixes.empty());
}

TEST(PlannerFixes, WindFixStopsAtTheFirstSpeedThatFits) {
  auto record = std::make_shared<Record>();
  FakeWorld world;
  world.wind_fits_at = 2.7;
  const auto plan = plan_with_fixes(fake_steps(world, record), armed("wind"), kNoGeometry, kNoTakeoff, false, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(record->calls.size(), 2u);
  const std::string& fix = plan->warnings.back();
  EXPECT_TRUE(fix.starts_with("FIX active - wind: ground speed 3.2 \xE2\x86\x92 2.7 m/s, no line above 16 m/s "
                              "airspeed. Drops out"))
      << fix;
}

TEST(PlannerFixes, WindFixDoesNotStartWhenItHasNothingToDo) {
  struct Case {
    const char* what;
    std::string type;
    std::string autofix;
    double speed_ms;
    double wind_fits_at;
  };
  const Case cases[] = {
      {"capture speed exactly 2", "grid", "wind", 2.0, -1.0},
      {"no line over the limit", "grid", "wind", 5.0, 9.0},
      {"not armed", "grid", "height", 5.0, -1.0},
      {"orbit", "orbit", "wind,height", 5.0, -1.0},
      {"facade", "facade", "wind,height", 5.0, -1.0},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<Record>();
    FakeWorld world;
    world.type = c.type;
    world.capture_speed_ms = c.speed_ms;
    world.wind_fits_at = c.wind_fits_at;
    Params params = armed(c.autofix);
    params.altitude = 100;
    // Terrain following on for the object planners, so the height fix could run.
    const bool terrain = c.type != "grid";
    const auto plan = plan_with_fixes(fake_steps(world, record), params, kNoGeometry, kNoTakeoff, terrain, true);
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(record->calls.size(), 1u) << c.what;
    EXPECT_FALSE(has_fix_message(*plan)) << c.what;
  }
}

TEST(PlannerFixes, ReplanErrorEndsTheWholeRun) {
  auto record = std::make_shared<Record>();
  FakeWorld world;
  world.auto_speed = 99.5;  // the first re-plan asks for 99.0, which fails
  const auto plan = plan_with_fixes(fake_steps(world, record), armed("wind"), kNoGeometry, kNoTakeoff, false, true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "replan failed");
}

// ---------------------------------------------------------------------------
// Height fix (with a stand-in terrain step)

TEST(PlannerFixes, HeightFixLowersTheFlightHeightBelowTheLimit) {
  auto record = std::make_shared<Record>();
  Params params = armed("height");
  params.altitude = 100;
  params.target_gsd = 1.5;
  const auto plan = plan_with_fixes(fake_steps(FakeWorld{}, record), params, kNoGeometry, kNoTakeoff, true, true);
  ASSERT_TRUE(plan) << plan.error();
  // 150 m highest over a 120 m limit: 100 - 30 - 0.5 = 69.5 m, GSD cleared.
  ASSERT_EQ(record->calls.size(), 2u);
  EXPECT_EQ(record->calls[1].altitude, 69.5);
  EXPECT_EQ(record->calls[1].target_gsd, 0.0);
  EXPECT_EQ(record->terrain_calls, 2);
  EXPECT_EQ(plan->warnings.back(),
            "FIX active - height limit: flight height 100 \xE2\x86\x92 70 m above home, highest waypoint "
            "within 120 m (GSD 1.74 instead of 2.50 cm). Drops out by itself when no longer needed. "
            "\xE2\x9F\xA8" "fixed:height\xE2\x9F\xA9");
  EXPECT_EQ(plan->params.altitude, 100.0);
  EXPECT_EQ(plan->params.target_gsd, 1.5);
  EXPECT_TRUE(plan->idle_fixes.empty());
}

TEST(PlannerFixes, HeightFixStopsAtTheFloorOrAfterFourAttempts) {
  {
    auto record = std::make_shared<Record>();
    FakeWorld world;
    world.terrain_lift = [](int) { return 500.0; };
    Params params = armed("height");
    params.altitude = 100;
    const auto plan = plan_with_fixes(fake_steps(world, record), params, kNoGeometry, kNoTakeoff, true, true);
    ASSERT_TRUE(plan);
    ASSERT_EQ(record->calls.size(), 2u);
    EXPECT_EQ(record->calls[1].altitude, 5.0);
    EXPECT_TRUE(plan->warnings.back().starts_with("FIX active - height limit: flight height 100 \xE2\x86\x92 5 m"));
  }
  {
    // Ground that keeps rising: every attempt is 5 m lower and still too high.
    auto record = std::make_shared<Record>();
    FakeWorld world;
    world.terrain_lift = [](int call) { return 30.0 + 5.0 * call; };
    Params params = armed("height");
    params.altitude = 100;
    const auto plan = plan_with_fixes(fake_steps(world, record), params, kNoGeometry, kNoTakeoff, true, true);
    ASSERT_TRUE(plan);
    std::vector<double> heights;
    for (const Params& p : record->calls) heights.push_back(p.altitude);
    EXPECT_EQ(heights, (std::vector<double>{100, 84.5, 79.5, 74.5, 69.5}));
    EXPECT_TRUE(has_fix_message(*plan));
  }
}

// ---------------------------------------------------------------------------
// Idle fixes, drone adaptation, traces

TEST(PlannerFixes, IdleFixListsArmedFixesThatStayedInactive) {
  struct Case {
    std::string autofix;
    bool wind_needed;
    std::vector<std::string> idle;
  };
  const Case cases[] = {
      {"wind, height ,wind", true, {"height"}},
      {"height,wind", false, {"height", "wind"}},
      {"wind,wind", false, {"wind"}},
      {"zeta", false, {"zeta"}},
      {" , ", false, {}},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<Record>();
    FakeWorld world;
    if (!c.wind_needed) world.wind_fits_at = 50.0;
    const auto plan = plan_with_fixes(fake_steps(world, record), armed(c.autofix), kNoGeometry, kNoTakeoff, false, true);
    ASSERT_TRUE(plan) << c.autofix;
    EXPECT_EQ(idle_codes(*plan), c.idle) << c.autofix;
  }
}

TEST(PlannerFixes, ParametersAreAdaptedToTheDrone) {
  const DroneSpec& m3p = find_drone("m3p");
  Params exact;
  exact.max_speed = m3p.wp_speed + 1e-6;
  exact.speed = 40;
  const Params kept = adapt_params_to_drone(exact);
  EXPECT_EQ(kept.max_speed, exact.max_speed);
  EXPECT_EQ(kept.speed, 40.0);

  Params fast;
  fast.max_speed = m3p.wp_speed + 0.01;
  fast.speed = 0;
  fast.transit_speed = 30;
  fast.vid_speed = 2;
  fast.camera = "mini5_50";
  const Params capped = adapt_params_to_drone(fast);
  EXPECT_EQ(capped.max_speed, m3p.wp_speed);
  EXPECT_EQ(capped.speed, 0.0);  // automatic stays automatic
  EXPECT_EQ(capped.transit_speed, m3p.wp_speed);
  EXPECT_EQ(capped.vid_speed, 2.0);
  EXPECT_EQ(capped.camera, std::string(m3p.cams.front()));
  EXPECT_EQ(fast.camera, "mini5_50");

  auto record = std::make_shared<Record>();
  const auto plan = plan_with_fixes(fake_steps(FakeWorld{}, record), fast, kNoGeometry, kNoTakeoff, false, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(record->calls[0].camera, "hasselblad");
  EXPECT_EQ(plan->params.camera, "hasselblad");
  // Trial plans keep no traces; their times are still simulated.
  for (const Mission& m : plan->missions) EXPECT_FALSE(m.trace);
  EXPECT_TRUE(stats_has_number(*plan, stats_key::total_time_min));
}

TEST(PlannerFixes, SimulationRunsLastAndKeepsTraces) {
  auto record = std::make_shared<Record>();
  const auto plan = plan_with_fixes(fake_steps(FakeWorld{}, record), Params{}, kNoGeometry, kNoTakeoff, false, true);
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->missions.empty());
  for (const Mission& m : plan->missions) {
    ASSERT_TRUE(m.trace);
    // No launch site: home is the first waypoint's ground, 80 m below it.
    EXPECT_NEAR(m.time_s, (80.0 + std::hypot(150.0, 80.0)) / 10.0 + m.trace->T + 15.0, 1e-9);
  }
}

// The default terrain step asks the elevation service; its failure text ends the run unchanged.
TEST(PlannerFixes, TerrainFollowingAsksTheElevationServiceAndChainsPlan) {
  MissionGeometry field;
  field.polygon = std::vector<LatLon>{{47, 8}, {47, 8.002}, {47.002, 8.002}, {47.002, 8}};
  ASSERT_TRUE(plan_with_fixes(Params{}, field, kNoTakeoff, false, true));
  {
    std::expected<Plan, std::string> plan;
    {
      qvtest::EnvGuard env("APPDATA", qvtest::temp_dir());  // the cache file stays out of the user's folder
      env.set("QV_ELEVATION_URL", "http://127.0.0.1:1/v1");  // nothing listens there
      plan = plan_with_fixes(Params{}, field, kNoTakeoff, true, true);
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(),
              "The elevation service is not reachable right now - try again later, or plan without terrain "
              "following.");
  }

  // A chain goes to the chain planner, whose items plan through the same wrapper.
  const JsonValue chain = parse(R"({"chain":[{"polygon":[[47,8],[47,8.001],[47.001,8]]}]})");
  const auto chained = plan_from_request(chain, false);
  ASSERT_TRUE(chained) << chained.error();
  EXPECT_EQ(chained->mission_type, "chain");
}

TEST(PlannerFixes, RefusedFinishAndSignalLostActionsAreNamed) {
  auto record = std::make_shared<Record>();
  Params params;
  params.finish_action = "selfDestruct";
  params.rc_lost_action = "";
  const auto plan = plan_with_fixes(fake_steps(FakeWorld{}, record), params, kNoGeometry, kNoTakeoff, false, true);
  ASSERT_TRUE(plan);
  const std::vector<std::string> expected{
      "The finish action \"selfDestruct\" is not one the flight app knows, so the missions use "
      "\"goHome\" instead - choose goHome, noAction, autoLand or gotoFirstWaypoint.",
      "The signal-lost action \"\" is not one the flight app knows, so the missions use \"goBack\" "
      "instead - choose goBack, landing or hover."};
  std::vector<std::string> found;
  for (const std::string& w : plan->warnings)
    if (w.starts_with("The ")) found.push_back(w);
  EXPECT_EQ(found, expected);

  Params documented;
  documented.finish_action = "autoLand";
  documented.rc_lost_action = "hover";
  const auto clean = plan_with_fixes(fake_steps(FakeWorld{}, record), documented, kNoGeometry, kNoTakeoff, false, true);
  for (const std::string& w : clean->warnings) EXPECT_FALSE(w.starts_with("The ")) << w;
}

// ---------------------------------------------------------------------------
// Request entry

TEST(PlannerRequest, ErrorsComeInTheOrderTheRequestIsRead) {
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {R"({"params":{"altitude":"high"},"takeoff":["x",1]})",
       "Flight height (above HOME point) (altitude) is \u201chigh\u201d, not a number - set a number."},
      {R"({"takeoff":["x",1],"chain":[{}]})",
       "A point of the launch site has a latitude or longitude that is \u201cx\u201d, not a number - draw it again."},
      {R"({"takeoff":[47,[1]],"polygon":5})",
       "A point of the launch site has a latitude or longitude that is a list, not a number - draw it again."},
      {R"({"chain":[{}],"polygon":5})", "No enabled mission has a geometry yet."},  // the chain comes first
      {R"({"polygon":5,"facade":[[1]]})", "polygon must be a list of [lat, lon] pairs"},
      {R"({"facade":[[1]],"poi":["y",1]})", "polygon points must be [lat, lon]"},
      {R"({"poi":["y",1]})", "A point of the POI has a latitude or longitude that is \u201cy\u201d, not a number - draw it again."},
      {R"({"poi":[1,null]})", "A point of the POI has a latitude or longitude that is empty, not a number - draw it again."},
  };
  for (const Case& c : cases) {
    const auto plan = plan_from_request(parse(c.request), false);
    ASSERT_FALSE(plan) << c.request;
    EXPECT_EQ(plan.error(), c.error) << c.request;
  }
}

TEST(PlannerRequest, MissingGeometryIsTheDispatchersMessage) {
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {"[1,2]", "Draw the survey area on the map."},
      {R"({"chain":[],"polygon":null})", "Draw the survey area on the map."},
      {R"({"polygon":[]})", "Draw the survey area on the map."},
      {R"({"params":{"mission_type":"PANO"},"poi":[47,8]})", "Draw the survey area on the map."},
      {R"({"params":{"mission_type":"pano"},"polygon":[[47,8],[47,8.1],[47.1,8]]})",
       "Place the panorama center point on the map."},
      {R"({"params":{"mission_type":"orbit"},"polygon":[[47,8],[47,8.1],[47.1,8]]})",
       "Place the POI (object centre) on the map."},
      {R"({"params":{"mission_type":"footprint"}})", "Place the footprint center point on the map."},
      {R"({"params":{"mission_type":"facade"},"poi":[47,8]})", "Draw the facade line on the map."},
      {R"({"params":{"mission_type":"facade"},"facade":[[47,8]]})",
       "Draw the facade as a line with at least 2 points."},
  };
  for (const Case& c : cases) {
    const auto plan = plan_from_request(parse(c.request), false);
    ASSERT_FALSE(plan) << c.request;
    EXPECT_EQ(plan.error(), c.error) << c.request;
  }
}

TEST(PlannerRequest, LaunchSiteIsReadOrAssumedAtTheCentre) {
  struct Case {
    const char* request;
    bool present;
    bool assumed;
    double lat, lon;
  };
  const Case cases[] = {
      {R"({"takeoff":[47.5,"8.25",99],"polygon":[[47.5,8.25],[47.5,8.252],[47.502,8.25]]})", true, false, 47.5, 8.25},
      // Not a list, or too short: no launch site, so the centre is assumed.
      {R"({"takeoff":"47,8","poi":[46,7],"params":{"mission_type":"orbit"}})", true, true, 46, 7},
      {R"({"takeoff":[47],"poi":[46,7],"params":{"mission_type":"pano"}})", true, true, 46, 7},
      // An orbit without a point has no centre: no launch site, no note.
      {R"({"params":{"mission_type":"orbit"}})", false, false, 0, 0},
      {R"({"params":{"mission_type":"facade"},"poi":[46,7]})", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<Record>();
    const auto plan = plan_from_request(fake_steps(FakeWorld{}, record), parse(c.request), false);
    ASSERT_TRUE(plan) << c.request;
    // The capture advice's trial plans (grid, orbit, facade) fly from the same site.
    ASSERT_FALSE(record->takeoffs.empty());
    for (const TakeoffPoint& t : record->takeoffs) {
      EXPECT_EQ(t.present, c.present) << c.request;
      if (c.present) {
        EXPECT_DOUBLE_EQ(t.lat, c.lat);
        EXPECT_DOUBLE_EQ(t.lon, c.lon);
      }
    }
    EXPECT_EQ(plan->takeoff_assumed, c.assumed) << c.request;
    const bool noted = !plan->warnings.empty() && plan->warnings.back() == kAssumedLaunchSiteNote;
    EXPECT_EQ(noted, c.assumed) << c.request;
    for (std::size_t k = 0; k + 1 < plan->warnings.size(); ++k)
      EXPECT_NE(plan->warnings[k], kAssumedLaunchSiteNote);
  }
}

TEST(PlannerRequest, TerrainFollowsOnlyWhenFlagAndParameterAgree) {
  const char* request = R"({"params":{"terrain_follow":%s}})";
  for (const bool param : {false, true})
    for (const bool flag : {false, true}) {
      auto record = std::make_shared<Record>();
      std::string text = request;
      text.replace(text.find("%s"), 2, param ? "true" : "false");
      const auto plan = plan_from_request(fake_steps(FakeWorld{}, record), parse(text), flag);
      ASSERT_TRUE(plan);
      EXPECT_EQ(record->terrain_calls, param && flag ? 1 : 0) << param << flag;
    }
}

TEST(PlannerRequest, GeometryReading) {
  auto geometry = read_mission_geometry(parse(
      R"({"polygon":null,"facade":[],"poi":[47.1,"8.2",3]})"));
  ASSERT_TRUE(geometry);
  EXPECT_FALSE(geometry->polygon);
  EXPECT_FALSE(geometry->facade);
  ASSERT_TRUE(geometry->poi);
  EXPECT_EQ(geometry->poi->lon, 8.2);

  geometry = read_mission_geometry(parse(R"({"poi":[47.1],"facade":[[1,2],["3",4.5]]})"));
  ASSERT_TRUE(geometry);
  EXPECT_FALSE(geometry->poi);
  ASSERT_TRUE(geometry->facade);
  EXPECT_EQ(geometry->facade->size(), 2u);
  EXPECT_EQ((*geometry->facade)[1].lat, 3.0);

  geometry = read_mission_geometry(parse("\"not an object\""));
  ASSERT_TRUE(geometry);
  EXPECT_FALSE(geometry->poi || geometry->polygon || geometry->facade);
}

TEST(PlannerRequest, MissionCentreByType) {
  MissionGeometry g;
  g.poi = LatLon{46.5, 7.5};
  g.polygon = std::vector<LatLon>{{47, 8}, {47, 8.01}, {47.01, 8.01}, {47.01, 8}};
  g.facade = std::vector<LatLon>{{45, 6}, {45.002, 6.004}, {45.004, 6.002}};
  struct Case {
    std::string type;
    std::string vpts;
    std::optional<LatLon> centre;
  };
  const Case cases[] = {
      {"pano", "", LatLon{46.5, 7.5}},
      {"orbit", "", LatLon{46.5, 7.5}},
      {"footprint", "", LatLon{46.5, 7.5}},
      {"facade", "", LatLon{45.002, 6.002}},
      {"video", R"([{"lat":1,"lon":"2"},{"lat":3,"lon":4,"alt":9}])", LatLon{2, 3}},
      {"video", R"([{"lat":1,"lon":2},{"lat":3}])", std::nullopt},
      {"video", R"([{"lat":1,"lon":2},[3,4]])", std::nullopt},
      {"video", R"([{"lat":1,"lon":"east"}])", std::nullopt},
      {"video", "[]", std::nullopt},
      {"video", "", std::nullopt},
      {"video", "{oops", std::nullopt},
  };
  for (const Case& c : cases) {
    Params params;
    params.mission_type = c.type;
    params.vpts = c.vpts;
    const auto centre = find_mission_centre(params, g);
    ASSERT_EQ(centre.has_value(), c.centre.has_value()) << c.type << c.vpts;
    if (centre) {
      EXPECT_NEAR(centre->lat, c.centre->lat, 1e-12) << c.type;
      EXPECT_NEAR(centre->lon, c.centre->lon, 1e-12) << c.type;
    }
  }

  Params grid;
  MissionGeometry points_only;
  points_only.poi = g.poi;
  EXPECT_FALSE(find_mission_centre(grid, points_only));
  Params facade;
  facade.mission_type = "facade";
  EXPECT_FALSE(find_mission_centre(facade, points_only));
}

TEST(PlannerRequest, AreaCentroidMatchesShapely) {
  const char* rings[] = {
      "[[47.4,8.55],[47.4,8.555574],[47.4014373,8.555574],[47.4014373,8.5523889],[47.4034136,8.5523889],"
      "[47.4034136,8.55]]",
      "[[60.1,24.9],[60.105,24.95],[60.13,24.93],[60.12,24.91],[60.125,24.89]]",
      "[[-33.9,151.2],[-33.91,151.21],[-33.905,151.23]]",
      // Clockwise and closed with the first point again.
      "[[10,20],[10.01,20],[10.01,20.02],[10,20.02],[10,20]]",
  };
  std::string all = "[";
  for (const char* ring : rings) all += std::string(all.size() > 1 ? "," : "") + ring;
  const auto oracle = qvtest::run_oracle("polygon_centroid.py", {}, all + "]");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const JsonValue expected = parse(oracle.out);
  ASSERT_EQ(expected.items.size(), std::size(rings));
  for (std::size_t k = 0; k < std::size(rings); ++k) {
    MissionGeometry g;
    g.polygon = *read_mission_geometry(parse(std::string(R"({"polygon":)") + rings[k] + "}"))->polygon;
    const auto centre = find_mission_centre(Params{}, g);
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->lat, expected.items[k].items[0].number, 1e-11) << rings[k];
    EXPECT_NEAR(centre->lon, expected.items[k].items[1].number, 1e-11) << rings[k];
  }
  // All points on one line: no area, the mean point.
  MissionGeometry line;
  line.polygon = std::vector<LatLon>{{47, 8}, {47.001, 8.001}, {47.003, 8.003}};
  const auto centre = find_mission_centre(Params{}, line);
  ASSERT_TRUE(centre);
  // The area is rounding noise, so the centre lies within a millimetre of the mean.
  EXPECT_NEAR(centre->lat, (47.0 + 47.001 + 47.003) / 3, 1e-8);
  EXPECT_NEAR(centre->lon, (8.0 + 8.001 + 8.003) / 3, 1e-8);
  line.polygon = std::vector<LatLon>{{0.5, 0.25}, {0.5, 0.5}, {0.5, 1.0}};
  const auto exact = find_mission_centre(Params{}, line);
  EXPECT_EQ(exact->lat, 0.5);
  EXPECT_DOUBLE_EQ(exact->lon, 1.75 / 3);
}

// ---------------------------------------------------------------------------
// The real planners, end to end

TEST(PlannerRequest, EveryFixturePlansWithReplayedMissions) {
  for (const char* name : {"grid", "orbit", "facade", "pano", "footprint"}) {
    const JsonValue request =
        parse(qvtest::read_file(qvtest::source_path(std::string("tests/data/requests/") + name + ".json")));
    const auto plan = plan_from_request(request, false);
    ASSERT_TRUE(plan) << name << ": " << plan.error();
    EXPECT_EQ(plan->mission_type, name);
    ASSERT_FALSE(plan->missions.empty()) << name;
    for (const Mission& m : plan->missions) {
      // A kept trace means the mission file was replayed, not estimated.
      ASSERT_TRUE(m.trace) << name;
      EXPECT_EQ(m.trace->ph.size(), m.poses.size()) << name;
      EXPECT_GT(m.time_s, m.trace->T + 15.0) << name;
    }
    EXPECT_FALSE(plan->takeoff_assumed);
    for (const std::string& w : plan->warnings) EXPECT_NE(w, kAssumedLaunchSiteNote) << name;
  }
}

TEST(PlannerRequest, GridWithoutLaunchSiteEndsWithTheNote) {
  JsonValue request =
      parse(qvtest::read_file(qvtest::source_path("tests/data/requests/grid.json")));
  JsonEntries& entries = request.entries;
  erase_if(entries, [](const JsonEntry& e) { return e.first == "takeoff"; });
  const auto plan = plan_from_request(request, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->takeoff_assumed);
  ASSERT_FALSE(plan->warnings.empty());
  EXPECT_EQ(plan->warnings.back(), kAssumedLaunchSiteNote);
  ASSERT_TRUE(plan->takeoff_ll);
  const auto centre = find_mission_centre(plan->params, *read_mission_geometry(request));
  EXPECT_NEAR(plan->takeoff_ll->lat, centre->lat, 1e-9);
  EXPECT_NEAR(plan->takeoff_ll->lon, centre->lon, 1e-9);
}

}  // namespace

namespace {

TEST(PlannerRequest, WindFixOnTheRealAreaPlanner) {
  JsonValue request = parse(qvtest::read_file(qvtest::source_path("tests/data/requests/grid.json")));
  JsonValue& params = *request.find("params");
  json_set_key(params, "wind_speed", JsonValue::num(9));
  json_set_key(params, "wind_dir", JsonValue::num(90));
  json_set_key(params, "wind_opt", JsonValue::boolean(false));
  json_set_key(params, "autofix", json_string("wind,height"));
  const auto plan = plan_from_request(request, false);
  ASSERT_TRUE(plan) << plan.error();
  int fixes = 0;
  for (const std::string& w : plan->warnings) {
    if (!w.starts_with("FIX active - wind: ground speed ")) continue;
    ++fixes;
    EXPECT_TRUE(w.ends_with("\xE2\x9F\xA8" "fixed:wind\xE2\x9F\xA9")) << w;
  }
  EXPECT_EQ(fixes, 1);
  EXPECT_EQ(stats_has_number(*plan, stats_key::wind_bad), 0.0);
  EXPECT_EQ(plan->params.speed, 0.0);  // the lowered speed is not kept
  ASSERT_EQ(plan->idle_fixes.size(), 1u);
  EXPECT_EQ(plan->idle_fixes[0].code, "height");
  for (const Mission& m : plan->missions) EXPECT_TRUE(m.trace);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Requests that cannot be meant are refused before planning

const char* const kNoHeight = "The flight height must be above 0 m - raise it.";

JsonValue fixture(const char* name) {
  return parse(qvtest::read_file(qvtest::source_path(std::string("tests/data/requests/") + name + ".json")));
}

std::string plan_error(const JsonValue& request) {
  const auto plan = plan_from_request(request, false);
  return plan ? std::string() : plan.error();
}

TEST(PlannerRefusals, FlightHeightMustBeAboveZero) {
  struct Case {
    const char* fixture;
    const char* key;
    double value;
    const char* error;  // empty: plans
  };
  const Case cases[] = {
      {"grid", "altitude", -50, kNoHeight},
      {"grid", "altitude", 0, kNoHeight},
      {"grid", "fp_height", -5, ""},  // not a key of area maps
      {"pano", "pano_height", 0, kNoHeight},
      {"pano", "pano_height", -1, kNoHeight},
      {"footprint", "fp_height", 0, kNoHeight},
      {"facade", "facade_top", -5, kNoHeight},
      {"orbit", "altitude", -50, ""},  // an orbit does not fly at `altitude`
  };
  for (const Case& c : cases) {
    JsonValue request = fixture(c.fixture);
    json_set_key(*request.find("params"), c.key, JsonValue::num(c.value));
    EXPECT_EQ(plan_error(request), c.error) << c.fixture << " " << c.key << " " << c.value;
  }
  // A text that reads as no number is refused as such.
  JsonValue request = fixture("grid");
  json_set_key(*request.find("params"), "altitude", json_string("nan"));
  EXPECT_EQ(plan_error(request), "Flight height (above HOME point) (altitude) is NaN, not a number - set a number.");
}

// Every exposure rule divides by the shutter, so one that is no number would
// change the plan's time and drop its exposure warnings: it is refused as it is
// read, in a plan, a chain item and the gap check alike.
TEST(PlannerRefusals, ShutterMustBeAFiniteNumber) {
  const std::string kNaN = "shutter_denom is NaN, not a number - set a number.";
  const std::string kInfinite = "shutter_denom is Infinity, not a number - set a number.";
  const std::string kMinusInfinite = "shutter_denom is -Infinity, not a number - set a number.";
  struct Case {
    const char* fixture;
    const char* value;  // JSON text of shutter_denom
    std::string error;  // empty: plans
  };
  const Case cases[] = {
      {"grid", "NaN", kNaN},          {"grid", "\" nan \"", kNaN},   {"grid", "1e999", kInfinite},
      {"grid", "\"-inf\"", kMinusInfinite}, {"orbit", "NaN", kNaN},        {"pano", "\"Infinity\"", kInfinite},
      {"grid", "2", ""},              {"grid", "\"1000\"", ""},
  };
  for (const Case& c : cases) {
    JsonValue request = fixture(c.fixture);
    json_set_key(*request.find("params"), "shutter_denom", parse(c.value));
    EXPECT_EQ(plan_error(request), c.error) << c.fixture << " " << c.value;
  }

  JsonValue chain = fixture("chain");
  json_set_key(*chain.find("chain")->items[1].find("params"), "shutter_denom", parse("NaN"));
  EXPECT_EQ(plan_error(chain), kNaN);
  const auto gaps = analyse_coverage_gaps(
      parse(R"({"polygon":[[47.4,8.55],[47.4,8.5535],[47.4018,8.5535]],"photos":[],"params":{"shutter_denom":NaN}})"));
  ASSERT_FALSE(gaps);
  EXPECT_EQ(gaps.error(), kNaN);
}

// The refusal of a size outside its range: label, the value and the range as written.
std::string size_refusal(const char* label, const char* value, const char* range, const char* unit = "m") {
  return std::string(label) + " is " + value + " " + unit + ", outside its range of " + range +
         " - set it within that range, or widen the range first in App settings \u2192 Slider ranges.";
}

// Every size a planner reads stays within what the panel offers: a path
// 1,000 km from the object is never planned, while every value the panel
// can set (its ends and the automatic values included) plans as before.
TEST(PlannerRefusals, SizesOutsideThePanelsRangesAreRefused) {
  struct Case {
    const char* fixture;
    const char* key;
    double value;
    std::string error;  // empty: plans
  };
  const std::string orbit_far = size_refusal("Distance from surface", "80.5", "Auto \u2013 80 m");
  const Case cases[] = {
      {"orbit", "orbit_distance", 80, ""},
      {"orbit", "orbit_distance", 0, ""},     // automatic
      {"orbit", "orbit_distance", -0.5, ""},  // below 0 is automatic too
      {"orbit", "orbit_distance", 80.5, orbit_far},
      {"orbit", "orbit_distance", 1e6, size_refusal("Distance from surface", "1,000,000", "Auto \u2013 80 m")},
      {"orbit", "obj_diameter", 1, ""},
      {"orbit", "obj_diameter", 150, ""},
      {"orbit", "obj_diameter", 0.5, size_refusal("Object diameter", "0.5", "1 \u2013 150 m")},
      {"orbit", "obj_diameter", 151, size_refusal("Object diameter", "151", "1 \u2013 150 m")},
      {"orbit", "obj_diameter", 1e6, size_refusal("Object diameter", "1,000,000", "1 \u2013 150 m")},
      {"orbit", "obj_height", 150, ""},
      {"orbit", "obj_height", 151, size_refusal("Object height", "151", "1 \u2013 150 m")},
      {"orbit", "ring_min_height", 120, ""},
      {"orbit", "ring_min_height", 121, size_refusal("Lowest ring (above home)", "121", "Auto \u2013 120 m")},
      {"orbit", "ring_max_height", 200, ""},
      {"orbit", "ring_max_height", 1e6, size_refusal("Highest ring (above home)", "1,000,000", "Auto \u2013 200 m")},
      {"orbit", "takeoff_security_height", 120, ""},
      {"orbit", "takeoff_security_height", 1, size_refusal("Takeoff safety height", "1", "2 \u2013 120 m")},
      {"orbit", "pano_len", 1e6, ""},  // not a size of orbits
      {"facade", "facade_distance", 3, ""},
      {"facade", "facade_distance", 80, ""},
      {"facade", "facade_distance", 2.5, size_refusal("Distance to wall", "2.5", "3 \u2013 80 m")},
      {"facade", "facade_distance", 80.5, size_refusal("Distance to wall", "80.5", "3 \u2013 80 m")},
      {"facade", "facade_distance", 1e6, size_refusal("Distance to wall", "1,000,000", "3 \u2013 80 m")},
      {"facade", "facade_base", 100, ""},
      {"facade", "facade_base", 0.5, size_refusal("Lowest row (above home)", "0.5", "1 \u2013 100 m")},
      {"facade", "facade_top", 200, ""},
      {"facade", "facade_top", 200.5, size_refusal("Highest row (above home)", "200.5", "2 \u2013 200 m")},
      {"pano", "pano_len", 10, ""},
      {"pano", "pano_len", 2000, ""},
      {"pano", "pano_len", 9, size_refusal("Path length (centred)", "9", "10 \u2013 2,000 m")},
      {"pano", "pano_len", 2001, size_refusal("Path length (centred)", "2,001", "10 \u2013 2,000 m")},
      {"pano", "pano_len", 1e6, size_refusal("Path length (centred)", "1,000,000", "10 \u2013 2,000 m")},
      {"pano", "pano_dist", 5, ""},
      {"pano", "pano_dist", 1e6, ""},  // a tap on the map sets any distance from 5 m
      {"pano", "pano_dist", 4, size_refusal("Distance to subject", "4", "5 m or more")},
      {"pano", "pano_height", 500, ""},
      {"pano", "pano_height", 501, size_refusal("Flight height (above HOME point)", "501", "2 \u2013 500 m")},
      {"footprint", "fp_height", 5, ""},
      {"footprint", "fp_height", 4, size_refusal("Height (above HOME point)", "4", "5 \u2013 500 m")},
      {"grid", "altitude", 3, ""},
      {"grid", "altitude", 120, ""},
      {"grid", "altitude", 121, size_refusal("Flight height (above HOME point)", "121", "3 \u2013 120 m")},
      {"grid", "altitude", 1e6, size_refusal("Flight height (above HOME point)", "1,000,000", "3 \u2013 120 m")},
      {"grid", "margin", -1, ""},  // automatic
      {"grid", "margin", 100, ""},
      {"grid", "margin", 101, size_refusal("Line extension", "101", "Auto \u2013 100 m")},
      {"grid", "terrain_step", 200, ""},
      {"grid", "terrain_step", 5, size_refusal("Terrain sample step", "5", "10 \u2013 200 m")},
      {"grid", "max_agl", 30, ""},
      {"grid", "max_agl", 500, ""},
      {"grid", "max_agl", 29, ""},  // a lower limit only lowers every height
      {"grid", "max_agl", 501, size_refusal("Max height ABOVE HOME POINT", "501", "30 \u2013 500 m")},
      {"video", "max_agl", 1e6, size_refusal("Max height ABOVE HOME POINT", "1,000,000", "30 \u2013 500 m")},
      // Figures no panel writes are still written plainly.
      {"grid", "margin", 1e308, size_refusal("Line extension", "over 1,000,000,000,000,000", "Auto \u2013 100 m")},
      {"pano", "pano_dist", -1e308, size_refusal("Distance to subject", "below -1,000,000,000,000,000", "5 m or more")},
      {"facade", "facade_top", 200.25, size_refusal("Highest row (above home)", "200.25", "2 \u2013 200 m")},
  };
  for (const Case& c : cases) {
    JsonValue request = fixture(c.fixture);
    json_set_key(*request.find("params"), c.key, JsonValue::num(c.value));
    const std::string error = plan_error(request);
    EXPECT_EQ(error, c.error) << c.fixture << " " << c.key << " " << c.value;
    EXPECT_EQ(qvtest::machine_figure(error), "") << error;
  }

  // A project file shared with a 300 m ring, as the page saves it, and the
  // same ring as one item of a chain.
  const JsonValue shared = parse(qvtest::read_file(qvtest::source_path("tests/data/orbit_project_300.json")));
  const std::string ring_300 = size_refusal("Distance from surface", "300", "Auto \u2013 80 m");
  EXPECT_EQ(plan_error(shared), ring_300);
  // A chain leaves such an item out, saying why.
  JsonValue chain = fixture("chain");
  json_set_key(*chain.find("chain")->items[3].find("params"), "facade_distance", JsonValue::num(300));
  const auto chained = plan_from_request(chain, false);
  ASSERT_TRUE(chained) << chained.error();
  EXPECT_NE(std::find(chained->warnings.begin(), chained->warnings.end(),
                      "Wall: " + size_refusal("Distance to wall", "300", "3 \u2013 80 m") + " - left out of the chain."),
            chained->warnings.end())
      << testing::PrintToString(chained->warnings);
}

// The one range file the page's sliders read too, read here on its own.
JsonValue range_file() { return parse(qvtest::read_file(qvtest::source_path("web/size_ranges.json"))); }

// The request fixture of the first mission type whose planner reads a size.
const char* fixture_of(const JsonValue& size) {
  const JsonValue& types = *size.find("types");
  return types.items.empty() ? "grid" : types.items[0].text.c_str();
}

// No number that is not finite is planned with: a facade at "NaN" from the
// wall, a ring of infinite height. Each size of the range file, and other
// decimals and whole numbers, as text and as a bare NaN, in a single request
// and in a chain item.
TEST(PlannerRefusals, NumbersThatAreNotFiniteAreRefusedNamingTheField) {
  struct Value {
    const char* json;
    const char* said;
  };
  const Value values[] = {{"\"NaN\"", "NaN"}, {"\"Infinity\"", "Infinity"}, {"\"-Infinity\"", "-Infinity"},
                          {"NaN", "NaN"}, {"\" inf \"", "Infinity"}};
  const JsonValue file = range_file();
  for (const JsonValue& size : file.find("sizes")->items) {
    const std::string key = size.find("key")->text;
    const std::string label = size.find("label")->text;
    for (const Value& v : values) {
      JsonValue request = fixture(fixture_of(size));
      json_set_key(*request.find("params"), key, parse(v.json));
      EXPECT_EQ(plan_error(request), label + " (" + key + ") is " + v.said + ", not a number - set a number.")
          << key << " " << v.json;
    }
  }
  struct Other {
    const char* fixture;
    const char* key;
  };
  for (const Other& o : {Other{"grid", "front_overlap"}, Other{"grid", "speed"}, Other{"orbit", "orbit_max_step"},
                         Other{"video", "vid_speed"}, Other{"pano", "max_waypoints"}}) {
    for (const Value& v : values) {
      JsonValue request = fixture(o.fixture);
      json_set_key(*request.find("params"), o.key, parse(v.json));
      EXPECT_EQ(plan_error(request), std::string(o.key) + " is " + v.said + ", not a number - set a number.")
          << o.key << " " << v.json;
    }
  }
  // A chain item's own size, and a size of the chain's shared settings: the
  // chain is refused as for any number of it that does not convert.
  JsonValue chain = fixture("chain");
  json_set_key(*chain.find("chain")->items[3].find("params"), "facade_distance", parse("\"NaN\""));
  EXPECT_EQ(plan_error(chain), "Distance to wall (facade_distance) is NaN, not a number - set a number.");
  chain = fixture("chain");
  json_set_key(*chain.find("params"), "max_agl", parse("NaN"));
  EXPECT_EQ(plan_error(chain), "Max height ABOVE HOME POINT (max_agl) is NaN, not a number - set a number.");
}

// The sizes a planner reads are those of the range file, held to its ranges
// for their own mission types only: each size just above its top is refused
// with the file's label and range on its types, and plans on every other.
TEST(PlannerRefusals, TheRangeFileIsTheTableTheRequestsAreCheckedAgainst) {
  const JsonValue file = range_file();
  // No module of the planner or the page holds a size's label of its own: a
  // second table would be one that can disagree.
  for (const char* folder : {"src", "web"}) {
    for (const auto& entry : std::filesystem::directory_iterator(qvtest::source_path(folder))) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".cpp") && !name.ends_with(".h") && !name.ends_with(".js")) continue;
      const std::string text = qvtest::read_file(entry.path().string());
      for (const JsonValue& size : file.find("sizes")->items) {
        const std::string& label = size.find("label")->text;
        EXPECT_EQ(text.find('"' + label + '"'), std::string::npos) << name << " holds " << label;
        EXPECT_EQ(text.find('\'' + label + '\''), std::string::npos) << name << " holds " << label;
      }
    }
  }
  const char* const kTypes[] = {"grid", "orbit", "facade", "pano", "footprint", "video"};
  for (const JsonValue& size : file.find("sizes")->items) {
    if (const JsonValue* open = size.find("open_top"); open != nullptr && open->flag) continue;
    const std::string key = size.find("key")->text;
    const double max = size.find("max")->number;
    const JsonValue& types = *size.find("types");
    const JsonValue* unit_entry = size.find("unit");
    const std::string unit = unit_entry != nullptr ? std::string(unit_entry->text) : std::string("m");
    for (const char* type : kTypes) {
      const bool own = types.items.empty() || std::any_of(types.items.begin(), types.items.end(),
                                                          [&](const JsonValue& t) { return t.text == type; });
      JsonValue request = fixture(type);
      json_set_key(*request.find("params"), key, JsonValue::num(max + 1));
      const std::string error = plan_error(request);
      if (own) {
        // A size whose slider starts at its automatic value reads "Auto" there.
        const JsonValue* automatic = size.find("auto");
        const std::string low = automatic ? "Auto" : format_figure(size.find("min")->number);
        EXPECT_EQ(error, size_refusal(size.find("label")->text.c_str(), format_figure(max + 1).c_str(),
                                      (low + " \u2013 " + format_figure(max) + " " + unit).c_str(),
                                      unit.c_str()))
            << key << " " << type;
      } else {
        EXPECT_EQ(error, "") << key << " " << type;
      }
    }
  }
}

// A detail zone's altitude factor from a file is held to the zone editor's
// range with the editor's message, and no zone flies at or below the launch
// point; 0 is the editor's empty field (the area's height).
TEST(PlannerRefusals, AZonesAltitudeFactorIsHeldToTheEditorsRange) {
  struct Case {
    const char* factor;
    double altitude;  // of the zone's waypoints, the area flying at 80 m
    const char* said;  // the held message, empty: none
  };
  const std::string held = "Zone 'A': Altitude \u00d7: ";
  const Case cases[] = {
      {"-1", 24, "-1 is outside the range 0.3 \u2013 1.5 - set to 0.3."},
      {"0", 80, ""},
      {"0.01", 24, "0.01 is outside the range 0.3 \u2013 1.5 - set to 0.3."},
      {"0.3", 24, ""},
      {"1.5", 120, ""},
      {"100", 120, "100 is outside the range 0.3 \u2013 1.5 - set to 1.5."},
  };
  for (const Case& c : cases) {
    JsonValue request = fixture("grid");
    JsonValue& params = *request.find("params");
    json_set_key(params, "zones_only", JsonValue::boolean(true));
    json_set_key(params, "zones",
                 JsonValue::str(std::string(R"([{"name":"A","polygon":[[47.4,8.55],[47.4,8.5535],[47.4018,8.5535],)"
                                            R"([47.4018,8.55]],"alt_mult":)") + c.factor + "}]"));
    const auto plan = plan_from_request(request, false);
    ASSERT_TRUE(plan) << c.factor << ": " << plan.error();
    const auto said = std::find_if(plan->warnings.begin(), plan->warnings.end(),
                                   [](const std::string& w) { return w.starts_with("Zone 'A'"); });
    if (*c.said) {
      ASSERT_NE(said, plan->warnings.end()) << c.factor;
      EXPECT_EQ(*said, held + c.said);
    } else {
      EXPECT_EQ(said, plan->warnings.end()) << c.factor << ": " << *said;
    }
    std::size_t photos = 0;
    for (const Mission& mission : plan->missions)
      for (const Waypoint& w : mission.waypoints) {
        EXPECT_GT(w.z, 0.0) << c.factor;
        if (w.photo) {
          ++photos;
          EXPECT_NEAR(w.z, c.altitude, 1e-6) << c.factor;
        }
      }
    EXPECT_GT(photos, 0u) << c.factor;
  }
  // A factor that is no finite number leaves the zone out, naming it.
  JsonValue request = fixture("grid");
  json_set_key(*request.find("params"), "zones",
               JsonValue::str(R"([{"name":"A","polygon":[[47.4,8.55],[47.4,8.5535],[47.4018,8.5535]],)"
                              R"("alt_mult":"Infinity"}])"));
  const auto plan = plan_from_request(request, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_NE(std::find(plan->warnings.begin(), plan->warnings.end(),
                      "Zone 'A' skipped: its altitude factor is Infinity, not a number - set it within 0.3 \u2013 1.5."),
            plan->warnings.end())
      << testing::PrintToString(plan->warnings);
}

// No plan from any planner holds a waypoint at or below its launch point,
// however its heights came about: refused like a height limit at 0 m.
TEST(PlannerRefusals, NoWaypointAtOrBelowTheLaunchPoint) {
  // The stand-in planner flies every waypoint at `altitude`, which no orbit
  // checks against a range of its own.
  auto record = std::make_shared<Record>();
  for (const double lowest : {0.0, -70.0}) {
    FakeWorld world;
    Params params = default_params();
    params.mission_type = "orbit";
    params.altitude = lowest;
    const auto plan = plan_with_fixes(fake_steps(world, record), params, kNoGeometry, kNoTakeoff, false, true);
    ASSERT_FALSE(plan) << lowest;
    EXPECT_EQ(plan.error(), "A waypoint of this plan lies at " + format_figure(lowest) +
                                " m, at or below the launch point - raise the flight height so that every "
                                "waypoint is above it.");
  }
  FakeWorld world;
  Params params = default_params();
  params.mission_type = "orbit";
  params.altitude = 0.5;
  const auto plan = plan_with_fixes(fake_steps(world, record), params, kNoGeometry, kNoTakeoff, false, true);
  EXPECT_TRUE(plan) << plan.error();
}

// A height limit below 1 m is written as set in the capped warnings of every
// mission type, never rounded to "max 0 m".
TEST(PlannerWarnings, AHeightLimitBelowOneMetreIsWrittenAsSet) {
  for (const char* type : {"grid", "orbit", "facade", "pano", "footprint", "video"}) {
    JsonValue request = fixture(type);
    json_set_key(*request.find("params"), "max_agl", JsonValue::num(0.4));
    const auto plan = plan_from_request(request, false);
    if (!plan) continue;  // a plan whose lowest waypoint the limit cannot hold above home
    bool said = false;
    for (const std::string& w : plan->warnings) {
      EXPECT_EQ(w.find("max 0 m"), std::string::npos) << type << ": " << w;
      said = said || w.find("max 0.4 m") != std::string::npos;
    }
    EXPECT_TRUE(said) << type << testing::PrintToString(plan->warnings);
  }
}

// The drone's rated wind says do not fly on every mission type and every
// chain item, in one sentence, whether typed or laid over from the forecast
// (the page sends both alike); below it nothing says so. Every type counts a
// wind whose direction is known in its battery figures; one from no known
// direction it cannot count, and says once that its figures assume calm air.
TEST(PlannerWarnings, TheRatedWindSaysDoNotFlyOnEveryMissionType) {
  const std::string gale = "Wind 14 m/s exceeds the Mavic 3 Pro's rated wind resistance (12.0 m/s) - do not fly.";
  struct Case {
    const char* type;
    const char* name;  // in the calm-air warning
  };
  const Case cases[] = {{"grid", "area map"},   {"orbit", "orbit"},         {"facade", "facade"},
                        {"pano", "panorama"},   {"footprint", "footprint"}, {"video", "video path"}};
  for (const Case& c : cases) {
    for (const double wind : {0.0, 1.9, 11.9, 12.0, 14.4}) {
      JsonValue request = fixture(c.type);
      JsonValue& params = *request.find("params");
      const double from = wind == 14.4 ? -1 : 90;
      json_set_key(params, "drone", JsonValue::str("m3p"));
      json_set_key(params, "wind_speed", JsonValue::num(wind));
      json_set_key(params, "wind_dir", JsonValue::num(from));
      const auto plan = plan_from_request(request, false);
      ASSERT_TRUE(plan) << c.type << " " << wind << ": " << plan.error();
      const auto& w = plan->warnings;
      const auto said = std::count_if(w.begin(), w.end(), [](const std::string& t) { return t.ends_with("do not fly."); });
      EXPECT_EQ(said, wind > 12.0 ? 1 : 0) << c.type << " " << wind << testing::PrintToString(w);
      if (wind > 12.0) {
        EXPECT_NE(std::find(w.begin(), w.end(), gale), w.end()) << c.type;
      }
      const bool counted = wind >= 2.0 && from >= 0.0;
      EXPECT_EQ(plan->stats.find("wind_factor") != nullptr, counted) << c.type << " " << wind;
      const bool calm_said = wind >= 2.0 && !counted;
      const auto calm = std::count_if(w.begin(), w.end(), [](const std::string& t) { return t.find("assume calm air") != std::string::npos; });
      EXPECT_EQ(calm, calm_said ? 1 : 0) << c.type << " " << wind;
      if (calm_said) {
        EXPECT_NE(std::find(w.begin(), w.end(),
                            std::string("The battery figures of this ") + c.name + " assume calm air: the " +
                                format_figure(wind) +
                                " m/s wind is not counted in them - keep a larger battery reserve, or fly in less wind."),
                  w.end())
            << c.type << testing::PrintToString(w);
      }
    }
  }
  // Every item of a chain, each named.
  for (const double wind : {11.9, 14.4}) {
    JsonValue chain = fixture("chain");
    json_set_key(*chain.find("params"), "wind_speed", JsonValue::num(wind));
    json_set_key(*chain.find("params"), "wind_dir", JsonValue::num(90));
    const auto plan = plan_from_request(chain, false);
    ASSERT_TRUE(plan) << plan.error();
    const auto& w = plan->warnings;
    for (const char* item : {"Field: ", "Mission 2: ", "Wall: "}) {
      EXPECT_EQ(std::find(w.begin(), w.end(), item + gale) != w.end(), wind > 12.0) << item << testing::PrintToString(w);
    }
    EXPECT_EQ(std::find_if(w.begin(), w.end(), [](const std::string& t) {
                return t.find("assume calm air") != std::string::npos;
              }), w.end()) << testing::PrintToString(w);
  }
}

// The pilot's own slider range widens what the panel offers; a narrower one
// keeps the panel's own range.
TEST(PlannerRefusals, ThePilotsSliderRangesWidenTheSizes) {
  PlanningSteps steps = default_planning_steps();
  steps.slider_ranges = {{"orbit_distance", {0, 400}}, {"pano_len", {50, 500}}};
  struct Case {
    const char* fixture;
    const char* key;
    double value;
    std::string error;
  };
  const Case cases[] = {
      {"orbit", "orbit_distance", 300, ""},
      {"orbit", "orbit_distance", 401, size_refusal("Distance from surface", "401", "Auto \u2013 400 m")},
      {"pano", "pano_len", 10, ""},
      {"pano", "pano_len", 2000, ""},
      {"pano", "pano_len", 2001, size_refusal("Path length (centred)", "2,001", "10 \u2013 2,000 m")},
  };
  for (const Case& c : cases) {
    JsonValue request = fixture(c.fixture);
    json_set_key(*request.find("params"), c.key, JsonValue::num(c.value));
    const auto plan = plan_from_request(steps, request, false);
    EXPECT_EQ(plan ? std::string() : plan.error(), c.error) << c.key << " " << c.value;
  }
}

JsonValue lat_lon_list(const std::vector<LatLon>& points) {
  JsonValue list = JsonValue::list();
  for (const LatLon& p : points)
    list.items.push_back(JsonValue::list({JsonValue::num(p.lat), JsonValue::num(p.lon)}));
  return list;
}

std::vector<LatLon> polygon_of(const JsonValue& request) {
  return *read_mission_geometry(request)->polygon;
}

// n corners on a circle of `radius_m` about (lat, lon), counter-clockwise.
std::vector<LatLon> circle(double lat, double lon, double radius_m, int n) {
  const LocalOrigin origin = make_local_origin(lat, lon);
  std::vector<LatLon> points;
  for (int k = 0; k < n; ++k) {
    const double a = 2.0 * 3.141592653589793 * k / n;
    points.push_back(to_lat_lon(origin, radius_m * std::cos(a), radius_m * std::sin(a)));
  }
  return points;
}

// A count in a refusal is written as the panel writes it, never shortened
// to "1.4e+06".
TEST(PlannerRefusals, AnOutlinesPointCountIsWrittenInFull) {
  EXPECT_EQ(outline_point_limit_error(1'400'000),
            "The outline has 1,400,000 points - at most 5,000 are allowed. Simplify it first.");
}

TEST(PlannerRefusals, OutlinesThatCannotBeMeant) {
  // One mistyped corner (47.4 -> 44.4) of the L-shaped area.
  JsonValue sliver = fixture("grid");
  sliver.find("polygon")->items[0].items[0] = JsonValue::num(44.4);
  // Two corners swapped: the outline crosses itself.
  JsonValue bowtie = fixture("grid");
  std::vector<LatLon> crossed = polygon_of(bowtie);
  std::swap(crossed[1], crossed[2]);
  json_set_key(bowtie, "polygon", lat_lon_list(crossed));
  // More corners than an import may bring.
  JsonValue dense = fixture("grid");
  json_set_key(dense, "polygon", lat_lon_list(circle(47.4, 8.55, 150.0, 5001)));
  // A facade line 51 km long.
  JsonValue long_wall = fixture("facade");
  json_set_key(long_wall, "facade",
               lat_lon_list({{47.4, 8.55}, to_lat_lon(make_local_origin(47.4, 8.55), 51000.0, 0.0)}));

  const auto oracle = qvtest::run_oracle(
      "outline_simple.py", {},
      "[" + to_json_compact(lat_lon_list(polygon_of(sliver))) + "," + to_json_compact(lat_lon_list(crossed)) + "]");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const JsonValue facts = parse(oracle.out);
  const double sliver_km = facts.items[0].items[1].number;
  EXPECT_FALSE(facts.items[1].items[0].flag);  // shapely: the swapped outline is not simple
  EXPECT_NEAR(sliver_km, 334.2, 0.5);

  struct Case {
    const char* what;
    const JsonValue* request;
    std::string error;
  };
  const Case cases[] = {
      {"sliver", &sliver,
       "The outline is " + format_fixed(sliver_km, 0) +
           " km across - at most 50 km can be planned at once; check the corner points."},
      {"bowtie", &bowtie, "The outline crosses itself - redraw it or fix the order of its corners."},
      {"dense", &dense, "The outline has 5,001 points - at most 5,000 are allowed. Simplify it first."},
      {"long wall", &long_wall,
       "The outline is 51 km across - at most 50 km can be planned at once; check the corner points."},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_error(*c.request), c.error) << c.what;

  // The limits themselves still plan, as far as the outline goes.
  EXPECT_EQ(check_outline(circle(47.4, 8.55, 150.0, 5000), true), std::nullopt);
  const std::vector<LatLon> near_limit = {{47.4, 8.55}, to_lat_lon(make_local_origin(47.4, 8.55), 49900.0, 0.0)};
  EXPECT_EQ(check_outline(near_limit, false),
            std::nullopt);
  // A line may be longer than the point limit; only outlines are counted.
  EXPECT_EQ(check_outline(circle(47.4, 8.55, 150.0, 5001), false), std::nullopt);
}

TEST(PlannerRefusals, SelfCrossingAgreesWithShapely) {
  // Random outlines of 4 to 12 corners about one point: many cross, some not.
  std::mt19937 random(19);
  std::uniform_real_distribution<double> offset(-0.004, 0.004);
  std::uniform_int_distribution<int> corners(4, 12);
  std::vector<std::vector<LatLon>> outlines;
  // Hand-made ones first: a square, the same closed with its first corner, an
  // L shape, a keyhole whose cut runs back along itself, and a pentagram.
  outlines.push_back({{47, 8}, {47, 8.01}, {47.01, 8.01}, {47.01, 8}});
  outlines.push_back({{47, 8}, {47, 8.01}, {47.01, 8.01}, {47.01, 8}, {47, 8}});
  outlines.push_back({{47, 8}, {47, 8.02}, {47.01, 8.02}, {47.01, 8.01}, {47.02, 8.01}, {47.02, 8}});
  outlines.push_back({{47, 8}, {47.003, 8}, {47.003, 8.003}, {47, 8}, {47.001, 8.001}, {47.001, 8.0011}});
  std::vector<LatLon> star;
  for (int k = 0; k < 5; ++k) {
    const double a = 2.0 * 3.141592653589793 * ((2 * k) % 5) / 5.0;
    star.push_back({47.0 + 0.01 * std::cos(a), 8.0 + 0.01 * std::sin(a)});
  }
  outlines.push_back(star);
  for (int i = 0; i < 200; ++i) {
    std::vector<LatLon> outline;
    const int n = corners(random);
    for (int k = 0; k < n; ++k) outline.push_back({47.0 + offset(random), 8.0 + offset(random)});
    outlines.push_back(std::move(outline));
  }
  std::string all = "[";
  for (const auto& outline : outlines)
    all += (all.size() > 1 ? "," : "") + to_json_compact(lat_lon_list(outline));
  const auto oracle = qvtest::run_oracle("outline_simple.py", {}, all + "]");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const JsonValue facts = parse(oracle.out);
  ASSERT_EQ(facts.items.size(), outlines.size());
  int crossing = 0;
  for (std::size_t i = 0; i < outlines.size(); ++i) {
    const bool crosses = check_outline(outlines[i], true).has_value();
    // The keyhole touches itself without crossing: planned, though not simple.
    const bool expected = i == 3 ? false : !facts.items[i].items[0].flag;
    EXPECT_EQ(crosses, expected) << i << " " << to_json_compact(lat_lon_list(outlines[i]));
    crossing += crosses ? 1 : 0;
  }
  EXPECT_FALSE(facts.items[3].items[0].flag);  // shapely does call the keyhole not simple
  EXPECT_GT(crossing, 20);
  EXPECT_LT(crossing, static_cast<int>(outlines.size()) - 10);
}

TEST(PlannerRefusals, SmallOutlineAcrossTheDateLinePlans) {
  const auto square = [](double lon0) {
    return lat_lon_list({{-16.5, lon0 - 0.0015}, {-16.5, lon0 + 0.0015}, {-16.497, lon0 + 0.0015},
                         {-16.497, lon0 - 0.0015}});
  };
  JsonValue across = fixture("grid");
  json_set_key(across, "polygon", square(180.0));
  erase_if(across.entries, [](const JsonEntry& e) { return e.first == "takeoff"; });
  // The same square wholly east of the line, at 179.9.
  JsonValue beside = clone_json_value(across);
  json_set_key(beside, "polygon", square(179.9));
  // Longitudes past 180 are written the other way round.
  for (JsonValue& corner : across.find("polygon")->items)
    if (corner.items[1].number > 180.0) corner.items[1].number -= 360.0;

  const auto plan = plan_from_request(across, false);
  ASSERT_TRUE(plan) << plan.error();
  const auto reference = plan_from_request(beside, false);
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(plan->missions.size(), reference->missions.size());
  EXPECT_NEAR(*stats_has_number(*plan, stats_key::photos), *stats_has_number(*reference, stats_key::photos), 2.0);
  ASSERT_TRUE(plan->takeoff_ll);  // the assumed home is the square's middle, on the line
  EXPECT_NEAR(std::fabs(plan->takeoff_ll->lon), 180.0, 1e-6);
  for (const Mission& m : plan->missions) {
    for (const Waypoint& w : m.waypoints) {
      EXPECT_GE(w.lon, -180.0);
      EXPECT_LE(w.lon, 180.0);
      EXPECT_GT(std::fabs(w.lon), 179.99);
    }
  }
}

TEST(PlannerRefusals, AtMostAThousandBatteries) {
  // Stop-and-shoot orbit rings cut into missions of at most 4 waypoints: each
  // ring of n photos takes ceil(n / 4) batteries.
  JsonValue request = fixture("orbit");
  JsonValue& params = *request.find("params");
  json_set_key(params, "orbit_top_cap", JsonValue::boolean(false));
  json_set_key(params, "max_waypoints", JsonValue::num(4));
  json_set_key(params, "obj_capture", json_string("stop"));
  json_set_key(params, "orbit_rings", JsonValue::num(1));
  const auto one_ring = plan_from_request(request, false);
  ASSERT_TRUE(one_ring) << one_ring.error();
  const auto per_ring = static_cast<std::size_t>(std::ceil(*stats_has_number(*one_ring, stats_key::photos_per_ring) / 4));
  ASSERT_EQ(one_ring->missions.size(), per_ring);
  const std::size_t rings = 1000 / per_ring;

  json_set_key(params, "orbit_rings", JsonValue::num(static_cast<double>(rings)));
  const auto allowed = plan_from_request(request, false);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->missions.size(), rings * per_ring);
  json_set_key(params, "orbit_rings", JsonValue::num(static_cast<double>(rings + 1)));
  EXPECT_EQ(plan_error(request),
            "This plan needs " + format_thousands(static_cast<double>((rings + 1) * per_ring)) +
                " batteries - more than 1,000 cannot be flown as one project; raise the altitude, lower the "
                "overlap or split the area.");
  EXPECT_GT((rings + 1) * per_ring, 1000u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests whose points are no position, or whose outline encloses nothing,
// through every route that plans: each gets its text and nothing is written.

struct RefusedRequest {
  const char* what;
  const char* request;
  const char* error;
};

const RefusedRequest kRefusedRequests[] = {
    {"latitude 95", R"({"polygon": [[95, 8.55], [47.4, 8.5535], [47.4018, 8.5535]], "takeoff": [47.3998, 8.5496]})",
     "A point of the outline is not a valid position (latitude 95, longitude 8.55) - draw it again."},
    {"latitude -91", R"({"polygon": [[47.4, 8.55], [-91, 8.5535], [47.4018, 8.5535]]})",
     "A point of the outline is not a valid position (latitude -91, longitude 8.5535) - draw it again."},
    {"latitude 1e6", R"({"polygon": [[47.4, 8.55], [47.4, 8.5535], [1e6, 8.5535]]})",
     "A point of the outline is not a valid position (latitude 1,000,000, longitude 8.5535) - draw it again."},
    {"longitude -540", R"({"polygon": [[47.4, 8.55], [47.4, -540.00006930], [47.4018, 8.5535]]})",
     "A point of the outline is not a valid position (latitude 47.4, longitude -540.0000693) - draw it again."},
    {"panorama POI", R"({"params": {"mission_type": "pano"}, "poi": [92.95, 7.4388], "takeoff": [46.9508, 7.4381]})",
     "A point of the POI is not a valid position (latitude 92.95, longitude 7.4388) - draw it again."},
    {"facade line", R"({"params": {"mission_type": "facade"}, "facade": [[47.4, 8.55], [47.4, 600]]})",
     "A point of the line is not a valid position (latitude 47.4, longitude 600) - draw it again."},
    {"outline at 89.95", R"({"polygon": [[89.95, 8.55], [89.95, 8.6], [89.9502, 8.6]], "takeoff": [89.94, 8.55]})",
     "Missions this close to a pole are not supported - move the area."},
    {"orbit about the pole", R"({"params": {"mission_type": "orbit"}, "poi": [89.95, 8]})",
     "Missions this close to a pole are not supported - move the area."},
    // The centre keeps its distance; an orbit that would carry it over the
    // pole (30 km) is far beyond the sizes the panel offers.
    {"orbit over the pole", R"({"params": {"mission_type": "orbit", "orbit_distance": 30000, "obj_diameter": 800}, "poi": [89.85, 8]})",
     "Object diameter is 800 m, outside its range of 1 \u2013 150 m - set it within that range, or widen the range "
     "first in App settings \u2192 Slider ranges."},
    {"collinear corners", R"({"polygon": [[47.4, 8.55], [47.401, 8.551], [47.402, 8.552]], "takeoff": [47.3998, 8.5496]})",
     "Draw an area with at least 3 points."},
    {"equal corners", R"({"polygon": [[47.4, 8.55], [47.4, 8.55], [47.4, 8.55], [47.4, 8.55], [47.4, 8.55]]})",
     "Draw an area with at least 3 points."},
    {"NaN launch site", R"({"polygon": [[47.4, 8.55], [47.4, 8.5535], [47.4018, 8.5535]], "takeoff": ["nan", 8.5496]})",
     "A point of the launch site is not a valid position (latitude NaN, longitude 8.5496) - draw it again."},
    {"NaN key point",
     R"({"params": {"mission_type": "video", "vpts": [{"lat": 47.3765, "lon": 8.541, "alt": 30}, {"lat": "NaN", "lon": 8.5422, "alt": 40}]}})",
     "A point of the video path is not a valid position (latitude NaN, longitude 8.5422) - draw it again."},
    {"video POI", R"({"params": {"mission_type": "video", "vpts": [{"lat": 47.3765, "lon": 8.541}, {"lat": 47.3772, "lon": 8.5422}], "vpois": [{"lat": 47.37, "lon": "inf"}]}})",
     "A point of the video path is not a valid position (latitude 47.37, longitude Infinity) - draw it again."},
    {"zone corner", R"({"polygon": [[47.4, 8.55], [47.4, 8.5535], [47.4018, 8.5535]], "params": {"zones": [{"name": "Roof", "polygon": [[47.4005, 8.551], [-95, 8.552], [47.401, 8.552]]}]}})",
     "A point of the zone is not a valid position (latitude -95, longitude 8.552) - draw it again."},
};

// The request with `key` set to `value` at its top level.
std::string with_member(const char* request, const std::string& key, const std::string& value) {
  JsonValue parsed = parse(request);
  json_set_key(parsed, key, parse(value));
  return to_json_compact(parsed);
}

TEST(PlannerRefusals, ImpossibleGeometryReachesNoRoute) {
  for (const RefusedRequest& c : kRefusedRequests) {
    const std::string error = plan_error(parse(c.request));
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(qvtest::machine_figure(error), "") << error;
  }

  qvtest::FakeDevice device;
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  const std::string slot_bytes = qvtest::read_file(slot_file);
  qvtest::ServerProcess server({"--no-browser", "--port", "0"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::string dir = qvtest::temp_dir();
  const std::string upload = std::string(R"({"method":"adb","serial":")") + qvtest::kSerial +
                             R"(","assign":[")" + qvtest::kSlotA + "\"]}";

  for (const RefusedRequest& c : kRefusedRequests) {
    const std::string expected = "{\"error\":" + to_json_compact(json_string(c.error)) + "}";
    const struct {
      const char* path;
      std::string body;
    } routes[] = {
        {"/api/plan", c.request},
        {"/api/export", with_member(c.request, "name", "\"Field\"")},
        {"/api/rc/upload", with_member(c.request, "rc", upload)},
    };
    for (const auto& route : routes) {
      const auto reply = qvtest::post_request(server.port(), route.path, route.body, {}, 180'000);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << c.what << " " << route.path;
      EXPECT_EQ(reply.body, expected) << c.what << " " << route.path;
    }
    const std::string request_file = dir + "/request.json";
    qvtest::write_file(request_file, c.request);
    const auto exported =
        qvtest::run_command({qvtest::program_path(), "export", request_file, dir + "/out.zip"});
    // The command line reads no App settings: its refusal says what a request can do.
    std::string on_the_command_line = expected;
    const std::string app = ", or widen the range first in App settings \u2192 Slider ranges.";
    if (const auto at = on_the_command_line.find(app); at != std::string::npos)
      on_the_command_line.replace(at, app.size(), " in the request.");
    EXPECT_EQ(exported.out, on_the_command_line + "\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.zip")) << c.what;
  }
  // Refused before any device was asked.
  EXPECT_TRUE(device.calls().empty());
  EXPECT_EQ(qvtest::read_file(slot_file), slot_bytes);
  EXPECT_FALSE(std::filesystem::exists(device.app_folder() + "/rc_backups"));
}

namespace {

// ---------------------------------------------------------------------------
// Figures and texts a pilot can act on

// Two video key points `km` apart along a meridian (mean earth radius).
std::string video_points_apart(double km) {
  const double north = 47.0 + km / 6371.0088 * 180.0 / std::numbers::pi;
  std::string text = R"({"params": {"mission_type": "video", "vid_speed": 15, "vpts": [{"lat": 47.0, "lon": 8.0, "alt": 40}, )";
  text += R"({"lat": )";
  append_float_repr(text, north);
  text += R"(, "lon": 8.0, "alt": 40}]}})";
  return text;
}

TEST(PlannerTexts, VideoKeyPointsFartherThanOneAreaAreRefused) {
  const auto near = plan_from_request(parse(video_points_apart(49.0)), false);
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(near->mission_type, "video");
  const auto far = plan_from_request(parse(video_points_apart(51.0)), false);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "The key points of this shot are 51 km apart - plan a shot within one area.");
}

// Metres between two positions on a sphere of the earth's equatorial radius,
// heights apart added in three dimensions.
double legs_m(double lat1, double lon1, double h1, double lat2, double lon2, double h2) {
  const double r = 6378137.0;
  const double rad = std::numbers::pi / 180.0;
  const double north = (lat2 - lat1) * rad * r;
  const double east = (lon2 - lon1) * rad * r * std::cos((lat1 + lat2) / 2.0 * rad);
  return std::sqrt(north * north + east * east + (h2 - h1) * (h2 - h1));
}

TEST(PlannerTexts, VideoMissionsCountTheWayOutAndBack) {
  // The launch site about 1.08 km south of the first key point.
  JsonValue request = fixture("video");
  const double site_lat = 47.3765 - 0.00971;
  const double site_lon = 8.5410;
  json_set_key(request, "takeoff", parse("[" + format_float_repr(site_lat) + ", " + format_float_repr(site_lon) + "]"));
  const auto plan = plan_from_request(request, false);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->missions.size(), 1u);
  const Mission& mission = plan->missions[0];
  const auto& wps = mission.waypoints;
  double path = 0.0;
  for (std::size_t i = 1; i < wps.size(); ++i)
    path += legs_m(wps[i - 1].lat, wps[i - 1].lon, wps[i - 1].z, wps[i].lat, wps[i].lon, wps[i].z);
  const double out = legs_m(site_lat, site_lon, 0.0, wps.front().lat, wps.front().lon, wps.front().z);
  const double back = legs_m(wps.back().lat, wps.back().lon, wps.back().z, site_lat, site_lon, 0.0);
  EXPECT_GT(out, 1000.0);
  EXPECT_NEAR(mission.distance_m, path + out + back, 1e-3 * mission.distance_m);
  // 20 s of take-off and landing, the shot, and the way at the transit speed of 10 m/s.
  const double shot_s = plan->stats.find("duration_s")->number;
  EXPECT_NEAR(mission.time_s, 20.0 + shot_s + (out + back) / 10.0, 1e-3 * mission.time_s);
  EXPECT_NEAR(plan->stats.find("total_time_min")->number, mission.time_s / 60.0, 1e-9);
  EXPECT_NEAR(plan->stats.find("distance_km")->number, mission.distance_m / 1000.0, 1e-9);
}

TEST(PlannerTexts, EveryMissionTypeWithItsDefaultsHasNoWarningAboutItsSettings) {
  // An ordinary overcast day as the forecast gives it, no wind figure. What
  // may remain are notes on the mission type itself and the capture question.
  const char* const kTypeNotes[] = {
      "Object base assumed at takeoff height", "Panorama: the drone flies sideways",
      "Hi-res footprint: the drone circles", "Continuous capture (flying through every photo point) would take",
      // Daylight video needs a filter for its 180° shutter; no filter is the default.
      "Overcast light at 180\u00B0 shutter (1/60 s) is too bright for ISO 100: fit an ND"};
  for (const char* type : {"grid", "orbit", "facade", "pano", "footprint", "video"}) {
    JsonValue request = fixture(type);
    JsonValue params = JsonValue::object();
    json_set_key(params, "mission_type", json_string(type));
    if (const JsonValue* vpts = request.find("params")->find("vpts")) json_set_key(params, "vpts", clone_json_value(*vpts));
    json_set_key(params, "sun_elev", JsonValue::num(40));
    json_set_key(params, "cloud", JsonValue::num(90));
    json_set_key(request, "params", std::move(params));
    const auto plan = plan_from_request(request, false);
    ASSERT_TRUE(plan) << type << ": " << plan.error();
    for (const std::string& w : plan->warnings)
      EXPECT_TRUE(std::ranges::any_of(kTypeNotes, [&](const char* note) { return w.starts_with(note); }))
          << type << ": " << w;
  }
}

TEST(PlannerTexts, MessagesCarryNoAbsurdNumbers) {
  const std::regex long_number("[0-9]{7,}");
  // Beyond the panel's range the height is refused, the number kept short.
  JsonValue request = fixture("grid");
  json_set_key(*request.find("params"), "altitude", JsonValue::num(1e308));
  EXPECT_EQ(plan_error(request), size_refusal("Flight height (above HOME point)", "over 1,000,000,000,000,000", "3 \u2013 120 m"));
  // A pilot who widened the slider gets the capped height's note, as short.
  PlanningSteps steps = default_planning_steps();
  steps.slider_ranges = {{"altitude", {3, 1e308}}};
  const auto plan = plan_from_request(steps, request, false);
  ASSERT_TRUE(plan) << plan.error();
  bool capped = false;
  for (const std::string& w : plan->warnings) {
    EXPECT_FALSE(std::regex_search(w, long_number)) << w;
    capped = capped || w == "Altitude over 1,000,000,000,000,000 m exceeds max 120 m above home - capped.";
  }
  EXPECT_TRUE(capped);
}

TEST(PlannerTexts, ChainWarningsArePrefixedOnce) {
  JsonValue request = fixture("chain");
  // The shortest battery the panel offers, shortened further by the wind,
  // holds no ring of the orbit.
  json_set_key(*request.find("params"), "battery_minutes", JsonValue::num(5));
  json_set_key(*request.find("params"), "wind_speed", JsonValue::num(10));
  json_set_key(*request.find("params"), "wind_dir", JsonValue::num(90));
  const auto plan = plan_from_request(request, false);
  ASSERT_TRUE(plan) << plan.error();
  const std::regex twice(R"(^[^:]+: Mission \d+: )");
  std::size_t over_budget = 0;
  for (const std::string& w : plan->warnings) {
    EXPECT_FALSE(std::regex_search(w, twice)) << w;
    // The item's own missions are not flown as such: nothing is said of them.
    EXPECT_FALSE(w.starts_with("Mission 2: est. ")) << w;
    over_budget += w.starts_with("Mission 2: ") && w.find(" flights exceed the ") != std::string::npos &&
                   w.find(" min a battery allows in this wind, 5 min in calm air") != std::string::npos;
  }
  // The unnamed orbit (item 2): its flights over the budget, said once.
  EXPECT_EQ(over_budget, 1u);
}


// A launch site `km` south of `lat`, `lon` along the meridian (mean earth radius).
std::string site_south_of(double lat, double lon, double km) {
  constexpr double kMeanEarthRadiusKm = 6371.0088;
  std::string text = "[";
  append_float_repr(text, lat - km / kMeanEarthRadiusKm * 180.0 / std::numbers::pi);
  text += ", ";
  append_float_repr(text, lon);
  return text + "]";
}

// A square field of about 40 ha (630 m a side) and an orbit, each with its
// launch site `km` south (of the middle of the field's south edge, of the POI).
const char* const kFortyHectares = R"([[47.4, 8.55], [47.4, 8.5584], [47.4057, 8.5584], [47.4057, 8.55]])";

std::string far_site_request(const char* type, double km) {
  if (std::string_view(type) == "grid")
    return std::string(R"({"params": {"transit_speed": 12}, "polygon": )") + kFortyHectares +
           R"(, "takeoff": )" + site_south_of(47.4, 8.5542, km) + "}";
  return R"({"params": {"mission_type": "orbit", "transit_speed": 12}, "poi": [47.4, 8.5542], "takeoff": )" +
         site_south_of(47.4, 8.5542, km) + "}";
}

std::vector<std::string> launch_site_warnings(const Plan& plan) {
  std::vector<std::string> found;
  for (const std::string& w : plan.warnings)
    if (w.find("The launch site is ") != std::string::npos) found.push_back(w);
  return found;
}

// The way from the plan's launch site to each mission's first waypoint and
// back from its last, at the transit speed the request gave, measured here
// from the plan's own positions: least and most, in seconds.
std::pair<double, double> way_there_and_back_s(const Plan& plan) {
  EXPECT_TRUE(plan.takeoff);
  EXPECT_GT(plan.params.transit_speed, 0.0);
  const GroundPoint site = plan.takeoff.value_or(GroundPoint{});
  double least = INFINITY;
  double most = -INFINITY;
  for (const Mission& m : plan.missions) {
    if (m.waypoints.empty()) continue;
    const Waypoint& first = m.waypoints.front();
    const Waypoint& last = m.waypoints.back();
    const double metres = std::hypot(first.x - site.x, first.y - site.y, first.z) +
                          std::hypot(last.x - site.x, last.y - site.y, last.z);
    least = std::min(least, metres / plan.params.transit_speed);
    most = std::max(most, metres / plan.params.transit_speed);
  }
  return {least, most};
}

// Those seconds as the texts give them: "7.3–9.3" in minutes, one figure when
// both ends read alike.
std::string way_minutes(const Plan& plan) {
  const auto [least, most] = way_there_and_back_s(plan);
  char a[32];
  char b[32];
  std::snprintf(a, sizeof a, "%.1f", least / 60.0);
  std::snprintf(b, sizeof b, "%.1f", most / 60.0);
  return std::string(a) == b ? std::string(a) : std::string(a) + "\u2013" + b;
}

std::string far_site_warning(const char* km, const Plan& plan) {
  return std::string("The launch site is ") + km + " km from the area - every flight spends " + way_minutes(plan) +
         " min getting there and back; take off nearer the area if you can.";
}

TEST(PlannerTexts, ALaunchSiteFarFromTheAreaIsSaidOnceAndOutOfReachRefused) {
  struct Case {
    double km;
    std::string said;  // the one warning, the refusal, or nothing
    bool refused;
  };
  // The km said, or nothing; the minutes are the way the missions take.
  const Case cases[] = {
      {0.0, "", false},
      {0.3, "", false},
      {1.2, "1.2", false},
      {3.0, "3.0", false},
      {5.0, "5.0", false},
      {10.5, "The launch site is 10.5 km from the area - move \u2302 to where you will take off, or remove it.", true},
  };
  for (const char* type : {"grid", "orbit"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + " " + std::to_string(c.km));
      const auto plan = plan_from_request(parse(far_site_request(type, c.km)), false);
      if (c.refused) {
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.said);
        continue;
      }
      ASSERT_TRUE(plan) << plan.error();
      const std::vector<std::string> said = launch_site_warnings(*plan);
      EXPECT_EQ(said, c.said.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{far_site_warning(c.said.c_str(), *plan)});
    }
}

TEST(PlannerTexts, EachChainItemFarFromTheLaunchSiteSaysSo) {
  // The launch site 3 km south of the field and 200 m south of the tower.
  const std::string site = site_south_of(47.4, 8.5542, 3.0);
  const std::string tower = site_south_of(47.4, 8.5542, 2.8);
  const auto plan = plan_from_request(
      parse(std::string(R"({"params": {"transit_speed": 12}, "takeoff": )") + site + R"(, "chain": [)" +
            R"({"name": "Field", "params": {"mission_type": "grid"}, "polygon": )" + kFortyHectares + "}, " +
            R"({"name": "Tower", "params": {"mission_type": "orbit"}, "poi": )" + tower + "}]}"),
      false);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->plans.size(), 2u);
  EXPECT_EQ(launch_site_warnings(*plan), std::vector<std::string>{"Field: " + far_site_warning("3.0", plan->plans[0])});
}


// Every height is capped at the height limit, so a limit at or below the
// launch point would put every waypoint there (and the photo figures below 0).
TEST(PlannerRequest, AHeightLimitAtOrBelowTheLaunchPointIsRefusedForEveryMissionType) {
  for (const char* type : {"grid", "orbit", "facade", "pano", "footprint", "video", "chain"})
    for (const double limit : {-10.0, 0.0}) {
      JsonValue request = fixture(type);
      json_set_key(*request.find("params"), "max_agl", JsonValue::num(limit));
      EXPECT_EQ(plan_error(request), kHeightLimitNotAboveZero) << type << " " << limit;
    }
}

// A limit above 0 under the asked height still plans, every waypoint between
// the launch point and the limit (chain transfers climb to their safe height).
TEST(PlannerRequest, AHeightLimitUnderTheAskedHeightPlansEveryWaypointAboveHome) {
  constexpr double kLimitM = 5.0;
  for (const char* type : {"grid", "orbit", "facade", "pano", "footprint", "chain"}) {
    SCOPED_TRACE(type);
    JsonValue request = fixture(type);
    json_set_key(*request.find("params"), "max_agl", JsonValue::num(kLimitM));
    const auto plan = plan_from_request(request, false);
    ASSERT_TRUE(plan) << plan.error();
    std::size_t waypoints = 0;
    for (const Mission& m : plan->missions)
      for (const Waypoint& w : m.waypoints) {
        ++waypoints;
        EXPECT_GT(w.z, 0.0);
        if (std::string_view(type) != "chain") {
          EXPECT_LE(w.z, kLimitM + 1e-9);
        }
      }
    EXPECT_GT(waypoints, 0u);
  }
  JsonValue grid = fixture("grid");
  json_set_key(*grid.find("params"), "max_agl", JsonValue::num(kLimitM));
  const auto plan = plan_from_request(grid, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_GT(stats_has_number(*plan, stats_key::gsd_cm).value_or(0.0), 0.0);
}

// Launch sites due south of the middle of the 40 ha field's south edge
// (47.4, 8.5542), placed with PROJ: `geod +ellps=WGS84 -f %.9f` on
// "47.4 8.5542 180 <metres>".
const char* const kSiteSouth3000m = "[47.373016336, 8.5542]";
const char* const kSiteSouth6000m = "[47.346032544, 8.5542]";
const char* const kSiteSouth7500m = "[47.332540600, 8.5542]";
const char* const kSiteSouth10500m = "[47.305556617, 8.5542]";

// The field at 10 m/s transit and 22 min a battery, optionally in wind.
std::string field_request(const char* site, const char* wind = "") {
  return std::string(R"({"params": {"transit_speed": 10, "battery_minutes": 22)") + wind + R"(}, "polygon": )" +
         kFortyHectares + R"(, "takeoff": )" + site + "}";
}

// From 6 km on, the way there and back (21 min of the 22) leaves no battery
// room for a line of the field: the plan is refused, not offered with every
// mission over the battery.
TEST(PlannerTexts, ALaunchSiteWhoseWayThereAndBackTakesTheBatteryIsRefused) {
  struct Case {
    const char* site;
    const char* km;
    bool refused;
  };
  const Case cases[] = {
      {kSiteSouth3000m, "3.0", false},
      {kSiteSouth6000m, "6.0", true},
      {kSiteSouth7500m, "7.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const auto plan = plan_from_request(parse(field_request(c.site)), false);
    if (!c.refused) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(launch_site_warnings(*plan), std::vector<std::string>{far_site_warning(c.km, *plan)});
      continue;
    }
    ASSERT_FALSE(plan);
    const std::string start = std::string("The launch site is ") + c.km + " km from the area - getting there and back takes ";
    const std::string end = " min, and with it no mission fits into the 22 min battery budget; move \u2302 nearer the area.";
    EXPECT_TRUE(plan.error().starts_with(start) && plan.error().ends_with(end)) << plan.error();
  }
  EXPECT_EQ(plan_from_request(parse(field_request(kSiteSouth10500m)), false).error(),
            "The launch site is 10.5 km from the area - move \u2302 to where you will take off, or remove it.");
  // A battery of no time is the setting's fault, not the launch site's.
  const auto no_battery = plan_from_request(
      parse(std::string(R"({"params": {"battery_minutes": 0}, "polygon": )") + kFortyHectares +
            R"(, "takeoff": )" + kSiteSouth3000m + "}"),
      false);
  ASSERT_FALSE(no_battery);
  EXPECT_EQ(no_battery.error(), size_refusal("Usable minutes / battery", "0", "5 \u2013 40 min", "min"));
}

// Wind shortens the battery budget the missions are split with; the same
// budget decides whether any mission fits from the launch site.
TEST(PlannerTexts, WindCanPutALaunchSiteThatFitsInCalmAirOutOfReach) {
  const char* const site_4000m = "[47.364021753, 8.5542]";
  const auto calm = plan_from_request(parse(field_request(site_4000m)), false);
  ASSERT_TRUE(calm) << calm.error();
  EXPECT_EQ(launch_site_warnings(*calm), std::vector<std::string>{far_site_warning("4.0", *calm)});
  const std::string windy = field_request(site_4000m, R"(, "wind_speed": 9, "wind_dir": 90)");
  const auto plan = plan_from_request(parse(windy), false);
  ASSERT_FALSE(plan);
  const std::string start = "The launch site is 4.0 km from the area - getting there and back takes ";
  ASSERT_TRUE(plan.error().starts_with(start)) << plan.error();
  const std::string middle = " min, and with it no mission fits into the ";
  const std::size_t at = plan.error().find(middle);
  ASSERT_NE(at, std::string::npos) << plan.error();
  const std::string rest = plan.error().substr(at + middle.size());
  const std::string end = " min a battery allows in this wind, 22 min in calm air; move \u2302 nearer the area.";
  ASSERT_TRUE(rest.ends_with(end)) << plan.error();
  const double budget_min = std::stod(rest.substr(0, rest.size() - end.size()));
  EXPECT_LT(budget_min, 20.0);
  EXPECT_GT(budget_min, 5.0);
}

// A battery warning names the budget the missions were split under: the
// battery's own minutes in calm air, and in wind those minutes over the wind
// factor (5 min / max(1, factor)), with the calm-air figure beside them. A
// battery of five minutes holds no line of the field flown stop and shoot at
// 1 m/s from any launch site.
TEST(PlannerTexts, ABatteryWarningNamesTheBudgetTheSplitUsed) {
  const std::string own_lines = R"( \(one line/ring is too long\) - shrink the job or raise speed\.)";
  const std::string beside = site_south_of(47.4, 8.5542, 0.1);
  const auto request = [&](const char* wind) {
    return std::string(R"({"params": {"transit_speed": 10, "battery_minutes": 5, "speed": 1, "capture_mode": "stop")") +
           wind + R"(}, "polygon": )" +
           kFortyHectares + R"(, "takeoff": )" + beside + "}";
  };
  const auto calm = plan_from_request(parse(request("")), false);
  ASSERT_TRUE(calm) << calm.error();
  EXPECT_EQ(calm->stats.find("wind_factor"), nullptr);
  const std::regex calm_text(R"(Mission \d+: est\. \d+\.\d min exceeds the 5 min battery budget)" + own_lines);
  const auto windy = plan_from_request(parse(request(R"(, "wind_speed": 9, "wind_dir": 90)")), false);
  ASSERT_TRUE(windy) << windy.error();
  const JsonValue* factor = windy->stats.find("wind_factor");
  ASSERT_TRUE(factor && factor->is_number());
  ASSERT_GT(factor->number, 1.05);
  char budget[32];
  std::snprintf(budget, sizeof budget, "%.1f", 5.0 / factor->number);
  std::string budget_re(budget);
  budget_re.replace(budget_re.find('.'), 1, "\\.");
  const std::regex windy_text(R"(Mission \d+: est\. \d+\.\d min exceeds the )" + budget_re +
                              R"( min a battery allows in this wind, 5 min in calm air)" + own_lines);
  for (const auto& [plan, text] : {std::pair{&*calm, &calm_text}, std::pair{&*windy, &windy_text}}) {
    std::size_t warned = 0;
    for (const std::string& w : plan->warnings) {
      if (!w.starts_with("Mission ") || w.find(" exceeds the ") == std::string::npos) continue;
      EXPECT_TRUE(std::regex_match(w, *text)) << w << " (budget " << budget << " min in this wind)";
      ++warned;
    }
    // Each mission said on its own: no launch site would make it fit.
    EXPECT_EQ(warned, plan->missions.size());
  }
}

// In a chain the item out of reach is left out, with the same sentence; the
// rest is planned.
TEST(PlannerTexts, AChainItemOutOfABatterysReachIsLeftOut) {
  const std::string tower = site_south_of(47.4, 8.5542, 7.3);
  const auto plan = plan_from_request(
      parse(std::string(R"({"params": {"transit_speed": 10, "battery_minutes": 22}, "takeoff": )") +
            kSiteSouth7500m + R"(, "chain": [)" +
            R"({"name": "Field", "params": {"mission_type": "grid"}, "polygon": )" + kFortyHectares + "}, " +
            R"({"name": "Tower", "params": {"mission_type": "orbit"}, "poi": )" + tower + "}]}"),
      false);
  ASSERT_TRUE(plan) << plan.error();
  const std::vector<std::string> said = launch_site_warnings(*plan);
  ASSERT_EQ(said.size(), 1u);
  const std::string start = "Field: The launch site is 7.5 km from the area - getting there and back takes ";
  const std::string end =
      " min, and with it no mission fits into the 22 min battery budget; move \u2302 nearer the area. - left out of "
      "the chain.";
  EXPECT_TRUE(said[0].starts_with(start) && said[0].ends_with(end)) << said[0];
  ASSERT_EQ(plan->plans.size(), 1u);
  EXPECT_EQ(plan->plans.front().mission_type, "orbit");
}

// A triangle of about 20 ha, 630 m along its south edge and its west edge, and
// its launch sites due south of the middle of the south edge (47.4, 8.5542),
// placed with PROJ: `geod +ellps=WGS84 -f %.9f` on "47.4 8.5542 180 <metres>".
// Its lines differ in length, so from one launch site some missions can fit a
// battery while others do not.
const char* const kTriangle = R"([[47.4, 8.55], [47.4, 8.5584], [47.4057, 8.55]])";

std::string triangle_request(const char* site, const char* wind) {
  return std::string(R"({"params": {"transit_speed": 10, "battery_minutes": 22)") + wind + R"(}, "polygon": )" +
         kTriangle + R"(, "takeoff": )" + site + "}";
}

// The missions the planner measures a launch site by, planned from it without
// the launch-site checks of the request.
Plan missions_from_site(const std::string& request_text) {
  const JsonValue request = parse(request_text);
  const auto params = params_from_json(request.find("params"));
  EXPECT_TRUE(params);
  const auto geometry = read_mission_geometry(request);
  EXPECT_TRUE(geometry);
  const JsonValue& site = *request.find("takeoff");
  const TakeoffPoint takeoff{true, site.items[0].number, site.items[1].number};
  auto plan = plan_with_fixes(*params, *geometry, takeoff, false, true);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error());
  return plan ? std::move(*plan) : Plan{};
}

// The battery's time in the plan's wind, as the split reads the statistics:
// 22 min over the larger of 1 and the wind factor.
double battery_in_wind_s(const Plan& plan) {
  const JsonValue* factor = plan.stats.find("wind_factor");
  const double w = factor != nullptr && factor->is_number() ? factor->number : 1.0;
  return 22.0 * 60.0 / std::max(1.0, w);
}

std::string battery_named(const Plan& plan) {
  const double budget = battery_in_wind_s(plan);
  if (budget >= 22.0 * 60.0) return "22 min battery budget";
  char minutes[32];
  std::snprintf(minutes, sizeof minutes, "%.1f", budget / 60.0);
  return std::string(minutes) + " min a battery allows in this wind, 22 min in calm air";
}

// Whether a mission's final time is over the battery: above 100 % of it.
bool over_battery(const Plan& plan, const Mission& m) { return m.time_s / battery_in_wind_s(plan) > 1.0; }

std::size_t missions_over_battery(const Plan& plan) {
  return static_cast<std::size_t>(std::count_if(plan.missions.begin(), plan.missions.end(),
                                                [&](const Mission& m) { return over_battery(plan, m); }));
}

// A far launch site, in calm air and at 13.5 m/s, with the way there and back
// at about 60 %, 95 % and 105 % of a battery's time in that wind: a warning
// that names the way the missions take, one warning for the missions that do
// not fit, and a refusal. No plan is offered in which every mission is over
// the battery, and no mission is warned about on its own for the way.
TEST(PlannerTexts, AFarLaunchSiteGetsOneFigureAndNoPlanNoBatteryCanFly) {
  enum class Said { FarWarning, SomeMissionsOver, Refused };
  struct Case {
    const char* label;
    const char* wind;
    const char* site;
    const char* km;
    double least_pct, most_pct;  // the way's share of the battery, least and most over the missions
    Said said;
  };
  const char* const windy = R"(, "wind_speed": 13.5, "wind_dir": 90)";
  const Case cases[] = {
      {"calm 60 %", "", "[47.365820670, 8.5542]", "3.8", 50, 70, Said::FarWarning},
      {"calm 95 %", "", "[47.345133082, 8.5542]", "6.1", 88, 100, Said::SomeMissionsOver},
      {"calm 105 %", "", "[47.339736308, 8.5542]", "6.7", 100, 110, Said::Refused},
      {"13.5 m/s 60 %", windy, "[47.388307095, 8.5542]", "1.3", 45, 70, Said::FarWarning},
      {"13.5 m/s 95 %", windy, "[47.380211992, 8.5542]", "2.2", 80, 100, Said::SomeMissionsOver},
      {"13.5 m/s 105 %", windy, "[47.377513622, 8.5542]", "2.5", 95, 115, Said::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string request = triangle_request(c.site, c.wind);
    const auto answer = plan_from_request(parse(request), false);
    const Plan measured = answer ? clone_plan(*answer) : missions_from_site(request);
    ASSERT_FALSE(measured.missions.empty());
    const double battery_s = battery_in_wind_s(measured);
    if (*c.wind != '\0') {
      EXPECT_LT(battery_s, 10.0 * 60.0);
    }
    const auto [least_s, most_s] = way_there_and_back_s(measured);
    EXPECT_GE(least_s / battery_s * 100.0, c.least_pct);
    EXPECT_LE(most_s / battery_s * 100.0, c.most_pct);
    const std::string lead =
        std::string("The launch site is ") + c.km + " km from the area - getting there and back takes " + way_minutes(measured) + " min, and with it ";

    if (c.said == Said::Refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), lead + "no mission fits into the " + battery_named(measured) + "; move \u2302 nearer the area.");
      EXPECT_EQ(missions_over_battery(measured), measured.missions.size());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    const std::size_t over = missions_over_battery(*answer);
    EXPECT_LT(over, answer->missions.size());
    std::vector<std::string> about_the_site;
    for (const std::string& w : answer->warnings) {
      if (w.find("launch site") != std::string::npos) about_the_site.push_back(w);
      EXPECT_FALSE(w.starts_with("Mission ") && w.find(" exceeds ") != std::string::npos) << w;
    }
    if (c.said == Said::FarWarning) {
      EXPECT_EQ(over, 0u);
      EXPECT_EQ(about_the_site, std::vector<std::string>{far_site_warning(c.km, *answer)});
      continue;
    }
    ASSERT_GT(over, 0u);
    EXPECT_EQ(about_the_site, std::vector<std::string>{lead + std::to_string(over) + " of " +
                                                      std::to_string(answer->missions.size()) + " missions exceed the " +
                                                      battery_named(*answer) + "; take off nearer the area."});
  }
}

// In a chain the same rule holds per item: the flights of the far field that
// only the launch site puts over the battery are counted once, with the way
// its missions take; the tower beside the launch site says nothing of it.
TEST(PlannerTexts, AChainItemWhoseFlightsPartlyExceedTheBatterySaysSoOnce) {
  const char* const site = "[47.345133082, 8.5542]";  // 6.1 km south of the field
  const std::string tower = site_south_of(47.4, 8.5542, 5.9);
  const auto plan = plan_from_request(
      parse(std::string(R"({"params": {"transit_speed": 10, "battery_minutes": 22}, "takeoff": )") + site +
            R"(, "chain": [{"name": "Field", "params": {"mission_type": "grid"}, "polygon": )" + kTriangle + "}, " +
            R"({"name": "Tower", "params": {"mission_type": "orbit"}, "poi": )" + tower + "}]}"),
      false);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->plans.size(), 2u);
  std::size_t field_flights = 0;
  std::size_t over = 0;
  for (const Mission& flight : plan->missions) {
    ASSERT_TRUE(flight.names);
    if (std::find(flight.names->begin(), flight.names->end(), "Field") == flight.names->end()) {
      EXPECT_FALSE(over_battery(*plan, flight));
      continue;
    }
    ++field_flights;
    over += over_battery(*plan, flight) ? 1 : 0;
  }
  ASSERT_GT(over, 0u);
  ASSERT_LT(over, field_flights);
  std::vector<std::string> about_the_site;
  for (const std::string& w : plan->warnings) {
    if (w.find("launch site") != std::string::npos) about_the_site.push_back(w);
    EXPECT_FALSE(w.find(" exceeds the ") != std::string::npos && w.find("battery") != std::string::npos) << w;
  }
  EXPECT_EQ(about_the_site,
            std::vector<std::string>{"Field: The launch site is 6.1 km from the area - getting there and back takes " +
                                     way_minutes(plan->plans[0]) + " min, and with it " + std::to_string(over) +
                                     " of " + std::to_string(field_flights) +
                                     " flights exceed the 22 min battery budget; take off nearer the area."});
}

}  // namespace

// ---------------------------------------------------------------------------
// The day's wind in every mission type's battery figures

namespace {

// The share of a battery every mission (a chain's every flight) takes, summed
// as the mission list shows them: the battery use of the whole job.
double battery_used_pct(const Plan& plan) {
  double used = 0.0;
  for (const Mission& mission : plan.missions) used += battery_percent(plan, mission);
  return used;
}

double stats_number(const JsonValue& stats, std::string_view key) {
  const JsonValue* value = stats.find(key);
  return value != nullptr && value->is_number() ? value->number : std::nan("");
}

// A request of the table below, in calm air or in the forecast's 10 m/s from
// 260° (the drone is rated 12 m/s: a day to fly).
JsonValue with_forecast(const JsonValue& request, bool windy) {
  JsonValue out = clone_json_value(request);
  JsonValue& params = *out.find("params");
  json_set_key(params, "drone", JsonValue::str("m3p"));
  if (windy) {
    json_set_key(params, "wind_speed", JsonValue::num(10));
    json_set_key(params, "wind_dir", JsonValue::num(260));
  }
  return out;
}

// The chain fixture's area map, orbit and facade.
JsonValue map_orbit_facade_chain() {
  JsonValue chain = fixture("chain");
  JsonValue drawn = JsonValue::list();
  for (const JsonValue& item : chain.find("chain")->items)
    if (item.find("facade") != nullptr || item.find("poi") != nullptr || item.find("polygon") != nullptr)
      drawn.items.push_back(clone_json_value(item));
  json_set_key(chain, "chain", std::move(drawn));
  return chain;
}

std::string margin_text(double factor) {
  return "Wind 10 m/s from 260\u00b0: expect \u2248" + format_fixed((factor - 1.0) * 100.0, 0) +
         " % more battery use - batteries were planned with that margin.";
}

}  // namespace

// On a windy but flyable day every mission type plans its batteries with the
// wind: its statistics hold the factor, its battery figures are above those
// of calm air, it says the margin, and nothing says calm air. A chain divides
// its battery by the largest factor of its items, and each item's summary
// names its own.
TEST(PlannerWind, EveryMissionTypeCountsAForecastWindInItsBatteryFigures) {
  struct Row {
    const char* label;
    JsonValue request;
  };
  std::vector<Row> rows;
  for (const char* type : {"orbit", "facade", "video", "pano", "footprint"}) rows.push_back({type, fixture(type)});
  rows.push_back({"area map + orbit + facade", map_orbit_facade_chain()});
  ASSERT_EQ(rows.back().request.find("chain")->items.size(), 3u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto calm = plan_from_request(with_forecast(row.request, false), false);
    const auto windy = plan_from_request(with_forecast(row.request, true), false);
    ASSERT_TRUE(calm) << calm.error();
    ASSERT_TRUE(windy) << windy.error();
    const double factor = stats_number(windy->stats, "wind_factor");
    EXPECT_GT(factor, 1.05);
    EXPECT_GT(battery_used_pct(*windy), battery_used_pct(*calm) * 1.05);
    for (const std::string& w : windy->warnings) EXPECT_EQ(w.find("assume calm air"), std::string::npos) << w;
    if (windy->mission_type != "chain") {
      EXPECT_NE(std::find(windy->warnings.begin(), windy->warnings.end(), margin_text(factor)), windy->warnings.end())
          << testing::PrintToString(windy->warnings);
      continue;
    }
    // The chain: the largest of its items' factors, each item saying its own.
    ASSERT_EQ(windy->plans.size(), 3u);
    const JsonValue& summaries = *windy->stats.find("chain");
    double largest = 0.0;
    for (std::size_t i = 0; i < windy->plans.size(); ++i) {
      const Plan& item = windy->plans[i];
      const double own = stats_number(item.stats, "wind_factor");
      EXPECT_GT(own, 1.05) << item.name;
      largest = std::max(largest, own);
      EXPECT_EQ(stats_number(summaries.items[i], "wind_factor"), own) << item.name;
      EXPECT_NE(std::find(windy->warnings.begin(), windy->warnings.end(), item.name + ": " + margin_text(own)),
                windy->warnings.end())
          << item.name << testing::PrintToString(windy->warnings);
    }
    EXPECT_EQ(factor, largest);
  }
}

namespace {

// The lines a planner hands to assembly, as the energy oracle reads them.
std::string wind_energy_job(const PreparedPlan& prepared, const Params& params) {
  std::string job = "{\"wind_speed\": " + format_float_plain(params.wind_speed) +
                    ", \"wind_dir\": " + format_float_plain(params.wind_dir) +
                    ", \"speed\": " + format_float_plain(prepared.speed) + ", \"accel\": " +
                    format_float_plain(params.accel) + ", \"allowance\": 1, \"lines\": [";
  for (std::size_t i = 0; i < prepared.lines.size(); ++i) {
    const PhotoLine& line = prepared.lines[i];
    job += std::string(i ? ", " : "") + "{\"time_s\": " + format_float_plain(line.time_s) + ", \"waypoints\": [";
    for (std::size_t k = 0; k < line.waypoints.size(); ++k) {
      const Waypoint& w = line.waypoints[k];
      job += std::string(k ? ", " : "") + "[" + format_float_plain(w.x) + ", " + format_float_plain(w.y) + ", " +
             format_float_plain(w.z) + ", " + (w.speed ? format_float_plain(*w.speed) : std::string("null")) + "]";
    }
    job += "]}";
  }
  return job + "]}";
}

double oracle_wind_factor(const std::string& job) {
  const auto result = qvtest::run_oracle("wind_energy.py", {}, job);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return std::stod(result.out);
}

}  // namespace

// One orbit ring and one facade row, flown stop and shoot and continuously,
// in winds from the four quarters: their factor is the energy model's,
// computed by a script of its own from the lines the planner flies.
TEST(PlannerWind, OneRingAndOneRowAgreeWithTheEnergyModel) {
  const TakeoffPoint takeoff{true, 47.3762, 8.5405};
  const LatLon wall[] = {{47.3701, 8.5301}, {47.3703, 8.5309}, {47.3706, 8.5312}};
  for (const char* capture : {"stop", "fly"}) {
    for (const double from : {0.0, 90.0, 170.0, 260.0}) {
      SCOPED_TRACE(std::string(capture) + " from " + format_float_plain(from));
      auto params = params_from_json(nullptr);
      ASSERT_TRUE(params);
      params->drone = "m3p";
      params->wind_speed = 10;
      params->wind_dir = from;
      params->obj_capture = capture;
      params->obj_height = 25;
      params->obj_diameter = 30;
      params->orbit_rings = 1;
      params->facade_distance = 12;
      params->facade_base = 10;
      params->facade_top = 10;

      auto ring = prepare_orbit_mission(47.3769, 8.5417, *params, takeoff);
      ASSERT_TRUE(ring) << ring.error();
      EXPECT_EQ(stats_number(ring->plan.stats, "rings"), 1.0);
      const std::string ring_job = wind_energy_job(*ring, *params);
      const Plan orbit = assemble_prepared(std::move(*ring));
      const double ring_factor = stats_number(orbit.stats, "wind_factor");
      EXPECT_GT(ring_factor, 1.05);
      EXPECT_NEAR(ring_factor, oracle_wind_factor(ring_job), 1e-9 * ring_factor) << ring_job;

      auto row = prepare_facade_mission(wall, *params, takeoff);
      ASSERT_TRUE(row) << row.error();
      EXPECT_EQ(stats_number(row->plan.stats, "rows"), 1.0);
      const std::string row_job = wind_energy_job(*row, *params);
      const Plan facade = assemble_prepared(std::move(*row));
      const double row_factor = stats_number(facade.stats, "wind_factor");
      EXPECT_GT(row_factor, 1.05);
      EXPECT_NEAR(row_factor, oracle_wind_factor(row_job), 1e-9 * row_factor) << row_job;
    }
  }
}

// The battery's minutes are held to the panel's range on every route that
// plans and on the command line, for one mission and for a chain (one
// refusal, not every item left out): at its ends a job plans, just past them
// and far past them, and at numbers that are none, it is refused with a
// sentence that names the setting.
TEST(PlannerRefusals, BatteryMinutesOutsideThePanelsRangeAreRefusedEverywhere) {
  const std::string app = ", or widen the range first in App settings \u2192 Slider ranges.";
  const auto outside = [&](const char* said) {
    return std::string("Usable minutes / battery is ") + said + " min, outside its range of 5 \u2013 40 min - set it within that range" + app;
  };
  const std::string not_a_number = "Usable minutes / battery (battery_minutes) is NaN, not a number - set a number.";
  struct Case {
    const char* minutes;  // JSON
    std::string error;    // empty: plans
  };
  const Case cases[] = {
      {"5", ""},
      {"40", ""},
      {"\"22\"", ""},
      {"4.9", outside("4.9")},
      {"40.5", outside("40.5")},
      {"0", outside("0")},
      {"-5", outside("-5")},
      {"1000000", outside("1,000,000")},
      {"\"NaN\"", not_a_number},
      {"\" nan \"", not_a_number},
      {"\"-Infinity\"", "Usable minutes / battery (battery_minutes) is -Infinity, not a number - set a number."},
  };
  qvtest::FakeDevice device;
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  const std::string slot_bytes = qvtest::read_file(slot_file);
  qvtest::ServerProcess server({"--no-browser", "--port", "0"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::string dir = qvtest::temp_dir();
  const std::string upload = std::string(R"({"method":"adb","serial":")") + qvtest::kSerial +
                             R"(","assign":[")" + qvtest::kSlotA + "\"]}";
  for (const char* job : {"orbit", "chain"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(job) + " at " + c.minutes);
      JsonValue request = fixture(job);
      json_set_key(*request.find("params"), "battery_minutes", parse(c.minutes));
      const std::string body = to_json_compact(request);
      const std::string request_file = dir + "/request.json";
      qvtest::write_file(request_file, body);
      const auto planned = qvtest::post_request(server.port(), "/api/plan", body, {}, 180'000);
      EXPECT_EQ(planned.status_line, "HTTP/1.1 200 OK");
      const auto on_the_command_line = qvtest::run_command({qvtest::program_path(), "plan", request_file});
      if (c.error.empty()) {
        EXPECT_TRUE(planned.body.starts_with("{\"type\":")) << planned.body.substr(0, 300);
        EXPECT_TRUE(on_the_command_line.out.starts_with("{\"type\":")) << on_the_command_line.out.substr(0, 300);
        continue;
      }
      const std::string expected = "{\"error\":" + to_json_compact(json_string(c.error)) + "}";
      std::string cli_expected = expected;
      if (const auto at = cli_expected.find(app); at != std::string::npos)
        cli_expected.replace(at, app.size(), " in the request.");
      EXPECT_EQ(planned.body, expected);
      EXPECT_EQ(qvtest::post_request(server.port(), "/api/export", with_member(body.c_str(), "name", "\"Field\""), {},
                                     180'000)
                    .body,
                expected);
      EXPECT_EQ(qvtest::post_request(server.port(), "/api/rc/upload", with_member(body.c_str(), "rc", upload), {},
                                     180'000)
                    .body,
                expected);
      EXPECT_EQ(on_the_command_line.out, cli_expected + "\n");
      const auto exported = qvtest::run_command({qvtest::program_path(), "export", request_file, dir + "/out.zip"});
      EXPECT_EQ(exported.out, cli_expected + "\n");
      EXPECT_FALSE(std::filesystem::exists(dir + "/out.zip"));
    }
  }
  // Refused before any device was asked.
  EXPECT_TRUE(device.calls().empty());
  EXPECT_EQ(qvtest::read_file(slot_file), slot_bytes);
}
