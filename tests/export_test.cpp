/*
 * Checks what a finished flight plan is turned into: the photo coverage grid, the processing
 * presets, the JSON answer, the text summary, and the zip bundle with its KML overview. Plans are
 * built by hand with known numbers, and the results are compared with literals, with a second
 * route through the same code, or with Python scripts and command line tools run as separate
 * processes. Counting coverage writes figures and sometimes a warning back into the plan, so tests
 * that compare two writers clone the plan first. Key order and rounding are checked as strictly as
 * the values.
 */
#include "export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cam.h"
#include "json.h"
#include "out.h"
#include "plan.h"
#include "support/support.h"
#include "util.h"
#include "zip.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The plans store the address of this camera in their footprint, so find_camera has to return a
// reference to something that outlives them.
const CameraSpec& main_camera() { return find_camera("hasselblad"); }

// The plan is taken by non-const reference because writing the answer of an area map also counts
// its coverage, which changes stats and warnings. Call it on a clone when the plan is still needed
// as it was.
std::string answer_text(Plan& plan) {
  std::string out;
  write_plan_json(plan, out);
  return out;
}

// A parse error is reported as a non-fatal failure and gives a default value, since a function
// that returns a value cannot use the ASSERT macros. Callers therefore check the size or type of
// the result before they index into it.
JsonValue parsed(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  return value ? std::move(*value) : JsonValue();
}

// An area map drawn by hand: a 200 x 120 m outline flown in two missions of
// two lines each, photos every 20 m at 80 m, nadir.
Plan grid_plan() {
  // The numbers fit together by hand: 11 photos per line, two lines per mission and two missions
  // give 22 photos per mission and 44 in all. Many tests below rely on these counts and on the
  // order of the points, so changing the plan means changing their literals too.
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
  // The optional has to hold a vector before the loop can push into it; it starts out without one.
  plan.outline_ll = std::vector<LatLon>{};
  for (const GroundPoint& p : plan.outline) plan.outline_ll->push_back(to_lat_lon(plan_origin(plan), p.x, p.y));
  plan.takeoff = GroundPoint{-10, -5};
  plan.takeoff_ll = to_lat_lon(plan_origin(plan), -10, -5);
  // The index 2 * m + l deals these out in order: mission 0 flies y = 10 and 40, mission 1 flies y
  // = 70 and 100. Mission 1 is thus the north half, which one test empties to leave that part
  // unseen.
  const double line_ys[] = {10, 40, 70, 100};
  for (int m = 0; m < 2; ++m) {
    Mission mission;
    for (int l = 0; l < 2; ++l) {
      const double y = line_ys[2 * m + l];
      // Lines alternate in direction as in a real back-and-forth survey. The first runs x = 0 to
      // 200 at heading 90, the second 200 to 0 at -90, so point 11 of a mission is the start of
      // the way back, at x = 200.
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
        // A pose is x, y, z, yaw, pitch, with -90 looking straight down. camera_footprint_corners
        // takes yaw before z, so the fields cannot be passed on in the order they are stored.
        mission.poses.push_back({x, y, 80, w.heading, -90});
      }
    }
    // Chosen to give round figures in the answer: 300 s becomes 5 minutes and 880 m becomes 0.88
    // km for the first mission.
    mission.time_s = 300 + 60 * m;
    mission.distance_m = 880;
    plan.missions.push_back(std::move(mission));
  }
  plan.stats = JsonValue::object({{"photos", JsonValue::num(44)},
                                  {"missions", JsonValue::num(2)},
                                  {"gsd_cm", JsonValue::num(2.18)},
                                  {"wind_factor", JsonValue::num(1.25)}});
  // The literal is split before "fix" because a hex escape takes as many hex digits as follow, and
  // the f would be read as part of \xA8. The bracketed marker has to survive in the JSON answer
  // but must not appear in the summary text.
  plan.warnings = {"Wind is strong. \xE2\x9F\xA8" "fix:wind\xE2\x9F\xA9"};
  // The order here is id, label, lines, photos, reversed flag. The answer writes the flag before
  // the two counts, so the tests would notice values that were swapped on the way.
  plan.groups = {{"g1", "Lines 1-2", 2, 22, false}, {"g2", "Lines 3-4", 2, 22, true}};
  plan.camera = JsonValue::object({{"mode", JsonValue::str("S")}});
  return plan;
}

