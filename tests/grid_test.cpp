/*
 * Checks the photo grid geometry and the flight pattern tables against hand-worked numbers. The
 * footprint tests start from one warning-free parameter set, change a few fields, run
 * compute_grid_footprint with a shared fixed camera, then compare both the returned lengths and
 * the exact warning texts. Warnings travel through a caller-owned vector that the function appends
 * to, so a test that reuses the vector has to clear it before comparing its contents again. The
 * pattern test compares pass lists row by row and ties them to the name normalisation and the
 * oblique check.
 */
#include "grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 1-inch sensor, 12.29 mm lens, 5280 px wide: the camera of the worked figures.
CameraSpec worked_camera() {
  // Copies the first table row and overrides the fields the expected figures are built on, so
  // edits to those table values do not shift the results. Fields not set here still come from the
  // table.
  CameraSpec camera = camera_table()[0];
  camera.sensor_w = 17.3;
  camera.sensor_h = 13.0;
  camera.focal = 12.29;
  camera.img_w = 5280;
  return camera;
}
// Lives at namespace scope because a footprint keeps a pointer to the camera it was given, which
// must stay valid as long as the result is used.
const CameraSpec kCamera = worked_camera();

const std::string kOverlapAdvice =
    "Overlap below ~75/65 % often stitches poorly (vegetation, water, uniform roofs).";

// A baseline that triggers no warning: 80 m lies between the 15 m minimum and the 120 m cap, 80/70
// % is above the 75/65 % advice limits, and a target of 0 switches the target rule off.
Params base_params() {
  Params p;
  p.altitude = 80;
  p.front_overlap = 80;
  p.side_overlap = 70;
  p.image_orientation = "across";
  p.target_gsd = 0;
  p.max_agl = 120;
  p.min_height = 15;
  return p;
}

// The nadir GSD at 80 m in cm/px, computed the long way round.
double gsd_cm_at(double altitude) {
  // Sensor width over focal length scales the height to ground width: 80 * 17.3 / 12.29 = 112.6 m,
  // and spread over 5280 px that is 2.133 cm per pixel.
  const double ground_width_m = altitude * 17.3 / 12.29;
  return ground_width_m / 5280 * 100;
}

TEST(GridFootprint, WorkedFigures) {
  std::vector<std::string> warnings;
  const GridFootprint f = compute_grid_footprint(base_params(), kCamera, warnings);
  EXPECT_TRUE(warnings.empty());
  // Compares addresses, so a footprint holding a copy of the camera would fail here.
  EXPECT_EQ(f.camera, &kCamera);
  EXPECT_FALSE(f.side_look.has_value());
  EXPECT_EQ(f.altitude, 80);
  EXPECT_EQ(format_fixed(f.gsd * 100, 3), "2.133");
  EXPECT_EQ(format_fixed(f.footprint_across, 1), "112.6");
  EXPECT_EQ(format_fixed(f.footprint_along, 1), "84.6");
  EXPECT_EQ(format_fixed(f.line_spacing, 1), "33.8");
  EXPECT_EQ(format_fixed(f.photo_spacing, 1), "16.9");
  EXPECT_NEAR(f.gsd * 100, gsd_cm_at(80), 1e-12);
  // Spacing is the part of the footprint that is not overlapped: 70 % side overlap leaves 0.3 *
  // 112.6 = 33.8 m between lines, and 80 % front overlap leaves 0.2 * 84.6 = 16.9 m between
  // photos.
  EXPECT_NEAR(f.line_spacing, 0.3 * f.footprint_across, 1e-12);
  EXPECT_NEAR(f.photo_spacing, 0.2 * f.footprint_along, 1e-12);
}

