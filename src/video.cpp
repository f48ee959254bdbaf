// Video shot path and timing: the spline path through the key points, its
// speed profile and the timeline with hovers.
#include "video.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "util.h"
#include "video_common.h"

namespace {

// Index of the last entry <= d, or none (d below the first entry or NaN).
std::optional<std::size_t> last_at_or_below(std::span<const double> sorted, double d) {
  const auto it = std::upper_bound(sorted.begin(), sorted.end(), d);
  if (std::isnan(d)) return sorted.empty() ? std::nullopt : std::optional(sorted.size() - 1);
  if (it == sorted.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - sorted.begin()) - 1;
}

PathPoint interpolate_at(const VideoPath& path, double d, std::optional<std::size_t> last) {
  const std::vector<double>& dist = path.cum_dist;
  const std::size_t count = path.samples.size();
  std::size_t b = last.value_or(0);
  if (b + 2 > count) b = count >= 2 ? count - 2 : 0;
  if (count < 2) return {count == 1 ? path.samples[0] : LocalPoint{}, 0};
  const double step = dist[b + 1] - dist[b];
  const double f = step < 1e-9 ? 0.0 : (d - dist[b]) / step;
  const LocalPoint& a = path.samples[b];
  const LocalPoint& c = path.samples[b + 1];
  return {{a.x + f * (c.x - a.x), a.y + f * (c.y - a.y), a.z + f * (c.z - a.z)}, b};
}

}  // namespace

// ---------------------------------------------------------------------------
// Speeds of key points (the path stage needs them for its length bound)

double default_video_speed(const Params& params) {
  const double wanted = smaller_ignoring_nan(params.vid_speed, params.max_speed);
  return larger_ignoring_nan(wanted, 0.5);
}

double video_point_speed(const Params& params, const VideoPoint& point, double default_speed,
                         double factor) {
  double v = point.speed != 0.0 ? point.speed : default_speed;
  v *= factor;
  v = smaller_ignoring_nan(v, params.max_speed);
  return larger_ignoring_nan(v, 0.3);
}

// ---------------------------------------------------------------------------
// Path

