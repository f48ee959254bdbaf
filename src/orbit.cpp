#include "orbit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "grid.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

// ---------------------------------------------------------------------------
// Shared planner rules

SubjectFrame frame_at_distance(const CameraSpec& camera, double distance_m) {
  return {distance_m * camera.sensor_w / camera.focal, distance_m * camera.sensor_h / camera.focal,
          distance_m * camera.sensor_w / (camera.focal * camera.img_w)};
}

double horizontal_fov_deg(const CameraSpec& camera) {
  return 2.0 * std::atan(camera.sensor_w / (2.0 * camera.focal)) * kRadToDeg;
}

double vertical_fov_deg(const CameraSpec& camera) {
  return 2.0 * std::atan(camera.sensor_h / (2.0 * camera.focal)) * kRadToDeg;
}

double planner_overlap(double percent) { return clamp_or_nan(percent, 0.0, 95.0); }

double base_photo_interval(const Params& params, const CameraSpec& camera) {
  const double exposure_s = 1.0 / larger_ignoring_nan(0.05, params.shutter_denom);
  const double long_exposure_s = exposure_s > 0.5 ? exposure_s + 0.3 : 0.0;
  const bool raw = params.photo_format == "raw" || params.photo_format == "jpeg_raw";
  const double camera_min_s = raw ? camera.min_int_raw : camera.min_int_jpg;
  return larger_ignoring_nan(long_exposure_s,
                             larger_ignoring_nan(camera_min_s, params.min_photo_interval));
}

double stop_time_per_photo(const Params& params, const CameraSpec& camera) {
  const double interval_s = base_photo_interval(params, camera);
  return larger_ignoring_nan(interval_s * 1.15 + 0.1, params.hover_time) + 0.8;
}

double planner_speed(const Params& params, double default_speed) {
  const double requested = params.speed > 0.0 ? params.speed : default_speed;
  return larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, requested), 1.0);
}

std::optional<GroundPoint> takeoff_in_plane(const LocalOrigin& origin,
                                            const TakeoffPoint& takeoff) {
  if (!takeoff.present) return std::nullopt;
  return to_local(origin, takeoff.lat, takeoff.lon);
}

std::int64_t count_with_ends(std::int64_t gaps) {
  return gaps == std::numeric_limits<std::int64_t>::max() ? gaps : gaps + 1;
}

GridFootprint object_footprint(const CameraSpec& camera, double altitude_m, double gsd_m,
                               double photo_spacing_m) {
  GridFootprint footprint;
  footprint.camera = &camera;
  footprint.altitude = altitude_m;
  footprint.gsd = gsd_m;
  footprint.photo_spacing = photo_spacing_m;
  return footprint;
}

Plan object_plan(std::string mission_type, Params params, const LocalOrigin& origin,
                 const TakeoffPoint& takeoff, GridFootprint footprint,
                 std::vector<std::string> warnings) {
  Plan plan = new_plan(std::move(mission_type), std::move(params), origin, std::move(footprint));
  plan.warnings = std::move(warnings);
  plan.takeoff = takeoff_in_plane(origin, takeoff);
  if (takeoff.present) plan.takeoff_ll = LatLon{takeoff.lat, takeoff.lon};
  return plan;
}

Plan assemble_prepared(PreparedPlan prepared) {
  return assemble_plan(std::move(prepared.plan), std::move(prepared.lines), prepared.speed, true);
}

// ---------------------------------------------------------------------------
// Continuous-capture speed check

