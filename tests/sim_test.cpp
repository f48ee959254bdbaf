#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "out.h"
#include "plan.h"
#include "planner.h"
#include "sim.h"
#include "support/support.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

// ---------------------------------------------------------------------------
// A tiny writer of waylines placemarks, so each case states exactly what the
// drone is told.

std::string el(const std::string& name, const std::string& text) {
  return "<wpml:" + name + ">" + text + "</wpml:" + name + ">";
}

std::string action(const std::string& func, const std::vector<std::pair<std::string, std::string>>& params = {}) {
  std::string out = "<wpml:action>" + el("actionId", "0") + el("actionActuatorFunc", func) +
                    "<wpml:actionActuatorFuncParam>";
  for (const auto& [k, v] : params) out += el(k, v);
  return out + "</wpml:actionActuatorFuncParam></wpml:action>";
}

std::string group(int end, const std::vector<std::string>& actions, const std::string& mode = "sequence",
                  const std::string& trigger = "reachPoint", const std::string& param = "") {
  std::string out = "<wpml:actionGroup>" + el("actionGroupId", "0") + el("actionGroupStartIndex", "0") +
                    el("actionGroupEndIndex", std::to_string(end)) + el("actionGroupMode", mode) +
                    "<wpml:actionTrigger>" + el("actionTriggerType", trigger);
  if (!param.empty()) out += el("actionTriggerParam", param);
  out += "</wpml:actionTrigger>";
  for (const std::string& a : actions) out += a;
  return out + "</wpml:actionGroup>";
}

struct Wp {
  LocalPoint at;
  std::string speed = "5";
  std::string heading_mode = "smoothTransition";
  std::string heading = "0";
  std::string turn = "toPointAndPassWithContinuityCurvature";
  std::vector<std::string> groups;
};

std::string placemarks(const std::vector<Wp>& wps) {
  std::string out;
  for (const Wp& wp : wps) {
    out += "<Placemark><Point><coordinates>8.0,47.0</coordinates></Point>";
    if (!wp.speed.empty()) out += el("waypointSpeed", wp.speed);
    out += "<wpml:waypointHeadingParam>" + el("waypointHeadingMode", wp.heading_mode) +
           el("waypointHeadingAngle", wp.heading) + "</wpml:waypointHeadingParam>";
    if (!wp.turn.empty())
      out += "<wpml:waypointTurnParam>" + el("waypointTurnMode", wp.turn) + "</wpml:waypointTurnParam>";
    for (const std::string& g : wp.groups) out += g;
    out += "</Placemark>";
  }
  return out;
}

std::optional<FlightTrace> replay(const std::vector<Wp>& wps, bool keep = true, double accel = 2.0,
                                  double first_pitch = 0.0) {
  std::vector<LocalPoint> positions;
  for (const Wp& wp : wps) positions.push_back(wp.at);
  ReplayInput input;
  input.positions = positions;
  input.accel = accel;
  input.first_pitch = first_pitch;
  return replay_waylines(placemarks(wps), input, keep);
}

// ---------------------------------------------------------------------------
// Brute-force kinematics: the drone flies a polyline, speeding up at `a` and
// braking at `a`, never faster than the limit of the leg it is on nor than it
// can brake down from for any later point limit. Integrated in 1 ms steps.

struct PathLimits {
  std::vector<double> cum;          // path distance of each waypoint
  std::vector<double> point_limit;  // speed limit at each waypoint (0 at stops)
  std::vector<double> leg_limit;    // cruise limit of each leg
};

// Time at which the drone first reaches each waypoint.
std::vector<double> integrate_arrivals(const PathLimits& path, double a) {
  const double dt = 1e-3;
  std::vector<double> arrivals(path.cum.size(), 0.0);
  double x = 0.0;
  double v = 0.0;
  double t = 0.0;
  std::size_t next = 1;
  const double total = path.cum.back();
  while (next < path.cum.size()) {
    std::size_t leg = next - 1;
    double allowed = path.leg_limit[leg];
    for (std::size_t j = next; j < path.cum.size(); ++j)
      allowed = std::min(allowed, std::sqrt(path.point_limit[j] * path.point_limit[j] +
                                            2.0 * a * std::max(0.0, path.cum[j] - x)));
    const double v_new = std::max(0.0, std::min(v + a * dt, allowed));
    double step = 0.5 * (v + v_new) * dt;
    // Creeping at the end: braking to exactly 0 would never arrive.
    if (step < 1e-7) step = 1e-7;
    x += step;
    v = v_new;
    t += dt;
    while (next < path.cum.size() && x >= path.cum[next] - 1e-9) arrivals[next++] = t;
    if (x >= total) break;
  }
  return arrivals;
}

