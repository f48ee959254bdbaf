// Resume: the plan restarted part-way through a mission, the missions
// before it dropped as flown, with the warnings about the leg to the restart.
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

}  // namespace

// ===========================================================================
// Resume

void apply_resume(Plan& plan, bool stop) {
  plan.resume.reset();
  const Params& params = plan.params;
  if (!params.resume_on || plan.missions.empty()) return;
  const double transit = effective_transit_speed(params);
  const auto mission_count = static_cast<std::int64_t>(plan.missions.size());
  const std::int64_t m = std::max<std::int64_t>(1, std::min(params.resume_mission, mission_count));
  Mission& source = plan.missions[static_cast<std::size_t>(m - 1)];
  const std::vector<Waypoint>& wps = source.waypoints;
  const auto cnt = static_cast<std::int64_t>(wps.size());

  if (params.resume_wp > cnt) {
    std::string text = "Resume: mission ";
    append_int(text, m);
    text += " only has ";
    append_int(text, cnt);
    text += " waypoints - starting at the last one.";
    push_warning_once(plan.warnings, std::move(text));
  }
  const std::int64_t wanted = saturating_sub(saturating_sub(params.resume_wp, std::max<std::int64_t>(params.resume_back, 0)), 1);
  const std::int64_t k = std::max<std::int64_t>(0, std::min(wanted, cnt - 1));
  const auto ku = static_cast<std::size_t>(k);

  JsonItems orig;
  orig.reserve(plan.missions.size());
  for (const Mission& mission : plan.missions) {
    JsonItems pairs;
    pairs.reserve(mission.waypoints.size());
    for (const Waypoint& w : mission.waypoints)
      pairs.push_back(JsonValue::list({JsonValue::num(w.lat), JsonValue::num(w.lon)}));
    orig.push_back(JsonValue::list(std::move(pairs)));
  }

  // The restart point; a mission without waypoints restarts at home.
  const GroundPoint takeoff_xy = plan.takeoff.value_or(GroundPoint{0.0, 0.0});
  Waypoint restart;
  if (!wps.empty()) {
    restart.x = wps[ku].x;
    restart.y = wps[ku].y;
    restart.z = wps[ku].z;
  } else {
    restart.x = takeoff_xy.x;
    restart.y = takeoff_xy.y;
  }

  std::optional<std::int64_t> crossing_end;
  for (std::size_t i = 0; i < ku && i < wps.size(); ++i)
    if (wps[i].capture_end && *wps[i].capture_end > k) crossing_end = *wps[i].capture_end;

  // Photo split: the first photo still to take, near the restart waypoint and
  // at about the same place in the mission.
  const std::vector<PhotoPose>& poses = source.poses;
  const std::size_t n = poses.size();
  std::size_t s = 0;
  if (n >= 1) {
    std::vector<double> dist(n);
    double dmin = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      dist[i] = plain_distance_2d(poses[i], restart);
      dmin = smaller_ignoring_nan(dmin, dist[i]);
    }
    double tolerance = 0.6;
    if (n > 1) {
      std::vector<double> gaps;
      const std::size_t gap_count = std::min<std::size_t>(n - 1, 60);
      gaps.reserve(gap_count);
      for (std::size_t i = 0; i < gap_count; ++i)
        gaps.push_back(plain_distance_2d(poses[i], poses[i + 1]));
      std::sort(gaps.begin(), gaps.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
      tolerance = 0.6 * gaps[gaps.size() / 2];
    }
    tolerance = clamp_nan_to(tolerance, 1.0, 40.0, 1.0);
    const double r = static_cast<double>(k) / static_cast<double>(std::max<std::int64_t>(1, cnt - 1));
    const double pose_scale = static_cast<double>(std::max<std::size_t>(1, n - 1));
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < n; ++i)
      if (dist[i] <= dmin + tolerance) candidates.push_back(i);
    if (!candidates.empty()) {
      std::size_t c = candidates.front();
      double best = std::fabs(static_cast<double>(c) / pose_scale - r);
      for (const std::size_t i : candidates) {
        const double off = std::fabs(static_cast<double>(i) / pose_scale - r);
        if (off < best) {
          best = off;
          c = i;
        }
      }
      s = c;
      for (const std::size_t b : candidates) {
        const std::size_t apart = b > c ? b - c : c - b;
        if (std::fabs(dist[b] - dist[c]) < 0.05 && apart <= 7) {
          s = b;
          break;
        }
      }
    }
  }

  // Time and distance of the resumed part.
  double path_all = 0.0;
  double path_new = 0.0;
  for (std::size_t i = 1; i < wps.size(); ++i) {
    const double d = plain_distance_3d(wps[i - 1], wps[i]);
    path_all += d;
    if (i > ku) path_new += d;
  }
  const GroundPoint home_a = wps.empty() ? takeoff_xy : mission_home(plan.takeoff, wps.front());
  const GroundPoint home_b = mission_home(plan.takeoff, restart);
  const Waypoint& last_wp = wps.empty() ? restart : wps.back();
  const double out_a = wps.empty() ? 0.0 : distance_to_home(wps.front(), home_a);
  const double back_a = wps.empty() ? 0.0 : distance_to_home(last_wp, home_a);
  const double out_b = distance_to_home(restart, home_b);
  const double back_b = distance_to_home(last_wp, home_b);
  const double length_share = path_new / larger_ignoring_nan(1e-9, path_all);
  const std::size_t photos_left_here = n - s;
  const double time_share =
      stop && n >= 1 ? static_cast<double>(photos_left_here) / static_cast<double>(n) : length_share;
  const double work_time = larger_ignoring_nan(0.0, source.time_s - kMissionOverheadS - (out_a + back_a) / transit);
  const double work_distance = larger_ignoring_nan(0.0, source.distance_m - (out_a + back_a));

  Mission resumed;
  resumed.former_number = m;
  resumed.resume_start_wp = k + 1;
  if (source.photo_cameras && source.photo_cameras->size() == n)
    resumed.photo_cameras.emplace(source.photo_cameras->begin() + static_cast<std::ptrdiff_t>(s),
                                  source.photo_cameras->end());
  resumed.names = source.names;
  resumed.trace = source.trace;
  resumed.time_s = work_time * time_share + kMissionOverheadS + (out_b + back_b) / transit;
  resumed.distance_m = work_distance * length_share + out_b + back_b;
  resumed.waypoints.reserve(wps.size() - std::min(wps.size(), ku));
  for (std::size_t i = ku; i < wps.size(); ++i) {
    Waypoint w = std::move(source.waypoints[i]);
    if (w.capture_end) *w.capture_end = saturating_sub(*w.capture_end, k);
    resumed.waypoints.push_back(std::move(w));
  }
  if (!resumed.waypoints.empty()) {
    Waypoint& head = resumed.waypoints.front();
    if (crossing_end && !stop && !head.capture_end) head.capture_end = *crossing_end - k;
    head.first_of_line = true;
  }
  resumed.poses.assign(source.poses.begin() + static_cast<std::ptrdiff_t>(s), source.poses.end());

  std::size_t photos_done = s;
  for (std::int64_t i = 0; i + 1 < m; ++i) photos_done += plan.missions[static_cast<std::size_t>(i)].poses.size();

  std::vector<Mission> remaining;
  remaining.reserve(plan.missions.size() - static_cast<std::size_t>(m) + 1);
  remaining.push_back(std::move(resumed));
  for (std::size_t i = static_cast<std::size_t>(m); i < plan.missions.size(); ++i) {
    plan.missions[i].former_number = static_cast<std::int64_t>(i + 1);
    remaining.push_back(std::move(plan.missions[i]));
  }
  plan.missions = std::move(remaining);
  std::size_t photos_left = 0;
  for (const Mission& mission : plan.missions) photos_left += mission.poses.size();

  const double leg_m = out_b;
  const GroundPoint bearing_from = plan.takeoff.value_or(GroundPoint{restart.x, restart.y});
  const double bearing = compass_deg(bearing_deg(bearing_from, restart));
  const double home_h = larger_ignoring_nan(restart.z, params.takeoff_security_height);

  std::string text = "Resume: M";
  append_int(text, m);
  text += " from WP ";
  append_int(text, k + 1);
  if (params.resume_back != 0) {
    text += " (";
    append_int(text, params.resume_back);
    text += " back from WP ";
    append_int(text, params.resume_wp);
    text += ")";
  }
  text += ". Drone flies straight home \u2192 WP ";
  append_int(text, k + 1);
  text += ": ";
  append_fixed(text, leg_m, 0);
  text += " m at ";
  append_fixed(text, bearing, 0);
  text += "\u00B0, at least ";
  append_fixed(text, home_h, 0);
  text += " m above home. Check that leg is clear - the obstacle that aborted the flight may lie on or near it.";
  push_warning_once(plan.warnings, std::move(text));

  if (m > 1) {
    std::string dropped = "Resume: mission";
    if (m == 2) {
      dropped += " 1";
    } else {
      dropped += "s 1-";
      append_int(dropped, m - 1);
    }
    dropped += " treated as flown and removed; remaining files keep their original numbers.";
    push_warning_once(plan.warnings, std::move(dropped));
  }

  JsonValue resume = JsonValue::object();
  resume.entries.reserve(9);
  resume.entries.emplace_back("mission", JsonValue::num(static_cast<double>(m)));
  resume.entries.emplace_back("wp", JsonValue::num(static_cast<double>(params.resume_wp)));
  resume.entries.emplace_back("start_wp", JsonValue::num(static_cast<double>(k + 1)));
  resume.entries.emplace_back("orig", JsonValue::list(std::move(orig)));
  resume.entries.emplace_back("photos_done", JsonValue::num(static_cast<double>(photos_done)));
  resume.entries.emplace_back("photos_left", JsonValue::num(static_cast<double>(photos_left)));
  resume.entries.emplace_back("leg_m", JsonValue::num(leg_m));
  resume.entries.emplace_back("bearing", JsonValue::num(bearing));
  resume.entries.emplace_back("home_h", JsonValue::num(home_h));
  plan.resume = std::move(resume);
}