CaptureSpeed check_continuous_capture_speed(const Params& params, const CameraSpec& camera,
                                            double gsd_m, double photo_spacing_m,
                                            std::vector<std::string>& warnings,
                                            std::string_view subject) {
  if (params.obj_capture != "fly") {
    const double requested = params.speed > 0.0 ? params.speed : 4.0;
    return {false, larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, requested), 0.5)};
  }

  const double exposure_s = 1.0 / larger_ignoring_nan(0.05, params.shutter_denom);
  const double blur_limit = params.max_blur_px * gsd_m / exposure_s;
  const double base_interval_s = base_photo_interval(params, camera);
  const double needed_interval_s = larger_ignoring_nan(0.1, base_interval_s * 1.15 + 0.1);
  const double interval_limit = photo_spacing_m / needed_interval_s;
  const double automatic =
      smaller_ignoring_nan(params.max_speed, smaller_ignoring_nan(interval_limit, blur_limit));
  double speed = params.speed > 0.0 ? params.speed : automatic;

  if (speed > blur_limit + 1e-6) {
    std::string text;
    append_fixed(text, speed, 1);
    text += " m/s exceeds the motion-blur limit ";
    append_fixed(text, blur_limit, 1);
    text += " m/s at ";
    text += format_shutter_time(params.shutter_denom);
    text += " (";
    append_fixed(text, gsd_m * 100.0, 2);
    text += " cm/px on the ";
    text += subject;
    text += ").";
    warnings.push_back(add_fix_marker(text, "speed"));
  }
  if (speed > interval_limit + 1e-6) {
    std::string text;
    append_fixed(text, speed, 1);
    text += " m/s needs a photo every ";
    append_fixed(text, photo_spacing_m / speed, 1);
    text += " s - faster than the ";
    append_fixed(text, base_interval_s, 1);
    text += " s camera minimum; images will be skipped.";
    warnings.push_back(add_fix_marker(text, "speed"));
  }
  // The fix lowers the speed; the texts above stay so the page can show it armed.
  if (comma_list_contains(params.autofix, "speed") && speed > automatic + 1e-6) speed = automatic;
  if (speed < 1.0) {
    std::string text = "Continuous ";
    text += subject;
    text += " capture would crawl at ";
    append_fixed(text, speed, 1);
    text += " m/s - use a faster shutter (\u26A1 As fast as possible) or stop & shoot.";
    warnings.push_back(std::move(text));
  }
  return {true, larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, speed), 1.0)};
}

// ---------------------------------------------------------------------------
// Orbit

namespace {

constexpr std::int64_t kMaxOrbitRings = 500;
constexpr std::int64_t kMaxRingPhotos = 100000;

std::string_view capture_text(bool continuous) {
  return continuous ? kCaptureContinuous : kCaptureStop;
}

JsonValue number(double x) { return JsonValue::num(x); }

JsonValue pair_rounded(double a, double b) {
  return JsonValue::list({number(round_to_decimals(a, 1)), number(round_to_decimals(b, 1))});
}

double distance2(const GroundPoint& a, double x, double y) {
  const double dx = x - a.x;
  const double dy = y - a.y;
  return dx * dx + dy * dy;
}

// The top cap is flown only this far above the roof or more: nearer, a
// waypoint mission does not reliably clear the object.
constexpr double kCapClearanceM = 6.0;

double top_cap_speed(const Params& params, bool continuous) {
  const double requested = continuous ? 4.0 : (params.speed > 0.0 ? params.speed : 4.0);
  return larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, requested), 0.5);
}

// The nadir grid over the object's roof: an 18-gon a little wider than the
// object, flown stop-and-shoot straight down at `altitude_m` above home. Its
// footprint and spacing are those of the distance to the roof. The grid's own
// notes are dropped: the orbit tells the user what matters.
std::expected<std::vector<PhotoLine>, std::string> plan_orbit_top_cap(
    const Params& params, const CameraSpec& camera, double object_d, double object_h,
    double altitude_m, double speed, const std::optional<GroundPoint>& start_ref) {
  Params cap = clone_params(params);
  cap.altitude = altitude_m - object_h;
  cap.target_gsd = 0.0;
  cap.grid_pattern = "single";
  cap.crosshatch = false;
  cap.gimbal_pitch = -90.0;
  cap.capture_mode = "stop";
  cap.course = -1.0;
  cap.margin = 0.0;
  cap.heading_mode = "fixed";
  cap.terrain_follow = false;
  cap.min_height = 0.0;
  std::vector<std::string> dropped;
  GridFootprint footprint = compute_grid_footprint(cap, camera, dropped);
  footprint.altitude = altitude_m;

  const double outline_radius = 1.15 * object_d / 2.0;
  std::vector<GroundPoint> outline;
  outline.reserve(18);
  for (int k = 0; k < 18; ++k) {
    const double a = 20.0 * k * kDegToRad;
    outline.push_back({outline_radius * std::sin(a), outline_radius * std::cos(a)});
  }
  std::optional<GroundPoint> start = start_ref;
  auto grid = generate_grid_lines(outline, cap, footprint, start, dropped, speed);
  if (!grid) return std::unexpected(std::move(grid.error()));
  std::vector<PhotoLine> lines = std::move(grid->lines);
  for (PhotoLine& line : lines) {
    line.group_id = "cap";
    line.label = "Top cap \u00B7 nadir grid";
    line.follows_direction = false;
  }
  return lines;
}