// Time of the last trace sample at each waypoint's path distance.
double trace_time_at(const FlightTrace& trace, double distance) {
  double found = -1.0;
  for (std::size_t k = 0; k < trace.s.size(); ++k)
    if (std::fabs(trace.s[k] - round_to_decimals(distance, 2)) < 1e-9) {
      found = trace.t[k];
      break;
    }
  return found;
}

// ---------------------------------------------------------------------------

TEST(SimReplay, SingleWaypointTimesItsActionsAsAStop) {
  Wp wp;
  wp.groups.push_back(group(0, {action("takePhoto"), action("hover"),
                                action("gimbalRotate", {{"gimbalPitchRotateAngle", "-30.0"}}),
                                action("gimbalRotate", {{"gimbalPitchRotateAngle", "-30.2"}}),
                                action("startRecord")}));
  const auto trace = replay({wp});
  ASSERT_TRUE(trace);
  // photo 0.4 s, hover without time 0 s, 30 degrees 0.5 + 0.05 s, 0.2 degrees
  // only 0.05 s and no sample, recording 0.5 s and no sample.
  EXPECT_EQ(trace->t, (std::vector<double>{0.0, 0.4, 0.4, 0.9}));
  EXPECT_EQ(trace->pt, (std::vector<double>{0.0, 0.0, 0.0, -30.0}));
  EXPECT_EQ(trace->s, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(trace->ph, (std::vector<double>{0.0}));
  EXPECT_DOUBLE_EQ(trace->T, 1.5);
}

TEST(SimReplay, PhotoAtFlyThroughTakesNoTimeAndSetsGimbalAtOnce) {
  std::vector<Wp> wps(3);
  wps[0].at = {0, 0, 30};
  wps[1].at = {0, 50, 30};
  wps[2].at = {0, 100, 30};
  wps[1].groups.push_back(group(1, {action("takePhoto"),
                                    action("gimbalRotate", {{"gimbalPitchRotateAngle", "-45"}})}));
  const auto through = replay(wps);
  ASSERT_TRUE(through);
  // Straight line at 5 m/s through the middle: 100/5 + 5/2 s, photo at the
  // moment the drone passes 50 m.
  EXPECT_DOUBLE_EQ(through->T, 22.5);
  ASSERT_EQ(through->ph.size(), 1u);
  EXPECT_NEAR(through->ph[0], 11.25, 0.01);
  EXPECT_DOUBLE_EQ(through->pt.back(), -45.0);

  wps[1].turn = "toPointAndStopWithDiscontinuityCurvature";
  const auto stopped = replay(wps);
  ASSERT_TRUE(stopped);
  // Two rest-to-rest legs (50/5 + 5/2 each), the photo 0.4 s, the gimbal 45/60 + 0.05 s.
  EXPECT_NEAR(stopped->T, 25.0 + 0.4 + 0.75 + 0.05, 0.05);
  EXPECT_NEAR(stopped->ph[0], 12.5, 0.01);
}

TEST(SimReplay, MissingSpeedIsFiveAndMissingTurnModeIsAStop) {
  std::vector<Wp> wps(3);
  wps[0].at = {0, 0, 0};
  wps[1].at = {100, 0, 0};
  wps[2].at = {200, 0, 0};
  for (Wp& wp : wps) wp.speed = "10";
  const auto fast = replay(wps);
  ASSERT_TRUE(fast);
  EXPECT_DOUBLE_EQ(fast->T, 25.0);  // 200/10 + 10/2

  wps[0].speed = "";
  wps[1].speed = "";
  const auto slow = replay(wps);
  ASSERT_TRUE(slow);
  EXPECT_DOUBLE_EQ(slow->T, 42.5);  // 200/5 + 5/2

  wps[1].turn = "";
  const auto stop = replay(wps);
  ASSERT_TRUE(stop);
  EXPECT_DOUBLE_EQ(stop->T, 45.0);  // two legs of 100/5 + 5/2
}

TEST(SimReplay, CornerLimitAgreesWithBruteForceMotion) {
  struct Case {
    double turn_deg;
    double corner_speed;  // expected limit through the corner
  };
  // Two 20 m legs at 10 m/s: 90 degrees gives r = 10 m and sqrt(2r); 2
  // degrees is not a corner.
  const Case cases[] = {{90.0, std::sqrt(20.0)}, {2.0, 10.0}, {30.0, -1.0}};
  for (const Case& c : cases) {
    std::vector<Wp> wps(3);
    const double rad = c.turn_deg * kDegToRad;
    wps[0].at = {0, 0, 20};
    wps[1].at = {0, 20, 20};
    wps[2].at = {20 * std::sin(rad), 20 + 20 * std::cos(rad), 20};
    for (Wp& wp : wps) wp.speed = "10";
    const auto trace = replay(wps);
    ASSERT_TRUE(trace) << c.turn_deg;

    double limit = c.corner_speed;
    if (limit < 0) {
      const double r = 0.5 * 20.0 / std::tan(rad / 2.0);
      limit = std::min({0.8726646259971648 * r, std::sqrt(2.0 * r), 10.0});
    }
    const PathLimits path{{0.0, 20.0, 40.0}, {0.0, limit, 0.0}, {10.0, 10.0}};
    const auto arrivals = integrate_arrivals(path, 2.0);
    EXPECT_NEAR(trace_time_at(*trace, 20.0), arrivals[1], 0.02) << c.turn_deg;
    EXPECT_NEAR(trace->T, arrivals[2], 0.06) << c.turn_deg;
  }
}

TEST(SimReplay, LegProfilesAgreeWithBruteForceMotion) {
  // A path of fly-through and stop waypoints with changing speeds and leg
  // lengths (some too short to reach cruise), all in a straight line so only
  // the speed limits shape the motion.
  const double xs[] = {0, 3, 40, 41.5, 90, 200, 204, 260};
  const char* speeds[] = {"4", "12", "3", "15", "8", "6", "9", "5"};
  const bool stops[] = {false, false, false, true, false, false, false, false};
  std::vector<Wp> wps;
  for (std::size_t i = 0; i < std::size(xs); ++i) {
    Wp wp;
    wp.at = {xs[i], 0, 50};
    wp.speed = speeds[i];
    if (stops[i]) wp.turn = "toPointAndStopWithDiscontinuityCurvature";
    wps.push_back(wp);
  }
  for (const double accel : {2.0, 0.7, 5.0}) {
    const auto trace = replay(wps, true, accel);
    ASSERT_TRUE(trace);
    PathLimits path;
    for (std::size_t i = 0; i < wps.size(); ++i) {
      path.cum.push_back(xs[i]);
      const bool stop = i == 0 || i + 1 == wps.size() || stops[i];
      path.point_limit.push_back(stop ? 0.0 : std::min(std::stod(speeds[i]), std::stod(speeds[i - 1])));
      if (i + 1 < wps.size()) path.leg_limit.push_back(std::stod(speeds[i]));
    }
    const auto arrivals = integrate_arrivals(path, accel);
    for (std::size_t i = 1; i < wps.size(); ++i)
      EXPECT_NEAR(trace_time_at(*trace, xs[i]), arrivals[i], 0.02) << "accel " << accel << " wp " << i;
    EXPECT_NEAR(trace->T, arrivals.back(), 0.06) << accel;
    for (std::size_t k = 1; k < trace->t.size(); ++k) {
      EXPECT_GE(trace->t[k], trace->t[k - 1]);
      EXPECT_GE(trace->s[k], trace->s[k - 1]);
    }
  }
}

TEST(SimReplay, AccelerationThatIsNotPositiveIsNeverDividedBy) {
  std::vector<Wp> wps(2);
  wps[1].at = {0, 100, 0};
  struct Case {
    double accel;
    double read_as;
  };
  const Case cases[] = {{0.0, 2.0}, {-3.0, 0.5}, {NAN, 0.5}, {0.1, 0.5}, {3.0, 3.0}};
  for (const Case& c : cases) {
    const auto trace = replay(wps, true, c.accel);
    const auto expected = replay(wps, true, c.read_as);
    ASSERT_TRUE(trace && expected) << c.accel;
    EXPECT_EQ(trace->t, expected->t) << c.accel;
    EXPECT_DOUBLE_EQ(trace->T, round_to_decimals(100.0 / 5.0 + 5.0 / c.read_as, 1)) << c.accel;
  }
}

TEST(SimReplay, DistancePhotosAreTimedOnTheMotion) {
  std::vector<Wp> wps(2);
  wps[0].at = {0, 0, 40};
  wps[1].at = {0, 60, 40};
  wps[0].speed = "6";
  wps[0].groups.push_back(group(1, {action("takePhoto")}, "sequence", "multipleDistance", "15"));
  const auto trace = replay(wps);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->ph.size(), 5u);  // 0, 15, 30, 45, 60 m
  // The brute-force arrival times at the photo distances, within the
  // interpolation between trace samples.
  const PathLimits path{{0, 15, 30, 45, 60}, {0, 6, 6, 6, 0}, {6, 6, 6, 6}};
  const auto arrivals = integrate_arrivals(path, 2.0);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(trace->ph[k], arrivals[k], 0.35) << k;
  EXPECT_NEAR(trace->ph[2], 30.0 / 6.0 + 1.5, 0.02);  // mid-cruise photos are exact

  // Without a trace, neither distance nor timed series are evaluated.
  const auto bare = replay(wps, false);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ph.empty());
  EXPECT_TRUE(bare->t.empty());
  EXPECT_DOUBLE_EQ(bare->T, trace->T);
}

