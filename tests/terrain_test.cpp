// Terrain following on hand-built plans and on plans from the planners, with ground heights from a
// recording stand-in; one run goes through the fix wrapper, the real elevation client and curl.
#include "terrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "cam.h"
#include "grid.h"
#include "json.h"
#include "orbit.h"
#include "plan_assembly.h"
#include "planner.h"
#include "support/server_process.h"
#include "support/support.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

// Shared origin of the hand-built plans. Most of them also launch from here, so a local x of 100
// then means 100 m east of the home point.
constexpr double kLat0 = 46.5;
constexpr double kLon0 = 7.4;

// Ground heights from a function of the point; every call's point list is kept.
struct FakeGround {
  // Flat ground by default: home and waypoints get the same height, so the shift is zero and a
  // test that sets no height function sees its planned heights unchanged.
  std::function<double(const LatLon&)> height = [](const LatLon&) { return 500.0; };
  // One inner list per call, in call order. Within the first request the home point stands at
  // index 0 and the plan's own points follow it.
  std::vector<std::vector<LatLon>> calls;
  // Compared as text with the zero-based number of the call, so "1" lets the height request
  // succeed and breaks the slope request after it.
  std::optional<std::string> fail_at_call;  // "0", "1", ...: that call answers with an error
  std::string dataset_seen;

  // The returned function holds a pointer to this object, so the FakeGround must stay alive and in
  // place for as long as the source is used.
  ElevationSource source() {
    return [this](std::span<const LatLon> points, std::string_view dataset) -> ElevationResult {
      dataset_seen = std::string(dataset);
      // The span only views the caller's memory, so the points are copied. Recording comes before
      // the failure check: a failed call is kept too, and size() - 1 is the number of the current
      // call.
      calls.emplace_back(points.begin(), points.end());
      if (fail_at_call && *fail_at_call == std::to_string(calls.size() - 1))
        return std::unexpected(std::string("Elevation service error - try again later."));
      // Heights go back one per point and in the order asked, which is how the caller matches them
      // to home and waypoints.
      std::vector<double> heights;
      for (const LatLon& p : points) heights.push_back(height(p));
      return heights;
    };
  }
};

// Metres east and north of the plan origin.
double east_m(const LatLon& p) { return to_local(make_local_origin(kLat0, kLon0), p.lat, p.lon).x; }
double north_m(const LatLon& p) { return to_local(make_local_origin(kLat0, kLon0), p.lat, p.lon).y; }

// Fills both coordinate pairs from one position. They have to agree, because ground requests carry
// latitude and longitude while the assertions reason in local metres.
Waypoint waypoint_at(double x, double y, double z) {
  Waypoint w;
  w.x = x;
  w.y = y;
  w.z = z;
  const LatLon ll = to_lat_lon(make_local_origin(kLat0, kLon0), x, y);
  w.lat = ll.lat;
  w.lon = ll.lon;
  return w;
}

// A plan of the given type with one mission per list of (x, y, z).
Plan hand_plan(const std::string& type, const std::vector<std::vector<LocalPoint>>& missions) {
  // The mission type goes into the parameters as well as into new_plan. An empty inner list is
  // allowed and yields a mission without waypoints, which the fallback and empty-plan tests rely
  // on.
  Params params = default_params();
  params.mission_type = type;
  Plan plan = new_plan(type, params, make_local_origin(kLat0, kLon0), GridFootprint{});
  for (const auto& points : missions) {
    Mission mission;
    for (const LocalPoint& p : points) mission.waypoints.push_back(waypoint_at(p.x, p.y, p.z));
    plan.missions.push_back(std::move(mission));
  }
  return plan;
}

// Flattens the missions in flight order, so the heights of a split plan can be compared with one
// plain list.
std::vector<double> heights_of(const Plan& plan) {
  std::vector<double> z;
  for (const Mission& m : plan.missions)
    for (const Waypoint& w : m.waypoints) z.push_back(w.z);
  return z;
}

// An absent key and a value that is not text both give "(missing)". A comparison then fails with a
// readable message instead of reading through a null pointer.
std::string stat_text(const Plan& plan, const char* key) {
  const JsonValue* v = plan.stats.find(key);
  return v && v->is_text() ? v->text.str() : "(missing)";
}

// Matches the whole text, not a part of it, so the numbers and units inside a warning are checked
// along with its wording.
bool has_warning(const Plan& plan, const std::string& text) {
  return std::find(plan.warnings.begin(), plan.warnings.end(), text) != plan.warnings.end();
}

