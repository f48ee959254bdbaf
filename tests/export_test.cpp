#include "export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cam.h"
#include "json.h"
#include "plan.h"
#include "support/support.h"
#include "util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const CameraSpec& main_camera() { return find_camera("hasselblad"); }

std::string answer_text(Plan& plan) {
  std::string out;
  write_plan_json(plan, out);
  return out;
}

JsonValue parsed(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  return value ? std::move(*value) : JsonValue();
}

// An area map drawn by hand: a 200 x 120 m outline flown in two missions of
// two lines each, photos every 20 m at 80 m, nadir.
Plan grid_plan() {
  Params params;
  params.mission_type = "grid";
  GridFootprint footprint;
  footprint.camera = &main_camera();
  footprint.altitude = 80;
  footprint.gsd = 0.0218;
  footprint.footprint_across = 60;
  footprint.footprint_along = 45;
  Plan plan = new_plan("grid", params, make_local_origin(47.3, 8.5), footprint);
  plan.outline = {{0, 0}, {200, 0}, {200, 120}, {0, 120}};
  plan.outline_ll = std::vector<LatLon>{};
  for (const GroundPoint& p : plan.outline) plan.outline_ll->push_back(to_lat_lon(plan_origin(plan), p.x, p.y));
  plan.takeoff = GroundPoint{-10, -5};
  plan.takeoff_ll = to_lat_lon(plan_origin(plan), -10, -5);
  const double line_ys[] = {10, 40, 70, 100};
  for (int m = 0; m < 2; ++m) {
    Mission mission;
    for (int l = 0; l < 2; ++l) {
      const double y = line_ys[2 * m + l];
      const bool east = l % 2 == 0;
      for (int k = 0; k <= 10; ++k) {
        const double x = east ? 20.0 * k : 200.0 - 20.0 * k;
        Waypoint w;
        w.x = x;
        w.y = y;
        w.z = 80;
        w.heading = east ? 90 : -90;
        const LatLon ll = to_lat_lon(plan_origin(plan), x, y);
        w.lat = ll.lat;
        w.lon = ll.lon;
        w.photo = true;
        mission.waypoints.push_back(w);
        mission.poses.push_back({x, y, 80, w.heading, -90});
      }
    }
    mission.time_s = 300 + 60 * m;
    mission.distance_m = 880;
    plan.missions.push_back(std::move(mission));
  }
  plan.stats = JsonValue::object({{"photos", JsonValue::num(44)},
                                  {"missions", JsonValue::num(2)},
                                  {"gsd_cm", JsonValue::num(2.18)},
                                  {"wind_factor", JsonValue::num(1.25)}});
  plan.warnings = {"Wind is strong. \xE2\x9F\xA8" "fix:wind\xE2\x9F\xA9"};
  plan.groups = {{"g1", "Lines 1-2", 2, 22, false}, {"g2", "Lines 3-4", 2, 22, true}};
  plan.camera = JsonValue::object({{"mode", JsonValue::str("S")}});
  return plan;
}

// An orbit-like plan without outline or launch site.
Plan orbit_plan() {
  Params params;
  params.mission_type = "orbit";
  GridFootprint footprint;
  footprint.camera = &main_camera();
  Plan plan = new_plan("orbit", params, make_local_origin(-33.9, 151.2), footprint);
  Mission mission;
  for (int k = 0; k < 6; ++k) {
    const double a = k * 60.0 * kDegToRad;
    Waypoint w;
    w.x = 30 * std::sin(a);
    w.y = 30 * std::cos(a);
    w.z = 25;
    const LatLon ll = to_lat_lon(plan_origin(plan), w.x, w.y);
    w.lat = ll.lat;
    w.lon = ll.lon;
    mission.waypoints.push_back(w);
    mission.poses.push_back({w.x, w.y, w.z, k * 60.0 + 180, -20});
  }
  mission.time_s = 200;
  mission.distance_m = 190;
  mission.trace = FlightTrace{{0, 1, 2}, {0, 3, 6}, {0, 5, 10}, {-20, -20, -20}, {1}, 2.5};
  plan.missions.push_back(std::move(mission));
  plan.poi = JsonValue::object({{"center", JsonValue::list({JsonValue::num(0), JsonValue::num(0)})}});
  plan.poi_ll = LatLon{-33.9, 151.2};
  plan.stats = JsonValue::object({{"photos", JsonValue::num(6)}});
  plan.idle_fixes = {{std::nullopt, "slow"}, {std::string("Roof"), "gimbal"}};
  plan.groups_by = {{"A", {{"a1", "A lines", 1, 3, false}}}, {"B", {}}};
  return plan;
}

// ---------------------------------------------------------------------------
// Photo coverage

