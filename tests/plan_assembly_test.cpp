/*
 * Exercises the chain that turns photo lines into flyable missions: grouping and ordering,
 * widening side stops into extra waypoints, cutting long lines, splitting by battery and waypoint
 * limit, building missions, then resume, totals, camera advice and the height check. Small
 * builders make plans and lines with matching waypoints and poses, and each test feeds them to one
 * stage or to the whole assembly. The stages hand a vector of lines from one to the next, while
 * groups, statistics, missions and warnings gather in the plan. Many expected numbers come from a
 * few worked examples, so the builders' defaults are part of the arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cam.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "planner.h"
#include "sim.h"
#include "stats_keys.h"
#include "support/support.h"
#include "util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Doubles as the answer of stat() for a key that is not there and as an odd input. NaN equals
// nothing, itself included, so it has to be tested with std::isnan and not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The type goes to plan.mission_type alone; plan.params.mission_type keeps its default, so a test
// that needs both sets both. There is no takeoff point, line or mission yet. The footprint holds a
// pointer to the camera, which works because find_camera hands out a reference to an object that
// outlives the plan. cos_lat0 has to match lat0, as longitudes are computed with it.
Plan make_plan(std::string type = "grid") {
  Plan plan;
  plan.mission_type = std::move(type);
  plan.params = default_params();
  plan.footprint.camera = &find_camera("hasselblad");
  plan.footprint.altitude = 80.0;
  plan.lat0 = 47.0;
  plan.lon0 = 8.0;
  plan.cos_lat0 = std::cos(47.0 * kPi / 180.0);
  return plan;
}

// The default height of 50 m enters many expected figures: the climb of the worked missions, the
// leg of a resume without a takeoff point and the slanted ways to and from home. Changing it
// shifts those numbers.
Waypoint photo_wp(double x, double y, double z = 50.0, double heading = 0.0) {
  Waypoint w;
  w.x = x;
  w.y = y;
  w.z = z;
  w.heading = heading;
  w.photo = true;
  return w;
}

// The braces fill PhotoPose by member order, with yaw fourth and a tilt of -90 degrees last, so
// reordering the struct would silently swap values here.
PhotoPose pose_at(double x, double y, double z = 50.0, double yaw = 0.0) { return {x, y, z, yaw, -90.0}; }

// A photo line through the points: one photo waypoint and one pose per point.
PhotoLine line_through(const std::vector<std::array<double, 3>>& points, std::string group = "",
                       double heading = 0.0) {
  // length_m and time_s stay at their defaults; a test that looks at mission time or distance has
  // to set them itself.
  PhotoLine line;
  line.group_id = std::move(group);
  for (const auto& p : points) {
    // Waypoint and pose share position and heading, so the line starts with as many poses as
    // waypoints. The cut relies on that equality to hand poses out in order; tests that want
    // matching by position first upset the counts.
    line.waypoints.push_back(photo_wp(p[0], p[1], p[2], heading));
    line.poses.push_back(pose_at(p[0], p[1], p[2], heading));
  }
  return line;
}

// Points along y at x, every `step` metres from y0, n of them, at height z.
PhotoLine line_along_y(double x, double y0, int n, double step = 10.0, double z = 50.0) {
  std::vector<std::array<double, 3>> pts;
  // The last point lies at y0 + step * (n - 1): with y0 = 0, n = 6 and a step of 10 the line ends
  // at y = 50, and a waypoint's index is its y divided by 10.
  for (int i = 0; i < n; ++i) pts.push_back({x, y0 + step * i, z});
  return line_through(pts);
}

// The aims stand square to the track: a track of 0 gives -90 and 90. The sums are not wrapped, so
// a track of 180 gives 90 and 270. No left_pitch is set, which leaves side_pitch for both aims.
SideStop two_aim_stop(double track) {
  SideStop stop;
  stop.track_yaw = track;
  stop.side_pitch = -45.0;
  stop.shots = {{"left", track - 90.0}, {"right", track + 90.0}};
  return stop;
}

// emplace() starts from a fresh side record, so whatever the waypoint held there before is
// dropped.
void give_stop(Waypoint& w, SideStop stop) {
  w.side.emplace();
  w.side->side_stop = std::move(stop);
}

// Keeps order and repeats, so a group that is flown twice also shows up twice.
std::vector<std::string> group_ids(const Plan& plan) {
  std::vector<std::string> ids;
  for (const LineGroup& g : plan.groups) ids.push_back(g.id);
  return ids;
}

// A missing key or a value of another type becomes NaN, which makes the EXPECT_EQ, EXPECT_NEAR and
// EXPECT_DOUBLE_EQ checks on it fail instead of passing on a made-up zero.
double stat(const Plan& plan, std::string_view key) {
  const JsonValue* v = plan.stats.find(key);
  return v && v->is_number() ? v->number : kNaN;
}

// ---------------------------------------------------------------------------
// Line groups and flight order

// Lines tagged by time_s so the flight order can be read back.
std::vector<PhotoLine> tagged_lines(const std::vector<std::string>& ids) {
  std::vector<PhotoLine> lines;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Two waypoints and two poses per line, at an x of its own; the photo counts of the group
    // tests build on these two.
    PhotoLine line = line_along_y(10.0 * i, 0, 2);
    line.group_id = ids[i];
    // The tag is the input index: the ids p1, p2, p1 and an empty one become 0, 1, 2 and 3, so a
    // result of 0, 2, 1, 3 reads as both p1 lines, then p2, then the line without a group.
    line.time_s = static_cast<double>(i);
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(PlanAssemblyGroups, FlightOrderFollowsPathOrderThenAppearance) {
  struct Case {
    const char* path_order;
    std::vector<std::string> groups;
    std::vector<double> line_tags;
  };
  // The four orders in turn: with none given, groups fly in the order they first appear. A name
  // that matches no group is skipped and blanks around names do not count. A group listed twice is
  // flown twice, hence tag 1 two times. Empty entries between commas are ignored, and groups that
  // are not listed follow in order of appearance.
  const Case cases[] = {
      {"", {"p1", "p2", "path"}, {0, 2, 1, 3}},
      {"p2, x, p1", {"p2", "p1", "path"}, {1, 0, 2, 3}},
      {"p2,p2", {"p2", "p2", "p1", "path"}, {1, 1, 0, 2, 3}},
      {" , path ,", {"path", "p1", "p2"}, {3, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan();
    plan.params.path_order = c.path_order;
    // The fourth line has an empty group id; it ends up in a group of its own with the id "path",
    // which path_order can name like any other.
    std::vector<PhotoLine> lines = tagged_lines({"p1", "p2", "p1", ""});
    lines[3].label = "";
    std::vector<PhotoLine> ordered = order_groups(plan, group_lines(std::move(lines)));
    EXPECT_EQ(group_ids(plan), c.groups) << c.path_order;
    std::vector<double> tags;
    // order_groups returns the lines in flight order, and the tags tell which input line each one
    // was.
    for (const PhotoLine& l : ordered) tags.push_back(l.time_s);
    EXPECT_EQ(tags, c.line_tags) << c.path_order;
  }
}

TEST(PlanAssemblyGroups, LabelsCountsAndPhotosPerGroup) {
  Plan plan = make_plan();
  std::vector<PhotoLine> lines = tagged_lines({"p1", "p2", "p1", ""});
  lines[0].label = "North";
  // The group takes its label from its first line, so a label on a later line of the same group
  // has no effect.
  lines[2].label = "ignored";
  // Leaves this line with one pose but two waypoints. The 3 photos expected for p1 are 2 + 1
  // poses, which shows that poses are counted and not waypoints.
  lines[2].poses.pop_back();
  order_groups(plan, group_lines(std::move(lines)));
  ASSERT_EQ(plan.groups.size(), 3u);
  EXPECT_EQ(plan.groups[0].label, "North");
  EXPECT_EQ(plan.groups[0].lines, 2);
  EXPECT_EQ(plan.groups[0].photos, 3);
  EXPECT_EQ(plan.groups[1].label, "Path");  // the planner left the label empty
  EXPECT_EQ(plan.groups[2].id, "path");
  EXPECT_EQ(plan.groups[2].label, "Path");

  Plan labelled = make_plan();
  std::vector<PhotoLine> more = tagged_lines({""});
  // A line without a group id can still bring a label: "Path" is the fallback for an empty label
  // and does not replace one that is set.
  more[0].label = "Ring";
  order_groups(labelled, group_lines(std::move(more)));
  EXPECT_EQ(labelled.groups[0].label, "Ring");
}

TEST(PlanAssemblyGroups, ReversalIsCaseSensitiveAndTurnsFollowingHeadings) {
  // "P1" must leave the group p1 as it is and "p1" must reverse it, so one body checks both the
  // match and the miss.
  for (const char* rev : {"P1", "p1"}) {
    Plan plan = make_plan();
    plan.params.path_rev = rev;
    std::vector<PhotoLine> lines;
    for (int i = 0; i < 2; ++i) {
      PhotoLine line;
      line.group_id = "p1";
      line.follows_direction = true;
      line.time_s = i;
      // Four different headings let the test see the reversal of the order and the half turn of
      // each value separately, including the wrap at 180.
      const double headings[] = {0, 90, -90, 180};
      for (int j = 0; j < 4; ++j) {
        line.waypoints.push_back(photo_wp(i * 10.0, j * 10.0, 50, headings[j]));
        line.poses.push_back(pose_at(i * 10.0, j * 10.0, 50, headings[j]));
      }
      lines.push_back(std::move(line));
    }
    std::vector<PhotoLine> out = order_groups(plan, group_lines(std::move(lines)));
    const bool reversed = std::string(rev) == "p1";
    EXPECT_EQ(plan.groups[0].rev, reversed);
    ASSERT_EQ(out.size(), 2u);
    // Reversing a group also reverses the order of its lines: the line tagged 1 is now flown
    // first, and its waypoints run from y = 30 down to 0.
    EXPECT_EQ(out[0].time_s, reversed ? 1.0 : 0.0);
    std::vector<double> headings, yaws, ys;
    for (const Waypoint& w : out[0].waypoints) headings.push_back(w.heading), ys.push_back(w.y);
    for (const PhotoPose& p : out[0].poses) yaws.push_back(p.yaw);
    if (reversed) {
      EXPECT_EQ(ys, (std::vector<double>{30, 20, 10, 0}));
      // 180 -> 0, -90 -> 90, 90 -> -90, 0 -> 180 (never -180)
      EXPECT_EQ(headings, (std::vector<double>{0, 90, -90, 180}));
      EXPECT_EQ(yaws, headings) << "photo yaws turn with the headings";
    } else {
      EXPECT_EQ(ys, (std::vector<double>{0, 10, 20, 30}));
      EXPECT_EQ(headings, (std::vector<double>{0, 90, -90, 180}));
    }
  }
}

// A side photo looks in a fixed compass direction, so reversing the line must not turn its yaw.
// What does change, if the line follows its flight direction, is which side of the aircraft that
// direction lies on.
TEST(PlanAssemblyGroups, ReversedSideStopSwapsAimsAndKeepsSidePhotoYaws) {
  for (const bool follows : {true, false}) {
    Plan plan = make_plan();
    plan.params.path_rev = "g";
    PhotoLine line = line_through({{0, 0, 50}, {0, 10, 50}, {0, 20, 50}}, "g", 0.0);
    // With follows_direction false, reversal changes the order of waypoints and poses but leaves
    // headings, track and aim names alone.
    line.follows_direction = follows;
    give_stop(line.waypoints[1], two_aim_stop(0.0));
    line.poses.push_back(pose_at(0, 10, 50, -90.0));  // side photos last, at the stop
    line.poses.push_back(pose_at(0, 10, 50, 90.0));
    std::vector<PhotoLine> lines;
    lines.push_back(std::move(line));
    std::vector<PhotoLine> out = order_groups(plan, group_lines(std::move(lines)));
    const Waypoint& w = out[0].waypoints[1];
    ASSERT_TRUE(w.side && w.side->side_stop);
    const SideStop& stop = *w.side->side_stop;
    ASSERT_EQ(stop.shots.size(), 2u);
    // The yaws keep both value and order in either case: -90 first, then 90. With the line now
    // flown towards 180, -90 lies to the right, so in that case the names change places while the
    // directions stay.
    EXPECT_EQ(stop.shots[0].yaw, -90.0);
    EXPECT_EQ(stop.shots[1].yaw, 90.0);
    std::vector<double> yaws;
    for (const PhotoPose& p : out[0].poses) yaws.push_back(p.yaw);
    if (follows) {
      EXPECT_EQ(stop.shots[0].name, "right");
      EXPECT_EQ(stop.shots[1].name, "left");
      EXPECT_EQ(stop.track_yaw, 180.0);
      EXPECT_EQ(w.heading, 180.0);
      // Reversed pose order: side photos first, then the three line photos turned.
      EXPECT_EQ(yaws, (std::vector<double>{90, -90, 180, 180, 180}));
    } else {
      EXPECT_EQ(stop.shots[0].name, "left");
      EXPECT_EQ(stop.track_yaw, 0.0);
      EXPECT_EQ(w.heading, 0.0);
      EXPECT_EQ(yaws, (std::vector<double>{90, -90, 0, 0, 0}));
    }
  }
}

TEST(PlanAssemblyGroups, ReversedLineRebuildsCaptureSpansFromStops) {
  Plan plan = make_plan();
  plan.params.path_rev = "path";
  PhotoLine line = line_along_y(0, 0, 6);
  // A span counts waypoints forward from the one that carries it: 5 at index 0 of six waypoints
  // covers the line. Read backwards such counts would point the wrong way, which is why a reversed
  // line gets new ones.
  line.waypoints[0].capture_span = 5;
  line.waypoints[3].capture_span = 2;  // dropped: spans are rebuilt
  give_stop(line.waypoints[1], two_aim_stop(0));
  std::vector<PhotoLine> lines;
  lines.push_back(std::move(line));
  std::vector<PhotoLine> out = order_groups(plan, group_lines(std::move(lines)));
  // After reversal the stop sits at index 4: runs 0..4 and 4..5.
  std::vector<std::optional<std::int64_t>> spans;
  for (const Waypoint& w : out[0].waypoints) spans.push_back(w.capture_span);
  // With six waypoints the stop moves from index 1 to 5 - 1 = 4. The first run gets 4 - 0 = 4 and
  // the second 5 - 4 = 1; the old 5 and 2 are gone.
  EXPECT_EQ(spans, (std::vector<std::optional<std::int64_t>>{4, {}, {}, {}, 1, {}}));

  // A stop on the reversed first waypoint: index 0 is a start twice, the later
  // assignment wins.
  Plan plan2 = make_plan();
  plan2.params.path_rev = "path";
  PhotoLine line2 = line_along_y(0, 0, 3);
  // The line needs a span somewhere for its runs to be rebuilt. This one sits on the middle
  // waypoint and does not survive: the result is the full run of 2 at index 0.
  line2.waypoints[1].capture_span = 1;
  give_stop(line2.waypoints[2], two_aim_stop(0));
  std::vector<PhotoLine> lines2;
  lines2.push_back(std::move(line2));
  out = order_groups(plan2, group_lines(std::move(lines2)));
  EXPECT_EQ(out[0].waypoints[0].capture_span, 2);
}

// ---------------------------------------------------------------------------
// Side-shot stop expansion

TEST(PlanAssemblyStops, StepsPositionsAndFlags) {
  // One stop waypoint at (100, 200) is widened into a start W0, one waypoint per aim and a closing
  // WF, spaced along the track. The cases vary the room up to the next waypoint and the number of
  // aims.
  struct Case {
    double next_distance;  // 0 = the stop is the line's last waypoint
    int aims;
    double step;
  };
  // The expected steps fit min(2 m, distance / (aims + 2)). With 10 m and two aims 10 / 4 = 2.5 is
  // held to 2. With 5 m and one aim 5 / 3 is used, so that W0, the aim, WF and the next waypoint
  // are evenly spaced and WF does not overrun the next one. At the end of a line there is no limit
  // but the 2 m.
  const Case cases[] = {{10, 2, 2.0}, {0, 2, 2.0}, {5, 1, 5.0 / 3.0}, {30, 0, 2.0}};
  for (const Case& c : cases) {
    PhotoLine line;
    Waypoint w = photo_wp(100, 200, 40, 90);
    w.speed = 7.0;
    // The value 3 does not fit the line; it merely marks the line as one that captures in runs, so
    // that the runs are worked out afresh after widening.
    w.capture_span = 3;
    SideStop stop;
    stop.track_yaw = 90.0;  // flying east
    stop.side_pitch = -45.0;
    // Overrides the pitch for the left aim alone; the right aim has no override and uses
    // side_pitch.
    stop.left_pitch = -30.0;
    if (c.aims >= 1) stop.shots.push_back({"left", 0.0});
    if (c.aims >= 2) stop.shots.push_back({"right", 180.0});
    give_stop(w, stop);
    line.waypoints.push_back(w);
    if (c.next_distance > 0) line.waypoints.push_back(photo_wp(100 + c.next_distance, 200, 40, 90));
    std::vector<PhotoLine> lines{line};
    expand_side_stops(lines);
    const std::vector<Waypoint>& out = lines[0].waypoints;
    // The original waypoint turns into W0, so the line grows by the aims plus one for WF: two aims
    // and a following waypoint make 2 + 2 + 1 = 5.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.aims + 2 + (c.next_distance > 0)));
    const Waypoint& w0 = out[0];
    EXPECT_TRUE(w0.stop_start && w0.in_stop && w0.photo);
    // W0 keeps the side_stop record, while the aim waypoints and WF must not carry it; otherwise
    // the same stop would be found more than once on the line.
    EXPECT_TRUE(w0.side && w0.side->side_stop);
    EXPECT_EQ(w0.speed, 1.5);
    // The waypoint carried a span, so runs are rebuilt: W0 runs to the line's end.
    const auto last = static_cast<std::int64_t>(out.size() - 1);
    EXPECT_EQ(w0.capture_span, last);
    for (int k = 1; k <= c.aims; ++k) {
      // Aim k sits k steps beyond W0, at the same height, and turns to the yaw of its shot. It
      // counts as a photo waypoint and a side photo at once.
      const Waypoint& a = out[k];
      EXPECT_NEAR(a.x, 100 + k * c.step, 1e-9);
      EXPECT_NEAR(a.y, 200, 1e-9);
      EXPECT_EQ(a.z, 40);
      EXPECT_TRUE(a.photo && a.side_photo && a.in_stop);
      EXPECT_FALSE(a.first_of_line || a.stop_start || a.stop_end);
      EXPECT_EQ(a.speed, 1.5);
      ASSERT_TRUE(a.side && a.side->side_shot && a.side->stop_anchor);
      EXPECT_FALSE(a.side->side_stop);
      EXPECT_EQ(a.side->side_shot->side, k == 1 ? "left" : "right");
      // Each aim waypoint knows its own side and also the full list of the stop's shots.
      EXPECT_EQ(a.side->side_shot->shots.size(), static_cast<std::size_t>(c.aims));
      // The anchor is the place of W0, x = 100, although the aim waypoint itself has moved on by k
      // steps. This is how the place of the stop stays known.
      EXPECT_EQ(a.side->stop_anchor->x, 100);
      EXPECT_EQ(a.heading, k == 1 ? 0.0 : 180.0);
      EXPECT_EQ(a.pitch, k == 1 ? -30.0 : -45.0) << "left override, right falls back";
    }
    // WF takes no photo. It closes the stop, turns back to the line heading of 90 and gives back
    // the line speed of 7 in place of the 1.5 used within the stop.
    const Waypoint& wf = out[c.aims + 1];
    EXPECT_NEAR(wf.x, 100 + (c.aims + 1) * c.step, 1e-9);
    EXPECT_TRUE(wf.stop_end && wf.in_stop);
    EXPECT_FALSE(wf.photo || wf.side_photo || wf.first_of_line || wf.stop_start);
    EXPECT_EQ(wf.heading, 90.0);
    EXPECT_EQ(wf.speed, 7.0) << "the stop's last waypoint keeps the line speed";
    EXPECT_FALSE(wf.side && wf.side->side_stop);
    // Two aims with a waypoint after them give last = 4 and WF at 3, so a span of 1. Without one
    // WF is itself the last waypoint, the difference is 0 and the span is raised to 1.
    EXPECT_EQ(wf.capture_span, std::max<std::int64_t>(last - (c.aims + 1), 1));
    if (c.aims >= 1) {
      EXPECT_FALSE(out[1].capture_span);
    }
  }
}

TEST(PlanAssemblyStops, HalfTurnGetsDirectionTowardsTrack) {
  // When the two aims lie exactly 180 degrees apart, both ways round are equally long, so the turn
  // has to be given a direction. The one chosen passes through the track: from -90 to 90 on a
  // track of 0 that is clockwise, by way of 0.
  struct Case {
    double track, left_yaw, right_yaw;
    std::optional<TurnDirection> first_aim;
  };
  const Case cases[] = {
      {0, -90, 90, TurnDirection::Clockwise},        // t - (-90) = +90
      {37, -53, 127, TurnDirection::Clockwise},
      {0, 90, -90, TurnDirection::CounterClockwise},  // t - 90 = -90
      {0, -90, 89, std::nullopt},                     // exactly 179 degrees
  };
  for (const Case& c : cases) {
    PhotoLine line;
    Waypoint w = photo_wp(0, 0, 50, c.track);
    SideStop stop;
    stop.track_yaw = c.track;
    stop.shots = {{"left", c.left_yaw}, {"right", c.right_yaw}};
    give_stop(w, stop);
    line.waypoints.push_back(w);
    std::vector<PhotoLine> lines{line};
    expand_side_stops(lines);
    const auto& out = lines[0].waypoints;
    // A line of a single waypoint becomes W0, two aims and WF. The direction is set on the first
    // aim, index 1, from which the half turn to the second aim starts.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].turn_direction, c.first_aim) << c.track << " " << c.right_yaw;
    EXPECT_FALSE(out[0].turn_direction);
    EXPECT_FALSE(out[2].turn_direction);
    EXPECT_FALSE(out[3].turn_direction);
  }
}

TEST(PlanAssemblyStops, CaptureSpansRunBetweenStops) {
  PhotoLine line = line_along_y(0, 0, 4);
  // Covers the four original waypoints. After widening, the line has seven, so the old count would
  // end short of the line's end.
  line.waypoints[0].capture_span = 3;
  give_stop(line.waypoints[1], two_aim_stop(0));
  std::vector<PhotoLine> lines{line};
  expand_side_stops(lines);
  // nadir 0, W0 1, aims 2 and 3, WF 4, nadir 5 and 6
  std::vector<std::optional<std::int64_t>> spans;
  for (const Waypoint& w : lines[0].waypoints) spans.push_back(w.capture_span);
  // Capture runs from index 0 to W0 at 1, a span of 1, pauses through the aims, and starts again
  // at WF, from 4 to 6, a span of 2.
  EXPECT_EQ(spans, (std::vector<std::optional<std::int64_t>>{1, {}, {}, {}, 2, {}, {}}));

  PhotoLine plain = line_along_y(0, 0, 3);
  plain.waypoints[0].capture_span = 2;
  std::vector<PhotoLine> untouched{plain};
  expand_side_stops(untouched);
  EXPECT_EQ(untouched[0].waypoints[0].capture_span, 2) << "a line without stops passes unchanged";
}

TEST(PlanAssemblyStops, SidePhotosMoveToTheirWaypoints) {
  PhotoLine line = line_through({{0, 0, 50}, {0, 10, 50}, {0, 20, 50}});
  give_stop(line.waypoints[0], two_aim_stop(0));
  // Side poses come last on the line, after the poses of the line itself. Widening has to move
  // them behind the photo of the stop they belong to, so that poses follow the flight order.
  line.poses.push_back(pose_at(0, 0, 50, -90));  // S1
  line.poses.push_back(pose_at(0, 0, 50, 90));   // S2
  line.length_m = 20;
  line.time_s = 9;
  std::vector<PhotoLine> lines{line};
  expand_side_stops(lines);
  ASSERT_EQ(lines[0].waypoints.size(), 6u);
  std::vector<std::pair<double, double>> got;
  for (const PhotoPose& p : lines[0].poses) got.emplace_back(p.y, p.yaw);
  // P1, S1, S2, P2, P3
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{0, 0}, {0, -90}, {0, 90}, {10, 0}, {20, 0}}));
  // Widening a stop leaves the line's stored length and time as they were; the extra waypoints are
  // not added to either.
  EXPECT_EQ(lines[0].length_m, 20);
  EXPECT_EQ(lines[0].time_s, 9);

  // A side photo without a matching pose takes the next photo in line; none is lost.
  PhotoLine odd = line_through({{0, 0, 50}, {0, 10, 50}});
  give_stop(odd.waypoints[1], two_aim_stop(0));
  // The widened line has four photo waypoints, two of its own and two aims, but three poses, and
  // this one matches no waypoint. It has to come through as the third pose and not be dropped.
  odd.poses.push_back(pose_at(5, 5, 50, 33));
  std::vector<PhotoLine> odd_lines{odd};
  expand_side_stops(odd_lines);
  EXPECT_EQ(odd_lines[0].poses.size(), 3u);
  EXPECT_EQ(odd_lines[0].poses[2].yaw, 33);
}

// ---------------------------------------------------------------------------
// Cut at the waypoint limit

TEST(PlanAssemblyCut, FastTenthMatchesTheTextRounding) {
  // round_to_tenth is the quick way and round_to_decimals the reference; both must agree to the
  // last bit. The seed is fixed, so the engine gives the same numbers in each run. Signed zeros,
  // infinity, NaN, huge values and halves between two tenths are listed by hand.
  std::mt19937_64 rng(4242);
  std::vector<double> values = {0.05, 0.15, 0.25, 0.35, -0.35, 2.675, -0.04, -0.05, 1e12, 5e11 + 0.05,
                                1e300, -0.0, 0.0, kNaN, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 200000; ++i) {
    // Scales from 2^-10 to 2^39, as rng() % 50 - 10 runs from -10 to 39. Drawing the scale first
    // gives small and large values equal weight, which one wide uniform range would not.
    const double magnitude = std::ldexp(1.0, static_cast<int>(rng() % 50) - 10);
    values.push_back(std::uniform_real_distribution<double>(-magnitude, magnitude)(rng));
    // Multiples of 0.05 up to 50000 either way. Odd multiples lie, as decimals, midway between two
    // tenths, where the nearest double decides which way the rounding goes: the hardest case for a
    // shortcut by multiplication.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 20.0);  // ties
  }
  for (const double v : values) {
    const double fast = round_to_tenth(v);
    const double text = round_to_decimals(v, 1);
    // Two NaNs can differ in their bits, so they leave before the comparison below.
    if (std::isnan(text)) {
      EXPECT_TRUE(std::isnan(fast));
      continue;
    }
    // Comparing bits and not values also tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(text)) << format_float_repr(v);
  }
}

TEST(PlanAssemblyCut, LimitIsAtLeastFour) {
  // Limits below four are raised to four, which is also what a stop with two aims needs: W0, two
  // aims and WF. The raise applies to cutting lines; the split into missions still works with the
  // setting as given.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-7, 4}, {0, 4}, {1, 4}, {4, 4}, {5, 5}, {200, 200}};
  for (const auto& [max_wp, limit] : cases) {
    Params p = default_params();
    p.max_waypoints = max_wp;
    EXPECT_EQ(waypoint_cut_limit(p), limit) << max_wp;
  }
}

// Rebuilds half-open index ranges from the sizes alone, taking the pieces to be in order and
// without gaps: sizes 3, 4 and 3 become [0,3), [3,7) and [7,10).
std::vector<std::pair<std::size_t, std::size_t>> piece_ranges(const std::vector<PhotoLine>& pieces) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t at = 0;
  for (const PhotoLine& p : pieces) {
    ranges.emplace_back(at, at + p.waypoints.size());
    at += p.waypoints.size();
  }
  return ranges;
}

TEST(PlanAssemblyCut, PiecesNeverStartInsideAStop) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    int n;
    std::int64_t limit;
    int stop_first, stop_last;  // -1: no stop
    Ranges pieces;
  };
  // With a stop on 3 to 5 and a limit of 4, the first cut would fall at 4, inside the stop, so it
  // moves back to 3. A stop on 1 to 7 is longer than the limit and has no free place: pieces
  // shrink to one waypoint until one of four, from 4 to 8, reaches past its end.
  const Case cases[] = {
      {4, 4, -1, -1, {{0, 4}}},
      {5, 4, -1, -1, {{0, 4}, {4, 5}}},
      {10, 4, 3, 5, {{0, 3}, {3, 7}, {7, 10}}},
      {12, 4, 1, 7, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 8}, {8, 12}}},
      {9, 4, 4, 4, {{0, 4}, {4, 8}, {8, 9}}},  // one-waypoint stop: no mark
  };
  for (const Case& c : cases) {
    PhotoLine line = line_along_y(0, 0, c.n);
    line.length_m = 100;
    line.time_s = 50;
    line.group_id = "g";
    line.follows_direction = true;
    if (c.stop_first >= 0) {
      // Just the two marks are set, since they are what tells the cut where a stop begins and
      // ends; index stop_first may still start a piece, the indices after it up to stop_last
      // should not.
      line.waypoints[c.stop_first].stop_start = true;
      line.waypoints[c.stop_last].stop_end = true;
    }
    std::vector<PhotoLine> lines{line};
    std::vector<PhotoLine> out = cut_lines_at_waypoint_limit(std::move(lines), c.limit);
    EXPECT_EQ(piece_ranges(out), c.pieces) << c.n << " " << c.stop_first;
    double length = 0, time = 0;
    for (const PhotoLine& p : out) {
      // Length and time are shared by waypoint count, not by measured distance: a piece of 3 out
      // of 10 waypoints gets 30 m and 15 s. The shares add up to the whole again.
      EXPECT_DOUBLE_EQ(p.length_m, 100.0 * p.waypoints.size() / c.n);
      EXPECT_DOUBLE_EQ(p.time_s, 50.0 * p.waypoints.size() / c.n);
      EXPECT_EQ(p.group_id, "g");
      EXPECT_TRUE(p.follows_direction);
      length += p.length_m;
      time += p.time_s;
      EXPECT_EQ(p.poses.size(), p.waypoints.size()) << "equal counts hand poses out in order";
    }
    EXPECT_NEAR(length, 100.0, 1e-9);
  }
}

TEST(PlanAssemblyCut, PosesFollowTheirWaypointsByPosition) {
  // 12 waypoints, limit 4 -> pieces [0,4) [4,8) [8,12). Waypoints 5 and 9 share
  // a rounded position; waypoint 2 is not a photo waypoint.
  PhotoLine line = line_along_y(0, 0, 12);
  line.waypoints[9].x = 0.04;
  line.waypoints[9].y = 50.02;
  line.waypoints[2].photo = false;
  // Six poses against twelve waypoints: the counts differ, so poses are matched by position,
  // rounded to a tenth of a metre. Waypoints sharing a rounded position form a queue, and each
  // pose there uses up one of them.
  line.poses.clear();
  line.poses.push_back(pose_at(0, 50.01));   // first pose at the shared key -> piece 1
  line.poses.push_back(pose_at(77, 77));     // no waypoint there -> piece 0
  line.poses.push_back(pose_at(-0.04, 20));  // -0.0 keys as 0.0, non-photo waypoint 2 -> piece 0
  line.poses.push_back(pose_at(0, 50));      // second at the shared key -> piece 2
  line.poses.push_back(pose_at(0, 110));     // waypoint 11 -> piece 2
  line.poses.push_back(pose_at(0, 50));      // queue used up -> first piece holding the key
  std::vector<PhotoLine> lines{line};
  std::vector<PhotoLine> out = cut_lines_at_waypoint_limit(std::move(lines), 4);
  ASSERT_EQ(out.size(), 3u);
  using XY = std::vector<std::pair<double, double>>;
  auto xy = [](const PhotoLine& l) {
    XY v;
    for (const PhotoPose& p : l.poses) v.emplace_back(p.x, p.y);
    return v;
  };
  // Within a piece the poses keep the order of the input, so the stray one comes before the one at
  // y = 20. A pose without any matching waypoint goes to the first piece, so that it is not lost.
  EXPECT_EQ(xy(out[0]), (XY{{77, 77}, {-0.04, 20}}));
  EXPECT_EQ(xy(out[1]), (XY{{0, 50.01}, {0, 50}}));
  EXPECT_EQ(xy(out[2]), (XY{{0, 50}, {0, 110}}));
}

TEST(PlanAssemblyCut, EqualCountsHandOutByOrderWhateverThePosition) {
  PhotoLine line = line_along_y(0, 0, 6);
  // Equal counts mean the n-th pose belongs to the n-th waypoint, and the position is not
  // consulted; matching by place would have put all six poses into the first piece.
  for (PhotoPose& p : line.poses) p.x = 1000;  // nowhere near the waypoints
  std::vector<PhotoLine> lines{line};
  std::vector<PhotoLine> out = cut_lines_at_waypoint_limit(std::move(lines), 4);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].poses.size(), 4u);
  EXPECT_EQ(out[1].poses.size(), 2u);
  EXPECT_EQ(out[1].poses[0].y, 40);
}

// ---------------------------------------------------------------------------
// Mission split and missions

// The three 100 m lines of the worked example, 40 s each.
std::vector<PhotoLine> worked_lines() {
  // The lines run up, down and up again, so each starts 10 m beside the end of the one before.
  // Both legs between lines are therefore 10 m long.
  std::vector<PhotoLine> lines;
  lines.push_back(line_through({{0, 100, 50}, {0, 200, 50}}));
  lines.push_back(line_through({{10, 200, 50}, {10, 100, 50}}));
  lines.push_back(line_through({{20, 100, 50}, {20, 200, 50}}));
  for (PhotoLine& l : lines) {
    l.length_m = 100;
    l.time_s = 40;
  }
  return lines;
}

// Without a wind factor in the statistics, battery_budget_s gives back exactly budget_s.
// Acceleration, transit speed and takeoff point are fixed because the expected times depend on
// them. Balancing is off, so the plain split shows.
Plan worked_plan(double budget_s) {
  Plan plan = make_plan("orbit");  // 1 s allowance per leg
  plan.takeoff = GroundPoint{0, 0};
  plan.params.accel = 2;
  plan.params.transit_speed = 10;
  plan.params.battery_minutes = budget_s / 60.0;
  plan.params.balance = false;
  plan.params.max_waypoints = 200;
  return plan;
}

TEST(PlanAssemblySplit, WorkedExampleOneAndTwoMissions) {
  struct Case {
    double budget;
    std::vector<std::vector<std::size_t>> groups;
    std::vector<double> times, distances;
  };
  const Case cases[] = {
      {200, {{0, 1, 2}}, {177.837}, {638.927}},
      {170, {{0, 1}, {2}}, {122.877, 87.070}, {434.053, 420.701}},
  };
  for (const Case& c : cases) {
    Plan plan = worked_plan(c.budget);
    std::vector<PhotoLine> lines = worked_lines();
    const double budget = battery_budget_s(plan);
    // The 1 s allowance has to be the one that build_missions derives from the type "orbit".
    // Otherwise the split would judge missions by other times than the ones they are given in the
    // end.
    const MissionGroups groups = split_lines_into_missions(lines, budget, plan.params, 5.0, plan.takeoff, 1.0);
    EXPECT_EQ(groups, c.groups);
    const std::vector<Mission> missions = build_missions(groups, lines, plan, 5.0, false);
    ASSERT_EQ(missions.size(), c.times.size());
    for (std::size_t i = 0; i < missions.size(); ++i) {
      EXPECT_NEAR(missions[i].time_s, c.times[i], 5e-4) << c.budget;
      EXPECT_NEAR(missions[i].distance_m, c.distances[i], 5e-4) << c.budget;
    }
    EXPECT_TRUE(plan.warnings.empty());
  }

  // The same through the whole assembly, with balancing on: still two missions.
  Plan plan = worked_plan(170);
  plan.params.balance = true;
  Plan done = assemble_plan(std::move(plan), worked_lines(), 5.0, true);
  ASSERT_EQ(done.missions.size(), 2u);
  EXPECT_NEAR(done.missions[0].time_s + done.missions[1].time_s, 122.877 + 87.070, 2e-3);
  EXPECT_NEAR(stat(done, stats_key::total_time_min), (122.877 + 87.070) / 60.0, 1e-4);
}

TEST(PlanAssemblySplit, BatteryBudgetFollowsTheWindFactor) {
  struct Case {
    JsonValue wind;
    double budget;
  };
  // 22 minutes are 1320 s. A factor above 1 shortens that, 1320 / 1.25 = 1056 s. A factor below 1
  // does not lengthen it, and a boolean, a text or a missing key counts as no wind.
  std::vector<Case> cases;
  cases.push_back({JsonValue::num(1.25), 1056});
  cases.push_back({JsonValue::num(0.8), 1320});
  cases.push_back({JsonValue::boolean(false), 1320});
  cases.push_back({JsonValue::boolean(true), 1320});
  cases.push_back({JsonValue::str("2"), 1320});
  cases.push_back({JsonValue::null(), 1320});
  for (const Case& c : cases) {
    Plan plan = make_plan();
    if (!c.wind.is_null()) json_set_key(plan.stats, stats_key::wind_factor, clone_json_value(c.wind));
    EXPECT_DOUBLE_EQ(battery_budget_s(plan), c.budget) << to_json_compact(c.wind);
  }
  Plan odd = make_plan();
  // Statistics that are a list and not an object have no keys to look up; the budget must still
  // come out as the calm one.
  odd.stats = JsonValue::list();
  EXPECT_DOUBLE_EQ(battery_budget_s(odd), 1320);
}

TEST(PlanAssemblySplit, TransitSpeedAsThePipelineReadsIt) {
  // Zero and NaN stand for "not set" and read as 10 m/s. Other values are raised to at least 1, so
  // -5 and 0.5 both give 1. Time is distance divided by this speed, which is why zero must not get
  // through.
  const std::pair<double, double> cases[] = {{10, 10}, {0, 10}, {kNaN, 10}, {-5, 1}, {0.5, 1}, {25, 25}};
  for (const auto& [given, used] : cases) {
    Params p = default_params();
    p.transit_speed = given;
    EXPECT_EQ(effective_transit_speed(p), used) << given;
  }
  // A zero transit speed still gives finite mission times.
  Plan plan = worked_plan(200);
  plan.params.transit_speed = 0;
  Plan done = assemble_plan(std::move(plan), worked_lines(), 5.0, true);
  ASSERT_EQ(done.missions.size(), 1u);
  EXPECT_NEAR(done.missions[0].time_s, 177.837, 5e-4);
}

TEST(PlanAssemblySplit, WaypointLimitAndAllowance) {
  Params p = default_params();
  p.battery_minutes = 1000;
  // Lines of 3, 2 and 1 waypoints with a budget of 60000 s, which leaves the waypoint limit alone
  // to decide. With 5, 3 + 2 just fits; with 4, the second line already opens a new mission and
  // the third joins it.
  std::vector<PhotoLine> lines{line_along_y(0, 0, 3), line_along_y(10, 0, 2), line_along_y(20, 0, 1)};
  p.max_waypoints = 5;
  EXPECT_EQ(split_lines_into_missions(lines, 60000, p, 5, std::nullopt, 4),
            (MissionGroups{{0, 1}, {2}}));
  p.max_waypoints = 4;
  EXPECT_EQ(split_lines_into_missions(lines, 60000, p, 5, std::nullopt, 4),
            (MissionGroups{{0}, {1, 2}}));
  // A limit no line can meet still gives each line a mission of its own. The split does not cut
  // lines and does not drop any.
  p.max_waypoints = 0;
  EXPECT_EQ(split_lines_into_missions(lines, 60000, p, 5, std::nullopt, 4),
            (MissionGroups{{0}, {1}, {2}}));
  EXPECT_TRUE(split_lines_into_missions({}, 600, p, 5, std::nullopt, 4).empty());

  EXPECT_EQ(line_leg_allowance_s("grid"), 4.0);
  EXPECT_EQ(line_leg_allowance_s("orbit"), 1.0);
  // The type is compared letter by letter, so "Grid" counts as some other type and gets 1 s.
  EXPECT_EQ(line_leg_allowance_s("Grid"), 1.0);
  // Two lines, one leg: a grid mission takes 3 s longer than an orbit mission.
  double times[2];
  int i = 0;
  for (const char* type : {"grid", "orbit"}) {
    Plan plan = worked_plan(1000);
    plan.mission_type = type;
    std::vector<PhotoLine> two = worked_lines();
    two.pop_back();
    times[i++] = assemble_plan(std::move(plan), std::move(two), 5.0, true).missions[0].time_s;
  }
  // Everything else about the two missions is the same, so the single leg between the lines leaves
  // the difference of the allowances, 4 - 1 = 3 s.
  EXPECT_NEAR(times[0] - times[1], 3.0, 1e-9);
}

TEST(PlanAssemblySplit, OverBudgetWarningNamesWhatToChange) {
  // One line: 40 s on the line + 15 s + (111.803 + 206.155) / 10 s to and
  // from the launch site = 86.796 s. From a launch site right below it the way
  // down from (0, 100, 50) and back up to (0, 200, 50) is at least
  // hypot(100, 100) / 10 = 14.142 s: 69.142 s from anywhere.
  struct Case {
    double battery_minutes;
    double wind_factor;
    const char* warning;  // none: the launch site is what puts it over
  };
  // The text is rounded: 86.796 s are 1.4 min. Whether it appears depends on the 69.142 s the
  // mission needs from the best launch site. Budgets of 30 and 60 s lie below that and warn; 75 s
  // lies between 69.142 and 86.796 s and stays silent here.
  const Case cases[] = {
      // Budget 30 s: the line alone does not fit.
      {1.0, 2.0, "Mission 1: est. 1.4 min exceeds the 0.5 min a battery allows in this wind, 1 min in calm air (one "
                 "line/ring is too long) - shrink the job or raise speed."},
      // Budget 60 s: the line fits, but no launch site brings the way below 14 s.
      {1.0, 1.0, "Mission 1: est. 1.4 min exceeds the 1 min battery budget (one line/ring is too long) - shrink the "
                 "job or raise speed."},
      // Budget 75 s: it would fit from a launch site nearer it, which the
      // planner says once for the whole plan.
      {1.25, 1.0, nullptr},
  };
  for (const Case& c : cases) {
    Plan plan = worked_plan(60);
    // Replaces the 60 s that worked_plan was given; the wind factor then divides it, 1 min / 2 =
    // 30 s. Both must be in place before battery_budget_s reads them.
    plan.params.battery_minutes = c.battery_minutes;
    json_set_key(plan.stats, stats_key::wind_factor, JsonValue::num(c.wind_factor));
    std::vector<PhotoLine> lines = worked_lines();
    lines.resize(1);
    const double budget = battery_budget_s(plan);
    plan.missions = build_missions(split_lines_into_missions(lines, budget, plan.params, 5, plan.takeoff, 1), lines,
                                   plan, 5, false);
    ASSERT_EQ(plan.missions.size(), 1u);
    EXPECT_NEAR(plan.missions[0].time_s, 86.796, 1e-3);
    // The split's estimate is not the final time: it says nothing yet.
    EXPECT_TRUE(plan.warnings.empty());
    // This step judges the final mission times, so it has to run after build_missions has filled
    // plan.missions. It also reads the wind factor from the statistics once more, to quote both
    // the budget in wind and the one in calm air.
    warn_missions_over_battery(plan);
    EXPECT_EQ(plan.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
        << c.battery_minutes << " " << c.wind_factor;
  }
}

// The battery's time in wind, read from the statistics' "wind_factor" alike
// by the split, the chain's flights, the simulation's check and the launch
// site's text. Four one-line missions from a launch site at (0, 0), flown at
// 10 m/s to and from it: a short one (146.8 s), one of 1146.9 s that only a
// battery of 22 min in calm air holds, one 5 km away (1915.2 s, which would
// fit from a launch site beside it) and one too long anywhere (1447.1 s).
TEST(PlanAssemblySplit, TheBatteryTimeInWindIsOneFigureForSplitChainSimulationAndLaunchSite) {
  struct Case {
    const char* label;
    JsonValue wind;   // null: no key
    // The chain's statistics turn what they read into a number: false is kept as 0, a text or a
    // missing key as 1. None of these shortens the battery time.
    double chain_factor;  // what the chain's statistics keep
    bool windy;  // 22 min / 1.25 = 17.6 min, else 22 min
  };
  const Case cases[] = {
      {"1.25", JsonValue::num(1.25), 1.25, true},       {"0.8", JsonValue::num(0.8), 0.8, false},
      {"false", JsonValue::boolean(false), 0.0, false}, {"a text", JsonValue::str("1.25"), 1.0, false},
      {"missing", JsonValue::null(), 1.0, false},       {"not a number", JsonValue::num(kNaN), kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Plan plan = worked_plan(22 * 60);
    // Each line has two waypoints, so a second line would pass the limit. That pins mission n to
    // line n, on which the numbers in the expected texts rely.
    plan.params.max_waypoints = 2;  // a mission of each line
    if (!c.wind.is_null()) json_set_key(plan.stats, stats_key::wind_factor, clone_json_value(c.wind));
    std::vector<PhotoLine> lines;
    lines.push_back(line_through({{0, 100, 50}, {0, 200, 50}}));
    lines.push_back(line_through({{10, 100, 50}, {10, 200, 50}}));
    lines.push_back(line_through({{5000, 0, 50}, {5000, 100, 50}}));
    lines.push_back(line_through({{20, 100, 50}, {20, 200, 50}}));
    const double line_times[] = {100, 1100, 900, 1400};
    for (std::size_t k = 0; k < lines.size(); ++k) {
      lines[k].length_m = 100;
      lines[k].time_s = line_times[k];
    }
    const std::string budget =
        c.windy ? "17.6 min a battery allows in this wind, 22 min in calm air" : "22 min battery budget";
    const double budget_s = battery_budget_s(plan);
    EXPECT_DOUBLE_EQ(budget_s, c.windy ? 1056 : 1320);
    // Mission 2 is over only in wind, mission 4 always; each check says so in its own words.
    const auto over = [&](const auto& text) {
      // text() receives the mission number and its minutes, 1146.9 s = 19.1 min and 1447.1 s =
      // 24.1 min, and supplies the wording. Mission 3 is missing on purpose: it would fit from a
      // nearer launch site, so the per-mission check leaves it out.
      std::vector<std::string> said;
      if (c.windy) said.push_back(text("2", "19.1"));
      said.push_back(text("4", "24.1"));
      return said;
    };

    // The split leaves the battery to the check on the final times, which
    // names each mission over the battery on its own line.
    plan.missions = build_missions(split_lines_into_missions(lines, budget_s, plan.params, 5, plan.takeoff, 1), lines,
                                   plan, 5, false);
    ASSERT_EQ(plan.missions.size(), 4u);
    EXPECT_TRUE(plan.warnings.empty());
    warn_missions_over_battery(plan);
    EXPECT_EQ(plan.warnings, over([&](const std::string& n, const std::string& min) {
      return "Mission " + n + ": est. " + min + " min exceeds the " + budget +
             " (one line/ring is too long) - shrink the job or raise speed.";
    }));

    // The launch site's text: the one mission only the way puts over. Taking
    // off beside it would put the other three 5 km away.
    const std::string remedy = c.windy ? ", use a larger battery budget or fly in less wind."
                                       : " or use a larger battery budget.";
    // The range is the way to and from each mission: 31.8 s or 0.5 min for the first and 1000.2 s
    // or 16.7 min for the one 5 km off. The one mission counted is the third, which takes about
    // 915 s without that way.
    EXPECT_EQ(launch_site_warning(std::nullopt, plan),
              "Flying from the launch site to the missions and back takes 0.5\u201316.7 min, and with it 1 of 4 "
              "missions exceeds the " +
                  budget + "; taking off elsewhere would not help - shrink the job or shorten its lines, raise the "
                  "speed" + remedy);

    // The chain's flights, one piece each, checked alike once packed.
    Params base = clone_params(plan.params);
    std::vector<Plan> sub_plans;
    sub_plans.push_back(clone_plan(plan));
    const ChainFlights flights = build_chain_flights(sub_plans, LatLon{plan.lat0, plan.lon0}, base);
    ASSERT_EQ(flights.missions.size(), 4u);
    // This copy differs from plan in its emptied warnings and in the statistics and missions of
    // the flights. That is enough for the same check to speak of flights and mission pieces, while
    // the figures stay the same.
    Plan chain = clone_plan(plan);
    chain.warnings.clear();
    chain.stats = clone_json_value(flights.stats);
    chain.missions.clear();
    for (const Mission& m : flights.missions) chain.missions.push_back(clone_mission(m));
    warn_missions_over_battery(chain);
    EXPECT_EQ(chain.warnings, over([&](const std::string& n, const std::string& min) {
      return "Flight " + n + ": est. " + min + " min exceeds the " + budget +
             " - one mission piece is too long for a battery on its own.";
    }));
    const JsonValue* kept = flights.stats.find("wind_factor");
    ASSERT_TRUE(kept && kept->is_number());
    // The NaN factor is handed on unchanged, and it has to be tested apart because NaN does not
    // equal itself.
    if (std::isnan(c.chain_factor)) {
      EXPECT_TRUE(std::isnan(kept->number));
    } else {
      EXPECT_EQ(kept->number, c.chain_factor);
    }
  }
}

TEST(PlanAssemblySplit, BalancingEvensOutWithoutAddingMissions) {
  // Ten equal lines; at the full budget 7 + 3 lines, balanced 5 + 5.
  std::vector<PhotoLine> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back(line_along_y(i * 10.0, 0, 2, 100.0));
    lines.back().time_s = 40;
  }
  Params p = default_params();
  p.transit_speed = 10;
  const std::optional<GroundPoint> home = GroundPoint{0, 0};
  double budget = 0;
  MissionGroups full;
  // Searches for a budget at which the plain split gives 7 + 3 instead of fixing one in the test.
  // The loop leaves budget at that value, and the balancing below must run with the same one that
  // produced full.
  for (budget = 300; budget < 600; budget += 1) {
    full = split_lines_into_missions(lines, budget, p, 5, home, 4);
    if (full.size() == 2 && full[0].size() == 7) break;
  }
  ASSERT_EQ(full.size(), 2u);
  MissionGroups balanced = balance_mission_split(lines, budget, p, 5, home, 4, full);
  ASSERT_EQ(balanced.size(), 2u);
  // Balancing lowers the budget as far as the number of missions allows. Ten equal lines in two
  // missions settle at five each.
  EXPECT_EQ(balanced[0].size(), 5u);
  p.balance = false;
  EXPECT_EQ(balance_mission_split(lines, budget, p, 5, home, 4, full), full);
  p.balance = true;

  // Lines on one spot cost exactly their times plus 1 s per leg plus 15 s.
  // An estimate equal to the budget still fits; the bisection settles on the
  // lowest budget that keeps two missions (86 s and 93 s instead of 97 s and 82 s).
  std::vector<PhotoLine> spot;
  for (const double t : {20, 50, 10, 40, 5, 20}) {
    // All lines sit at one point at height 0 and no takeoff point is given, so climb, return and
    // the legs between them have no length. That leaves times that can be added up by hand.
    spot.push_back(line_through({{0, 0, 0}}));
    spot.back().time_s = t;
  }
  const MissionGroups at_97 = split_lines_into_missions(spot, 97, p, 5, std::nullopt, 1);
  EXPECT_EQ(at_97, (MissionGroups{{0, 1, 2}, {3, 4, 5}}));
  EXPECT_EQ(split_lines_into_missions(spot, 96.99, p, 5, std::nullopt, 1), (MissionGroups{{0, 1}, {2, 3, 4, 5}}));
  EXPECT_EQ(split_lines_into_missions(spot, 100, p, 5, std::nullopt, 1), at_97);
  // Two missions remain possible down to 93 s: 70 + 1 + 15 = 86 s and 93 s. Any less would push a
  // line out into a third mission, so this is the division balancing ends on.
  EXPECT_EQ(balance_mission_split(spot, 100, p, 5, std::nullopt, 1, at_97), (MissionGroups{{0, 1}, {2, 3, 4, 5}}));

  // A budget that is not a number ends like any other (each line in one mission).
  for (const double odd : {kNaN, -1.0, std::numeric_limits<double>::infinity()}) {
    p.balance = true;
    // With two waypoints per line this allows three lines per mission, so even an infinite budget
    // gives several missions for the balancing to work on. The check is that it comes to an end
    // and no line is lost.
    p.max_waypoints = 6;
    MissionGroups groups = balance_mission_split(lines, odd, p, 5, home, 4,
                                                 split_lines_into_missions(lines, odd, p, 5, home, 4));
    std::size_t total = 0;
    for (const auto& g : groups) total += g.size();
    EXPECT_EQ(total, lines.size()) << odd;
  }
}

TEST(PlanAssemblySplit, CloseWaypointsAreNudgedApart) {
  Plan plan = worked_plan(10000);
  std::vector<PhotoLine> lines;
  // 0.3 m to the next -> 1 m towards its successor; last of line -> 1 m north;
  // a waypoint on top of its successor -> north as well.
  lines.push_back(line_through({{0, 0, 50}, {0.3, 0, 50}, {10.3, 0, 50}}));
  lines.push_back(line_through({{10.5, 0, 50}, {20, 0, 50}, {20.2, 0, 50}}));
  lines.push_back(line_through({{20.2, 1.1, 50}, {20.2, 1.1, 50}, {30, 30, 50}}));
  std::vector<PhotoLine> copy = lines;
  // All three lines share one mission, so the minimum gap also has to hold where one line ends and
  // the next begins.
  MissionGroups one{{0, 1, 2}};
  std::vector<Mission> missions = build_missions(one, copy, plan, 5, true);
  const auto& w = missions[0].waypoints;
  ASSERT_EQ(w.size(), 9u);
  // The gap is measured from the place the previous waypoint was moved to. (10.5, 0) is 0.2 m from
  // (10.3, 0) and moves to 11.5. (20.2, 1.1) is 0.1 m from the moved (20.2, 1) and goes to 2.1,
  // after which its twin at 1.1 is 1 m away and may stay.
  const double expect[9][2] = {{0, 0},    {1.3, 0},  {10.3, 0},   {11.5, 0}, {20, 0},
                               {20.2, 1}, {20.2, 2.1}, {20.2, 1.1}, {30, 30}};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(w[i].x, expect[i][0], 1e-9) << i;
    EXPECT_NEAR(w[i].y, expect[i][1], 1e-9) << i;
  }
  // The expected positions already imply this, but the loop states the rule itself: no two
  // neighbours closer than 0.5 m. The tiny margin allows for rounding in the sums.
  for (std::size_t i = 1; i < w.size(); ++i) {
    const double d = std::hypot(w[i].x - w[i - 1].x, w[i].y - w[i - 1].y);
    EXPECT_GE(d, 0.5 - 1e-9) << i;
  }
  EXPECT_TRUE(w[0].first_of_line && w[3].first_of_line && w[6].first_of_line);
  EXPECT_FALSE(w[1].first_of_line || w[4].first_of_line);
  // Latitude and longitude from the moved position.
  EXPECT_DOUBLE_EQ(w[1].lat, 47.0);
  EXPECT_DOUBLE_EQ(w[5].lat, 47.0 + 1.0 / 6378137.0 * 57.29577951308232);
  EXPECT_DOUBLE_EQ(w[1].lon, 8.0 + 1.3 / (6378137.0 * plan.cos_lat0) * 57.29577951308232);
}

TEST(PlanAssemblySplit, WithoutTakeoffTransitIsClimbAndReturnBelowFirst) {
  Plan plan = worked_plan(1000);
  plan.takeoff.reset();
  std::vector<PhotoLine> lines = worked_lines();
  lines.resize(1);
  std::vector<Mission> m = build_missions({{0}}, lines, plan, 5, true);
  // climb 50 m, back from (0, 200, 50) to (0, 100, 0): 111.803 m
  EXPECT_NEAR(m[0].distance_m, 100 + 50 + std::sqrt(100.0 * 100 + 50 * 50), 1e-9);
  // With the fixed 15 s and 10 m/s this is 55 + 161.803 / 10 = 71.18 s. The return ends at height
  // 0 below the first waypoint, which stands in for the missing launch site.
  EXPECT_NEAR(m[0].time_s, 40 + 15 + (50 + std::sqrt(12500.0)) / 10, 1e-9);
}

TEST(PlanAssemblySplit, ContinuousCaptureEndsCoverEachLine) {
  for (const bool stop : {false, true}) {
    Plan plan = worked_plan(10000);
    std::vector<PhotoLine> lines = worked_lines();
    // A third waypoint leaves room for two runs that meet, from 0 to 1 and from 1 to 2. In the
    // mission this line takes the indices 2 to 4.
    lines[1].waypoints.push_back(photo_wp(10, 50));
    lines[1].waypoints[0].capture_span = 1;
    lines[1].waypoints[1].capture_span = 1;
    lines[2].waypoints[0].flown_through = true;
    lines[2].waypoints[1].capture_end = 77;
    std::vector<Mission> m = build_missions({{0, 1, 2}}, lines, plan, 5, stop);
    std::vector<std::optional<std::int64_t>> ends;
    for (const Waypoint& w : m[0].waypoints) ends.push_back(w.capture_end);
    if (!stop) {
      EXPECT_EQ(ends, (std::vector<std::optional<std::int64_t>>{1, {}, 3, 4, {}, {}, 77}));
    } else {
      // When the aircraft stops for its photos there are no runs to mark, so nothing is added; the
      // value set beforehand still passes through.
      EXPECT_EQ(ends, (std::vector<std::optional<std::int64_t>>{{}, {}, {}, {}, {}, {}, 77}));
    }
  }
}

// ---------------------------------------------------------------------------
// Resume

Mission mission_along_y(int count, double z = 30.0, double x = 0.0) {
  Mission m;
  for (int i = 0; i < count; ++i) {
    m.waypoints.push_back(photo_wp(x, 10.0 * i, z));
    m.poses.push_back(pose_at(x, 10.0 * i, z));
  }
  // Round figures for tests that look at waypoints and warnings. They are not worked out from the
  // 10 m spacing, so they fit no real flight of this path.
  m.time_s = 100;
  m.distance_m = 500;
  return m;
}

// Three missions of 12, 40 and 7 waypoints at x = -50, 0 and 50, so that each limit and each
// bearing differs from mission to mission. Mission and waypoint numbers in the request count from
// 1.
Plan resume_plan(std::int64_t mission, std::int64_t wp, std::int64_t back) {
  Plan plan = make_plan();
  plan.takeoff = GroundPoint{0, 0};
  plan.params.resume_on = true;
  plan.params.resume_mission = mission;
  plan.params.resume_wp = wp;
  plan.params.resume_back = back;
  plan.missions.push_back(mission_along_y(12, 30, -50));
  plan.missions.push_back(mission_along_y(40, 30));
  plan.missions.push_back(mission_along_y(7, 30, 50));
  return plan;
}

TEST(PlanAssemblyResume, MissionAndWaypointAreLimitedAndWarned) {
  struct Case {
    std::int64_t mission, wp, back;
    std::int64_t m, start_wp;
    std::vector<std::string> warnings;
  };
  const std::string tail = " m above home. Check that leg is clear - the obstacle that aborted the flight may lie on or near it.";
  // WP 8 of mission 2 lies at (0, 70, 30), so the leg is sqrt(4900 + 900) = 76 m. The steps back
  // are taken from the requested number before it is limited: 50 - 11 = 39, not 40 - 11 = 29. A
  // negative number of steps counts as none, and mission 9 becomes mission 3.
  const Case cases[] = {
      {2, 10, 2, 2, 8,
       {"Resume: M2 from WP 8 (2 back from WP 10). Drone flies straight home \u2192 WP 8: 76 m at 0\u00B0, at least 30" + tail,
        "Resume: mission 1 treated as flown and removed; remaining files keep their original numbers."}},
      {9, 3, 0, 3, 3,
       {"Resume: M3 from WP 3. Drone flies straight home \u2192 WP 3: 62 m at 68\u00B0, at least 30" + tail,
        "Resume: missions 1-2 treated as flown and removed; remaining files keep their original numbers."}},
      {2, 50, 2, 2, 40,
       {"Resume: mission 2 only has 40 waypoints - starting at the last one.",
        "Resume: M2 from WP 40 (2 back from WP 50). Drone flies straight home \u2192 WP 40: 391 m at 0\u00B0, at least 30" + tail,
        "Resume: mission 1 treated as flown and removed; remaining files keep their original numbers."}},
      {2, 50, 11, 2, 39,
       {"Resume: mission 2 only has 40 waypoints - starting at the last one.",
        "Resume: M2 from WP 39 (11 back from WP 50). Drone flies straight home \u2192 WP 39: 381 m at 0\u00B0, at least 30" + tail,
        "Resume: mission 1 treated as flown and removed; remaining files keep their original numbers."}},
      {-4, 1, -3, 1, 1,
       {"Resume: M1 from WP 1 (-3 back from WP 1). Drone flies straight home \u2192 WP 1: 58 m at 270\u00B0, at least 30" + tail}},
  };
  for (const Case& c : cases) {
    Plan plan = resume_plan(c.mission, c.wp, c.back);
    apply_resume(plan, false);
    EXPECT_EQ(plan.warnings, c.warnings) << c.mission << " " << c.wp;
    ASSERT_TRUE(plan.resume);
    EXPECT_EQ(plan.resume->find("mission")->number, c.m);
    EXPECT_EQ(plan.resume->find("start_wp")->number, c.start_wp);
    // The result keeps the waypoint number as it was asked for, even where start_wp had to be
    // limited.
    EXPECT_EQ(plan.resume->find("wp")->number, c.wp);
    // Missions before the chosen one are removed, which leaves 3 - (m - 1) of them; former_number
    // keeps the number each one had, so files can be matched with the plan before the abort.
    ASSERT_EQ(plan.missions.size(), static_cast<std::size_t>(4 - c.m));
    for (std::size_t i = 0; i < plan.missions.size(); ++i)
      EXPECT_EQ(plan.missions[i].former_number, c.m + static_cast<std::int64_t>(i));
    EXPECT_EQ(plan.missions[0].resume_start_wp, c.start_wp);
    // The restart may fall in the middle of a line, yet it begins the first line of the shortened
    // mission and has to be marked so.
    EXPECT_TRUE(plan.missions[0].waypoints[0].first_of_line);
    EXPECT_EQ(plan.resume->find("orig")->items.size(), 3u);
  }
}

TEST(PlanAssemblyResume, WorkedTimeAndDistance) {
  Plan plan = worked_plan(170);
  std::vector<PhotoLine> lines = worked_lines();
  lines.pop_back();
  plan.missions = build_missions({{0, 1}}, lines, plan, 5, false);
  ASSERT_NEAR(plan.missions[0].time_s, 122.877, 5e-4);
  plan.params.resume_on = true;
  plan.params.resume_mission = 1;
  plan.params.resume_wp = 3;
  apply_resume(plan, false);
  ASSERT_EQ(plan.missions.size(), 1u);
  // 15 s fixed, (206.398 + 112.250) / 10 = 31.865 s from and to home, and 40.701 s along the path.
  // The last is the share 100 / 210 of the 85.472 s that the whole mission spent on its 210 m
  // path, so remaining time goes by distance and not by lines.
  EXPECT_NEAR(plan.missions[0].time_s, 87.566, 5e-4);
  EXPECT_NEAR(plan.missions[0].distance_m, 418.647, 1e-3);
  EXPECT_EQ(plan.missions[0].waypoints.size(), 2u);
  EXPECT_NEAR(plan.resume->find("leg_m")->number, 206.398, 5e-4);
  EXPECT_NEAR(plan.resume->find("bearing")->number, 2.862, 5e-4);
  EXPECT_EQ(plan.resume->find("home_h")->number, 50);
  // The capture group of line 2 started at index 2 and now starts at 0.
  EXPECT_EQ(plan.missions[0].waypoints[0].capture_end, 1);

  // Key order, checked by Python's json reader.
  const auto r = qvtest::run_oracle("assembly_json_keys.py", {}, to_json_compact(*plan.resume));
  // A failing helper script would leave no output to read, so stop here and show its error text.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> keys;
  // Each record is a key, a tab, a value and a newline. The loop steps to just behind the next
  // newline, so the last record needs one too.
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t tab = r.out.find('\t', at);
    keys.push_back(r.out.substr(at, tab - at));
    at = r.out.find('\n', at) + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"mission", "wp", "start_wp", "orig", "photos_done", "photos_left",
                                            "leg_m", "bearing", "home_h"}));
}

TEST(PlanAssemblyResume, CaptureGroupAcrossTheRestartIsKept) {
  Plan plan = make_plan();
  plan.params.resume_on = true;
  plan.params.resume_wp = 4;
  plan.missions.push_back(mission_along_y(8));
  // The restart index is 3, inside the run from 1 to 6. The photos from 3 to 6 are still wanted,
  // so the run is moved to the new first waypoint and ends at 6 - 3 = 3.
  plan.missions[0].waypoints[1].capture_end = 6;
  plan.missions[0].waypoints[5].capture_end = 7;
  // Taken before apply_resume cuts the plan, so the stopping variant starts from the same mission.
  // There the broken run is not carried over to the restart.
  Plan stopped = clone_plan(plan);
  apply_resume(plan, false);
  EXPECT_EQ(plan.missions[0].waypoints[0].capture_end, 3);  // 6 - k
  EXPECT_EQ(plan.missions[0].waypoints[2].capture_end, 4);  // 7 - k
  apply_resume(stopped, true);
  EXPECT_FALSE(stopped.missions[0].waypoints[0].capture_end);
}

TEST(PlanAssemblyResume, PhotoSplitRetakesTheWholeStop) {
  Plan plan = make_plan();
  plan.params.resume_on = true;
  plan.params.resume_wp = 3;
  Mission m;
  for (int i = 0; i < 5; ++i) m.waypoints.push_back(photo_wp(0, 10.0 * i));
  // Three photos share the place of the restart, y = 20. The photos are divided before the first
  // of them, 2 done and 5 left, so a stop that was broken off is taken again as a whole.
  for (double y : {0, 10, 20, 20, 20, 30, 40}) m.poses.push_back(pose_at(0, y));
  plan.missions.push_back(m);
  apply_resume(plan, true);
  EXPECT_EQ(plan.missions[0].poses.size(), 5u);
  EXPECT_EQ(plan.missions[0].poses[0].y, 20);
  EXPECT_EQ(plan.resume->find("photos_done")->number, 2);
  EXPECT_EQ(plan.resume->find("photos_left")->number, 5);
  // Without a takeoff point the leg is the climb at the restart waypoint.
  EXPECT_EQ(plan.resume->find("leg_m")->number, 50);
  EXPECT_EQ(plan.resume->find("bearing")->number, 0);
}

TEST(PlanAssemblyResume, LineFlownTwicePicksTheMatchingPass) {
  Plan plan = make_plan();
  plan.params.resume_on = true;
  plan.params.resume_wp = 17;  // k = 16: y = 30 on the way back
  Mission m;
  for (int i = 0; i < 10; ++i) m.waypoints.push_back(photo_wp(0, 10.0 * i));
  for (int i = 9; i >= 0; --i) m.waypoints.push_back(photo_wp(0, 10.0 * i));
  for (const Waypoint& w : m.waypoints) m.poses.push_back(pose_at(w.x, w.y));
  plan.missions.push_back(m);
  apply_resume(plan, false);
  // Photos 3 and 16 both lie at (0, 30), so position alone cannot decide. The one whose place in
  // the sequence fits index 16 wins, which leaves the four photos from y = 30 down to 0.
  EXPECT_EQ(plan.resume->find("photos_done")->number, 16);
  EXPECT_EQ(plan.missions[0].poses.size(), 4u);

  // The first pass photographed 3 m to the side. Its photo at the restart lies
  // within 0.6 x the median photo gap (6 m) and matches the restart's place, so
  // it wins over the closer photo of the second pass.
  Plan offset = make_plan();
  offset.params.resume_on = true;
  offset.params.resume_wp = 4;  // k = 3: y = 30 on the first pass
  Mission twice;
  for (int i = 0; i < 10; ++i) twice.waypoints.push_back(photo_wp(0, 10.0 * i));
  for (int i = 9; i >= 0; --i) twice.waypoints.push_back(photo_wp(0, 10.0 * i));
  for (std::size_t i = 0; i < twice.waypoints.size(); ++i)
    twice.poses.push_back(pose_at(i < 10 ? 3.0 : 0.0, twice.waypoints[i].y));
  offset.missions.push_back(twice);
  apply_resume(offset, false);
  EXPECT_EQ(offset.resume->find("photos_done")->number, 3);
}

TEST(PlanAssemblyResume, ExtremeRequestNumbersSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t mission, wp, back, start_wp;
  };
  // Plain 64-bit arithmetic would overflow on requests such as kMax - kMin, which is undefined for
  // signed numbers. Mission kMax becomes the third, which has 7 waypoints, hence 7. kMax - kMax =
  // 0 lies below the first waypoint and is raised to 1.
  const Case cases[] = {
      {kMax, kMax, kMin, 7},  // back below 0 counts as 0; waypoint past the end
      {kMin, kMin, kMax, 1},
      {kMax, kMax, kMax, 1},
      {kMin, kMin + 1, 0, 1},
  };
  for (const Case& c : cases) {
    Plan plan = resume_plan(c.mission, c.wp, c.back);
    apply_resume(plan, false);
    ASSERT_TRUE(plan.resume);
    EXPECT_EQ(plan.resume->find("start_wp")->number, c.start_wp) << c.wp << " " << c.back;
    // The JSON number is a double, which cannot hold kMax exactly. Converting the expected value
    // in the same way makes both sides round alike.
    EXPECT_EQ(plan.resume->find("wp")->number, static_cast<double>(c.wp));
  }
}

TEST(PlanAssemblyResume, OffLeavesMissionsAlone) {
  Plan plan = resume_plan(2, 5, 0);
  plan.params.resume_on = false;
  // A result left over from an earlier run must go when resume is off, or the plan would still
  // look like a resumed one.
  plan.resume = JsonValue::object();
  apply_resume(plan, false);
  EXPECT_FALSE(plan.resume);
  EXPECT_EQ(plan.missions.size(), 3u);
  EXPECT_FALSE(plan.missions[0].former_number);
  EXPECT_TRUE(plan.warnings.empty());
}

// ---------------------------------------------------------------------------
// Totals

TEST(PlanAssemblyTotals, SumsAndStorageOfTheRequestedCamera) {
  Plan plan = make_plan();
  // A stale speed placed as the first key shows both effects at once: the value is replaced, and
  // the key does not move behind gsd_cm.
  json_set_key(plan.stats, stats_key::speed_ms, JsonValue::num(99));
  json_set_key(plan.stats, "gsd_cm", JsonValue::num(2.1));
  add_plan_totals(plan, 6.5, true);
  EXPECT_EQ(plan.stats.entries[0].first, "speed_ms") << "an existing key keeps its place";
  EXPECT_EQ(stat(plan, stats_key::speed_ms), 6.5);
  // A plan without missions still writes each of these totals, as 0. A key left out would come
  // back from stat() as NaN and fail.
  for (auto key : {stats_key::photos, stats_key::missions, stats_key::waypoints, stats_key::total_time_min,
                   stats_key::distance_km, stats_key::storage_gb_jpeg, stats_key::storage_gb_dng})
    EXPECT_EQ(stat(plan, key), 0.0) << key;

  Plan full = make_plan();
  full.params.camera = "tele70";  // the footprint keeps the Hasselblad
  // Missions of 3, 4, 5, 6 and 7 waypoints with as many poses make 25 of each, and their times add
  // up to 310 s.
  for (int i = 0; i < 5; ++i) {
    full.missions.push_back(mission_along_y(3 + i));
    full.missions.back().time_s = 60.0 + i;
    full.missions.back().distance_m = 0.1;
  }
  add_plan_totals(full, 4, true);
  EXPECT_EQ(stat(full, stats_key::photos), 25);
  EXPECT_EQ(stat(full, stats_key::waypoints), 25);
  EXPECT_EQ(stat(full, stats_key::missions), 5);
  EXPECT_DOUBLE_EQ(stat(full, stats_key::total_time_min), 310.0 / 60.0);
  EXPECT_EQ(stat(full, stats_key::distance_km), 0.0005) << "compensated sum of 5 x 0.1";
  // 22 MB per JPEG and 80 MB more per raw file belong to the camera named in the parameters, here
  // 25 * 22 / 1000 = 0.55 GB. The footprint's camera would give another figure.
  EXPECT_DOUBLE_EQ(stat(full, stats_key::storage_gb_jpeg), 25 * 22 / 1000.0);
  EXPECT_DOUBLE_EQ(stat(full, stats_key::storage_gb_dng), 25 * 80 / 1000.0);
  const std::vector<std::string> stop_warning{
      "Stop & shoot needs many missions here - distance/timed capture is much faster for big areas."};
  EXPECT_EQ(full.warnings, stop_warning);

  Plan moving = clone_plan(full);
  moving.warnings.clear();
  add_plan_totals(moving, 4, false);
  EXPECT_TRUE(moving.warnings.empty());
  Plan four = clone_plan(full);
  // The advice against stopping for each photo starts at five missions: it is there with five,
  // gone with four, and gone with five when capture runs in motion.
  four.warnings.clear();
  four.missions.pop_back();
  add_plan_totals(four, 4, true);
  EXPECT_TRUE(four.warnings.empty());
}

// ---------------------------------------------------------------------------
// Camera advice

std::vector<std::string> advise(Plan& plan, double speed, bool stop) {
  // Starts each call from an empty list, so the result holds the notes of this call alone. Tests
  // on what happens to earlier warnings call advise_camera_settings directly.
  plan.warnings.clear();
  advise_camera_settings(plan, speed, stop);
  return plan.warnings;
}

std::string camera_text(const Plan& plan, std::string_view key) {
  const JsonValue* v = plan.camera.find(key);
  // A missing or non-text entry shows as "?" in the failure message, which no expected text
  // equals.
  return v && v->is_text() ? v->text : std::string("?");
}

TEST(PlanAssemblyCamera, SunnyHasselbladExposureExample) {
  Plan plan = make_plan();
  // The later test with ev_comp 2 works with a needed ISO of 12.2; without it that is 48.8. At ISO
  // 100 this is log2(100 / 48.8) = 1.03 stops too bright, so one step of shutter or an ND2 filter
  // cures it.
  EXPECT_EQ(advise(plan, 0, true),
            (std::vector<std::string>{"Sunny light at 1/1000 s f/4 overexposes by 1.0 stops at ISO 100 - set the "
                                      "shutter to about 1/2000 s (also less blur) or fit an ND2 filter."}));
  const auto r = qvtest::run_oracle("assembly_json_keys.py", {}, to_json_compact(plan.camera));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected =
      "mode\t\"Manual (M)\"\n"
      "shutter\t\"1/2000 s\"\n"
      "aperture\t\"f/4\"\n"
      "iso\t100\n"
      "nd\t\"ND2 (or shutter above)\"\n"
      "wb\t\"Sunny 5600 K\"\n"
      "focus\t\"manual focus at infinity (\u221E)\"\n"
      "format\t\"JPEG\"\n"
      "resolution\t\"5280 \u00D7 3956 (21 MP)\"\n"
      "light\t\"sunny\"\n";
  // The text is compared up to "light" only. The numbers after it are results of calculations and
  // are checked on their own below, with a tolerance where one is needed. The size is checked
  // first so that substr compares a full-length prefix.
  ASSERT_GE(r.out.size(), expected.size());
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  std::vector<std::string> keys;
  for (std::size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1)
    keys.push_back(r.out.substr(at, r.out.find('\t', at) - at));
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "shutter", "aperture", "iso", "nd", "wb", "focus", "format",
                                            "resolution", "light", "hyperfocal_m", "mb_per_photo",
                                            "min_interval_s", "ev_comp"}));
  EXPECT_NEAR(plan.camera.find("hyperfocal_m")->number, 5.775, 1e-3);
  EXPECT_EQ(plan.camera.find("mb_per_photo")->number, 12);
  EXPECT_EQ(plan.camera.find("min_interval_s")->number, 0.7);
  EXPECT_EQ(plan.camera.find("ev_comp")->number, 0);
}

TEST(PlanAssemblyCamera, ApertureNotes) {
  struct Case {
    const char* camera;
    double aperture;
    std::string note;  // empty: none
    const char* shown;
  };
  // On the first camera a setting of 20 is held to f/11, so note and shown value are those of 11.
  // The tele166 has a fixed f/3.4: 0 and 3.44 pass as that value without a word, while 8 differs
  // enough to be called ignored.
  const Case cases[] = {
      {"hasselblad", 11,
       "f/11 is diffraction-limited on this sensor (Airy disc 14.8 \u00B5m vs 3.3 \u00B5m pixels) - images get "
       "soft; use f/5.4 or wider.",
       "f/11"},
      {"hasselblad", 5, "", "f/5"},
      {"hasselblad", 20, "f/11 is diffraction-limited on this sensor (Airy disc 14.8 \u00B5m vs 3.3 \u00B5m pixels) - images get "
       "soft; use f/5.4 or wider.", "f/11"},
      {"tele166", 0, "", "f/3.4"},
      {"tele166", 3.44, "", "f/3.4"},
      {"tele166", 8, "Tele has a fixed f/3.4 aperture - the aperture setting is ignored.", "f/3.4"},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan();
    // Changes the footprint's camera alone, and the aperture shown follows it. The totals, in
    // contrast, go by the camera named in the parameters.
    plan.footprint.camera = &find_camera(c.camera);
    plan.params.aperture = c.aperture;
    plan.params.scene_light = "overcast";  // no exposure note for these
    plan.params.shutter_denom = 250;
    plan.params.nd_filter = 0;
    const auto notes = advise(plan, 0, false);
    const bool has = std::find(notes.begin(), notes.end(), c.note) != notes.end();
    if (c.note.empty()) {
      // With no note expected, looking for an exact text would prove little; instead no note at
      // all may mention the aperture or diffraction.
      for (const auto& n : notes) EXPECT_EQ(n.find("aperture"), std::string::npos) << n;
      for (const auto& n : notes) EXPECT_EQ(n.find("diffraction"), std::string::npos) << n;
    } else {
      EXPECT_TRUE(has) << c.camera << " " << c.aperture;
    }
    EXPECT_EQ(camera_text(plan, "aperture"), c.shown);
  }
}

TEST(PlanAssemblyCamera, HoverAdviceOnlyWhenHovering) {
  Plan plan = make_plan();
  plan.params.scene_light = "dusk";
  plan.params.shutter_denom = 3;  // 1/3 s
  plan.params.hover_time = 0.5;
  plan.params.wind_speed = -1;
  plan.params.aperture = 11;  // dark enough: no exposure advice
  json_set_key(plan.stats, stats_key::gsd_cm, JsonValue::num(3));
  const auto hover = advise(plan, 8, true);
  // The first three notes are read by index, so fewer of them must end the test here.
  ASSERT_GE(hover.size(), 3u);
  // Without a wind figure the air is calm: 0.4 + 0.5 + 8 * 0.03 = 1.14
  EXPECT_EQ(hover[0], "Hover before photo 0.5 s < recommended 1.1 s (settle + autofocus) - risk of soft frames.");
  // 1/3 s x 0.08 m/s over 3 cm = 0.9 px; 0.08 / (0.03 * 0.5) = 5.33 -> 1/6 s, the setting 1/6.25 s
  EXPECT_EQ(hover[1],
            "Hover sway \u22480.08 m/s \u00D7 1/3 s = 0.9 px blur (limit 0.5) - use \u2264 1/6.25 s (ND / ISO as "
            "needed).");
  EXPECT_EQ(hover[2], "Long exposure: aircraft holds 0.6 s after each trigger.");
  // The sway note already asks for a shorter shutter with a figure, so the general one about 1/400
  // s must not come on top of it.
  for (const auto& w : hover) EXPECT_EQ(w.find("slower than 1/400"), std::string::npos);
  EXPECT_EQ(camera_text(plan, "shutter"), "1/3 s");

  // The statistics overrule the stop argument: with continuous capture the aircraft does not
  // hover, so the hover notes give way to the check for motion blur although stop is still true.
  json_set_key(plan.stats, stats_key::capture, JsonValue::str("continuous"));
  const auto moving = advise(plan, 8, true);
  for (const auto& w : moving) {
    EXPECT_EQ(w.find("Hover"), std::string::npos) << w;
    EXPECT_EQ(w.find("Long exposure"), std::string::npos) << w;
  }
  // Moving at 8 m/s over 3 cm: blur 88.89 px; 1/t_max = 8 / (0.5 * 0.03) = 533.3, and the
  // camera's nearest setting to 1/534 s is 1/500 s.
  EXPECT_NE(std::find(moving.begin(), moving.end(),
                      "Shutter 1/3 s is too slow for 8.0 m/s at 3.00 cm/px (blur 88.89 px) - use 1/500 s or "
                      "faster, or fly slower / use stop & shoot."),
            moving.end());
  // The shutter entry no longer shows the setting of 1/3 s but the one the note recommends.
  EXPECT_EQ(camera_text(plan, "shutter"), "1/500 s or faster");

  Plan calm = make_plan();
  calm.params.shutter_denom = 200;
  calm.params.wind_speed = 0;
  calm.params.hover_time = 0.5;
  const auto calm_notes = advise(calm, 0, true);
  // 0.4 + 0.5 + 0 = 0.9 s
  EXPECT_EQ(calm_notes[0], "Hover before photo 0.5 s < recommended 0.9 s (settle + autofocus) - risk of soft frames.");
  EXPECT_NE(std::find(calm_notes.begin(), calm_notes.end(),
                      "Shutter slower than 1/400 s risks wind/vibration blur even while hovering."),
            calm_notes.end());
  // 1/400 s is the edge: 1/200 draws the note, 1/400 itself does not.
  calm.params.shutter_denom = 400;
  for (const auto& w : advise(calm, 0, true)) EXPECT_EQ(w.find("Shutter slower"), std::string::npos) << w;
}

TEST(PlanAssemblyCamera, IsoBoundariesAndManualSettings) {
  // Dusk (EV 8) at f/4: I = 1600 * 256 / denominator exactly.
  struct Case {
    double denom;
    std::int64_t iso;
    std::int64_t nd;
    std::vector<std::string> notes;
    double iso_shown;
  };
  // An iso of 0 lets the code choose, so the needed value is shown. 1600 passes quietly, 3200
  // counts as high and 6400 as heavy. A manual value is shown as set and judged in stops: 1400 is
  // 0.2 off and passes, 400 and 6400 are log2(4) = 2 off. In the last case the light needs 400,
  // and nd = 1, one stop, doubles it to 800.
  const Case cases[] = {
      {256, 0, 0, {}, 1600},
      {512, 0, 0, {"ISO \u22483200 is high for mapping - expect visible noise in shadows."}, 3200},
      {1024, 0, 0,
       {"Needs ISO \u22486400 in dusk light - heavy noise; slow down / raise the altitude cost, open the aperture "
        "or wait for better light."},
       6400},
      {256, 1400, 0, {}, 1400},
      {256, 400, 0, {"Manual ISO 400 is about 2.0 stops underexposed for dusk light."}, 400},
      {256, 6400, 0, {"Manual ISO 6400 is about 2.0 stops overexposed for dusk light."}, 6400},
      {64, 0, 1, {"ND2 fitted but the light only needs ISO \u2248800 - remove it for less noise."}, 800},
  };
  for (const Case& c : cases) {
    Plan plan = make_plan();
    plan.params.scene_light = "dusk";
    plan.params.aperture = 4;
    plan.params.shutter_denom = c.denom;
    plan.params.iso = c.iso;
    plan.params.nd_filter = c.nd;
    // Not stopping at a speed of 0 keeps both the hover notes and the motion blur check out, which
    // leaves the exposure notes alone.
    EXPECT_EQ(advise(plan, 0, false), c.notes) << c.denom << " " << c.iso;
    EXPECT_EQ(plan.camera.find("iso")->number, c.iso_shown);
    EXPECT_EQ(camera_text(plan, "wb"), "Fixed 4000 K");
    EXPECT_EQ(camera_text(plan, "nd"), c.nd ? "ND2" : "none");
  }
}

TEST(PlanAssemblyCamera, TooBrightEvenAt8000) {
  Plan plan = make_plan();
  plan.params.ev_comp = 2;  // I = 12.2: 1/8192 s would be needed
  EXPECT_EQ(advise(plan, 0, true),
            (std::vector<std::string>{"Sunny light is too bright even for 1/8000 s at ISO 100 - fit an ND8 filter."}));
  // No shutter time is short enough, so the cure is a filter and the shutter entry stays at the
  // setting. An ND8 takes three stops: 12.2 * 8 = 97.7, close to ISO 100.
  EXPECT_EQ(camera_text(plan, "nd"), "ND8");
  EXPECT_EQ(camera_text(plan, "shutter"), "1/1000 s");
  EXPECT_EQ(plan.camera.find("ev_comp")->number, 2);
}

TEST(PlanAssemblyCamera, FocusFormatAndDuplicates) {
  Plan plan = make_plan();
  plan.footprint.camera = &find_camera("tele70");
  plan.params.camera = "tele70";
  plan.params.scene_light = "golden";
  plan.params.shutter_denom = 125;  // f/2.8 at EV 10: I = 784 * 100 / 1024 * 125 = 957
  plan.params.focus_mode = "mf_inf";
  plan.params.wb = "auto";
  plan.params.photo_format = "jpeg_raw";
  json_set_key(plan.stats, stats_key::gsd_cm, JsonValue::num(0));
  json_set_key(plan.stats, stats_key::surface_dist_m, JsonValue::num(12));
  const std::string raw_note = "RAW slows the camera: minimum interval \u22483.5 s (JPEG 2.0 s) and 102 MB/photo.";
  // The note about RAW is already in the list. The advice must not add it a second time, and it
  // keeps its first place, ahead of the new notes.
  plan.warnings = {raw_note};
  advise_camera_settings(plan, 5, false);
  // Hyperfocal of the 19.6 mm tele at f/2.8: 19.6^2 / (1.2029 um * 2.8 * 0.002) / 1000 + 0.0196
  const double pitch_um = 9.7 / 8064 * 1000;
  const double hyperfocal = 19.6 * 19.6 / (pitch_um * 2.8 * 0.002) / 1000 + 0.0196;
  EXPECT_NEAR(plan.camera.find("hyperfocal_m")->number, hyperfocal, 1e-9);
  // The distance is calculated and then printed without decimals, about 57 m, so the expected text
  // follows the formula above instead of a number typed in twice.
  std::string dof = "Subject distance 12 m is well inside the hyperfocal distance (";
  append_fixed(dof, hyperfocal, 0);
  dof += " m) - depth of field is shallow: use AF-S on the subject or stop down; avoid AF-C hunting.";
  std::string mf = "Manual \u221E focus will be soft at 12 m (hyperfocal ";
  append_fixed(mf, hyperfocal, 0);
  mf += " m).";
  EXPECT_EQ(plan.warnings,
            (std::vector<std::string>{
                raw_note, dof, mf,
                "Auto white balance changes between images and breaks 3D/ortho colour matching - lock a fixed value.",
                "Medium tele is always planned at 48 MP (8064 \u00D7 6048): set 48MP in DJI Fly's photo settings; JPEG "
                "only writes \u224822 MB/photo, so check the SD card."}));
  // Manual focus at infinity was asked for, but at 12 m the subject would be soft, so the card
  // shows autofocus on the subject instead.
  EXPECT_EQ(camera_text(plan, "focus"), "AF-S on the subject (tap-to-focus)");
  EXPECT_EQ(camera_text(plan, "format"), "JPEG + RAW");
  EXPECT_EQ(camera_text(plan, "wb"), "Fixed 4500 K");
  // 1/125 s is no setting of the camera: it reads as the nearest, 1/120 s.
  EXPECT_EQ(camera_text(plan, "shutter"), "1/120 s") << "a zero GSD skips the blur check";
  EXPECT_EQ(plan.camera.find("mb_per_photo")->number, 102);

  // A format the code does not know, here "png", is shown as JPEG.
  for (const auto& [format, shown] : {std::pair{"raw", "RAW (DNG)"}, std::pair{"png", "JPEG"}}) {
    Plan other = make_plan();
    other.params.photo_format = format;
    other.params.scene_light = "overcast";
    other.params.shutter_denom = 500;
    const auto notes = advise(other, 0, true);
    EXPECT_EQ(camera_text(other, "format"), shown);
    ASSERT_EQ(notes.size(), 1u) << format;
    // rfind with a start of 0 can match at the beginning only, so this tests how the note starts.
    EXPECT_EQ(notes[0].rfind("RAW slows the camera", 0), 0u);
  }
}

// ---------------------------------------------------------------------------
// Height limit

Plan height_plan(double highest, std::string type = "grid") {
  // The type is written to both places that hold one, the plan and its parameters, so the two
  // cannot disagree in a height test.
  Plan plan = make_plan(type);
  plan.params.mission_type = type;
  plan.missions.push_back(mission_along_y(3, 60));
  plan.missions.push_back(mission_along_y(2, 40));
  // The highest point is the last waypoint of the last mission, so the search has to cover all
  // missions. The value must exceed the 60 m of the first mission to become the maximum.
  plan.missions[1].waypoints[1].z = highest;
  return plan;
}

TEST(PlanAssemblyHeight, BoundaryAndIdempotence) {
  // Either side of the tolerance: 120.5 m passes and 120.6 m warns, so a small overshoot through
  // rounding stays quiet.
  for (const double h : {120.5, 120.6}) {
    Plan plan = height_plan(h);
    // The check first takes out its own earlier messages, known by "Height limit:" at the very
    // start. A text without the colon and one that has the words further in are someone else's and
    // stay.
    plan.warnings = {"Height limit: stale", "Height limit without colon", "Keep: Height limit: inside"};
    check_height_limit(plan);
    EXPECT_EQ(stat(plan, stats_key::max_home_h), h);
    const std::size_t expected = h > 120.5 ? 3u : 2u;
    ASSERT_EQ(plan.warnings.size(), expected);
    EXPECT_EQ(plan.warnings[0], "Height limit without colon");
    EXPECT_EQ(plan.warnings[1], "Keep: Height limit: inside");
    // The check runs again whenever missions change. A second run must neither add a copy of its
    // warning nor alter the others.
    const auto once = plan.warnings;
    check_height_limit(plan);
    EXPECT_EQ(plan.warnings, once);
  }
  Plan lowered = height_plan(130);
  check_height_limit(lowered);
  ASSERT_EQ(lowered.warnings.size(), 1u);
  // Once the plan is low enough the old warning has to disappear, and the stored height has to
  // follow.
  lowered.missions[1].waypoints[1].z = 100;
  check_height_limit(lowered);
  EXPECT_TRUE(lowered.warnings.empty());
  EXPECT_EQ(stat(lowered, stats_key::max_home_h), 100);

  Plan empty = make_plan();
  // A mission without waypoints has no highest point, so the check leaves the plan as it found it:
  // the earlier warning remains and no height is written.
  empty.missions.emplace_back();
  empty.warnings = {"Height limit: old"};
  check_height_limit(empty);
  EXPECT_EQ(empty.warnings.size(), 1u);
  EXPECT_FALSE(empty.stats.find(stats_key::max_home_h));
}

TEST(PlanAssemblyHeight, AdviceAndFixMarker) {
  const std::string head = "Height limit: the highest waypoint is ";
  const std::string mid =
      " m (always measured from the takeoff point, not from the ground below the drone).";
  const std::string generic = " Lower the flight height / top row, move the takeoff point uphill, or raise the limit.";
  const std::string tail = " DJI Fly may refuse or cut the mission.";
  const std::string marker = " \u27E8fix:height\u27E9";
  struct Case {
    const char* type;
    bool terrain;
    double altitude, limit, highest;
    std::vector<std::string> warnings;
  };
  // With terrain following on a grid, the ground share is 150 - 80 = 70 m and the advice 120 - 70
  // = 50 m. For a limit of 20 that would be -50, so 5 is named instead. If the ground adds just
  // 0.8 m, the general advice is given. The marker goes with grid and terrain following, and the
  // 500 m message is independent of the chosen limit.
  const Case cases[] = {
      {"grid", true, 80, 120, 150,
       {head + "150 m above the HOME point, but your limit is 120" + mid +
        " Your flight height is 80 m, the rest is ground that is 70 m higher than the takeoff point (terrain "
        "following keeps the clearance over rising ground). To stay within the limit, set the flight height to "
        "about 50 m, move the takeoff point to the highest ground, or turn terrain following off." +
        tail + marker}},
      {"grid", true, 80, 40, 80.8, {head + "81 m above the HOME point, but your limit is 40" + mid + generic + tail + marker}},
      {"grid", true, 30, 20, 100,
       {head + "100 m above the HOME point, but your limit is 20" + mid +
        " Your flight height is 30 m, the rest is ground that is 70 m higher than the takeoff point (terrain "
        "following keeps the clearance over rising ground). To stay within the limit, set the flight height to "
        "about 5 m, move the takeoff point to the highest ground, or turn terrain following off." +
        tail + marker}},
      {"orbit", true, 80, 120, 150, {head + "150 m above the HOME point, but your limit is 120" + mid + generic + tail}},
      {"grid", false, 80, 120, 150, {head + "150 m above the HOME point, but your limit is 120" + mid + generic + tail}},
      {"orbit", false, 80, 600, 520, {"Height limit: 520 m above home exceeds DJI's absolute 500 m maximum."}},
      {"orbit", false, 80, 400, 520,
       {head + "520 m above the HOME point, but your limit is 400" + mid + generic + tail,
        "Height limit: 520 m above home exceeds DJI's absolute 500 m maximum."}},
  };
  for (const Case& c : cases) {
    Plan plan = height_plan(c.highest, c.type);
    plan.params.terrain_follow = c.terrain;
    plan.params.altitude = c.altitude;
    plan.params.max_agl = c.limit;
    check_height_limit(plan);
    EXPECT_EQ(plan.warnings, c.warnings) << c.type << " " << c.highest;
  }
}

// ---------------------------------------------------------------------------
// Whole assembly on seeded random line sets

struct RandomJob {
  Plan plan;
  std::vector<PhotoLine> lines;
  double speed;
  bool stop;
};

// Jobs are drawn one after another from the caller's engine, so each draw fixes all that follow.
// Adding, removing or moving one changes the later jobs of a seeded test.
RandomJob random_job(std::mt19937_64& rng) {
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  RandomJob job;
  job.plan = make_plan(pick(2) ? "grid" : "orbit");
  Params& p = job.plan.params;
  // Includes limits below four, which the cut raises and the split takes as they are, and 200,
  // which a line of at most 30 original waypoints stays well below.
  const std::int64_t limits[] = {-1, 0, 3, 5, 12, 40, 200};
  p.max_waypoints = limits[pick(7)];
  p.battery_minutes = uniform(0.5, 8);
  p.balance = pick(2);
  // About one job in four has a transit speed of zero, which has to be read as the default speed
  // for the times to stay finite.
  p.transit_speed = pick(4) ? uniform(2, 15) : 0;
  // No group is named twice here. A repeated group would be flown twice, and the comparison of
  // input and output photos would no longer hold.
  const char* orders[] = {"", "b", "c, a", "b,x"};
  const char* revs[] = {"", "a", "b,c", "a,b,c"};
  p.path_order = orders[pick(4)];
  p.path_rev = revs[pick(4)];
  if (pick(2)) job.plan.takeoff = GroundPoint{uniform(-50, 50), uniform(-50, 50)};
  job.speed = uniform(0, 12);
  job.stop = pick(2);
  const char* ids[] = {"", "a", "b", "c"};
  const int line_count = 1 + pick(12);
  for (int l = 0; l < line_count; ++l) {
    PhotoLine line;
    line.group_id = ids[pick(4)];
    line.follows_direction = pick(2);
    // One line in five has no waypoints at all, to check that empty lines pass through each stage.
    const int n = pick(5) == 0 ? 0 : 1 + pick(30);
    double x = uniform(-200, 200), y = uniform(-200, 200);
    const double heading = uniform(-180, 180);
    std::vector<std::pair<std::size_t, SideStop>> stops;
    for (int i = 0; i < n; ++i) {
      // One time in six the position stays the same and just the height is drawn anew, and small
      // steps occur as well. Both can put neighbours closer than the minimum gap, which the
      // mission builder then has to widen.
      if (pick(6)) {
        x += uniform(-0.4, 20);
        y += uniform(-0.4, 20);
      }
      Waypoint w = photo_wp(x, y, uniform(20, 130), heading);
      w.flown_through = pick(4) == 0;
      if (pick(5) == 0) w.capture_span = 1 + pick(3);
      if (pick(8) == 0) {
        SideStop stop = two_aim_stop(heading);
        if (pick(2)) stop.shots.pop_back();
        give_stop(w, stop);
        // Taken before the waypoint is added, so the size is the index the waypoint is about to
        // get.
        stops.emplace_back(line.waypoints.size(), stop);
      }
      line.poses.push_back(pose_at(w.x, w.y, w.z, heading));
      line.waypoints.push_back(std::move(w));
    }
    // Side photos are added after all photos of the line, the layout that widening a stop expects.
    // They sit at the place of the stop, not at the later aim waypoints.
    for (const auto& [i, stop] : stops)
      for (const SideAim& aim : stop.shots)
        line.poses.push_back(pose_at(line.waypoints[i].x, line.waypoints[i].y, line.waypoints[i].z, aim.yaw));
    // One pose too few in some lines, so that poses and photo waypoints do not always pair up and
    // the matching by position gets its share of the work.
    if (pick(6) == 0 && !line.poses.empty()) line.poses.pop_back();
    line.length_m = uniform(0, 500);
    line.time_s = uniform(0, 200);
    job.lines.push_back(std::move(line));
  }
  return job;
}

using PoseTuple = std::tuple<double, double, double, double>;

std::vector<PoseTuple> pose_bag(const std::vector<PhotoPose>& poses) {
  std::vector<PoseTuple> bag;
  // The yaw is left out because reversing a group turns it. Place and pitch must come through
  // unchanged, and tuples can be sorted, so two sets of photos can be compared whatever their
  // order.
  for (const PhotoPose& p : poses) bag.emplace_back(p.x, p.y, p.z, p.pitch);
  return bag;
}

TEST(PlanAssemblyProperties, SeededRandomPlans) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 150; ++round) {
    RandomJob job = random_job(rng);
    // A copy, because job.plan is moved into the assembly further down while the limits are still
    // needed for the checks.
    const Params params = job.plan.params;
    std::vector<PoseTuple> input_poses;
    for (const PhotoLine& l : job.lines)
      for (const auto& t : pose_bag(l.poses)) input_poses.push_back(t);

    // Phase by phase up to the split, for the grouping properties.
    Plan staged = clone_plan(job.plan);
    // Works on a clone of the plan and a copy of the lines. order_groups writes the groups into
    // the plan, and the full assembly below needs the job as it was drawn.
    std::vector<PhotoLine> lines = order_groups(staged, group_lines(job.lines));
    expand_side_stops(lines);
    lines = cut_lines_at_waypoint_limit(std::move(lines), waypoint_cut_limit(params));
    const double budget = battery_budget_s(staged);
    const double allowance = line_leg_allowance_s(staged.mission_type);
    const MissionGroups full =
        split_lines_into_missions(lines, budget, params, job.speed, staged.takeoff, allowance);
    const MissionGroups balanced =
        balance_mission_split(lines, budget, params, job.speed, staged.takeoff, allowance, full);
    // Balancing may move lines between missions but must not cost an additional battery.
    EXPECT_LE(balanced.size(), full.size()) << round;
    for (const MissionGroups* groups : {&full, &balanced}) {
      std::size_t next = 0;
      for (const auto& g : *groups) {
        std::int64_t count = 0;
        // Counting next across all missions proves three things at once: lines keep their order,
        // none is skipped and none is used twice.
        for (const std::size_t li : g) {
          EXPECT_EQ(li, next++) << "consecutive lines, each once";
          count += static_cast<std::int64_t>(lines[li].waypoints.size());
        }
        // A single line can exceed the limit when the setting is below four, as cutting does not
        // go below that. Such a line has to fly alone.
        if (count > params.max_waypoints) {
          EXPECT_EQ(g.size(), 1u) << round;
        }
      }
      EXPECT_EQ(next, lines.size());
    }

    Plan plan = assemble_plan(std::move(job.plan), std::move(job.lines), job.speed, job.stop);
    std::vector<PoseTuple> output_poses;
    double time_sum = 0, distance_sum = 0;
    std::size_t waypoint_sum = 0;
    for (const Mission& m : plan.missions) {
      for (const auto& t : pose_bag(m.poses)) output_poses.push_back(t);
      time_sum += m.time_s;
      distance_sum += m.distance_m;
      waypoint_sum += m.waypoints.size();
      // Distance in three dimensions, so two waypoints above each other may share x and y as long
      // as their heights differ enough. This runs over line borders too.
      for (std::size_t i = 1; i < m.waypoints.size(); ++i) {
        const Waypoint& a = m.waypoints[i - 1];
        const Waypoint& b = m.waypoints[i];
        EXPECT_GE(std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)),
                  0.5 - 1e-9)
            << round;
      }
    }
    // No order below lists a group twice, so every photo is flown once.
    std::sort(input_poses.begin(), input_poses.end());
    std::sort(output_poses.begin(), output_poses.end());
    EXPECT_EQ(output_poses, input_poses) << "every photo in exactly one mission, round " << round;
    // The assembly must arrive at the same number of missions as the stages run one by one above,
    // which ties the two paths together.
    EXPECT_EQ(plan.missions.size(), balanced.size());
    EXPECT_EQ(stat(plan, stats_key::missions), static_cast<double>(plan.missions.size()));
    EXPECT_EQ(stat(plan, stats_key::photos), static_cast<double>(output_poses.size()));
    EXPECT_EQ(stat(plan, stats_key::waypoints), static_cast<double>(waypoint_sum));
    // The tolerance grows with the sum, since adding the same figures in another manner may differ
    // in the last digits.
    EXPECT_NEAR(stat(plan, stats_key::total_time_min), time_sum / 60.0, 1e-9 * (1 + time_sum));
    EXPECT_NEAR(stat(plan, stats_key::distance_km), distance_sum / 1000.0, 1e-9 * (1 + distance_sum));
    EXPECT_EQ(plan.camera.entries.size(), 14u);

    // The assembly has already checked the height. Running the check once more must change neither
    // warnings nor statistics.
    const std::vector<std::string> once = plan.warnings;
    const std::string stats_once = to_json_compact(plan.stats);
    check_height_limit(plan);
    EXPECT_EQ(plan.warnings, once) << round;
    EXPECT_EQ(to_json_compact(plan.stats), stats_once);
  }
}

TEST(PlanAssemblyProperties, ResumeKeepsEveryPhotoAccountedFor) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 60; ++round) {
    RandomJob job = random_job(rng);
    job.plan.params.resume_on = true;
    // Mission numbers 0 to 4, waypoints -3 to 36 and steps back -1 to 3: enough to fall below the
    // first and past the last of either now and then.
    job.plan.params.resume_mission = static_cast<std::int64_t>(rng() % 5);
    job.plan.params.resume_wp = static_cast<std::int64_t>(rng() % 40) - 3;
    job.plan.params.resume_back = static_cast<std::int64_t>(rng() % 5) - 1;
    Plan plan = assemble_plan(std::move(job.plan), std::move(job.lines), job.speed, job.stop);
    // Without a resume record there can be no mission left to resume, which happens when the drawn
    // lines hold no waypoints.
    if (!plan.resume) {
      EXPECT_TRUE(plan.missions.empty());
      continue;
    }
    double left = 0;
    for (const Mission& m : plan.missions) left += static_cast<double>(m.poses.size());
    // The count of photos left, the poses still in the missions and the photo total must agree, so
    // the totals have to be taken after the missions were shortened.
    EXPECT_EQ(plan.resume->find("photos_left")->number, left);
    EXPECT_EQ(stat(plan, stats_key::photos), left);
    // However little is left of the first mission, its time still holds the fixed 15 s.
    EXPECT_GE(plan.missions[0].time_s, 15.0);
  }
}

}  // namespace
