/*
 * Checks the WPML text and KMZ archives written for drone missions, from single number formats up
 * to whole documents. Most tests build a plan and a few waypoints by hand, write them, then cut
 * the text apart with plain string searches and compare short summaries of actions and groups. The
 * golden tests go further: they build a fixed set of missions, compare the documents with files
 * kept under tests/data/wpml, and pass them to xmllint and two oracle scripts. The golden helpers
 * depend on order, since the inputs file and the documents must come from the same mission list.
 * The expected texts rest on the shared camera, cruise speed and default parameters, so changing
 * one of those moves many results at once.
 */
#include "out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "params.h"
#include "plan_assembly.h"
#include "support/support.h"
#include "util.h"
#include "zip.h"

namespace {

// ---- fixtures ---------------------------------------------------------------------

CameraSpec make_camera() {
  // The two minimum intervals feed camera_cycle: 0.7 s gives the 0.905 s cycle expected for JPEG,
  // and 2.0 s the 2.4 s expected as soon as RAW is recorded.
  CameraSpec camera{};
  camera.id = "testcam";
  camera.name = "Test camera";
  camera.min_int_jpg = 0.7;
  camera.min_int_raw = 2.0;
  return camera;
}
// Plans hold a pointer to this object, so it has to outlive each of them; at namespace scope it
// does, and copying a plan keeps the pointer valid.
const CameraSpec kCamera = make_camera();

// Reaches the writer through the plan's "speed_ms" statistic. A waypoint without its own speed
// comes out as 8.00 unless a stop, corner or short-segment rule lowers it.
constexpr double kCruiseSpeed = 8.0;
constexpr double kGlobalHeight = 60.0;

// Gives each test the same starting point, with default parameters, the test camera and the cruise
// speed. The mission type alone changes behaviour: with default settings a photo on an "orbit" is
// a stop with a hover, while "grid" takes capture series. Tests then overwrite just the settings
// they are about.
Plan make_plan(const std::string& type) {
  Plan plan;
  plan.mission_type = type;
  plan.params = default_params();
  plan.footprint.camera = &kCamera;
  plan.footprint.altitude = kGlobalHeight;
  json_set_key(plan.stats, "speed_ms", JsonValue::num(kCruiseSpeed));
  return plan;
}

// The tests' local plane: metres east and north of a fixed origin, at a fixed
// number of metres per degree (the value oracle rebuilds it with PROJ).
constexpr double kOriginLat = 47.0;
constexpr double kOriginLon = 8.0;
constexpr double kMetresPerDegreeLat = 111320.0;
constexpr double kMetresPerDegreeLon = 75900.0;

// Fills the plane coordinates and the geographic ones from the same numbers, because leg lengths
// are worked out in metres while the documents carry degrees. For example y = 100 gives latitude
// 47 + 100 / 111320, about 47.000898. Heading, pitch, speed and the flags keep the defaults of
// Waypoint.
Waypoint at(double x, double y, double z = 50.0) {
  Waypoint w;
  w.x = x;
  w.y = y;
  w.z = z;
  w.lat = kOriginLat + y / kMetresPerDegreeLat;
  w.lon = kOriginLon + x / kMetresPerDegreeLon;
  return w;
}

// Returns each placemark with its tags, in document order, so position k in the result is waypoint
// index k. The 12 added to the end is the length of the closing tag. The text must have a closing
// tag for each opening one.
std::vector<std::string> split_placemarks(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("<Placemark>", pos)) != std::string::npos) {
    const std::size_t end = text.find("</Placemark>", pos);
    out.push_back(text.substr(pos, end + 12 - pos));
    pos = end;
  }
  return out;
}