// Shortest distance between the straight leg a-b and the object, a solid
// cylinder on the takeoff level. The distance to a convex body is convex
// along a straight leg, so narrowing in on its minimum finds it.
double leg_clearance(const LocalPoint& a, const LocalPoint& b, double object_r, double object_h) {
  auto distance_at = [&](double t) {
    const double x = a.x + t * (b.x - a.x);
    const double y = a.y + t * (b.y - a.y);
    const double z = a.z + t * (b.z - a.z);
    const double out = larger_ignoring_nan(accurate_length(x, y) - object_r, 0.0);
    const double above = z > object_h ? z - object_h : (z < 0.0 ? -z : 0.0);
    return accurate_length(out, above);
  };
  double lo = 0.0;
  double hi = 1.0;
  for (int round = 0; round < 100; ++round) {
    const double m1 = lo + (hi - lo) / 3.0;
    const double m2 = hi - (hi - lo) / 3.0;
    if (distance_at(m1) <= distance_at(m2)) hi = m2;
    else lo = m1;
  }
  return smaller_ignoring_nan(distance_at((lo + hi) / 2.0),
                              smaller_ignoring_nan(distance_at(0.0), distance_at(1.0)));
}

// From the cap down to the first ring: when the straight leg would pass near
// the object, fly out at the cap's height to above the ring's first point
// first, then descend. The extra waypoint ends the cap and takes no photo.
void leave_cap_clear_of_object(std::vector<PhotoLine>& lines, std::size_t cap_lines,
                               const Waypoint& ring_first, double object_r, double object_h,
                               double cap_speed, double accel) {
  if (cap_lines == 0 || lines[cap_lines - 1].waypoints.empty()) return;
  PhotoLine& last_cap = lines[cap_lines - 1];
  const Waypoint& cap_end = last_cap.waypoints.back();
  const LocalPoint from{cap_end.x, cap_end.y, cap_end.z};
  const LocalPoint to{ring_first.x, ring_first.y, ring_first.z};
  if (!(leg_clearance(from, to, object_r, object_h) < kCapClearanceM)) return;
  Waypoint out = clone_waypoint(cap_end);
  out.x = ring_first.x;
  out.y = ring_first.y;
  out.photo = false;
  out.no_actions = true;
  const double leg = distance_2d(from, out);
  last_cap.waypoints.push_back(std::move(out));
  last_cap.length_m += leg;
  last_cap.time_s += leg_time(leg, cap_speed, accel);
}

}  // namespace

