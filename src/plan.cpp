/*
 * Turns latitudes and longitudes into metres on a flat plane around an origin, and does the
 * geometry, outline checks and flight timing of a plan there. The outline checks centre the plane
 * on the points' own mean, project the points with to_local, then measure the width over a convex
 * hull and look for crossing edges. The photo-line builders take points already in local metres,
 * cut them into pieces by a waypoint limit and time them with leg_time. Nothing is kept between
 * calls, but both directions of a projection need the same LocalOrigin, which a plan stores as
 * three numbers and plan_origin hands back.
 */
#include "plan.h"

#include <algorithm>
#include <cmath>

#include "stats_keys.h"
#include "util.h"

// The cosine is taken once here, so to_local and to_lat_lon use the same east scale and undo each
// other. to_lat_lon divides by it, so lat0 must stay away from the poles, where it nears zero.
LocalOrigin make_local_origin(double lat0, double lon0) {
  return {lat0, lon0, std::cos(lat0 * kDegToRad)};
}

// One degree of latitude is about 111319.5 m anywhere; with lat0 at 60 degrees the cosine is 0.5,
// so one degree of longitude is about 55659.7 m.
GroundPoint to_local(const LocalOrigin& origin, double lat, double lon) {
  const double x = longitude_offset(lon, origin.lon0) * kDegToRad * kEarthRadiusM * origin.cos_lat0;
  const double y = (lat - origin.lat0) * kDegToRad * kEarthRadiusM;
  return {x, y};
}

LatLon to_lat_lon(const LocalOrigin& origin, double x, double y) {
  const double lat = origin.lat0 + y / kEarthRadiusM * kRadToDeg;
  const double lon = origin.lon0 + x / (kEarthRadiusM * origin.cos_lat0) * kRadToDeg;
  return {lat, wrap_longitude(lon)};
}

// Adds or takes away one full turn at most, which is enough while the two longitudes are less than
// 540 degrees apart. Longitude 179 seen from -179 differs by 358 and becomes -2, two degrees to
// the west.
double longitude_offset(double lon, double lon0) {
  const double d = lon - lon0;
  if (d > 180.0) return d - 360.0;
  if (d < -180.0) return d + 360.0;
  return d;
}

double wrap_longitude(double lon) {
  // Both ends of the range count as inside, so 180 stays 180 and -180 stays -180, and a longitude
  // already in range keeps its exact bits.
  if (lon >= -180.0 && lon <= 180.0) return lon;
  return wrap180(lon);
}

double mean_longitude(std::span<const double> lons) {
  if (lons.empty()) return 0.0;
  const auto [low, high] = std::minmax_element(lons.begin(), lons.end());
  const auto count = static_cast<double>(lons.size());
  // Written as a negated test so that a NaN spread takes the plain mean as well, like a spread of
  // exactly 180.
  if (!(*high - *low > 180.0)) return sum_compensated(lons) / count;
  // Points on both sides of the 180th meridian: average the offsets from one
  // of them, so the mean lies among the points and not half a world away.
  const double reference = lons.front();
  // For 179 and -179 the spread is 358, the reference is 179 and the offsets are 0 and 2, so the
  // mean is 180; the plain mean would be 0.
  std::vector<double> offsets;
  offsets.reserve(lons.size());
  for (const double lon : lons) offsets.push_back(longitude_offset(lon, reference));
  return wrap_longitude(reference + sum_compensated(offsets) / count);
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
  return LatLon{sum_compensated(lats) / count, mean_longitude(lons)};
}

std::string outline_point_limit_error(std::size_t count) {
  return "The outline has " + format_thousands(static_cast<double>(count)) + " points - at most " +
         format_thousands(static_cast<double>(kOutlinePointLimit)) + " are allowed. Simplify it first.";
}