TEST(SimReplay, TimedSeriesRunsFromItsStartToTheEndOfItsGroup) {
  std::vector<Wp> wps(3);
  wps[0].at = {0, 0, 40};
  wps[1].at = {0, 50, 40};
  wps[2].at = {0, 100, 40};
  wps[0].groups.push_back(group(1, {action("takePhoto")}, "sequence", "multipleTiming", "2"));
  const auto trace = replay(wps);
  ASSERT_TRUE(trace);
  // The drone passes 50 m at 11.25 s: photos at 0, 2, ..., 10.
  EXPECT_EQ(trace->ph, (std::vector<double>{0, 2, 4, 6, 8, 10}));
}

TEST(SimReplay, TimedSeriesEndingAtTheLastWaypointIsFoundOnTheRoundedTrace) {
  // The last path distance rounds down (100.004999 -> 100.0): the series'
  // end is still found there and the replay keeps its result.
  std::vector<Wp> wps(2);
  wps[0].at = {0, 0, 0};
  wps[1].at = {100.004999, 0, 0};
  wps[0].groups.push_back(group(1, {action("takePhoto")}, "sequence", "multipleTiming", "5"));
  const auto trace = replay(wps);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->ph.size(), 5u);  // 0 .. 20 s within 22.5 s
}

TEST(SimReplay, TurnOnTheSpotAndStretchedLegs) {
  // A leg shorter than 1 mm with a 90 degree heading change is a 1.8 s turn.
  std::vector<Wp> spot(2);
  spot[0].at = {0, 0, 10};
  spot[1].at = {0.0005, 0, 10};
  spot[1].heading = "90";
  spot[1].turn = "toPointAndStopWithDiscontinuityCurvature";
  auto trace = replay(spot);
  ASSERT_TRUE(trace);
  EXPECT_DOUBLE_EQ(trace->T, 1.8);
  EXPECT_EQ(trace->t, (std::vector<double>{0.0, 1.8}));
  EXPECT_EQ(trace->hd.back(), 90.0);

  spot[1].heading = "0";
  trace = replay(spot);
  ASSERT_TRUE(trace);
  EXPECT_DOUBLE_EQ(trace->T, 0.0);
  EXPECT_EQ(trace->t.size(), 1u);

  // A 1 m leg flies in sqrt(2) s; turning 170 degrees on it takes 3.4 s, so
  // every sample of the leg is stretched by the same factor.
  std::vector<Wp> yaw(2);
  yaw[0].at = {0, 0, 10};
  yaw[1].at = {0, 1, 10};
  yaw[1].heading = "170";
  Wp straight;
  straight.at = {0, 1, 10};
  const auto flat = replay({yaw[0], straight});
  trace = replay(yaw);
  ASSERT_TRUE(trace && flat);
  ASSERT_EQ(trace->t.size(), flat->t.size());
  const double factor = 3.4 / std::sqrt(2.0);
  for (std::size_t k = 0; k < trace->t.size(); ++k) EXPECT_NEAR(trace->t[k], flat->t[k] * factor, 0.02);
  EXPECT_DOUBLE_EQ(trace->T, 3.4);
  EXPECT_DOUBLE_EQ(trace->hd.back(), 170.0);
}

