// Mission split: photo lines into missions within the battery budget, the
// split balanced, and each mission's waypoints, photos, time and distance.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assembly_legs.h"
#include "cam.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

// Compared in append_line_waypoints with the full 3D distance, so two waypoints stacked 5 m apart
// in height over the same spot are left where they are.
constexpr double kNudgeBelowM = 0.5;  // waypoints closer than this are moved

}  // namespace

// ===========================================================================
// Mission split

double effective_transit_speed(const Params& params) {
  const double v = params.transit_speed;
  // Zero and NaN both count as unset and give 10 m/s. Other values are raised to at least 1 m/s,
  // so 0.2 or -3 becomes 1 and the divisions by this speed further down never meet zero or a
  // negative number.
  if (v == 0.0 || std::isnan(v)) return 10.0;
  return larger_or_nan(v, 1.0);
}

// Wind can shorten the usable time but not lengthen it: a factor below 1 or NaN counts as 1. With
// 25 minutes and a factor of 1.25 the result is 1500 / 1.25 = 1200 s.
double battery_time_in_wind_s(double battery_minutes, double wind_factor) {
  return battery_minutes * 60.0 / larger_ignoring_nan(1.0, wind_factor);
}

double battery_budget_s(const Plan& plan) {
  return battery_time_in_wind_s(plan.params.battery_minutes, plan_wind_factor(plan));
}

// The counterpart of battery_time_in_wind_s: a flight that lasts exactly that long gives 100. For
// 600 s, 25 minutes and a factor of 1.25 this is 60000 * 1.25 / 1500 = 50 percent. Zero battery
// minutes give infinity or NaN, which over_a_battery counts as too much.
double battery_percent(double time_s, double battery_minutes, double wind_factor) {
  return time_s * 100.0 * larger_ignoring_nan(1.0, wind_factor) / (battery_minutes * 60.0);
}

double battery_percent(const Plan& plan, const Mission& mission) {
  return battery_percent(mission.time_s, plan.params.battery_minutes, plan_wind_factor(plan));
}

// Written as a negation so that NaN counts as over; `percent > 100.0` would let it pass. Exactly
// 100 still fits.
bool over_a_battery(double percent) { return !(percent <= 100.0); }

// Works out the time of the legs between home and the mission's two ends, the least time those
// legs could take from the best ground site, and where that site lies. A mission without waypoints
// has no such legs and gives nullopt. The transit speed must be above zero, as
// effective_transit_speed ensures.
std::optional<MissionWay> mission_way(const Mission& mission, const GroundPoint& home, double transit_speed) {
  if (mission.waypoints.empty()) return std::nullopt;
  const Waypoint& first = mission.waypoints.front();
  const Waypoint& last = mission.waypoints.back();
  // The shortest way down from the first waypoint and up to the last touches
  // the ground where the straight line to the last one's mirror image does.
  const LocalPoint over{first.x, first.y, std::fabs(first.z)};
  // Mirroring the last waypoint below the ground turns the two legs into one straight line. With
  // the first waypoint 60 m up and the last 40 m up, 100 m further east, the line is sqrt(100² +
  // 100²) = 141.4 m long and meets the ground at t = 60 / 100, so 60 m east of the first.
  const LocalPoint mirrored{last.x, last.y, -std::fabs(last.z)};
  const double heights = over.z - mirrored.z;
  // With both ends at height zero there is nothing to divide by, and the site is put under the
  // first waypoint.
  const double t = heights > 0.0 ? over.z / heights : 0.0;
  MissionWay way;
  way.from_site_s = (distance_to_home(first, home) + distance_to_home(last, home)) / transit_speed;
  way.least_s = plain_distance_3d(over, mirrored) / transit_speed;
  way.best_site = GroundPoint{first.x + t * (last.x - first.x), first.y + t * (last.y - first.y)};
  return way;
}

// Takes the legs from the old site out of the mission time and puts in those from `site`. A 1200 s
// mission with 200 s of old legs and 80 s of new ones gives 1080 s. `way` must come from
// mission_way for this same mission and transit speed, or the wrong share is subtracted.
double time_from_site_s(const Mission& mission, const MissionWay& way, const GroundPoint& site,
                        double transit_speed) {
  if (mission.waypoints.empty()) return mission.time_s;
  const double there_and_back_s =
      (distance_to_home(mission.waypoints.front(), site) + distance_to_home(mission.waypoints.back(), site)) /
      transit_speed;
  return mission.time_s - way.from_site_s + there_and_back_s;
}