TEST(Coverage, CellsAlongTheLongerSideFollowPitchPatternAndPhotoCount) {
  struct Case {
    double pitch;
    const char* pattern;
    int photos;
    std::int64_t cells;
  };
  const Case cases[] = {
      {-90, "single", 999, 150}, {-80, "crosshatch", 10, 150}, {-90, "oblique4", 10, 110},
      {-60, "single", 10, 110},  {-90, "single", 1000, 110},    {-90, "single", 2499, 110},
      {-90, "single", 2500, 80},
  };
  for (const Case& c : cases) {
    Plan plan = grid_plan();
    plan.params.gimbal_pitch = c.pitch;
    plan.params.grid_pattern = c.pattern;
    plan.footprint.footprint_across = 0;
    plan.outline = {{0, 0}, {300, 0}, {300, 300}, {0, 300}};
    plan.missions.resize(1);
    plan.missions[0].poses.assign(static_cast<std::size_t>(c.photos), PhotoPose{150, 150, 80, 0, c.pitch});
    const CoverageGrid grid = count_coverage(plan);
    // A square divides into W cells per side, or one fewer where the quotient
    // falls a hair short.
    EXPECT_GE(grid.nx, c.cells - 1) << c.pattern << " " << c.photos;
    EXPECT_LE(grid.nx, c.cells) << c.pattern << " " << c.photos;
    EXPECT_EQ(grid.ny, grid.nx);
    EXPECT_EQ(grid.counts.size(), static_cast<std::size_t>(grid.nx * grid.ny));
  }
  Plan wide = grid_plan();
  wide.footprint.footprint_across = 0;
  wide.outline = {{0, 0}, {400, 0}, {400, 200}, {0, 200}};
  const CoverageGrid grid = count_coverage(wide);
  EXPECT_EQ(grid.nx, 150);
  EXPECT_EQ(grid.ny, 75);
}

struct OracleCase {
  std::vector<GroundPoint> outline;
  std::vector<PhotoPose> poses;
  double pitch;
  std::string pattern;
};

