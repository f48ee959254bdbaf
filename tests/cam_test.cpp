/*
 * Checks the drone and camera tables, the exposure and light rules, and the ground footprint of a
 * tilted camera. Most tests walk a local table of cases and add the case's label to the failure
 * message, so one bad row does not hide the others. Footprints are in a plane with x east and y
 * north, with corners in the order far left, far right, near right, near left as seen along the
 * heading. They are compared with fixed numbers first, then with a separate ray model on random
 * poses. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "cam.h"
#include "params.h"

namespace {

// ---------------------------------------------------------------- catalogue

TEST(Catalogue, TablesInOrder) {
  std::vector<std::string> drones;
  for (const auto& d : drone_table()) drones.emplace_back(d.id);
  // The order is part of the behaviour: an unknown id falls back to the first row, so a drone
  // placed ahead of m3p would become the default.
  EXPECT_EQ(drones, (std::vector<std::string>{"m3p", "m4p", "mini5p", "mini4p", "litox1"}));

  // Other tests rely on these positions: tele70 is expected at index 1 and m4p_h25 at index 4, so
  // a row inserted before them breaks those checks too.
  std::vector<std::string> cameras;
  for (const auto& c : camera_table()) cameras.emplace_back(c.id);
  EXPECT_EQ(cameras, (std::vector<std::string>{"hasselblad", "tele70", "tele166", "m4p_h100", "m4p_h25",
                                               "m4p_t70", "m4p_t168", "mini5_50", "mini5_12", "mini4_48",
                                               "mini4_12", "lito_48", "lito_12"}));
  // Every camera a drone names exists in the camera table.
  for (const auto& d : drone_table())
    for (auto id : d.cams) EXPECT_EQ(find_camera(id).id, id) << d.id;
}

// Holds one row per drone. Fields with the same value for all five, such as pitch_min at -90, are
// compared with constants in the loop and have no column.
TEST(Catalogue, DroneSpotValues) {
  struct Row {
    const char* id;
    const char* name;
    // The front of the drone's lens list is also the lens camera_for_params plans when the
    // requested one is not on that drone.
    const char* first_cam;
    std::size_t cam_count;
    double wp_speed, air_max, sport, wind;
    std::int64_t rated_min;
    double battery, pitch_max;
    std::int64_t weight;
  };
  const Row rows[] = {
      {"m3p", "Mavic 3 Pro", "hasselblad", 3, 15, 16, 21, 12, 43, 22, 35, 958},
      {"m4p", "Mavic 4 Pro", "m4p_h25", 4, 15, 19, 25, 12, 51, 26, 70, 1063},
      {"mini5p", "Mini 5 Pro", "mini5_12", 2, 12, 14, 19, 12, 36, 18, 55, 250},
      {"mini4p", "Mini 4 Pro", "mini4_12", 2, 12, 12, 16, 10.7, 34, 17, 60, 249},
      {"litox1", "Lito X1", "lito_12", 2, 12, 13.5, 18, 10.7, 36, 18, 67, 249},
  };
  for (const Row& r : rows) {
    const DroneSpec& d = find_drone(r.id);
    EXPECT_EQ(d.id, r.id);
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(d.cams.front(), r.first_cam) << r.id;
    EXPECT_EQ(d.cams.size(), r.cam_count) << r.id;
    EXPECT_EQ(d.wp_speed, r.wp_speed) << r.id;
    EXPECT_EQ(d.air_max, r.air_max) << r.id;
    EXPECT_EQ(d.sport, r.sport) << r.id;
    EXPECT_EQ(d.wind, r.wind) << r.id;
    EXPECT_EQ(d.rated_min, r.rated_min) << r.id;
    EXPECT_EQ(d.battery, r.battery) << r.id;
    EXPECT_EQ(d.pitch_min, -90.0) << r.id;
    EXPECT_EQ(d.pitch_max, r.pitch_max) << r.id;
    EXPECT_TRUE(d.waypoints) << r.id;
    EXPECT_EQ(d.enum_code, 68) << r.id;
    EXPECT_EQ(d.sub, 0) << r.id;
    EXPECT_EQ(d.weight, r.weight) << r.id;
  }
  // The notes are free text and can differ from the planning limits: this drone's note mentions
  // -126 degrees, while its pitch_min is -90 like the others.
  EXPECT_EQ(find_drone("m4p").note,
            "Infinity gimbal: -90\u00b0 \u2026 +70\u00b0 controllable tilt; 100 MP needs a longer photo interval.");
  EXPECT_EQ(find_drone("litox1").note,
            "Sub-250 g with forward LiDAR; Plus battery: 52 min rated. Gimbal tilt -126\u00b0 \u2026 +67\u00b0 "
            "(planning uses -90\u00b0 \u2026 +67\u00b0).");
  // Copying the list into a vector lets one comparison cover ids, count and order.
  const auto& m4p = find_drone("m4p").cams;
  EXPECT_EQ(std::vector<std::string_view>(m4p.begin(), m4p.end()),
            (std::vector<std::string_view>{"m4p_h25", "m4p_h100", "m4p_t70", "m4p_t168"}));
}

// Covers six of the thirteen cameras. Comparisons are exact, so a table value must be the same
// double as the literal here, not a rounded or computed one.
TEST(Catalogue, CameraSpotValues) {
  struct Row {
    const char* id;
    double sensor_w, sensor_h, focal, img_w, img_h, f_min, f_max, f_fixed;
    double mb_jpg, mb_raw, min_int_jpg, min_int_raw, min_focus;
  };
  const Row rows[] = {
      {"hasselblad", 17.3, 13, 12.29, 5280, 3956, 2.8, 11, 0, 12, 34, 0.7, 2, 1},
      {"tele166", 6.4, 4.8, 30.7, 4000, 3000, 3.4, 3.4, 3.4, 5, 18, 0.7, 1.5, 3},
      {"m4p_h100", 17.3, 11.53, 14, 12288, 8192, 2, 11, 0, 40, 180, 2.5, 5, 2},
      {"m4p_t168", 8.2, 6.15, 39.8, 8192, 6144, 2.8, 2.8, 2.8, 24, 90, 2, 3.5, 3},
      {"mini5_12", 11.7, 8.8, 8.1, 4096, 3072, 1.8, 1.8, 1.8, 7, 25, 2, 2, 0.5},
      {"lito_12", 9.7, 7.3, 6.9, 4032, 3024, 1.7, 1.7, 1.7, 6, 24, 2, 2, 1},
  };
  for (const Row& r : rows) {
    const CameraSpec& c = find_camera(r.id);
    // An unknown id returns the first camera instead of failing, so the id is checked first;
    // otherwise the columns below would be compared with the wrong row.
    ASSERT_EQ(c.id, r.id);
    // Both arrays must list the fields in the same order, because the loop pairs them by index and
    // reports only that index: column 2 is focal, column 12 is min_focus.
    const double got[] = {c.sensor_w, c.sensor_h, c.focal, c.img_w, c.img_h, c.f_min, c.f_max,
                          c.f_fixed,  c.mb_jpg,   c.mb_raw, c.min_int_jpg, c.min_int_raw, c.min_focus};
    const double want[] = {r.sensor_w, r.sensor_h, r.focal, r.img_w, r.img_h, r.f_min, r.f_max,
                           r.f_fixed,  r.mb_jpg,   r.mb_raw, r.min_int_jpg, r.min_int_raw, r.min_focus};
    for (std::size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], want[i]) << r.id << " column " << i;
    EXPECT_EQ(c.iso_min, 100) << r.id;
    EXPECT_EQ(c.iso_max, 6400) << r.id;
  }
  const CameraSpec& h100 = find_camera("m4p_h100");
  EXPECT_EQ(h100.name, "Hasselblad 100 MP");
  EXPECT_EQ(h100.desc, "4/3 CMOS \u00b7 28 mm eq \u00b7 100 MP \u00b7 f/2.0-11");
  EXPECT_EQ(h100.zoom, "100 MP");
  EXPECT_EQ(find_camera("mini5_12").desc, "1in CMOS \u00b7 24 mm eq \u00b7 12.5 MP (binned, 2 s interval)");
  EXPECT_EQ(find_camera("tele70").zoom, "3x");

  const auto modes = find_camera("hasselblad").vid_max;
  // Stops the test here on a wrong count, since the lines below index up to element 2.
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0].label, "5.1K");
  EXPECT_EQ(modes[0].max_fps, 50);
  EXPECT_EQ(modes[2].label, "FHD");
  EXPECT_EQ(modes[2].max_fps, 200);
  EXPECT_EQ(find_camera("mini5_50").vid_max[1].max_fps, 240);
  EXPECT_EQ(find_camera("m4p_t168").vid_max[0].max_fps, 100);
}

// Lookup needs an exact match: neither a change of case nor a trailing space is forgiven, and an
// empty id is treated like any other unknown one.
TEST(Catalogue, UnknownOrMisCasedIdsFallBackToFirstRow) {
  for (const char* id : {"", "M3P", "m3p ", "phantom"}) {
    EXPECT_EQ(find_drone(id).name, "Mavic 3 Pro") << '"' << id << '"';
    EXPECT_EQ(find_camera(id).id, "hasselblad") << '"' << id << '"';
  }
  EXPECT_EQ(find_camera("Tele70").id, "hasselblad");
  EXPECT_EQ(&find_camera("tele70"), &camera_table()[1]);  // a reference to the row, not a copy
}

// The requested lens is planned only if the drone carries it; otherwise the drone's first lens is
// used. A note is added only when the planned lens is not that first one, since then the pilot has
// to switch zoom or photo size by hand.
TEST(Catalogue, CameraForParamsPicksLensAndWritesNote) {
  struct Case {
    const char* drone;
    const char* camera;
    const char* planned;
    const char* note;  // nullptr: no note
  };
  // With m4p, a request for hasselblad gives m4p_h25 and no note, while m4p_h100 is kept and
  // noted. The unknown drone resolves to m3p first, which does carry tele166, so that lens
  // survives. LITO_48 fails on case alone and drops to lito_12.
  const Case cases[] = {
      {"m3p", "hasselblad", "hasselblad", nullptr},
      {"m3p", "tele70", "tele70",
       "Mavic 3 Pro \u00b7 Medium Tele selected: set DJI Fly to 3x before starting (lens / photo size is not "
       "part of the waypoint file)."},
      {"m4p", "hasselblad", "m4p_h25", nullptr},
      {"m4p", "m4p_h100", "m4p_h100",
       "Mavic 4 Pro \u00b7 Hasselblad 100 MP selected: set DJI Fly to 100 MP before starting (lens / photo "
       "size is not part of the waypoint file)."},
      {"mini4p", "lito_48", "mini4_12", nullptr},  // another drone's lens is not carried
      {"unknown", "tele166", "tele166",
       "Mavic 3 Pro \u00b7 Tele selected: set DJI Fly to 7x before starting (lens / photo size is not part of "
       "the waypoint file)."},
      {"litox1", "LITO_48", "lito_12", nullptr},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.drone = c.drone;
    p.camera = c.camera;
    // Starting with one entry shows that the call appends to the list and does not clear it.
    std::vector<std::string> notes{"earlier note"};
    const CameraSpec& planned = camera_for_params(p, notes);
    EXPECT_EQ(planned.id, c.planned) << c.drone << "/" << c.camera;
    std::vector<std::string> expected{"earlier note"};
    if (c.note) expected.emplace_back(c.note);
    EXPECT_EQ(notes, expected) << c.drone << "/" << c.camera;
    EXPECT_EQ(p.camera, c.camera);  // the record keeps what was asked for
  }
}

// Rows and fields are read by position as well as by key, because the order of entries in the JSON
// objects is itself under test.
TEST(Catalogue, PageTablesKeepFieldAndRowOrder) {
  const JsonValue cameras = cameras_json();
  ASSERT_EQ(cameras.entries.size(), camera_table().size());
  EXPECT_EQ(cameras.entries[4].first, "m4p_h25");
  const JsonValue& h = cameras.entries[0].second;
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "desc", "sensor_w", "sensor_h", "focal", "img_w", "img_h",
                                            "zoom", "f_min", "f_max", "f_fixed", "iso_min", "iso_max", "mb_jpg",
                                            "mb_raw", "min_int_jpg", "min_int_raw", "vid_max", "base_iso",
                                            "min_focus"}));
  const JsonValue* modes = h.find("vid_max");
  // Must stop the test on failure, as the pointer is dereferenced right after.
  ASSERT_NE(modes, nullptr);
  ASSERT_EQ(modes->entries.size(), 3u);
  EXPECT_EQ(modes->entries[0].first, "5.1K");
  // Video modes are an object keyed by label with the top frame rate as the value, unlike the lens
  // list further down, which is an array of ids.
  EXPECT_EQ(modes->entries[0].second.number, 50);
  EXPECT_EQ(h.find("base_iso")->number, 100);
  EXPECT_EQ(h.find("focal")->number, 12.29);

  const JsonValue drones = drones_json();
  ASSERT_EQ(drones.entries.size(), 5u);
  EXPECT_EQ(drones.entries[4].first, "litox1");
  const JsonValue& m4p = *drones.find("m4p");
  keys.clear();
  for (const auto& [k, v] : m4p.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "cams", "wp_speed", "air_max", "sport", "wind", "rated_min",
                                            "battery", "pitch_min", "pitch_max", "waypoints", "enum", "sub",
                                            "weight", "note"}));
  const JsonValue& cams = *m4p.find("cams");
  ASSERT_EQ(cams.items.size(), 4u);
  EXPECT_EQ(cams.items[0].text, "m4p_h25");  // the row's own order, not the camera table's
  EXPECT_EQ(cams.items[1].text, "m4p_h100");
  EXPECT_EQ(m4p.find("weight")->number, 1063);
  EXPECT_TRUE(m4p.find("waypoints")->flag);
  // The key "enum" carries the enum_code field of the drone row.
  EXPECT_EQ(m4p.find("enum")->number, 68);
}

// The hold after a stop photo starts above a quarter second, the longer
// interval in motion above half a second; both add 0.3 s to store the photo.
TEST(ExposureRules, LongExposureHoldAndInterval) {
  struct Case {
    // Denominator of the shutter time: 4 means 1/4 s, and values below 1 give whole seconds, so
    // 0.1 means 10 s.
    double denom;
    double exposure_s, stop_hold_s, moving_interval_s;
  };
  const double nan = std::nan("");
  // Both limits are strict. Exactly 0.25 s needs no hold, while 1/3 s gives 0.333 + 0.3 = 0.633 s.
  // Exactly 0.5 s leaves the moving interval at 0, while 1/1.9 = 0.526 s gives 0.826 s for both.
  // Zero, negative and NaN denominators all count as a 20 s exposure.
  const Case cases[] = {
      {1000, 0.001, 0, 0},         {4, 0.25, 0, 0},
      {3, 1.0 / 3, 1.0 / 3 + 0.3, 0}, {2, 0.5, 0.8, 0},
      {1.9, 1 / 1.9, 1 / 1.9 + 0.3, 1 / 1.9 + 0.3}, {0.1, 10, 10.3, 10.3},
      {0, 20, 20.3, 20.3},         {-3, 20, 20.3, 20.3},
      {nan, 20, 20.3, 20.3},
  };
  for (const Case& c : cases) {
    const double exposure = exposure_time_s(c.denom);
    // Compared within a few units in the last place, because sums such as 1/3 + 0.3 may round
    // differently.
    EXPECT_DOUBLE_EQ(exposure, c.exposure_s) << c.denom;
    EXPECT_DOUBLE_EQ(stop_exposure_hold_s(exposure), c.stop_hold_s) << c.denom;
    EXPECT_DOUBLE_EQ(moving_exposure_interval_s(exposure), c.moving_interval_s) << c.denom;
  }
}

// ------------------------------------------------------------------- light

TEST(SceneLight, PresetsAndDerivedLight) {
  struct Case {
    const char* scene;
    double sun, cloud;
    const char* name;
    double ev;
  };
  const double nan = std::nan("");
  // A known preset name wins over sun and cloud; anything else is derived. Sun at -90 or lower, or
  // NaN, counts as not given and yields sunny even under 90 % cloud. A low sun is judged before
  // cloud, so 5 degrees with 80 % cloud is golden, not overcast. Higher up cloud decides: 35 is
  // still sunny, 50 and 75 are hazy, 80 is overcast.
  const Case cases[] = {
      {"auto", -99, -1, "sunny", 15},  // defaults: nothing given
      {"auto", 30, -1, "sunny", 15},   // cloud not given counts as 20
      {"auto", 30, 80, "overcast", 12},
      {"auto", 30, 75, "hazy", 14},
      {"auto", 30, 50, "hazy", 14},
      {"auto", 30, 35, "sunny", 15},
      {"auto", 30, nan, "sunny", 15},
      {"auto", 10, 80, "overcast", 12},  // 10 is past the golden band
      {"auto", 5, 80, "golden", 10},
      {"auto", 0, 0, "golden", 10},
      {"auto", -3, 0, "dusk", 7},  // below the horizon: 7, not the preset's 8
      {"auto", -90, 0, "sunny", 15},
      {"auto", -89.9, 0, "dusk", 7},
      {"auto", nan, 90, "sunny", 15},
      {"sunny", -3, 90, "sunny", 15},
      {"hazy", 0, 0, "hazy", 14},
      {"overcast", 0, 0, "overcast", 12},
      {"shade", 30, 0, "shade", 11},
      {"golden", 60, 0, "golden", 10},
      {"dusk", 60, 0, "dusk", 8},
      {"Sunny", 5, 0, "golden", 10},  // not a preset name: derived
      {"", -99, 0, "sunny", 15},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.scene_light = c.scene;
    p.sun_elev = c.sun;
    p.cloud = c.cloud;
    const LightPreset light = resolve_scene_light(p);
    EXPECT_EQ(light.name, c.name) << c.scene << " sun " << c.sun << " cloud " << c.cloud;
    EXPECT_EQ(light.ev, c.ev) << c.scene << " sun " << c.sun << " cloud " << c.cloud;
  }
}

// --------------------------------------------------------------- footprint

void expect_corners(const Footprint& fp, const std::array<GroundPoint, 4>& want, double tol,
                    const std::string& label) {
  // Corners are matched by index, so the right shape listed in another order still fails. A
  // tolerance of 0.0 demands equal values.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(fp.corners[i].x, want[i].x, tol) << label << " corner " << i;
    EXPECT_NEAR(fp.corners[i].y, want[i].y, tol) << label << " corner " << i;
  }
}

TEST(Footprint, WorkedExampleToTheMillimetre) {
  struct Case {
    double heading, pitch;
    std::array<GroundPoint, 4> corners;
  };
  // Straight down from 100 m the half sides are 100 * 8.65 / 12.29 = 70.382 and 100 * 6.5 / 12.29
  // = 52.889. Heading 90 turns the far edge to the east. At pitch -45 the half angle is 27.87
  // degrees, so the near edge lies at 100 / tan(72.87) = 30.814. Pitch 0 is computed as 5 degrees
  // down, and its far corners are pulled in to 600 m.
  const Case cases[] = {
      {0, -90, {{{-70.382, 52.889}, {70.382, 52.889}, {70.382, -52.889}, {-70.382, -52.889}}}},
      {90, -90, {{{52.889, 70.382}, {52.889, -70.382}, {-52.889, -70.382}, {-52.889, 70.382}}}},
      {0, -45, {{{-211.277, 324.525}, {211.277, 324.525}, {65.103, 30.814}, {-65.103, 30.814}}}},
      {0, 0, {{{-335.775, 497.248}, {335.775, 497.248}, {114.624, 154.732}, {-114.624, 154.732}}}},
  };
  const CameraSpec& camera = find_camera("hasselblad");
  for (const Case& c : cases) {
    const Footprint fp = camera_footprint_corners(0, 0, c.heading, 100, camera, c.pitch);
    expect_corners(fp, c.corners, 0.001,
                   "heading " + std::to_string(c.heading) + " pitch " + std::to_string(c.pitch));
  }
}

TEST(Footprint, FloorsOnHeightAndTilt) {
  const CameraSpec& camera = find_camera("tele70");
  // The position and heading are arbitrary but not zero, so an offset or turn that was left out
  // would show as well.
  const Footprint low = camera_footprint_corners(5, -7, 33, 0.5, camera, -60);
  const Footprint one = camera_footprint_corners(5, -7, 33, 1.0, camera, -60);
  expect_corners(low, one.corners, 0.0, "height 0.5 counts as 1");

  const Footprint up = camera_footprint_corners(5, -7, 33, 40, camera, 20);
  const Footprint five = camera_footprint_corners(5, -7, 33, 40, camera, -5);
  expect_corners(up, five.corners, 0.0, "upward tilt counts as 5 down");

  // Below -90 and NaN both look straight down.
  const Footprint down = camera_footprint_corners(5, -7, 33, 40, camera, -90);
  expect_corners(camera_footprint_corners(5, -7, 33, 40, camera, -120), down.corners, 0.0, "pitch -120");
  expect_corners(camera_footprint_corners(5, -7, 33, 40, camera, std::nan("")), down.corners, 0.0, "pitch NaN");

  // Every corner stays within 6 heights of the drone, and the far corners of
  // a horizon view sit exactly on that cap.
  const Footprint flat = camera_footprint_corners(5, -7, 33, 40, camera, 0);
  // Only corners 0 and 1, the far ones, reach the cap of 6 * 40 = 240 m. Distances are taken from
  // the drone at (5, -7), hence the + 7.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_NEAR(std::hypot(flat.corners[i].x - 5, flat.corners[i].y + 7), 240.0, 1e-9);
}

TEST(Footprint, StraightDownIsCentredWithNearEdgeBehind) {
  const CameraSpec& camera = find_camera("m4p_h100");
  // An oblique heading keeps the sides off the axes, so swapped x and y or a wrong turning
  // direction cannot pass by symmetry.
  const double heading = 57;
  const Footprint fp = camera_footprint_corners(100, 200, heading, 80, camera, -90);
  double cx = 0, cy = 0;
  for (const auto& c : fp.corners) {
    cx += c.x / 4;
    cy += c.y / 4;
  }
  EXPECT_NEAR(cx, 100, 1e-9);
  EXPECT_NEAR(cy, 200, 1e-9);
  // Unit vector along the heading. Headings run clockwise from north, so sine gives the east part
  // and cosine the north part.
  const double fwd_x = std::sin(heading * std::numbers::pi / 180), fwd_y = std::cos(heading * std::numbers::pi / 180);
  // The dot product gives the signed distance ahead of the drone; corner 3 is on the near edge and
  // corner 0 on the far edge, so their difference is the full side along the track.
  const double near_along = (fp.corners[3].x - 100) * fwd_x + (fp.corners[3].y - 200) * fwd_y;
  const double far_along = (fp.corners[0].x - 100) * fwd_x + (fp.corners[0].y - 200) * fwd_y;
  EXPECT_LT(near_along, 0);
  EXPECT_GT(far_along, 0);
  // The along-track side is the sensor height: 80 * 11.53 / 14.
  EXPECT_NEAR(far_along - near_along, 80 * 11.53 / 14, 1e-9);
}

// An independent model: a pinhole camera whose four sensor-corner rays are
// rotated by pitch and yaw as 3-D vectors and cut with the ground plane.
struct Vec3 {
  // East, north and up parts, matching x and y of the ground plane with height added.
  double e, n, u;
};

// At -90 degrees north (0, 1, 0) becomes (0, 0, -1), straight down, and the image's up direction
// becomes north, so the top of the sensor sees the far side.
Vec3 rotate_about_east(Vec3 v, double angle) {  // tilts north towards up for a positive angle
  const double c = std::cos(angle), s = std::sin(angle);
  return {v.e, v.n * c - v.u * s, v.n * s + v.u * c};
}

// At 90 degrees north (0, 1, 0) becomes (1, 0, 0), east, the same sense as a compass heading.
Vec3 rotate_about_up(Vec3 v, double angle) {  // clockwise seen from above for a positive angle
  const double c = std::cos(angle), s = std::sin(angle);
  return {v.e * c + v.n * s, -v.e * s + v.n * c, v.u};
}

TEST(Footprint, AgreesWithRayCastOnRandomPoses) {
  // The fixed seed repeats the same poses from run to run with the same standard library. Each
  // pose draws x, y, heading, height and pitch in that order, so an added or moved draw changes
  // all later poses.
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto cameras = camera_table();
  constexpr double kRad = std::numbers::pi / 180.0;
  int compared = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    // Cycles through the table, so each camera gets about 307 of the 4000 poses.
    const CameraSpec& camera = cameras[trial % cameras.size()];
    const double x = -500 + 1000 * unit(rng), y = -500 + 1000 * unit(rng);
    // Goes past a full turn both ways, so headings outside 0 to 360 are covered too.
    const double heading = -400 + 800 * unit(rng);
    // Height starts at 1 and pitch ends at -5, the limits where the footprint's own floors begin,
    // so neither floor alters the result and the plain pinhole model applies.
    const double height = 1 + 400 * unit(rng);
    const double pitch = -90 + 85 * unit(rng);  // from straight down to 5 degrees below the horizon

    // Camera frame before rotation: looking north, image up = up, image right = east.
    // Far (top of sensor) corners are the ones above the optical axis.
    const double hw = camera.sensor_w / 2, hv = camera.sensor_h / 2, f = camera.focal;
    // Listed in the corner order of Footprint, so the results can be compared by index.
    const Vec3 sensor_rays[4] = {{-hw, f, hv}, {hw, f, hv}, {hw, f, -hv}, {-hw, f, -hv}};
    std::array<GroundPoint, 4> want{};
    bool in_model = true;
    for (int i = 0; i < 4; ++i) {
      // Pitch has to come first: the tilt axis points east only while the camera still looks
      // north.
      const Vec3 ray = rotate_about_up(rotate_about_east(sensor_rays[i], pitch * kRad), heading * kRad);
      // Ray must reach the ground clearly below the horizon (no floor in play).
      if (ray.u >= -0.001 * f * 1.01) in_model = false;
      // Scales the ray so that it drops exactly one height. Rays at or above the horizon also pass
      // through here, but their pose is already marked as outside the model and the result is not
      // used.
      const double t = height / -ray.u;
      const double de = t * ray.e, dn = t * ray.n;
      // The model has no cap, so poses near it are dropped with a 0.1 % margin: at 100 m a corner
      // 599.4 m away already rules the pose out.
      if (std::hypot(de, dn) >= 6 * height * 0.999) in_model = false;  // the distance cap applies
      want[i] = {x + de, y + dn};
    }
    if (!in_model) continue;
    ++compared;
    const Footprint got = camera_footprint_corners(x, y, heading, height, camera, pitch);
    // The tolerance grows with height because coordinates and their rounding errors do; at 99 m it
    // is 0.1 mm.
    expect_corners(got, want, 1e-6 * (1 + height), "trial " + std::to_string(trial));
    // One failing pose is enough; going on could print thousands of similar messages.
    if (HasFailure()) break;
  }
  EXPECT_GT(compared, 1000);  // the sample must mostly fall where the model holds
}

}  // namespace
