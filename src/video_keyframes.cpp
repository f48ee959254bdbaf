// Video shot keyframes: the timed path handed over as keyframe waypoints,
// cut into missions, with the diagnostics of the result.
#include "video.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "plan_assembly.h"
#include "util.h"
#include "video_common.h"

// ---------------------------------------------------------------------------
// Keyframes and missions

namespace {

// Turns the timeline's hovers into windows on the shot's clock. Each start is the sample's time
// plus the hovers that came before it: a 2 s hover at sample time 5 and a 3 s one at sample time
// 10 start at 5 and 12. This needs hold_at to run in path order.
std::vector<HoldWindow> build_hold_windows(const VideoTimeline& timeline) {
  std::vector<HoldWindow> windows;
  std::vector<double> earlier;
  for (const auto& [k, hold] : timeline.hold_at) {
    const double before = sum_compensated(earlier);
    // Rounded to three decimals like the key times in pick_key_times, because the two are later
    // compared with ==.
    const double start = round_to_decimals(timeline.sample_time[k] + before, 3);
    // Hovers whose rounded starts coincide share one window, which takes the seconds of the later
    // one, so a start time identifies one window.
    const auto same = std::find_if(windows.begin(), windows.end(),
                                   [&](const HoldWindow& w) { return w.start == start; });
    if (same != windows.end()) same->seconds = hold;
    else windows.push_back({start, hold});
    earlier.push_back(hold);
  }
  return windows;
}

// Exact comparison works because both sides went through the same rounding to three decimals.
bool is_window_start(std::span<const HoldWindow> windows, double t) {
  return std::any_of(windows.begin(), windows.end(), [&](const HoldWindow& w) { return w.start == t; });
}

// Collects regular times, the end and the hover starts, sorts them and drops duplicates, then
// thins them so that accepted times lie more than 0.35 s apart. Hover starts and the end take
// precedence over regular times. The result can have fewer than two times, which
// build_video_keyframes checks.
std::vector<double> pick_key_times(double interval_param, double duration,
                                   std::span<const HoldWindow> windows) {
  // The floor of half a second also keeps the loop below finite when the setting is zero or
  // negative.
  const double interval = larger_ignoring_nan(interval_param, 0.5);
  const double end_time = round_to_decimals(duration, 3);

  std::vector<double> candidates;
  candidates.push_back(round_to_decimals(0.0, 3));
  // Stops 0.3 s short of the end so that no regular time crowds the final one. With an interval of
  // 2 and a duration of 8.2 the times are 2, 4 and 6, then 8.2; 8 is left out because it is not
  // below 7.9.
  for (double t = interval; t < duration - 0.3; t += interval) candidates.push_back(round_to_decimals(t, 3));
  candidates.push_back(end_time);
  for (const HoldWindow& w : windows) candidates.push_back(w.start);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<double> accepted;
  bool last_is_window = false;
  for (const double t : candidates) {
    const bool window_start = is_window_start(windows, t);
    if (!window_start) {
      // Drops times that fall during a hover or within 0.35 s after it: for a 2 s hover from 5 s,
      // those after 5 and up to 7.35. The end time is not exempt, so a shot that ends in a hover
      // can have its last keyframe at the hover's start.
      const bool inside = std::any_of(windows.begin(), windows.end(), [&](const HoldWindow& w) {
        return w.start < t && t <= w.start + w.seconds + 0.35;
      });
      if (inside) continue;
    }
    if (accepted.empty() || t - accepted.back() > 0.35) {
      accepted.push_back(t);
      last_is_window = window_start;
      continue;
    }
    // Too close to the last accepted time. A regular time is simply dropped, but a hover start or
    // the end moves the previous keyframe onto itself: 6.0 followed by a hover at 6.2 leaves only
    // 6.2. The first keyframe and an earlier hover start are never moved, so a hover starting at
    // 0.2 s is lost and note_dropped_hovers reports it.
    if ((window_start || t == end_time) && accepted.size() > 1 && !last_is_window) {
      accepted.back() = t;
      last_is_window = window_start;
    }
  }
  return accepted;
}

// Keyframe speeds: the distance over the flying time (the hover taken off,
// at least 0.3 s), at least 0.5 m/s and at most the speed limit; the last keyframe
// keeps the speed of the one before.
constexpr double kMinFlyingTimeS = 0.3;
// Lower than the written minimum of 1 m/s, so count_slow_segments can still see speeds between the
// two before set_keyframe_turns raises them.
constexpr double kMinKeyframeSpeed = 0.5;
// The speed a keyframe waypoint is written with is at least 1 m/s.
constexpr double kMinWrittenSpeed = 1.0;
// More keyframes than this slow the flight app down.
constexpr std::size_t kManyKeyframes = 200;

// A hover the user set must not vanish without a word.
void note_dropped_hovers(const VideoKeyframes& keyframes, std::vector<std::string>& notes) {
  // A hover survives only if its exact start is among the key times, since keyframe_at attaches it
  // by that same equality.
  for (const HoldWindow& w : keyframes.hold_windows) {
    if (std::find(keyframes.key_times.begin(), keyframes.key_times.end(), w.start) != keyframes.key_times.end())
      continue;
    notes.push_back(concat({"The ", format_fixed(w.seconds, 1), " s hover at ", format_fixed(w.start, 2),
                            " s was dropped - it starts within 0.35 s of the keyframe before it. Move "
                            "that waypoint further along the path."}));
  }
}

// The keyframe at time `t`: the timeline step nearest to it (the last one at
// the end), with that step's position and look, and the hover starting there.
Waypoint keyframe_at(const VideoTimeline& timeline, const VideoLook& look, const LocalOrigin& origin,
                     std::span<const HoldWindow> hold_windows, double t) {
  // Needs at least one timeline sample; with none, the subtraction below would wrap around.
  const std::size_t samples = timeline.times.size();
  std::size_t j = samples - 1;
  if (t < timeline.duration - 1e-6) {
    // With a step of 0.1 s, a time of 2.34 s gives 23.4 and so sample 23. The clamp keeps a
    // rounded index inside the timeline.
    const double index =
        clamp_or_nan(round_half_even(t / timeline.time_step), 0.0, static_cast<double>(samples - 1));
    j = static_cast<std::size_t>(saturate_to_int64(index));
  }
  Waypoint wp;
  const LocalPoint& at = timeline.positions[j];
  wp.x = at.x;
  wp.y = at.y;
  wp.z = at.z;
  wp.time = timeline.times[j];
  wp.heading = look.yaw[j];
  wp.pitch = look.pitch[j];
  const LatLon ll = to_lat_lon(origin, at.x, at.y);
  wp.lat = ll.lat;
  wp.lon = ll.lon;
  // Matched by t and not by wp.time, because wp.time holds the time of the nearest sample and can
  // differ slightly from the window's start.
  for (const HoldWindow& w : hold_windows)
    if (w.start == t) wp.hold = w.seconds;
  wp.turn_damping = 0.0;
  wp.keyframe = true;
  return wp;
}

// Needs at least two waypoints, since the last line reads the one before the last;
// build_video_keyframes returns an error earlier if there are fewer. Two keyframes 20 m apart at
// 10 s and 17 s, with a 2 s hover at the first, leave 5 s of flying and give 4 m/s. The lower
// bound is applied after the speed limit, so it wins if the limit is smaller.
void set_keyframe_speeds(double max_speed, std::vector<Waypoint>& wps) {
  const std::size_t count = wps.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const double d = plain_distance_3d(wps[i], wps[i + 1]);
    const double flying = wps[i + 1].time - wps[i].time - wps[i].hold;
    const double v = smaller_ignoring_nan(d / larger_ignoring_nan(flying, kMinFlyingTimeS), max_speed);
    wps[i].speed = larger_ignoring_nan(v, kMinKeyframeSpeed);
  }
  wps[count - 1].speed = wps[count - 2].speed;
}