namespace {

// Key points lower than this above home are raised to it.
constexpr double kMinKeyHeightM = 2.0;
// The spline is sampled about every 0.4 m, with at least 6 samples per
// segment so that a short segment still bends smoothly.
constexpr double kSampleSpacingM = 0.4;
constexpr std::int64_t kMinSamplesPerSegment = 6;
// A shot shorter than this is too short to time.
constexpr double kMinPathLengthM = 3.0;

// The local plane's origin: the mean of the user's key points.
void centre_path_origin(VideoPath& path, std::span<const VideoPoint> points) {
  const std::size_t count = points.size();
  std::vector<double> lats(count);
  std::vector<double> lons(count);
  for (std::size_t i = 0; i < count; ++i) {
    lats[i] = points[i].lat;
    lons[i] = points[i].lon;
  }
  path.lat0 = sum_compensated(lats) / static_cast<double>(count);
  path.lon0 = sum_compensated(lons) / static_cast<double>(count);
  path.cos_lat0 = make_local_origin(path.lat0, path.lon0).cos_lat0;
}

// Key points and POIs in the local plane; key heights capped at the height
// limit (with a note) and raised to the least height.
void place_key_points(const Params& params, std::span<const VideoPoi> pois, std::size_t user_count,
                      VideoPath& path, std::vector<std::string>& notes) {
  const LocalOrigin origin = path.origin();
  path.key_positions.clear();
  path.key_positions.reserve(path.points.size());
  for (std::size_t i = 0; i < user_count; ++i) {
    const VideoPoint& point = path.points[i];
    const GroundPoint ground = to_local(origin, point.lat, point.lon);
    double h = point.alt;
    if (h > params.max_agl) {
      notes.push_back(concat({"Waypoint height ", format_fixed(h, 0), " m exceeds max ",
                              format_figure(params.max_agl), " m - capped."}));
      h = params.max_agl;
    }
    path.key_positions.push_back({ground.x, ground.y, larger_ignoring_nan(h, kMinKeyHeightM)});
  }
  if (path.closed) path.key_positions.push_back(path.key_positions.front());

  path.poi_positions.clear();
  path.poi_positions.reserve(pois.size());
  for (const VideoPoi& poi : pois) {
    const GroundPoint ground = to_local(origin, poi.lat, poi.lon);
    path.poi_positions.push_back({ground.x, ground.y, poi.alt});
  }
}

// Notes on look modes that cannot apply: a free camera ignores them, and a
// POI look needs a POI.
void note_look_conflicts(const Params& params, const VideoPath& path, std::span<const VideoPoi> pois,
                         std::vector<std::string>& notes) {
  const bool free_camera = params.vid_cam == "free";
  if (free_camera) {
    notes.push_back(
        "Free camera: the drone flies the track, heading and gimbal stay on the sticks / gimbal "
        "wheel (set in the waypoint file) - look modes of the points are ignored.");
  }
  const bool wants_poi = std::any_of(path.points.begin(), path.points.end(), [](const VideoPoint& p) {
    return p.yaw_mode == "poi" || p.pitch_mode == "poi";
  });
  if (wants_poi && pois.empty() && !free_camera) {
    notes.push_back(
        "A waypoint looks at a POI but no POI is placed - place one (\u2316 POI) or switch the "
        "look mode.");
  }
}

// The ring of distinct key points the spline runs through, with its segments.
struct KeyRing {
  std::span<const LocalPoint> points;
  bool closed = false;
  std::size_t segment_count() const { return closed ? points.size() : points.size() - 1; }
  std::size_t next_of(std::size_t i) const { return i + 1 < points.size() ? i + 1 : 0; }
};

// The sampled path is at least as long as its chords and no sample is
// faster than the fastest key point (speed factors only slow points down),
// so this bounds the duration from below; an absurd shot is refused before
// millions of samples exist.
bool too_long_to_fly(const Params& params, const VideoPath& path, const KeyRing& ring) {
  double chords = 0.0;
  for (std::size_t i = 0; i < ring.segment_count(); ++i)
    chords += plain_distance_3d(ring.points[i], ring.points[ring.next_of(i)]);
  const double default_speed = default_video_speed(params);
  double fastest = 0.0;
  for (const VideoPoint& point : path.points)
    fastest = larger_ignoring_nan(fastest, video_point_speed(params, point, default_speed, 1.0));
  const double least_seconds = chords / fastest;
  return std::isnan(least_seconds) || least_seconds > kVideoMaxDuration * (1.0 + 1e-9);
}

// Cardinal spline tangents scaled by `tension`: along the neighbours' chord,
// per metre of the path between them; an open path's ends along their segment.
std::vector<LocalPoint> spline_tangents(const KeyRing& ring, double tension) {
  const std::span<const LocalPoint> keys = ring.points;
  const std::size_t n = keys.size();
  std::vector<LocalPoint> tangents(n);
  for (std::size_t i = 0; i < n; ++i) {
    LocalPoint from;
    LocalPoint to;
    double scale = 0.0;
    if (!ring.closed && i == 0) {
      from = keys[0];
      to = keys[1];
      scale = larger_ignoring_nan(plain_distance_3d(keys[0], keys[1]), 1e-9);
    } else if (!ring.closed && i == n - 1) {
      from = keys[n - 2];
      to = keys[n - 1];
      scale = larger_ignoring_nan(plain_distance_3d(keys[n - 2], keys[n - 1]), 1e-9);
    } else {
      const std::size_t prev = i == 0 ? n - 1 : i - 1;
      const std::size_t next = ring.next_of(i);
      from = keys[prev];
      to = keys[next];
      scale = larger_ignoring_nan(plain_distance_3d(keys[prev], keys[i]) + plain_distance_3d(keys[i], keys[next]), 1e-9);
    }
    tangents[i] = {tension * (to.x - from.x) / scale, tension * (to.y - from.y) / scale,
                   tension * (to.z - from.z) / scale};
  }
  return tangents;
}

// Samples every segment's cubic Hermite curve, then the path's last point.
void sample_spline(const KeyRing& ring, std::span<const LocalPoint> tangents, VideoPath& path) {
  const std::size_t segment_count = ring.segment_count();
  std::vector<std::int64_t> sample_counts(segment_count);
  std::size_t total = 1;
  for (std::size_t i = 0; i < segment_count; ++i) {
    const double chord = plain_distance_3d(ring.points[i], ring.points[ring.next_of(i)]);
    sample_counts[i] =
        std::max<std::int64_t>(kMinSamplesPerSegment, saturate_to_int64(std::ceil(chord / kSampleSpacingM - 1e-9)));
    total += static_cast<std::size_t>(sample_counts[i]);
  }

  path.samples.clear();
  path.samples.reserve(total);
  path.segment_start.clear();
  path.segment_start.reserve(segment_count + 1);
  for (std::size_t i = 0; i < segment_count; ++i) {
    const std::size_t next = ring.next_of(i);
    const LocalPoint& k0 = ring.points[i];
    const LocalPoint& k1 = ring.points[next];
    const LocalPoint& m0 = tangents[i];
    const LocalPoint& m1 = tangents[next];
    const double chord = plain_distance_3d(k0, k1);
    const std::int64_t samples = sample_counts[i];
    path.segment_start.push_back(path.samples.size());
    for (std::int64_t j = 0; j < samples; ++j) {
      const double s = static_cast<double>(j) / static_cast<double>(samples);
      const double s2 = s * s;
      const double s3 = s2 * s;
      const double h00 = 2 * s3 - 3 * s2 + 1;
      const double h10 = s3 - 2 * s2 + s;
      const double h01 = 3 * s2 - 2 * s3;
      const double h11 = s3 - s2;
      const double a = chord * h10;
      const double b = chord * h11;
      path.samples.push_back({h00 * k0.x + a * m0.x + h01 * k1.x + b * m1.x,
                              h00 * k0.y + a * m0.y + h01 * k1.y + b * m1.y,
                              h00 * k0.z + a * m0.z + h01 * k1.z + b * m1.z});
    }
  }
  path.samples.push_back(ring.closed ? ring.points[0] : ring.points.back());
  path.segment_start.push_back(path.samples.size() - 1);
}

// Distance along the path at each sample, and the path's length.
void measure_path(VideoPath& path) {
  path.cum_dist.clear();
  path.cum_dist.reserve(path.samples.size());
  path.cum_dist.push_back(0.0);
  for (std::size_t k = 1; k < path.samples.size(); ++k)
    path.cum_dist.push_back(path.cum_dist.back() + plain_distance_3d(path.samples[k - 1], path.samples[k]));
  path.length = path.cum_dist.back();
}

}  // namespace