TEST(GridFootprint, TargetGsdRule) {
  // Kept unrounded so that targets can be written as exact multiples of the actual resolution.
  const double g = gsd_cm_at(80);
  struct Case {
    const char* what;
    double target, front, side;
    std::vector<std::string> warnings;
    double line_fraction, photo_fraction;  // spacing as a share of the footprint
  };
  // A coarser target stretches the spacing by target / g. For 3 cm/px the ratio is 1.407, so the
  // side share 0.3 becomes 0.422 (58 % overlap) and the front share 0.2 becomes 0.281 (72 %).
  // Requests are cut to 95 % first: 97 % at twice the resolution gives 0.05 * 2 = 0.1, hence 90 %.
  // At 20 times, 99 % also ends on the 10 % floor, yet no note is expected, since the uncut 1 %
  // share would only grow to 20 %.
  const Case cases[] = {
      {"coarser target lowers the overlaps",
       3, 80, 70,
       {"Target 3 cm/px at 80 m: the height stays (real resolution 2.13 cm/px); overlap lowered "
        "to 72 / 58 % (from 80 / 70 %) - the photo density of a 3 cm/px flight, fewer photos and "
        "less time."},
       0.3 * 3 / g, 0.2 * 3 / g},
      {"finer target advises a height and offers it",
       1, 80, 70,
       {"Target 1 cm/px is finer than 2.13 cm/px at 80 m - the height is kept. Fly 38 m above "
        "home for it. \xE2\x9F\xA8pick:cap:a=altitude:37|target_gsd:0\xE2\x9F\xA9"},
       0.3, 0.2},
      {"within 0.1 % nothing happens", g * 1.0009, 80, 70, {}, 0.3, 0.2},
      {"within 0.1 % below nothing happens", g * 0.9991, 80, 70, {}, 0.3, 0.2},
      {"five times coarser hits the floor",
       5 * g, 80, 70,
       {"Target " + format_significant(5 * g, 6) + " cm/px at 80 m: the height stays (real "
        "resolution 2.13 cm/px); overlap lowered to 10 / 10 % (from 80 / 70 %) - the photo density "
        "of a " + format_significant(5 * g, 6) + " cm/px flight, fewer photos and less time. 10 % "
        "is the floor - the target is not fully reached."},
       0.9, 0.9},
      {"requested overlaps above 95 count as 95 but are shown as asked",
       2 * g, 97, 97,
       {"Target " + format_significant(2 * g, 6) + " cm/px at 80 m: the height stays (real "
        "resolution 2.13 cm/px); overlap lowered to 90 / 90 % (from 97 / 97 %) - the photo density "
        "of a " + format_significant(2 * g, 6) + " cm/px flight, fewer photos and less time."},
       0.1, 0.1},
      {"floor reached without the note when the request was dense enough",
       20 * g, 99, 99,
       {"Target " + format_significant(20 * g, 6) + " cm/px at 80 m: the height stays (real "
        "resolution 2.13 cm/px); overlap lowered to 10 / 10 % (from 99 / 99 %) - the photo density "
        "of a " + format_significant(20 * g, 6) + " cm/px flight, fewer photos and less time."},
       0.9, 0.9},
  };
  for (const Case& c : cases) {
    Params p = base_params();
    p.target_gsd = c.target;
    p.front_overlap = c.front;
    p.side_overlap = c.side;
    std::vector<std::string> warnings;
    const GridFootprint f = compute_grid_footprint(p, kCamera, warnings);
    EXPECT_EQ(warnings, c.warnings) << c.what;
    EXPECT_EQ(f.altitude, 80) << c.what;  // the height always stays
    EXPECT_NEAR(f.line_spacing, c.line_fraction * f.footprint_across, 1e-9) << c.what;
    EXPECT_NEAR(f.photo_spacing, c.photo_fraction * f.footprint_along, 1e-9) << c.what;
  }
}

TEST(GridFootprint, PickHeightHasAFloorOfFiveMetres) {
  Params p = base_params();
  // The advised text rounds 3.75 m to 4 m, while the offered value is a whole number raised to 5.
  // In the table above, 37.5 m likewise reads as 38 m but is offered as 37.
  p.target_gsd = 0.1;  // needs about 3.75 m
  std::vector<std::string> warnings;
  compute_grid_footprint(p, kCamera, warnings);
  // Must stop the test on failure, because the lines below index the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Fly 4 m above home"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("a=altitude:5|target_gsd:0"), std::string::npos) << warnings[0];
  const auto marker = find_action_marker(warnings[0]);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->kind, "pick");
  // Only the first colon separates kind from payload; later colons and the bar stay in the
  // payload.
  EXPECT_EQ(marker->payload, "cap:a=altitude:5|target_gsd:0");
  // The marker has to close the message, with no text after it.
  EXPECT_EQ(marker->end, warnings[0].size());
}