// An orbit-like plan without outline or launch site.
Plan orbit_plan() {
  Params params;
  params.mission_type = "orbit";
  GridFootprint footprint;
  // Only the camera is set; the sizes keep their defaults, as this type of plan has no ground
  // footprint or spacing of its own.
  footprint.camera = &main_camera();
  Plan plan = new_plan("orbit", params, make_local_origin(-33.9, 151.2), footprint);
  Mission mission;
  for (int k = 0; k < 6; ++k) {
    // The angle runs clockwise from north, hence sine for x and cosine for y: k = 0 is at (0, 30)
    // and k = 1 at about (26, 15). The photo yaw adds 180 to look back at the centre. It is not
    // wrapped, so k = 5 gives 480.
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
  // The six values appear in the answer under "sim" in this same order.
  mission.trace = FlightTrace{{0, 1, 2}, {0, 3, 6}, {0, 5, 10}, {-20, -20, -20}, {1}, 2.5};
  plan.missions.push_back(std::move(mission));
  plan.poi = JsonValue::object({{"center", JsonValue::list({JsonValue::num(0), JsonValue::num(0)})}});
  plan.poi_ll = LatLon{-33.9, 151.2};
  plan.stats = JsonValue::object({{"photos", JsonValue::num(6)}});
  // A fix without a name must come out with a JSON null as its name, not an empty text or a
  // left-out key.
  plan.idle_fixes = {{std::nullopt, "slow"}, {std::string("Roof"), "gimbal"}};
  // "B" has no groups on purpose: the key has to stay in the answer with an empty list.
  plan.groups_by = {{"A", {{"a1", "A lines", 1, 3, false}}}, {"B", {}}};
  return plan;
}

// ---------------------------------------------------------------------------
// Photo coverage

TEST(Coverage, CellsAlongTheLongerSideFollowPitchPatternAndPhotoCount) {
  // The cases sit on both sides of each threshold. Near-nadir plans get 150 cells up to 999
  // photos, 110 from 1000 to 2499 and 80 from 2500. A tilted camera or an oblique pattern gives
  // 110 even with few photos, while -80 degrees with a crosshatch still counts as nadir.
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
    // The grid extends past the outline by 0.4 times this width. Zero removes that margin, so the
    // cells divide the outline alone: 300 m over 150 cells is 2 m per cell.
    plan.footprint.footprint_across = 0;
    plan.outline = {{0, 0}, {300, 0}, {300, 300}, {0, 300}};
    // The second mission has to go, because its 22 photos would count too and would push the 999
    // case over the limit of 1000.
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
  // The cell count belongs to the longer side and the shorter one follows from the square cells:
  // 400 m / 150 is about 2.67 m, and 200 m / 2.67 m gives 75 rows.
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
    // Each corner stays within its own slice of the circle, so the angles only grow and no two
    // edges cross. With four corners, corner 1 falls between 1.1 and 1.9 quarter turns, that is 99
    // to 171 degrees.
    const double a = (i + jitter(rng)) * 2 * M_PI / n;
    const double r = radius(rng);
    outline.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return outline;
}

// All six plans are prepared first and sent to the Python script in one batch, then each plan is
// counted here and compared cell by cell. The plans are kept in the order of the batch, because
// results are matched by position.
TEST(Coverage, AgreesWithShapelyOnRandomOutlinesAndFootprints) {
  // A fixed seed repeats the same plans on each run. Another standard library may draw other
  // numbers from it, but the script receives the drawn values themselves, so the comparison still
  // holds.
  std::mt19937 rng(20261214);
  std::vector<Plan> plans;
  JsonValue cases = JsonValue::list();
  for (int round = 0; round < 6; ++round) {
    Plan plan = grid_plan();
    plan.outline = random_outline(rng, 100, 50);
    plan.footprint.footprint_across = std::uniform_real_distribution<double>(0, 120)(rng);
    // Even rounds look straight down and odd ones are tilted. Round 4 combines a nadir camera with
    // an oblique pattern, so that the pattern has to matter without help from the pitch.
    const bool nadir = round % 2 == 0;
    plan.params.gimbal_pitch = nadir ? -90 : -55;
    plan.params.grid_pattern = round == 4 ? "oblique5" : "single";
    // Drops the hand-made photos. The random ones are dealt to the two missions in turn, so the
    // counting has to add up across missions.
    plan.missions.assign(2, Mission{});
    // The positions reach past the outline, whose corners lie at most 250 m from (100, 50), so
    // footprints that only partly overlap the grid occur as well.
    std::uniform_real_distribution<double> px(-200, 400), py(-250, 350), pz(25, 120), yaw(-180, 180),
        pitch(-90, -25);
    const int photos = 30 + 25 * round;
    for (int i = 0; i < photos; ++i) {
      const double p = nadir ? -90 : pitch(rng);
      // Values in a braced list are drawn from left to right, so the sequence of random numbers is
      // well defined. As plain function arguments their order would be up to the compiler.
      plan.missions[static_cast<std::size_t>(i % 2)].poses.push_back({px(rng), py(rng), pz(rng), yaw(rng), p});
    }

    JsonValue input = JsonValue::object();
    JsonValue outline = JsonValue::list();
    for (const GroundPoint& p : plan.outline)
      outline.items.push_back(JsonValue::list({JsonValue::num(p.x), JsonValue::num(p.y)}));
    JsonValue footprints = JsonValue::list();
    for (const Mission& m : plan.missions) {
      for (const PhotoPose& pose : m.poses) {
        // The script receives corners already projected by this program's camera code. The
        // comparison therefore checks the grid, the inside test and the statistics, but not the
        // projection.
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
    // The margin is computed here from the footprint width, so the script needs no knowledge of
    // the plan's other fields.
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
    // The grid sizes are asserted before the cells, since comparing counts index by index makes
    // sense only when both grids have the same shape.
    ASSERT_EQ(grid.nx, expected.find("nx")->number) << round;
    ASSERT_EQ(grid.ny, expected.find("ny")->number) << round;
    const JsonValue& counts = *expected.find("counts");
    ASSERT_EQ(grid.counts.size(), counts.items.size());
    // Differences are counted instead of reported one by one, which gives one failure per round
    // where a shifted grid could give thousands.
    std::size_t differing = 0, covered = 0;
    for (std::size_t i = 0; i < grid.counts.size(); ++i) {
      if (grid.counts[i] != counts.items[i].number) ++differing;
      if (grid.counts[i] > 0) ++covered;
    }
    EXPECT_EQ(differing, 0u) << "round " << round;
    EXPECT_GT(covered, grid.counts.size() / 10) << "round " << round;  // the case tests something

    const JsonValue& stats = *expected.find("stats");
    // The script returns the four statistics as a bare list, so this order has to match the order
    // it writes them in.
    const char* keys[] = {"cov_min", "cov_mean", "cov_ge5", "cov_ge9"};
    for (std::size_t k = 0; k < 4; ++k) {
      ASSERT_NE(plan.stats.find(keys[k]), nullptr);
      EXPECT_DOUBLE_EQ(plan.stats.find(keys[k])->number, stats.items[k].number) << keys[k] << " round " << round;
    }
    // Bounds are two corners, south-west then north-east, each as latitude before longitude.
    const JsonValue& bounds = *expected.find("bounds");
    EXPECT_DOUBLE_EQ(grid.south_west.lat, bounds.items[0].items[0].number);
    EXPECT_DOUBLE_EQ(grid.south_west.lon, bounds.items[0].items[1].number);
    EXPECT_DOUBLE_EQ(grid.north_east.lat, bounds.items[1].items[0].number);
    EXPECT_DOUBLE_EQ(grid.north_east.lon, bounds.items[1].items[1].number);
  }
}

// A point exactly on the edge is where inside tests tend to disagree, so one corner is placed on a
// cell centre with no rounding error left. Rows count from the north: row 60 has its centre at 150
// - 60 - 0.5 = 89.5, and column 40 at 40.5.
TEST(Coverage, CellCentreOnAFootprintCornerIsCounted) {
  Plan plan = grid_plan();
  plan.footprint.footprint_across = 0;  // cells of exactly 1 m from (0, 150)
  plan.outline = {{0, 0}, {150, 0}, {150, 150}, {0, 150}};
  // Put the near-left (south-west) corner of a nadir photo exactly on the
  // centre (40.5, 89.5) of row 60, column 40.
  const double cx = 40.5, cy = 89.5;
  Footprint fp = camera_footprint_corners(0, 0, 0, 20, main_camera(), -90);
  // The first guess shifts the photo by the corner's offset from the origin. Rounding can leave
  // the corner slightly off the target, which the loop below repairs.
  double x = cx - fp.corners[3].x, y = cy - fp.corners[3].y;
  for (int step = 0; step < 64; ++step) {
    fp = camera_footprint_corners(x, y, 0, 20, main_camera(), -90);
    if (fp.corners[3].x == cx && fp.corners[3].y == cy) break;
    // Moves the photo by the smallest step a double allows, towards the side where the corner
    // falls short. The two axes are corrected independently, and the loop gives up after 64 tries.
    if (fp.corners[3].x != cx) x = std::nextafter(x, fp.corners[3].x < cx ? 1e9 : -1e9);
    if (fp.corners[3].y != cy) y = std::nextafter(y, fp.corners[3].y < cy ? 1e9 : -1e9);
  }
  // Exact equality is required here. A corner even one step away would lie clearly inside or
  // outside its cell centre, and the test would no longer be about the boundary.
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
  // Measures how far the footprint reaches east of the camera, so that the photo can then be
  // placed with its edge at right_edge. From 100 m up it also covers the strip's west end and all
  // rows, which leaves right_edge alone to decide how many columns are seen.
  const Footprint fp = camera_footprint_corners(0, 12.5, 0, 100, main_camera(), -90);
  double max_x = fp.corners[0].x;
  for (const GroundPoint& c : fp.corners) max_x = std::max(max_x, c.x);
  plan.missions.assign(1, Mission{});
  // With 2500 identical photos a cell is seen either 2500 times or not at all, so the shares for
  // five and for nine images are equal. The number also selects the 80-cell grid.
  plan.missions[0].poses.assign(2500, PhotoPose{right_edge - max_x, 12.5, 100, 0, -90});
  return plan;
}

// The limit itself must not warn: 76 of 80 columns is exactly 95 %, which is still enough. One
// column less gives 93.75 %, which the statistics keep in full while the warning rounds it to 94.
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
  // The mean includes unseen cells: 75 of 80 columns at 2500 images and the rest at 0 give
  // 2343.75.
  EXPECT_DOUBLE_EQ(short_of.stats.find("cov_mean")->number, 2500 * 0.9375);
  EXPECT_EQ(short_of.warnings.back(),
            "Only 94 % of the area is seen by \u22655 images - raise overlap or extend lines.");

  // Either flag alone silences the warning, as such plans leave part of the area out. The figures
  // are still written, so callers can show the share.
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
  // cov_mean is already present with an old value, while the other three are new. This tells apart
  // replacing a key where it stands and appending it at the end.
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

// With no area there is nothing to fall short of, so the low share does not warn. The statistics
// are still set to zero, which keeps the keys in the answer.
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
  // The keys come back in the order they were inserted, so comparing the result also checks the
  // order in which they are written.
  std::vector<std::string> keys;
  for (const auto& [key, value] : preset.entries) keys.push_back(key);
  return keys;
}

// The three lists are compared as ordered lists. A nadir map gets flat products only, an oblique
// one adds the mesh options after them, and other plans get the mesh options without a ground
// image or height model.
const std::vector<std::string> kNadirKeys = {"feature-quality", "pc-quality", "orthophoto-resolution", "dsm",
                                             "dem-resolution"};
const std::vector<std::string> kObliqueKeys = {"feature-quality", "pc-quality", "orthophoto-resolution",
                                               "dsm",           "dem-resolution", "mesh-size",
                                               "mesh-octree-depth", "use-3dmesh", "auto-boundary"};
const std::vector<std::string> kOtherKeys = {"feature-quality", "pc-quality", "mesh-size", "mesh-octree-depth",
                                             "use-3dmesh",      "auto-boundary", "skip-orthophoto"};

// Only area maps look at pitch and pattern, with the same split as the coverage grid: -80 degrees
// is still nadir, while -60 or an oblique pattern is not. The other types get their list even at
// -90.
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
  // Three decimals too many show when rounding happens. The height model uses twice the unrounded
  // figure, 4.6912, which gives 4.69; doubling the rounded 2.35 would give 4.7.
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
  // The height model never goes below 1: 0.3 would double to 0.6 and is raised. A missing or text
  // value reads as 0, which also ends at 1, and true reads as 1 and doubles to 2.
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

// A chain takes its resolution from the first area map in flying order. Here that is 1.5, although
// a facade comes before it and a map with 4 after it. The key list depends on the mix of parts and
// is checked for each mix in turn.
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
  // An area map flown together with a facade gets the five map options plus 3D mesh and boundary,
  // but no mesh size or depth.
  const std::vector<std::string> seven = {"feature-quality", "pc-quality", "orthophoto-resolution", "dsm",
                                          "dem-resolution", "use-3dmesh", "auto-boundary"};
  for (const auto& [name, preset] : options.entries) {
    EXPECT_EQ(option_keys(preset), seven) << name;
    EXPECT_EQ(preset.find("orthophoto-resolution")->number, 1.5);
  }

  // Removing the facade leaves only nadir maps, so the chain falls back to the same short list a
  // single nadir map gets.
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
  // The script prints one line per object it looks at, with the keys in the order Python met them.
  // Splitting stops at the end of the output, so a final newline adds no empty line.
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

// These 15 keys are expected for each kind of plan. A value that does not apply is written as null
// or empty, so a reader never has to test whether a key exists.
const char* const kTopKeys =
    "top: type,stats,warnings,missions,coverage,scene,resume,camera,video,takeoff_assumed,groups,groups_by,"
    "autofix_idle,takeoff_ll,odm_options";
const char* const kMissionKeys =
    "mission: num,names,path,photos,footprints,time_min,distance_km,waypoints,battery_pct,path3d,photos3d,sim";

TEST(PlanAnswer, PythonReadsTheKeysInOrderForAnAreaMap) {
  Plan plan = grid_plan();
  // Only the second mission has a trace, so the script has to look beyond the first mission to
  // find the simulation keys.
  plan.missions[1].trace = FlightTrace{{0, 0.5}, {0, 2}, {90, 90}, {-90, -90}, {0.5}, 1};
  plan.stats.entries.emplace_back("odd", JsonValue::num(std::nan("")));  // must reach Python as null
  EXPECT_THAT(oracle_lines(answer_text(plan)),
              ElementsAre(kTopKeys, "scene: type,takeoff,polygon,poi,facade", kMissionKeys, "sim: t,s,hd,pt,ph,T",
                          "coverage: bounds,nx,ny,counts", "group: id,label,rev,lines,photos", "groups_by: ",
                          "missing idle", "odm: fast,balanced,high",
                          "preset: feature-quality,pc-quality,orthophoto-resolution,dsm,dem-resolution"));
}

// The counterpart of the area map: there is no coverage and no plain group, but an idle fix is
// present. Lines starting with "missing" mean that the script found nothing of that kind to list
// keys from.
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
    // Cloned before either writer runs, so the coverage figures that one of them adds cannot leak
    // into the other's input.
    Plan copy = clone_plan(plan);
    EXPECT_EQ(to_json_compact(plan_to_json(plan)), answer_text(copy)) << plan.mission_type;
  }
}