std::expected<PreparedPlan, std::string> prepare_orbit_mission(double lat, double lon,
                                                               const Params& params,
                                                               const TakeoffPoint& takeoff) {
  std::vector<std::string> warnings;
  const CameraSpec& camera = camera_for_params(params, warnings);
  const LocalOrigin origin = make_local_origin(lat, lon);
  const std::optional<GroundPoint> takeoff_local = takeoff_in_plane(origin, takeoff);

  const double object_h = larger_ignoring_nan(params.obj_height, 1.0);
  const double object_d = larger_ignoring_nan(params.obj_diameter, 1.0);
  const double front = planner_overlap(params.front_overlap);
  const double side = planner_overlap(params.side_overlap);

  double surface_dist = params.orbit_distance;
  if (!(surface_dist > 0.0)) {
    const double automatic = 1.1 * object_d * camera.focal / camera.sensor_w;
    surface_dist = automatic > 8.0 ? automatic : 8.0;
  }
  if (surface_dist < 6.0) {
    warnings.push_back("Only " + format_fixed(surface_dist, 0) +
                       " m from the object - waypoint missions don't reliably avoid obstacles.");
  }
  const double radius = surface_dist + object_d / 2.0;
  const SubjectFrame frame = frame_at_distance(camera, surface_dist);

  const double bottom_default = larger_ignoring_nan(0.25 * object_h, 3.0);
  double top = params.ring_max_height > 0.0
                   ? params.ring_max_height
                   : larger_ignoring_nan(0.4 * surface_dist, 5.0) + object_h;
  if (top > params.max_agl) {
    warnings.push_back("Top ring " + format_fixed(top, 0) + " m exceeds max " +
                       format_fixed(params.max_agl, 0) + " m - capped.");
    top = params.max_agl;
  }
  const double bottom = smaller_ignoring_nan(
      top, params.ring_min_height > 0.0 ? params.ring_min_height : bottom_default);

  std::int64_t ring_count = params.orbit_rings;
  if (ring_count <= 0) {
    const double ring_gap = larger_ignoring_nan(1.0, frame.height_m * (1.0 - side / 100.0));
    ring_count = std::max<std::int64_t>(1, count_with_ends(ceil_count((top - bottom) / ring_gap)));
  }
  if (ring_count > kMaxOrbitRings)
    return std::unexpected("Too many orbit rings - lower the ring count or the overlap.");

  // Rings are flown from the top down.
  std::vector<double> heights;
  heights.reserve(static_cast<std::size_t>(ring_count));
  if (ring_count == 1) {
    heights.push_back((bottom + top) / 2.0);
  } else {
    for (std::int64_t k = 0; k < ring_count; ++k)
      heights.push_back(bottom + static_cast<double>(k) * (top - bottom) /
                                     static_cast<double>(ring_count - 1));
    std::reverse(heights.begin(), heights.end());
  }

  if (!(params.orbit_max_step > 0.0))
    return std::unexpected("The max angle between photos must be above 0° - raise it.");
  // A step that is not a number is raised like one below 2 degrees.
  const double wanted_step = frame.width_m * (1.0 - front / 100.0) / radius * kRadToDeg;
  const double step =
      smaller_ignoring_nan(larger_ignoring_nan(wanted_step, 2.0), params.orbit_max_step);
  const std::int64_t ring_photos = ceil_count(360.0 / step);
  if (ring_photos > kMaxRingPhotos)
    return std::unexpected("Too many photos per orbit ring - raise the max angle between photos.");
  // Both factors are bounded above, so the product cannot overflow.
  if (ring_count * ring_photos > kMaxPlanPhotoPoints)
    return std::unexpected(
        "Too many photos for this orbit - raise the max angle between photos or lower the ring count.");
  const double used_step = 360.0 / static_cast<double>(ring_photos);
  const double photo_spacing = used_step * kDegToRad * radius;

  // Where the first photo goes, and where the flight comes from.
  const std::optional<GroundPoint> entry_point = parse_lat_lon_text(params.entry, origin);
  double start_bearing = 0.0;
  if (params.orbit_start >= 0.0)
    start_bearing = params.orbit_start;
  else if (entry_point)
    start_bearing = std::atan2(entry_point->x, entry_point->y) * kRadToDeg;
  else if (takeoff_local)
    start_bearing = std::atan2(takeoff_local->x, takeoff_local->y) * kRadToDeg;

  const CaptureSpeed capture = check_continuous_capture_speed(params, camera, frame.gsd_m,
                                                              photo_spacing, warnings, "object");

  std::optional<GroundPoint> start_ref = entry_point ? entry_point : takeoff_local;

  double highest_ring = heights.front();
  for (double h : heights) highest_ring = larger_ignoring_nan(highest_ring, h);
  double footprint_altitude = highest_ring;

  std::vector<PhotoLine> lines;
  bool cap_flown = false;
  const double cap_speed = top_cap_speed(params, capture.continuous);
  if (params.orbit_top_cap) {
    const double cap_altitude = smaller_ignoring_nan(params.max_agl, surface_dist + object_h);
    if (cap_altitude >= object_h + kCapClearanceM) {
      auto cap = plan_orbit_top_cap(params, camera, object_d, object_h, cap_altitude, cap_speed,
                                    start_ref);
      if (!cap) return std::unexpected(std::move(cap.error()));
      if (!cap->empty()) {
        const Waypoint& last = cap->back().waypoints.back();
        start_ref = GroundPoint{last.x, last.y};
      }
      for (PhotoLine& line : *cap) lines.push_back(std::move(line));
      footprint_altitude = larger_ignoring_nan(footprint_altitude, cap_altitude);
      cap_flown = true;
    } else if (!(params.max_agl >= object_h + kCapClearanceM)) {
      warnings.push_back("Top cap left out: the max height of " + format_fixed(params.max_agl, 0) +
                         " m leaves less than 6 m above the " + format_fixed(object_h, 0) +
                         " m object - raise the max height to photograph the roof.");
    } else {
      warnings.push_back("Top cap left out: the distance of " + format_fixed(surface_dist, 0) +
                         " m leaves less than 6 m above the " + format_fixed(object_h, 0) +
                         " m object - raise the distance to photograph the roof.");
    }
  }
  const std::size_t cap_lines = lines.size();

  const double direction = params.orbit_direction == "cw" ? 1.0 : -1.0;
  const std::string ring_label =
      "Rings \u00B7 " + format_fixed(static_cast<double>(ring_count), 0) + " \u00D7 around the POI";
  JsonValue ring_detail = JsonValue::list();
  const auto n = static_cast<std::size_t>(ring_photos);
  std::vector<LocalPoint> positions(n);
  std::vector<double> headings(n);
  for (std::size_t ring = 0; ring < heights.size(); ++ring) {
    const double h = heights[ring];
    const double aim = larger_ignoring_nan(
        smaller_ignoring_nan(smaller_ignoring_nan(0.85 * object_h, h), object_h), 0.15 * object_h);
    // The camera aims over the surface distance, not the radius.
    const double pitch = clamp_or_nan(-std::atan2(h - aim, surface_dist) * kRadToDeg, -90.0, 20.0);
    const double offset = start_bearing + (ring % 2 == 1 ? used_step / 2.0 : 0.0);

    positions.resize(n);
    headings.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      const double bearing = offset + static_cast<double>(j) * direction * used_step;
      const double b = bearing * kDegToRad;
      positions[j] = {radius * std::sin(b), radius * std::cos(b), h};
      headings[j] = wrap180(bearing + 180.0);
    }
    if (start_ref) {
      std::size_t nearest = 0;
      double best = distance2(*start_ref, positions[0].x, positions[0].y);
      for (std::size_t j = 1; j < n; ++j) {
        const double d = distance2(*start_ref, positions[j].x, positions[j].y);
        if (d < best) {
          best = d;
          nearest = j;
        }
      }
      std::rotate(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(nearest),
                  positions.end());
      std::rotate(headings.begin(), headings.begin() + static_cast<std::ptrdiff_t>(nearest),
                  headings.end());
    }
    const LocalPoint last_photo = positions.back();

    std::vector<PhotoLine> ring_lines;
    if (capture.continuous) {
      // Close the ring: the first photo point is flown again, not photographed.
      positions.push_back(positions.front());
      headings.push_back(headings.front());
      ring_lines = build_path_lines(positions, headings, pitch, capture.speed, params.accel,
                                    params.max_waypoints);
      PhotoLine& closing = ring_lines.back();
      if (!closing.waypoints.empty()) closing.waypoints.back().photo = false;
      if (!closing.poses.empty()) closing.poses.pop_back();
    } else {
      ring_lines = build_photo_lines(positions, headings, pitch, params, capture.speed, true);
    }
    if (ring == 0 && !ring_lines.empty() && !ring_lines.front().waypoints.empty())
      leave_cap_clear_of_object(lines, cap_lines, ring_lines.front().waypoints.front(),
                                object_d / 2.0, object_h, cap_speed, params.accel);
    for (PhotoLine& line : ring_lines) {
      line.group_id = "rings";
      line.label = ring_label;
      lines.push_back(std::move(line));
    }
    ring_detail.items.push_back(pair_rounded(h, pitch));
    start_ref = GroundPoint{last_photo.x, last_photo.y};
  }

  double lowest_ring = heights.front();
  for (double h : heights) lowest_ring = smaller_ignoring_nan(lowest_ring, h);
  if (lowest_ring < 5.0)
    warnings.push_back("Lowest ring below 5 m - watch for people, vehicles, vegetation.");
  warnings.push_back(std::string("Object base assumed at takeoff height") +
                     (params.terrain_follow ? " (terrain following corrects it)."
                                            : " - take off at the object's ground level."));

  JsonValue stats = JsonValue::object();
  json_set_key(stats, stats_key::radius_m, number(radius));
  json_set_key(stats, stats_key::surface_dist_m, number(surface_dist));
  json_set_key(stats, stats_key::surface_gsd_cm, number(frame.gsd_m * 100.0));
  json_set_key(stats, stats_key::rings, number(static_cast<double>(ring_count)));
  json_set_key(stats, stats_key::photos_per_ring, number(static_cast<double>(ring_photos)));
  json_set_key(stats, stats_key::ring_detail, std::move(ring_detail));
  json_set_key(stats, stats_key::angle_step, number(used_step));
  json_set_key(stats, stats_key::altitude_m, number(highest_ring));
  json_set_key(stats, stats_key::gsd_cm, number(frame.gsd_m * 100.0));
  json_set_key(stats, stats_key::cap, JsonValue::boolean(cap_flown));
  json_set_key(stats, stats_key::capture,
               JsonValue::str(std::string(capture_text(capture.continuous))));

  PreparedPlan prepared;
  prepared.plan =
      object_plan("orbit", clone_params(params), origin, takeoff,
                  object_footprint(camera, footprint_altitude, frame.gsd_m, photo_spacing),
                  std::move(warnings));
  prepared.plan.poi_ll = LatLon{lat, lon};
  prepared.plan.subject_ll = LatLon{lat, lon};
  prepared.plan.stats = std::move(stats);
  prepared.plan.poi = JsonValue::object({{"x", number(0.0)},
                                         {"y", number(0.0)},
                                         {"d", number(object_d)},
                                         {"h", number(object_h)},
                                         {"r", number(radius)}});
  prepared.lines = std::move(lines);
  prepared.speed = capture.speed;
  return prepared;
}