TEST(SimReplay, HeadingsStayContinuousOverTwoCircles) {
  // A square flown twice with the heading following the path.
  const LocalPoint corners[] = {{0, 0, 30}, {50, 0, 30}, {50, -50, 30}, {0, -50, 30}};
  std::vector<Wp> wps;
  for (int k = 0; k <= 8; ++k) {
    Wp wp;
    wp.at = corners[k % 4];
    wp.heading_mode = "followWayline";
    wps.push_back(wp);
  }
  const auto trace = replay(wps);
  ASSERT_TRUE(trace);
  // Bearings 90, 180, 270, 0, ... turned clockwise each time: 90 .. 720.
  EXPECT_NEAR(trace->hd.back(), 720.0, 0.05);
  double lowest = 1e9;
  for (double h : trace->hd) lowest = std::min(lowest, h);
  EXPECT_GE(lowest, 0.0);
}

TEST(SimReplay, GimbalRampFollowsPathDistance) {
  std::vector<Wp> wps(3);
  wps[0].at = {0, 0, 30};
  wps[1].at = {0, 30, 30};
  wps[2].at = {0, 90, 30};
  wps[0].groups.push_back(group(
      2, {action("gimbalEvenlyRotate", {{"gimbalPitchRotateAngle", "0"}})}, "parallel"));
  const auto trace = replay(wps, true, 2.0, -90.0);
  ASSERT_TRUE(trace);
  for (std::size_t k = 0; k < trace->s.size(); ++k)
    EXPECT_NEAR(trace->pt[k], -90.0 + 90.0 * trace->s[k] / 90.0, 0.11) << k;
  EXPECT_DOUBLE_EQ(trace->pt.back(), 0.0);
}