// Returns the inner text of each matching element. The search string includes the closing bracket
// of the tag, so asking for "action" does not also match "actionId" or "actionGroup". Elements of
// the same name must not be nested, because the first closing tag ends the match.
std::vector<std::string> elements(std::string_view text, const std::string& name) {
  std::vector<std::string> out;
  const std::string open = "<wpml:" + name + ">";
  const std::string close = "</wpml:" + name + ">";
  std::size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    const std::size_t start = pos + open.size();
    const std::size_t end = text.find(close, start);
    out.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

// Gives the first match only, so on text with several placemarks it describes the earliest one
// that has the element. The marker for a missing element keeps it distinct from one that is
// present but empty.
std::string element(std::string_view text, const std::string& name) {
  auto all = elements(text, name);
  return all.empty() ? "<none>" : all.front();
}

// Each action as "function value...", in document order.
std::vector<std::string> actions_of(std::string_view text) {
  // Values are added just for the kinds whose numbers the tests compare; takePhoto, startRecord
  // and stopRecord stand as bare names. Both gimbal kinds carry their angle in the same element,
  // which is why they share a branch.
  std::vector<std::string> out;
  for (const std::string& action : elements(text, "action")) {
    std::string item = element(action, "actionActuatorFunc");
    if (item == "gimbalRotate" || item == "gimbalEvenlyRotate") {
      item += " " + element(action, "gimbalPitchRotateAngle");
    } else if (item == "hover") {
      item += " " + element(action, "hoverTime");
    } else if (item == "rotateYaw") {
      item += " " + element(action, "aircraftHeading") + " " + element(action, "aircraftPathMode");
    }
    out.push_back(item);
  }
  return out;
}

// Each group as "id start-end mode trigger [param]".
std::vector<std::string> groups_of(std::string_view text) {
  // A reachPoint group has no parameter and a capture series has one, so the parameter is appended
  // only when its tag is present. Otherwise each plain group would end in the missing-element
  // marker.
  std::vector<std::string> out;
  for (const std::string& group : elements(text, "actionGroup")) {
    std::string item =
        element(group, "actionGroupId") + " " + element(group, "actionGroupStartIndex") + "-" +
        element(group, "actionGroupEndIndex") + " " + element(group, "actionGroupMode") + " " +
        element(group, "actionTriggerType");
    if (group.find("actionTriggerParam") != std::string::npos) {
      item += " " + element(group, "actionTriggerParam");
    }
    out.push_back(item);
  }
  return out;
}

using Strings = std::vector<std::string>;

// ---- numbers ------------------------------------------------------------------

TEST(OutCameraCycle, ExposureCameraMinimumAndFormat) {
  // The expected cycle is the longest of the camera minimum, the user minimum and the exposure
  // time plus 0.3 s, multiplied by 1.15, plus 0.1 s. With 0.7 s that is 0.805 + 0.1 = 0.905. The
  // exposure joins in at 1 s but not yet at 0.5 s, although 0.5 + 0.3 would exceed 0.7.
  struct Case {
    double shutter_denom;
    const char* format;
    double min_interval;
    double cycle;
  };
  const Case cases[] = {
      {1000.0, "jpeg", 0.7, 0.905},  // camera and user minimum 0.7 s
      {1000.0, "raw", 0.7, 2.4},     // RAW minimum 2.0 s
      {1000.0, "jpeg_raw", 0.7, 2.4},
      {2.0, "jpeg", 0.7, 0.905},              // 0.5 s exposure adds nothing
      {1.0, "jpeg", 0.7, 1.3 * 1.15 + 0.1},   // 1 s exposure + 0.3 s
      {0.0, "jpeg", 0.7, 20.3 * 1.15 + 0.1},  // the denominator floor 0.05
      {1000.0, "jpeg", 3.0, 3.0 * 1.15 + 0.1},
  };
  for (const Case& c : cases) {
    Params p = default_params();
    p.shutter_denom = c.shutter_denom;
    p.photo_format = c.format;
    p.min_photo_interval = c.min_interval;
    EXPECT_NEAR(camera_cycle(p, &kCamera), c.cycle, 1e-12) << c.shutter_denom << " " << c.format;
    // Passing false leaves out the fixed 0.1 s and nothing else. This shorter cycle is the one
    // used for the hover at a stop that follows a photo.
    EXPECT_NEAR(camera_cycle(p, &kCamera, false), c.cycle - 0.1, 1e-12);
  }
}

// ---- corners ------------------------------------------------------------------

TEST(OutCorner, SpeedLimitThroughPassedCorners) {
  // End point offset of a 2 m leg flown at a bearing of 170 degrees. After a first leg due north
  // this nearly retraces the path, the sharpest corner in the table, and its expected limit is
  // exactly 1.0 m/s.
  const double s = std::sin(170.0 * kDegToRad) * 2.0;
  const double c = std::cos(170.0 * kDegToRad) * 2.0;
  struct Case {
    std::vector<Waypoint> wps;
    double limit;
    const char* what;
  };
  const Case cases[] = {
      {{at(0, 0), at(0, 10), at(20, 10)}, std::sqrt(10.0), "right angle, legs 10 and 20"},
      {{at(0, 0), at(0, 2), at(s, 2 + c)}, 1.0, "170 degree reversal on 2 m legs"},
      {{at(0, 0), at(0, 10), at(0.3, 20)}, 99.0, "1.7 degrees is straight on"},
      {{at(0, 0), at(0, 0.04), at(20, 0.04)}, 99.0, "a leg under 0.05 m"},
      {{at(0, 0), at(0, 100), at(100, 100)}, 10.0, "wide corner: lateral acceleration bounds it"},
  };
  for (const Case& k : cases) {
    // A corner limits speed only where the aircraft passes through it, so the table marks all
    // three waypoints as passed. The value 99.0 means that no limit applies.
    const TurnModeTable modes(3, TurnMode::ToPointAndPassWithContinuityCurvature);
    EXPECT_NEAR(corner_speed_limit(k.wps, 1, modes), k.limit, 1e-9) << k.what;
    // The first and last waypoints have a leg on one side only and so form no corner. Index 3 lies
    // one past the end of the path and must also give "no limit".
    EXPECT_EQ(corner_speed_limit(k.wps, 0, modes), 99.0) << k.what;
    EXPECT_EQ(corner_speed_limit(k.wps, 2, modes), 99.0) << k.what;
    EXPECT_EQ(corner_speed_limit(k.wps, 3, modes), 99.0) << k.what;
    // The same geometry with stopping turns: an aircraft that stops at the corner needs no corner
    // limit, however sharp the turn is.
    TurnModeTable stop(3, TurnMode::ToPointAndStopWithContinuityCurvature);
    EXPECT_EQ(corner_speed_limit(k.wps, 1, stop), 99.0) << k.what;
  }
}

// ---- placemark frame ---------------------------------------------------------------

TEST(OutPlacemarks, EmptyListAndOneWaypoint) {
  // The boolean of write_wpml_placemarks chooses the form, true for the template document and
  // false for the waylines document. An empty list gives empty text in place of an empty frame.
  const Plan plan = make_plan("orbit");
  EXPECT_EQ(write_wpml_placemarks(plan, {}, true), "");
  Waypoint w = at(0, 0);
  // A lone waypoint is both the start and the end of its line, so it gets a stopping turn mode
  // although it is marked as flown through. Being flown through also means its photo comes without
  // a hover.
  w.flown_through = true;
  w.photo = true;
  const std::vector<Waypoint> one = {w};
  const std::string text = write_wpml_placemarks(plan, one, false);
  ASSERT_EQ(split_placemarks(text).size(), 1u);
  EXPECT_EQ(element(text, "waypointTurnMode"), "toPointAndStopWithContinuityCurvature");
  EXPECT_EQ(element(text, "waypointSpeed"), "8.00");  // no corner limit
  EXPECT_EQ(actions_of(text), (Strings{"gimbalRotate 0.0", "takePhoto"}));
}

TEST(OutPlacemarks, NumberFormats) {
  // Headings are brought into the range above -180 up to and including 180 before they are printed
  // with one decimal. So 190 becomes -170, and 540 and -180 both become 180. 359.96 wraps to
  // -0.04, which rounds to zero but keeps its minus sign.
  const Plan plan = make_plan("orbit");
  struct Case {
    double heading;
    const char* angle;
  };
  const Case headings[] = {{180.0, "180.0"}, {-180.0, "180.0"}, {190.0, "-170.0"},
                           {540.0, "180.0"}, {-0.04, "-0.0"},   {359.96, "-0.0"}};
  for (const Case& c : headings) {
    Waypoint w = at(0, 0);
    w.heading = c.heading;
    const std::vector<Waypoint> wps = {w};
    EXPECT_EQ(element(write_wpml_placemarks(plan, wps, false), "waypointHeadingAngle"), c.angle)
        << c.heading;
  }
  Waypoint w;
  // The tenth decimal shows that coordinates are rounded to eight places. The expected text also
  // fixes the order, longitude before latitude as KML requires.
  w.lat = 47.1234567849;
  w.lon = -8.5;
  w.z = 80.0;
  w.pitch = -90.0;
  const std::vector<Waypoint> wps = {w};
  const std::string tmpl = write_wpml_placemarks(plan, wps, true);
  EXPECT_NE(tmpl.find("<coordinates>-8.50000000,47.12345678</coordinates>"), std::string::npos);
  EXPECT_EQ(element(tmpl, "ellipsoidHeight"), "80.00");
  EXPECT_EQ(element(tmpl, "height"), "80.00");
  EXPECT_EQ(element(tmpl, "gimbalPitchAngle"), "-90.0");
  // The waylines form states the height once, as executeHeight, and leaves the gimbal pitch to its
  // actions. Both the height pair and the pitch element belong to the template form.
  const std::string lines = write_wpml_placemarks(plan, wps, false);
  EXPECT_EQ(element(lines, "executeHeight"), "80.00");
  EXPECT_EQ(lines.find("ellipsoidHeight"), std::string::npos);
  EXPECT_EQ(lines.find("gimbalPitchAngle"), std::string::npos);
  // The template form differs only in its height and gimbal elements.
  EXPECT_EQ(
      tmpl.size() - lines.size(),
      std::string(
          "<wpml:ellipsoidHeight>80.00</wpml:ellipsoidHeight><wpml:height>80.00</wpml:height>"
          "<wpml:useGlobalHeight>0</wpml:useGlobalHeight><wpml:useGlobalSpeed>0</wpml:useGlobalSpeed>"
          "<wpml:useGlobalHeadingParam>0</wpml:useGlobalHeadingParam>"
          "<wpml:useGlobalTurnParam>0</wpml:useGlobalTurnParam>"
          "<wpml:gimbalPitchAngle>-90.0</wpml:gimbalPitchAngle>")
              .size() -
          std::string("<wpml:executeHeight>80.00</wpml:executeHeight>").size());
}

TEST(OutPlacemarks, NegativeZeroKeepsItsSignInWpmlButNotInJson) {
  // The WPML text keeps the sign of a zero, including one that only arises by rounding, such as
  // -0.001 printed as -0.00. JSON output drops it. Golden files are compared byte by byte, so a
  // change in either habit would show up there.
  const Plan plan = make_plan("orbit");
  Waypoint w = at(0, 0);
  w.pitch = -0.0;
  w.z = -0.001;
  const std::vector<Waypoint> wps = {w};
  const std::string text = write_wpml_placemarks(plan, wps, true);
  EXPECT_EQ(element(text, "gimbalPitchAngle"), "-0.0");
  EXPECT_EQ(element(text, "height"), "-0.00");
  EXPECT_EQ(to_json_compact(JsonValue::num(-0.0)), "0");
}

TEST(OutPlacemarks, DampingText) {
  // An unset damping distance and one of exactly zero are written differently, "0" against "0.0".
  // A set value is printed with as many digits as are needed to read the same double back, not
  // with a fixed number of decimals, as the sum 0.1 + 0.2 shows.
  const Plan plan = make_plan("video");
  struct Case {
    std::optional<double> damping;
    const char* text;
  };
  const Case cases[] = {{std::nullopt, "0"},
                        {0.0, "0.0"},
                        {2.0, "2.0"},
                        {0.5, "0.5"},
                        {0.1 + 0.2, "0.30000000000000004"}};
  for (const Case& c : cases) {
    Waypoint w = at(0, 0);
    w.turn_damping = c.damping;
    const std::vector<Waypoint> wps = {w};
    EXPECT_EQ(element(write_wpml_placemarks(plan, wps, false), "waypointTurnDampingDist"), c.text);
  }
}

TEST(OutPlacemarks, ActionAndGroupTextsByteForByte) {
  // Action ids and group indexes are chosen by the caller and written as given. 2.25 is exactly
  // representable and so is a true tie at one decimal; it goes to the even digit, giving 2.2.
  const std::vector<std::string> actions = {format_hover_action(7, 2.25),
                                            format_gimbal_rotate_action(8, -0.04)};
  EXPECT_EQ(
      format_action_group(3, 1, 4, kTriggerAtWaypoint, actions),
      "<wpml:actionGroup><wpml:actionGroupId>3</wpml:actionGroupId>"
      "<wpml:actionGroupStartIndex>1</wpml:actionGroupStartIndex>"
      "<wpml:actionGroupEndIndex>4</wpml:actionGroupEndIndex>"
      "<wpml:actionGroupMode>sequence</wpml:actionGroupMode>"
      "<wpml:actionTrigger><wpml:actionTriggerType>reachPoint</wpml:actionTriggerType></wpml:actionTrigger>"
      "<wpml:action><wpml:actionId>7</wpml:actionId><wpml:actionActuatorFunc>hover</wpml:actionActuatorFunc>"
      "<wpml:actionActuatorFuncParam><wpml:hoverTime>2.2</wpml:hoverTime></wpml:actionActuatorFuncParam>"
      "</wpml:action>"
      "<wpml:action><wpml:actionId>8</wpml:actionId><wpml:actionActuatorFunc>gimbalRotate</wpml:actionActuatorFunc>"
      "<wpml:actionActuatorFuncParam><wpml:gimbalHeadingYawBase>aircraft</wpml:gimbalHeadingYawBase>"
      "<wpml:gimbalRotateMode>absoluteAngle</wpml:gimbalRotateMode>"
      "<wpml:gimbalPitchRotateEnable>1</wpml:gimbalPitchRotateEnable>"
      "<wpml:gimbalPitchRotateAngle>-0.0</wpml:gimbalPitchRotateAngle>"
      "<wpml:gimbalRollRotateEnable>0</wpml:gimbalRollRotateEnable>"
      "<wpml:gimbalRollRotateAngle>0</wpml:gimbalRollRotateAngle>"
      "<wpml:gimbalYawRotateEnable>0</wpml:gimbalYawRotateEnable>"
      "<wpml:gimbalYawRotateAngle>0</wpml:gimbalYawRotateAngle>"
      "<wpml:gimbalRotateTimeEnable>0</wpml:gimbalRotateTimeEnable>"
      "<wpml:gimbalRotateTime>0</wpml:gimbalRotateTime>"
      "<wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>"
      "</wpml:actionActuatorFuncParam></wpml:action></wpml:actionGroup>");
  // One whole placemark of the waylines form.
  Plan plan = make_plan("orbit");
  // The height 12.345 prints as 12.35 because the double nearest to it lies slightly above the
  // tie, unlike the exact tie of the 2.25 s hover.
  Waypoint w;
  w.lat = 1.5;
  w.lon = -2.25;
  w.z = 12.345;
  w.heading = 90.0;
  w.photo = true;
  // This flag outweighs the photo flag: the expected placemark has no action group at all. It also
  // switches to the stop with discontinuous curvature and to a straight line.
  w.no_actions = true;
  const std::vector<Waypoint> wps = {w};
  EXPECT_EQ(
      write_wpml_placemarks(plan, wps, false),
      "<Placemark><Point><coordinates>-2.25000000,1.50000000</coordinates></Point>"
      "<wpml:index>0</wpml:index><wpml:executeHeight>12.35</wpml:executeHeight>"
      "<wpml:waypointSpeed>8.00</wpml:waypointSpeed><wpml:waypointHeadingParam>"
      "<wpml:waypointHeadingMode>smoothTransition</wpml:waypointHeadingMode>"
      "<wpml:waypointHeadingAngle>90.0</wpml:waypointHeadingAngle>"
      "<wpml:waypointPoiPoint>0.000000,0.000000,0.000000</wpml:waypointPoiPoint>"
      "<wpml:waypointHeadingAngleEnable>1</wpml:waypointHeadingAngleEnable>"
      "<wpml:waypointHeadingPathMode>followBadArc</wpml:waypointHeadingPathMode></wpml:waypointHeadingParam>"
      "<wpml:waypointTurnParam><wpml:waypointTurnMode>toPointAndStopWithDiscontinuityCurvature</wpml:waypointTurnMode>"
      "<wpml:waypointTurnDampingDist>0</wpml:waypointTurnDampingDist></wpml:waypointTurnParam>"
      "<wpml:useStraightLine>1</wpml:useStraightLine></Placemark>");
}

// ---- fly-through lines ---------------------------------------------------------------

std::vector<Waypoint> grid_line(std::vector<std::pair<double, double>> points) {
  // Builds one survey line of photo waypoints flown without stopping. The transit flag affects the
  // heading on the way from the line's last waypoint to the next line. There must be at least one
  // point, because the first waypoint is marked after the loop.
  std::vector<Waypoint> wps;
  for (const auto& [x, y] : points) {
    Waypoint w = at(x, y);
    w.flown_through = true;
    w.photo = true;
    w.transit_heading = true;
    wps.push_back(std::move(w));
  }
  // Marks where a line begins. When lines are joined into one list, this is how the writer knows
  // to stop and to set the gimbal again.
  wps.front().first_of_line = true;
  return wps;
}

TEST(OutFlyThrough, LineStopsAtItsEndsAndSlowsForCorners) {
  // The corner at index 3 has a limit of sqrt(10), about 3.16 m/s. Index 2 gets the same value, so
  // the leg leading into the corner is already flown slowly. The line's first and last waypoints
  // stop, so no corner rule touches their 8.00.
  const Plan plan = make_plan("grid");
  // Straight on to (0,30), then a right-angle corner with legs 10 and 20.
  const auto wps = grid_line({{0, 0}, {0, 10}, {0, 20}, {0, 30}, {20, 30}});
  const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
  ASSERT_EQ(marks.size(), 5u);
  const Strings modes = {
      "toPointAndStopWithContinuityCurvature", "toPointAndPassWithContinuityCurvature",
      "toPointAndPassWithContinuityCurvature", "toPointAndPassWithContinuityCurvature",
      "toPointAndStopWithContinuityCurvature"};
  const Strings speeds = {"8.00", "8.00", "3.16", "3.16", "8.00"};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(element(marks[i], "waypointTurnMode"), modes[i]) << i;
    EXPECT_EQ(element(marks[i], "waypointSpeed"), speeds[i]) << i;
    EXPECT_EQ(element(marks[i], "useStraightLine"), "0") << i;
    EXPECT_EQ(actions_of(marks[i]).back(), "takePhoto") << i;
  }
  // The gimbal is set once per line, not at every photo.
  EXPECT_EQ(actions_of(marks[0]), (Strings{"gimbalRotate 0.0", "takePhoto"}));
  EXPECT_EQ(actions_of(marks[1]), (Strings{"takePhoto"}));
}

