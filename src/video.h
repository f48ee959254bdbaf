// Video shots: reads the key points and points of interest, samples the spline
// path, times it (speed profile and timeline with hovers), decides where the
// camera looks, hands the move over as keyframe waypoints cut into missions,
// and finishes the plan with statistics, preview, camera and focus advice, the
// turn-rate auto-fix and the minimum-speed advisor. Every stage is a pure
// function of its inputs; nothing is kept between calls, no I/O, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "json.h"
#include "params.h"
#include "plan.h"

// ---------------------------------------------------------------------------
// Input

// One key point of the shot, in the user's order.
struct VideoPoint {
  std::string yaw_mode = "path";     // path, out, in, poi, angle; any other text acts as path
  std::string pitch_mode = "angle";  // angle, path, level, poi; any other text acts as angle
  double lat = 0.0;
  double lon = 0.0;
  double alt = 30.0;     // m above the takeoff point
  double speed = 0.0;    // m/s; 0 = the shot's default speed
  double yaw = 0.0;      // heading of the angle mode, degrees
  double pitch = -15.0;  // gimbal pitch of the angle mode, degrees
  std::int64_t poi = 0;  // index into the POI list; negative counts from the end
  double hold = 0.0;     // s of hover at the point
};

struct VideoPoi {
  double lat = 0.0;
  double lon = 0.0;
  double alt = 0.0;  // m above the takeoff point
};

// Number of a JSON key: a missing key, a non-object, null, false, 0 and an
// empty text, list or object give 0; anything else goes through coerce_float.
std::expected<double, std::string> json_truthy_number(const JsonValue& value, std::string_view key);

// The key's text when it is a non-empty text; the empty text when the key
// holds anything else; `fallback` when the value is not an object or lacks it.
std::string json_string_or(const JsonValue& value, std::string_view key, std::string_view fallback);

// Reads `vpts`. Text that is not a JSON list gives no points.
std::expected<std::vector<VideoPoint>, std::string> read_video_points(const Params& params);
// Reads `vpois` the same way.
std::expected<std::vector<VideoPoi>, std::string> read_video_pois(const Params& params);

inline constexpr std::string_view kVideoTooFewPoints = "Add at least 2 video waypoints on the map.";
inline constexpr std::string_view kVideoTooClose = "The waypoints are too close together.";
inline constexpr std::string_view kVideoTooLong =
    "The shot would be longer than 6 hours - check the speeds and waypoints.";
inline constexpr std::string_view kVideoTooShort = "The shot is too short to plan.";
inline constexpr double kVideoMaxDuration = 21600.0;  // s

// ---------------------------------------------------------------------------
// Path

struct VideoPath {
  std::vector<VideoPoint> points;  // as planned; a closed loop ends with a copy of the first
  bool closed = false;
  double lat0 = 0.0;
  double lon0 = 0.0;
  double cos_lat0 = 1.0;
  std::vector<LocalPoint> key_positions;  // one per entry of points
  std::vector<LocalPoint> poi_positions;
  std::vector<LocalPoint> samples;
  std::vector<std::size_t> segment_start;  // first sample of each segment, then the final sample
  std::vector<double> cum_dist;            // m from the first sample
  double length = 0.0;                     // m
  const CameraSpec* camera = nullptr;

  LocalOrigin origin() const { return {lat0, lon0, cos_lat0}; }
  std::size_t segment_count() const { return segment_start.empty() ? 0 : segment_start.size() - 1; }
};

// Checks the count, then builds the path into `path` (its buffers are reused).
// Notes: camera notes, height caps, then the free-camera and missing-POI notes.
// A shot whose chords alone would take over six hours at the fastest key
// point speed fails with the six-hour message before it is sampled.
std::expected<void, std::string> build_video_path(const Params& params, std::vector<VideoPoint> points,
                                                  std::span<const VideoPoi> pois,
                                                  std::vector<std::string>& notes, VideoPath& path);
std::expected<VideoPath, std::string> build_video_path(const Params& params,
                                                       std::vector<VideoPoint> points,
                                                       std::span<const VideoPoi> pois,
                                                       std::vector<std::string>& notes);