// The text writer takes a short cut for rounded numbers; the tree goes the
// long way (round, read back, write the shortest text). Both must agree.
TEST(PlanAnswer, RoundedNumbersMatchTheLongWayOverManyMagnitudes) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-12, 22);
  // The scale varies along with the digits, from about 1e-12 to 1e23. Evenly spread numbers would
  // almost all be large and would hardly test the small ones, where rounding gives zero.
  auto any = [&] { return mantissa(rng) * std::pow(10.0, exponent(rng)); };
  Plan plan = orbit_plan();
  plan.missions[0].poses.clear();
  plan.missions[0].waypoints.clear();
  // Picked for rounding trouble: ties such as 0.125 and -0.25, 2.675 which is stored slightly
  // below its written value, tiny negatives that could leave a minus sign on zero, an integer
  // beyond exact double range, and values that are not finite.
  const double fixed_cases[] = {-0.004, 0.005, 0.125, -0.25, 2.675, 1e15 + 0.25, 123456789012.345678,
                                9007199254740993.0, -1e-300, 0.0, -0.0, 1e300, std::nan(""), INFINITY};
  // Each value goes into all five fields because they are rounded differently: positions to two
  // decimals, angles to one, and the derived latitude and longitude to seven.
  for (double v : fixed_cases) plan.missions[0].poses.push_back({v, v, v, v, v});
  for (int i = 0; i < 4000; ++i) plan.missions[0].poses.push_back({any(), any(), any(), any(), any()});
  for (int i = 0; i < 1000; ++i) {
    Waypoint w;
    w.x = any();
    w.y = any();
    w.z = any();
    plan.missions[0].waypoints.push_back(w);
  }
  // The middle point has to come out as [0,0], without a minus sign or a leftover fraction. An
  // orbit is used as the base because it has no coverage grid, which these huge outlines would
  // otherwise feed.
  plan.outline = {{any(), any()}, {-0.001, 0.004999}, {any(), any()}};
  Plan copy = clone_plan(plan);
  const std::string text = answer_text(plan);
  EXPECT_EQ(text, to_json_compact(plan_to_json(copy)));
  EXPECT_THAT(text, HasSubstr("\"polygon\":[["));
  EXPECT_THAT(text, HasSubstr(",[0,0],"));
}