std::expected<void, std::string> build_video_path(const Params& params, std::vector<VideoPoint> points,
                                                  std::span<const VideoPoi> pois,
                                                  std::vector<std::string>& notes, VideoPath& path) {
  if (points.size() < 2) return std::unexpected(std::string(kVideoTooFewPoints));

  if (comma_list_contains(params.path_rev, "track")) std::reverse(points.begin(), points.end());

  path.camera = &camera_for_params(params, notes);

  const std::size_t user_count = points.size();
  centre_path_origin(path, points);
  path.closed = params.vid_closed && user_count >= 3;
  if (path.closed) points.push_back(points.front());
  path.points = std::move(points);
  place_key_points(params, pois, user_count, path, notes);
  note_look_conflicts(params, path, pois, notes);

  const KeyRing ring{std::span<const LocalPoint>(path.key_positions.data(),
                                                 path.closed ? user_count : path.key_positions.size()),
                     path.closed};
  if (too_long_to_fly(params, path, ring)) return std::unexpected(std::string(kVideoTooLong));

  const double tension = clamp_nan_to(params.vid_tension, 0.0, 1.0, 1.0);
  sample_spline(ring, spline_tangents(ring, tension), path);
  measure_path(path);

  if (!(path.length >= kMinPathLengthM)) return std::unexpected(std::string(kVideoTooClose));
  return {};
}

std::expected<VideoPath, std::string> build_video_path(const Params& params,
                                                       std::vector<VideoPoint> points,
                                                       std::span<const VideoPoi> pois,
                                                       std::vector<std::string>& notes) {
  VideoPath path;
  auto built = build_video_path(params, std::move(points), pois, notes, path);
  if (!built) return std::unexpected(built.error());
  return path;
}

PathPoint point_at_distance(const VideoPath& path, double d) {
  return interpolate_at(path, d, last_at_or_below(path.cum_dist, d));
}

PathPoint point_at_distance(const VideoPath& path, double d, PathCursor& cursor) {
  const std::vector<double>& dist = path.cum_dist;
  std::optional<std::size_t> last;
  if (cursor.last < dist.size() && dist[cursor.last] <= d) {
    std::size_t b = cursor.last;
    while (b + 1 < dist.size() && dist[b + 1] <= d) ++b;
    last = b;
  } else {
    last = last_at_or_below(dist, d);
  }
  cursor.last = last.value_or(0);
  return interpolate_at(path, d, last);
}