// A star-shaped outline around (cx, cy): never self-intersecting, so the
// even-odd rule and shapely agree on what is inside.
std::vector<GroundPoint> random_outline(std::mt19937& rng, double cx, double cy) {
  std::uniform_int_distribution<int> corners(3, 12);
  std::uniform_real_distribution<double> radius(40, 250), jitter(0.1, 0.9);
  const int n = corners(rng);
  std::vector<GroundPoint> outline;
  for (int i = 0; i < n; ++i) {
    const double a = (i + jitter(rng)) * 2 * M_PI / n;
    const double r = radius(rng);
    outline.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return outline;
}

TEST(Coverage, AgreesWithShapelyOnRandomOutlinesAndFootprints) {
  std::mt19937 rng(20261214);
  std::vector<Plan> plans;
  JsonValue cases = JsonValue::list();
  for (int round = 0; round < 6; ++round) {
    Plan plan = grid_plan();
    plan.outline = random_outline(rng, 100, 50);
    plan.footprint.footprint_across = std::uniform_real_distribution<double>(0, 120)(rng);
    const bool nadir = round % 2 == 0;
    plan.params.gimbal_pitch = nadir ? -90 : -55;
    plan.params.grid_pattern = round == 4 ? "oblique5" : "single";
    plan.missions.assign(2, Mission{});
    std::uniform_real_distribution<double> px(-200, 400), py(-250, 350), pz(25, 120), yaw(-180, 180),
        pitch(-90, -25);
    const int photos = 30 + 25 * round;
    for (int i = 0; i < photos; ++i) {
      const double p = nadir ? -90 : pitch(rng);
      plan.missions[static_cast<std::size_t>(i % 2)].poses.push_back({px(rng), py(rng), pz(rng), yaw(rng), p});
    }

    JsonValue input = JsonValue::object();
    JsonValue outline = JsonValue::list();
    for (const GroundPoint& p : plan.outline)
      outline.items.push_back(JsonValue::list({JsonValue::num(p.x), JsonValue::num(p.y)}));
    JsonValue footprints = JsonValue::list();
    for (const Mission& m : plan.missions) {
      for (const PhotoPose& pose : m.poses) {
        const Footprint fp =
            camera_footprint_corners(pose.x, pose.y, pose.yaw, pose.z, main_camera(), pose.pitch);
        JsonValue corners = JsonValue::list();
        for (const GroundPoint& c : fp.corners)
          corners.items.push_back(JsonValue::list({JsonValue::num(c.x), JsonValue::num(c.y)}));
        footprints.items.push_back(std::move(corners));
      }
    }
    json_set_key(input, "outline", std::move(outline));
    json_set_key(input, "footprints", std::move(footprints));
    json_set_key(input, "margin", JsonValue::num(0.4 * plan.footprint.footprint_across));
    json_set_key(input, "photos", JsonValue::num(photos));
    json_set_key(input, "pitch", JsonValue::num(plan.params.gimbal_pitch));
    json_set_key(input, "pattern", JsonValue::str(plan.params.grid_pattern));
    json_set_key(input, "origin", JsonValue::list({JsonValue::num(plan.lat0), JsonValue::num(plan.lon0),
                                                   JsonValue::num(plan.cos_lat0)}));
    cases.items.push_back(std::move(input));
    plans.push_back(std::move(plan));
  }
  const qvtest::CommandResult oracle = qvtest::run_oracle("coverage_shapely.py", {}, to_json_compact(cases));
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const JsonValue results = parsed(oracle.out);
  ASSERT_EQ(results.items.size(), plans.size());

  for (std::size_t round = 0; round < plans.size(); ++round) {
    Plan& plan = plans[round];
    const JsonValue& expected = results.items[round];
    const CoverageGrid grid = count_coverage(plan);
    ASSERT_EQ(grid.nx, expected.find("nx")->number) << round;
    ASSERT_EQ(grid.ny, expected.find("ny")->number) << round;
    const JsonValue& counts = *expected.find("counts");
    ASSERT_EQ(grid.counts.size(), counts.items.size());
    std::size_t differing = 0, covered = 0;
    for (std::size_t i = 0; i < grid.counts.size(); ++i) {
      if (grid.counts[i] != counts.items[i].number) ++differing;
      if (grid.counts[i] > 0) ++covered;
    }
    EXPECT_EQ(differing, 0u) << "round " << round;
    EXPECT_GT(covered, grid.counts.size() / 10) << "round " << round;  // the case tests something

    const JsonValue& stats = *expected.find("stats");
    const char* keys[] = {"cov_min", "cov_mean", "cov_ge5", "cov_ge9"};
    for (std::size_t k = 0; k < 4; ++k) {
      ASSERT_NE(plan.stats.find(keys[k]), nullptr);
      EXPECT_DOUBLE_EQ(plan.stats.find(keys[k])->number, stats.items[k].number) << keys[k] << " round " << round;
    }
    const JsonValue& bounds = *expected.find("bounds");
    EXPECT_DOUBLE_EQ(grid.south_west.lat, bounds.items[0].items[0].number);
    EXPECT_DOUBLE_EQ(grid.south_west.lon, bounds.items[0].items[1].number);
    EXPECT_DOUBLE_EQ(grid.north_east.lat, bounds.items[1].items[0].number);
    EXPECT_DOUBLE_EQ(grid.north_east.lon, bounds.items[1].items[1].number);
  }
}

TEST(Coverage, CellCentreOnAFootprintCornerIsCounted) {
  Plan plan = grid_plan();
  plan.footprint.footprint_across = 0;  // cells of exactly 1 m from (0, 150)
  plan.outline = {{0, 0}, {150, 0}, {150, 150}, {0, 150}};
  // Put the near-left (south-west) corner of a nadir photo exactly on the
  // centre (40.5, 89.5) of row 60, column 40.
  const double cx = 40.5, cy = 89.5;
  Footprint fp = camera_footprint_corners(0, 0, 0, 20, main_camera(), -90);
  double x = cx - fp.corners[3].x, y = cy - fp.corners[3].y;
  for (int step = 0; step < 64; ++step) {
    fp = camera_footprint_corners(x, y, 0, 20, main_camera(), -90);
    if (fp.corners[3].x == cx && fp.corners[3].y == cy) break;
    if (fp.corners[3].x != cx) x = std::nextafter(x, fp.corners[3].x < cx ? 1e9 : -1e9);
    if (fp.corners[3].y != cy) y = std::nextafter(y, fp.corners[3].y < cy ? 1e9 : -1e9);
  }
  ASSERT_EQ(fp.corners[3].x, cx);
  ASSERT_EQ(fp.corners[3].y, cy);
  plan.missions.assign(1, Mission{});
  plan.missions[0].poses = {{x, y, 20, 0, -90}};
  const CoverageGrid grid = count_coverage(plan);
  ASSERT_EQ(grid.nx, 150);
  auto at = [&](int row, int col) { return grid.counts[static_cast<std::size_t>(row * 150 + col)]; };
  EXPECT_EQ(at(60, 40), 1u);
  EXPECT_EQ(at(59, 41), 1u);  // inside
  EXPECT_EQ(at(60, 39), 0u);  // west of the corner
  EXPECT_EQ(at(61, 40), 0u);  // south of it
}

// 2500 copies of one nadir photo over an 80 x 25 m strip (80 cells of 1 m
// across, 25 rows) whose footprint ends at x = right_edge.
Plan strip_plan(double right_edge) {
  Plan plan = grid_plan();
  plan.footprint.footprint_across = 0;
  plan.outline = {{0, 0}, {80, 0}, {80, 25}, {0, 25}};
  const Footprint fp = camera_footprint_corners(0, 12.5, 0, 100, main_camera(), -90);
  double max_x = fp.corners[0].x;
  for (const GroundPoint& c : fp.corners) max_x = std::max(max_x, c.x);
  plan.missions.assign(1, Mission{});
  plan.missions[0].poses.assign(2500, PhotoPose{right_edge - max_x, 12.5, 100, 0, -90});
  return plan;
}

TEST(Coverage, WarnsBelowNinetyFivePercentSeenByFiveImages) {
  Plan exactly = strip_plan(76.0);  // 76 of 80 columns
  count_coverage(exactly);
  EXPECT_EQ(exactly.stats.find("cov_ge5")->number, 95.0);
  EXPECT_EQ(exactly.stats.find("cov_min")->number, 0.0);
  EXPECT_EQ(exactly.warnings.size(), 1u);  // only the plan's own

  Plan short_of = strip_plan(75.0);  // 75 of 80
  count_coverage(short_of);
  EXPECT_EQ(short_of.stats.find("cov_ge5")->number, 93.75);
  EXPECT_EQ(short_of.stats.find("cov_ge9")->number, 93.75);
  EXPECT_DOUBLE_EQ(short_of.stats.find("cov_mean")->number, 2500 * 0.9375);
  EXPECT_EQ(short_of.warnings.back(),
            "Only 94 % of the area is seen by \u22655 images - raise overlap or extend lines.");

  for (const bool zones : {true, false}) {
    Plan quiet = strip_plan(75.0);
    quiet.params.zones_only = zones;
    quiet.params.resume_on = !zones;
    count_coverage(quiet);
    EXPECT_EQ(quiet.warnings.size(), 1u);
    EXPECT_EQ(quiet.stats.find("cov_ge5")->number, 93.75);
  }
}

TEST(Coverage, NoPhotosGiveZerosAndTheWarningOnce) {
  Plan plan = grid_plan();
  for (Mission& m : plan.missions) m.poses.clear();
  plan.stats = JsonValue::object({{"photos", JsonValue::num(0)}, {"cov_mean", JsonValue::num(7)}});
  const JsonValue heat = compute_coverage(plan);
  // Existing keys are replaced in place, new ones appended in order.
  ASSERT_EQ(plan.stats.entries.size(), 5u);
  EXPECT_EQ(plan.stats.entries[1].first, "cov_mean");
  EXPECT_EQ(plan.stats.entries[2].first, "cov_min");
  EXPECT_EQ(plan.stats.entries[3].first, "cov_ge5");
  EXPECT_EQ(plan.stats.entries[4].first, "cov_ge9");
  for (const auto& [key, value] : plan.stats.entries) {
    if (key != "photos") {
      EXPECT_EQ(value.number, 0.0) << key;
    }
  }
  const std::string warning = "Only 0 % of the area is seen by \u22655 images - raise overlap or extend lines.";
  EXPECT_EQ(plan.warnings.back(), warning);
  // The answer and the export both run it on one plan: one warning.
  compute_coverage(plan);
  EXPECT_EQ(std::count(plan.warnings.begin(), plan.warnings.end(), warning), 1);
  EXPECT_EQ(plan.warnings.size(), 2u);

  const std::string text = to_json_compact(heat);
  EXPECT_TRUE(text.starts_with("{\"bounds\":[["));
  EXPECT_THAT(text, HasSubstr("],\"nx\":"));
  const JsonValue& counts = *heat.find("counts");
  EXPECT_EQ(counts.items.size(), static_cast<std::size_t>(heat.find("nx")->number * heat.find("ny")->number));
  EXPECT_TRUE(std::all_of(counts.items.begin(), counts.items.end(), [](const JsonValue& c) { return c.number == 0; }));
}

TEST(Coverage, EmptyOutlineWritesZerosWithoutWarning) {
  Plan plan = grid_plan();
  plan.outline.clear();
  const CoverageGrid grid = count_coverage(plan);
  EXPECT_EQ(grid.nx, 0);
  EXPECT_TRUE(grid.counts.empty());
  EXPECT_EQ(plan.warnings.size(), 1u);
  EXPECT_EQ(plan.stats.find("cov_ge5")->number, 0.0);
}

// ---------------------------------------------------------------------------
// Processing options

std::vector<std::string> option_keys(const JsonValue& preset) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : preset.entries) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kNadirKeys = {"feature-quality", "pc-quality", "orthophoto-resolution", "dsm",
                                             "dem-resolution"};