TEST(PlanAnswer, AreaMapCarriesCoverageAndOneFootprintPerPhoto) {
  Plan plan = grid_plan();
  plan.missions[1].poses.clear();  // the north half unseen: the coverage warning
  const JsonValue answer = plan_to_json(plan);
  EXPECT_EQ(answer.find("type")->text, "grid");
  const JsonValue& stats = *answer.find("stats");
  // The four coverage keys follow the plan's own statistics, which shows that coverage is counted
  // before stats is written to the answer.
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
  // Photo 3 is at (60, 10). Its footprint is compared twice: as a whole with the polygon builder,
  // and corner by corner against the projected points, so a shared mistake in order or rounding
  // would still be noticed.
  const PhotoPose& pose = plan.missions[0].poses[3];
  EXPECT_EQ(to_json_compact(footprints.items[3]),
            to_json_compact(build_footprint_polygon(pose.x, pose.y, pose.yaw, pose.z, pose.pitch, plan_origin(plan),
                                                    main_camera())));
  const Footprint fp = camera_footprint_corners(pose.x, pose.y, pose.yaw, pose.z, main_camera(), pose.pitch);
  for (std::size_t k = 0; k < 4; ++k) {
    const LatLon ll = to_lat_lon(plan_origin(plan), fp.corners[k].x, fp.corners[k].y);
    // Corners keep the order of the camera code and are written as latitude, longitude with seven
    // decimals.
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
  // Entry 11 is the first photo of the westbound line, so it shows both the turn in position and
  // the new yaw.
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

// An orbit has no single camera footprint, so by default its list is empty. Once cameras are given
// per photo, there is exactly one entry per photo and a null pointer becomes a JSON null, which
// keeps the indices aligned with the photos.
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
  // At the equator 10 m east is about 0.0000898 degrees, which must be written in plain digits and
  // not with an exponent. The height rounds to two decimals and the angles to one.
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

// The share is of the battery's time in wind as the battery checks read it: a
// factor below 1 (false reads 0) shortens nothing.
TEST(PlanAnswer, BatteryShareReadsTheWindFactor) {
  struct Case {
    JsonValue wind;  // null: no key
    double battery_minutes;
    const char* pct;
  };
  // The mission takes 5 minutes, so a 20 minute battery gives 25 %. A wind factor of 1.25 makes
  // that 6.25 minutes, or 31.25 %. A text is ignored, and a battery of 0 minutes gives null
  // instead of a division by zero.
  const Case cases[] = {
      {JsonValue::null(), 20, "\"battery_pct\":25,"},      {JsonValue::num(1.25), 20, "\"battery_pct\":31.25,"},
      {JsonValue::boolean(false), 20, "\"battery_pct\":25,"}, {JsonValue::boolean(true), 20, "\"battery_pct\":25,"},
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
  // The former number is only written where it is set, so the first mission keeps null although it
  // was cloned into the second.
  plan.missions[1].former_number = 3;
  plan.missions[1].names = std::vector<std::string>{"Roof", "Wall \"N\""};
  // "A" occurs twice on purpose. JSON objects need unique keys, so the later groups replace the
  // earlier ones, while the key stays at its first position ahead of "B".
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

// Coverage depends on the outline and not on the photos, so an area map without missions still
// returns a grid.
TEST(PlanAnswer, NoMissionsStillAnswersEveryKey) {
  Plan plan = grid_plan();
  plan.missions.clear();
  const JsonValue answer = plan_to_json(plan);
  EXPECT_EQ(answer.entries.size(), 15u);
  EXPECT_EQ(to_json_compact(*answer.find("missions")), "[]");
  EXPECT_TRUE(answer.find("coverage")->is_object());
}

// ---------------------------------------------------------------------------
// Summaries

JsonValue num(double x) { return JsonValue::num(x); }
JsonValue str(const char* s) { return JsonValue::str(s); }
JsonValue pair(double a, double b) { return JsonValue::list({num(a), num(b)}); }

// Split before "fix" for the same reason as in grid_plan. The leading space belongs to the marker:
// the summary has to remove it too, or the warning line would end in a blank.
const std::string kFix = " \xE2\x9F\xA8" "fix:overlap\xE2\x9F\xA9";

JsonValue photo_camera_settings() {
  return JsonValue::object({{"mode", str("S")}, {"shutter", str("1/1250 s")}, {"aperture", str("f/4.0")},
                            {"iso", num(200)}, {"light", str("sunny")}, {"nd", str("none")},
                            {"wb", str("5600 K")}, {"focus", str("infinity")}, {"hyperfocal_m", num(36.4)},
                            {"format", str("JPEG")}, {"resolution", str("20 MP")},
                            {"mb_per_photo", num(9.6)}, {"min_interval_s", num(0.7)}});
}

// Each row is waypoints, photos, seconds, metres. The points themselves keep their default values,
// because the summary tests work with how many there are and not where they lie. New missions are
// added behind existing ones.
void add_missions(Plan& plan, std::initializer_list<std::array<double, 4>> missions) {
  for (const auto& [waypoints, photos, time_s, distance_m] : missions) {
    Mission m;
    m.waypoints.resize(static_cast<std::size_t>(waypoints));
    m.poses.resize(static_cast<std::size_t>(photos));
    m.time_s = time_s;
    m.distance_m = distance_m;
    plan.missions.push_back(std::move(m));
  }
}

void set_totals(Plan& plan, double photos, double missions, double waypoints, double minutes, double km,
                double speed) {
  // The list is a temporary that the loop keeps alive, and its entries are not const so that the
  // values can be moved out. The storage figures follow from the photo count: 1234 photos give
  // about 11.8 GB of JPEG and 50.6 GB of DNG.
  for (auto& [key, value] : JsonEntries{{"photos", num(photos)}, {"missions", num(missions)},
                                        {"waypoints", num(waypoints)}, {"total_time_min", num(minutes)},
                                        {"distance_km", num(km)}, {"speed_ms", num(speed)},
                                        {"storage_gb_jpeg", num(photos * 0.0096)},
                                        {"storage_gb_dng", num(photos * 0.041)}})
    json_set_key(plan.stats, key, std::move(value));
}

Plan summary_plan(const char* type) {
  Params params;
  // The type is set in the parameters and passed to new_plan as well. A caller that later changes
  // mission_type on the plan alone leaves the parameters as they were.
  params.mission_type = type;
  GridFootprint footprint;
  footprint.camera = &main_camera();
  return new_plan(type, params, make_local_origin(47.3, 8.5), footprint);
}

Plan grid_summary_plan(bool full) {
  Plan plan = summary_plan("grid");
  plan.params.heading_mode = "follow";
  plan.params.capture_mode = "distance";
  plan.stats = JsonValue::object({{"area_ha", num(2.4049)}, {"altitude_m", num(80)}, {"gsd_cm", num(2.184)},
                                  {"footprint_m", str("112 \u00d7 84")}, {"pattern", str("single")},
                                  {"course_deg", num(87.6)}, {"line_spacing_m", num(33.56)},
                                  {"photo_spacing_m", num(16.8)}, {"photo_interval_s", num(1.976)},
                                  {"shutter_for_speed", str("1/1250 s")}});
  // The totals must agree with the missions below, as the script checks both: 2 x 617 photos make
  // 1234, 640 s + 647 s are 21.45 minutes, and 2 x 2839 m are 5.678 km.
  set_totals(plan, 1234, 2, 88, 21.45, 5.678, 8.5);
  add_missions(plan, {{44, 617, 640, 2839}, {44, 617, 647, 2839}});
  plan.warnings = {"Lines are long." + kFix};
  // The full version adds the optional lines of the summary: height ranges, side photos, coverage,
  // camera settings and a resumed flight. The short version shows that they stay out when their
  // values are missing.
  if (full) {
    json_set_key(plan.stats, "height_range", str("80\u201395 m"));
    json_set_key(plan.stats, "asl_range", str("512\u2013530 m"));
    json_set_key(plan.stats, "side_photos", num(120));
    json_set_key(plan.stats, "side_every", num(2));
    json_set_key(plan.stats, "side_pitch", num(-45));
    json_set_key(plan.stats, "side_gsd_cm", num(3.087));
    json_set_key(plan.stats, "cov_min", num(0));
    json_set_key(plan.stats, "cov_mean", num(7.25));
    json_set_key(plan.stats, "cov_ge5", num(96.5));
    json_set_key(plan.stats, "cov_ge9", num(41.2));
    plan.params.side_sides = "left";
    plan.params.max_blur_px = 1;
    plan.camera = photo_camera_settings();
    plan.resume = JsonValue::object({{"mission", num(2)}, {"start_wp", num(12)}, {"photos_left", num(410)},
                                     {"leg_m", num(231.6)}});
    plan.warnings.push_back("Battery is tight.");
  }
  return plan;
}

Plan pano_summary_plan() {
  Plan plan = summary_plan("pano");
  plan.params.pano_dir = 135;
  plan.stats = JsonValue::object({{"pano_len_m", num(120)}, {"surface_dist_m", num(100)}, {"altitude_m", num(30)},
                                  {"rows", num(3)},
                                  {"row_detail", JsonValue::list({pair(0, 10), pair(1, -10.4), pair(2, -30.6)})},
                                  {"row_step_deg", num(20.25)}, {"stops", num(9)}, {"stop_spacing_m", num(15)},
                                  {"pano_px", str("38,400 \u00d7 9,600")}, {"pano_mp", num(368.6)},
                                  {"surface_gsd_cm", num(2.6)}});
  // Three rows at nine stops make the 27 photos, and 390 s are the 6.5 minutes.
  set_totals(plan, 27, 1, 9, 6.5, 0.36, 2);
  add_missions(plan, {{9, 27, 390, 360}});
  // Settings that carry an error key count as unusable, so this summary has no camera block.
  plan.camera = JsonValue::object({{"error", str("no light")}});
  return plan;
}

Plan orbit_summary_plan() {
  Plan plan = summary_plan("orbit");
  plan.params.obj_diameter = 24;
  plan.params.obj_height = 31.5;
  // The figures belong together: a 24 m wide object has a radius of 12 m, plus 20 m distance gives
  // 32 m; 24 photos per ring are 15 degrees apart; three rings make 72 photos.
  plan.stats = JsonValue::object({{"radius_m", num(32)}, {"surface_dist_m", num(20)}, {"rings", num(3)},
                                  {"photos_per_ring", num(24)}, {"angle_step", num(15)},
                                  {"ring_detail", JsonValue::list({pair(8, -10), pair(20, -25), pair(36.5, -52.5)})},
                                  {"surface_gsd_cm", num(0.55)}, {"cap", JsonValue::boolean(true)},
                                  {"wind_factor", num(1.63)}});
  set_totals(plan, 72, 1, 74, 14.2, 1.1, 3);
  add_missions(plan, {{74, 72, 852, 1100}});
  plan.camera = photo_camera_settings();
  return plan;
}

Plan footprint_summary_plan() {
  Plan plan = summary_plan("footprint");
  // The count of rings includes the single photo straight down, so the summary reads "nadir + 2
  // ring(s)" for a value of 3.
  plan.stats = JsonValue::object({{"altitude_m", num(60)}, {"rings", num(3)}, {"top_deg", num(40)},
                                  {"reach", str("reaches 50 m beyond the spot")},
                                  {"ring_detail", JsonValue::list({pair(0, 1), pair(20, 8), pair(40, 12.7)})},
                                  {"gsd_cm", num(1.64)}, {"row_step_deg", num(20)}, {"stops", num(12)},
                                  {"spot_m", num(8.5)}});
  set_totals(plan, 21, 1, 13, 4.4, 0.2, 2);
  add_missions(plan, {{13, 21, 264, 200}});
  return plan;
}

Plan facade_summary_plan() {
  Plan plan = summary_plan("facade");
  plan.params.facade_base = 3;
  plan.params.facade_top = 20;
  plan.params.facade_pitch = -5;
  plan.stats = JsonValue::object({{"wall_length_m", num(48.7)}, {"surface_dist_m", num(10)}, {"rows", num(4)},
                                  {"photos_per_row", num(16)}, {"surface_gsd_cm", num(0.27)}});
  set_totals(plan, 64, 1, 66, 9.9, 0.31, 2);
  add_missions(plan, {{66, 64, 594, 310}});
  plan.warnings = {"Facade is close to the takeoff point."};
  return plan;
}

Plan video_summary_plan() {
  Plan plan = summary_plan("video");
  plan.params.vid_key_dt = 2;
  plan.params.vid_codec = "h265";
  // The clip lasts 84.4 s but the flight 186 s (3.1 minutes), since the flight time includes the
  // way to the start and back. No photos are taken, so the photo figures are left out of the
  // statistics altogether.
  plan.stats = JsonValue::object({{"duration_s", num(84.4)}, {"length_m", num(412.3)}, {"avg_speed", num(4.88)},
                                  {"max_speed", num(6.05)}, {"keyframes", num(43)}, {"pitch_min", num(-35.5)},
                                  {"pitch_max", num(-4)}, {"video_gb", num(1.05)}, {"missions", num(1)},
                                  {"waypoints", num(43)}, {"total_time_min", num(3.1)}});
  add_missions(plan, {{43, 0, 186, 512}});
  // Video settings sit one level deeper than photo settings, under their own key.
  plan.camera = JsonValue::object(
      {{"video", JsonValue::object({{"res", str("4K")}, {"fps", num(30)}, {"shutter", str("1/60")},
                                    {"iso", num(100)}, {"nd", str("ND16")}, {"mb_min", num(750)}})}});
  plan.warnings = {"Gimbal turns fast near keyframe 7." + kFix};
  return plan;
}

Plan chain_summary_plan() {
  Plan plan = summary_plan("chain");
  Plan area = grid_summary_plan(false);
  area.name = "Field";
  Plan video = video_summary_plan();
  video.name = "Fly-by";
  Plan facade = facade_summary_plan();
  facade.name = "North wall";
  // Emptied so that the facade block ends with the "none" text. The other two parts keep their
  // warnings, which the chain summary has to drop.
  facade.warnings.clear();
  // Only the facade counted a wind; the flights are budgeted with its factor.
  json_set_key(facade.stats, "wind_factor", num(1.61));
  plan.plans.push_back(std::move(area));
  plan.plans.push_back(std::move(video));
  plan.plans.push_back(std::move(facade));
  plan.stats = JsonValue::object({{"chain_n", num(3)}, {"missions", num(3)}, {"photos", num(1298)},
                                  {"total_time_min", num(38.55)}, {"distance_km", num(7.01)},
                                  {"wind_factor", num(1.61)}});
  add_missions(plan, {{88, 617, 1200, 3500}, {43, 0, 186, 512}, {66, 681, 900, 3000}});
  // The first and last flights name the parts they serve, and the last one covers two. The middle
  // flight has no names, so both forms of the mission line occur.
  plan.missions[0].names = std::vector<std::string>{"Field"};
  plan.missions[2].names = std::vector<std::string>{"Field", "North wall"};
  plan.warnings = {"Chain crosses a road." + kFix};
  return plan;
}

// A plan's statistics and missions as the summary oracle reads them.
JsonValue summary_inputs(const Plan& plan) {
  JsonValue missions = JsonValue::list();
  for (const Mission& m : plan.missions) {
    missions.items.push_back(JsonValue::list({num(static_cast<double>(m.waypoints.size())),
                                        num(static_cast<double>(m.poses.size())), num(m.time_s),
                                        num(m.distance_m)}));
  }
  JsonValue parts = JsonValue::object();
  // A chain repeats the same structure for each part, keyed by its name. Two parts with the same
  // name would overwrite each other here, so names within a chain have to differ.
  for (const Plan& part : plan.plans) json_set_key(parts, part.name, summary_inputs(part));
  return JsonValue::object({{"stats", clone_json_value(plan.stats)},
                            {"missions", std::move(missions)},
                            {"plans", std::move(parts)}});
}

// QV_UPDATE_GOLDEN=1 rewrites the checked-in texts, but only once the new ones
// pass the figure check against their plans.
TEST(Summary, MatchesTheCheckedInTextsAndTheirPlans) {
  struct Golden {
    const char* file;
    Plan plan;
  };
  Golden goldens[] = {
      {"grid_plain.txt", grid_summary_plan(false)}, {"grid_full.txt", grid_summary_plan(true)},
      {"pano.txt", pano_summary_plan()},           {"orbit.txt", orbit_summary_plan()},
      {"footprint.txt", footprint_summary_plan()}, {"facade.txt", facade_summary_plan()},
      {"video.txt", video_summary_plan()},         {"chain.txt", chain_summary_plan()},
  };
  // Only the presence of the variable counts; any value, even an empty one, switches to rewriting.
  const bool update = std::getenv("QV_UPDATE_GOLDEN") != nullptr;
  // New texts go to a temporary folder first, so a failed check leaves the checked-in files
  // untouched.
  const std::string fresh = qvtest::temp_dir();
  JsonValue inputs = JsonValue::object();
  std::vector<std::string> args = {"check", fresh + "/inputs.json"};
  for (const Golden& g : goldens) {
    const std::string path = qvtest::source_path(std::string("tests/data/summaries/") + g.file);
    const std::string text = write_mission_summary(g.plan);
    qvtest::write_file(fresh + "/" + g.file, text);
    json_set_key(inputs, g.file, summary_inputs(g.plan));
    // In update mode the figure check reads the new texts, otherwise the checked-in ones. Both
    // kinds of path end in the file name under which the plan's figures are stored in the inputs.
    args.push_back(update ? fresh + "/" + g.file : path);
    if (!update) {
      EXPECT_EQ(text, qvtest::read_file(path)) << g.file << " (QV_UPDATE_GOLDEN=1 rewrites it)";
    }
    // The text must use plain line feeds, must not end in one, and must not contain the opening
    // bracket of a fix marker.
    EXPECT_EQ(text.find('\r'), std::string::npos) << g.file;
    EXPECT_FALSE(text.ends_with('\n')) << g.file;
    EXPECT_EQ(text.find("\xE2\x9F\xA8"), std::string::npos) << g.file;  // markers stripped
  }
  qvtest::write_file(fresh + "/inputs.json", to_json_compact(inputs));
  const auto checked = qvtest::run_oracle("summary_values.py", args);
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  std::string all_ok;
  // The script confirms each text on its own line. The texts start at index 2, after the command
  // word and the path of the inputs.
  for (std::size_t k = 2; k < args.size(); ++k) all_ok += "ok " + args[k] + "\n";
  EXPECT_EQ(checked.out, all_ok);
  // HasFailure also covers the comparisons above and the script's result, so one bad summary stops
  // all files from being rewritten.
  if (update && !HasFailure()) {
    for (const Golden& g : goldens) {
      qvtest::write_file(qvtest::source_path(std::string("tests/data/summaries/") + g.file),
                         qvtest::read_file(fresh + "/" + g.file));
    }
  }
}

// A summary whose figures were edited by hand fails the figure check, naming the figure.
TEST(Summary, FigureOracleCatchesHandEdits) {
  struct Edit {
    const char* from;
    const char* to;
    const char* message;
  };
  // Each edit changes one figure, by a moved decimal point or swapped digits, and leaves the
  // layout intact. Only a check that compares the figures with the plan can notice it.
  const Edit edits[] = {
      {"Area            : 2.40 ha", "Area            : 24.0 ha", "summary Area area_ha is 24.0"},
      {"Flight height   : 80.0 m", "Flight height   : 800.0 m", "summary Flight height altitude_m is 800.0"},
      {"lines 33.6 m", "lines 3.4 m", "summary Spacing line_spacing_m is 3.4"},
      {"Photos          : 1234", "Photos          : 1243", "summary Photos photos is 1243"},
      {"88 waypoints, 21.4 min", "88 waypoints, 12.4 min", "summary Flight total_time_min is 12.4"},
      {"  Mission 02: 44 wp, 617 photos, 10.8 min", "  Mission 02: 44 wp, 617 photos, 1.8 min",
       "summary mission 2 minutes is 1.8"},
  };
  const std::string dir = qvtest::temp_dir();
  const Plan plan = grid_summary_plan(false);
  JsonValue inputs = JsonValue::object();
  json_set_key(inputs, "grid_plain.txt", summary_inputs(plan));
  qvtest::write_file(dir + "/inputs.json", to_json_compact(inputs));
  for (const Edit& e : edits) {
    std::string text = write_mission_summary(plan);
    const std::size_t at = text.find(e.from);
    // If the wording of the summary changes, the edit would have nothing to replace. Stopping here
    // names the outdated entry instead of passing an unchanged text to the script.
    ASSERT_NE(at, std::string::npos) << e.from;
    text.replace(at, std::string_view(e.from).size(), e.to);
    qvtest::write_file(dir + "/grid_plain.txt", text);
    const auto result = qvtest::run_oracle("summary_values.py", {"check", dir + "/inputs.json", dir + "/grid_plain.txt"});
    // The script exits with 0 even when a figure is wrong and gives its verdict in the output, so
    // a nonzero code means that the script itself failed.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("FAIL " + dir + "/grid_plain.txt: " + e.message)) << result.out;
  }
}

// Unlike split_lines, this keeps an empty last line, so a summary that ended in a newline would
// show up in lines.back().
std::vector<std::string> summary_lines(const Plan& plan) {
  std::vector<std::string> lines;
  const std::string text = write_mission_summary(plan);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Compares whole lines, so missing text or trailing blanks make it fail. It writes the summary
// anew on each call and so follows changes to the plan.
bool has_line(const Plan& plan, const std::string& line) {
  const auto lines = summary_lines(plan);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Summary, ReadsMissingAndMistypedValuesAsZeroOrEmpty) {
  Plan plan = grid_summary_plan(false);
  // A list in place of the object makes each lookup miss. Numbers then print as 0 with the usual
  // decimals for their line, and texts as nothing, which leaves two blanks before the "m" of the
  // footprint.
  plan.stats = JsonValue::list({num(3)});
  plan.warnings.clear();
  const auto lines = summary_lines(plan);
  EXPECT_TRUE(has_line(plan, "Area            : 0.00 ha"));
  EXPECT_TRUE(has_line(plan, "Flight height   : 0.0 m above home point (held above the home point; turn terrain "
                             "following on to keep ground clearance)"));
  EXPECT_TRUE(has_line(plan, "GSD             : 0.00 cm/px    Footprint:  m (across \u00d7 along)"));
  EXPECT_TRUE(has_line(plan, "Photos          : 0 (~0.0 GB JPEG / ~0.0 GB DNG)"));
  EXPECT_EQ(lines[lines.size() - 2], "Warnings:");
  EXPECT_EQ(lines.back(), "  none");

  // Any height_range value switches the suffix; numbers print in their shortest form.
  plan.stats = JsonValue::object({{"height_range", JsonValue::list()}, {"asl_range", num(512.5)},
                                   {"photos", num(1e21)}, {"missions", num(std::nan(""))}});
  EXPECT_TRUE(has_line(plan, "Flight height   : 0.0 m above home point | above home point: , above sea level: 512.5"));
  EXPECT_TRUE(has_line(plan, "Photos          : 1000000000000000000000 (~0.0 GB JPEG / ~0.0 GB DNG)"));
  const auto mixed = summary_lines(plan);
  EXPECT_TRUE(std::any_of(mixed.begin(), mixed.end(), [](const std::string& l) {
    return l.starts_with("Flight          : NaN mission(s)/batteries, 0 waypoints, 0.0 min");
  }));
}

TEST(Summary, CameraBlockOnlyForUsableSettings) {
  struct Case {
    JsonValue camera;
    bool block;
  };
  // Empty or zero values count as no settings. An object with an error key is refused even if the
  // error is null, because the key alone decides. A bare true is accepted, though it has no fields
  // to read.
  const Case cases[] = {
      {JsonValue::null(), false},       {JsonValue::boolean(false), false},
      {num(0), false},                  {JsonValue::object(), false},
      {str(""), false},                 {JsonValue::object({{"error", JsonValue::null()}}), false},
      {JsonValue::boolean(true), true}, {JsonValue::object({{"mode", str("M")}}), true},
  };
  for (const Case& c : cases) {
    Plan plan = facade_summary_plan();
    plan.camera = clone_json_value(c.camera);
    const auto lines = summary_lines(plan);
    const auto photos = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("Photos          : "); });
    ASSERT_NE(photos, lines.end());
    // With the block an empty line sits between the section and the photos line.
    EXPECT_EQ((photos - 1)->empty(), c.block) << to_json_compact(c.camera);
    EXPECT_EQ(has_line(plan, "Camera settings (set these in DJI Fly - waypoint files cannot carry exposure):"),
              c.block);
  }
  Plan plan = facade_summary_plan();
  // With true as the settings, each field is missing: the block is printed with empty texts and
  // zeros, and the separators stay in place.
  plan.camera = JsonValue::boolean(true);
  EXPECT_TRUE(has_line(plan, "  Mode , , , ISO 0 ( light), ND: "));
  EXPECT_TRUE(has_line(plan, "  , , \u22480 MB/photo, min. interval 0.0 s"));
}

TEST(Summary, SectionsOfTheOtherMissionTypes) {
  Plan footprint = footprint_summary_plan();
  EXPECT_THAT(summary_lines(footprint)[4], HasSubstr("nadir + 2 ring(s) up to 40\u00b0"));
  // Index 1 is the "rings" entry. Without it the count reads as 0, and taking off the nadir photo
  // leaves -1.
  footprint.stats.entries.erase(footprint.stats.entries.begin() + 1);  // no rings
  EXPECT_THAT(summary_lines(footprint)[4], HasSubstr("nadir + -1 ring(s)"));

  // The cap line depends on whether the value counts as set: zero, false and null do not, while a
  // non-empty text and even NaN do.
  for (const auto& [cap, suffix] : std::vector<std::pair<JsonValue, std::string>>{
           {num(0), ""}, {JsonValue::boolean(false), ""}, {num(1), "  + nadir top cap"},
           {JsonValue::null(), ""}, {str("yes"), "  + nadir top cap"}, {num(std::nan("")), "  + nadir top cap"}}) {
    Plan orbit = orbit_summary_plan();
    json_set_key(orbit.stats, "cap", clone_json_value(cap));
    EXPECT_TRUE(has_line(orbit, "Surface GSD     : 0.55 cm/px" + suffix)) << to_json_compact(cap);
  }

  Plan other = facade_summary_plan();
  // An unknown type gets the facade section, which is the last resort when no other type matches.
  // The 48.7 m wall is printed as 49.
  other.mission_type = "spiral";
  EXPECT_EQ(summary_lines(other)[4], "Facade          : 49 m long, 3\u201320 m high, 10 m away");

  Plan many = facade_summary_plan();
  many.missions.clear();
  add_missions(many, {});
  // Mission numbers are padded to two digits and simply grow beyond that, as 07 and 123 show. Each
  // flight has 66 s, or 1.1 minutes, and 1234.5 m prints as 1.23 km.
  for (int i = 0; i < 123; ++i) add_missions(many, {{5, 4, 66, 1234.5}});
  EXPECT_TRUE(has_line(many, "  Mission 07: 5 wp, 4 photos, 1.1 min, 1.23 km"));
  EXPECT_TRUE(has_line(many, "  Mission 123: 5 wp, 4 photos, 1.1 min, 1.23 km"));
}

TEST(Summary, VideoWithoutSettingsOrMissions) {
  Plan plan = video_summary_plan();
  // The video entry is a text where an object is expected, so its fields read as empty or 0
  // instead of failing.
  plan.camera = JsonValue::object({{"video", str("4K")}});
  plan.missions.clear();
  plan.params.vid_codec = "h264stra\u00dfe";
  const auto lines = summary_lines(plan);
  EXPECT_EQ(lines[8], "   / 0 fps, H264STRASSE, shutter , ISO \u22480, ND: ");
  // The number of flights comes from the statistics and not from the emptied mission list. With no
  // missions to list, the next line is already the blank one.
  EXPECT_EQ(lines[12], "Flight          : 1 mission(s), 43 waypoints, 3.1 min incl. transit");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], "Before takeoff:");
}

TEST(Summary, ChainBlocksLoseTheirWarnings) {
  const auto lines = summary_lines(chain_summary_plan());
  std::vector<std::string> block_starts;
  // A part starts with a rule of 46 dashes and a bracketed heading, and the line after these is
  // collected. Adding 2 to the index, rather than subtracting it from the size, avoids wrapping
  // below zero for a very short text.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i] == std::string(46, '-') && lines[i + 1].starts_with("[")) block_starts.push_back(lines[i + 2]);
  }
  EXPECT_THAT(block_starts, ElementsAre("Mission type    : grid", ::testing::StartsWith("Camera          : "),
                                        "Mission type    : facade"));
  const auto warnings = std::find(lines.begin(), lines.end(), "Warnings:");
  ASSERT_NE(warnings, lines.end());
  // The warnings of the area and the video are gone, since only the chain's own list remains with
  // its single entry.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Warnings:"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  ! "); }), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  none"), 1);  // the facade's, kept
  EXPECT_EQ(lines.back(), "  ! Chain crosses a road.");
}