// ---------------------------------------------------------------------------
// Area maps

TEST(TerrainGrid, EachWaypointKeepsItsHeightOverTheGroundBelow) {
  // Home at the origin on 100.4 m; the ground under the waypoints rises by 12, falls by 8.
  Plan plan = hand_plan("grid", {{{100, 0, 20}, {200, 0, 20}}, {{300, 0, 20}}});
  // Fixing the launch site puts home at x = 0, the one place where the height function below
  // answers through its x < 1 branch.
  plan.takeoff_ll = LatLon{kLat0, kLon0};
  // Lower than the 32 m that the first waypoint ends up at, so the height limit warning has to
  // appear as the third one.
  plan.params.max_agl = 25;
  plan.params.terrain_dataset = "mapzen";
  FakeGround ground;
  ground.height = [](const LatLon& p) {
    const double x = east_m(p);
    return x < 1 ? 100.4 : x < 150 ? 112.4 : x < 250 ? 92.4 : 100.4;
  };
  ASSERT_TRUE(apply_terrain_following(plan, ground.source()));

  // Each height is planned height plus ground below minus ground at home: 20 + 112.4 - 100.4 = 32,
  // 20 + 92.4 - 100.4 = 12, and 20 + 0 = 20.
  EXPECT_EQ(heights_of(plan), (std::vector<double>{32, 12, 20}));
  ASSERT_EQ(ground.calls.size(), 1u);
  EXPECT_EQ(ground.calls[0].size(), 4u);  // home and three waypoints
  EXPECT_EQ(ground.dataset_seen, "mapzen");
  // The escaped bytes are an en dash in UTF-8. The sea level range on the next line adds the home
  // ground: 100.4 + 12 and 100.4 + 32, shown as 112 and 132.
  EXPECT_EQ(stat_text(plan, "height_range"), "12 \xE2\x80\x93 32 m");
  EXPECT_EQ(stat_text(plan, "asl_range"), "112 \xE2\x80\x93 132 m");
  EXPECT_EQ(plan.stats.find("home_asl")->number, 100.4);  // not rounded
  EXPECT_EQ(plan.stats.find("max_home_h")->number, 32.0);
  // The third entry is compared with itself, so this pins two full texts, their order and the
  // total of three. Only the start of the third is checked, just below.
  EXPECT_EQ(plan.warnings, (std::vector<std::string>{
                               "Terrain: lowest waypoint 12 m above the home point - check obstacles & VLOS.",
                               "Terrain applied (mapzen): the home point is 100 m above sea level (ASL). All "
                               "flight heights are measured from the home point. DEMs ignore buildings and trees.",
                               plan.warnings.at(2),
                           }));
  EXPECT_TRUE(plan.warnings.at(2).starts_with("Height limit:")) << plan.warnings.at(2);
}

// Runs a real planner result through terrain following and recomputes each height from an
// untouched copy. On this slope a waypoint 100 m further east than another of equal planned height
// must end up 5 m higher.
TEST(TerrainGrid, PlannedAreaMapOverSlopingGround) {
  const std::vector<LatLon> outline = {
      {46.5000, 7.4000}, {46.5000, 7.4030}, {46.5015, 7.4030}, {46.5015, 7.4000}};
  Params params = default_params();
  params.altitude = 60;
  auto planned = plan_area_grid(outline, params, TakeoffPoint{true, 46.4995, 7.3995});
  ASSERT_TRUE(planned) << planned.error();
  // Terrain following changes the plan in place, so the planned heights are copied before the plan
  // is moved out and altered.
  const Plan before = clone_plan(*planned);
  Plan plan = std::move(*planned);

  // The ground climbs 5 m per 100 m eastwards.
  FakeGround ground;
  ground.height = [](const LatLon& p) { return 400.0 + 0.05 * east_m(p); };
  ASSERT_TRUE(apply_terrain_following(plan, ground.source()));

  // Home is the launch site south-west of the outline, not the plan's origin or its first
  // waypoint, so its own ground height is the one to subtract.
  const double home_ground = ground.height({46.4995, 7.3995});
  // Counts the waypoints of all missions. The single request must hold exactly n + 1 points: home
  // first, then one for each waypoint.
  std::size_t n = 0;
  for (std::size_t m = 0; m < plan.missions.size(); ++m)
    for (std::size_t k = 0; k < plan.missions[m].waypoints.size(); ++k, ++n) {
      const Waypoint& w = plan.missions[m].waypoints[k];
      const double expected = before.missions[m].waypoints[k].z + ground.height({w.lat, w.lon}) - home_ground;
      EXPECT_NEAR(w.z, expected, 1e-9) << m << "/" << k;
    }
  ASSERT_EQ(ground.calls.size(), 1u);
  EXPECT_EQ(ground.calls[0].size(), n + 1);
  EXPECT_EQ(ground.calls[0][0].lat, 46.4995);
  // Photo poses keep the planned height: it is their height over the ground.
  EXPECT_EQ(plan.missions[0].poses.front().z, before.missions[0].poses.front().z);
}