TEST(SimReplay, UnreplayableTextsGiveNoResult) {
  std::vector<Wp> two(2);
  two[1].at = {0, 10, 0};
  const std::string good = placemarks(two);
  const std::vector<LocalPoint> positions{{0, 0, 0}, {0, 10, 0}};
  ReplayInput input;
  input.positions = positions;
  ASSERT_TRUE(replay_waylines(good, input, true));

  auto with_group = [&](const std::string& inner) {
    return "<Placemark>" + el("waypointSpeed", "5") + inner + "</Placemark>" +
           placemarks({two[1]});
  };
  const std::string a_group_action = el("actionActuatorFunc", "takePhoto");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"one block too few", placemarks({two[0]})},
      {"one block too many", placemarks({two[0], two[1], two[1]})},
      {"end index not whole", with_group(el("actionGroupEndIndex", "1.5"))},
      {"end index empty", with_group(el("actionGroupEndIndex", ""))},
      {"trigger parameter not a number",
       with_group(el("actionGroupEndIndex", "1") + el("actionTriggerParam", "fast"))},
      {"group mode before any group", with_group(el("actionGroupMode", "sequence"))},
      {"action before any group", with_group(a_group_action)},
      {"parameter before any action",
       with_group(el("actionGroupEndIndex", "1") + el("hoverTime", "2"))},
      {"parameter after a new group without action",
       with_group(el("actionGroupEndIndex", "1") + a_group_action + el("actionGroupEndIndex", "1") +
                  el("hoverTime", "2"))},
  };
  for (const auto& c : cases) EXPECT_FALSE(replay_waylines(c.text, input, true)) << c.what;

  ReplayInput none;
  EXPECT_FALSE(replay_waylines("", none, true));

  // A timed series whose end lies beyond the last trace sample: the last leg
  // is too short to be flown and its end rounds above the trace.
  std::vector<Wp> lost(3);
  lost[0].at = {0, 0, 0};
  lost[1].at = {10.0049, 0, 0};
  lost[2].at = {10.0058, 0, 0};
  lost[0].groups.push_back(group(2, {action("takePhoto")}, "sequence", "multipleTiming", "1"));
  EXPECT_FALSE(replay(lost));
  EXPECT_TRUE(replay(lost, false));  // not evaluated without a trace
  // Empty trigger parameter reads as 0: no series, still replayable.
  EXPECT_TRUE(replay_waylines(with_group(el("actionGroupEndIndex", "+1") + el("actionTriggerParam", "")),
                              input, true));
}

TEST(SimReplay, ActionParameterReading) {
  const struct {
    const char* text;
    WrittenNumber::State state;
    double value;
  } cases[] = {
      {" 2.5 ", WrittenNumber::State::Value, 2.5},
      {"  ", WrittenNumber::State::Value, 0.0},
      {"up", WrittenNumber::State::Unreadable, 0.0},
      {"inf", WrittenNumber::State::Unreadable, 0.0},
      {"1e999", WrittenNumber::State::Unreadable, 0.0},
      {"-7", WrittenNumber::State::Value, -7.0},
  };
  for (const auto& c : cases) {
    const WrittenNumber read = read_written_number(c.text);
    EXPECT_EQ(read.state, c.state) << c.text;
    EXPECT_DOUBLE_EQ(read.value_or(9.0), c.state == WrittenNumber::State::Value ? c.value : 9.0)
        << c.text;
  }
  EXPECT_DOUBLE_EQ(WrittenNumber{}.value_or(-1.0), -1.0);
}