std::expected<Plan, std::string> plan_orbit_mission(double lat, double lon, const Params& params,
                                                    const TakeoffPoint& takeoff) {
  auto prepared = prepare_orbit_mission(lat, lon, params, takeoff);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return assemble_prepared(std::move(*prepared));
}

// ---------------------------------------------------------------------------
// Facade

namespace {

constexpr double kMaxFacadeColumns = 20000.0;
constexpr double kMaxFacadeRows = 2000.0;

}  // namespace

OffsetLine offset_polyline(std::span<const GroundPoint> points, double distance_m,
                           double side_sign) {
  OffsetLine line;
  const std::size_t count = points.size();
  if (count < 2) return line;
  line.normals.reserve(count - 1);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const double dx = points[i + 1].x - points[i].x;
    const double dy = points[i + 1].y - points[i].y;
    double length = accurate_length(dx, dy);
    if (length == 0.0) length = 1e-9;  // repeated point: keep going
    line.normals.push_back({-side_sign * dy / length, side_sign * dx / length});
  }
  line.points.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    GroundPoint direction;
    double stretch = 1.0;
    if (b == 0) {
      direction = line.normals.front();
    } else if (b == count - 1) {
      direction = line.normals.back();
    } else {
      const GroundPoint& before = line.normals[b - 1];
      const GroundPoint& after = line.normals[b];
      const double mx = before.x + after.x;
      const double my = before.y + after.y;
      const double m = accurate_length(mx, my);
      if (m < 1e-6) {  // the line turns right back
        direction = after;
      } else {
        // Mitred corner: the bisector, stretched so both sides keep the
        // distance, at most three times.
        direction = {mx / m, my / m};
        const double along = direction.x * after.x + direction.y * after.y;
        stretch = smaller_ignoring_nan(1.0 / larger_ignoring_nan(along, 0.33), 3.0);
      }
    }
    line.points.push_back({points[b].x + distance_m * stretch * direction.x,
                           points[b].y + distance_m * stretch * direction.y});
  }
  line.cumulative.reserve(count);
  line.cumulative.push_back(0.0);
  for (std::size_t j = 0; j + 1 < count; ++j) {
    line.cumulative.push_back(
        line.cumulative.back() +
        accurate_length(line.points[j + 1].x - line.points[j].x, line.points[j + 1].y - line.points[j].y));
  }
  return line;
}

