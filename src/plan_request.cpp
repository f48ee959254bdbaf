// The drawn geometry of a request as plan records: the point and outline
// readers every planner and the request reader share, and where a mission is
// centred when the request names no launch site.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "geometry.h"
#include "plan.h"
#include "util.h"

namespace {

// A decimal number or one of inf, infinity and nan in any letter case, each
// with an optional sign; blanks around it are allowed.
std::optional<double> read_point_number(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string_view body = trimmed;
  double sign = 1.0;
  // The sign is stripped just to recognise the words: "-inf" gives minus infinity here, while "-5"
  // goes to parse_double below with its sign still on.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    if (body.front() == '-') sign = -1.0;
    body.remove_prefix(1);
  }
  const std::string word = to_lower_ascii(body);
  if (word == "inf" || word == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  double value = 0.0;
  if (!parse_double(trimmed, value)) return std::nullopt;
  return value;
}

std::optional<LatLon> mean_point(std::span<const LatLon> points) {
  if (points.empty()) return std::nullopt;
  return mean_lat_lon(points);
}

// The video key points, none when the list or one of its points cannot be read.
std::optional<std::vector<LatLon>> video_key_points(const Params& params) {
  // Empty text stands for an empty list, which the next check turns into "no points" like any
  // other list without items.
  const auto parsed = parse_json(params.vpts.empty() ? std::string_view("[]") : params.vpts);
  if (!parsed || !parsed->is_list() || parsed->items.empty()) return std::nullopt;
  std::vector<LatLon> points;
  points.reserve(parsed->items.size());
  for (const JsonValue& item : parsed->items) {
    const JsonValue* lat = item.find("lat");
    const JsonValue* lon = item.find("lon");
    // One unreadable item drops the whole list, so a centre or distance is not worked out from
    // part of a path. check_listed_points, by contrast, passes over such items.
    if (lat == nullptr || lon == nullptr) return std::nullopt;
    const auto lat_value = coerce_float(*lat);
    const auto lon_value = coerce_float(*lon);
    if (!lat_value || !lon_value) return std::nullopt;
    points.push_back({*lat_value, *lon_value});
  }
  return points;
}

std::optional<LatLon> video_centre(const Params& params) {
  const auto points = video_key_points(params);
  if (!points) return std::nullopt;
  return mean_point(*points);
}

// Great-circle distance in metres.
double surface_distance_m(const LatLon& a, const LatLon& b) {
  const double dlat = (b.lat - a.lat) * kDegToRad;
  const double dlon = longitude_offset(b.lon, a.lon) * kDegToRad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(a.lat * kDegToRad) * std::cos(b.lat * kDegToRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding can lift h a hair above 1 for points on opposite sides of the earth, where asin would
  // give NaN; the cap at 1 prevents that.
  return 2.0 * kEarthRadiusM * std::asin(std::sqrt(smaller_or_nan(1.0, h)));
}

// Distance from the origin to the segment a-b. t is the foot of the perpendicular as a fraction of
// the segment, clamped so that it stays between the ends: for a = (3, 4) and b = (3, -4), t = 32 /
// 64 = 0.5, the foot is (3, 0) and the distance 3. A segment of no length takes t = 0 and measures
// to a.
double segment_distance(const GroundPoint& a, const GroundPoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  const double t = length2 > 0.0 ? std::clamp(-(a.x * dx + a.y * dy) / length2, 0.0, 1.0) : 0.0;
  return std::hypot(a.x + t * dx, a.y + t * dy);
}

// Nearest distance from `site` to the points, the line through them or the
// area they enclose. Far off a plane about the site no longer holds, and the
// corners alone tell the distance well enough.
double distance_to_drawing_m(const LatLon& site, std::span<const LatLon> points, bool line, bool area) {
  // Without points this stays infinite and is returned as it is.
  double nearest = std::numeric_limits<double>::infinity();
  for (const LatLon& p : points) nearest = smaller_ignoring_nan(nearest, surface_distance_m(site, p));
  constexpr double kPlaneHoldsM = 100000.0;
  // From 100 km on the corner distance stands. The negated comparison also sends a NaN distance
  // this way.
  if (!(line || area) || points.size() < 2 || !(nearest < kPlaneHoldsM)) return nearest;
  // Metres per degree of longitude at the latitude of the site, about half the equator's at 60
  // degrees. The site itself lands on (0, 0), which segment_distance and the inside test below
  // rely on.
  const double w = std::cos(site.lat * kDegToRad) * kEarthRadiusM * kDegToRad;
  std::vector<GroundPoint> plane;
  plane.reserve(points.size());
  for (const LatLon& p : points)
    plane.push_back({longitude_offset(p.lon, site.lon) * w, (p.lat - site.lat) * kEarthRadiusM * kDegToRad});
  // Inside the area the distance is 0, not the way to the nearest edge. another_site_helps reads
  // that 0 as a site that cannot be moved nearer.
  if (area && plane.size() >= 3 && point_in_ring(GroundPoint{0.0, 0.0}, plane)) return 0.0;
  // An area has a closing edge from the last corner back to the first, reached by the modulo
  // below; a line has not. Four corners give four edges as an area and three as a line.
  const std::size_t edges = area ? plane.size() : plane.size() - 1;
  for (std::size_t i = 0; i < edges; ++i)
    nearest = smaller_ignoring_nan(nearest, segment_distance(plane[i], plane[(i + 1) % plane.size()]));
  return nearest;
}

// Area centroid in a plane about the mean point; a ring without area gives
// the mean point itself.
LatLon polygon_centroid(std::span<const LatLon> points) {
  // The points must not be empty, as the optional is read unchecked; find_mission_centre tests
  // that before calling.
  const LatLon mean = *mean_point(points);
  // The plane is in degrees, with longitudes shrunk by the cosine of the latitude so that both
  // axes have the same scale. The result divides x by the same factor to get degrees of longitude
  // back.
  const double w = std::cos(mean.lat * kDegToRad);
  std::vector<GroundPoint> plane;
  plane.reserve(points.size());
  for (const LatLon& p : points) plane.push_back({longitude_offset(p.lon, mean.lon) * w, p.lat - mean.lat});
  const std::optional<GroundPoint> centre = ring_centroid(plane);
  if (!centre) return mean;
  return LatLon{mean.lat + centre->y, wrap_longitude(mean.lon + centre->x / w)};
}

}  // namespace

// Splits at the first comma, latitude before longitude. Text without a comma, or with a half that
// is not a number, gives nothing; whether the position lies on the earth is not tested here.
std::optional<GroundPoint> parse_lat_lon_text(std::string_view text, const LocalOrigin& origin) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<double> lat = read_point_number(text.substr(0, comma));
  const std::optional<double> lon = read_point_number(text.substr(comma + 1));
  if (!lat || !lon) return std::nullopt;
  return to_local(origin, *lat, *lon);
}

