// Video shot look: where the camera points along the path (heading and
// gimbal pitch by mode), and the turn-rate limits on both.
#include "video.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "util.h"
#include "video_common.h"

// ---------------------------------------------------------------------------
// Look

int video_turn_sign(const VideoPath& path) {
  // Adds up the signed heading changes along the path to tell which way it turns overall: 90
  // degrees right and then 30 left total 60 and give 1. A straight path, or one with fewer than
  // three samples, also gives 1, so "in" and "out" still have a defined side.
  const std::vector<LocalPoint>& s = path.samples;
  if (s.size() < 3) return 1;
  double total = 0.0;
  double first = bearing_deg(s[0], s[1]);
  for (std::size_t k = 2; k < s.size(); ++k) {
    const double second = bearing_deg(s[k - 1], s[k]);
    total += turn_deg(second - first);
    first = second;
  }
  return total >= 0 ? 1 : -1;
}

namespace {

double horizontal_distance(double ax, double ay, double bx, double by) {
  return std::hypot(bx - ax, by - ay);
}

// Fits the point's POI number to the list. Too large a number picks the last POI and a negative
// one counts back from the end: with three POIs, 7 and -1 both give index 2, and -5 gives 0. Null
// means there are no POIs, and callers must handle it. The pointer refers into path and lives no
// longer than it.
const LocalPoint* point_poi(const VideoPath& path, const VideoPoint& point) {
  const auto count = static_cast<std::int64_t>(path.poi_positions.size());
  if (count == 0) return nullptr;
  std::int64_t p = std::min(point.poi, count - 1);
  if (p < 0) p = std::max<std::int64_t>(p + count, 0);
  return &path.poi_positions[static_cast<std::size_t>(p)];
}

// Takes the bearing of a chord from s to 3 m further along, cut off at the path's end.
double path_heading(const VideoPath& path, VideoLookState& state, double s) {
  const double length = path.length;
  LocalPoint a = point_at_distance(path, larger_ignoring_nan(s, 0.0), state.at).point;
  LocalPoint b = point_at_distance(path, smaller_ignoring_nan(s + 3, length), state.ahead).point;
  // Under 5 cm across, as at the very end or on a vertical climb, the bearing would be
  // meaningless, so the chord is taken from 3 m back to just ahead instead.
  if (horizontal_distance(a.x, a.y, b.x, b.y) < 0.05) {
    a = point_at_distance(path, larger_ignoring_nan(s - 3, 0.0), state.behind).point;
    b = point_at_distance(path, smaller_ignoring_nan(s + 0.1, length), state.nudge).point;
  }
  return bearing_deg(a, b);
}

}  // namespace

// Gives the heading that key point i asks for, seen from the drone's current place and not from
// the key point. That lets raw_look_angles evaluate two neighbouring points at the same spot and
// blend them. The result is not folded into 0 to 360; final_look_angles does that.
double video_heading(const VideoPath& path, VideoLookState& state, std::size_t i, double x, double y,
                     double s) {
  // raw_look_angles also asks for segment + 1, so an index past the last point uses the last one.
  // The path must have at least one point.
  const VideoPoint& point = path.points[std::min(i, path.points.size() - 1)];
  // The free camera overrides the heading mode of each point, but video_pitch has no such test and
  // keeps the pitch modes.
  if (state.free_camera) return path_heading(path, state, s);
  const std::string& mode = point.yaw_mode;
  if (mode == "angle") return point.yaw;
  if (mode == "poi") {
    if (const LocalPoint* poi = point_poi(path, point)) return bearing_deg(poi->x - x, poi->y - y);
    return path_heading(path, state, s);
  }
  if (mode == "in" || mode == "out") {
    // The direction of travel comes from a chord reaching 1.5 m to each side of s, cut off at the
    // path's ends.
    const LocalPoint a = point_at_distance(path, larger_ignoring_nan(s - 1.5, 0.0), state.side_back).point;
    const LocalPoint b = point_at_distance(path, smaller_ignoring_nan(s + 1.5, path.length), state.side_ahead).point;
    const double along = bearing_deg(a, b);
    // The inside of a right-hand path is on the right, and "out" or a left-hand path each swap the
    // side. Travelling at 30 degrees on a right-hand path, "in" gives 120 and "out" gives -60,
    // which later becomes 300.
    const bool right = (mode == "in") == (state.turn_sign > 0);
    return right ? along + 90 : along - 90;
  }
  return path_heading(path, state, s);
}