namespace {

// Twice the signed area of the triangle o, a, b: positive when the turn from a to b about o is
// anticlockwise, 0 when the three are in line. The hull and side_of both depend on this sign.
double cross(const GroundPoint& o, const GroundPoint& a, const GroundPoint& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Largest distance between two of the points: over the convex hull only.
double point_set_diameter(std::vector<GroundPoint> points) {
  // The hull passes below need the points in order of x, with y deciding ties. The vector is the
  // function's own copy, so the caller's order is kept.
  std::sort(points.begin(), points.end(), [](const GroundPoint& a, const GroundPoint& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  std::vector<GroundPoint> hull;
  hull.reserve(points.size() + 1);
  // The first pass builds the lower side of the hull from west to east; the reversed list then
  // gives the upper side. base marks where a pass starts, so the second pass cannot remove corners
  // found by the first.
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t base = hull.size();
    for (const GroundPoint& p : points) {
      // Zero counts as a wrong turn too, so points in the middle of a straight side are dropped
      // and fewer pairs are left to compare.
      while (hull.size() >= base + 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0.0)
        hull.pop_back();
      hull.push_back(p);
    }
    // The last point of a pass is the first of the next, so it is removed here to be held once.
    // This needs at least one point in the list; both callers return early on an empty one.
    hull.pop_back();
    std::reverse(points.begin(), points.end());
  }
  double widest = 0.0;
  for (std::size_t i = 0; i < hull.size(); ++i)
    for (std::size_t j = i + 1; j < hull.size(); ++j)
      widest = larger_ignoring_nan(widest, distance_2d(hull[i], hull[j]));
  return widest;
}

// Orientation of c against the line a-b; 0 when it lies on the line within
// rounding, so touching and overlapping edges never count as a crossing.
int side_of(const GroundPoint& a, const GroundPoint& b, const GroundPoint& c) {
  const double o = cross(a, b, c);
  // The cross product equals both lengths times the sine of the angle between them, so scaling by
  // the lengths makes the tolerance an angle, the same for small and large outlines. If b or c
  // coincides with a, both sides are 0 and the answer is 0.
  const double scale = distance_2d(a, b) * distance_2d(a, c);
  if (std::fabs(o) <= 1e-12 * scale) return 0;
  return o > 0.0 ? 1 : -1;
}

bool edges_cross(const GroundPoint& a, const GroundPoint& b, const GroundPoint& c,
                 const GroundPoint& d) {
  // Each edge must have the other's ends strictly on opposite sides, giving -1 twice. Any end
  // lying on the other line makes a product 0, which is no crossing.
  return side_of(a, b, c) * side_of(a, b, d) < 0 && side_of(c, d, a) * side_of(c, d, b) < 0;
}

// Two edges that are not neighbours cross each other. Edges are visited by
// their west end, so only edges whose east-west spans overlap are compared.
bool ring_crosses_itself(std::span<const GroundPoint> ring) {
  const std::size_t n = ring.size();
  // In a triangle every edge neighbours every other, so there is no pair to test.
  if (n < 4) return false;
  struct Edge {
    double west, east;
    std::size_t index;
  };
  std::vector<Edge> edges;
  edges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const GroundPoint& a = ring[i];
    const GroundPoint& b = ring[(i + 1) % n];
    edges.push_back({smaller_or_nan(a.x, b.x), larger_or_nan(a.x, b.x), i});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.west < b.west; });
  for (std::size_t k = 0; k < n; ++k) {
    const Edge& e = edges[k];
    // The list is sorted by west end, so the first edge that starts east of this one's east end
    // rules out all later ones too.
    for (std::size_t m = k + 1; m < n && edges[m].west <= e.east; ++m) {
      const std::size_t i = e.index;
      const std::size_t j = edges[m].index;
      const std::size_t gap = i > j ? i - j : j - i;
      // Neighbours share a corner and are skipped. A gap of n - 1 is the pair of first and last
      // edge: with 5 corners, edges 0 and 4 meet at corner 0.
      if (gap == 1 || gap == n - 1) continue;
      if (edges_cross(ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n])) return true;
    }
  }
  return false;
}

}  // namespace

double points_across_m(std::span<const LatLon> points) {
  if (points.empty()) return 0.0;
  const LatLon centre = mean_lat_lon(points);
  const LocalOrigin origin = make_local_origin(centre.lat, centre.lon);
  std::vector<GroundPoint> local;
  local.reserve(points.size());
  for (const LatLon& p : points) local.push_back(to_local(origin, p.lat, p.lon));
  return point_set_diameter(std::move(local));
}