TEST(OutFlyThrough, ShortSegmentsCapSpeedOrHover) {
  Plan plan = make_plan("grid");
  // Works backwards through the cycle formula: 1.9 / 1.15 times 1.15 plus 0.1 is 2 s, which keeps
  // the numbers below easy to follow.
  plan.params.min_photo_interval = 1.9 / 1.15;  // mission cycle 2 s
  ASSERT_NEAR(camera_cycle(plan.params, &kCamera), 2.0, 1e-12);
  {
    auto wps = grid_line({{0, 0}, {0, 1}});
    // Without an earlier photo, the hover below comes from the short-segment rule alone. Covering
    // 1 m in a 2 s cycle would need 0.5 m/s, but the speed goes no lower than 1.00. That leg takes
    // 1 s, so the remaining 1 s is spent hovering.
    wps[0].photo = false;
    wps[0].speed = 10.0;
    const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
    EXPECT_EQ(element(marks[0], "waypointSpeed"), "1.00");
    EXPECT_EQ(element(marks[1], "waypointTurnMode"), "toPointAndStopWithContinuityCurvature");
    EXPECT_EQ(actions_of(marks[1]), (Strings{"hover 1.0", "takePhoto"}));
  }
  {
    auto wps = grid_line({{0, 0}, {0, 4}, {0, 8}});
    // Here lowering the speed is enough. Each 4 m leg at 2.00 m/s takes exactly the 2 s cycle, so
    // the middle waypoint is still passed and needs no hover.
    for (auto& w : wps) w.speed = 10.0;
    const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
    EXPECT_EQ(element(marks[0], "waypointSpeed"), "2.00");
    EXPECT_EQ(element(marks[1], "waypointSpeed"), "2.00");
    EXPECT_EQ(element(marks[1], "waypointTurnMode"), "toPointAndPassWithContinuityCurvature");
    EXPECT_EQ(actions_of(marks[1]), (Strings{"takePhoto"}));
  }
}

TEST(OutFlyThrough, StopAfterPhotoWaitsForTheCamera) {
  Plan plan = make_plan("grid");
  plan.params.min_photo_interval = 4.0;  // cycle 4.7 s, short cycle 4.6 s
  // The line's last photo stops: 2 m from rest to rest at 2 m/s^2 take 2 s, so
  // 2.6 s are left of the short cycle; the short segment adds 4.7 - 2 = 2.7 s.
  auto wps = grid_line({{0, 0}, {0, 2}});
  const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
  EXPECT_EQ(actions_of(marks[1]), (Strings{"hover 2.6", "hover 2.7", "takePhoto"}));
  // 2 m in 4.7 s would be about 0.43 m/s, so the lower bound of 1.00 applies here too. At that
  // speed the leg takes the 2 s that the comment above subtracts from 4.7.
  EXPECT_EQ(element(marks[0], "waypointSpeed"), "1.00");
}

TEST(OutFlyThrough, LineChangeFollowsTheWaylineAndSeriesUseStats) {
  Plan plan = make_plan("grid");
  // Fallback spacing for a capture series whose first waypoint has no trigger distance. The first
  // line uses it and prints 12.50, while the second line brings its own 9.0.
  json_set_key(plan.stats, "photo_spacing_m", JsonValue::num(12.5));
  auto first = grid_line({{0, 0}, {0, 50}});
  auto second = grid_line({{20, 50}, {20, 0}});
  first[0].capture_end = 1;
  // Series ends are indexes into the whole mission, not into the line. Once the lines are joined
  // the second one covers indexes 2 and 3, so its end is 3.
  second[0].capture_end = 3;
  second[0].trigger_distance = 9.0;
  first.insert(first.end(), second.begin(), second.end());
  // The series take the photos. With single photos left on, each waypoint would add takePhoto
  // actions of its own and the group list would change.
  for (auto& w : first) w.photo = false;
  const std::string text = write_wpml_placemarks(plan, first, false);
  const auto marks = split_placemarks(text);
  EXPECT_EQ(element(marks[0], "waypointHeadingMode"), "smoothTransition");
  EXPECT_EQ(element(marks[1], "waypointHeadingMode"), "followWayline");  // 20 m to the next line
  EXPECT_EQ(element(marks[2], "waypointHeadingMode"), "smoothTransition");
  // Group ids run on through the whole mission. Index 2 gets a gimbal group although the pitch has
  // not changed since index 0, because a new line sets the gimbal again.
  EXPECT_EQ(groups_of(text),
            (Strings{"0 0-0 sequence reachPoint", "1 0-1 sequence multipleDistance 12.50",
                     "2 2-2 sequence reachPoint", "3 2-3 sequence multipleDistance 9.00"}));
}

TEST(OutSeries, TriggerKindAndWhereSeriesAreLeftOut) {
  struct Case {
    const char* type;
    const char* capture_mode;
    bool transit;
    Strings groups;
  };
  const std::string gimbal = "0 0-0 sequence reachPoint";
  // A series is written only on a grid whose capture mode is distance or timed. Timed mode ignores
  // the waypoint's trigger distance and takes the interval from the statistics. A series that
  // starts on a transit waypoint is dropped altogether, and is not moved to the next waypoint.
  const Case cases[] = {
      {"grid", "distance", false, {gimbal, "1 0-2 sequence multipleDistance 7.00"}},
      {"grid", "timed", false, {gimbal, "1 0-2 sequence multipleTiming 2.50"}},
      {"grid", "stop", false, {gimbal}},
      {"orbit", "distance", false, {gimbal}},
      {"grid", "distance", true, {"0 1-1 sequence reachPoint"}},  // the gimbal waits for index 1
  };
  for (const Case& c : cases) {
    Plan plan = make_plan(c.type);
    plan.params.capture_mode = c.capture_mode;
    json_set_key(plan.stats, "photo_interval_s", JsonValue::num(2.5));
    std::vector<Waypoint> wps = {at(0, 0), at(0, 10), at(0, 20)};
    wps[0].capture_end = 2;
    wps[0].trigger_distance = 7.0;
    wps[0].no_actions = c.transit;
    EXPECT_EQ(groups_of(write_wpml_placemarks(plan, wps, false)), c.groups)
        << c.type << " " << c.capture_mode << " " << c.transit;
  }
}

// ---- stops ------------------------------------------------------------------------

TEST(OutStopAndShoot, HoverFromCycleAndLegs) {
  struct Case {
    double hover_time;
    double shutter_denom;
    double min_interval;
    Strings first;
    Strings second;
  };
  const Case cases[] = {
      // No earlier photo: hover_time, rounded; 0 is still written.
      {1.26,
       1000.0,
       0.7,
       {"gimbalRotate -30.0", "hover 1.3", "takePhoto"},
       {"hover 1.3", "takePhoto"}},
      {0.0,
       1000.0,
       0.7,
       {"gimbalRotate -30.0", "hover 0.0", "takePhoto"},
       {"hover 0.0", "takePhoto"}},
      // Cycle 10*1.15+0.1 = 11.6 s; 2 legs of 1 m: 11.6 - 2*sqrt(2/2)*sqrt(2) = 8.77 s.
      {1.0,
       1000.0,
       10.0,
       {"gimbalRotate -30.0", "hover 1.0", "takePhoto"},
       {"hover 8.8", "takePhoto"}},
      // A 0.5 s exposure: a hover of 0.8 s after every photo.
      {1.0,
       2.0,
       0.7,
       {"gimbalRotate -30.0", "hover 1.0", "takePhoto", "hover 0.8"},
       {"hover 1.0", "takePhoto", "hover 0.8"}},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan("orbit");
    plan.params.hover_time = c.hover_time;
    plan.params.shutter_denom = c.shutter_denom;
    plan.params.min_photo_interval = c.min_interval;
    // Photos are taken at index 0 and index 2, with a plain stop between them. The camera's
    // waiting time is therefore reduced by the travel time of both legs, not only of the last one.
    std::vector<Waypoint> wps = {at(0, 0), at(0, 1), at(0, 2)};
    for (auto& w : wps) w.pitch = -30.0;
    wps[0].photo = true;
    wps[2].photo = true;
    // For the third case each 1 m leg takes 2 * sqrt(1 / 2), about 1.41 s from rest to rest. Both
    // together leave 11.6 - 2.83 = 8.77 s, printed as 8.8. In the other cases the remaining wait
    // is shorter than the hover setting, so the setting is what gets written.
    const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
    EXPECT_EQ(actions_of(marks[0]), c.first) << c.hover_time;
    EXPECT_EQ(actions_of(marks[2]), c.second) << c.hover_time;
    // A gimbal action appears only when the pitch differs from the last one set, so this waypoint
    // has nothing to do.
    EXPECT_EQ(actions_of(marks[1]), Strings{}) << "same pitch, no photo";
  }
}