// ---------------------------------------------------------------------------
// Export bundle and overview KML

std::vector<std::string> split_lines(const std::string& text, char sep = '\n') {
  // Empty pieces in the middle are kept, but a separator at the very end adds none. It also splits
  // the tab-separated lines of the scripts.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The two lists run in parallel: data[i] holds the bytes of the entry whose names are in
// entries[i].
struct ReadBundle {
  std::vector<std::vector<std::string>> entries;  // name, then inner names of a KMZ
  std::vector<std::string> data;
};

// The archive as Python's zipfile reads it, after unzip -t accepted it.
ReadBundle read_bundle(const std::string& archive) {
  ReadBundle read;
  const std::string dir = qvtest::temp_dir();
  const std::string path = dir + "/bundle.zip";
  qvtest::write_file(path, archive);
  const qvtest::CommandResult tested = qvtest::run_command({"unzip", "-t", path});
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  const qvtest::CommandResult r = qvtest::run_oracle("bundle_entries.py", {path, dir});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = split_lines(r.out);
  EXPECT_FALSE(lines.empty());
  // A failed EXPECT does not leave the function, so this return is needed before lines[0] is read.
  if (lines.empty()) return read;
  EXPECT_EQ(lines[0], "None");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    read.entries.push_back(split_lines(lines[i], '\t'));
    // The first output line is the verdict on the archive and not an entry. Contents were
    // extracted to files numbered from 0, so line i belongs to file i - 1.
    read.data.push_back(qvtest::read_file(dir + "/" + std::to_string(i - 1)));
  }
  return read;
}

