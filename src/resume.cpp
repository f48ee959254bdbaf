// Resume: the plan restarted part-way through a mission, the missions
// before it dropped as flown, with the warnings about the leg to the restart.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "assembly_legs.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "util.h"

namespace {

// Photos within this share of the usual photo spacing of the nearest photo
// count as taken near the restart waypoint.
constexpr double kNearShareOfSpacing = 0.6;
// The usual spacing is the median of the mission's first gaps.
constexpr std::size_t kSpacingSampleGaps = 60;
// The nearness tolerance stays between these, whatever the spacing.
constexpr double kNearToleranceMinM = 1.0;
constexpr double kNearToleranceMaxM = 40.0;
// Photos this close in distance to the restart and this few apart in the
// sequence count as one spot (a stop's side shots): the resume starts at
// the first of them, so none of them is skipped.
constexpr double kSameSpotM = 0.05;
constexpr std::size_t kSameSpotMaxPhotosApart = 7;

// Where the resumed mission starts, clamped into the mission's waypoints.
struct RestartPoint {
  std::int64_t mission_number = 1;  // 1-based
  std::int64_t start_index = 0;     // 0-based waypoint of the restart
  Waypoint waypoint;                // its position; home for a mission without waypoints
};

RestartPoint find_restart_point(Plan& plan) {
  const Params& params = plan.params;
  const auto mission_count = static_cast<std::int64_t>(plan.missions.size());
  RestartPoint restart;
  restart.mission_number = std::max<std::int64_t>(1, std::min(params.resume_mission, mission_count));
  const std::vector<Waypoint>& wps = plan.missions[static_cast<std::size_t>(restart.mission_number - 1)].waypoints;
  const auto waypoint_count = static_cast<std::int64_t>(wps.size());

  if (params.resume_wp > waypoint_count) {
    std::string text = "Resume: mission ";
    append_int(text, restart.mission_number);
    text += " only has ";
    append_int(text, waypoint_count);
    text += " waypoints - starting at the last one.";
    push_warning_once(plan.warnings, std::move(text));
  }
  const std::int64_t back = std::max<std::int64_t>(params.resume_back, 0);
  const std::int64_t wanted = saturating_sub(saturating_sub(params.resume_wp, back), 1);
  restart.start_index = std::max<std::int64_t>(0, std::min(wanted, waypoint_count - 1));

  if (!wps.empty()) {
    const Waypoint& at = wps[static_cast<std::size_t>(restart.start_index)];
    restart.waypoint.x = at.x;
    restart.waypoint.y = at.y;
    restart.waypoint.z = at.z;
  } else {
    const GroundPoint home = plan.takeoff.value_or(GroundPoint{0.0, 0.0});
    restart.waypoint.x = home.x;
    restart.waypoint.y = home.y;
  }
  return restart;
}

// Every mission's waypoint positions as [lat, lon] lists, before the resume.
JsonValue original_positions(std::span<const Mission> missions) {
  JsonItems positions;
  positions.reserve(missions.size());
  for (const Mission& mission : missions) {
    JsonItems pairs;
    pairs.reserve(mission.waypoints.size());
    for (const Waypoint& w : mission.waypoints)
      pairs.push_back(JsonValue::list({JsonValue::num(w.lat), JsonValue::num(w.lon)}));
    positions.push_back(JsonValue::list(std::move(pairs)));
  }
  return JsonValue::list(std::move(positions));
}

// The end of a capture run started before the restart and still open there.
std::optional<std::int64_t> open_capture_end(std::span<const Waypoint> wps, std::int64_t start_index) {
  std::optional<std::int64_t> end;
  const auto start = static_cast<std::size_t>(start_index);
  for (std::size_t i = 0; i < start && i < wps.size(); ++i)
    if (wps[i].capture_end && *wps[i].capture_end > start_index) end = *wps[i].capture_end;
  return end;
}

// How far photos may lie beyond the nearest one and still count as near.
double near_restart_tolerance(std::span<const PhotoPose> poses) {
  double tolerance = kNearShareOfSpacing;
  if (poses.size() > 1) {
    std::vector<double> gaps;
    const std::size_t gap_count = std::min<std::size_t>(poses.size() - 1, kSpacingSampleGaps);
    gaps.reserve(gap_count);
    for (std::size_t i = 0; i < gap_count; ++i)
      gaps.push_back(plain_distance_2d(poses[i], poses[i + 1]));
    std::sort(gaps.begin(), gaps.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    tolerance = kNearShareOfSpacing * gaps[gaps.size() / 2];
  }
  return clamp_nan_to(tolerance, kNearToleranceMinM, kNearToleranceMaxM, kNearToleranceMinM);
}

// The first photo still to take: near the restart waypoint and at about the
// same share of the mission (`progress`, 0 to 1) as the restart waypoint.
std::size_t first_photo_to_take(std::span<const PhotoPose> poses, const Waypoint& restart, double progress) {
  const std::size_t photo_count = poses.size();
  if (photo_count == 0) return 0;
  std::vector<double> dist(photo_count);
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < photo_count; ++i) {
    dist[i] = plain_distance_2d(poses[i], restart);
    nearest = smaller_ignoring_nan(nearest, dist[i]);
  }
  const double tolerance = near_restart_tolerance(poses);
  const double pose_scale = static_cast<double>(std::max<std::size_t>(1, photo_count - 1));
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < photo_count; ++i)
    if (dist[i] <= nearest + tolerance) candidates.push_back(i);
  if (candidates.empty()) return 0;