// ---------------------------------------------------------------------------
// Object missions and video paths

TEST(TerrainObject, OrbitMovesWithTheGroundAtItsCentre) {
  Params params = default_params();
  params.mission_type = "orbit";
  auto planned = plan_orbit_mission(46.5010, 7.4010, params, TakeoffPoint{true, kLat0, kLon0});
  ASSERT_TRUE(planned) << planned.error();
  const std::vector<double> before = heights_of(*planned);
  Plan plan = std::move(*planned);
  FakeGround ground;
  // The step at 46.5005 lies between launch (46.5000) and orbit centre (46.5010), so the centre
  // stands 30 m above home. Waypoints on either side of the step must still all rise by the same
  // 30 m.
  ground.height = [](const LatLon& p) { return p.lat > 46.5005 ? 530.0 : 500.0; };
  ASSERT_TRUE(apply_terrain_following(plan, ground.source()));

  const std::vector<double> after = heights_of(plan);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_DOUBLE_EQ(after[i], before[i] + 30.0) << i;
  ASSERT_EQ(ground.calls.size(), 1u);
  // Just home and centre are asked for. One ground height for the whole orbit keeps its shape
  // level instead of letting it bend with the terrain.
  ASSERT_EQ(ground.calls[0].size(), 2u);
  EXPECT_EQ(ground.calls[0][1].lat, 46.5010);
  EXPECT_EQ(ground.calls[0][1].lon, 7.4010);
  // No minimum-height warning outside area maps, even far below it.
  for (const std::string& w : plan.warnings) EXPECT_FALSE(w.starts_with("Terrain: lowest")) << w;
}

// Home is the launch site if there is one, even when a point of interest is set too. Without it,
// an orbit uses its point, an area map the centroid of its outline, and a plan with an empty
// outline its first waypoint.
TEST(TerrainObject, HomePointFallbacks) {
  struct Case {
    const char* name;
    std::function<void(Plan&)> setup;
    LatLon home;
  };
  // The plan below starts with an empty mission, so this point sits in the second one. The search
  // for the first waypoint has to step over missions that have none.
  const LatLon first_wp = to_lat_lon(make_local_origin(kLat0, kLon0), 10, 20);
  const Case cases[] = {
      {"launch site", [](Plan& p) { p.takeoff_ll = LatLon{46.6, 7.6}; p.poi_ll = LatLon{46.7, 7.7}; },
       {46.6, 7.6}},
      {"point of an orbit", [](Plan& p) { p.params.mission_type = "orbit"; p.poi_ll = LatLon{46.7, 7.7}; },
       {46.7, 7.7}},
      {"area centroid",
       [](Plan& p) {
         // The outline is a rectangle from 46.0 to 46.2 and from 7.0 to 7.2, so its centroid is
         // simply the middle, 46.1 / 7.1.
         p.params.mission_type = "grid";
         p.outline_ll = std::vector<LatLon>{{46.0, 7.0}, {46.0, 7.2}, {46.2, 7.2}, {46.2, 7.0}};
       },
       {46.1, 7.1}},
      {"first waypoint", [](Plan& p) { p.outline_ll = std::vector<LatLon>{}; }, first_wp},
  };
  for (const Case& c : cases) {
    Plan plan = hand_plan("pano", {{}, {{10, 20, 30}, {40, 20, 30}}});
    c.setup(plan);
    FakeGround ground;
    ASSERT_TRUE(apply_terrain_following(plan, ground.source())) << c.name;
    ASSERT_EQ(ground.calls.size(), 1u) << c.name;
    EXPECT_NEAR(ground.calls[0][0].lat, c.home.lat, 1e-12) << c.name;
    EXPECT_NEAR(ground.calls[0][0].lon, c.home.lon, 1e-12) << c.name;
    // Without a terrain reference point the home point is asked again.
    EXPECT_EQ(ground.calls[0][1].lat, ground.calls[0][0].lat) << c.name;
  }
}