// Ten missions: the ninth and tenth reuse the first two styles.
Plan ten_mission_plan() {
  Plan plan = grid_plan();
  while (plan.missions.size() < 10) plan.missions.push_back(clone_mission(plan.missions[plan.missions.size() % 2]));
  // Its folder still has to appear in the overview, with a count of 0 and no points.
  plan.missions[3].poses.clear();  // a mission without photos
  // 754 s is 12.57 minutes, which shows as 12.6 in the folder name.
  plan.missions[0].time_s = 754;
  plan.poi_ll = LatLon{47.3004, 8.5011};
  return plan;
}

std::string kml_of(const Plan& plan, std::string_view base) { return build_overview_kml(plan, base); }

// Both missions carry former numbers, as after a resumed flight. The archive names use those
// numbers, and the suffix appears only for a start waypoint above 0: 12 gives "_resume_wp12",
// while 0 gives none.
TEST(ExportBundle, EntriesInOrderReadByZipfileAndUnzip) {
  Plan plan = grid_plan();
  plan.missions[0].former_number = 3;
  plan.missions[0].resume_start_wp = 12;
  plan.missions[1].former_number = 4;
  plan.missions[1].resume_start_wp = 0;
  const auto bundle = build_export_bundle(plan, "survey", MissionTemplate{}, 1765700000000);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const ReadBundle read = read_bundle(*bundle);
  ASSERT_EQ(read.entries.size(), 5u);
  EXPECT_THAT(read.entries[0], ElementsAre("survey_mission_03_resume_wp12.kmz", "None", "wpmz/template.kml",
                                           "wpmz/waylines.wpml"));
  EXPECT_THAT(read.entries[1], ElementsAre("survey_mission_04.kmz", "None", "wpmz/template.kml",
                                           "wpmz/waylines.wpml"));
  EXPECT_THAT(read.entries[2], ElementsAre("survey_overview.kml"));
  EXPECT_THAT(read.entries[3], ElementsAre("survey_summary.txt"));
  EXPECT_THAT(read.entries[4], ElementsAre("survey_webodm_options.json"));
  // The mission file inside the bundle must equal one built alone with the same clock, so bundling
  // adds nothing of its own.
  EXPECT_EQ(read.data[0], *build_mission_kmz(plan, plan.missions[0], MissionTemplate{}, 1765700000000));
  EXPECT_EQ(read.data[2], kml_of(plan, "survey"));
  EXPECT_EQ(read.data[3], write_mission_summary(plan));
  // The first remaining mission is still labelled Mission 1 in the overview.
  EXPECT_THAT(read.data[2], HasSubstr("<Folder><name>Mission 1 \u00b7 "));

  // The options file holds the balanced preset as a pretty name/value list.
  EXPECT_EQ(read.data[4],
            "[\n {\n  \"name\": \"feature-quality\",\n  \"value\": \"high\"\n },\n {\n  \"name\": \"pc-quality\",\n"
            "  \"value\": \"medium\"\n },\n {\n  \"name\": \"orthophoto-resolution\",\n  \"value\": 2.18\n },\n {\n"
            "  \"name\": \"dsm\",\n  \"value\": true\n },\n {\n  \"name\": \"dem-resolution\",\n  \"value\": 4.36\n }\n]");

  // Same plan, same clock: the same bytes.
  EXPECT_EQ(*build_export_bundle(plan, "survey", MissionTemplate{}, 1765700000000), *bundle);
}