std::optional<std::string> check_outline(std::span<const LatLon> points, bool closed) {
  // The count is checked before any projection or pair comparison, so their cost stays bounded for
  // outlines.
  if (closed && points.size() > kOutlinePointLimit) return outline_point_limit_error(points.size());
  if (points.empty()) return std::nullopt;
  const LatLon centre = mean_lat_lon(points);
  const LocalOrigin origin = make_local_origin(centre.lat, centre.lon);
  std::vector<GroundPoint> local;
  local.reserve(points.size());
  // The starting zeros are never used as limits: local is empty only for the first point, which
  // sets all four sides.
  double west = 0.0, east = 0.0, south = 0.0, north = 0.0;
  for (const LatLon& p : points) {
    const GroundPoint g = to_local(origin, p.lat, p.lon);
    if (local.empty() || g.x < west) west = g.x;
    if (local.empty() || g.x > east) east = g.x;
    if (local.empty() || g.y < south) south = g.y;
    if (local.empty() || g.y > north) north = g.y;
    // Repeated corners (a closing point among them) make no edge.
    if (!local.empty() && local.back().x == g.x && local.back().y == g.y) continue;
    local.push_back(g);
  }
  // The box's diagonal bounds the width from above: most outlines stop here.
  if (accurate_length(east - west, north - south) > kOutlineExtentLimitM) {
    // An outline roughly round and 40 km wide has a box diagonal near 56.6 km, so it gets here,
    // but its measured width of 40 km passes.
    const double across = point_set_diameter(local);
    if (across > kOutlineExtentLimitM)
      return "The outline is " + format_figure(across / 1000.0, 0) +
             " km across - at most 50 km can be planned at once; check the corner points.";
  }
  // An open line may cross its own path, so only its width is checked.
  if (!closed) return std::nullopt;
  // ring_crosses_itself joins the last corner to the first by itself, so A B C D A must become A B
  // C D or the ring would gain an edge of no length. One point is kept even when all coincide.
  while (local.size() > 1 && local.back().x == local.front().x && local.back().y == local.front().y)
    local.pop_back();
  if (ring_crosses_itself(local))
    return std::string("The outline crosses itself - redraw it or fix the order of its corners.");
  return std::nullopt;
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
  // Reached only by a value outside the enumerators; it reads as stopping at the point.
  return "toPointAndStopWithDiscontinuityCurvature";
}

std::string_view turn_direction_text(TurnDirection direction) {
  return direction == TurnDirection::Clockwise ? "clockwise" : "counterClockwise";
}

std::string_view heading_mode_text(HeadingMode mode) {
  return mode == HeadingMode::FollowWayline ? "followWayline" : "smoothTransition";
}

// Hands back the stored cosine instead of computing it again, so later points land on the same
// plane as the plan's own.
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

double plan_wind_factor(const Plan& plan) {
  return stats_has_number(plan, stats_key::wind_factor).value_or(1.0);
}

// The records are values: their copy constructors duplicate every list, text,
// JSON value and heap-held side record, and share only the chain item.
Plan clone_plan(const Plan& plan) { return plan; }
Mission clone_mission(const Mission& mission) { return mission; }
Waypoint clone_waypoint(const Waypoint& waypoint) { return waypoint; }

double leg_accel(double accel) {
  // Must come before the floor, which would otherwise turn an unset 0 into 0.5.
  if (accel == 0.0) return 2.0;
  return larger_ignoring_nan(accel, 0.5);
}

double leg_time(double d, double v, double a) {
  // The negated tests catch NaN as well as zero and negative values; such a leg adds no time.
  if (!(d > 0.0) || !(v > 0.0)) return 0.0;
  const double accel = leg_accel(a);
  // Speeding up and braking together take v * v / accel metres. At 10 m/s and 2 m/s^2 that is 50
  // m: a 32 m leg never reaches cruise speed and takes 8 s, a 100 m leg takes 10 + 5 = 15 s. At
  // exactly 50 m both formulas give 10 s.
  if (d < v * v / accel) return 2.0 * std::sqrt(d / accel);
  return d / v + v / accel;
}