const std::vector<std::string> kObliqueKeys = {"feature-quality", "pc-quality", "orthophoto-resolution",
                                               "dsm",           "dem-resolution", "mesh-size",
                                               "mesh-octree-depth", "use-3dmesh", "auto-boundary"};
const std::vector<std::string> kOtherKeys = {"feature-quality", "pc-quality", "mesh-size", "mesh-octree-depth",
                                             "use-3dmesh",      "auto-boundary", "skip-orthophoto"};

TEST(ProcessingOptions, KeysFollowTheKindOfPlan) {
  struct Case {
    const char* type;
    double pitch;
    const char* pattern;
    const std::vector<std::string>* keys;
  };
  const Case cases[] = {
      {"grid", -90, "single", &kNadirKeys},   {"grid", -80, "crosshatch", &kNadirKeys},
      {"grid", -60, "single", &kObliqueKeys}, {"grid", -90, "oblique4", &kObliqueKeys},
      {"orbit", -90, "single", &kOtherKeys},  {"facade", -90, "single", &kOtherKeys},
      {"pano", -90, "single", &kOtherKeys},   {"footprint", -90, "single", &kOtherKeys},
      {"video", -90, "single", &kOtherKeys},
  };
  for (const Case& c : cases) {
    Plan plan = grid_plan();
    plan.mission_type = c.type;
    plan.params.gimbal_pitch = c.pitch;
    plan.params.grid_pattern = c.pattern;
    const JsonValue options = build_processing_options(plan);
    ASSERT_THAT(option_keys(options), ElementsAre("fast", "balanced", "high"));
    for (const auto& [name, preset] : options.entries) EXPECT_EQ(option_keys(preset), *c.keys) << c.type << " " << name;
  }
}