// Tests the mission's time as planned first, and only if that is over a battery asks whether
// another takeoff site could help. Without a takeoff point or waypoints there are no legs to
// shorten, so the answer is TooLongOnItsOwn.
BatteryFit mission_battery_fit(const Plan& plan, const Mission& mission) {
  const double minutes = plan.params.battery_minutes;
  const double wind = plan_wind_factor(plan);
  if (!over_a_battery(battery_percent(mission.time_s, minutes, wind))) return BatteryFit::Fits;
  if (!plan.takeoff) return BatteryFit::TooLongOnItsOwn;
  const auto way = mission_way(mission, *plan.takeoff, effective_transit_speed(plan.params));
  if (!way) return BatteryFit::TooLongOnItsOwn;
  // The time from the best site there is. A 1600 s mission with 300 s of legs that could shrink to
  // 100 s takes 1400 s: within a 1500 s battery in calm air, so a nearer site is enough. If even
  // this is too long, no site helps.
  const double from_nearest_site_s = mission.time_s - way->from_site_s + way->least_s;
  return over_a_battery(battery_percent(from_nearest_site_s, minutes, wind)) ? BatteryFit::TooLongOnItsOwn
                                                                            : BatteryFit::NeedsNearerSite;
}

// Gives nullopt without a takeoff point, and also when none of the missions has a waypoint, so a
// caller can't mistake "no legs" for legs of zero seconds.
std::optional<WayRange> plan_way_range(const Plan& plan) {
  if (!plan.takeoff) return std::nullopt;
  const double transit = effective_transit_speed(plan.params);
  std::optional<WayRange> range;
  for (const Mission& mission : plan.missions) {
    const auto way = mission_way(mission, *plan.takeoff, transit);
    if (!way) continue;
    // The first mission with waypoints sets both ends of the range. Starting from zero instead
    // would pin the least time at zero.
    if (!range) {
      range = WayRange{way->from_site_s, way->from_site_s};
      continue;
    }
    range->least_s = smaller_ignoring_nan(range->least_s, way->from_site_s);
    range->most_s = larger_ignoring_nan(range->most_s, way->from_site_s);
  }
  return range;
}

std::string way_range_minutes_text(const WayRange& range) {
  std::string least = format_fixed(range.least_s / 60.0, 1);
  std::string most = format_fixed(range.most_s / 60.0, 1);
  // The rounded texts are compared, not the seconds: 120 s and 122 s both read "2.0" and give one
  // number, while 90 s and 150 s give "1.5–2.5".
  if (least == most) return least;
  return least + "\u2013" + most;
}

// Seconds added to a leg between two lines on top of its flying time. build_missions takes the
// value from here; split_lines_into_missions gets it as `allowance_s`, and its estimates match the
// built missions only if both use the same value.
double line_leg_allowance_s(std::string_view mission_type) { return mission_type == "grid" ? 4.0 : 1.0; }

std::string battery_budget_text(double budget_s, double battery_minutes) {
  std::string text;
  // A budget below the full battery means that wind has shortened it. 1200 s of a 25 minute
  // battery reads "20.0 min a battery allows in this wind, 25 min in calm air".
  if (budget_s >= battery_minutes * 60.0) {
    append_fixed(text, battery_minutes, 0);
    text += " min battery budget";
    return text;
  }
  append_fixed(text, budget_s / 60.0, 1);
  text += " min a battery allows in this wind, ";
  append_fixed(text, battery_minutes, 0);
  text += " min in calm air";
  return text;
}

// Recognises the two phrases that battery_budget_text writes. The wording there and here must
// change together, or warnings about the budget are no longer found.
bool names_battery_budget(std::string_view warning) {
  return warning.find(" min battery budget") != std::string_view::npos ||
         warning.find(" min a battery allows in this wind, ") != std::string_view::npos;
}