// ---------------------------------------------------------------------------
// The real mission writer's text

Plan straight_plan(std::string type, bool stop, double transit_speed = 10.0) {
  Params params;
  params.transit_speed = transit_speed;
  GridFootprint footprint;
  footprint.camera = &find_camera(params.camera);
  footprint.photo_spacing = 20.0;
  Plan plan = new_plan(std::move(type), params, make_local_origin(47.0, 8.0), footprint);
  std::vector<LocalPoint> points;
  std::vector<double> yaws;
  for (int k = 0; k < 6; ++k) {
    points.push_back({0.0, 40.0 * k, 60.0});
    yaws.push_back(0.0);
  }
  std::vector<PhotoLine> lines = build_photo_lines(points, yaws, -90.0, params, 8.0, stop);
  return assemble_plan(std::move(plan), std::move(lines), 8.0, stop);
}

TEST(SimMission, ReplaysTheMissionWritersOwnText) {
  for (const bool stop : {true, false}) {
    const Plan plan = straight_plan("orbit", stop);
    ASSERT_EQ(plan.missions.size(), 1u);
    const Mission& mission = plan.missions[0];
    const auto trace = simulate_mission_segment(plan, mission.waypoints, true);
    ASSERT_TRUE(trace) << stop;
    EXPECT_EQ(trace->ph.size(), mission.poses.size()) << stop;
    EXPECT_NEAR(trace->s.back(), 200.0, 0.01);
    EXPECT_GT(trace->T, 200.0 / 8.0);
    EXPECT_EQ(trace->t.size(), trace->hd.size());
    EXPECT_EQ(trace->t.size(), trace->pt.size());
  }
  EXPECT_FALSE(simulate_mission_segment(straight_plan("orbit", true), {}, true));
}

// Every request fixture's plan: the placemarks the replay gets straight from
// the writer are the ones its text reads back as, and replay the same.
TEST(SimMission, WritersReadFormIsItsTextReadBack) {
  const char* const kRequests[] = {"area_grid_request.json", "requests/grid.json",
                                   "requests/orbit.json",    "requests/facade.json",
                                   "requests/pano.json",     "requests/footprint.json",
                                   "requests/video.json",    "requests/chain.json"};
  std::size_t missions_checked = 0;
  for (const char* name : kRequests) {
    const auto request =
        parse_json(qvtest::read_file(qvtest::source_path(std::string("tests/data/") + name)));
    ASSERT_TRUE(request) << name;
    auto plan = plan_from_request(*request, false);
    ASSERT_TRUE(plan) << name << ": " << plan.error();
    for (const Mission& mission : plan->missions) {
      const std::span<const Waypoint> wps = mission.waypoints;
      const auto direct = wpml_placemarks_as_read(*plan, wps);
      const auto from_text =
          read_waylines_placemarks(write_wpml_placemarks(*plan, wps, false), wps.size());
      ASSERT_TRUE(direct && from_text) << name;
      ASSERT_EQ(*direct, *from_text) << name;

      std::vector<LocalPoint> positions;
      for (const Waypoint& wp : wps) positions.push_back({wp.x, wp.y, wp.z});
      ReplayInput input{positions, wps.front().pitch, plan->params.accel};
      const auto replayed = simulate_mission_segment(*plan, wps, true);
      const auto text_replayed =
          replay_waylines(write_wpml_placemarks(*plan, wps, false), input, true);
      ASSERT_EQ(replayed.has_value(), text_replayed.has_value()) << name;
      if (!replayed) continue;
      EXPECT_EQ(replayed->T, text_replayed->T) << name;
      EXPECT_EQ(replayed->t, text_replayed->t) << name;
      EXPECT_EQ(replayed->hd, text_replayed->hd) << name;
      EXPECT_EQ(replayed->ph, text_replayed->ph) << name;
      ++missions_checked;
    }
  }
  EXPECT_GT(missions_checked, 8u);
}

