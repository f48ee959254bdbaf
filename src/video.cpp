#include "video.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "util.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers

// Turn angle into [-180, 180): at exactly half a turn the result is -180,
// which wrap180's (-180, 180] would flip.
double wrap_turn(double delta) {
  double r = std::fmod(delta + 180.0, 360.0);
  if (r < 0) r += 360.0;
  return r - 180.0;
}

double distance_3d(const LocalPoint& a, const LocalPoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double horizontal_distance(double ax, double ay, double bx, double by) {
  return std::hypot(bx - ax, by - ay);
}

// Degrees clockwise from north.
double bearing_deg(double ax, double ay, double bx, double by) {
  return std::atan2(bx - ax, by - ay) * kRadToDeg;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::string not_finite_message(std::string_view what, std::size_t number, std::string_view field) {
  return concat({what, " ", std::to_string(number), " has a ", field,
                 " that is not a finite number - enter a number or place the point again."});
}

std::string missing_key_message(std::string_view what, std::size_t number, std::string_view field) {
  return concat({what, " ", std::to_string(number), " has no ", field, " - place the point again."});
}

JsonItems parse_list_text(const std::string& text) {
  auto parsed = parse_json(text.empty() ? std::string_view("[]") : std::string_view(text));
  if (!parsed || !parsed->is_list()) return {};
  return std::move(parsed->items);
}

// Reads one required or optional coordinate-like number; refuses NaN and
// infinities, which would poison every later stage.
std::expected<double, std::string> read_finite(const JsonValue& value, std::string_view what,
                                               std::size_t number, std::string_view field) {
  auto converted = coerce_float(value);
  if (!converted) return std::unexpected(converted.error());
  if (!std::isfinite(*converted)) return std::unexpected(not_finite_message(what, number, field));
  return *converted;
}

std::expected<VideoPoint, std::string> read_one_point(const JsonValue& item, std::size_t number) {
  constexpr std::string_view kWhat = "Video waypoint";
  VideoPoint point;
  const JsonValue* lat = item.is_object() ? item.find("lat") : nullptr;
  if (!lat) return std::unexpected(missing_key_message(kWhat, number, "latitude"));
  auto value = read_finite(*lat, kWhat, number, "latitude");
  if (!value) return std::unexpected(value.error());
  point.lat = *value;

  const JsonValue* lon = item.find("lon");
  if (!lon) return std::unexpected(missing_key_message(kWhat, number, "longitude"));
  value = read_finite(*lon, kWhat, number, "longitude");
  if (!value) return std::unexpected(value.error());
  point.lon = *value;

  if (const JsonValue* alt = item.find("alt")) {
    value = read_finite(*alt, kWhat, number, "height");
    if (!value) return std::unexpected(value.error());
    point.alt = *value;
  }

  value = json_truthy_number(item, "speed");
  if (!value) return std::unexpected(value.error());
  if (!std::isfinite(*value)) return std::unexpected(not_finite_message(kWhat, number, "speed"));
  point.speed = *value;

  point.yaw_mode = json_string_or(item, "yaw_mode", "path");
  if (const JsonValue* yaw = item.find("yaw")) {
    value = read_finite(*yaw, kWhat, number, "heading");
    if (!value) return std::unexpected(value.error());
    point.yaw = *value;
  }

  point.pitch_mode = json_string_or(item, "pitch_mode", "angle");
  if (const JsonValue* pitch = item.find("pitch")) {
    value = read_finite(*pitch, kWhat, number, "gimbal pitch");
    if (!value) return std::unexpected(value.error());
    point.pitch = *value;
  }

  if (const JsonValue* poi = item.find("poi")) {
    value = coerce_float(*poi);
    if (!value) return std::unexpected(value.error());
    point.poi = saturate_to_int64(*value);
  }

  value = json_truthy_number(item, "hold");
  if (!value) return std::unexpected(value.error());
  point.hold = *value;
  return point;
}

std::expected<VideoPoi, std::string> read_one_poi(const JsonValue& item, std::size_t number) {
  constexpr std::string_view kWhat = "POI";
  VideoPoi poi;
  const JsonValue* lat = item.is_object() ? item.find("lat") : nullptr;
  if (!lat) return std::unexpected(missing_key_message(kWhat, number, "latitude"));
  auto value = read_finite(*lat, kWhat, number, "latitude");
  if (!value) return std::unexpected(value.error());
  poi.lat = *value;
  const JsonValue* lon = item.find("lon");
  if (!lon) return std::unexpected(missing_key_message(kWhat, number, "longitude"));
  value = read_finite(*lon, kWhat, number, "longitude");
  if (!value) return std::unexpected(value.error());
  poi.lon = *value;
  if (const JsonValue* alt = item.find("alt")) {
    value = read_finite(*alt, kWhat, number, "height");
    if (!value) return std::unexpected(value.error());
    poi.alt = *value;
  }
  return poi;
}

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
// Input

std::expected<double, std::string> json_truthy_number(const JsonValue& value, std::string_view key) {
  const JsonValue* entry = value.is_object() ? value.find(key) : nullptr;
  if (!entry) return 0.0;
  switch (entry->kind) {
    case JsonKind::Null:
      return 0.0;
    case JsonKind::Flag:
      if (!entry->flag) return 0.0;
      break;
    case JsonKind::Number:
      if (entry->number == 0.0) return 0.0;
      break;
    case JsonKind::Text:
      if (entry->text.empty()) return 0.0;
      break;
    case JsonKind::List:
      if (entry->items.empty()) return 0.0;
      break;
    case JsonKind::Object:
      if (entry->entries.empty()) return 0.0;
      break;
  }
  return coerce_float(*entry);
}

std::string json_string_or(const JsonValue& value, std::string_view key, std::string_view fallback) {
  const JsonValue* entry = value.is_object() ? value.find(key) : nullptr;
  if (!entry) return std::string(fallback);
  if (entry->is_text()) return entry->text;
  return {};
}

std::expected<std::vector<VideoPoint>, std::string> read_video_points(const Params& params) {
  const JsonItems items = parse_list_text(params.vpts);
  std::vector<VideoPoint> points;
  points.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto point = read_one_point(items[i], i + 1);
    if (!point) return std::unexpected(point.error());
    points.push_back(std::move(*point));
  }
  return points;
}

std::expected<std::vector<VideoPoi>, std::string> read_video_pois(const Params& params) {
  const JsonItems items = parse_list_text(params.vpois);
  std::vector<VideoPoi> pois;
  pois.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto poi = read_one_poi(items[i], i + 1);
    if (!poi) return std::unexpected(poi.error());
    pois.push_back(*poi);
  }
  return pois;
}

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
    for (std::size_t i = 0; i < segment_count; ++i) chords += distance_3d(ring[i], ring[next_of(i)]);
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
      scale = larger_ignoring_nan(distance_3d(ring[0], ring[1]), 1e-9);
    } else if (!path.closed && i == n - 1) {
      from = ring[n - 2];
      to = ring[n - 1];
      scale = larger_ignoring_nan(distance_3d(ring[n - 2], ring[n - 1]), 1e-9);
    } else {
      const std::size_t prev = i == 0 ? n - 1 : i - 1;
      const std::size_t next = next_of(i);
      from = ring[prev];
      to = ring[next];
      scale = larger_ignoring_nan(distance_3d(ring[prev], ring[i]) + distance_3d(ring[i], ring[next]), 1e-9);
    }
    tangents[i] = {tension * (to.x - from.x) / scale, tension * (to.y - from.y) / scale,
                   tension * (to.z - from.z) / scale};
  }

  std::vector<std::int64_t> counts(segment_count);
  std::size_t total = 1;
  for (std::size_t i = 0; i < segment_count; ++i) {
    const double chord = distance_3d(ring[i], ring[next_of(i)]);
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
    const double chord = distance_3d(k0, k1);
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
    path.cum_dist.push_back(path.cum_dist.back() + distance_3d(path.samples[k - 1], path.samples[k]));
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
    const double out = bearing_deg(samples[k].x, samples[k].y, samples[q].x, samples[q].y);
    double curvature = 0.0;
    if (k != 0 && k != count - 1) {
      const double in = k >= 3 ? recent_out[k % 3]
                               : bearing_deg(samples[p].x, samples[p].y, samples[k].x, samples[k].y);
      curvature = std::fabs(wrap_turn(out - in)) * kDegToRad / (0.5 * w);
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

// ---------------------------------------------------------------------------
// Look

int video_turn_sign(const VideoPath& path) {
  const std::vector<LocalPoint>& s = path.samples;
  if (s.size() < 3) return 1;
  double total = 0.0;
  double first = bearing_deg(s[0].x, s[0].y, s[1].x, s[1].y);
  for (std::size_t k = 2; k < s.size(); ++k) {
    const double second = bearing_deg(s[k - 1].x, s[k - 1].y, s[k].x, s[k].y);
    total += wrap_turn(second - first);
    first = second;
  }
  return total >= 0 ? 1 : -1;
}

namespace {

const LocalPoint* point_poi(const VideoPath& path, const VideoPoint& point) {
  const auto count = static_cast<std::int64_t>(path.poi_positions.size());
  if (count == 0) return nullptr;
  std::int64_t p = std::min(point.poi, count - 1);
  if (p < 0) p = std::max<std::int64_t>(p + count, 0);
  return &path.poi_positions[static_cast<std::size_t>(p)];
}

double path_heading(const VideoPath& path, VideoLookState& state, double s) {
  const double length = path.length;
  LocalPoint a = point_at_distance(path, larger_ignoring_nan(s, 0.0), state.at).point;
  LocalPoint b = point_at_distance(path, smaller_ignoring_nan(s + 3, length), state.ahead).point;
  if (horizontal_distance(a.x, a.y, b.x, b.y) < 0.05) {
    a = point_at_distance(path, larger_ignoring_nan(s - 3, 0.0), state.behind).point;
    b = point_at_distance(path, smaller_ignoring_nan(s + 0.1, length), state.nudge).point;
  }
  return bearing_deg(a.x, a.y, b.x, b.y);
}

}  // namespace

double video_heading(const VideoPath& path, VideoLookState& state, std::size_t i, double x, double y,
                     double s) {
  const VideoPoint& point = path.points[std::min(i, path.points.size() - 1)];
  if (state.free_camera) return path_heading(path, state, s);
  const std::string& mode = point.yaw_mode;
  if (mode == "angle") return point.yaw;
  if (mode == "poi") {
    if (const LocalPoint* poi = point_poi(path, point)) return bearing_deg(x, y, poi->x, poi->y);
    return path_heading(path, state, s);
  }
  if (mode == "in" || mode == "out") {
    const LocalPoint a = point_at_distance(path, larger_ignoring_nan(s - 1.5, 0.0), state.side_back).point;
    const LocalPoint b = point_at_distance(path, smaller_ignoring_nan(s + 1.5, path.length), state.side_ahead).point;
    const double along = bearing_deg(a.x, a.y, b.x, b.y);
    const bool right = (mode == "in") == (state.turn_sign > 0);
    return right ? along + 90 : along - 90;
  }
  return path_heading(path, state, s);
}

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
      const double across = horizontal_distance(position.x, position.y, poi->x, poi->y);
      return -std::atan2(position.z - poi->z, larger_ignoring_nan(0.5, across)) * kRadToDeg;
    }
  }
  return point.pitch;
}