namespace {

// The field is a pointer to a member of Mission, so times and distances share one summing routine.
template <class Field>
double sum_missions(std::span<const Mission> missions, Field field) {
  std::vector<double> values;
  values.reserve(missions.size());
  for (const Mission& mission : missions) values.push_back(mission.*field);
  return sum_compensated(values);
}

// Sets only the local position, the aim, the speed and two flags; lat and lon stay 0 here. An
// absent speed stays absent in the waypoint.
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

// One line of a path piece: points [begin, end) of positions, yaws bounded by
// their own length.
PhotoLine build_path_piece(std::span<const LocalPoint> positions, std::span<const double> yaws,
                           std::size_t begin, std::size_t end, double pitch, double speed,
                           double accel) {
  PhotoLine line;
  const std::size_t yaw_end = end < yaws.size() ? end : yaws.size();
  // The comparison keeps the unsigned subtraction from wrapping when the yaws end before this
  // piece. With points 10 to 20 and 15 yaws, 5 waypoints are made.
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
  for (std::size_t i = begin + 1; i < end; ++i) length += distance_3d(positions[i - 1], positions[i]);
  line.length_m = length;
  // The piece is flown without stopping, so it is timed as one leg with a single start and a
  // single stop, plus a fixed 3 s.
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
  // The shorter list decides; points without a yaw and yaws without a point are left out.
  const std::size_t count = positions.size() < yaws.size() ? positions.size() : yaws.size();
  // Limits below 3, zero and negative ones included, give 2. The cast therefore never sees a
  // negative number, and piece is never 0, which the division and the loop below rely on.
  const std::size_t piece =
      params.max_waypoints >= 3 ? static_cast<std::size_t>(params.max_waypoints) : 2;
  const std::optional<double> waypoint_speed =
      stop ? std::nullopt : std::optional<double>(speed);
  const double per_stop = stop ? stop_photo_time_s(params) : 0.0;

  std::vector<PhotoLine> lines;
  lines.reserve(count / piece + 1);
  for (std::size_t begin = 0; begin < count;) {
    // Comparing what is left avoids adding a very large limit to begin. Seven points with a limit
    // of 3 give [0, 3), [3, 6) and [6, 7).
    const std::size_t end = count - begin > piece ? begin + piece : count;
    PhotoLine line;
    line.waypoints.reserve(end - begin);
    line.poses.reserve(end - begin);
    double length = 0.0;
    double legs_time = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      line.waypoints.push_back(builder_waypoint(positions[i], yaws[i], pitch, waypoint_speed, !stop));
      line.poses.push_back(builder_pose(positions[i], yaws[i], pitch));
      // The first point of a piece has no leg before it, so the distance between two pieces is
      // counted in neither line.
      if (i > begin) {
        const double leg = distance_3d(positions[i - 1], positions[i]);
        length += leg;
        if (stop) legs_time += leg_time(leg, speed, params.accel);
      }
    }
    line.length_m = length;
    // Stopping makes each leg start and end at rest and adds the photo time at every point;
    // otherwise the whole length is one leg. At 10 m/s and 2 m/s^2, three legs of 32 m take 24 s
    // plus the stops, but 14.6 + 2 = 16.6 s when flown through.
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
  // An empty path also ends here and returns one line without waypoints, so the result always
  // holds at least one line.
  if (count <= piece) {
    lines.push_back(build_path_piece(positions, yaws, 0, count, pitch, speed, accel));
    return lines;
  }
  // Stepping by piece - 1 makes each piece start on the last point of the one before: 7 points
  // with a limit of 3 give [0, 3), [2, 5) and [4, 7). The test on begin + 1 stops before a piece
  // that would hold the joining point alone.
  for (std::size_t begin = 0; begin + 1 < count; begin += piece - 1) {
    const std::size_t end = count - begin > piece ? begin + piece : count;
    lines.push_back(build_path_piece(positions, yaws, begin, end, pitch, speed, accel));
  }
  // Neighbouring pieces share their joining point: only the earlier piece
  // photographs it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    PhotoLine& line = lines[i];
    // The waypoint itself stays, because the piece must still start at the joining point; its pose
    // is removed since poses stand for photos. With a yaw for each of those 7 points, the three
    // lines hold 9 waypoints but 7 poses.
    if (!line.waypoints.empty()) line.waypoints.front().photo = false;
    if (!line.poses.empty()) line.poses.erase(line.poses.begin());
  }
  return lines;
}