TEST(OutStopAndShoot, StopSpeedFromNextLegAndTransit) {
  Plan plan = make_plan("orbit");
  // The legs are 2 m, 98 m and 0 m long. For 98 m the stop rule allows sqrt(98 * 2) = 14 m/s, so
  // the cruise speed of 8 decides. The zero-length leg shows that a transit waypoint does not
  // follow the stop rule.
  std::vector<Waypoint> wps = {at(0, 0), at(0, 2), at(0, 100), at(0, 100)};
  wps[2].no_actions = true;
  // The photo flag on a transit waypoint has no effect; the placemark is expected to hold no
  // action group.
  wps[2].photo = true;
  const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
  EXPECT_EQ(element(marks[0], "waypointSpeed"), "2.00");  // sqrt(2 m * 2 m/s^2)
  EXPECT_EQ(element(marks[1], "waypointSpeed"), "8.00");
  EXPECT_EQ(element(marks[2], "waypointSpeed"), "8.00");  // transit: no stop speed
  EXPECT_EQ(element(marks[2], "useStraightLine"), "1");
  EXPECT_EQ(marks[2].find("actionGroup"), std::string::npos);
  EXPECT_EQ(element(marks[3], "waypointSpeed"), "8.00");  // the last waypoint has no next leg
  EXPECT_EQ(actions_of(marks[3]), Strings{});             // the transit left the gimbal state alone
}

TEST(OutPanorama, PitchListHovers) {
  Plan plan = make_plan("pano");
  plan.params.hover_time = 1.0;  // cycle 0.905 s
  std::vector<Waypoint> wps = {at(0, 0), at(0, 3)};
  // The pitch list takes the photos; `photo` would add a stop-and-shoot one.
  wps[0].shot_pitches = std::vector<double>{0.0, -30.0, -90.0};
  // The list starts at the angle where the previous stop left the gimbal, yet the first gimbal
  // action is still written. A pitch list always sets its first angle explicitly.
  wps[1].shot_pitches = std::vector<double>{-90.0, 20.0};
  wps[1].pitch = -90.0;
  plan.params.min_photo_interval = 3.0;  // cycle 3.55 s
  const auto marks = split_placemarks(write_wpml_placemarks(plan, wps, false));
  // k >= 1: max(|dp|/60 + 0.4, cycle, hover_time).
  EXPECT_EQ(actions_of(marks[0]),
            (Strings{"gimbalRotate 0.0", "hover 1.0", "takePhoto", "gimbalRotate -30.0",
                     "hover 3.5", "takePhoto", "gimbalRotate -90.0", "hover 3.5", "takePhoto"}));
  // Index 1: h0 = max(1, 3.55 - 2*sqrt(3/2)) = 1.1; |110|/60 + 0.4 = 2.23 < cycle.
  EXPECT_EQ(actions_of(marks[1]), (Strings{"gimbalRotate -90.0", "hover 1.1", "takePhoto",
                                           "gimbalRotate 20.0", "hover 3.5", "takePhoto"}));
  plan.params.min_photo_interval = 0.7;
  wps[1].shot_pitches = std::vector<double>{-90.0, 90.0};
  const auto wide = split_placemarks(write_wpml_placemarks(plan, wps, false));
  // Item 4 is the hover of the second photo, after a gimbal action, a hover and a photo for the
  // first one and then the second gimbal action. With the cycle back at 0.905 s, the 180 degree
  // swing is now the longest of the three times.
  EXPECT_EQ(actions_of(wide[1])[4], "hover 3.4");  // 180/60 + 0.4
  // An empty list counts as no list.
  wps[1].shot_pitches = std::vector<double>{};
  // With the list empty, the waypoint's own pitch counts again. It differs from the -90 where the
  // first stop ended, so a single gimbal action is written, with no photo because the photo flag
  // is not set.
  wps[1].pitch = -45.0;
  EXPECT_EQ(actions_of(split_placemarks(write_wpml_placemarks(plan, wps, false))[1]),
            (Strings{"gimbalRotate -45.0"}));
}

// The right pitch stays unset on purpose for the tests: shots to the left use -20, and shots to
// the right fall back to the common side pitch of -45. After the last shot the aircraft turns back
// to the track yaw of 90.
SideStop side_stop(std::vector<SideAim> shots) {
  SideStop stop;
  stop.left_pitch = -20.0;
  stop.side_pitch = -45.0;
  stop.track_yaw = 90.0;
  stop.shots = std::move(shots);
  return stop;
}

TEST(OutSideShots, DirectionsHeadingsAndPitches) {
  struct Case {
    std::vector<SideAim> shots;
    Strings actions;
  };
  // Turn directions follow the order and side of the shots, not the shorter way round. Going from
  // -90 to 170 would be 100 degrees counter-clockwise, yet clockwise is expected. Headings are
  // wrapped first, so 270 is written as -90 and -190 as 170. Even an empty shot list turns back to
  // the track yaw and sets the waypoint's pitch again.
  const Case cases[] = {
      {{{"left", 0.0}, {"right", 180.0}},
       {"gimbalRotate -20.0", "rotateYaw 0.0 counterClockwise", "hover 1.0", "takePhoto",
        "gimbalRotate -45.0", "rotateYaw 180.0 clockwise", "hover 1.0", "takePhoto",
        "rotateYaw 90.0 counterClockwise", "gimbalRotate -10.0"}},
      {{{"right", 270.0}, {"left", -190.0}},
       {"gimbalRotate -45.0", "rotateYaw -90.0 clockwise", "hover 1.0", "takePhoto",
        "gimbalRotate -20.0", "rotateYaw 170.0 clockwise", "hover 1.0", "takePhoto",
        "rotateYaw 90.0 clockwise", "gimbalRotate -10.0"}},
      {{{"Right", 90.0}},
       {"gimbalRotate -45.0", "rotateYaw 90.0 counterClockwise", "hover 1.0", "takePhoto",
        "rotateYaw 90.0 counterClockwise", "gimbalRotate -10.0"}},
      {{}, {"rotateYaw 90.0 counterClockwise", "gimbalRotate -10.0"}},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan("orbit");
    std::vector<Waypoint> wps = {at(0, 0)};
    wps[0].pitch = -10.0;
    // The side data is optional and has to be created before the stop can be stored in it.
    wps[0].side.emplace().side_stop = side_stop(c.shots);
    const std::string text = write_wpml_placemarks(plan, wps, false);
    Strings expected = {"gimbalRotate -10.0"};
    expected.insert(expected.end(), c.actions.begin(), c.actions.end());
    EXPECT_EQ(actions_of(text), expected) << c.shots.size();
    // The approach pitch, the shots and the return all share one action group, so they run as one
    // sequence at the waypoint.
    EXPECT_EQ(groups_of(text).size(), 1u);
  }
}

TEST(OutSideShots, SkippedAtStopsAndLookPitchBySide) {
  std::vector<Waypoint> wps = {at(0, 0), at(0, 5), at(0, 10), at(0, 15)};
  wps[0].side.emplace().side_stop = side_stop({{"left", 0.0}});
  // Inside a stop the side shots are left out. Only the usual gimbal action of the first waypoint
  // remains.
  wps[0].in_stop = true;
  struct Look {
    std::string side;
    std::optional<double> left;
    std::optional<double> right;
  };
  // Covers how a side name picks its pitch: "l" already counts as left, the empty name takes the
  // right pitch, and a side without a pitch of its own uses the common -45.
  const Look looks[] = {{"l", -20.0, -30.0}, {"", -20.0, -30.0}, {"right", -20.0, std::nullopt}};
  for (std::size_t k = 0; k < 3; ++k) {
    SideShot look;
    look.side = looks[k].side;
    look.left_pitch = looks[k].left;
    look.right_pitch = looks[k].right;
    look.side_pitch = -45.0;
    wps[k + 1].side.emplace().side_shot = look;
    wps[k + 1].photo = true;
    wps[k + 1].side_photo = true;  // stop and shoot even on a grid
  }
  // Uses the template form because only that one carries the gimbalPitchAngle element. The action
  // check further down shows that the gimbal action uses the same looked-up pitch and not the
  // waypoint's own pitch.
  const auto marks = split_placemarks(write_wpml_placemarks(make_plan("grid"), wps, true));
  EXPECT_EQ(actions_of(marks[0]), (Strings{"gimbalRotate 0.0"}));
  EXPECT_EQ(element(marks[1], "gimbalPitchAngle"), "-20.0");
  EXPECT_EQ(element(marks[2], "gimbalPitchAngle"), "-30.0");
  EXPECT_EQ(element(marks[3], "gimbalPitchAngle"), "-45.0");
  EXPECT_EQ(actions_of(marks[2]), (Strings{"gimbalRotate -30.0", "hover 1.0", "takePhoto"}));
}

// ---- video ------------------------------------------------------------------------

std::vector<Waypoint> keyframes() {
  // Four keyframes with a different pitch each, so that a written angle shows which keyframe it
  // came from. Damping is set to zero instead of left unset, which makes it print as 0.0.
  std::vector<Waypoint> wps = {at(0, 0), at(10, 0), at(20, 5), at(30, 5)};
  const double pitches[] = {-10.0, -20.0, -25.0, -30.0};
  for (std::size_t k = 0; k < wps.size(); ++k) {
    wps[k].keyframe = true;
    wps[k].turn_damping = 0.0;
    wps[k].pitch = pitches[k];
    wps[k].speed = 3.0;
  }
  // Only this keyframe waits, so a hover of 1.5 s identifies the hold and cannot be confused with
  // the 2.0 s hover before recording starts.
  wps[2].hold = 1.5;
  return wps;
}

TEST(OutVideo, PlannedCameraRecordsAndEasesTheGimbal) {
  Plan plan = make_plan("video");
  const auto wps = keyframes();
  const std::string text = write_wpml_placemarks(plan, wps, false);
  const auto marks = split_placemarks(text);
  // Between keyframes the gimbal eases toward the pitch of the next one, so the action at index 0
  // already names -20. The last keyframe has no successor and therefore gets no easing action.
  EXPECT_EQ(actions_of(marks[0]), (Strings{"gimbalRotate -10.0", "hover 2.0", "startRecord",
                                           "gimbalEvenlyRotate -20.0"}));
  EXPECT_EQ(elements(marks[0], "actionId"), (Strings{"0", "1", "2", "3"}));
  EXPECT_EQ(actions_of(marks[2]), (Strings{"hover 1.5", "gimbalEvenlyRotate -30.0"}));
  EXPECT_EQ(actions_of(marks[3]), (Strings{"stopRecord"}));
  // Each easing group spans two neighbouring waypoints and is parallel, because it runs during the
  // flight between them. What happens at the keyframe itself sits in a sequence group that comes
  // first, so the hold at index 2 precedes the easing.
  EXPECT_EQ(groups_of(text), (Strings{"0 0-0 sequence reachPoint", "1 0-1 parallel reachPoint",
                                      "2 1-2 parallel reachPoint", "3 2-2 sequence reachPoint",
                                      "4 2-3 parallel reachPoint", "5 3-3 sequence reachPoint"}));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(element(marks[i], "waypointHeadingMode"), "smoothTransition");
    EXPECT_EQ(element(marks[i], "waypointSpeed"), "3.00");  // no stop or corner rules
    EXPECT_EQ(element(marks[i], "useStraightLine"), "0");
    EXPECT_EQ(element(marks[i], "waypointTurnDampingDist"), "0.0");
    EXPECT_EQ(element(marks[i], "waypointGimbalPitchAngle"), format_fixed(wps[i].pitch, 1));
  }
  // The gimbal heading block belongs to the waylines form only; the template form must not contain
  // it even for video.
  EXPECT_EQ(write_wpml_placemarks(plan, wps, true).find("waypointGimbalHeadingParam"),
            std::string::npos);
}