// The written speeds, and the turns: the drone stops at the ends and at
// hovers and passes through every other keyframe.
void set_keyframe_turns(std::vector<Waypoint>& wps) {
  const std::size_t count = wps.size();
  for (std::size_t i = 0; i < count; ++i) {
    Waypoint& wp = wps[i];
    wp.speed = larger_ignoring_nan(*wp.speed, kMinWrittenSpeed);
    const bool stops = i == 0 || i + 1 == count || wp.hold != 0;
    wp.turn_mode = stops ? TurnMode::ToPointAndStopWithContinuityCurvature
                         : TurnMode::ToPointAndPassWithContinuityCurvature;
  }
}

}  // namespace

// Chains the steps of this stage: hover windows, key times, waypoints, speeds, stops and turns.
// Fails only when fewer than two key times remain, and the steps below rely on that minimum.
std::expected<VideoKeyframes, std::string> build_video_keyframes(const Params& params,
                                                                 const VideoPath& path,
                                                                 const VideoTimeline& timeline,
                                                                 const VideoLook& look,
                                                                 std::vector<std::string>& notes) {
  VideoKeyframes keyframes;
  keyframes.hold_windows = build_hold_windows(timeline);
  keyframes.key_times = pick_key_times(params.vid_key_dt, timeline.duration, keyframes.hold_windows);
  if (keyframes.key_times.size() < 2) return std::unexpected(std::string(kVideoTooShort));
  note_dropped_hovers(keyframes, notes);

  const LocalOrigin origin = path.origin();
  keyframes.waypoints.reserve(keyframes.key_times.size());
  for (const double t : keyframes.key_times)
    keyframes.waypoints.push_back(keyframe_at(timeline, look, origin, keyframes.hold_windows, t));

  std::vector<Waypoint>& wps = keyframes.waypoints;
  const std::size_t count = wps.size();
  // The order from here matters. The slow count needs the speeds from this call, and it must run
  // before set_keyframe_turns, which raises them to at least 1 m/s and would leave nothing to
  // count.
  set_keyframe_speeds(params.max_speed, wps);
  keyframes.stop_indices = stop_waypoint_indices(wps, 0, count);
  // The end is count - 1 because segment i joins keyframes i and i + 1, so there is one segment
  // fewer than keyframes.
  keyframes.slow_segments = count_slow_segments(wps, keyframes.stop_indices, 0, count - 1);
  set_keyframe_turns(wps);

  if (count > kManyKeyframes) {
    notes.push_back(concat({std::to_string(count),
                            " keyframes - DJI Fly may be slow with so many waypoints; raise the keyframe "
                            "interval."}));
  }
  return keyframes;
}