RateLimited limit_angle_rate(std::span<const double> values, double time_step, double max_rate) {
  RateLimited result;
  result.values.assign(values.begin(), values.end());
  const std::size_t n = values.size();
  // A limit of 0 or less (or not a number) switches the limit off.
  if (n < 2 || !(max_rate > 0)) return result;
  double largest = 0.0;
  for (std::size_t k = 1; k < n; ++k) largest = larger_ignoring_nan(largest, std::fabs(values[k] - values[k - 1]));
  result.peak = largest / time_step;
  const double bound = max_rate * time_step;
  std::vector<double>& y = result.values;
  for (std::size_t k = 1; k < n; ++k) y[k] = y[k - 1] + clamp_or_nan(y[k] - y[k - 1], -bound, bound);
  if (std::fabs(values[n - 1] - y[n - 1]) <= bound) y[n - 1] = values[n - 1];
  for (std::size_t k = n - 1; k-- > 0;) y[k] = y[k + 1] + clamp_or_nan(y[k] - y[k + 1], -bound, bound);
  return result;
}

void build_video_look(const Params& params, const VideoPath& path, const VideoTimeline& timeline,
                      std::vector<std::string>& notes, VideoLook& look) {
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
    const std::size_t i = timeline.segments[j];
    const LocalPoint& at = timeline.positions[j];
    const double d = timeline.distances[j];
    const std::size_t s = starts[i];
    const std::size_t e = starts[i + 1];
    const double u = clamp_or_nan((d - dist[s]) / larger_ignoring_nan(dist[e] - dist[s], 1e-9), 0.0, 1.0);
    const double blend = u * u * (3 - 2 * u);
    const double h0 = video_heading(path, state, i, at.x, at.y, d);
    const double h1 = video_heading(path, state, i + 1, at.x, at.y, d);
    look.yaw_raw[j] = h0 + wrap_turn(h1 - h0) * blend;
    const double p0 = video_pitch(path, state, i, at, d);
    const double p1 = video_pitch(path, state, i + 1, at, d);
    look.pitch_raw[j] = p0 + blend * (p1 - p0);
  }

  std::vector<double>& unwrapped = look.work.first;
  unwrapped.resize(count);
  double offset = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    if (j > 0) {
      const double step = look.yaw_raw[j] - look.yaw_raw[j - 1];
      if (step > 180) offset -= 360;
      else if (step < -180) offset += 360;
    }
    unwrapped[j] = look.yaw_raw[j] + offset;
  }

  const double step = timeline.time_step;
  const double yaw_radius = (4 * clamp_nan_to(params.vid_yaw_smooth, 0.0, 1.0, 1.0) + 0.25) / step;
  const double pitch_radius = (4 * clamp_nan_to(params.vid_pitch_smooth, 0.0, 1.0, 1.0) + 0.25) / step;
  smooth_series_into(unwrapped, yaw_radius, look.yaw_smooth, look.work.second);
  smooth_series_into(look.pitch_raw, pitch_radius, look.pitch_smooth, look.work.second);

  RateLimited yaw_limited = limit_angle_rate(look.yaw_smooth, step, params.vid_max_yaw_rate);
  RateLimited pitch_limited = limit_angle_rate(look.pitch_smooth, step, params.vid_max_pitch_rate);
  look.yaw_limited = std::move(yaw_limited.values);
  look.yaw_peak = yaw_limited.peak;
  look.pitch_limited = std::move(pitch_limited.values);
  look.pitch_peak = pitch_limited.peak;

  const auto rates = [&](const std::vector<double>& series, std::vector<double>& out) {
    out.resize(count);
    for (std::size_t j = 0; j + 1 < count; ++j) out[j] = std::fabs(series[j + 1] - series[j]) / step;
    if (count > 0) out[count - 1] = 0.0;
  };
  rates(look.yaw_smooth, look.yaw_rate);
  rates(look.pitch_smooth, look.pitch_rate);

  const DroneSpec& drone = find_drone(params.drone);
  look.yaw.resize(count);
  look.pitch.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    double heading = std::fmod(look.yaw_limited[j], 360.0);
    if (heading < 0) heading += 360.0;
    // A tiny negative remainder rounds up to 360 when shifted.
    if (heading >= 360.0) heading = 0.0;
    look.yaw[j] = heading;
    look.pitch[j] = clamp_or_nan(look.pitch_limited[j], drone.pitch_min, drone.pitch_max);
  }

  // A limit of 0 or less is off: nothing was limited, so nothing to report.
  if (params.vid_max_yaw_rate > 0 && look.yaw_peak > 1.05 * params.vid_max_yaw_rate) {
    notes.push_back(add_fix_marker(
        concat({"Camera yaw would reach ", format_fixed(look.yaw_peak, 0), "\u00b0/s - limited to ",
                format_fixed(params.vid_max_yaw_rate, 0),
                "\u00b0/s, so the shot lags behind the target at fast turns. Slow the flight, add "
                "waypoints or raise the limit."}),
        "yaw"));
  }
  for (std::size_t j = 0; j < count; ++j) {
    if (std::fabs(look.pitch_limited[j] - look.pitch[j]) > 1.0) {
      notes.push_back(concat({"Gimbal pitch would leave its range (", format_fixed(drone.pitch_min, 0),
                              "\u00b0 \u2026 +", format_fixed(drone.pitch_max, 0), "\u00b0, ", drone.name,
                              ") - clamped. Raise the aircraft or move the POI."}));
      break;
    }
  }
  if (params.vid_max_pitch_rate > 0 && look.pitch_peak > 1.05 * params.vid_max_pitch_rate) {
    notes.push_back(add_fix_marker(concat({"Gimbal tilt would need ", format_fixed(look.pitch_peak, 0),
                                           "\u00b0/s - limited to ", format_fixed(params.vid_max_pitch_rate, 0),
                                           "\u00b0/s."}),
                                   "tilt"));
  }
}