TEST(ProcessingOptions, ValuesOfThePresets) {
  Plan plan = grid_plan();
  plan.params.gimbal_pitch = -60;
  plan.stats = JsonValue::object({{"gsd_cm", JsonValue::num(2.3456)}});
  EXPECT_EQ(to_json_compact(build_processing_options(plan)),
            "{\"fast\":{\"feature-quality\":\"medium\",\"pc-quality\":\"medium\",\"orthophoto-resolution\":2.35,"
            "\"dsm\":true,\"dem-resolution\":4.69,\"mesh-size\":200000,\"mesh-octree-depth\":11,\"use-3dmesh\":true,"
            "\"auto-boundary\":true},"
            "\"balanced\":{\"feature-quality\":\"high\",\"pc-quality\":\"medium\",\"orthophoto-resolution\":2.35,"
            "\"dsm\":true,\"dem-resolution\":4.69,\"mesh-size\":300000,\"mesh-octree-depth\":12,\"use-3dmesh\":true,"
            "\"auto-boundary\":true},"
            "\"high\":{\"feature-quality\":\"high\",\"pc-quality\":\"high\",\"orthophoto-resolution\":2.35,"
            "\"dsm\":true,\"dem-resolution\":4.69,\"mesh-size\":600000,\"mesh-octree-depth\":13,\"use-3dmesh\":true,"
            "\"auto-boundary\":true}}");

  struct Case {
    JsonValue gsd;  // null: no key
    double ortho;
    double dem;
  };
  const Case cases[] = {{JsonValue::num(0.3), 0.3, 1}, {JsonValue::null(), 0, 1}, {JsonValue::boolean(true), 1, 2},
                        {JsonValue::str("2"), 0, 1}};
  for (const Case& c : cases) {
    Plan nadir = grid_plan();
    nadir.stats = JsonValue::object();
    if (!c.gsd.is_null()) json_set_key(nadir.stats, "gsd_cm", clone_json_value(c.gsd));
    const JsonValue options = build_processing_options(nadir);
    for (const auto& [name, preset] : options.entries) {
      EXPECT_EQ(preset.find("orthophoto-resolution")->number, c.ortho) << to_json_compact(c.gsd);
      EXPECT_EQ(preset.find("dem-resolution")->number, c.dem) << to_json_compact(c.gsd);
    }
  }
}