// ---------------------------------------------------------------------------
// Speeds and timeline

namespace {

// Curvature and slope are measured over the samples up to this many on
// either side of a sample.
constexpr std::size_t kShapeWindowSamples = 3;
// The least sideways acceleration the user can set, m/s².
constexpr double kMinLateralAccel = 0.2;
// Below these a sample counts as straight or level: its speed has no limit
// from the turn or the climb (this speed stands for none).
constexpr double kStraightCurvature = 0.0001;  // 1/m
constexpr double kLevelSlope = 0.001;
constexpr double kNoLimitSpeed = 99.0;  // m/s
// The user's acceleration is kept within this range, m/s², and full easing
// takes this share of it away.
constexpr double kMinVideoAccel = 0.15;
constexpr double kMaxVideoAccel = 4.0;
constexpr double kEaseAccelShare = 0.6;
// Easing below this is taken as none; the smoothing radius is this many
// metres per unit of easing.
constexpr double kMinEase = 0.05;
constexpr double kEaseRadiusM = 6.0;

void set_point_speeds(const Params& params, const VideoPath& path, const SpeedFactorMap* factors,
                      VideoTimeline& timeline) {
  const std::size_t point_count = path.points.size();
  const double default_speed = default_video_speed(params);
  timeline.point_speed.resize(point_count);
  for (std::size_t i = 0; i < point_count; ++i) {
    double factor = 1.0;
    if (factors) {
      if (const auto it = factors->find(i); it != factors->end()) factor = it->second;
    }
    timeline.point_speed[i] = video_point_speed(params, path.points[i], default_speed, factor);
  }
}

// Each sample's segment, and the hovers at the key points' samples.
void mark_segments_and_holds(const VideoPath& path, VideoTimeline& timeline) {
  const std::size_t point_count = path.points.size();
  const std::size_t count = path.samples.size();
  const std::size_t segment_count = path.segment_count();
  const std::vector<std::size_t>& starts = path.segment_start;
  timeline.sample_segment.resize(count);
  for (std::size_t i = 0; i < segment_count; ++i)
    std::fill(timeline.sample_segment.begin() + static_cast<std::ptrdiff_t>(starts[i]),
              timeline.sample_segment.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]), i);
  if (count > 0 && segment_count > 0) timeline.sample_segment[count - 1] = segment_count - 1;

  timeline.hold_at.clear();
  const std::size_t hold_points = path.closed ? point_count - 1 : point_count;
  for (std::size_t i = 0; i < hold_points && i < starts.size(); ++i) {
    const double hold = path.points[i].hold;
    if (hold > 0) timeline.hold_at[starts[i]] = hold;
  }
}

// Each sample's own limit: the key points' speeds eased across the segment,
// lowered where the path turns (sideways acceleration) or climbs.
void sample_speed_limits(const Params& params, const VideoPath& path, VideoTimeline& timeline,
                         std::vector<double>& limit) {
  const std::size_t point_count = path.points.size();
  const std::size_t count = path.samples.size();
  const std::vector<double>& dist = path.cum_dist;
  const std::vector<LocalPoint>& samples = path.samples;
  const std::vector<std::size_t>& starts = path.segment_start;
  const std::vector<double>& point_speed = timeline.point_speed;
  limit.resize(count);
  const double lateral_accel = larger_ignoring_nan(params.vid_lat_acc, kMinLateralAccel);
  double recent_out[kShapeWindowSamples] = {0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t segment = timeline.sample_segment[k];
    const std::size_t from_point = segment;
    const std::size_t to_point = std::min(segment + 1, point_count - 1);
    const std::size_t segment_begin = starts[segment];
    const std::size_t segment_end = starts[segment + 1];
    const double u = clamp_or_nan((dist[k] - dist[segment_begin]) /
                                      larger_ignoring_nan(dist[segment_end] - dist[segment_begin], 1e-9),
                                  0.0, 1.0);
    const double base =
        point_speed[from_point] + u * u * (3 - 2 * u) * (point_speed[to_point] - point_speed[from_point]);

    const std::size_t before = k >= kShapeWindowSamples ? k - kShapeWindowSamples : 0;
    const std::size_t after = std::min(k + kShapeWindowSamples, count - 1);
    const double window = larger_ignoring_nan(dist[after] - dist[before], 1e-6);
    // The bearing from k to `after` is the incoming bearing of sample k + 3, so
    // each one is computed once and kept for three samples.
    const double out = bearing_deg(samples[k], samples[after]);
    double curvature = 0.0;
    if (k != 0 && k != count - 1) {
      const double in = k >= kShapeWindowSamples
                            ? recent_out[k % kShapeWindowSamples]
                            : bearing_deg(samples[before], samples[k]);
      curvature = std::fabs(turn_deg(out - in)) * kDegToRad / (0.5 * window);
    }
    recent_out[k % kShapeWindowSamples] = out;
    const double lateral = curvature > kStraightCurvature ? std::sqrt(lateral_accel / curvature) : kNoLimitSpeed;
    const double slope = std::fabs(samples[after].z - samples[before].z) / window;
    const double climb = slope > kLevelSlope ? params.vid_max_climb / slope : kNoLimitSpeed;
    limit[k] = smaller_ignoring_nan(smaller_ignoring_nan(base, lateral), climb);
  }
}