TEST(OutVideo, FreeCameraSkipsGimbalActionsAndIdZero) {
  Plan plan = make_plan("video");
  // With a free camera the pilot keeps control of heading and gimbal, so the writer leaves out the
  // gimbal actions and sets the heading mode to manual. Recording and holds are still written.
  plan.params.vid_cam = "free";
  const auto wps = keyframes();
  const std::string text = write_wpml_placemarks(plan, wps, false);
  const auto marks = split_placemarks(text);
  EXPECT_EQ(actions_of(marks[0]), (Strings{"hover 2.0", "startRecord"}));
  // Id 0 stays unused when the opening gimbal action is missing, so the remaining actions keep ids
  // from 1 upward.
  EXPECT_EQ(elements(marks[0], "actionId"), (Strings{"1", "2"}));
  EXPECT_EQ(text.find("gimbalEvenlyRotate"), std::string::npos);
  EXPECT_EQ(text.find("gimbalRotate"), std::string::npos);
  EXPECT_EQ(element(marks[1], "waypointHeadingMode"), "manually");
  EXPECT_EQ(groups_of(text), (Strings{"0 0-0 sequence reachPoint", "1 2-2 sequence reachPoint",
                                      "2 3-3 sequence reachPoint"}));
  // Without recording, the opening hover and the hold are what is left. Their ids 1 and 2 show
  // that numbering continues from one waypoint to the next, and the last keyframe ends up with no
  // action.
  plan.params.vid_rec = false;
  const auto quiet = split_placemarks(write_wpml_placemarks(plan, wps, false));
  EXPECT_EQ(elements(quiet[0], "actionId"), (Strings{"1"}));
  EXPECT_EQ(elements(quiet[2], "actionId"), (Strings{"2"}));
  EXPECT_EQ(actions_of(quiet[3]), Strings{});
}

// ---- chain pieces -------------------------------------------------------------------

TEST(OutChain, PieceSettingsAndFlagsHoldUntilTheNextPiece) {
  Plan plan = make_plan("chain");
  auto survey = std::make_shared<ChainItem>();
  // Hover time and capture mode differ from the plan's, so the results show whose settings were
  // used. Plan settings would give a hover of 1.0 s where the survey piece gives 2.0.
  survey->params = default_params();
  survey->params.hover_time = 2.0;
  survey->params.capture_mode = "timed";
  survey->stats = JsonValue::object();
  json_set_key(survey->stats, "photo_interval_s", JsonValue::num(1.5));
  auto shot = std::make_shared<ChainItem>();
  shot->params = default_params();
  shot->params.vid_rec = true;
  shot->stats = JsonValue::object();

  std::vector<Waypoint> wps = {at(0, 0), at(0, 10), at(0, 20), at(0, 30), at(0, 40), at(0, 50)};
  // A context is attached to the waypoint where something changes and refers to the shared piece.
  // Waypoints without a context carry on with the last one, which the test checks at indexes 1 and
  // 4.
  ChainContext stops{survey};
  stops.stop_and_shoot = true;
  stops.first = true;
  wps[0].chain_context = stops;
  wps[0].photo = true;
  wps[1].photo = true;  // no piece: the survey's settings still hold
  ChainContext flown{survey};
  flown.last = true;
  wps[2].chain_context = flown;
  // A series that starts and ends at the same waypoint is allowed. Its kind and its 1.50 s
  // interval come from the piece's own mode and statistics.
  wps[2].capture_end = 2;
  ChainContext video{shot};
  video.video = true;
  video.first = true;
  wps[3].chain_context = video;
  wps[3].photo = true;  // video pieces take no stop photos
  ChainContext video_end{shot};
  video_end.video = true;
  video_end.last = true;
  wps[5].chain_context = video_end;

  const std::string text = write_wpml_placemarks(plan, wps, false);
  const auto marks = split_placemarks(text);
  EXPECT_EQ(actions_of(marks[0]), (Strings{"gimbalRotate 0.0", "hover 2.0", "takePhoto"}));
  EXPECT_EQ(actions_of(marks[1]), (Strings{"hover 2.0", "takePhoto"}));
  // Groups 0 and 1 belong to the photo stops before it. There is no gimbal group here because the
  // pitch is the same as at those stops.
  EXPECT_EQ(groups_of(marks[2]), (Strings{"2 2-2 sequence multipleTiming 1.50"}));
  // The start of a video piece sets the gimbal even at an unchanged pitch, then waits 2 s and
  // records. The photo flag set on this waypoint leaves no trace.
  EXPECT_EQ(actions_of(marks[3]),
            (Strings{"gimbalRotate 0.0", "hover 2.0", "startRecord", "gimbalEvenlyRotate 0.0"}));
  EXPECT_EQ(actions_of(marks[4]), (Strings{"gimbalEvenlyRotate 0.0"}));
  EXPECT_EQ(actions_of(marks[5]), (Strings{"stopRecord"}));
  EXPECT_NE(marks[3].find("waypointGimbalHeadingParam"), std::string::npos);
  EXPECT_EQ(marks[2].find("waypointGimbalHeadingParam"), std::string::npos);
  EXPECT_EQ(element(marks[0], "waypointSpeed"), "4.47");  // stop speed sqrt(10 * 2)
  // In a video piece the stop rule does not apply. The 10 m leg would otherwise limit this
  // waypoint to 4.47 m/s, as it does at index 0.
  EXPECT_EQ(element(marks[4], "waypointSpeed"), "8.00");
}

// ---- KMZ ----------------------------------------------------------------------------

constexpr std::int64_t kClock = 1765700000123;

// The totals are stored as given and not derived from the waypoints, so a test can choose values
// that expose rounding and need not match the path.
Mission mission_of(std::vector<Waypoint> wps, double distance, double time) {
  Mission mission;
  mission.waypoints = std::move(wps);
  mission.distance_m = distance;
  mission.time_s = time;
  return mission;
}

