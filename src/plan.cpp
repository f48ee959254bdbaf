#include "plan.h"

#include <cmath>

#include "stats_keys.h"
#include "util.h"

LocalOrigin make_local_origin(double lat0, double lon0) {
  return {lat0, lon0, std::cos(lat0 * kDegToRad)};
}

GroundPoint to_local(const LocalOrigin& origin, double lat, double lon) {
  const double x = (lon - origin.lon0) * kDegToRad * kEarthRadiusM * origin.cos_lat0;
  const double y = (lat - origin.lat0) * kDegToRad * kEarthRadiusM;
  return {x, y};
}

LatLon to_lat_lon(const LocalOrigin& origin, double x, double y) {
  const double lat = origin.lat0 + y / kEarthRadiusM * kRadToDeg;
  const double lon = origin.lon0 + x / (kEarthRadiusM * origin.cos_lat0) * kRadToDeg;
  return {lat, lon};
}

LatLon mean_lat_lon(std::span<const LatLon> points) {
  std::vector<double> lats;
  std::vector<double> lons;
  lats.reserve(points.size());
  lons.reserve(points.size());
  for (const LatLon& p : points) {
    lats.push_back(p.lat);
    lons.push_back(p.lon);
  }
  const auto count = static_cast<double>(points.size());
  return LatLon{sum_compensated(lats) / count, sum_compensated(lons) / count};
}

VideoDiagnostics clone_video_diagnostics(const VideoDiagnostics& diagnostics) {
  return diagnostics;
}

std::string_view turn_mode_text(TurnMode mode) {
  switch (mode) {
    case TurnMode::CoordinateTurn:
      return "coordinateTurn";
    case TurnMode::ToPointAndStopWithDiscontinuityCurvature:
      return "toPointAndStopWithDiscontinuityCurvature";
    case TurnMode::ToPointAndStopWithContinuityCurvature:
      return "toPointAndStopWithContinuityCurvature";
    case TurnMode::ToPointAndPassWithContinuityCurvature:
      return "toPointAndPassWithContinuityCurvature";
  }
  return "toPointAndStopWithDiscontinuityCurvature";
}

std::string_view turn_direction_text(TurnDirection direction) {
  return direction == TurnDirection::Clockwise ? "clockwise" : "counterClockwise";
}

std::string_view heading_mode_text(HeadingMode mode) {
  return mode == HeadingMode::FollowWayline ? "followWayline" : "smoothTransition";
}

LocalOrigin plan_origin(const Plan& plan) { return {plan.lat0, plan.lon0, plan.cos_lat0}; }

Plan new_plan(std::string mission_type, Params params, const LocalOrigin& origin,
              GridFootprint footprint) {
  Plan plan;
  plan.mission_type = std::move(mission_type);
  plan.params = std::move(params);
  plan.lat0 = origin.lat0;
  plan.lon0 = origin.lon0;
  plan.cos_lat0 = origin.cos_lat0;
  plan.footprint = std::move(footprint);
  return plan;
}

std::optional<double> stats_has_number(const Plan& plan, std::string_view key) {
  const JsonValue* value = plan.stats.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->number;
  if (value->is_flag()) return value->flag ? 1.0 : 0.0;
  return std::nullopt;
}

double plan_gsd_cm(const Plan& plan) { return stats_has_number(plan, stats_key::gsd_cm).value_or(0.0); }

// The records are values: their copy constructors duplicate every list, text,
// JSON value and heap-held side record, and share only the chain item.
Plan clone_plan(const Plan& plan) { return plan; }
Mission clone_mission(const Mission& mission) { return mission; }
Waypoint clone_waypoint(const Waypoint& waypoint) { return waypoint; }

double leg_accel(double accel) {
  if (accel == 0.0) return 2.0;
  return larger_ignoring_nan(accel, 0.5);
}

double leg_time(double d, double v, double a) {
  if (!(d > 0.0) || !(v > 0.0)) return 0.0;
  const double accel = leg_accel(a);
  if (d < v * v / accel) return 2.0 * std::sqrt(d / accel);
  return d / v + v / accel;
}