// A video mission holds at most 99 keyframes and the shot's time up to the
// battery less 45 s; its time counts 20 s beyond its keyframes' times.
constexpr std::int64_t kMaxVideoMissionWaypoints = 99;
constexpr double kVideoBatteryReserveS = 45.0;
constexpr double kVideoMissionOverheadS = 20.0;

// Fills a mission until it is full or the next waypoint would exceed the time budget, then starts
// the next with a copy of its last waypoint. With a cap of 99, 150 keyframes become missions of 99
// and 52, as keyframe 98 (counted from 0) appears in both.
std::vector<Mission> split_video_missions(const Params& params, std::span<const Waypoint> waypoints,
                                          double duration, std::vector<std::string>& notes, double wind_factor) {
  std::vector<Mission> missions;
  if (waypoints.empty()) return missions;
  // At least two, because a new mission already holds the copied waypoint and must be able to take
  // one more.
  const std::int64_t cap = std::clamp<std::int64_t>(params.max_waypoints, 2, kMaxVideoMissionWaypoints);
  // Can be negative for a very short battery time; each mission then holds just two waypoints.
  const double budget = battery_time_in_wind_s(params.battery_minutes, wind_factor) - kVideoBatteryReserveS;

  std::vector<Waypoint> current;
  current.push_back(clone_waypoint(waypoints[0]));
  // The clear puts the moved-from vector back into a known empty state before it is filled again.
  const auto close_current = [&] {
    Mission mission;
    mission.waypoints = std::move(current);
    missions.push_back(std::move(mission));
    current.clear();
  };
  for (std::size_t k = 1; k < waypoints.size(); ++k) {
    // A mission of one waypoint cannot be flown, so a first waypoint always
    // takes its next one along, even past the budget.
    const bool full = static_cast<std::int64_t>(current.size()) >= cap;
    // Measured from the mission's first waypoint to the candidate itself, so the flight to the
    // candidate is part of the budget.
    const bool over_budget = waypoints[k].time - current.front().time > budget;
    if (current.size() >= 2 && (full || over_budget)) {
      close_current();
      // The copy comes from the stored mission because current has just been moved away and
      // cleared.
      current.push_back(clone_waypoint(missions.back().waypoints.back()));
    }
    current.push_back(clone_waypoint(waypoints[k]));
  }
  // The loop always leaves at least one waypoint in current, so the last mission is never empty.
  close_current();

  for (Mission& mission : missions) {
    double distance = 0.0;
    for (std::size_t i = 0; i < mission.waypoints.size(); ++i) {
      Waypoint& wp = mission.waypoints[i];
      wp.first_of_line = i == 0;
      if (i > 0) {
        const Waypoint& prev = mission.waypoints[i - 1];
        distance += plain_distance_3d(prev, wp);
      }
    }
    mission.distance_m = distance;
    // Waypoint times stay on the whole shot's clock and do not restart per mission, hence the
    // difference: a mission from 300 s to 540 s counts 260 s.
    mission.time_s = kVideoMissionOverheadS + (mission.waypoints.back().time - mission.waypoints.front().time);
  }

  if (missions.size() >= 2) {
    notes.push_back(concat({"The shot is ", format_fixed(duration / 60, 1), " min long - split into ",
                            std::to_string(missions.size()),
                            " missions (new battery each); every mission starts where the previous one "
                            "ended, so fly them in order."}));
  }
  return missions;
}