TEST(ProcessingOptions, ChainsBorrowFromTheirFirstAreaMap) {
  Plan first = grid_plan();
  first.stats = JsonValue::object({{"gsd_cm", JsonValue::num(1.5)}});
  Plan second = grid_plan();
  second.stats = JsonValue::object({{"gsd_cm", JsonValue::num(4)}});
  Plan facade = orbit_plan();
  facade.mission_type = "facade";

  Plan chain = orbit_plan();
  chain.mission_type = "chain";
  chain.plans.push_back(clone_plan(facade));
  chain.plans.push_back(clone_plan(first));
  chain.plans.push_back(clone_plan(second));
  JsonValue options = build_processing_options(chain);
  const std::vector<std::string> seven = {"feature-quality", "pc-quality", "orthophoto-resolution", "dsm",
                                          "dem-resolution", "use-3dmesh", "auto-boundary"};
  for (const auto& [name, preset] : options.entries) {
    EXPECT_EQ(option_keys(preset), seven) << name;
    EXPECT_EQ(preset.find("orthophoto-resolution")->number, 1.5);
  }

  chain.plans.erase(chain.plans.begin());  // two nadir area maps
  options = build_processing_options(chain);
  for (const auto& [name, preset] : options.entries) EXPECT_EQ(option_keys(preset), kNadirKeys) << name;

  chain.plans = {};
  chain.plans.push_back(clone_plan(facade));
  chain.plans.push_back(orbit_plan());
  options = build_processing_options(chain);
  for (const auto& [name, preset] : options.entries) EXPECT_EQ(option_keys(preset), kOtherKeys) << name;

  // Nothing to borrow from: the options of any plan that is not an area map.
  chain.plans.clear();
  options = build_processing_options(chain);
  ASSERT_THAT(option_keys(options), ElementsAre("fast", "balanced", "high"));
  for (const auto& [name, preset] : options.entries) EXPECT_EQ(option_keys(preset), kOtherKeys) << name;
}

// ---------------------------------------------------------------------------
// Plan answer