namespace {

template <class Field>
double sum_missions(std::span<const Mission> missions, Field field) {
  std::vector<double> values;
  values.reserve(missions.size());
  for (const Mission& mission : missions) values.push_back(mission.*field);
  return sum_compensated(values);
}

double distance3(const LocalPoint& a, const LocalPoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Waypoint builder_waypoint(const LocalPoint& point, double yaw, double pitch,
                          std::optional<double> speed, bool flown_through) {
  Waypoint w;
  w.x = point.x;
  w.y = point.y;
  w.z = point.z;
  w.heading = yaw;
  w.pitch = pitch;
  w.speed = speed;
  w.photo = true;
  w.flown_through = flown_through;
  return w;
}

PhotoPose builder_pose(const LocalPoint& point, double yaw, double pitch) {
  return {point.x, point.y, point.z, yaw, pitch};
}

// Per-stop time of stop-and-shoot capture: long exposures add the exposure
// and a settle time, every stop hovers and triggers.
double stop_time_s(const Params& params) {
  const double exposure = 1.0 / larger_ignoring_nan(0.05, params.shutter_denom);
  const double extra = exposure > 0.25 ? exposure + 0.3 : 0.0;
  return extra + params.hover_time + 0.6;
}

// One line of a path piece: points [begin, end) of positions, yaws bounded by
// their own length.
PhotoLine build_path_piece(std::span<const LocalPoint> positions, std::span<const double> yaws,
                           std::size_t begin, std::size_t end, double pitch, double speed,
                           double accel) {
  PhotoLine line;
  const std::size_t yaw_end = end < yaws.size() ? end : yaws.size();
  const std::size_t yaw_count = begin < yaw_end ? yaw_end - begin : 0;
  const std::size_t usable = (end - begin) < yaw_count ? (end - begin) : yaw_count;
  line.waypoints.reserve(usable);
  line.poses.reserve(usable);
  for (std::size_t i = 0; i < usable; ++i) {
    const LocalPoint& point = positions[begin + i];
    const double yaw = yaws[begin + i];
    line.waypoints.push_back(builder_waypoint(point, yaw, pitch, speed, true));
    line.poses.push_back(builder_pose(point, yaw, pitch));
  }
  double length = 0.0;
  for (std::size_t i = begin + 1; i < end; ++i) length += distance3(positions[i - 1], positions[i]);
  line.length_m = length;
  line.time_s = leg_time(length, speed, accel) + 3.0;
  return line;
}

}  // namespace

double sum_mission_times(std::span<const Mission> missions) {
  return sum_missions(missions, &Mission::time_s);
}

double sum_mission_distances(std::span<const Mission> missions) {
  return sum_missions(missions, &Mission::distance_m);
}

std::vector<PhotoLine> build_photo_lines(std::span<const LocalPoint> positions,
                                         std::span<const double> yaws, double pitch,
                                         const Params& params, double speed, bool stop) {
  const std::size_t count = positions.size() < yaws.size() ? positions.size() : yaws.size();
  const std::size_t piece =
      params.max_waypoints >= 3 ? static_cast<std::size_t>(params.max_waypoints) : 2;
  const std::optional<double> waypoint_speed =
      stop ? std::nullopt : std::optional<double>(speed);
  const double per_stop = stop ? stop_time_s(params) : 0.0;

  std::vector<PhotoLine> lines;
  lines.reserve(count / piece + 1);
  for (std::size_t begin = 0; begin < count;) {
    const std::size_t end = count - begin > piece ? begin + piece : count;
    PhotoLine line;
    line.waypoints.reserve(end - begin);
    line.poses.reserve(end - begin);
    double length = 0.0;
    double legs_time = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      line.waypoints.push_back(builder_waypoint(positions[i], yaws[i], pitch, waypoint_speed, !stop));
      line.poses.push_back(builder_pose(positions[i], yaws[i], pitch));
      if (i > begin) {
        const double leg = distance3(positions[i - 1], positions[i]);
        length += leg;
        if (stop) legs_time += leg_time(leg, speed, params.accel);
      }
    }
    line.length_m = length;
    if (stop)
      line.time_s = legs_time + static_cast<double>(end - begin) * per_stop;
    else
      line.time_s = leg_time(length, speed, params.accel) + 2.0;
    lines.push_back(std::move(line));
    begin = end;
  }
  return lines;
}

std::vector<PhotoLine> build_path_lines(std::span<const LocalPoint> positions,
                                        std::span<const double> yaws, double pitch, double speed,
                                        double accel, std::int64_t max_waypoints) {
  const std::size_t count = positions.size();
  const std::size_t piece = max_waypoints >= 4 ? static_cast<std::size_t>(max_waypoints) : 3;
  std::vector<PhotoLine> lines;
  if (count <= piece) {
    lines.push_back(build_path_piece(positions, yaws, 0, count, pitch, speed, accel));
    return lines;
  }
  for (std::size_t begin = 0; begin + 1 < count; begin += piece - 1) {
    const std::size_t end = count - begin > piece ? begin + piece : count;
    lines.push_back(build_path_piece(positions, yaws, begin, end, pitch, speed, accel));
  }
  // Neighbouring pieces share their joining point: only the earlier piece
  // photographs it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    PhotoLine& line = lines[i];
    if (!line.waypoints.empty()) line.waypoints.front().photo = false;
    if (!line.poses.empty()) line.poses.erase(line.poses.begin());
  }
  return lines;
}