FacadeColumn sample_offset_polyline(const OffsetLine& line, double length_m, double extension_m,
                                    std::int64_t columns, std::int64_t index) {
  const std::size_t segments = line.normals.size();
  if (segments == 0 || line.points.size() < segments + 1) return {};
  const double sigma =
      static_cast<double>(index) * (length_m + 2.0 * extension_m) / static_cast<double>(columns) -
      extension_m;
  std::size_t j = 0;
  if (sigma <= 0.0) {
    j = 0;
  } else if (sigma >= length_m) {
    j = segments - 1;
  } else {
    // Largest j in [0, segments) with cumulative[j] <= sigma.
    const auto first = line.cumulative.begin();
    const auto after =
        std::upper_bound(first, first + static_cast<std::ptrdiff_t>(segments), sigma);
    j = after == first ? 0 : static_cast<std::size_t>(after - first) - 1;
  }
  const GroundPoint& a = line.points[j];
  const GroundPoint& b = line.points[j + 1];
  // Not clamped: the end segments run on straight beyond the ends.
  const double t = (sigma - line.cumulative[j]) /
                   larger_ignoring_nan(line.cumulative[j + 1] - line.cumulative[j], 1e-9);
  const GroundPoint& normal = line.normals[j];
  return {{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)},
          wrap180(std::atan2(-normal.x, -normal.y) * kRadToDeg)};
}