// Video paths keep their heights; the ground is sampled only to report clearance. The table fits a
// step of max(1, n / 150) in whole numbers: 299 gives 1, 300 gives 2, and 451 gives 3 with 151
// samples, since a started step still counts.
TEST(TerrainVideo, SamplesEveryNthWaypointAndKeepsHeights) {
  struct Case {
    std::size_t waypoints;
    std::size_t step;
    std::size_t sampled;
  };
  const Case cases[] = {{1, 1, 1}, {299, 1, 299}, {300, 2, 150}, {450, 3, 150}, {451, 3, 151}};
  for (const Case& c : cases) {
    std::vector<LocalPoint> path;
    // Points lie 2 m apart at 40 m, so a sample's position reveals its index: with step 3, sample
    // 4 is waypoint 12 and must lie 24 m east.
    for (std::size_t i = 0; i < c.waypoints; ++i) path.push_back({2.0 * static_cast<double>(i), 0, 40});
    // Split over two missions: the sampling runs over all waypoints in flight order.
    const auto half = path.begin() + static_cast<std::ptrdiff_t>(c.waypoints / 2);
    // With a single waypoint the half is 0 and the first mission stays empty. With 451 the cut
    // falls after 225, and the sampling must not restart there.
    Plan plan = hand_plan("video", {{path.begin(), half}, {half, path.end()}});
    plan.takeoff_ll = LatLon{kLat0, kLon0};
    FakeGround ground;
    ASSERT_TRUE(apply_terrain_following(plan, ground.source()));
    EXPECT_EQ(video_sample_step(c.waypoints), c.step);
    ASSERT_EQ(ground.calls.size(), 1u);
    const auto& asked = ground.calls[0];
    ASSERT_EQ(asked.size(), c.sampled + 1) << c.waypoints;
    for (std::size_t j = 0; j < c.sampled; ++j)
      EXPECT_NEAR(east_m(asked[j + 1]), 2.0 * static_cast<double>(j * c.step), 1e-6) << c.waypoints;
    EXPECT_EQ(heights_of(plan), std::vector<double>(c.waypoints, 40.0));
    EXPECT_EQ(stat_text(plan, "agl_range"), "40 \xE2\x80\x93 40 m");
  }
}

// Clearance is path height minus the ground's rise over home: 30 - 0, 40 - 36.8 = 3.2 and 50 - 0.
// The path itself must not move, although its middle comes this close to the ground.
TEST(TerrainVideo, LowClearanceWarning) {
  // The ground under the second waypoint is 36.8 m above home: the path is 3.2 m above it.
  Plan plan = hand_plan("video", {{{0, 0, 30}, {100, 0, 40}, {200, 0, 50}}});
  plan.takeoff_ll = LatLon{kLat0, kLon0};
  FakeGround ground;
  ground.height = [](const LatLon& p) {
    const double x = east_m(p);
    return x > 50 && x < 150 ? 236.8 : 200.0;
  };
  ASSERT_TRUE(apply_terrain_following(plan, ground.source()));
  EXPECT_EQ(heights_of(plan), (std::vector<double>{30, 40, 50}));
  // The range shows whole metres, so 3.2 reads as 3 here while the warning keeps the decimal.
  // height_range is measured from home and therefore ignores the hill.
  EXPECT_EQ(stat_text(plan, "agl_range"), "3 \xE2\x80\x93 50 m");
  EXPECT_EQ(stat_text(plan, "height_range"), "30 \xE2\x80\x93 50 m");
  EXPECT_TRUE(has_warning(plan,
                          "Terrain: the path gets down to 3.2 m above the ground (heights are above the "
                          "home point, the ground rises/falls underneath). Check clearance."));
}

// ---------------------------------------------------------------------------
// Failures and empty plans