// First and last mean those of the whole span, not of the range from begin to end. The indices
// come out in ascending order, which the binary search in count_slow_segments requires.
std::vector<std::size_t> stop_waypoint_indices(std::span<const Waypoint> waypoints, std::size_t begin,
                                               std::size_t end) {
  std::vector<std::size_t> stops;
  const std::size_t count = waypoints.size();
  end = std::min(end, count);
  for (std::size_t i = begin; i < end; ++i)
    if (i == 0 || i + 1 == count || waypoints[i].hold != 0) stops.push_back(i);
  return stops;
}

// Counts segments flown below 1 m/s, leaving out those that touch a stop at either end. With six
// keyframes and stops at 0, 3 and 5, only the segment from 1 to 2 is looked at. A keyframe without
// a speed counts as slow.
std::size_t count_slow_segments(std::span<const Waypoint> waypoints, std::span<const std::size_t> stops,
                                std::size_t begin, std::size_t end) {
  const auto is_stop = [&](std::size_t i) { return std::binary_search(stops.begin(), stops.end(), i); };
  std::size_t slow = 0;
  // Limits the range to real segments, so reading i + 1 stays in bounds; an empty span gives an
  // end of 0.
  end = std::min(end, waypoints.size() >= 1 ? waypoints.size() - 1 : 0);
  for (std::size_t i = begin; i < end; ++i) {
    if (is_stop(i) || is_stop(i + 1)) continue;
    const std::optional<double>& speed = waypoints[i].speed;
    if (!speed || *speed < 1.0) ++slow;
  }
  return slow;
}

// Gathers results that are already computed. The series come from the timeline and the look, one
// value per timeline step for the turn rates, while the slow count refers to keyframes.
VideoDiagnostics make_video_diagnostics(const VideoTimeline& timeline, const VideoLook& look,
                                        const VideoKeyframes& keyframes) {
  VideoDiagnostics diagnostics;
  diagnostics.yaw_rate = look.yaw_rate;
  diagnostics.pitch_rate = look.pitch_rate;
  diagnostics.segment = timeline.segments;
  diagnostics.point_speed = timeline.point_speed;
  diagnostics.yaw_peak = look.yaw_peak;
  diagnostics.pitch_peak = look.pitch_peak;
  diagnostics.duration = timeline.duration;
  diagnostics.slow_segments = keyframes.slow_segments;
  return diagnostics;
}