// ---------------------------------------------------------------------------
// Keyframes and missions

namespace {

std::vector<HoldWindow> build_hold_windows(const VideoTimeline& timeline) {
  std::vector<HoldWindow> windows;
  std::vector<double> earlier;
  for (const auto& [k, hold] : timeline.hold_at) {
    const double before = sum_compensated(earlier);
    const double start = round_to_decimals(timeline.sample_time[k] + before, 3);
    const auto same = std::find_if(windows.begin(), windows.end(),
                                   [&](const HoldWindow& w) { return w.start == start; });
    if (same != windows.end()) same->seconds = hold;
    else windows.push_back({start, hold});
    earlier.push_back(hold);
  }
  return windows;
}

bool is_window_start(std::span<const HoldWindow> windows, double t) {
  return std::any_of(windows.begin(), windows.end(), [&](const HoldWindow& w) { return w.start == t; });
}

std::vector<double> pick_key_times(double interval_param, double duration,
                                   std::span<const HoldWindow> windows) {
  const double interval = larger_ignoring_nan(interval_param, 0.5);
  const double end_time = round_to_decimals(duration, 3);

  std::vector<double> candidates;
  candidates.push_back(round_to_decimals(0.0, 3));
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
    if ((window_start || t == end_time) && accepted.size() > 1 && !last_is_window) {
      accepted.back() = t;
      last_is_window = window_start;
    }
  }
  return accepted;
}

}  // namespace