  std::size_t closest_share = candidates.front();
  double best = std::fabs(static_cast<double>(closest_share) / pose_scale - progress);
  for (const std::size_t i : candidates) {
    const double off = std::fabs(static_cast<double>(i) / pose_scale - progress);
    if (off < best) {
      best = off;
      closest_share = i;
    }
  }
  for (const std::size_t i : candidates) {
    const std::size_t apart = i > closest_share ? i - closest_share : closest_share - i;
    if (std::fabs(dist[i] - dist[closest_share]) < kSameSpotM && apart <= kSameSpotMaxPhotosApart) return i;
  }
  return closest_share;
}

struct ResumedTotals {
  double time_s = 0.0;
  double distance_m = 0.0;
  double home_leg_m = 0.0;  // straight from home to the restart waypoint
};

// The mission's work part (its time and distance without the home legs)
// scaled to the part still to fly, plus the new home legs. With stop-and-shoot
// capture the photos left measure the time, otherwise the path left does.
ResumedTotals resumed_totals(const Plan& plan, const Mission& source, const RestartPoint& restart,
                             std::size_t first_photo, bool stop) {
  const std::vector<Waypoint>& wps = source.waypoints;
  const auto start = static_cast<std::size_t>(restart.start_index);
  double path_all = 0.0;
  double path_new = 0.0;
  for (std::size_t i = 1; i < wps.size(); ++i) {
    const double d = plain_distance_3d(wps[i - 1], wps[i]);
    path_all += d;
    if (i > start) path_new += d;
  }
  const GroundPoint takeoff_xy = plan.takeoff.value_or(GroundPoint{0.0, 0.0});
  const GroundPoint home_before = wps.empty() ? takeoff_xy : mission_home(plan.takeoff, wps.front());
  const GroundPoint home_after = mission_home(plan.takeoff, restart.waypoint);
  const Waypoint& last_wp = wps.empty() ? restart.waypoint : wps.back();
  const double out_before = wps.empty() ? 0.0 : distance_to_home(wps.front(), home_before);
  const double back_before = wps.empty() ? 0.0 : distance_to_home(last_wp, home_before);
  const double out_after = distance_to_home(restart.waypoint, home_after);
  const double back_after = distance_to_home(last_wp, home_after);

  const std::size_t photo_count = source.poses.size();
  const double length_share = path_new / larger_ignoring_nan(1e-9, path_all);
  const double time_share = stop && photo_count >= 1
                                ? static_cast<double>(photo_count - first_photo) / static_cast<double>(photo_count)
                                : length_share;
  const double transit = effective_transit_speed(plan.params);
  const double work_time =
      larger_ignoring_nan(0.0, source.time_s - kMissionOverheadS - (out_before + back_before) / transit);
  const double work_distance = larger_ignoring_nan(0.0, source.distance_m - (out_before + back_before));

  ResumedTotals totals;
  totals.time_s = work_time * time_share + kMissionOverheadS + (out_after + back_after) / transit;
  totals.distance_m = work_distance * length_share + out_after + back_after;
  totals.home_leg_m = out_after;
  return totals;
}

// The part of `source` from the restart on; moves its waypoints out.
Mission take_resumed_part(Mission& source, const RestartPoint& restart, std::size_t first_photo,
                          const ResumedTotals& totals, bool stop) {
  const std::int64_t start_index = restart.start_index;
  const auto start = static_cast<std::size_t>(start_index);
  const std::optional<std::int64_t> capture_end = open_capture_end(source.waypoints, start_index);
  const std::size_t photo_count = source.poses.size();

  Mission resumed;
  resumed.former_number = restart.mission_number;
  resumed.resume_start_wp = start_index + 1;
  if (source.photo_cameras && source.photo_cameras->size() == photo_count)
    resumed.photo_cameras.emplace(source.photo_cameras->begin() + static_cast<std::ptrdiff_t>(first_photo),
                                  source.photo_cameras->end());
  resumed.names = source.names;
  resumed.trace = source.trace;
  resumed.time_s = totals.time_s;
  resumed.distance_m = totals.distance_m;
  resumed.waypoints.reserve(source.waypoints.size() - std::min(source.waypoints.size(), start));
  for (std::size_t i = start; i < source.waypoints.size(); ++i) {
    Waypoint w = std::move(source.waypoints[i]);
    if (w.capture_end) *w.capture_end = saturating_sub(*w.capture_end, start_index);
    resumed.waypoints.push_back(std::move(w));
  }
  if (!resumed.waypoints.empty()) {
    Waypoint& head = resumed.waypoints.front();
    // A capture run open at the restart is flown to its end from the restart.
    if (capture_end && !stop && !head.capture_end) head.capture_end = *capture_end - start_index;
    head.first_of_line = true;
  }
  resumed.poses.assign(source.poses.begin() + static_cast<std::ptrdiff_t>(first_photo), source.poses.end());
  return resumed;
}