// Pitch counterpart of video_heading; negative values look down. Mode "path" follows the climb
// over the next 3 m, so 2 m up over 2 m across gives 45 degrees. The 0.1 m minimum across keeps a
// vertical climb just short of 90.
double video_pitch(const VideoPath& path, VideoLookState& state, std::size_t i,
                   const LocalPoint& position, double s) {
  const VideoPoint& point = path.points[std::min(i, path.points.size() - 1)];
  const std::string& mode = point.pitch_mode;
  if (mode == "path") {
    const LocalPoint a = point_at_distance(path, larger_ignoring_nan(s, 0.0), state.at).point;
    const LocalPoint b = point_at_distance(path, smaller_ignoring_nan(s + 3, path.length), state.ahead).point;
    return std::atan2(b.z - a.z, larger_ignoring_nan(0.1, horizontal_distance(a.x, a.y, b.x, b.y))) * kRadToDeg;
  }
  if (mode == "level") return 0.0;
  if (mode == "poi") {
    if (const LocalPoint* poi = point_poi(path, point)) {
      // From 30 m above a POI and 30 m to its side this gives -45 degrees. Straight above it, the
      // 0.5 m minimum across gives about -89.
      const double across = horizontal_distance(position.x, position.y, poi->x, poi->y);
      return -std::atan2(position.z - poi->z, larger_ignoring_nan(0.5, across)) * kRadToDeg;
    }
  }
  // Reached by "angle", by a mode not listed above, and by "poi" when there are no POIs.
  return point.pitch;
}

// Limits the change between steps with a forward and then a backward pass, so a fast turn is
// spread out before and after the place where it was wanted. With 10 degrees allowed per step, 0,
// 0, 30, 30 becomes 0, 10, 20, 30. Fewer than two values, or a limit that is off, return the input
// unchanged with the peak not computed.
RateLimited limit_angle_rate(std::span<const double> values, double time_step, double max_rate) {
  RateLimited result;
  result.values.assign(values.begin(), values.end());
  const std::size_t n = values.size();
  // A limit of 0 or less (or not a number) switches the limit off.
  if (n < 2 || !(max_rate > 0)) return result;
  // The peak is measured on the input, before any limiting, so note_look_limits can tell the user
  // what rate was wanted.
  double largest = 0.0;
  for (std::size_t k = 1; k < n; ++k) largest = larger_ignoring_nan(largest, std::fabs(values[k] - values[k - 1]));
  result.peak = largest / time_step;
  const double bound = max_rate * time_step;
  std::vector<double>& y = result.values;
  // Forward pass: each value may move from the one before it by at most the bound, so in the
  // example above the series becomes 0, 0, 10, 20 and trails behind.
  for (std::size_t k = 1; k < n; ++k) y[k] = y[k - 1] + clamp_or_nan(y[k] - y[k - 1], -bound, bound);
  // If the wanted final value is within one step's reach, the series ends exactly on it; here 20
  // becomes 30.
  if (std::fabs(values[n - 1] - y[n - 1]) <= bound) y[n - 1] = values[n - 1];
  // Backward pass from the end, which makes the turn start earlier and keeps each step within the
  // bound after the last value was changed. The decrement inside the condition lets the unsigned
  // index reach 0 without wrapping.
  for (std::size_t k = n - 1; k-- > 0;) y[k] = y[k + 1] + clamp_or_nan(y[k] - y[k + 1], -bound, bound);
  return result;
}