struct PathPoint {
  LocalPoint point;
  std::size_t step = 0;  // b: the point lies between samples b and b + 1
};

// Where a forward walk along cum_dist stands: the last sample index found
// with cum_dist <= the previous distance asked for.
struct PathCursor {
  std::size_t last = 0;
};

// The point at path distance d (bisection).
PathPoint point_at_distance(const VideoPath& path, double d);
// The same result, walking forward from the cursor; distances that do not
// decrease between calls cost amortised constant time.
PathPoint point_at_distance(const VideoPath& path, double d, PathCursor& cursor);

// ---------------------------------------------------------------------------
// Speeds and timeline

// Working space of a stage: holds nothing of meaning between calls, only
// keeps its capacity so that reruns do not allocate again.
struct VideoWorkspace {
  std::vector<double> first;
  std::vector<double> second;
  std::vector<double> third;
};

// Key point number -> speed factor (0.08 .. 1), handed in by the slow-down fix.
using SpeedFactorMap = std::map<std::size_t, double>;

struct VideoTimeline {
  std::vector<double> point_speed;          // m/s per entry of points
  std::vector<std::size_t> sample_segment;  // per path sample
  std::map<std::size_t, double> hold_at;    // path sample -> hover seconds
  std::vector<double> sample_speed;         // m/s per path sample
  std::vector<double> sample_time;          // s per path sample, hovers excluded
  std::vector<double> table_time;           // s, hovers included
  std::vector<double> table_dist;           // m
  double duration = 0.0;
  double time_step = 0.1;
  std::vector<double> times;
  std::vector<LocalPoint> positions;
  std::vector<double> distances;
  std::vector<std::size_t> segments;
  VideoWorkspace work;
};

// The shot's default speed: min(vid_speed, max_speed), at least 0.5 m/s.
double default_video_speed(const Params& params);
// The planned speed of one key point (factor 1 when the map has none for it).
double video_point_speed(const Params& params, const VideoPoint& point, double default_speed,
                         double factor);

// Fills point_speed, sample_segment, hold_at and sample_speed.
void build_video_speeds(const Params& params, const VideoPath& path, const SpeedFactorMap* factors,
                        VideoTimeline& timeline);
// Fills the times, the table and the timeline; fails with the six-hour message.
std::expected<void, std::string> build_video_timeline(const VideoPath& path, VideoTimeline& timeline);

// Three box passes of width about 2 * radius + 1 with the ends repeated.
std::vector<double> smooth_series(std::span<const double> values, double radius);
// The same into `out` (which may be `values` itself); `scratch` is working space.
void smooth_series_into(std::span<const double> values, double radius, std::vector<double>& out,
                        std::vector<double>& scratch);

// ---------------------------------------------------------------------------
// Look

struct VideoLook {
  int turn_sign = 1;
  std::vector<double> yaw_raw;
  std::vector<double> pitch_raw;
  std::vector<double> yaw_smooth;  // unwrapped, continuous
  std::vector<double> pitch_smooth;
  std::vector<double> yaw_limited;
  std::vector<double> pitch_limited;
  std::vector<double> yaw;    // [0, 360)
  std::vector<double> pitch;  // inside the drone's gimbal range
  std::vector<double> yaw_rate;
  std::vector<double> pitch_rate;
  double yaw_peak = 0.0;
  double pitch_peak = 0.0;
  VideoWorkspace work;
};

// What the look functions read besides the path. The cursors only speed up
// lookups at distances that grow along the timeline; results do not depend
// on them.
struct VideoLookState {
  bool free_camera = false;
  int turn_sign = 1;
  PathCursor at, ahead, behind, nudge, side_back, side_ahead;
};

// Overall turning direction of the sampled path: +1 clockwise (or straight).
int video_turn_sign(const VideoPath& path);

double video_heading(const VideoPath& path, VideoLookState& state, std::size_t i, double x, double y,
                     double s);
double video_pitch(const VideoPath& path, VideoLookState& state, std::size_t i,
                   const LocalPoint& position, double s);