std::expected<PreparedPlan, std::string> prepare_facade_mission(std::span<const LatLon> points,
                                                                const Params& params,
                                                                const TakeoffPoint& takeoff) {
  if (points.size() < 2)
    return std::unexpected("Draw the facade as a line with at least 2 points.");
  std::vector<std::string> warnings;
  const CameraSpec& camera = camera_for_params(params, warnings);

  const LatLon centre = mean_lat_lon(points);
  const LocalOrigin origin = make_local_origin(centre.lat, centre.lon);
  std::vector<GroundPoint> drawn;
  drawn.reserve(points.size());
  for (const LatLon& p : points) drawn.push_back(to_local(origin, p.lat, p.lon));

  const double distance = larger_ignoring_nan(params.facade_distance, 1.0);
  if (distance < 6.0) {
    warnings.push_back("Only " + format_fixed(distance, 0) +
                       " m from the wall - waypoint missions don't reliably avoid obstacles.");
  }
  const double side_sign = params.facade_side == "left" ? 1.0 : -1.0;
  const OffsetLine line = offset_polyline(drawn, distance, side_sign);
  const double length = line.cumulative.back();

  const SubjectFrame frame = frame_at_distance(camera, distance);
  const double front = planner_overlap(params.front_overlap);
  const double side = planner_overlap(params.side_overlap);
  const double column_spacing = larger_ignoring_nan((1.0 - front / 100.0) * frame.width_m, 0.5);
  const double row_spacing = larger_ignoring_nan((1.0 - side / 100.0) * frame.height_m, 0.5);
  const double extension = 0.3 * frame.width_m;

  // Tested before it is made whole, so a count that is not a number fails.
  const double columns_exact = std::ceil((length + 2.0 * extension) / column_spacing - 1e-9);
  if (!(columns_exact <= kMaxFacadeColumns))
    return std::unexpected(
        "The facade line is too long for this overlap - raise the distance or lower the overlap.");
  const std::int64_t columns = std::max<std::int64_t>(saturate_to_int64(columns_exact), 1);
  const double spacing_used = (length + 2.0 * extension) / static_cast<double>(columns);
  std::vector<FacadeColumn> column_poses;
  column_poses.reserve(static_cast<std::size_t>(columns) + 1);
  for (std::int64_t i = 0; i <= columns; ++i)
    column_poses.push_back(sample_offset_polyline(line, length, extension, columns, i));

  if (params.facade_top > params.max_agl) {
    warnings.push_back("Facade top " + format_fixed(params.facade_top, 0) + " m exceeds max " +
                       format_fixed(params.max_agl, 0) + " m - capped.");
  }
  const double top = smaller_ignoring_nan(params.facade_top, params.max_agl);
  const double base = smaller_ignoring_nan(top, params.facade_base);
  std::vector<double> heights;
  if (top > base) {
    const double rows_exact = std::ceil((top - base) / row_spacing - 1e-9) + 1.0;
    if (!(rows_exact <= kMaxFacadeRows))
      return std::unexpected("Too many facade rows - raise the distance or lower the overlap.");
    const auto rows = static_cast<std::int64_t>(rows_exact);
    if (rows >= 2) {
      for (std::int64_t k = 0; k < rows; ++k)
        heights.push_back(top -
                          static_cast<double>(k) * (top - base) / static_cast<double>(rows - 1));
    } else {
      heights.push_back(top);
    }
  } else {
    heights.push_back(top);
  }
  if (static_cast<double>(heights.size()) * static_cast<double>(columns + 1) >
      static_cast<double>(kMaxPlanPhotoPoints))
    return std::unexpected(
        "Too many photos for this facade - raise the distance or lower the overlap.");

  const CaptureSpeed capture =
      check_continuous_capture_speed(params, camera, frame.gsd_m, spacing_used, warnings, "wall");
  const double pitch = clamp_or_nan(params.facade_pitch, -90.0, 20.0);

  const std::string row_label =
      "Facade rows \u00B7 " + format_fixed(static_cast<double>(heights.size()), 0);
  std::vector<PhotoLine> lines;
  JsonValue row_detail = JsonValue::list();
  std::vector<LocalPoint> row_points(column_poses.size());
  std::vector<double> row_headings(column_poses.size());
  for (std::size_t k = 0; k < heights.size(); ++k) {
    const double h = heights[k];
    // Serpentine: odd rows fly back along the columns.
    for (std::size_t i = 0; i < column_poses.size(); ++i) {
      const FacadeColumn& column = column_poses[k % 2 == 0 ? i : column_poses.size() - 1 - i];
      row_points[i] = {column.point.x, column.point.y, h};
      row_headings[i] = column.heading;
    }
    std::vector<PhotoLine> row_lines =
        capture.continuous
            ? build_path_lines(row_points, row_headings, pitch, capture.speed, params.accel,
                               params.max_waypoints)
            : build_photo_lines(row_points, row_headings, pitch, params, capture.speed, true);
    for (PhotoLine& row_line : row_lines) {
      row_line.group_id = "rows";
      row_line.label = row_label;
      lines.push_back(std::move(row_line));
    }
    row_detail.items.push_back(pair_rounded(h, pitch));
  }
  if (base < 3.0)
    warnings.push_back("Lowest row below 3 m - watch for people, vehicles, vegetation.");

  double wall_length = 0.0;
  for (std::size_t i = 0; i + 1 < drawn.size(); ++i)
    wall_length += accurate_length(drawn[i + 1].x - drawn[i].x, drawn[i + 1].y - drawn[i].y);

  JsonValue stats = JsonValue::object();
  json_set_key(stats, stats_key::capture,
               JsonValue::str(std::string(capture_text(capture.continuous))));
  json_set_key(stats, stats_key::wall_length_m, number(wall_length));
  json_set_key(stats, stats_key::surface_dist_m, number(distance));
  json_set_key(stats, stats_key::surface_gsd_cm, number(frame.gsd_m * 100.0));
  json_set_key(stats, stats_key::gsd_cm, number(frame.gsd_m * 100.0));
  json_set_key(stats, stats_key::rows, number(static_cast<double>(heights.size())));
  json_set_key(stats, stats_key::photos_per_row, number(static_cast<double>(columns + 1)));
  json_set_key(stats, stats_key::row_detail, std::move(row_detail));
  json_set_key(stats, stats_key::altitude_m, number(top));

  JsonValue drawn_points = JsonValue::list();
  for (const GroundPoint& p : drawn)
    drawn_points.items.push_back(
        JsonValue::list({number(round_to_decimals(p.x, 2)), number(round_to_decimals(p.y, 2))}));

  PreparedPlan prepared;
  prepared.plan =
      object_plan("facade", clone_params(params), origin, takeoff,
                  object_footprint(camera, top, frame.gsd_m, spacing_used), std::move(warnings));
  prepared.plan.subject_ll = points[points.size() / 2];
  prepared.plan.stats = std::move(stats);
  prepared.plan.facade = JsonValue::object(
      {{"pts", std::move(drawn_points)}, {"top", number(top)}, {"base", number(base)}});
  prepared.lines = std::move(lines);
  prepared.speed = capture.speed;
  return prepared;
}

std::expected<Plan, std::string> plan_facade_mission(std::span<const LatLon> points,
                                                     const Params& params,
                                                     const TakeoffPoint& takeoff) {
  auto prepared = prepare_facade_mission(points, params, takeoff);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return assemble_prepared(std::move(*prepared));
}