std::expected<VideoKeyframes, std::string> build_video_keyframes(const Params& params,
                                                                 const VideoPath& path,
                                                                 const VideoTimeline& timeline,
                                                                 const VideoLook& look,
                                                                 std::vector<std::string>& notes) {
  VideoKeyframes keyframes;
  keyframes.hold_windows = build_hold_windows(timeline);
  const double duration = timeline.duration;
  keyframes.key_times = pick_key_times(params.vid_key_dt, duration, keyframes.hold_windows);
  if (keyframes.key_times.size() < 2) return std::unexpected(std::string(kVideoTooShort));

  // A hover the user set must not vanish without a word.
  for (const HoldWindow& w : keyframes.hold_windows) {
    if (std::find(keyframes.key_times.begin(), keyframes.key_times.end(), w.start) != keyframes.key_times.end())
      continue;
    notes.push_back(concat({"The ", format_fixed(w.seconds, 1), " s hover at ", format_fixed(w.start, 2),
                            " s was dropped - it starts within 0.35 s of the keyframe before it. Move "
                            "that waypoint further along the path."}));
  }

  const std::size_t samples = timeline.times.size();
  const LocalOrigin origin = path.origin();
  keyframes.waypoints.reserve(keyframes.key_times.size());
  for (const double t : keyframes.key_times) {
    std::size_t j = samples - 1;
    if (t < duration - 1e-6) {
      const double index = clamp_or_nan(round_half_even(t / timeline.time_step), 0.0,
                                        static_cast<double>(samples - 1));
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
    for (const HoldWindow& w : keyframes.hold_windows)
      if (w.start == t) wp.hold = w.seconds;
    wp.turn_damping = 0.0;
    wp.keyframe = true;
    keyframes.waypoints.push_back(std::move(wp));
  }

  std::vector<Waypoint>& wps = keyframes.waypoints;
  const std::size_t count = wps.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const double d = distance_3d({wps[i].x, wps[i].y, wps[i].z}, {wps[i + 1].x, wps[i + 1].y, wps[i + 1].z});
    const double flying = wps[i + 1].time - wps[i].time - wps[i].hold;
    const double v = smaller_ignoring_nan(d / larger_ignoring_nan(flying, 0.3), params.max_speed);
    wps[i].speed = larger_ignoring_nan(v, 0.5);
  }
  wps[count - 1].speed = wps[count - 2].speed;

  keyframes.stop_indices = stop_waypoint_indices(wps, 0, count);
  keyframes.slow_segments = count_slow_segments(wps, keyframes.stop_indices, 0, count - 1);

  for (std::size_t i = 0; i < count; ++i) {
    Waypoint& wp = wps[i];
    wp.speed = larger_ignoring_nan(*wp.speed, 1.0);
    const bool stops = i == 0 || i + 1 == count || wp.hold != 0;
    wp.turn_mode = stops ? TurnMode::ToPointAndStopWithContinuityCurvature
                         : TurnMode::ToPointAndPassWithContinuityCurvature;
  }

  if (count > 200) {
    notes.push_back(concat({std::to_string(count),
                            " keyframes - DJI Fly may be slow with so many waypoints; raise the keyframe "
                            "interval."}));
  }
  return keyframes;
}