// Fills groups greedily in the given order: a line joins the open group unless the waypoint count
// or the time would pass its limit, and then it opens the next one. Groups are runs of consecutive
// line indices and none is empty. A line that breaks a limit by itself still gets a group of its
// own, since start_group tests nothing.
MissionGroups split_lines_into_missions(std::span<const PhotoLine> lines, double budget_s,
                                        const Params& params, double speed,
                                        const std::optional<GroundPoint>& takeoff,
                                        double allowance_s) {
  const double transit = effective_transit_speed(params);
  MissionGroups groups;
  std::vector<std::size_t> open;
  std::int64_t count = 0;
  double time = 0.0;
  const Waypoint* first = nullptr;  // first waypoint of the open group
  const Waypoint* last = nullptr;   // last waypoint of the open group

  auto start_group = [&](std::size_t p) {
    if (!open.empty()) groups.push_back(std::move(open));
    // `open` may just have been moved from; assign gives it a known content again, whatever the
    // move left behind.
    open.assign(1, p);
    const PhotoLine& line = lines[p];
    count = static_cast<std::int64_t>(line.waypoints.size());
    time = line.time_s;
    first = line.waypoints.empty() ? nullptr : &line.waypoints.front();
    last = line.waypoints.empty() ? nullptr : &line.waypoints.back();
  };

  for (std::size_t p = 0; p < lines.size(); ++p) {
    const PhotoLine& line = lines[p];
    if (open.empty()) {
      start_group(p);
      continue;
    }
    const auto line_count = static_cast<std::int64_t>(line.waypoints.size());
    // A group may hold exactly max_waypoints. The saturating sum keeps a huge count from wrapping
    // to a negative number that would pass the test.
    if (saturating_add(count, line_count) > params.max_waypoints) {
      start_group(p);
      continue;
    }
    // A line without waypoints flies no leg.
    double cost = 0.0;
    if (last && !line.waypoints.empty())
      cost = leg_time(plain_distance_3d(*last, line.waypoints.front()), speed, params.accel) + allowance_s;
    // While the group has no waypoints yet, this line supplies both of its ends. The two pointers
    // are set together, so a non-null group_first means that group_last can be read as well.
    const Waypoint* group_first = first ? first : (line.waypoints.empty() ? nullptr : &line.waypoints.front());
    const Waypoint* group_last = line.waypoints.empty() ? last : &line.waypoints.back();
    double transit_m = 0.0;
    if (group_first) {
      const GroundPoint home = mission_home(takeoff, *group_first);
      transit_m = distance_to_home(*group_first, home) + distance_to_home(*group_last, home);
    }
    const double estimate = time + cost + line.time_s + transit_m / transit + kMissionOverheadS;
    // With 800 s so far, a 14 s leg, a 100 s line and 300 m of transit at 10 m/s, the estimate is
    // 944 s plus the fixed overhead. A NaN on either side makes the test false, so the line joins.
    if (estimate > budget_s) {
      start_group(p);
      continue;
    }
    open.push_back(p);
    count += line_count;
    // Transit and overhead stay out of the running time: the transit depends on the group's last
    // waypoint, which changes with each line that joins, so it is worked out afresh for each
    // estimate.
    time += cost + line.time_s;
    first = group_first;
    last = group_last;
  }
  if (!open.empty()) groups.push_back(std::move(open));
  return groups;
}