// Replaces the missions up to the resumed one by it; the later ones keep
// their numbers as former numbers.
void drop_flown_missions(Plan& plan, std::int64_t mission_number, Mission resumed) {
  const auto resumed_at = static_cast<std::size_t>(mission_number);
  std::vector<Mission> remaining;
  remaining.reserve(plan.missions.size() - resumed_at + 1);
  remaining.push_back(std::move(resumed));
  for (std::size_t i = resumed_at; i < plan.missions.size(); ++i) {
    plan.missions[i].former_number = static_cast<std::int64_t>(i + 1);
    remaining.push_back(std::move(plan.missions[i]));
  }
  plan.missions = std::move(remaining);
}

// Degrees clockwise from north, in [0, 360), from home to the restart.
double bearing_from_home(const std::optional<GroundPoint>& takeoff, const Waypoint& restart) {
  const GroundPoint from = takeoff.value_or(GroundPoint{restart.x, restart.y});
  return compass_deg(bearing_deg(restart.x - from.x, restart.y - from.y));
}

// The leg home -> restart waypoint, as the pilot has to check it.
std::string restart_leg_warning(const Params& params, const RestartPoint& restart, double leg_m, double bearing,
                                double home_h) {
  std::string text = "Resume: M";
  append_int(text, restart.mission_number);
  text += " from WP ";
  append_int(text, restart.start_index + 1);
  if (params.resume_back != 0) {
    text += " (";
    append_int(text, params.resume_back);
    text += " back from WP ";
    append_int(text, params.resume_wp);
    text += ")";
  }
  text += ". Drone flies straight home \u2192 WP ";
  append_int(text, restart.start_index + 1);
  text += ": ";
  append_fixed(text, leg_m, 0);
  text += " m at ";
  append_fixed(text, bearing, 0);
  text += "\u00B0, at least ";
  append_fixed(text, home_h, 0);
  text += " m above home. Check that leg is clear - the obstacle that aborted the flight may lie on or near it.";
  return text;
}

std::string flown_missions_warning(std::int64_t mission_number) {
  std::string text = "Resume: mission";
  if (mission_number == 2) {
    text += " 1";
  } else {
    text += "s 1-";
    append_int(text, mission_number - 1);
  }
  text += " treated as flown and removed; remaining files keep their original numbers.";
  return text;
}

}  // namespace

// ===========================================================================
// Resume

void apply_resume(Plan& plan, bool stop) {
  plan.resume.reset();
  const Params& params = plan.params;
  if (!params.resume_on || plan.missions.empty()) return;
  const RestartPoint restart = find_restart_point(plan);
  const std::int64_t mission_number = restart.mission_number;
  Mission& source = plan.missions[static_cast<std::size_t>(mission_number - 1)];
  JsonValue original = original_positions(plan.missions);

  const auto waypoint_count = static_cast<std::int64_t>(source.waypoints.size());
  const double progress = static_cast<double>(restart.start_index) /
                          static_cast<double>(std::max<std::int64_t>(1, waypoint_count - 1));
  const std::size_t first_photo = first_photo_to_take(source.poses, restart.waypoint, progress);
  const ResumedTotals totals = resumed_totals(plan, source, restart, first_photo, stop);

  std::size_t photos_done = first_photo;
  for (std::int64_t i = 0; i + 1 < mission_number; ++i)
    photos_done += plan.missions[static_cast<std::size_t>(i)].poses.size();
  drop_flown_missions(plan, mission_number, take_resumed_part(source, restart, first_photo, totals, stop));
  std::size_t photos_left = 0;
  for (const Mission& mission : plan.missions) photos_left += mission.poses.size();

  const double leg_m = totals.home_leg_m;
  const double bearing = bearing_from_home(plan.takeoff, restart.waypoint);
  const double home_h = larger_ignoring_nan(restart.waypoint.z, params.takeoff_security_height);
  push_warning_once(plan.warnings, restart_leg_warning(params, restart, leg_m, bearing, home_h));
  if (mission_number > 1) push_warning_once(plan.warnings, flown_missions_warning(mission_number));

  JsonValue resume = JsonValue::object();
  resume.entries.reserve(9);
  resume.entries.emplace_back("mission", JsonValue::num(static_cast<double>(mission_number)));
  resume.entries.emplace_back("wp", JsonValue::num(static_cast<double>(params.resume_wp)));
  resume.entries.emplace_back("start_wp", JsonValue::num(static_cast<double>(restart.start_index + 1)));
  resume.entries.emplace_back("orig", std::move(original));
  resume.entries.emplace_back("photos_done", JsonValue::num(static_cast<double>(photos_done)));
  resume.entries.emplace_back("photos_left", JsonValue::num(static_cast<double>(photos_left)));
  resume.entries.emplace_back("leg_m", JsonValue::num(leg_m));
  resume.entries.emplace_back("bearing", JsonValue::num(bearing));
  resume.entries.emplace_back("home_h", JsonValue::num(home_h));
  plan.resume = std::move(resume);
}
