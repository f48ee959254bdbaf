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

std::expected<void, std::string> build_video_path(const Params& params, std::vector<VideoPoint> points,
                                                  std::span<const VideoPoi> pois,
                                                  std::vector<std::string>& notes, VideoPath& path) {
  if (points.size() < 2) return std::unexpected(std::string(kVideoTooFewPoints));

  if (comma_list_contains(params.path_rev, "track")) std::reverse(points.begin(), points.end());

  path.camera = &camera_for_params(params, notes);

  const std::size_t user_count = points.size();
  {
    std::vector<double> lats(user_count);
    std::vector<double> lons(user_count);
    for (std::size_t i = 0; i < user_count; ++i) {
      lats[i] = points[i].lat;
      lons[i] = points[i].lon;
    }
    path.lat0 = sum_compensated(lats) / static_cast<double>(user_count);
    path.lon0 = sum_compensated(lons) / static_cast<double>(user_count);
    path.cos_lat0 = make_local_origin(path.lat0, path.lon0).cos_lat0;
  }
  const LocalOrigin origin = path.origin();

  path.closed = params.vid_closed && user_count >= 3;
  if (path.closed) points.push_back(points.front());
  path.points = std::move(points);

  path.key_positions.clear();
  path.key_positions.reserve(path.points.size());
  for (std::size_t i = 0; i < user_count; ++i) {
    const VideoPoint& point = path.points[i];
    const GroundPoint ground = to_local(origin, point.lat, point.lon);
    double h = point.alt;
    if (h > params.max_agl) {
      notes.push_back(concat({"Waypoint height ", format_fixed(h, 0), " m exceeds max ",
                              format_fixed(params.max_agl, 0), " m - capped."}));
      h = params.max_agl;
    }
    path.key_positions.push_back({ground.x, ground.y, larger_ignoring_nan(h, 2.0)});
  }
  if (path.closed) path.key_positions.push_back(path.key_positions.front());

  path.poi_positions.clear();
  path.poi_positions.reserve(pois.size());
  for (const VideoPoi& poi : pois) {
    const GroundPoint ground = to_local(origin, poi.lat, poi.lon);
    path.poi_positions.push_back({ground.x, ground.y, poi.alt});
  }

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

  // The ring of distinct key points the spline runs through.
  const std::span<const LocalPoint> ring(path.key_positions.data(),
                                         path.closed ? user_count : path.key_positions.size());
  const std::size_t n = ring.size();
  const std::size_t segment_count = path.closed ? n : n - 1;
  const auto next_of = [&](std::size_t i) { return i + 1 < n ? i + 1 : 0; };

  // The sampled path is at least as long as its chords and no sample is
  // faster than the fastest key point (speed factors only slow points down),
  // so this bounds the duration from below; an absurd shot is refused before
  // millions of samples exist.
  {
    double chords = 0.0;
    for (std::size_t i = 0; i < segment_count; ++i) chords += plain_distance_3d(ring[i], ring[next_of(i)]);
    const double default_speed = default_video_speed(params);
    double fastest = 0.0;
    for (const VideoPoint& point : path.points)
      fastest = larger_ignoring_nan(fastest, video_point_speed(params, point, default_speed, 1.0));
    const double least_seconds = chords / fastest;
    if (std::isnan(least_seconds) || least_seconds > kVideoMaxDuration * (1.0 + 1e-9))
      return std::unexpected(std::string(kVideoTooLong));
  }

  const double tension = clamp_nan_to(params.vid_tension, 0.0, 1.0, 1.0);
  std::vector<LocalPoint> tangents(n);
  for (std::size_t i = 0; i < n; ++i) {
    LocalPoint from;
    LocalPoint to;
    double scale = 0.0;
    if (!path.closed && i == 0) {
      from = ring[0];
      to = ring[1];
      scale = larger_ignoring_nan(plain_distance_3d(ring[0], ring[1]), 1e-9);
    } else if (!path.closed && i == n - 1) {
      from = ring[n - 2];
      to = ring[n - 1];
      scale = larger_ignoring_nan(plain_distance_3d(ring[n - 2], ring[n - 1]), 1e-9);
    } else {
      const std::size_t prev = i == 0 ? n - 1 : i - 1;
      const std::size_t next = next_of(i);
      from = ring[prev];
      to = ring[next];
      scale = larger_ignoring_nan(plain_distance_3d(ring[prev], ring[i]) + plain_distance_3d(ring[i], ring[next]), 1e-9);
    }
    tangents[i] = {tension * (to.x - from.x) / scale, tension * (to.y - from.y) / scale,
                   tension * (to.z - from.z) / scale};
  }

  std::vector<std::int64_t> counts(segment_count);
  std::size_t total = 1;
  for (std::size_t i = 0; i < segment_count; ++i) {
    const double chord = plain_distance_3d(ring[i], ring[next_of(i)]);
    counts[i] = std::max<std::int64_t>(6, saturate_to_int64(std::ceil(chord / 0.4 - 1e-9)));
    total += static_cast<std::size_t>(counts[i]);
  }

  path.samples.clear();
  path.samples.reserve(total);
  path.segment_start.clear();
  path.segment_start.reserve(segment_count + 1);
  for (std::size_t i = 0; i < segment_count; ++i) {
    const std::size_t next = next_of(i);
    const LocalPoint& k0 = ring[i];
    const LocalPoint& k1 = ring[next];
    const LocalPoint& m0 = tangents[i];
    const LocalPoint& m1 = tangents[next];
    const double chord = plain_distance_3d(k0, k1);
    const std::int64_t m = counts[i];
    path.segment_start.push_back(path.samples.size());
    for (std::int64_t j = 0; j < m; ++j) {
      const double s = static_cast<double>(j) / static_cast<double>(m);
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
  path.samples.push_back(path.closed ? ring[0] : ring[n - 1]);
  path.segment_start.push_back(path.samples.size() - 1);

  path.cum_dist.clear();
  path.cum_dist.reserve(path.samples.size());
  path.cum_dist.push_back(0.0);
  for (std::size_t k = 1; k < path.samples.size(); ++k)
    path.cum_dist.push_back(path.cum_dist.back() + plain_distance_3d(path.samples[k - 1], path.samples[k]));
  path.length = path.cum_dist.back();

  if (!(path.length >= 3.0)) return std::unexpected(std::string(kVideoTooClose));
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

void build_video_speeds(const Params& params, const VideoPath& path, const SpeedFactorMap* factors,
                        VideoTimeline& timeline) {
  const std::size_t n = path.points.size();
  const std::size_t count = path.samples.size();
  const std::size_t segment_count = path.segment_count();
  const std::vector<double>& dist = path.cum_dist;
  const std::vector<LocalPoint>& samples = path.samples;
  const std::vector<std::size_t>& starts = path.segment_start;

  const double default_speed = default_video_speed(params);
  timeline.point_speed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double factor = 1.0;
    if (factors) {
      if (const auto it = factors->find(i); it != factors->end()) factor = it->second;
    }
    timeline.point_speed[i] = video_point_speed(params, path.points[i], default_speed, factor);
  }
  const std::vector<double>& point_speed = timeline.point_speed;

  timeline.sample_segment.resize(count);
  for (std::size_t i = 0; i < segment_count; ++i)
    std::fill(timeline.sample_segment.begin() + static_cast<std::ptrdiff_t>(starts[i]),
              timeline.sample_segment.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]), i);
  if (count > 0 && segment_count > 0) timeline.sample_segment[count - 1] = segment_count - 1;

  timeline.hold_at.clear();
  const std::size_t hold_points = path.closed ? n - 1 : n;
  for (std::size_t i = 0; i < hold_points && i < starts.size(); ++i) {
    const double hold = path.points[i].hold;
    if (hold > 0) timeline.hold_at[starts[i]] = hold;
  }

  // v: each sample's own limit.
  std::vector<double>& limit = timeline.work.first;
  limit.resize(count);
  const double lateral_accel = larger_ignoring_nan(params.vid_lat_acc, 0.2);
  double recent_out[3] = {0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = timeline.sample_segment[k];
    const std::size_t a = i;
    const std::size_t b = std::min(i + 1, n - 1);
    const std::size_t s = starts[i];
    const std::size_t e = starts[i + 1];
    const double u = clamp_or_nan((dist[k] - dist[s]) / larger_ignoring_nan(dist[e] - dist[s], 1e-9), 0.0, 1.0);
    const double base = point_speed[a] + u * u * (3 - 2 * u) * (point_speed[b] - point_speed[a]);

    const std::size_t p = k >= 3 ? k - 3 : 0;
    const std::size_t q = std::min(k + 3, count - 1);
    const double w = larger_ignoring_nan(dist[q] - dist[p], 1e-6);
    // The bearing from k to q is the incoming bearing of sample k + 3, so
    // each one is computed once and kept for three samples.
    const double out = bearing_deg(samples[k], samples[q]);
    double curvature = 0.0;
    if (k != 0 && k != count - 1) {
      const double in = k >= 3 ? recent_out[k % 3]
                               : bearing_deg(samples[p], samples[k]);
      curvature = std::fabs(turn_deg(out - in)) * kDegToRad / (0.5 * w);
    }
    recent_out[k % 3] = out;
    const double lateral = curvature > 0.0001 ? std::sqrt(lateral_accel / curvature) : 99.0;
    const double slope = std::fabs(samples[q].z - samples[p].z) / w;
    const double climb = slope > 0.001 ? params.vid_max_climb / slope : 99.0;
    limit[k] = smaller_ignoring_nan(smaller_ignoring_nan(base, lateral), climb);
  }
  const auto apply_stops = [&](std::vector<double>& v) {
    for (const auto& [k, hold] : timeline.hold_at) v[k] = 0.0;
    if (count > 0) {
      v.front() = 0.0;
      v.back() = 0.0;
    }
  };
  apply_stops(limit);

  const double ease = clamp_nan_to(params.vid_ease, 0.0, 1.0, 1.0);
  const double accel = clamp_nan_to(params.vid_accel, 0.15, 4.0, 4.0) * (1 - 0.6 * ease);
  std::vector<double>& speed = timeline.sample_speed;
  speed.assign(limit.begin(), limit.end());
  for (std::size_t k = 1; k < count; ++k)
    speed[k] = smaller_ignoring_nan(speed[k], std::sqrt(speed[k - 1] * speed[k - 1] + 2 * accel * (dist[k] - dist[k - 1])));
  for (std::size_t k = count; k-- > 1;)
    speed[k - 1] = smaller_ignoring_nan(speed[k - 1], std::sqrt(speed[k] * speed[k] + 2 * accel * (dist[k] - dist[k - 1])));

  if (params.vid_ease > 0.05) {
    const double spacing = path.length / static_cast<double>(std::max<std::size_t>(count, 2) - 1);
    const double radius = 6 * params.vid_ease / larger_ignoring_nan(spacing, 0.05);
    std::vector<double>& smoothed = timeline.work.second;
    smooth_series_into(speed, radius, smoothed, timeline.work.third);
    for (std::size_t k = 0; k < count; ++k) speed[k] = smaller_ignoring_nan(limit[k], smoothed[k]);
    apply_stops(speed);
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