TEST(TerrainFailure, ErrorsPassUnchangedAndLeaveThePlanAlone) {
  Plan plan = hand_plan("grid", {{{0, 0, 20}, {10, 0, 20}}});
  // Counted before the call, because a plan may carry warnings already. The failed request must
  // add none.
  const std::size_t warnings = plan.warnings.size();
  FakeGround ground;
  ground.fail_at_call = "0";
  const auto result = apply_terrain_following(plan, ground.source());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Elevation service error - try again later.");
  EXPECT_EQ(heights_of(plan), (std::vector<double>{20, 20}));
  EXPECT_EQ(plan.warnings.size(), warnings);
  // No statistic and no changed height: the error is returned before the plan is touched, so a
  // caller can go on using it as planned.
  EXPECT_EQ(plan.stats.find("height_range"), nullptr);

  // Two missions without a waypoint count as nothing to do. The call succeeds without asking the
  // source and adds no warning.
  Plan empty = hand_plan("grid", {{}, {}});
  FakeGround unused;
  EXPECT_TRUE(apply_terrain_following(empty, unused.source()));
  EXPECT_TRUE(unused.calls.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

TEST(TerrainFailure, TooManySamplesFromTheClient) {
  // All 3000 points are the same place, so the refusal must come from the number of points asked
  // for, not from the number of distinct places.
  std::vector<LocalPoint> points(3000, LocalPoint{1, 1, 20});
  Plan plan = hand_plan("grid", {points});
  // The real client refuses before any request or lock.
  const auto result = apply_terrain_following(plan, [](std::span<const LatLon> p, std::string_view d) {
    return process_elevation_cache().fetch(p, d, real_elevation_pacing());
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kTooManyTerrainSamples);
}

// ---------------------------------------------------------------------------
// Side shots on the slope

TEST(TerrainSideSlope, SampleDistanceFromTheReach) {
  // The sample distance is the reach held between 10 and 80 m: 5 becomes 10, 120 becomes 80 and
  // 42.5 stays. A missing or zero reach, or no side look at all, gives 25 m.
  struct Case {
    std::optional<double> reach;
    bool side_look;
    double distance;
  };
  const Case cases[] = {
      {5.0, true, 10.0}, {120.0, true, 80.0}, {std::nullopt, true, 25.0}, {0.0, true, 25.0},
      {42.5, true, 42.5}, {std::nullopt, false, 25.0},
  };
  for (const Case& c : cases) {
    GridFootprint footprint;
    if (c.side_look) footprint.side_look = SideLookConfig{.reach = c.reach};
    EXPECT_EQ(side_slope_sample_distance(footprint), c.distance) << c.reach.value_or(-1);
  }
}

// One stop with a shot to each side, expanded by plan assembly into its waypoints.
Plan side_shot_plan(double reach) {
  Params params = default_params();
  params.side_shots = true;
  params.side_slope = true;
  // Far above the 50 m waypoints, so that no height limit warning is added behind the terrain
  // warning that the failed-request test expects to be last.
  params.max_agl = 500;
  GridFootprint footprint;
  footprint.side_look = SideLookConfig{.reach = reach, .pitch = -30};
  Plan plan = new_plan("grid", params, make_local_origin(kLat0, kLon0), footprint);
  plan.takeoff_ll = LatLon{kLat0, kLon0};

  PhotoLine line;
  line.follows_direction = true;
  Waypoint a = waypoint_at(0, 0, 50);
  a.photo = true;
  Waypoint stop = waypoint_at(0, 50, 50);
  stop.photo = true;
  SideStop side;
  // The track runs north along y, so left (-90) looks west and right (90) looks east. This lets a
  // ground that changes only with x act on the two shots in opposite ways.
  side.track_yaw = 0;
  side.side_pitch = -30;
  side.shots = {{"left", -90}, {"right", 90}};
  stop.side.emplace();
  stop.side->side_stop = side;
  Waypoint b = waypoint_at(0, 100, 50);
  b.photo = true;
  line.waypoints = {a, stop, b};
  // Three poses look straight down, one per waypoint. The last two belong to the stop: same place,
  // yaw -90 and 90, and the planned pitch of -30 that the slope replaces.
  line.poses = {{0, 0, 50, 0, -90}, {0, 50, 50, 0, -90}, {0, 100, 50, 0, -90},
                {0, 50, 50, -90, -30}, {0, 50, 50, 90, -30}};
  line.length_m = 100;
  std::vector<PhotoLine> lines;
  lines.push_back(std::move(line));
  return assemble_plan(std::move(plan), std::move(lines), 5.0, false);
}

TEST(TerrainSideSlope, PitchFacesTheSlopeWithinTheGimbalRange) {
  struct Case {
    // A shot meets the slope squarely at pitch atan(rise) - 90. With rise 1 the east shot gets 45
    // - 90 = -45, while the ground falls away to the west and -45 - 90 = -135 is held at the
    // gimbal's -90. A rise of -1 swaps the two.
    double east_rise;  // ground change per metre eastwards
    double left_pitch;  // west-looking shot
    double right_pitch;  // east-looking shot
    const char* slopes;
  };
  // m3p gimbal: -90 .. 35 degrees.
  const Case cases[] = {
      {0.0, -90.0, -90.0, "slopes 0\xC2\xB0 \xE2\x80\xA6 0\xC2\xB0"},
      {1.0, -90.0, -45.0, "slopes -45\xC2\xB0 \xE2\x80\xA6 45\xC2\xB0"},
      {3.0, -90.0, std::atan(3.0) * kRadToDeg - 90.0, "slopes -72\xC2\xB0 \xE2\x80\xA6 72\xC2\xB0"},
      {-1.0, -45.0, -90.0, "slopes -45\xC2\xB0 \xE2\x80\xA6 45\xC2\xB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.east_rise);
    Plan plan = side_shot_plan(5.0);  // sampled at 10 m
    FakeGround ground;
    ground.height = [&](const LatLon& p) { return 300.0 + c.east_rise * east_m(p); };
    ASSERT_TRUE(apply_terrain_following(plan, ground.source()));

    // Calls: the heights, then the shots' own points followed by their sample points.
    ASSERT_EQ(ground.calls.size(), 2u);
    // Two shots make four points: both standing points first, then the two samples in shot order,
    // so index 2 is the west sample and index 3 the east one.
    const auto& asked = ground.calls[1];
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_NEAR(east_m(asked[2]), -10.0, 1e-6);
    EXPECT_NEAR(east_m(asked[3]), 10.0, 1e-6);
    EXPECT_NEAR(north_m(asked[3]), 50.0, 1e-6);

    std::size_t stops = 0, copies = 0, poses = 0;
    for (const Mission& m : plan.missions) {
      for (const Waypoint& w : m.waypoints) {
        if (!w.side) continue;
        // A waypoint's side data is either the stop itself or one of the shots expanded from it.
        // Both kinds must carry the same pair of pitches.
        const SideStop* data = w.side->side_stop ? &*w.side->side_stop
                               : w.side->side_shot ? &*w.side->side_shot
                                                   : nullptr;
        if (data == nullptr) continue;
        (w.side->side_stop ? stops : copies)++;
        ASSERT_TRUE(data->left_pitch && data->right_pitch);
        EXPECT_NEAR(*data->left_pitch, c.left_pitch, 1e-9);
        EXPECT_NEAR(*data->right_pitch, c.right_pitch, 1e-9);
      }
      for (const PhotoPose& pose : m.poses) {
        // The side yaws are the literals -90 and 90 from the plan, so an exact comparison picks
        // them out. Every other pose must still look straight down.
        if (pose.yaw == -90.0 || pose.yaw == 90.0) {
          ++poses;
          EXPECT_NEAR(pose.pitch, pose.yaw < 0 ? c.left_pitch : c.right_pitch, 1e-9);
        } else {
          EXPECT_EQ(pose.pitch, -90.0);
        }
      }
    }
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(copies, 2u);
    EXPECT_EQ(poses, 2u);
    EXPECT_TRUE(has_warning(plan, std::string("Side shots follow the terrain slope (sampled 10 m to each "
                                              "side; ") + c.slopes +
                                      "). DEMs ignore buildings and cliffs' fine shape."))
        << plan.warnings.back();
  }
}

// Checks on a real planner result that each stop, its expanded copies and its photo poses agree on
// one pitch per shot. The stops are collected first, then the poses are looked up by place and
// direction.
TEST(TerrainSideSlope, PlannedAreaMapCopiesAndPosesFollowTheirStop) {
  const std::vector<LatLon> outline = {
      {46.5000, 7.4000}, {46.5000, 7.4040}, {46.5020, 7.4040}, {46.5020, 7.4000}};
  Params params = default_params();
  params.altitude = 60;
  params.grid_pattern = "single";
  params.side_shots = true;
  params.side_sides = "both";
  params.side_slope = true;
  auto planned = plan_area_grid(outline, params, TakeoffPoint{true, 46.4995, 7.4});
  ASSERT_TRUE(planned) << planned.error();
  Plan plan = std::move(*planned);
  // The ground below changes by up to 60 / 40 = 1.5 m per metre and its slope varies with x, so a
  // pitch taken from a stop at another x would usually show up as a mismatch.
  FakeGround ground;
  // A ridge: every shot sees its own slope.
  ground.height = [](const LatLon& p) { return 500.0 + 60.0 * std::sin(east_m(p) / 40.0); };
  ASSERT_TRUE(apply_terrain_following(plan, ground.source()));

  // Keyed by place to a millimetre and yaw to a tenth of a degree. Rounding keeps noise in the
  // last digits from breaking the lookup between waypoint and pose.
  std::map<std::tuple<double, double, double>, double> pitch_of_shot;
  std::size_t shots = 0, copies = 0;
  for (const Mission& m : plan.missions) {
    // Copies must follow their stop directly. Any waypoint without side data clears the pointer,
    // so a stray copy fails the assertion instead of being compared with an older stop.
    const SideStop* stop = nullptr;
    for (const Waypoint& w : m.waypoints) {
      if (w.side && w.side->side_stop) {
        stop = &*w.side->side_stop;
        for (const SideAim& aim : stop->shots) {
          const auto& pitch = aim.name.starts_with('l') ? stop->left_pitch : stop->right_pitch;
          ASSERT_TRUE(pitch.has_value());
          pitch_of_shot[{round_to_decimals(w.x, 3), round_to_decimals(w.y, 3), round_to_decimals(aim.yaw, 1)}] =
              *pitch;
          ++shots;
        }
      } else if (w.side && w.side->side_shot) {
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(w.side->side_shot->left_pitch, stop->left_pitch);
        EXPECT_EQ(w.side->side_shot->right_pitch, stop->right_pitch);
        ++copies;
      } else {
        stop = nullptr;
      }
    }
  }
  // Without this lower bound the comparisons below would also pass on a plan that had no side
  // shots at all.
  ASSERT_GT(shots, 10u);
  EXPECT_EQ(copies, shots);  // one expanded waypoint per shot
  std::size_t side_poses = 0;
  for (const Mission& m : plan.missions)
    for (const PhotoPose& pose : m.poses) {
      const auto found = pitch_of_shot.find(
          {round_to_decimals(pose.x, 3), round_to_decimals(pose.y, 3), round_to_decimals(pose.yaw, 1)});
      // Poses that match no shot are the ordinary ones and are skipped. The count afterwards makes
      // sure that no side pose was lost this way.
      if (found == pitch_of_shot.end()) continue;
      EXPECT_EQ(pose.pitch, found->second);
      ++side_poses;
    }
  EXPECT_EQ(side_poses, shots);
  ASSERT_EQ(ground.calls.size(), 2u);
  // Each shot asks for two heights: the ground at its own place and the ground at its sample
  // point.
  EXPECT_EQ(ground.calls[1].size(), 2 * shots);
}

// The heights come from the first request and the pitches from the second. When the second fails,
// the error is returned, but the height shift, its statistics and its warning stay in the plan and
// the pitches remain unset.
TEST(TerrainSideSlope, FailedSlopeRequestKeepsTheHeightShift) {
  Plan plan = side_shot_plan(40.0);
  FakeGround ground;
  ground.fail_at_call = "1";
  const auto result = apply_terrain_following(plan, ground.source());
  ASSERT_FALSE(result);
  EXPECT_NE(plan.stats.find("height_range"), nullptr);
  EXPECT_TRUE(plan.warnings.back().starts_with("Terrain applied (srtm30m)")) << plan.warnings.back();
  const SideStop* stop = nullptr;
  for (const Waypoint& w : plan.missions[0].waypoints)
    if (w.side && w.side->side_stop) stop = &*w.side->side_stop;
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->left_pitch.has_value());
}

TEST(TerrainSideSlope, OnlyWithBothFlagsOnAreaMaps) {
  for (const auto& [shots, slope] : {std::pair{true, false}, std::pair{false, true}}) {
    Plan plan = side_shot_plan(40.0);
    // The flags are changed after the plan was built, so its side shots are still there. With
    // either flag off, the second request must not be made.
    plan.params.side_shots = shots;
    plan.params.side_slope = slope;
    FakeGround ground;
    ASSERT_TRUE(apply_terrain_following(plan, ground.source()));
    EXPECT_EQ(ground.calls.size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Through the fix wrapper, the real elevation client, curl and a stand-in service. The
// process-wide cache is loaded once per process, so this runs in a child of its own.

class ElevationStub {
 public:
  explicit ElevationStub(const std::string& ground)
      : log_(qvtest::temp_dir() + "/requests.log"), server_("elevation_stub.py", {log_, "[]", ground}) {}
  std::string url() const { return "http://127.0.0.1:" + server_.port() + "/v1"; }
  // Counts the line ends in the log. A log that does not exist yet means that no request has
  // arrived.
  std::size_t request_count() const {
    if (!fs::exists(log_)) return 0;
    const std::string text = qvtest::read_file(log_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  // Declared before the server because members are built in this order, and the server's arguments
  // already contain this path.
  std::string log_;
  qvtest::LoopbackServer server_;
};

// A two-line area map at the asked altitude; the fix wrapper re-plans it at lower ones.
std::expected<Plan, std::string> two_line_grid(const Params& params, const MissionGeometry&,
                                               const TakeoffPoint& takeoff) {
  Plan plan = new_plan("grid", params, make_local_origin(kLat0, kLon0), GridFootprint{});
  plan.takeoff_ll = LatLon{takeoff.lat, takeoff.lon};
  PhotoLine line;
  // Three photo points 100 m apart at the asked altitude. On ground rising 0.2 m per metre
  // eastwards, the last one needs 40 m more than the first.
  for (const double x : {0.0, 100.0, 200.0}) {
    Waypoint w = waypoint_at(x, 0, params.altitude);
    w.photo = true;
    line.waypoints.push_back(w);
    line.poses.push_back({x, 0, params.altitude, 90, -90});
  }
  line.length_m = 200;
  std::vector<PhotoLine> lines;
  lines.push_back(std::move(line));
  Plan finished = assemble_plan(std::move(plan), std::move(lines), 5.0, false);
  json_set_key(finished.stats, "altitude_m", JsonValue::num(params.altitude));
  return finished;
}

// Returns 0 on success and otherwise a number naming the failed stage: 2 no plan, 1 a wrong plan,
// 3 unreadable request, 4 no plan from the request, 5 terrain missing or too low. The environment
// is set first, because the process-wide cache is loaded only once.
int run_height_fix_check(const std::string& appdata) {
  ::setenv("APPDATA", appdata.c_str(), 1);
  // The ground climbs 0.2 m per metre eastwards (about 76 km per degree at this latitude),
  // from 368 m at the launch site.
  ElevationStub stub("-113000,0,15320");
  ::setenv("QV_ELEVATION_URL", stub.url().c_str(), 1);
  // At 100 m the point 200 m east would fly 100 + 40 = 140 m above home, over the 120 m limit. The
  // altitude has to come down to about 80 m, which works only if terrain is applied before the
  // limit is checked.
  Params params = default_params();
  params.terrain_follow = true;
  params.altitude = 100;
  params.max_agl = 120;
  params.autofix = "height";
  // Planning is replaced by the small map above, while the terrain step is the one the program
  // uses by default, including its client and cache.
  PlanningSteps steps;
  steps.plan = two_line_grid;
  steps.follow_terrain = default_planning_steps().follow_terrain;
  const auto plan = plan_with_fixes(steps, params, MissionGeometry{}, TakeoffPoint{true, kLat0, kLon0},
                                    true, false);
  if (!plan) return 2;
  const JsonValue* max_h = plan->stats.find("max_home_h");
  const bool fixed = std::any_of(plan->warnings.begin(), plan->warnings.end(), [](const std::string& w) {
    return w.starts_with("FIX active - height limit: flight height 100 \xE2\x86\x92 ");
  });
  const bool followed = plan->stats.find("home_asl") != nullptr;
  const bool cached = fs::exists(fs::path(appdata) / "Vorlund Quorvane" / "elevation_cache.txt");
  // Half a metre of tolerance on the limit. A plan without the statistic counts as a failure.
  const bool within = max_h != nullptr && max_h->number <= 120.5;
  if (!(fixed && followed && cached && within && stub.request_count() >= 1)) return 1;

  // A whole request through the mission-type dispatch: an area map with terrain following.
  const auto request = parse_json(
      R"({"params": {"terrain_follow": true, "altitude": 60, "terrain_dataset": "aster30m"},
          "takeoff": [46.4995, 7.4],
          "polygon": [[46.5, 7.4], [46.5, 7.403], [46.5015, 7.403], [46.5015, 7.4]]})");
  if (!request) return 3;
  const auto area = plan_from_request(*request, true);
  if (!area) return 4;
  const bool applied = std::any_of(area->warnings.begin(), area->warnings.end(), [](const std::string& w) {
    return w.starts_with("Terrain applied (aster30m): the home point is ");
  });
  // The east edge lies about 230 m east of home: its waypoints climb by about 46 m.
  const JsonValue* top = area->stats.find("max_home_h");
  return applied && top != nullptr && top->number > 60 + 40 ? 0 : 5;
}

// The threadsafe style starts the test program anew for the child, so its cache is not yet loaded
// and the environment changes stay out of the other tests.
TEST(TerrainPipeline, FollowsTerrainInTheFixWrapperBeforeTheHeightFix) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string appdata = qvtest::temp_dir();
  EXPECT_EXIT(std::exit(run_height_fix_check(appdata)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