namespace {

// Smoothing window per unit of the user's smoothing, and the least window, in seconds.
constexpr double kSmoothSecondsPerUnit = 4.0;
// Applies even at a smoothing setting of 0, so some smoothing remains.
constexpr double kMinSmoothSeconds = 0.25;
// A rate limit is reported only when the wanted peak beats it by over 5%.
constexpr double kRateReportMargin = 1.05;
// A pitch clamped by more than this many degrees is reported.
constexpr double kPitchClampReportDeg = 1.0;

// Heading and pitch at each timeline step, blended across the segment
// between its two key points' looks.
void raw_look_angles(const Params& params, const VideoPath& path, const VideoTimeline& timeline, VideoLook& look) {
  // Needs segment_start to hold one entry more than there are segments, because the end of a
  // segment is read as the start of the next.
  const std::size_t count = timeline.times.size();
  const std::vector<double>& dist = path.cum_dist;
  const std::vector<std::size_t>& starts = path.segment_start;

  VideoLookState state;
  state.free_camera = params.vid_cam == "free";
  state.turn_sign = video_turn_sign(path);
  look.turn_sign = state.turn_sign;

  look.yaw_raw.resize(count);
  look.pitch_raw.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t segment = timeline.segments[j];
    const LocalPoint& at = timeline.positions[j];
    const double d = timeline.distances[j];
    const std::size_t segment_begin = starts[segment];
    const std::size_t segment_end = starts[segment + 1];
    // Share of the segment already flown. The tiny minimum avoids a division by zero when two key
    // points coincide.
    const double u = clamp_or_nan((d - dist[segment_begin]) /
                                      larger_ignoring_nan(dist[segment_end] - dist[segment_begin], 1e-9),
                                  0.0, 1.0);
    // Eases in and out, with no slope at either end, so the look does not jerk at key points: a
    // quarter of the way gives about 0.16 and halfway gives 0.5.
    const double blend = u * u * (3 - 2 * u);
    const double heading_from = video_heading(path, state, segment, at.x, at.y, d);
    const double heading_to = video_heading(path, state, segment + 1, at.x, at.y, d);
    // Blending the turn and not the two headings goes the short way round: from 350 to 10 it
    // passes through 360, where a plain average would point to 180.
    look.yaw_raw[j] = heading_from + turn_deg(heading_to - heading_from) * blend;
    const double pitch_from = video_pitch(path, state, segment, at, d);
    const double pitch_to = video_pitch(path, state, segment + 1, at, d);
    look.pitch_raw[j] = pitch_from + blend * (pitch_to - pitch_from);
  }
}

// Headings without the jumps of a full turn, so they can be smoothed.
void unwrap_headings(std::span<const double> headings, std::vector<double>& unwrapped) {
  // Carries an offset of whole turns, so 350 followed by 10 becomes 350 and 370. Without it the
  // smoothing would average across the jump and swing the camera the wrong way round.
  unwrapped.resize(headings.size());
  double offset = 0.0;
  for (std::size_t j = 0; j < headings.size(); ++j) {
    if (j > 0) {
      const double step = headings[j] - headings[j - 1];
      if (step > 180) offset -= 360;
      else if (step < -180) offset += 360;
    }
    unwrapped[j] = headings[j] + offset;
  }
}

// Smoothing radius in timeline steps for the user's smoothing (0 to 1).
double smoothing_radius(double smoothing, double time_step) {
  // A setting of 0.5 with a step of 0.25 s gives 2.25 s, or 9 steps.
  return (kSmoothSecondsPerUnit * clamp_nan_to(smoothing, 0.0, 1.0, 1.0) + kMinSmoothSeconds) / time_step;
}

// Degrees per second between steps; the last step turns no more.
void angle_rates(std::span<const double> series, double time_step, std::vector<double>& out) {
  // The output is as long as the input; its last entry is 0 because there is no later step to
  // compare with.
  const std::size_t count = series.size();
  out.resize(count);
  for (std::size_t j = 0; j + 1 < count; ++j) out[j] = std::fabs(series[j + 1] - series[j]) / time_step;
  if (count > 0) out[count - 1] = 0.0;
}

// Headings into [0, 360) and pitches within the gimbal's range.
void final_look_angles(const DroneSpec& drone, VideoLook& look) {
  const std::size_t count = look.yaw_limited.size();
  look.yaw.resize(count);
  look.pitch.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    // The remainder keeps the sign of the heading, so -60 stays -60 here and the next line makes
    // it 300.
    double heading = std::fmod(look.yaw_limited[j], 360.0);
    if (heading < 0) heading += 360.0;
    // A tiny negative remainder rounds up to 360 when shifted.
    if (heading >= 360.0) heading = 0.0;
    look.yaw[j] = heading;
    // The clamped pitch goes to its own series; pitch_limited stays as it was so that
    // note_look_limits can compare the two.
    look.pitch[j] = clamp_or_nan(look.pitch_limited[j], drone.pitch_min, drone.pitch_max);
  }
}