// Numbers the text cannot carry read back as the text gives them: a speed that
// is not finite as the default speed, a series spacing as no replay at all.
TEST(SimMission, NonFiniteNumbersReadBackAsTheirText) {
  Plan plan = straight_plan("grid", false);
  std::vector<Waypoint> wps = plan.missions[0].waypoints;
  wps[1].speed = NAN;
  wps[2].heading = INFINITY;
  const auto direct = wpml_placemarks_as_read(plan, wps);
  const auto from_text = read_waylines_placemarks(write_wpml_placemarks(plan, wps, false), wps.size());
  ASSERT_TRUE(direct && from_text);
  EXPECT_EQ(*direct, *from_text);
  EXPECT_EQ((*direct)[1].speed, 5.0);

  // A photo series over the whole line: read back while its spacing is a number.
  wps.front().capture_end = static_cast<std::int64_t>(wps.size()) - 1;
  wps.front().trigger_distance = 20.0;
  const auto series = wpml_placemarks_as_read(plan, wps);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->front().series.size(), 1u);
  EXPECT_EQ(*series, *read_waylines_placemarks(write_wpml_placemarks(plan, wps, false), wps.size()));
  wps.front().trigger_distance = NAN;
  EXPECT_FALSE(wpml_placemarks_as_read(plan, wps));
  EXPECT_FALSE(read_waylines_placemarks(write_wpml_placemarks(plan, wps, false), wps.size()));
}

// ---------------------------------------------------------------------------
// Mission timing

TEST(SimTiming, MissionTimeIsTransitPlusReplayPlusOverhead) {
  struct Case {
    double transit_speed;
    double speed_used;
  };
  const Case cases[] = {{0.0, 10.0}, {0.5, 1.0}, {-3.0, 1.0}, {NAN, 10.0}, {4.0, 4.0}};
  for (const Case& c : cases) {
    Plan plan = straight_plan("orbit", true, c.transit_speed);
    plan.takeoff = GroundPoint{30.0, -40.0};
    const auto trace = simulate_mission_segment(plan, plan.missions[0].waypoints, false);
    ASSERT_TRUE(trace);
    simulate_plan_times(plan, true);
    const Mission& m = plan.missions[0];
    const double d1 = std::sqrt(30.0 * 30 + 40 * 40 + 60 * 60);
    const double d2 = std::sqrt(30.0 * 30 + 240 * 240 + 60 * 60);
    EXPECT_NEAR(m.time_s, (d1 + d2) / c.speed_used + trace->T + 15.0, 1e-9) << c.transit_speed;
    ASSERT_TRUE(m.trace);
    EXPECT_EQ(m.trace->T, trace->T);
    EXPECT_DOUBLE_EQ(stats_has_number(plan, stats_key::total_time_min).value(), m.time_s / 60.0);
  }
}

// A plan of many missions is replayed in slices at once: each mission still
// gets its own replay's time and trace, whichever slice it falls in.
TEST(SimTiming, EveryMissionOfALargePlanGetsItsOwnReplay) {
  Plan plan = straight_plan("grid", false);
  plan.takeoff = GroundPoint{0.0, 0.0};
  plan.missions.clear();
  std::vector<double> expected_T;
  for (int k = 0; k < 171; ++k) {
    Plan single = straight_plan("grid", false);
    for (Waypoint& wp : single.missions[0].waypoints) wp.y *= 1.0 + 0.01 * k;
    const auto trace = simulate_mission_segment(plan, single.missions[0].waypoints, false);
    ASSERT_TRUE(trace);
    expected_T.push_back(trace->T);
    plan.missions.push_back(std::move(single.missions[0]));
  }
  ASSERT_NE(expected_T.front(), expected_T.back());
  simulate_plan_times(plan, true);
  std::vector<double> times;
  for (std::size_t k = 0; k < plan.missions.size(); ++k) {
    const Mission& m = plan.missions[k];
    ASSERT_TRUE(m.trace) << k;
    EXPECT_EQ(m.trace->T, expected_T[k]) << k;
    const Waypoint& last = m.waypoints.back();
    const double legs =
        m.waypoints.front().z + std::sqrt(last.x * last.x + last.y * last.y + last.z * last.z);
    EXPECT_NEAR(m.time_s, legs / 10.0 + expected_T[k] + 15.0, 1e-9) << k;
    times.push_back(m.time_s);
  }
  EXPECT_DOUBLE_EQ(stats_has_number(plan, stats_key::total_time_min).value(),
                   sum_compensated(times) / 60.0);
}