struct RateLimited {
  std::vector<double> values;
  double peak = 0.0;  // deg/s of the input; 0 when the limit is off
};
RateLimited limit_angle_rate(std::span<const double> values, double time_step, double max_rate);

// Fills `look` and appends the yaw, gimbal-range and tilt warnings.
void build_video_look(const Params& params, const VideoPath& path, const VideoTimeline& timeline,
                      std::vector<std::string>& notes, VideoLook& look);

// ---------------------------------------------------------------------------
// Keyframes and missions

struct HoldWindow {
  double start = 0.0;    // s on the timeline with hovers, 3 decimals
  double seconds = 0.0;  // s
};

struct VideoKeyframes {
  std::vector<HoldWindow> hold_windows;
  std::vector<double> key_times;
  std::vector<Waypoint> waypoints;
  std::vector<std::size_t> stop_indices;
  std::size_t slow_segments = 0;
};

std::expected<VideoKeyframes, std::string> build_video_keyframes(const Params& params,
                                                                 const VideoPath& path,
                                                                 const VideoTimeline& timeline,
                                                                 const VideoLook& look,
                                                                 std::vector<std::string>& notes);

// Missions of at most clamp(max_waypoints, 2, 99) waypoints within the
// battery budget in this wind (`wind_factor`, 1 in calm air); neighbours share
// their boundary waypoint.
std::vector<Mission> split_video_missions(const Params& params, std::span<const Waypoint> waypoints,
                                          double duration, std::vector<std::string>& notes,
                                          double wind_factor = 1.0);

// The shot's wind factor: its samples flown at their speeds and its hovers
// held in place, in the energy model of plan assembly. None when the wind is
// not counted.
std::optional<double> video_wind_factor(const Params& params, const VideoPath& path, const VideoTimeline& timeline);

// Indices in [begin, end) that are 0, the last index of the list, or hover.
std::vector<std::size_t> stop_waypoint_indices(std::span<const Waypoint> waypoints,
                                               std::size_t begin, std::size_t end);
// Segments i in [begin, end) (waypoint i to i + 1) slower than 1 m/s, or
// without a speed, whose ends are both absent from `stops` (ascending).
std::size_t count_slow_segments(std::span<const Waypoint> waypoints,
                                std::span<const std::size_t> stops, std::size_t begin,
                                std::size_t end);

// The rate record a video plan keeps, from the stages' results.
VideoDiagnostics make_video_diagnostics(const VideoTimeline& timeline, const VideoLook& look,
                                        const VideoKeyframes& keyframes);

// ---------------------------------------------------------------------------
// Camera settings advice

struct VideoCameraSettings {
  std::string res;      // resolution label advised
  std::string shutter;  // "1/60 s (180° angle)"
  std::string nd;       // "ND64" or "none"
  std::string light;    // scene-light preset name
  std::vector<std::string> warnings;
  double fps = 30.0;
  std::int64_t iso = 100;
  double mb_min = 0.0;  // MB per minute of footage
  double f_num = 2.8;
};

// Most ND stops ever advised or counted as fitted; keeps every power of two
// a whole number well inside 64 bits.
inline constexpr std::int64_t kMaxNdStops = 20;

// Frame rates below 1 count as 1; a shutter angle that is not positive
// counts as 180 and one above 360 as 360.
VideoCameraSettings advise_video_settings(const Params& params, const CameraSpec& camera, double fps,
                                          std::string_view resolution, std::string_view codec,
                                          double shutter_angle);
JsonValue video_settings_json(const VideoCameraSettings& settings);

// ---------------------------------------------------------------------------
// Focus advice

struct FocusAdvice {
  std::vector<std::string> warnings;
  JsonValue curve;   // "d", "near", "far", "kind", "pt"
  JsonValue advice;  // "f_num" ... "advice"
};

// Works on the preview samples (all lists of one length).
FocusAdvice plan_video_focus(const CameraSpec& camera, const VideoCameraSettings& settings,
                             std::span<const double> times, std::span<const double> heights,
                             std::span<const double> yaws, std::span<const double> pitches,
                             std::span<const double> xs, std::span<const double> ys,
                             std::span<const LocalPoint> pois);

// ---------------------------------------------------------------------------
// Statistics, preview and the finished plan