// Checks shape and numbers, not positions: read_point_list and check_zone_corners run
// check_position and check_near_pole on the result. Items of a pair after the second are ignored,
// and an empty list gives an empty vector, not an error.
std::expected<std::vector<LatLon>, std::string> parse_polygon_json(const JsonValue& value, PointOwner owner) {
  if (!value.is_list()) return std::unexpected(std::string("polygon must be a list of [lat, lon] pairs"));
  std::vector<LatLon> points;
  points.reserve(value.items.size());
  for (const JsonValue& pair : value.items) {
    if (!pair.is_list() || pair.items.size() < 2)
      return std::unexpected(std::string("polygon points must be [lat, lon]"));
    const auto lat = coerce_float(pair.items[0]);
    if (!lat) return std::unexpected(not_a_position_text(owner, pair.items[0]));
    const auto lon = coerce_float(pair.items[1]);
    if (!lon) return std::unexpected(not_a_position_text(owner, pair.items[1]));
    points.push_back({*lat, *lon});
  }
  return points;
}

namespace {

std::string_view owner_text(PointOwner owner) {
  switch (owner) {
    case PointOwner::Outline:
      return "outline";
    case PointOwner::Line:
      return "line";
    case PointOwner::Poi:
      return "POI";
    case PointOwner::LaunchSite:
      return "launch site";
    case PointOwner::VideoPath:
      return "video path";
    case PointOwner::Zone:
      return "zone";
  }
  return "outline";
}

// At this latitude a degree of longitude spans less than 200 m, and planes scaled by the cosine of
// the latitude soon break down beyond it.
constexpr double kPolarLimitDeg = 89.9;
constexpr std::string_view kNearPoleRefusal =
    "Missions this close to a pole are not supported - move the area.";

// Names the types that are not areas, so an unknown type counts as an area here just as in
// planner_type. A new type has to be added to both, and to the type branches of
// find_mission_centre, launch_site_distance_m and plan_one_mission_type.
bool is_area_type(std::string_view type) {
  return type != "pano" && type != "video" && type != "orbit" && type != "facade" &&
         type != "footprint";
}

// The "lat"/"lon" objects of a JSON list text; items that do not convert are
// the video reader's to report.
std::optional<std::string> check_listed_points(const std::string& text, PointOwner owner) {
  const auto parsed = parse_outside_json(text.empty() ? std::string_view("[]") : std::string_view(text));
  if (!parsed || !parsed->is_list()) return std::nullopt;
  for (const JsonValue& item : parsed->items) {
    const JsonValue* lat = item.is_object() ? item.find("lat") : nullptr;
    const JsonValue* lon = item.is_object() ? item.find("lon") : nullptr;
    if (lat == nullptr || lon == nullptr) continue;
    const auto lat_value = coerce_float(*lat);
    const auto lon_value = coerce_float(*lon);
    if (!lat_value || !lon_value) continue;
    const LatLon point{*lat_value, *lon_value};
    // This runs before the pole check, so a latitude of 95 is reported as no valid position and
    // 89.95 as too close to a pole.
    if (auto refused = check_position(owner, point)) return refused;
    if (auto refused = check_near_pole({&point, 1})) return refused;
  }
  return std::nullopt;
}

// Zones whose outline does not read are skipped with a warning by the grid.
std::optional<std::string> check_zone_corners(const std::string& text) {
  const auto parsed = parse_outside_json(text.empty() ? std::string_view("[]") : std::string_view(text));
  if (!parsed || !parsed->is_list()) return std::nullopt;
  for (const JsonValue& zone : parsed->items) {
    const JsonValue* polygon = zone.is_object() ? zone.find("polygon") : nullptr;
    if (polygon == nullptr) continue;
    const auto points = parse_polygon_json(*polygon, PointOwner::Zone);
    if (!points) continue;
    for (const LatLon& point : *points)
      if (auto refused = check_position(PointOwner::Zone, point)) return refused;
    if (auto refused = check_near_pole(*points)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::string not_a_position_text(PointOwner owner, const JsonValue& value) {
  std::string text = "A point of the ";
  text += owner_text(owner);
  text += " has a latitude or longitude that is ";
  text += shown_non_number(value);
  text += ", not a number - draw it again.";
  return text;
}

// Longitudes may run past 180 degrees, up to 540 either way, so 190 passes and 541 does not. The
// comparisons ask for "within", which makes a NaN coordinate fail and be refused.
std::optional<std::string> check_position(PointOwner owner, const LatLon& point) {
  if (std::fabs(point.lat) <= 90.0 && std::fabs(point.lon) <= 540.0) return std::nullopt;
  std::string text = "A point of the ";
  text += owner_text(owner);
  // Degrees to the centimetre, as they are written elsewhere.
  constexpr int kDecimals = 7;
  text += " is not a valid position (latitude ";
  text += format_figure(point.lat, kDecimals);
  text += ", longitude ";
  text += format_figure(point.lon, kDecimals);
  text += ") - draw it again.";
  return text;
}

// A latitude of exactly 89.9 still passes. The negated comparison refuses NaN as well.
std::optional<std::string> check_near_pole(std::span<const LatLon> points) {
  for (const LatLon& point : points)
    if (!(std::fabs(point.lat) <= kPolarLimitDeg)) return std::string(kNearPoleRefusal);
  return std::nullopt;
}

// Looks at the planned waypoints, because flight lines can reach beyond the drawn points that
// check_near_pole has passed. The limit here is the pole itself, not kPolarLimitDeg.
std::optional<std::string> check_waypoints_off_pole(const Plan& plan) {
  for (const Mission& mission : plan.missions)
    for (const Waypoint& w : mission.waypoints)
      if (std::fabs(w.lat) > 90.0) return std::string(kNearPoleRefusal);
  return std::nullopt;
}

// Covers the positions that arrive as JSON text inside the parameters; those of the drawing are
// checked while read_mission_geometry reads them. Lists that the mission type does not use are not
// looked at, so leftovers in them refuse nothing.
std::optional<std::string> check_param_positions(const Params& params) {
  if (params.mission_type == "video") {
    if (auto refused = check_listed_points(params.vpts, PointOwner::VideoPath)) return refused;
    return check_listed_points(params.vpois, PointOwner::VideoPath);
  }
  if (is_area_type(params.mission_type)) return check_zone_corners(params.zones);
  return std::nullopt;
}

// The mission type alone decides which drawing counts: an outline left in a facade request is
// ignored. Nothing is returned when the drawing that the type needs is absent.
std::optional<LatLon> find_mission_centre(const Params& params, const MissionGeometry& geometry) {
  const std::string& type = params.mission_type;
  if (type == "pano" || type == "orbit" || type == "footprint") return geometry.poi;
  if (type == "video") return video_centre(params);
  if (type == "facade") {
    if (!geometry.facade) return std::nullopt;
    return mean_point(*geometry.facade);
  }
  if (!geometry.polygon || geometry.polygon->empty()) return std::nullopt;
  return polygon_centroid(*geometry.polygon);
}

// Chooses the drawing by type as find_mission_centre does, and the two must stay in step. Point
// types measure to the POI, a video path or facade counts as an open line, and an area map as a
// closed ring.
std::optional<double> launch_site_distance_m(const Params& params, const MissionGeometry& geometry,
                                             const LatLon& site) {
  const std::string& type = params.mission_type;
  if (type == "pano" || type == "orbit" || type == "footprint") {
    if (!geometry.poi) return std::nullopt;
    return surface_distance_m(site, *geometry.poi);
  }
  if (type == "video") {
    const auto points = video_key_points(params);
    if (!points) return std::nullopt;
    return distance_to_drawing_m(site, *points, true, false);
  }
  if (type == "facade") {
    if (!geometry.facade || geometry.facade->empty()) return std::nullopt;
    return distance_to_drawing_m(site, *geometry.facade, true, false);
  }
  if (!geometry.polygon || geometry.polygon->empty()) return std::nullopt;
  return distance_to_drawing_m(site, *geometry.polygon, false, true);
}

// An unknown distance refuses nothing, and one of exactly kLaunchSiteReachM still passes.
std::optional<std::string> check_launch_site_reach(std::optional<double> distance_m) {
  if (!distance_m || !(*distance_m > kLaunchSiteReachM)) return std::nullopt;
  std::string text = "The launch site is ";
  append_fixed(text, *distance_m / 1000.0, 1);
  text += " km from the area - move \u2302 to where you will take off, or remove it.";
  return text;
}