// Hovers, the start and the end are flown at speed 0.
void stop_at_holds_and_ends(const VideoTimeline& timeline, std::vector<double>& speeds) {
  for (const auto& [k, hold] : timeline.hold_at) speeds[k] = 0.0;
  if (!speeds.empty()) {
    speeds.front() = 0.0;
    speeds.back() = 0.0;
  }
}

// Speeds reachable from both neighbours with acceleration `accel`, forwards
// then backwards.
void limit_acceleration(std::span<const double> dist, double accel, std::vector<double>& speed) {
  const std::size_t count = speed.size();
  for (std::size_t k = 1; k < count; ++k)
    speed[k] = smaller_ignoring_nan(speed[k], std::sqrt(speed[k - 1] * speed[k - 1] + 2 * accel * (dist[k] - dist[k - 1])));
  for (std::size_t k = count; k-- > 1;)
    speed[k - 1] = smaller_ignoring_nan(speed[k - 1], std::sqrt(speed[k] * speed[k] + 2 * accel * (dist[k] - dist[k - 1])));
}

}  // namespace

void build_video_speeds(const Params& params, const VideoPath& path, const SpeedFactorMap* factors,
                        VideoTimeline& timeline) {
  const std::size_t count = path.samples.size();
  set_point_speeds(params, path, factors, timeline);
  mark_segments_and_holds(path, timeline);

  std::vector<double>& limit = timeline.work.first;
  sample_speed_limits(params, path, timeline, limit);
  stop_at_holds_and_ends(timeline, limit);

  const double ease = clamp_nan_to(params.vid_ease, 0.0, 1.0, 1.0);
  const double accel =
      clamp_nan_to(params.vid_accel, kMinVideoAccel, kMaxVideoAccel, kMaxVideoAccel) * (1 - kEaseAccelShare * ease);
  std::vector<double>& speed = timeline.sample_speed;
  speed.assign(limit.begin(), limit.end());
  limit_acceleration(path.cum_dist, accel, speed);

  if (params.vid_ease > kMinEase) {
    const double spacing = path.length / static_cast<double>(std::max<std::size_t>(count, 2) - 1);
    const double radius = kEaseRadiusM * params.vid_ease / larger_ignoring_nan(spacing, 0.05);
    std::vector<double>& smoothed = timeline.work.second;
    smooth_series_into(speed, radius, smoothed, timeline.work.third);
    for (std::size_t k = 0; k < count; ++k) speed[k] = smaller_ignoring_nan(limit[k], smoothed[k]);
    stop_at_holds_and_ends(timeline, speed);
  }
}