TEST(ExportBundle, MissionNumbersAndResumeSuffix) {
  struct Case {
    std::optional<std::int64_t> former;
    std::optional<std::int64_t> resume;
    std::size_t index;
    const char* name;
  };
  // Without a former number the position plus one is used: index 8 gives 09 and index 99 gives
  // 100. A former number wins over the position, so 7 stays 07 at index 1.
  const Case cases[] = {{std::nullopt, std::nullopt, 0, "b_mission_01.kmz"},
                        {std::nullopt, 0, 8, "b_mission_09.kmz"},
                        {std::nullopt, std::nullopt, 99, "b_mission_100.kmz"},
                        {3, 12, 0, "b_mission_03_resume_wp12.kmz"},
                        {7, 105, 1, "b_mission_07_resume_wp105.kmz"}};
  for (const Case& c : cases) {
    Mission m;
    m.former_number = c.former;
    m.resume_start_wp = c.resume;
    EXPECT_EQ(mission_kmz_name("b", m, c.index), c.name);
  }
}

TEST(ExportBundle, BaseNameNeverLeavesTheArchiveFolder) {
  struct Case {
    const char* base;
    const char* safe;
  };
  // Slashes, backslashes, control characters and each dot of a run become underscores, so
  // "../../etc/x" has six in front. A single dot, blanks, XML characters and UTF-8 letters stay as
  // they are, and an empty name becomes "survey".
  const Case cases[] = {
      {"survey", "survey"},       {"a&b<c>", "a&b<c>"},        {"v1.2 final", "v1.2 final"},
      {"../../etc/x", "______etc_x"}, {"..", "__"},            {"a\\b", "a_b"},
      {"tab\there", "tab_here"},  {"nl\nx\x7f", "nl_x_"},     {"", "survey"},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich"}, {"x...y", "x___y"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_export_base_name(c.base), c.safe) << c.base;

  Plan plan = grid_plan();
  const auto bundle = build_export_bundle(plan, "../up\\and/away", MissionTemplate{}, 0);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const ReadBundle read = read_bundle(*bundle);
  ASSERT_EQ(read.entries.size(), 5u);
  for (const auto& entry : read.entries) EXPECT_TRUE(entry[0].starts_with("___up_and_away_")) << entry[0];
}

TEST(ExportBundle, RefusesAMissionTheFlightAppCannotRead) {
  Plan plan = grid_plan();
  // One unusable height in one waypoint has to fail the whole bundle. An archive without that
  // mission would look complete to the user.
  plan.missions[1].waypoints[2].z = std::nan("");
  const auto bundle = build_export_bundle(plan, "survey", MissionTemplate{}, 0);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_FALSE(bundle.error().empty());
}

TEST(ExportBundle, SameBytesAsTheArchiveAssembledOneEntryAtATime) {
  // More entries than threads, so several threads finish out of order.
  Plan plan = ten_mission_plan();
  while (plan.missions.size() < 40) plan.missions.push_back(clone_mission(plan.missions[plan.missions.size() % 10]));
  constexpr std::int64_t kClock = 1765700000000;
  // Builds the expected archive in a plain loop with the public pieces. The order is part of the
  // result: missions by index, then overview, summary and options.
  ZipWriter writer;
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const auto kmz = build_mission_kmz(plan, plan.missions[i], MissionTemplate{}, kClock);
    ASSERT_TRUE(kmz.has_value()) << kmz.error();
    ASSERT_TRUE(add_zip_entry(writer, mission_kmz_name("field", plan.missions[i], i), *kmz).has_value());
  }
  ASSERT_TRUE(add_zip_entry(writer, "field_overview.kml", build_overview_kml(plan, "field")).has_value());
  ASSERT_TRUE(add_zip_entry(writer, "field_summary.txt", write_mission_summary(plan)).has_value());
  ASSERT_TRUE(add_zip_entry(writer, "field_webodm_options.json", build_processing_options_file(plan)).has_value());
  const std::string expected = *finish_zip(std::move(writer));

  // Thread timing differs from run to run, so one match could be luck. Comparing inside
  // EXPECT_TRUE also keeps a failure from printing the archive bytes.
  for (int run = 0; run < 3; ++run) {
    const auto bundle = build_export_bundle(plan, "field", MissionTemplate{}, kClock);
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_TRUE(*bundle == expected) << "run " << run;
  }
}

TEST(ExportBundle, TheFirstMissionThatCannotBeWrittenIsReported) {
  Plan plan = ten_mission_plan();
  // The later mission fails before writing anything, likely sooner than the
  // earlier one, yet the earlier one is named.
  plan.missions[9].distance_m = std::nan("");
  plan.missions[4].time_s = std::nan("");
  const auto bundle = build_export_bundle(plan, "survey", MissionTemplate{}, 0);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error(),
            "The mission file was not written: the mission flight time is not a finite number. Check the settings and "
            "plan the mission again.");

  // With the earlier mission repaired, the later one's error comes to light, which proves that it
  // was failing all along.
  plan.missions[4].time_s = 600;
  EXPECT_THAT(build_export_bundle(plan, "survey", MissionTemplate{}, 0).error(), HasSubstr("mission distance"));
}