std::vector<std::string> oracle_lines(const std::string& answer) {
  const qvtest::CommandResult r = qvtest::run_oracle("answer_keys.py", {}, answer);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

const char* const kTopKeys =
    "top: type,stats,warnings,missions,coverage,scene,resume,camera,video,takeoff_assumed,groups,groups_by,"
    "autofix_idle,takeoff_ll,odm_options";
const char* const kMissionKeys =
    "mission: num,names,path,photos,footprints,time_min,distance_km,waypoints,battery_pct,path3d,photos3d,sim";

TEST(PlanAnswer, PythonReadsTheKeysInOrderForAnAreaMap) {
  Plan plan = grid_plan();
  plan.missions[1].trace = FlightTrace{{0, 0.5}, {0, 2}, {90, 90}, {-90, -90}, {0.5}, 1};
  plan.stats.entries.emplace_back("odd", JsonValue::num(std::nan("")));  // must reach Python as null
  EXPECT_THAT(oracle_lines(answer_text(plan)),
              ElementsAre(kTopKeys, "scene: type,takeoff,polygon,poi,facade", kMissionKeys, "sim: t,s,hd,pt,ph,T",
                          "coverage: bounds,nx,ny,counts", "group: id,label,rev,lines,photos", "groups_by: ",
                          "missing idle", "odm: fast,balanced,high",
                          "preset: feature-quality,pc-quality,orthophoto-resolution,dsm,dem-resolution"));
}

TEST(PlanAnswer, PythonReadsTheKeysInOrderForAnOrbit) {
  Plan plan = orbit_plan();
  EXPECT_THAT(oracle_lines(answer_text(plan)),
              ElementsAre(kTopKeys, "scene: type,takeoff,polygon,poi,facade", kMissionKeys, "sim: t,s,hd,pt,ph,T",
                          "missing coverage", "missing group", "groups_by: A,B", "idle: name,code",
                          "odm: fast,balanced,high",
                          "preset: feature-quality,pc-quality,mesh-size,mesh-octree-depth,use-3dmesh,auto-boundary,"
                          "skip-orthophoto"));
}

TEST(PlanAnswer, TreeAndTextAgree) {
  for (Plan plan : {grid_plan(), orbit_plan()}) {
    Plan copy = clone_plan(plan);
    EXPECT_EQ(to_json_compact(plan_to_json(plan)), answer_text(copy)) << plan.mission_type;
  }
}

TEST(PlanAnswer, AreaMapCarriesCoverageAndOneFootprintPerPhoto) {
  Plan plan = grid_plan();
  plan.missions[1].poses.clear();  // the north half unseen: the coverage warning
  const JsonValue answer = plan_to_json(plan);
  EXPECT_EQ(answer.find("type")->text, "grid");
  const JsonValue& stats = *answer.find("stats");
  EXPECT_THAT(option_keys(stats), ElementsAre("photos", "missions", "gsd_cm", "wind_factor", "cov_min", "cov_mean",
                                              "cov_ge5", "cov_ge9"));
  const JsonValue& warnings = *answer.find("warnings");
  ASSERT_EQ(warnings.items.size(), 2u);
  EXPECT_EQ(warnings.items[0].text, plan.warnings[0]);  // markers stay
  EXPECT_TRUE(warnings.items[1].text.starts_with("Only "));
  EXPECT_TRUE(answer.find("coverage")->is_object());

  const JsonValue& mission = answer.find("missions")->items[0];
  const JsonValue& footprints = *mission.find("footprints");
  ASSERT_EQ(footprints.items.size(), 22u);
  const PhotoPose& pose = plan.missions[0].poses[3];
  EXPECT_EQ(to_json_compact(footprints.items[3]),
            to_json_compact(build_footprint_polygon(pose.x, pose.y, pose.yaw, pose.z, pose.pitch, plan_origin(plan),
                                                    main_camera())));
  const Footprint fp = camera_footprint_corners(pose.x, pose.y, pose.yaw, pose.z, main_camera(), pose.pitch);
  for (std::size_t k = 0; k < 4; ++k) {
    const LatLon ll = to_lat_lon(plan_origin(plan), fp.corners[k].x, fp.corners[k].y);
    EXPECT_EQ(footprints.items[3].items[k].items[0].number, round_to_decimals(ll.lat, 7));
    EXPECT_EQ(footprints.items[3].items[k].items[1].number, round_to_decimals(ll.lon, 7));
  }
  EXPECT_TRUE(mission.find("num")->is_null());
  EXPECT_TRUE(mission.find("names")->is_null());
  EXPECT_TRUE(mission.find("sim")->is_null());
  EXPECT_EQ(mission.find("waypoints")->number, 22);
  EXPECT_EQ(mission.find("time_min")->number, 5);
  EXPECT_EQ(mission.find("distance_km")->number, 0.88);
  EXPECT_EQ(to_json_compact(mission.find("path3d")->items[1]), "[20,10,80]");
  EXPECT_EQ(to_json_compact(mission.find("photos3d")->items[11]), "[200,40,80,-90,-90]");
  // Path points go out unrounded.
  EXPECT_EQ(mission.find("path")->items[5].items[0].number, plan.missions[0].waypoints[5].lat);

  const JsonValue& scene = *answer.find("scene");
  EXPECT_EQ(to_json_compact(*scene.find("takeoff")), "[-10,-5]");
  EXPECT_EQ(to_json_compact(*scene.find("polygon")), "[[0,0],[200,0],[200,120],[0,120]]");
  EXPECT_EQ(answer.find("takeoff_ll")->items[0].number, plan.takeoff_ll->lat);
  EXPECT_EQ(to_json_compact(*answer.find("groups")),
            "[{\"id\":\"g1\",\"label\":\"Lines 1-2\",\"rev\":false,\"lines\":2,\"photos\":22},"
            "{\"id\":\"g2\",\"label\":\"Lines 3-4\",\"rev\":true,\"lines\":2,\"photos\":22}]");
  EXPECT_EQ(to_json_compact(*answer.find("camera")), "{\"mode\":\"S\"}");
  EXPECT_TRUE(answer.find("resume")->is_null());
  EXPECT_TRUE(answer.find("video")->is_null());
}

TEST(PlanAnswer, FootprintsFollowThePerPhotoCameras) {
  Plan orbit = orbit_plan();
  JsonValue answer = plan_to_json(orbit);
  EXPECT_TRUE(answer.find("coverage")->is_null());
  EXPECT_EQ(to_json_compact(*answer.find("missions")->items[0].find("footprints")), "[]");

  const CameraSpec* cam = &main_camera();
  const CameraSpec* tele = &find_camera("tele70");
  orbit.missions[0].photo_cameras = std::vector<const CameraSpec*>{cam, tele, nullptr, cam, cam, cam};
  answer = plan_to_json(orbit);
  const JsonValue& footprints = *answer.find("missions")->items[0].find("footprints");
  ASSERT_EQ(footprints.items.size(), 6u);
  EXPECT_TRUE(footprints.items[2].is_null());
  const PhotoPose& second = orbit.missions[0].poses[1];
  EXPECT_EQ(to_json_compact(footprints.items[1]),
            to_json_compact(build_footprint_polygon(second.x, second.y, second.yaw, second.z, second.pitch,
                                                    plan_origin(orbit), *tele)));

  // A list shorter than the photos: the photos it misses get null.
  orbit.missions[0].photo_cameras->resize(4);
  answer = plan_to_json(orbit);
  const JsonValue& shorter = *answer.find("missions")->items[0].find("footprints");
  ASSERT_EQ(shorter.items.size(), 6u);
  EXPECT_TRUE(shorter.items[3].is_list());
  EXPECT_TRUE(shorter.items[4].is_null());
  EXPECT_TRUE(shorter.items[5].is_null());
}

TEST(PlanAnswer, EquatorPhotoAndRounding) {
  Params params;
  GridFootprint footprint;
  footprint.camera = &main_camera();
  Plan plan = new_plan("pano", params, make_local_origin(0, 0), footprint);
  Mission mission;
  mission.poses = {{10, 0, 12.345678, 33.33, -12.25}};
  plan.missions.push_back(std::move(mission));
  const std::string text = answer_text(plan);
  EXPECT_THAT(text, HasSubstr("\"photos\":[[0,0.0000898]]"));
  EXPECT_THAT(text, HasSubstr("\"photos3d\":[[10,0,12.35,33.3,-12.2]]"));  // -12.25 ties to even
  EXPECT_THAT(text, HasSubstr("\"scene\":{\"type\":\"pano\",\"takeoff\":null,\"polygon\":null,\"poi\":null,"
                              "\"facade\":null}"));
  EXPECT_THAT(text, HasSubstr("\"takeoff_assumed\":false,\"groups\":[],\"groups_by\":{},\"autofix_idle\":[],"
                              "\"takeoff_ll\":null,\"odm_options\":{"));
}

TEST(PlanAnswer, BatteryShareReadsTheWindFactor) {
  struct Case {
    JsonValue wind;  // null: no key
    double battery_minutes;
    const char* pct;
  };
  const Case cases[] = {
      {JsonValue::null(), 20, "\"battery_pct\":25,"},      {JsonValue::num(1.25), 20, "\"battery_pct\":31.25,"},
      {JsonValue::boolean(false), 20, "\"battery_pct\":0,"}, {JsonValue::boolean(true), 20, "\"battery_pct\":25,"},
      {JsonValue::str("2"), 20, "\"battery_pct\":25,"},    {JsonValue::null(), 0, "\"battery_pct\":null,"},
  };
  for (const Case& c : cases) {
    Plan plan = orbit_plan();
    plan.missions[0].time_s = 300;
    plan.params.battery_minutes = c.battery_minutes;
    if (!c.wind.is_null()) json_set_key(plan.stats, "wind_factor", clone_json_value(c.wind));
    EXPECT_THAT(answer_text(plan), HasSubstr(c.pct)) << to_json_compact(c.wind);
  }
}

TEST(PlanAnswer, MissionNumbersNamesGroupsAndIdleFixes) {
  Plan plan = orbit_plan();
  plan.missions.push_back(clone_mission(plan.missions[0]));
  plan.missions[1].former_number = 3;
  plan.missions[1].names = std::vector<std::string>{"Roof", "Wall \"N\""};
  plan.groups_by = {{"A", {{"a1", "first", 1, 1, false}}},
                    {"B", {}},
                    {"A", {{"a2", "second", 2, 5, true}}}};
  plan.resume = JsonValue::object({{"mission", JsonValue::num(2)}});
  plan.video = JsonValue::object({{"frames", JsonValue::list()}});
  plan.takeoff_assumed = true;
  const JsonValue answer = plan_to_json(plan);
  const JsonValue& missions = *answer.find("missions");
  EXPECT_TRUE(missions.items[0].find("num")->is_null());
  EXPECT_EQ(missions.items[1].find("num")->number, 3);
  EXPECT_EQ(to_json_compact(*missions.items[1].find("names")), "[\"Roof\",\"Wall \\\"N\\\"\"]");
  EXPECT_EQ(to_json_compact(*answer.find("groups_by")),
            "{\"A\":[{\"id\":\"a2\",\"label\":\"second\",\"rev\":true,\"lines\":2,\"photos\":5}],\"B\":[]}");
  EXPECT_EQ(to_json_compact(*answer.find("autofix_idle")),
            "[{\"name\":null,\"code\":\"slow\"},{\"name\":\"Roof\",\"code\":\"gimbal\"}]");
  EXPECT_EQ(to_json_compact(*answer.find("resume")), "{\"mission\":2}");
  EXPECT_EQ(to_json_compact(*answer.find("video")), "{\"frames\":[]}");
  EXPECT_TRUE(answer.find("takeoff_assumed")->flag);
  EXPECT_EQ(to_json_compact(*missions.items[0].find("sim")),
            "{\"t\":[0,1,2],\"s\":[0,3,6],\"hd\":[0,5,10],\"pt\":[-20,-20,-20],\"ph\":[1],\"T\":2.5}");
  EXPECT_TRUE(answer.find("scene")->find("poi")->is_object());
}

TEST(PlanAnswer, NoMissionsStillAnswersEveryKey) {
  Plan plan = grid_plan();
  plan.missions.clear();
  const JsonValue answer = plan_to_json(plan);
  EXPECT_EQ(answer.entries.size(), 15u);
  EXPECT_EQ(to_json_compact(*answer.find("missions")), "[]");
  EXPECT_TRUE(answer.find("coverage")->is_object());
}

}  // namespace