// [[x, y, z], ...] with every coordinate rounded to 2 decimals.
JsonValue points_to_json(std::span<const LocalPoint> points);
JsonValue json_number_array(std::span<const double> values);

// Timeline indices kept in the preview: every step-th, step = max(1, n / 700).
std::vector<std::size_t> video_preview_indices(std::size_t samples);

std::vector<double> preview_time_column(std::span<const std::size_t> indices, std::span<const double> times);
std::vector<double> preview_x_column(std::span<const std::size_t> indices,
                                     std::span<const LocalPoint> positions);
std::vector<double> preview_y_column(std::span<const std::size_t> indices,
                                     std::span<const LocalPoint> positions);
std::vector<double> preview_height_column(std::span<const std::size_t> indices,
                                          std::span<const LocalPoint> positions);
std::vector<double> preview_yaw_column(std::span<const std::size_t> indices, std::span<const double> yaws);
std::vector<double> preview_pitch_column(std::span<const std::size_t> indices,
                                         std::span<const double> pitches);
// Wrapped into [0, 360) before rounding (so 359.97 shows as 360).
std::vector<double> preview_yaw_raw_column(std::span<const std::size_t> indices,
                                           std::span<const double> yaws);
std::vector<double> preview_pitch_raw_column(std::span<const std::size_t> indices,
                                             std::span<const double> pitches);
std::vector<double> preview_hold_column(std::span<const HoldWindow> windows);

// The last stage: statistics, camera settings, preview, focus, diagnostics,
// and the "video" plan that holds them. `notes` become its warnings.
Plan build_video_outputs(const Params& params, const TakeoffPoint& takeoff, const VideoPath& path,
                         const VideoTimeline& timeline, const VideoLook& look,
                         const VideoKeyframes& keyframes, std::vector<Mission> missions,
                         std::vector<std::string> notes);

// The whole planner: every stage in order, the first failure ends the run.
std::expected<Plan, std::string> plan_video_path(const Params& params, const TakeoffPoint& takeoff,
                                                 const SpeedFactorMap* factors = nullptr);

// ---------------------------------------------------------------------------
// Auto-fix and minimum-speed advisor

// The planner as the rest of the system calls it: slows the flight around
// segments where an armed axis ("yaw", "tilt" in `autofix`) turns too fast.
std::expected<Plan, std::string> plan_video_with_autofix(const Params& params, const TakeoffPoint& takeoff);

// Axes of `axes` (in order) whose peak exceeds 1.03 times their limit; an
// axis without a positive limit is never over it. Any text but "yaw" is tilt.
std::vector<std::string> find_over_limit_axes(std::span<const std::string> axes, const Params& params,
                                              const Plan& plan);

// One slow-down pass: every key segment where an armed axis turns faster than
// its limit slows both its key points by the worst ratio (plus 6 %, at most
// 3), never below a factor of 0.08. True when a factor changed.
bool add_video_slowdown(const VideoDiagnostics& diagnostics, std::span<const std::string> armed,
                        const Params& params, SpeedFactorMap& factors);

// A copy with the key point speeds, vid_speed, vid_lat_acc (by x squared) and
// vid_max_climb scaled by x, rounded up to 0.1 and capped at 15, 5 and 8.
Params scale_video_speeds(const Params& params, double x);

// A copy with ease and acceleration relaxed by f in [0, 2] (ease to 0 at 1,
// acceleration up to 2.5 m/s² at 2).
Params relax_video_ease(const Params& params, double f);

struct EaseFix {
  bool found = false;
  double relaxation = 0.0;
};
// The smallest relaxation (within 2/256) whose auto-fixed plan has no slow
// segment.
EaseFix find_video_ease_fix(const TakeoffPoint& takeoff, const Params& params);

// Largest common speed factor the advisor tries: enough for a 15 m/s cruise.
double max_video_speed_factor(const Params& params);

// The video branch of the mission-type dispatch: the auto-fixed plan, one
// warning offering the remedies for segments below 1 m/s, and its line group.
std::expected<Plan, std::string> advise_video_min_speed(const Params& params, const TakeoffPoint& takeoff);