std::expected<void, std::string> build_video_timeline(const VideoPath& path, VideoTimeline& timeline) {
  const std::size_t count = path.samples.size();
  const std::vector<double>& dist = path.cum_dist;
  const std::vector<double>& speed = timeline.sample_speed;
  if (count < 2) return std::unexpected(std::string(kVideoTooClose));

  std::vector<double>& time = timeline.sample_time;
  time.resize(count);
  if (count > 0) time[0] = 0.0;
  for (std::size_t k = 1; k < count; ++k)
    time[k] = time[k - 1] + 2 * (dist[k] - dist[k - 1]) / larger_ignoring_nan(speed[k - 1] + speed[k], 0.5);

  timeline.table_time.clear();
  timeline.table_dist.clear();
  timeline.table_time.reserve(count + timeline.hold_at.size());
  timeline.table_dist.reserve(count + timeline.hold_at.size());
  double held = 0.0;
  auto next_hold = timeline.hold_at.begin();
  for (std::size_t k = 0; k < count; ++k) {
    timeline.table_time.push_back(held + time[k]);
    timeline.table_dist.push_back(dist[k]);
    if (next_hold != timeline.hold_at.end() && next_hold->first == k) {
      held += next_hold->second;
      timeline.table_time.push_back(held + time[k]);
      timeline.table_dist.push_back(dist[k]);
      ++next_hold;
    }
  }
  const double duration = timeline.table_time.empty() ? 0.0 : timeline.table_time.back();
  timeline.duration = duration;
  if (!(duration <= kVideoMaxDuration)) return std::unexpected(std::string(kVideoTooLong));

  const double step = duration <= 900.0 ? 0.1 : 0.25;
  timeline.time_step = step;
  const std::int64_t last_j = saturate_to_int64(std::floor(duration / step));
  timeline.times.clear();
  timeline.times.reserve(static_cast<std::size_t>(last_j) + 2);
  for (std::int64_t j = 0; j <= last_j; ++j)
    timeline.times.push_back(smaller_or_nan(static_cast<double>(j) * step, duration));
  if (duration > timeline.times.back()) timeline.times.push_back(duration);

  const std::vector<double>& table_time = timeline.table_time;
  const std::vector<double>& table_dist = timeline.table_dist;
  const std::size_t rows = table_time.size();
  const std::size_t samples = timeline.times.size();
  timeline.positions.resize(samples);
  timeline.distances.resize(samples);
  timeline.segments.resize(samples);
  std::size_t row = 0;  // last row with table_time <= t; times only grow
  PathCursor cursor;
  for (std::size_t j = 0; j < samples; ++j) {
    const double t = timeline.times[j];
    while (row + 1 < rows && table_time[row + 1] <= t) ++row;
    const std::size_t r = std::min(row, rows - 2);
    const double span = table_time[r + 1] - table_time[r];
    const double d = span < 1e-9 ? table_dist[r]
                                 : table_dist[r] + (table_dist[r + 1] - table_dist[r]) * (t - table_time[r]) / span;
    const PathPoint at = point_at_distance(path, d, cursor);
    timeline.positions[j] = at.point;
    timeline.distances[j] = d;
    timeline.segments[j] = timeline.sample_segment[at.step];
  }
  return {};
}

void smooth_series_into(std::span<const double> values, double radius, std::vector<double>& out,
                        std::vector<double>& scratch) {
  if (values.data() != out.data() || values.size() != out.size()) out.assign(values.begin(), values.end());
  const std::size_t count = out.size();
  if (count < 3 || radius < 0.6) return;
  std::int64_t width = 1;
  if (!std::isnan(radius)) {
    width = saturate_to_int64(smaller_or_nan(2 * radius + 1, 1000001.0));
    if (width % 2 == 0) ++width;
  }
  if (width <= 1) return;
  const std::int64_t half = (width - 1) / 2;
  const std::int64_t last = static_cast<std::int64_t>(count) - 1;

  // Prefix sums of the deviations from the first value: a constant list
  // stays exactly constant and large unwrapped headings lose no digits. The
  // copies in front of the list deviate by 0, those behind it by last_dev.
  std::vector<double>& prefix = scratch;
  prefix.resize(count + 1);
  for (int pass = 0; pass < 3; ++pass) {
    const double reference = out[0];
    prefix[0] = 0.0;
    for (std::size_t k = 0; k < count; ++k) prefix[k + 1] = prefix[k] + (out[k] - reference);
    const double last_dev = out[count - 1] - reference;
    for (std::int64_t k = 0; k <= last; ++k) {
      const std::int64_t lo = k - half;
      const std::int64_t hi = k + half;
      const std::int64_t lo_in = std::max<std::int64_t>(lo, 0);
      const std::int64_t hi_in = std::min<std::int64_t>(hi, last);
      double sum = 0.0;
      if (lo_in <= hi_in) sum = prefix[static_cast<std::size_t>(hi_in) + 1] - prefix[static_cast<std::size_t>(lo_in)];
      if (hi > last) sum += static_cast<double>(hi - last) * last_dev;
      out[static_cast<std::size_t>(k)] = reference + sum / static_cast<double>(width);
    }
  }
}

std::vector<double> smooth_series(std::span<const double> values, double radius) {
  std::vector<double> out;
  std::vector<double> scratch;
  smooth_series_into(values, radius, out, scratch);
  return out;
}