TEST(GridFootprint, CapMinimumHeightAndAdviceInOrder) {
  Params p = base_params();
  p.altitude = 150;
  p.min_height = 130;
  p.front_overlap = 65;
  // The earlier entry proves that warnings are appended and existing ones survive.
  std::vector<std::string> warnings = {"earlier note"};
  const GridFootprint f = compute_grid_footprint(p, kCamera, warnings);
  // The order shows the sequence of steps: 150 m is capped to 120 m first, and the minimum-height
  // check then sees the capped value, which is below 130 m. The overlap advice comes last.
  const std::vector<std::string> expected = {
      "earlier note",
      "Altitude 150.0 m exceeds max 120 m above home - capped.",
      "Altitude 120.0 m is below the minimum-height warning (130 m).",
      kOverlapAdvice,
  };
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(f.altitude, 120);
  EXPECT_NEAR(f.gsd * 100, gsd_cm_at(120), 1e-12);
  EXPECT_NEAR(f.footprint_across, 120 * 17.3 / 12.29, 1e-9);

  // A low altitude is kept; only the warning tells.
  p = base_params();
  p.altitude = 12.34;
  warnings.clear();
  EXPECT_EQ(compute_grid_footprint(p, kCamera, warnings).altitude, 12.34);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Altitude 12.3 m is below the minimum-height warning (15 m)."});
}

TEST(GridFootprint, OverlapAdvice) {
  struct Case {
    double front, side, target;
    bool advice;
  };
  // The limits themselves, 75 and 65, give no advice; falling below either one does. A negative
  // target counts as off, whereas 2.2 cm/px is coarser than 2.13 and brings the lowering message
  // instead. NaN never compares as below a limit, so it stays silent unless the other overlap is
  // low.
  const Case cases[] = {
      {80, 70, 0, false}, {75, 65, 0, false}, {74.9, 70, 0, true},  {80, 64.9, 0, true},
      {50, 40, -1, true}, {50, 40, 2.2, false}, {kNaN, 70, 0, false}, {80, kNaN, 0, false},
      {kNaN, 40, 0, true},
  };
  for (const Case& c : cases) {
    Params p = base_params();
    p.front_overlap = c.front;
    p.side_overlap = c.side;
    p.target_gsd = c.target;
    std::vector<std::string> warnings;
    compute_grid_footprint(p, kCamera, warnings);
    // Looks at the last entry only, since low overlaps with a coarser target still leave another
    // warning in the vector.
    const bool has_advice = !warnings.empty() && warnings.back() == kOverlapAdvice;
    EXPECT_EQ(has_advice, c.advice) << c.front << " / " << c.side << " target " << c.target;
  }
}

TEST(GridFootprint, OrientationAndOverlapClamp) {
  Params p = base_params();
  p.image_orientation = "along";
  std::vector<std::string> warnings;
  const GridFootprint along = compute_grid_footprint(p, kCamera, warnings);
  // With "along" the 13.0 mm sensor side lies across the flight line and the 17.3 mm side along
  // it, so the spacings swap their base lengths too.
  EXPECT_NEAR(along.footprint_across, 80 * 13.0 / 12.29, 1e-9);
  EXPECT_NEAR(along.footprint_along, 80 * 17.3 / 12.29, 1e-9);
  EXPECT_NEAR(along.line_spacing, 0.3 * along.footprint_across, 1e-9);
  EXPECT_NEAR(along.photo_spacing, 0.2 * along.footprint_along, 1e-9);

  // The match is exact and case-sensitive; other values fall back to the across layout.
  for (const char* other : {"Along", "across", "", "portrait"}) {
    p.image_orientation = other;
    const GridFootprint f = compute_grid_footprint(p, kCamera, warnings);
    EXPECT_NEAR(f.footprint_across, 80 * 17.3 / 12.29, 1e-9) << other;
  }

  p = base_params();
  p.front_overlap = 99;
  p.side_overlap = -20;
  warnings.clear();
  const GridFootprint f = compute_grid_footprint(p, kCamera, warnings);
  // A front overlap of 99 % is limited to 95 %, leaving 5 % of the footprint, and a negative side
  // overlap counts as 0 %, so lines sit one full footprint apart.
  EXPECT_NEAR(f.photo_spacing, 0.05 * f.footprint_along, 1e-9);
  EXPECT_NEAR(f.line_spacing, f.footprint_across, 1e-9);
}