// Adds notes for the user and changes no angle. With the 5% margin, a limit of 60 degrees per
// second is reported once the wanted peak passes 63.
void note_look_limits(const Params& params, const DroneSpec& drone, const VideoLook& look,
                      std::vector<std::string>& notes) {
  // A limit of 0 or less is off: nothing was limited, so nothing to report.
  if (params.vid_max_yaw_rate > 0 && look.yaw_peak > kRateReportMargin * params.vid_max_yaw_rate) {
    notes.push_back(add_fix_marker(
        concat({"Camera yaw would reach ", format_fixed(look.yaw_peak, 0), "\u00b0/s - limited to ",
                format_fixed(params.vid_max_yaw_rate, 0),
                "\u00b0/s, so the shot lags behind the target at fast turns. Slow the flight, add "
                "waypoints or raise the limit."}),
        "yaw"));
  }
  for (std::size_t j = 0; j < look.pitch.size(); ++j) {
    if (std::fabs(look.pitch_limited[j] - look.pitch[j]) > kPitchClampReportDeg) {
      notes.push_back(concat({"Gimbal pitch would leave its range (", format_fixed(drone.pitch_min, 0),
                              "\u00b0 \u2026 +", format_fixed(drone.pitch_max, 0), "\u00b0, ", drone.name,
                              ") - clamped. Raise the aircraft or move the POI."}));
      // One note is enough, however many steps were clamped.
      break;
    }
  }
  if (params.vid_max_pitch_rate > 0 && look.pitch_peak > kRateReportMargin * params.vid_max_pitch_rate) {
    notes.push_back(add_fix_marker(concat({"Gimbal tilt would need ", format_fixed(look.pitch_peak, 0),
                                           "\u00b0/s - limited to ", format_fixed(params.vid_max_pitch_rate, 0),
                                           "\u00b0/s."}),
                                   "tilt"));
  }
}

}  // namespace

// Runs the stages in an order that matters: raw angles, headings unwrapped, smoothing, rate
// limits, and only then folding and clamping. Folding the headings earlier would bring back jumps
// of a full turn, which the smoothing and the limiter would treat as real motion.
void build_video_look(const Params& params, const VideoPath& path, const VideoTimeline& timeline,
                      std::vector<std::string>& notes, VideoLook& look) {
  raw_look_angles(params, path, timeline, look);
  // Borrows a buffer inside look. It holds the input of the heading smoothing, which is why that
  // call is given the second buffer and not this one.
  std::vector<double>& unwrapped = look.work.first;
  unwrap_headings(look.yaw_raw, unwrapped);

  const double step = timeline.time_step;
  smooth_series_into(unwrapped, smoothing_radius(params.vid_yaw_smooth, step), look.yaw_smooth, look.work.second);
  // Pitch goes in without unwrapping, since it does not run round a full circle as headings do.
  smooth_series_into(look.pitch_raw, smoothing_radius(params.vid_pitch_smooth, step), look.pitch_smooth,
                     look.work.second);

  RateLimited yaw_limited = limit_angle_rate(look.yaw_smooth, step, params.vid_max_yaw_rate);
  RateLimited pitch_limited = limit_angle_rate(look.pitch_smooth, step, params.vid_max_pitch_rate);
  look.yaw_limited = std::move(yaw_limited.values);
  look.yaw_peak = yaw_limited.peak;
  look.pitch_limited = std::move(pitch_limited.values);
  look.pitch_peak = pitch_limited.peak;
  // Rates are taken from the smoothed series before limiting, so the diagnostics show what the
  // shot asks for and can exceed the limits.
  angle_rates(look.yaw_smooth, step, look.yaw_rate);
  angle_rates(look.pitch_smooth, step, look.pitch_rate);

  const DroneSpec& drone = find_drone(params.drone);
  // Must come before the notes, which compare the final pitch with the limited one.
  final_look_angles(drone, look);
  note_look_limits(params, drone, look, notes);
}