TEST(OverviewKml, XmllintAndOgrinfoReadItWithEveryPhoto) {
  Plan plan = ten_mission_plan();
  const std::string dir = qvtest::temp_dir();
  const std::string path = dir + "/overview.kml";
  // The name contains characters that XML reserves. Written without escaping they would make the
  // file unreadable to xmllint.
  qvtest::write_file(path, kml_of(plan, "Field & <north>"));
  const qvtest::CommandResult lint = qvtest::run_command({"xmllint", "--noout", path});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;

  const qvtest::CommandResult layers = qvtest::run_oracle("kml_layers.py", {path});
  ASSERT_EQ(layers.exit_code, 0) << layers.err;
  std::size_t photo_points = 0, other_points = 0, paths = 0, polygons = 0, folders = 0;
  for (const std::string& line : split_lines(layers.out)) {
    const auto f = split_lines(line, '\t');
    // Each line has a layer name and its number of points, paths and polygons.
    ASSERT_EQ(f.size(), 4u) << line;
    const std::size_t points = std::stoul(f[1]);
    if (f[0].starts_with("Photo positions")) {
      photo_points += points;
    } else {
      other_points += points;
    }
    // Photo positions form a layer of their own, so only names that start with "Mission " are
    // counted as missions.
    if (f[0].starts_with("Mission ")) ++folders;
    paths += std::stoul(f[2]);
    polygons += std::stoul(f[3]);
  }
  std::size_t photos = 0;
  for (const Mission& m : plan.missions) photos += m.poses.size();
  EXPECT_EQ(photo_points, photos);
  EXPECT_EQ(other_points, 2u);  // POI and takeoff
  EXPECT_EQ(paths, 10u);
  EXPECT_EQ(polygons, 1u);
  EXPECT_EQ(folders, 10u);

  // The survey ring is closed: n drawn points, n + 1 coordinates, last = first.
  const qvtest::CommandResult ring = qvtest::run_command(
      {"xmllint", "--xpath", "string(//*[local-name()='LinearRing']/*[local-name()='coordinates'])", path});
  ASSERT_EQ(ring.exit_code, 0) << ring.err;
  std::string ring_text = ring.out;
  if (ring_text.ends_with('\n')) ring_text.pop_back();
  const auto coords = split_lines(ring_text, ' ');
  ASSERT_EQ(coords.size(), plan.outline_ll->size() + 1);
  EXPECT_EQ(coords.front(), coords.back());
  const qvtest::CommandResult name = qvtest::run_command(
      {"xmllint", "--xpath", "string(/*[local-name()='kml']/*[local-name()='Document']/*[local-name()='name'])",
       path});
  // xmllint prints the decoded text, so getting the original characters back shows that they were
  // escaped once and not twice.
  EXPECT_EQ(name.out, "Field & <north>\n");
}

TEST(OverviewKml, PiecesInOrderWithStylesPerMission) {
  Plan plan = ten_mission_plan();
  const std::string kml = kml_of(plan, "a&b");
  EXPECT_TRUE(kml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">"
                              "<Document><name>a&amp;b</name><Style id=\"area\">"));
  EXPECT_TRUE(kml.ends_with("</Folder></Folder></Document></kml>"));
  // The only line break is the one after the XML declaration; the rest is a single line.
  EXPECT_EQ(std::count(kml.begin(), kml.end(), '\n'), 1);
  EXPECT_THAT(kml, HasSubstr("<Style id=\"m7\"><LineStyle><color>ffffffff</color><width>2</width></LineStyle>"
                             "<IconStyle><color>ffffffff</color><scale>0.4</scale><Icon><href>https://"));
  // Coordinates are longitude, latitude, height, with eight decimals for the angles and one for
  // the height. The second point is 20 m further east, so only the longitude changes.
  EXPECT_THAT(kml, HasSubstr("<Folder><name>Mission 1 \u00b7 12.6 min \u00b7 22 photos</name><Placemark><name>Flight "
                             "path</name><styleUrl>#m0</styleUrl><LineString><altitudeMode>relativeToGround"
                             "</altitudeMode><coordinates>8.50000000,47.30008983,80.0 8.50026493,47.30008983,80.0 "));
  const auto style_of = [&](int number) {
    // The separator after the number is part of the search text, so that "Mission 1" does not also
    // match "Mission 10".
    const std::string head = "<Folder><name>Mission " + std::to_string(number) + " \u00b7 ";
    const std::size_t at = kml.find(head);
    const std::size_t style = kml.find("<styleUrl>", at);
    // Skips the ten characters of the opening tag and takes three, which fits as long as style
    // numbers have one digit.
    return kml.substr(style + 10, 3);
  };
  // Eight mission styles are used in turn, so mission 8 has the last one and mission 9 starts
  // again at the first.
  EXPECT_EQ(style_of(8), "#m7");
  EXPECT_EQ(style_of(9), "#m0");
  EXPECT_EQ(style_of(10), "#m1");
  EXPECT_THAT(kml, HasSubstr("0 photos</name>"));
  EXPECT_THAT(kml, HasSubstr("<Folder><name>Photo positions</name></Folder></Folder>"));  // mission 4
  EXPECT_THAT(kml, HasSubstr("<Placemark><name>2</name><styleUrl>#m0</styleUrl><Point><altitudeMode>"
                             "relativeToGround</altitudeMode><coordinates>8.50026493,47.30008983,80.0</coordinates>"));

  const std::size_t area = kml.find("<name>Survey area</name>");
  const std::size_t poi = kml.find("<name>POI</name>");
  const std::size_t takeoff = kml.find("<name>Takeoff</name>");
  const std::size_t first = kml.find("<Folder>");
  // Area, point of interest and takeoff come before the first mission folder, in this order.
  EXPECT_TRUE(area < poi && poi < takeoff && takeoff < first);
  EXPECT_THAT(kml, HasSubstr("<Placemark><name>POI</name><Point><coordinates>8.50110000,47.30040000,0</coordinates>"));
}

TEST(OverviewKml, FacadePointsAreReadLeniently) {
  Plan plan = summary_plan("facade");
  // Bad points are not skipped but read as far as possible: a text or an empty list gives (0, 0),
  // true counts as 1, a text coordinate as 0, and a missing second value as 0. Five entries
  // therefore give five coordinates.
  plan.facade = parsed("{\"pts\": [[0, 0], \"x\", [], [true, \"a\"], [100]], \"other\": 1}");
  const std::string kml = kml_of(plan, "f");
  const LatLon one = to_lat_lon(plan_origin(plan), 1, 0);
  const LatLon hundred = to_lat_lon(plan_origin(plan), 100, 0);
  EXPECT_THAT(kml, HasSubstr("<Placemark><name>Facade</name><styleUrl>#area</styleUrl><LineString><coordinates>"
                             "8.50000000,47.30000000,0 8.50000000,47.30000000,0 8.50000000,47.30000000,0 " +
                             format_fixed(one.lon, 8) + ",47.30000000,0 " + format_fixed(hundred.lon, 8) +
                             ",47.30000000,0</coordinates></LineString></Placemark>"));

  // No missions, no outline: header, the nine styles, the facade and the end.
  EXPECT_TRUE(kml.ends_with("</Placemark></Document></kml>"));
  EXPECT_EQ(kml.find("<Folder>"), std::string::npos);
  // If the points are not a list, the whole facade is left out, the same as when the plan has
  // none.
  plan.facade = parsed("{\"pts\": {\"a\": 1}}");
  EXPECT_EQ(kml_of(plan, "f").find("Facade"), std::string::npos);
  plan.facade.reset();
  const std::string bare = kml_of(plan, "f");
  EXPECT_TRUE(bare.ends_with("<LabelStyle><scale>0</scale></LabelStyle></Style></Document></kml>"));
  EXPECT_EQ(bare.find("<Placemark>"), std::string::npos);
}

// A plan without missions is not an error: the archive then holds only the overview, the summary
// and the options.
TEST(ExportBundle, NoMissionsGiveTheThreeReports) {
  Plan plan = summary_plan("pano");
  const auto bundle = build_export_bundle(plan, "empty", MissionTemplate{}, 0);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const ReadBundle read = read_bundle(*bundle);
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[0][0], "empty_overview.kml");
  EXPECT_EQ(read.entries[1][0], "empty_summary.txt");
  EXPECT_EQ(read.entries[2][0], "empty_webodm_options.json");
  const std::string& kml = read.data[0];
  std::size_t styles = 0;
  // Searching on from at + 1 finds each following tag. The nine are the area style plus the eight
  // mission styles, which are written even when no mission uses them.
  for (std::size_t at = kml.find("<Style id="); at != std::string::npos; at = kml.find("<Style id=", at + 1)) ++styles;
  EXPECT_EQ(styles, 9u);
  EXPECT_EQ(kml.find("<Placemark>"), std::string::npos);
  EXPECT_TRUE(kml.ends_with("</Style></Document></kml>"));
  EXPECT_TRUE(read.data[1].starts_with("QUORVANE - mission summary\n"));
  EXPECT_THAT(read.data[2], HasSubstr("\"skip-orthophoto\""));
}

}  // namespace