TEST(SimTiming, HomeDefaultsToTheFirstWaypointsGround) {
  Plan plan = straight_plan("orbit", true);
  // First and last waypoints 50 m up and 300 m apart.
  std::vector<Waypoint>& wps = plan.missions[0].waypoints;
  for (Waypoint& wp : wps) wp.z = 50.0;
  wps.back().y = 300.0;
  const auto trace = simulate_mission_segment(plan, wps, false);
  ASSERT_TRUE(trace);
  simulate_plan_times(plan, false);
  EXPECT_NEAR(plan.missions[0].time_s, (50.0 + std::sqrt(300.0 * 300 + 50 * 50)) / 10.0 + trace->T + 15.0, 1e-9);
  EXPECT_FALSE(plan.missions[0].trace);  // not kept
}

TEST(SimTiming, VideoPlansAreLeftAlone) {
  Plan plan = straight_plan("video", false);
  plan.missions[0].time_s = 123.0;
  json_set_key(plan.stats, stats_key::total_time_min, JsonValue::num(7.0));
  const auto warnings = plan.warnings;
  simulate_plan_times(plan, true);
  EXPECT_EQ(plan.missions[0].time_s, 123.0);
  EXPECT_FALSE(plan.missions[0].trace);
  EXPECT_EQ(plan.warnings, warnings);
  EXPECT_EQ(stats_has_number(plan, stats_key::total_time_min), 7.0);
}

// Missions without waypoints are not replayed and keep their times, which lets
// the budget be probed exactly.
Plan timed_plan(std::vector<double> times, double battery_minutes, JsonValue wind_factor) {
  Params params;
  params.battery_minutes = battery_minutes;
  Plan plan = new_plan("grid", params, make_local_origin(47.0, 8.0), GridFootprint{});
  for (double t : times) {
    Mission m;
    m.time_s = t;
    plan.missions.push_back(std::move(m));
  }
  if (!wind_factor.is_null()) json_set_key(plan.stats, stats_key::wind_factor, std::move(wind_factor));
  return plan;
}

TEST(SimTiming, BatteryBudgetWarnings) {
  // 20 min at wind factor 1.25: a budget of 960 s (16.0 min). A mission of
  // 960 s is 100 % of it and is not warned about; one second more is over.
  Plan plan = timed_plan({960.0, 961.0}, 20.0, JsonValue::num(1.25));
  simulate_plan_times(plan, true);
  EXPECT_EQ(plan.warnings, std::vector<std::string>{
                               "Mission 2: 16.0 min with every stop, turn and camera action exceeds the 16.0 min a "
                               "battery allows in this wind, 20 min in calm air - lower the overlap or split the job."});
  EXPECT_DOUBLE_EQ(stats_has_number(plan, stats_key::total_time_min).value(), (960.0 + 961.0) / 60.0);

  // A wind factor below 1, false or of another kind never enlarges the budget.
  for (const JsonValue& w : {JsonValue::num(0.5), JsonValue::boolean(false), JsonValue::str("x")}) {
    Plan p = timed_plan({1320.0, 1321.0}, 22.0, clone_json_value(w));
    simulate_plan_times(p, true);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"Mission 2: 22.0 min with every stop, turn and camera action "
                                                   "exceeds the 22 min battery budget - lower the overlap or split "
                                                   "the job."});
  }

  Plan empty = timed_plan({}, 22.0, JsonValue::null());
  simulate_plan_times(empty, true);
  EXPECT_EQ(stats_has_number(empty, stats_key::total_time_min), 0.0);
}

TEST(SimTiming, BatteryWarningIsGivenOncePerMission) {
  // Plan assembly's own budget warning for mission 2, in calm air and in wind (22 min / 1.25).
  for (const char* budget : {"22 min battery budget", "17.6 min a battery allows in this wind, 22 min in calm air"}) {
    Plan plan = timed_plan({2000.0, 2000.0, 2000.0}, 22.0, JsonValue::null());
    plan.warnings = {
        std::string("Mission 2: est. 33.3 min exceeds the ") + budget +
            " (one line/ring is too long) - shrink the job or raise speed.",
        // A chained item named "Mission 1" that says nothing about the battery.
        "Mission 1: the facade line is short.",
        // About mission 12, not mission 1.
        "Mission 12: 40.0 min with every stop, turn and camera action exceeds the 22 min battery budget.",
    };
    simulate_plan_times(plan, true);
    ASSERT_EQ(plan.warnings.size(), 5u) << budget;
    EXPECT_TRUE(plan.warnings[3].starts_with("Mission 1: 33.3 min")) << plan.warnings[3];
    EXPECT_TRUE(plan.warnings[4].starts_with("Mission 3: 33.3 min")) << plan.warnings[4];
    simulate_plan_times(plan, true);  // a second run adds nothing
    EXPECT_EQ(plan.warnings.size(), 5u);
  }
}

}  // namespace