std::vector<Mission> split_video_missions(const Params& params, std::span<const Waypoint> waypoints,
                                          double duration, std::vector<std::string>& notes) {
  std::vector<Mission> missions;
  if (waypoints.empty()) return missions;
  const std::int64_t cap = std::clamp<std::int64_t>(params.max_waypoints, 2, 99);
  const double budget = params.battery_minutes * 60 - 45;

  std::vector<Waypoint> current;
  current.push_back(clone_waypoint(waypoints[0]));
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
    const bool over_budget = waypoints[k].time - current.front().time > budget;
    if (current.size() >= 2 && (full || over_budget)) {
      close_current();
      current.push_back(clone_waypoint(missions.back().waypoints.back()));
    }
    current.push_back(clone_waypoint(waypoints[k]));
  }
  close_current();

  for (Mission& mission : missions) {
    double distance = 0.0;
    for (std::size_t i = 0; i < mission.waypoints.size(); ++i) {
      Waypoint& wp = mission.waypoints[i];
      wp.first_of_line = i == 0;
      if (i > 0) {
        const Waypoint& prev = mission.waypoints[i - 1];
        distance += distance_3d({prev.x, prev.y, prev.z}, {wp.x, wp.y, wp.z});
      }
    }
    mission.distance_m = distance;
    mission.time_s = 20 + (mission.waypoints.back().time - mission.waypoints.front().time);
  }

  if (missions.size() >= 2) {
    notes.push_back(concat({"The shot is ", format_fixed(duration / 60, 1), " min long - split into ",
                            std::to_string(missions.size()),
                            " missions (new battery each); every mission starts where the previous one "
                            "ended, so fly them in order."}));
  }
  return missions;
}

std::vector<std::size_t> stop_waypoint_indices(std::span<const Waypoint> waypoints, std::size_t begin,
                                               std::size_t end) {
  std::vector<std::size_t> stops;
  const std::size_t count = waypoints.size();
  end = std::min(end, count);
  for (std::size_t i = begin; i < end; ++i)
    if (i == 0 || i + 1 == count || waypoints[i].hold != 0) stops.push_back(i);
  return stops;
}

std::size_t count_slow_segments(std::span<const Waypoint> waypoints, std::span<const std::size_t> stops,
                                std::size_t begin, std::size_t end) {
  const auto is_stop = [&](std::size_t i) { return std::binary_search(stops.begin(), stops.end(), i); };
  std::size_t slow = 0;
  end = std::min(end, waypoints.size() >= 1 ? waypoints.size() - 1 : 0);
  for (std::size_t i = begin; i < end; ++i) {
    if (is_stop(i) || is_stop(i + 1)) continue;
    const std::optional<double>& speed = waypoints[i].speed;
    if (!speed || *speed < 1.0) ++slow;
  }
  return slow;
}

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