// Searches for the smallest budget that needs no more missions than the full split. A tighter
// budget makes the early missions give lines to the later ones, which evens out their times. With
// balancing off, or fewer than two missions, the split is returned as it came.
MissionGroups balance_mission_split(std::span<const PhotoLine> lines, double budget_s,
                                    const Params& params, double speed,
                                    const std::optional<GroundPoint>& takeoff,
                                    double allowance_s, MissionGroups full_split) {
  if (!params.balance || full_split.size() < 2) return full_split;
  const std::size_t mission_count = full_split.size();
  MissionGroups result = std::move(full_split);
  // The search covers 40 to 100 percent of the budget. For 1500 s that is a range of 900 s, which
  // 14 halvings narrow to about 0.05 s.
  double lo = 0.4 * budget_s;
  double hi = budget_s;
  // A fixed number of halvings: a budget that is not a number cannot stall it.
  for (int round = 0; round < 14; ++round) {
    const double mid = (lo + hi) / 2.0;
    MissionGroups trial = split_lines_into_missions(lines, mid, params, speed, takeoff, allowance_s);
    // A trial replaces the result only if it keeps the mission count, so the full split stands
    // when no trial does.
    if (trial.size() <= mission_count) {
      result = std::move(trial);
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return result;
}

namespace {

// Appends one line's waypoints (moved out of `wps`) with their positions on
// the globe. A waypoint closer than kNudgeBelowM to the one before is moved
// 1 m along the line, or due north at the line's end or onto a coinciding
// successor.
void append_line_waypoints(std::vector<Waypoint>& wps, const LocalOrigin& origin, Mission& mission) {
  for (std::size_t j = 0; j < wps.size(); ++j) {
    // Going forward matters here: wps[j] is emptied by the move, while wps[j + 1] still holds its
    // position for the direction worked out below.
    Waypoint w = std::move(wps[j]);
    if (!mission.waypoints.empty() && plain_distance_3d(mission.waypoints.back(), w) < kNudgeBelowM) {
      double dx = 0.0;
      double dy = 1.0;
      if (j + 1 < wps.size()) {
        const double ex = wps[j + 1].x - w.x;
        const double ey = wps[j + 1].y - w.y;
        const double len = std::sqrt(ex * ex + ey * ey);
        if (len > 0.0) {
          // With the next waypoint 3 m east and 4 m north the step is 0.6 m east and 0.8 m north.
          // The height is not touched.
          dx = ex / len;
          dy = ey / len;
        }
      }
      w.x += dx;
      w.y += dy;
    }
    // Converted after the move, so that the local position and the one on the globe describe the
    // same spot.
    const LatLon ll = to_lat_lon(origin, w.x, w.y);
    w.lat = ll.lat;
    w.lon = ll.lon;
    w.first_of_line = j == 0;
    mission.waypoints.push_back(std::move(w));
  }
}

// Continuous capture on the line's waypoints from `base` on: each capture
// span becomes the mission index where it ends; a line without spans
// captures from its first waypoint to its last. Stop-and-shoot capture and
// lines with a waypoint flown through get no capture runs.
void mark_capture_runs(Mission& mission, std::size_t base, bool stop) {
  // One waypoint flown through is enough to leave the whole line without capture runs, but the
  // lines before `base` are not looked at.
  const bool flown = std::any_of(mission.waypoints.begin() + static_cast<std::ptrdiff_t>(base),
                                 mission.waypoints.end(), [](const Waypoint& w) { return w.flown_through; });
  if (stop || flown || mission.waypoints.size() <= base) return;
  bool any_span = false;
  for (std::size_t i = base; i < mission.waypoints.size(); ++i) {
    Waypoint& w = mission.waypoints[i];
    if (!w.capture_span) continue;
    any_span = true;
    // The span counts waypoints ahead, and the end is an index into the whole mission: waypoint 12
    // with a span of 5 ends at 17.
    w.capture_end = saturating_add(static_cast<std::int64_t>(i), *w.capture_span);
  }
  if (!any_span) mission.waypoints[base].capture_end = static_cast<std::int64_t>(mission.waypoints.size() - 1);
}

}  // namespace

// Uses up `lines`: waypoints are moved out and the poses released, so a line index may appear in
// one group only and the lines are empty afterwards. Distances and times are summed by the same
// rules as the split's estimate.
std::vector<Mission> build_missions(const MissionGroups& groups, std::vector<PhotoLine>& lines,
                                    const Plan& plan, double speed, bool stop) {
  const Params& params = plan.params;
  const double transit = effective_transit_speed(params);
  const double allowance = line_leg_allowance_s(plan.mission_type);
  const LocalOrigin origin = plan_origin(plan);
  std::vector<Mission> missions;
  missions.reserve(groups.size());

  for (std::size_t mission_index = 0; mission_index < groups.size(); ++mission_index) {
    const std::vector<std::size_t>& group = groups[mission_index];
    Mission mission;
    std::size_t waypoint_total = 0;
    std::size_t pose_total = 0;
    for (const std::size_t line_index : group) {
      waypoint_total += lines[line_index].waypoints.size();
      pose_total += lines[line_index].poses.size();
    }
    mission.waypoints.reserve(waypoint_total);
    mission.poses.reserve(pose_total);

    double distance_sum = 0.0;
    double time_sum = 0.0;
    std::optional<LocalPoint> previous_end;  // last waypoint of the previous line, unmoved

    for (const std::size_t line_index : group) {
      PhotoLine& line = lines[line_index];
      std::vector<Waypoint>& wps = line.waypoints;
      if (previous_end && !wps.empty()) {
        const double d = plain_distance_3d(*previous_end, wps.front());
        distance_sum += d;
        time_sum += leg_time(d, speed, params.accel) + allowance;
      }
      // Copied before append_line_waypoints moves the waypoints away and shifts some of them. The
      // next leg is thus measured between unshifted ends, as it was in the split.
      if (!wps.empty()) previous_end = LocalPoint{wps.back().x, wps.back().y, wps.back().z};

      // Taken before the line is appended, so it is the mission index of the line's first
      // waypoint, which mark_capture_runs needs.
      const std::size_t base = mission.waypoints.size();
      append_line_waypoints(wps, origin, mission);
      mark_capture_runs(mission, base, stop);

      for (PhotoPose& pose : line.poses) mission.poses.push_back(pose);
      // Swapping with an empty vector gives the memory back at once; clear() would keep it, and
      // both copies of a large plan would exist side by side.
      std::vector<PhotoPose>().swap(line.poses);
      std::vector<Waypoint>().swap(wps);
      distance_sum += line.length_m;
      time_sum += line.time_s;
    }

    double transit_m = 0.0;
    if (!mission.waypoints.empty()) {
      const GroundPoint home = mission_home(plan.takeoff, mission.waypoints.front());
      transit_m = distance_to_home(mission.waypoints.front(), home) +
                  distance_to_home(mission.waypoints.back(), home);
    }
    mission.time_s = time_sum + transit_m / transit + kMissionOverheadS;
    mission.distance_m = distance_sum + transit_m;
    missions.push_back(std::move(mission));
  }
  return missions;
}