TEST(OutKmz, ArchiveHoldsTheTwoDocumentsInOrder) {
  const Plan plan = make_plan("orbit");
  const Mission mission = mission_of({at(0, 0), at(0, 10)}, 10.0, 20.0);
  const auto kmz = build_mission_kmz(plan, mission, {}, kClock);
  ASSERT_TRUE(kmz) << kmz.error();
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/m.kmz", *kmz);
  // The oracle script and the unzip tool read the file on their own, so the archive is judged by
  // more than the project's reader. The listing also fixes the entry order, template first.
  const auto listing = qvtest::run_oracle("wpml_check.py", {"kmz", dir + "/m.kmz"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_EQ(listing.out, "None\nwpmz/template.kml\nwpmz/waylines.wpml\n");
  const auto unzip = qvtest::run_command({"unzip", "-t", dir + "/m.kmz"});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out;
  const auto docs = build_mission_documents(plan, mission, {}, kClock);
  ASSERT_TRUE(docs);
  const auto entries = read_zip(*kmz, 1 << 20);
  ASSERT_TRUE(entries);
  // The packed entries must equal the documents built directly. This link lets the other tests
  // work on the documents and leave the archive aside.
  EXPECT_EQ((*entries)[0].data, docs->template_kml);
  EXPECT_EQ((*entries)[1].data, docs->waylines_wpml);
  // The same mission and clock give the same bytes.
  EXPECT_EQ(*build_mission_kmz(plan, mission, {}, kClock), *kmz);
}

TEST(OutKmz, ReusedBuffersGiveTheSameFilesAsFreshOnes) {
  const Plan plan = make_plan("orbit");
  std::vector<Waypoint> long_path;
  // Forty waypoints make documents far longer than the two-waypoint mission that follows, so
  // leftover text at the end of a buffer would be noticed.
  for (int k = 0; k < 40; ++k) long_path.push_back(at(0, 10.0 * k));
  const Mission long_mission = mission_of(long_path, 390.0, 90.0);
  const Mission short_mission = mission_of({at(0, 0), at(0, 10)}, 10.0, 20.0);
  Mission unfit = short_mission;
  // A flight time that is not a number makes the export fail. This mission runs between the other
  // two, so the buffers are also reused after a failed build.
  unfit.time_s = std::nan("");

  // Longer, failing and shorter missions through one set of buffers: nothing
  // of an earlier mission is left in a later one.
  MissionDocuments buffers;
  ASSERT_TRUE(build_mission_kmz(plan, long_mission, {}, kClock, buffers));
  EXPECT_FALSE(build_mission_kmz(plan, unfit, {}, kClock, buffers));
  const auto reused = build_mission_kmz(plan, short_mission, {}, kClock, buffers);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(*reused, *build_mission_kmz(plan, short_mission, {}, kClock));
  const auto fresh = build_mission_documents(plan, short_mission, {}, kClock);
  ASSERT_TRUE(fresh);
  // After a successful build the buffers hold the documents of that mission, so a caller can read
  // them without building them again.
  EXPECT_EQ(buffers.template_kml, fresh->template_kml);
  EXPECT_EQ(buffers.waylines_wpml, fresh->waylines_wpml);
}

TEST(OutKmz, DocumentFrameWithDefaults) {
  Plan plan = make_plan("orbit");
  struct Case {
    double distance;
    double time;
    const char* distance_text;
    const char* duration_text;
  };
  // Distance has one decimal and duration none. 84.25, 62.5 and 63.5 are exact ties and go to the
  // even digit, giving 84.2, 62 and 64. 0.05 becomes 0.1 because its nearest double lies just
  // above the tie.
  const Case cases[] = {
      {84.25, 62.5, "84.2", "62"}, {84.26, 63.5, "84.3", "64"}, {0.05, 0.5, "0.1", "0"}};
  for (const Case& c : cases) {
    const auto docs =
        build_mission_documents(plan, mission_of({at(0, 0)}, c.distance, c.time), {}, kClock);
    ASSERT_TRUE(docs);
    EXPECT_EQ(element(docs->waylines_wpml, "distance"), c.distance_text);
    EXPECT_EQ(element(docs->waylines_wpml, "duration"), c.duration_text);
  }
  const auto docs = build_mission_documents(plan, mission_of({at(0, 0)}, 1.0, 1.0), {}, kClock);
  ASSERT_TRUE(docs);
  // The header, the mission settings and the first folder tags are compared as literal text, so a
  // changed default or a reordered element fails here. The creation time appears only in the
  // template, and the settings block is the same in both documents.
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
      "xmlns:wpml=\"http://www.dji.com/wpmz/1.0.6\">";
  const std::string config =
      "<wpml:missionConfig><wpml:flyToWaylineMode>safely</wpml:flyToWaylineMode>"
      "<wpml:finishAction>goHome</wpml:finishAction><wpml:exitOnRCLost>executeLostAction</wpml:exitOnRCLost>"
      "<wpml:executeRCLostAction>goBack</wpml:executeRCLostAction>"
      "<wpml:takeOffSecurityHeight>20.0</wpml:takeOffSecurityHeight>"
      "<wpml:globalTransitionalSpeed>10.0</wpml:globalTransitionalSpeed>"
      "<wpml:droneInfo><wpml:droneEnumValue>68</wpml:droneEnumValue>"
      "<wpml:droneSubEnumValue>0</wpml:droneSubEnumValue></wpml:droneInfo></wpml:missionConfig>";
  // Searching backwards from position 0 can only match at the very start, so this works as a test
  // for the prefix.
  EXPECT_EQ(docs->template_kml.rfind(header +
                                         "<Document><wpml:author>quorvane</wpml:author>"
                                         "<wpml:createTime>1765700000123</wpml:createTime>"
                                         "<wpml:updateTime>1765700000123</wpml:updateTime>" +
                                         config + "<Folder>",
                                     0),
            0u);
  EXPECT_EQ(
      docs->waylines_wpml.rfind(header + "<Document>" + config + "<Folder><wpml:templateId>0", 0),
      0u);
  EXPECT_EQ(kWpmlNamespace.size(), 29u);
  EXPECT_TRUE(kWpmlNamespace.starts_with(kWpmlNamespaceBase));
  for (const std::string* doc : {&docs->template_kml, &docs->waylines_wpml}) {
    // The only line break is the one after the XML declaration; the rest of each document is a
    // single line.
    EXPECT_EQ(std::count(doc->begin(), doc->end(), '\n'), 1);
    EXPECT_TRUE(doc->ends_with("</Folder></Document></kml>"));
    EXPECT_EQ(element(*doc, "autoFlightSpeed"), "8.00");
  }
  EXPECT_EQ(element(docs->template_kml, "globalHeight"), "60.00");
  EXPECT_EQ(element(docs->template_kml, "gimbalPitchMode"), "usePointSetting");

  // Without a "speed_ms" statistic the flight speed is written as 0.00, not left out. The same
  // change of plan shows that a free video camera switches the template's gimbal mode to manual.
  plan.stats = JsonValue::object();
  plan.mission_type = "video";
  plan.params.vid_cam = "free";
  const auto video = build_mission_documents(plan, mission_of({at(0, 0)}, 1.0, 1.0), {}, kClock);
  ASSERT_TRUE(video);
  EXPECT_EQ(element(video->template_kml, "gimbalPitchMode"), "manual");
  EXPECT_EQ(element(video->template_kml, "autoFlightSpeed"), "0.00");
  EXPECT_EQ(element(video->waylines_wpml, "autoFlightSpeed"), "0.00");
}

TEST(OutKmz, TemplatePiecesGoInUnchanged) {
  const Plan plan = make_plan("orbit");
  MissionTemplate tmpl;
  tmpl.ns = "http://www.dji.com/wpmz/1.0.2";
  // The template's pieces are ready-made XML and replace the built-in drone block. They must
  // follow the transit speed directly, drone before payload, with nothing in between.
  tmpl.drone_info =
      "<wpml:droneInfo><wpml:droneEnumValue>77</wpml:droneEnumValue></wpml:droneInfo>";
  tmpl.payload_info =
      "<wpml:payloadInfo><wpml:payloadEnumValue>66</wpml:payloadEnumValue></wpml:payloadInfo>";
  const auto docs = build_mission_documents(plan, mission_of({at(0, 0)}, 1.0, 1.0), tmpl, kClock);
  ASSERT_TRUE(docs);
  for (const std::string* doc : {&docs->template_kml, &docs->waylines_wpml}) {
    EXPECT_NE(doc->find("xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">"), std::string::npos);
    EXPECT_NE(doc->find("</wpml:globalTransitionalSpeed>" + *tmpl.drone_info + *tmpl.payload_info +
                        "</wpml:missionConfig>"),
              std::string::npos);
  }
}

TEST(OutKmz, OnlyDocumentedMissionEndingsAreWritten) {
  struct Case {
    const char* finish;
    const char* rc_lost;
    const char* finish_text;
    const char* rc_lost_text;
  };
  // A value is used only when it matches a known word exactly, including upper and lower case.
  // Anything else falls back to goHome or goBack, so "gohome", an empty string and text containing
  // markup give the defaults.
  const Case cases[] = {
      {"noAction", "hover", "noAction", "hover"},
      {"autoLand", "landing", "autoLand", "landing"},
      {"gotoFirstWaypoint", "goBack", "gotoFirstWaypoint", "goBack"},
      {"gohome", "Hover", "goHome", "goBack"},
      {"goHome</wpml:finishAction><wpml:x>", "hover\"/>", "goHome", "goBack"},
      {"", "", "goHome", "goBack"},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan("orbit");
    plan.params.finish_action = c.finish;
    plan.params.rc_lost_action = c.rc_lost;
    // The checking function and the writer must agree: it returns true exactly for those inputs
    // that reach the document unchanged.
    EXPECT_EQ(is_documented_finish_action(c.finish), std::string(c.finish) == c.finish_text);
    EXPECT_EQ(is_documented_rc_lost_action(c.rc_lost), std::string(c.rc_lost) == c.rc_lost_text);
    const auto docs = build_mission_documents(plan, mission_of({at(0, 0)}, 1.0, 1.0), {}, kClock);
    ASSERT_TRUE(docs);
    // Comparing the full list also proves that the element occurs once, so no second one came in
    // through the setting.
    EXPECT_EQ(elements(docs->waylines_wpml, "finishAction"), Strings{c.finish_text});
    EXPECT_EQ(elements(docs->template_kml, "executeRCLostAction"), Strings{c.rc_lost_text});
  }
  std::string escaped;
  // The escaped text is appended to the string passed in. The ampersand case shows that each
  // character is replaced once, so the ampersands of the new entities are not escaped again.
  append_xml_escaped(escaped, "a<b>&\"c'");
  EXPECT_EQ(escaped, "a&lt;b&gt;&amp;&quot;c&apos;");
}

TEST(OutKmz, TransitSpeedIsTheOneThePlanUsed) {
  struct Case {
    double transit_speed;
    const char* text;
  };
  // Zero stands for "not set" and gives the default of 10. Other values are used with a lower
  // bound of 1, so -3 and 0.4 both become 1.0.
  const Case cases[] = {
      {0.0, "10.0"}, {-3.0, "1.0"}, {0.4, "1.0"}, {7.5, "7.5"}, {15.0, "15.0"},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan("orbit");
    plan.params.transit_speed = c.transit_speed;
    const auto docs = build_mission_documents(plan, mission_of({at(0, 0)}, 1.0, 1.0), {}, kClock);
    ASSERT_TRUE(docs) << c.transit_speed << ": " << docs.error();
    EXPECT_EQ(elements(docs->template_kml, "globalTransitionalSpeed"), Strings{c.text}) << c.transit_speed;
    EXPECT_EQ(elements(docs->waylines_wpml, "globalTransitionalSpeed"), Strings{c.text}) << c.transit_speed;
    // The speed in the documents must be the one the rest of the program computes from the same
    // parameters, so both are held to the same text.
    EXPECT_EQ(format_fixed(effective_transit_speed(plan.params), 1), c.text) << c.transit_speed;
  }
}

TEST(OutKmz, ExportRefusesNonFiniteNumbersAndStrayGroupIndexes) {
  struct Case {
    // Lambdas without captures convert to this plain function pointer, which lets each row hold
    // its own change next to the message it should cause.
    void (*change)(Plan&, Mission&);
    const char* message;  // "" = written
  };
  const Case cases[] = {
      {[](Plan&, Mission& m) { m.waypoints[1].lat = NAN; },
       "The mission file was not written: waypoint index 1 has a latitude that is not a finite number. "
       "Check the settings and plan the mission again."},
      {[](Plan&, Mission& m) { m.waypoints[2].speed = INFINITY; },
       "The mission file was not written: waypoint index 2 has a speed that is not a finite number. "
       "Check the settings and plan the mission again."},
      {[](Plan& p, Mission&) {
         // On an orbit the photo at index 0 is a stop whose hover comes from this setting, so the
         // bad number is reached while writing. The message names the waypoint although the value
         // belongs to the plan.
         p.mission_type = "orbit";
         p.params.hover_time = NAN;
       },
       "The mission file was not written: waypoint index 0 has a hover time that is not a finite number. "
       "Check the settings and plan the mission again."},
      {[](Plan&, Mission& m) { m.waypoints[0].turn_damping = NAN; },
       "The mission file was not written: waypoint index 0 has a turn damping that is not a finite number. "
       "Check the settings and plan the mission again."},
      {[](Plan&, Mission& m) { m.time_s = NAN; },
       "The mission file was not written: the mission flight time is not a finite number. "
       "Check the settings and plan the mission again."},
      {[](Plan& p, Mission&) { p.params.takeoff_security_height = INFINITY; },
       "The mission file was not written: the takeoff security height is not a finite number. "
       "Check the settings and plan the mission again."},
      {[](Plan&, Mission& m) { m.waypoints[1].capture_end = 3; },
       "The mission file was not written: the action group at waypoint index 1 ends at index 3, "
       "outside 1 to 2. Plan the mission again."},
      {[](Plan&, Mission& m) { m.waypoints[1].capture_end = 0; },
       "The mission file was not written: the action group at waypoint index 1 ends at index 0, "
       "outside 1 to 2. Plan the mission again."},
      // Not written, so not refused: a series on a transit waypoint, NaN on a skipped field.
      {[](Plan&, Mission& m) {
         // The writer judges only what it would put in the file. A transit waypoint drops its
         // series, so the end index 7 does not matter, and a waypoint's time has no place in the
         // documents.
         m.waypoints[1].capture_end = 7;
         m.waypoints[1].no_actions = true;
         m.waypoints[1].time = NAN;
       },
       ""},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan("grid");
    Mission mission = mission_of({at(0, 0), at(0, 10), at(0, 20)}, 20.0, 30.0);
    // One photo is needed so that a hover time is written at all in the row that sets it to a
    // non-number.
    mission.waypoints[0].photo = true;
    c.change(plan, mission);
    const auto kmz = build_mission_kmz(plan, mission, {}, kClock);
    if (*c.message == '\0') {
      EXPECT_TRUE(kmz) << kmz.error();
    } else {
      ASSERT_FALSE(kmz) << c.message;
      EXPECT_EQ(kmz.error(), c.message);
    }
    // The simulation's form is written whatever the numbers.
    EXPECT_EQ(split_placemarks(write_wpml_placemarks(plan, mission.waypoints, false)).size(), 3u);
  }
}

// ---- golden missions ---------------------------------------------------------------

struct Golden {
  // Forms the start of both file names under tests/data/wpml and the key in the oracle's inputs,
  // so renaming a mission means renaming its files as well.
  std::string name;
  Plan plan;
  Mission mission;
};

// The missions are chosen so that each kind of output appears in at least one checked-in pair of
// files. Changing a number here changes the documents, and the comparison then fails until the
// files are rewritten.
std::vector<Golden> golden_missions() {
  std::vector<Golden> out;
  {  // Stop and shoot around a subject.
    Plan plan = make_plan("orbit");
    // Gives a 0.5 s exposure, which adds a hover of 0.8 s after each photo.
    plan.params.shutter_denom = 2.0;
    std::vector<Waypoint> wps;
    for (int k = 0; k < 5; ++k) {
      const double a = k * 72.0 * kDegToRad;
      Waypoint w = at(30 * std::sin(a), 30 * std::cos(a), 40.0);
      // A waypoint at bearing k * 72 from the centre faces the centre at that bearing plus 180.
      // For k = 1 this is 252, written as -108.0. The pitch changes at k = 3, so a second gimbal
      // action appears there.
      w.heading = k * 72.0 + 180.0;
      w.pitch = k < 3 ? -30.0 : -45.0;
      w.photo = true;
      wps.push_back(std::move(w));
    }
    out.push_back({"stop_and_shoot", plan, mission_of(wps, 176.3, 95.4)});
  }
  {  // Two fly-through grid lines with distance series, a corner and a short segment.
    Plan plan = make_plan("grid");
    plan.params.capture_mode = "distance";
    json_set_key(plan.stats, "photo_spacing_m", JsonValue::num(11.25));
    auto a = grid_line({{0, 0}, {0, 40}, {3, 41}, {30, 60}});
    auto b = grid_line({{45, 60}, {45, 20}, {45, 0}});
    a[0].capture_end = 3;
    a[0].trigger_distance = 12.5;
    // Again an index into the joined list: the second line covers indexes 4 to 6. It has no
    // trigger distance of its own and so uses the 11.25 m from the statistics, against 12.5 m on
    // the first line.
    b[0].capture_end = 6;
    a.insert(a.end(), b.begin(), b.end());
    for (auto& w : a) w.pitch = -90.0;
    out.push_back({"grid_line_distance", plan, mission_of(a, 190.0, 60.0)});
  }
  {  // A timed series.
    Plan plan = make_plan("grid");
    plan.params.capture_mode = "timed";
    auto wps = grid_line({{0, 0}, {0, 60}, {0, 120}});
    wps[0].capture_end = 2;
    // The series brings its own interval and the statistics hold none, so the 2.25 in the document
    // can only come from here.
    wps[0].trigger_interval = 2.25;
    for (auto& w : wps) {
      w.photo = false;
      w.pitch = -80.0;
    }
    out.push_back({"timed_series", plan, mission_of(wps, 120.0, 25.0)});
  }
  {  // Panorama stops with their pitch lists.
    Plan plan = make_plan("pano");
    std::vector<Waypoint> wps = {at(0, 0, 30.0), at(0, 8, 30.0)};
    wps[0].shot_pitches = std::vector<double>{0.0, -30.0, -60.0};
    // Begins at the -60 where the first list ended, so the rule that a list always writes its
    // first gimbal action is present in the golden file.
    wps[1].shot_pitches = std::vector<double>{-60.0, -30.0, 0.0, 20.0};
    wps[1].heading = 90.0;
    out.push_back({"panorama", plan, mission_of(wps, 8.0, 40.0)});
  }
  {  // A side-shot stop on a stop-and-shoot grid, then a side-look photo.
    Plan plan = make_plan("grid");
    plan.params.capture_mode = "stop";
    std::vector<Waypoint> wps = {at(0, 0), at(0, 20), at(0, 40)};
    for (auto& w : wps) {
      w.photo = true;
      w.pitch = -90.0;
      w.heading = 0.0;
    }
    wps[0].first_of_line = true;
    SideStop stop = side_stop({{"left", -90.0}, {"right", 90.0}});
    stop.track_yaw = 0.0;
    wps[1].side.emplace().side_stop = stop;
    // Looks left with a left pitch of -35, a common pitch of -40 and a waypoint pitch of -90.
    // Three different values make it visible which one was written.
    SideShot look;
    look.side = "left";
    look.left_pitch = -35.0;
    look.side_pitch = -40.0;
    wps[2].side.emplace().side_shot = look;
    wps[2].side_photo = true;
    out.push_back({"side_shot_stop", plan, mission_of(wps, 40.0, 30.0)});
  }
  {  // Transit legs between two photo stops.
    Plan plan = make_plan("facade");
    std::vector<Waypoint> wps = {at(0, 0, 10.0), at(0, 0, 45.0), at(60, 40, 45.0),
                                 at(60, 40, 20.0)};
    wps[0].photo = true;
    // The climb and the level leg are transit waypoints: they get no actions, and the second photo
    // stop alone sets the new pitch of -15.
    wps[1].no_actions = true;
    wps[2].no_actions = true;
    wps[3].photo = true;
    wps[3].pitch = -15.0;
    out.push_back({"transit", plan, mission_of(wps, 142.1, 70.0)});
  }
  for (const char* camera : {"planned", "free"}) {  // Video keyframes.
    Plan plan = make_plan("video");
    plan.params.vid_cam = camera;
    auto wps = keyframes();
    // Replaces the default turn path, so "clockwise" appears in the document of this keyframe
    // only.
    wps[1].turn_direction = TurnDirection::Clockwise;
    wps[3].heading = -45.0;
    out.push_back({std::string("video_") + camera, plan, mission_of(wps, 33.6, 12.6)});
  }
  {  // A chain: a stop-and-shoot piece, then a video piece.
    Plan plan = make_plan("chain");
    auto survey = std::make_shared<ChainItem>();
    survey->params = default_params();
    survey->params.hover_time = 1.5;
    survey->stats = JsonValue::object();
    auto shot = std::make_shared<ChainItem>();
    shot->params = default_params();
    shot->stats = JsonValue::object();
    std::vector<Waypoint> wps = {at(0, 0), at(0, 15), at(10, 30), at(20, 30), at(30, 35)};
    ChainContext first{survey};
    first.stop_and_shoot = true;
    first.first = true;
    // Copied so that the piece and its stop-and-shoot flag carry over. The "first" flag has to be
    // cleared, otherwise the piece would seem to begin twice.
    ChainContext last = first;
    last.first = false;
    last.last = true;
    wps[0].chain_context = first;
    wps[1].chain_context = last;
    wps[0].photo = wps[1].photo = true;
    wps[0].pitch = wps[1].pitch = -60.0;
    ChainContext video_first{shot};
    video_first.video = true;
    video_first.first = true;
    ChainContext video_last = video_first;
    video_last.first = false;
    video_last.last = true;
    wps[2].chain_context = video_first;
    wps[4].chain_context = video_last;
    for (std::size_t k = 2; k < 5; ++k) {
      // The middle keyframe has no context and belongs to the video piece by position alone.
      wps[k].keyframe = true;
      wps[k].pitch = -5.0 * static_cast<double>(k);
    }
    out.push_back({"chain_switch", plan, mission_of(wps, 52.4, 44.0)});
  }
  return out;
}

// What each golden mission asks for, as the value oracle reads it: the plane,
// and per mission the waypoints as [x, y, z, heading, gimbal pitch] and the totals.
std::string golden_inputs(const std::vector<Golden>& goldens) {
  const auto text = [](double x) {
    char buf[32];
    // Prints the shortest digits that read back as the same double, whatever the locale. The
    // buffer is not terminated, so the string is cut at the returned end pointer; 32 characters
    // are more than the longest double needs.
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
  };
  std::string out = "{\"plane\": {\"lat0\": " + text(kOriginLat) + ", \"lon0\": " + text(kOriginLon) +
                    ", \"m_per_deg_lat\": " + text(kMetresPerDegreeLat) +
                    ", \"m_per_deg_lon\": " + text(kMetresPerDegreeLon) + "},\n \"missions\": {";
  for (std::size_t g = 0; g < goldens.size(); ++g) {
    const Mission& mission = goldens[g].mission;
    out += (g ? ",\n  \"" : "\n  \"") + goldens[g].name + "\": {\"speed\": " + text(kCruiseSpeed) +
           ", \"global_height\": " + text(kGlobalHeight) + ", \"distance\": " + text(mission.distance_m) +
           ", \"duration\": " + text(mission.time_s) + ", \"waypoints\": [";
    for (std::size_t k = 0; k < mission.waypoints.size(); ++k) {
      const Waypoint& w = mission.waypoints[k];
      // The inputs state what is asked for, so the pitch of a side look is worked out here without
      // calling the writer. Only then can the oracle tell a wrong choice of side from a right one.
      // Headings are passed on unwrapped for the same reason.
      double pitch = w.pitch;
      if (w.side && w.side->side_shot) {  // a side look flies the pitch of its own side
        const SideShot& look = *w.side->side_shot;
        pitch = (look.side == "left" ? look.left_pitch : look.right_pitch).value_or(look.side_pitch);
      }
      out += std::string(k ? ", [" : "[") + text(w.x) + ", " + text(w.y) + ", " + text(w.z) + ", " +
             text(w.heading) + ", " + text(pitch) + "]";
    }
    out += "]}";
  }
  return out + "}}\n";
}

const std::string kExpected = "tests/data/wpml/expected.json";

// Writes the golden missions' documents and their inputs into `dir`; returns the documents' paths.
std::vector<std::string> write_golden_documents(const std::string& dir) {
  const auto goldens = golden_missions();
  // Written before the documents and from the same list, so the values the oracle expects always
  // belong to the missions being checked.
  qvtest::write_file(dir + "/inputs.json", golden_inputs(goldens));
  std::vector<std::string> paths;
  for (const Golden& g : goldens) {
    const auto docs = build_mission_documents(g.plan, g.mission, {}, kClock);
    EXPECT_TRUE(docs) << g.name << ": " << docs.error();
    // A failed build has no documents to read, so it is skipped after being reported. The fatal
    // assertions of GoogleTest cannot be used in a function that returns a value; the caller
    // notices the shorter list instead.
    if (!docs) continue;
    paths.push_back(dir + "/" + g.name + ".template.kml");
    qvtest::write_file(paths.back(), docs->template_kml);
    paths.push_back(dir + "/" + g.name + ".waylines.wpml");
    qvtest::write_file(paths.back(), docs->waylines_wpml);
  }
  return paths;
}

qvtest::CommandResult check_values(const std::string& inputs, const std::vector<std::string>& files) {
  // The script receives the inputs first, then the expected values kept in the source tree, then
  // the documents to compare.
  std::vector<std::string> args = {"check", inputs, qvtest::source_path(kExpected)};
  args.insert(args.end(), files.begin(), files.end());
  return qvtest::run_oracle("wpml_values.py", args);
}

// The oracles print one line per file in the order given, so comparing the whole output also
// catches a file that was skipped.
std::string all_ok(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += "ok " + f + "\n";
  return out;
}

// QV_UPDATE_GOLDEN=1 rewrites the checked-in documents, but only once the new
// ones pass every independent check.
TEST(OutGolden, MissionsMatchCheckedInFilesAndPassIndependentChecks) {
  // Only the presence of the variable counts; setting it to 0 or to an empty text also turns the
  // update on.
  const bool update = std::getenv("QV_UPDATE_GOLDEN") != nullptr;
  const std::string fresh = qvtest::temp_dir();
  const std::vector<std::string> written = write_golden_documents(fresh);
  // Nine missions with two documents each. The test ends here if one is missing, because the loops
  // below pair the two lists by position.
  ASSERT_EQ(written.size(), 18u);
  std::vector<std::string> checked_in;
  for (const std::string& path : written) {
    checked_in.push_back(qvtest::source_path("tests/data/wpml/") +
                         std::filesystem::path(path).filename().string());
  }
  // An update run checks the new documents before they replace anything, while a normal run checks
  // the files in the source tree and then compares them with the new ones.
  const std::vector<std::string>& files = update ? written : checked_in;

  std::vector<std::string> lint = {"xmllint", "--noout"};
  std::vector<std::string> check = {"doc"};
  for (std::size_t k = 0; k < files.size(); ++k) {
    lint.push_back(files[k]);
    check.push_back(files[k]);
    const auto text = qvtest::read_file(files[k]);
    // The document check takes its arguments in pairs, a file and the number of placemarks it
    // should contain.
    check.push_back(std::to_string(split_placemarks(text).size()));
    if (!update) {
      EXPECT_EQ(text, qvtest::read_file(written[k])) << files[k] << " (QV_UPDATE_GOLDEN=1 rewrites it)";
    }
  }
  const auto linted = qvtest::run_command(lint);
  EXPECT_EQ(linted.exit_code, 0) << linted.err;
  const auto checked = qvtest::run_oracle("wpml_check.py", check);
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, all_ok(files));
  // The inputs are written anew on each run and are not kept in the source tree, so a change to
  // the mission list is compared with the documents at once.
  const auto values = check_values(fresh + "/inputs.json", files);
  EXPECT_EQ(values.exit_code, 0) << values.err;
  EXPECT_EQ(values.out, all_ok(files));
  // Any failed expectation so far, in lint, structure or values, leaves the checked-in files
  // untouched.
  if (update && !HasFailure()) {
    for (std::size_t k = 0; k < files.size(); ++k) {
      qvtest::write_file(checked_in[k], qvtest::read_file(written[k]));
    }
  }
}

// Each hand edit of one value in a checked-in document is caught, with the
// placemark and the field named.
TEST(OutGolden, ValueOracleCatchesEveryHandEdit) {
  struct Edit {
    const char* file;
    int placemark;  // -1: the part before the first placemark
    const char* from;
    const char* to;
    const char* message;
  };
  // Each row changes one value and leaves the document readable, so only a comparison of values
  // can notice it. Some messages are given in full and others end after the field name, because
  // they are compared as the start of the oracle's output.
  const Edit edits[] = {
      {"grid_line_distance.waylines.wpml", 2, "<wpml:executeHeight>50.00<", "<wpml:executeHeight>500.00<",
       "placemark 2 executeHeight is '500.00', expected 50.0"},
      {"transit.template.kml", 1, "<wpml:height>45.00<", "<wpml:height>450.00<", "placemark 1 height "},
      {"transit.template.kml", 1, "<wpml:ellipsoidHeight>45.00<", "<wpml:ellipsoidHeight>4.50<",
       "placemark 1 ellipsoidHeight "},
      {"stop_and_shoot.waylines.wpml", 1, "<wpml:waypointHeadingAngle>-108.0<",
       "<wpml:waypointHeadingAngle>72.0<", "placemark 1 waypointHeadingAngle is '72.0', expected -108.0"},
      {"stop_and_shoot.waylines.wpml", 3, "<coordinates>7.9", "<coordinates>8.9", "placemark 3 position "},
      {"transit.waylines.wpml", 2, ",47.0003", ",47.0004", "placemark 2 position "},
      {"grid_line_distance.waylines.wpml", 1, "<wpml:waypointSpeed>1.91<", "<wpml:waypointSpeed>8.00<",
       "placemark 1 waypointSpeed "},
      {"grid_line_distance.template.kml", 3, "followWayline", "smoothTransition",
       "placemark 3 waypointHeadingMode "},
      {"grid_line_distance.waylines.wpml", 1, "toPointAndPass", "toPointAndStop",
       "placemark 1 waypointTurnMode "},
      {"video_planned.waylines.wpml", 1, ">clockwise<", ">counterClockwise<",
       "placemark 1 waypointHeadingPathMode "},
      {"video_planned.template.kml", 0, "<wpml:waypointTurnDampingDist>0.0<",
       "<wpml:waypointTurnDampingDist>5.0<", "placemark 0 waypointTurnDampingDist "},
      {"side_shot_stop.template.kml", 2, "<wpml:gimbalPitchAngle>-35.0<",
       "<wpml:gimbalPitchAngle>35.0<", "placemark 2 gimbalPitchAngle "},
      {"stop_and_shoot.waylines.wpml", 3, "<wpml:gimbalPitchRotateAngle>-45.0<",
       "<wpml:gimbalPitchRotateAngle>-4.5<", "placemark 3 actions "},
      {"video_planned.waylines.wpml", 2, "<wpml:hoverTime>1.5<", "<wpml:hoverTime>15<",
       "placemark 2 actions "},
      {"side_shot_stop.waylines.wpml", 1, "<wpml:aircraftHeading>-90.0<", "<wpml:aircraftHeading>90.0<",
       "placemark 1 actions "},
      {"video_planned.waylines.wpml", 0, "startRecord", "stopRecord", "placemark 0 actions "},
      {"panorama.waylines.wpml", 0, "<wpml:gimbalYawRotateEnable>0<", "<wpml:gimbalYawRotateEnable>1<",
       "placemark 0 gimbalRotate gimbalYawRotateEnable is '1'"},
      {"grid_line_distance.waylines.wpml", 0, "<wpml:actionTriggerParam>12.50<",
       "<wpml:actionTriggerParam>125.0<", "placemark 0 action groups "},
      {"timed_series.waylines.wpml", 0, "<wpml:actionTriggerParam>2.25<",
       "<wpml:actionTriggerParam>0.25<", "placemark 0 action groups "},
      {"grid_line_distance.waylines.wpml", 4, "<wpml:actionGroupEndIndex>6<",
       "<wpml:actionGroupEndIndex>5<", "placemark 4 action groups "},
      {"stop_and_shoot.waylines.wpml", -1, "<wpml:distance>176.3<", "<wpml:distance>17.6<",
       "mission distance "},
      {"stop_and_shoot.waylines.wpml", -1, "<wpml:duration>95<", "<wpml:duration>9<", "mission duration "},
      {"transit.template.kml", -1, "<wpml:autoFlightSpeed>8.00<", "<wpml:autoFlightSpeed>15.00<",
       "mission autoFlightSpeed "},
      {"transit.template.kml", -1, "<wpml:globalHeight>60.00<", "<wpml:globalHeight>600.00<",
       "mission globalHeight "},
      {"video_free.template.kml", -1, ">manual<", ">usePointSetting<", "mission gimbalPitchMode "},
      {"transit.waylines.wpml", -1, "<wpml:finishAction>goHome<", "<wpml:finishAction>noAction<",
       "mission finishAction "},
  };
  const std::string dir = qvtest::temp_dir();
  // Called here for the inputs file; the edits themselves are made to copies of the checked-in
  // documents.
  write_golden_documents(dir);
  for (const Edit& e : edits) {
    std::string text = qvtest::read_file(qvtest::source_path("tests/data/wpml/") + e.file);
    std::size_t from = 0;
    // Runs once more than the index, so index 0 stops at the first placemark and index 2 at the
    // third. Starting one character further on keeps the search from finding the same tag again.
    // For -1 the loop does not run and the search begins at the top of the document.
    for (int k = 0; k <= e.placemark; ++k) from = text.find("<Placemark>", from + 1);
    const std::size_t until = e.placemark < 0 ? text.find("<Placemark>") : text.find("</Placemark>", from);
    const std::size_t at_edit = text.find(e.from, from);
    // A text that is not found gives the largest possible position, which also fails this check.
    // An edit that no longer fits the golden file is reported here and cannot pass unnoticed.
    ASSERT_LT(at_edit, until) << e.file << " " << e.from;
    text.replace(at_edit, std::strlen(e.from), e.to);
    // The edited copy keeps its file name but goes into a directory of its own, so it does not
    // overwrite the fresh document of the same name.
    const std::string edited = dir + "/edited/" + e.file;
    std::filesystem::create_directories(dir + "/edited");
    qvtest::write_file(edited, text);
    const auto result = check_values(dir + "/inputs.json", {edited});
    // The script ends normally even when a value is wrong and reports the mismatch in its output.
    // The exit code therefore shows only that it ran, and the next check looks for the failure
    // itself.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("FAIL " + edited + ": " + e.message)) << e.file << ": " << result.out;
  }
}

}  // namespace