TEST(GridFootprint, NotANumberFlowsWithoutWarnings) {
  Params p = base_params();
  p.altitude = kNaN;
  // A target that would normally lower the overlaps, set to show that comparisons with a NaN
  // resolution take no warning branch.
  p.target_gsd = 3;
  std::vector<std::string> warnings;
  const GridFootprint f = compute_grid_footprint(p, kCamera, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(std::isnan(f.altitude));
  EXPECT_TRUE(std::isnan(f.gsd));
  EXPECT_TRUE(std::isnan(f.line_spacing));

  p = base_params();
  // A NaN limit acts as no limit: the 80 m height is neither capped nor reported as low.
  p.max_agl = kNaN;
  p.min_height = kNaN;
  warnings.clear();
  EXPECT_EQ(compute_grid_footprint(p, kCamera, warnings).altitude, 80);
  EXPECT_TRUE(warnings.empty());
}

// ---------------------------------------------------------------------------
// Passes and patterns

TEST(GridPatterns, PassTable) {
  struct Pass {
    double line, yaw;
    // Empty means the pass sets no pitch of its own, which is distinct from a pitch of 0.
    std::optional<double> pitch;
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
    const char* normalized;
  };
  // oblique5 is a straight-down pass at -90 followed by the four oblique4 passes in the same
  // order. Names must match exactly, so a capitalised, shortened or space-prefixed name yields the
  // single pass and normalises to "single".
  const Case cases[] = {
      {"single", {{0, 0, {}}}, "single"},
      {"crosshatch", {{0, 0, {}}, {90, 0, {}}}, "crosshatch"},
      {"oblique4", {{0, 0, {}}, {0, 180, {}}, {90, 0, {}}, {90, 180, {}}}, "oblique4"},
      {"oblique5", {{0, 0, -90.0}, {0, 0, {}}, {0, 180, {}}, {90, 0, {}}, {90, 180, {}}},
       "oblique5"},
      {"OBLIQUE4", {{0, 0, {}}}, "single"},
      {"oblique", {{0, 0, {}}}, "single"},
      {" crosshatch", {{0, 0, {}}}, "single"},
      {"", {{0, 0, {}}}, "single"},
  };
  for (const Case& c : cases) {
    const std::vector<GridPass> passes = grid_pattern_passes(c.name);
    // Equal sizes are required before the loop indexes both lists with one counter.
    ASSERT_EQ(passes.size(), c.passes.size()) << c.name;
    for (std::size_t i = 0; i < passes.size(); ++i) {
      EXPECT_EQ(passes[i].line_offset, c.passes[i].line) << c.name << " pass " << i;
      EXPECT_EQ(passes[i].yaw_offset, c.passes[i].yaw) << c.name << " pass " << i;
      EXPECT_EQ(passes[i].pitch, c.passes[i].pitch) << c.name << " pass " << i;
    }
    EXPECT_EQ(normalize_grid_pattern(c.name), c.normalized) << c.name;
  }
  EXPECT_TRUE(is_oblique_pattern("oblique4"));
  EXPECT_TRUE(is_oblique_pattern("oblique5"));
  EXPECT_FALSE(is_oblique_pattern(normalize_grid_pattern("oblique")));
  EXPECT_FALSE(is_oblique_pattern("single"));
  EXPECT_FALSE(is_oblique_pattern("crosshatch"));
}

}  // namespace
