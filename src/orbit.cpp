/*
 * Plans photo flights around an upright object, as rings with an optional nadir grid above its
 * roof, and along a wall, as rows at a fixed distance. The two prepare functions go from camera
 * and distance to heights and spacing, reject plans with too many photos, settle the speed and
 * then build photo lines, stats and a plan. The plan functions pass this to assemble_prepared,
 * which counts in the wind before it assembles the missions. One warnings list travels through the
 * steps and ends up in the plan, while an error returns at once as text and leaves no plan.
 */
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
  // Similar triangles: the frame grows with distance as the sensor does with focal length. At 10
  // m, a 36 x 24 mm sensor behind 24 mm covers 15 x 10 m, and with 6000 pixels across one pixel is
  // 2.5 mm. The values are width, height and metres per pixel, in that order.
  return {distance_m * camera.sensor_w / camera.focal, distance_m * camera.sensor_h / camera.focal,
          distance_m * camera.sensor_w / (camera.focal * camera.img_w)};
}

double horizontal_fov_deg(const CameraSpec& camera) {
  // Half the sensor over the focal length is the tangent of half the angle. A 36 mm wide sensor at
  // 18 mm gives 2 * atan(1) = 90 degrees.
  return 2.0 * std::atan(camera.sensor_w / (2.0 * camera.focal)) * kRadToDeg;
}

double vertical_fov_deg(const CameraSpec& camera) {
  return 2.0 * std::atan(camera.sensor_h / (2.0 * camera.focal)) * kRadToDeg;
}

// The slowest of three demands decides: what the exposure needs, what the camera needs for the
// format and what the user sets as a minimum. Pictures saved in both formats count as raw.
double base_photo_interval(const Params& params, const CameraSpec& camera) {
  const double long_exposure_s = moving_exposure_interval_s(exposure_time_s(params.shutter_denom));
  const bool raw = params.photo_format == "raw" || params.photo_format == "jpeg_raw";
  const double camera_min_s = raw ? camera.min_int_raw : camera.min_int_jpg;
  return larger_ignoring_nan(long_exposure_s,
                             larger_ignoring_nan(camera_min_s, params.min_photo_interval));
}

double stop_time_per_photo(const Params& params, const CameraSpec& camera) {
  const double interval_s = base_photo_interval(params, camera);
  // Hovering and waiting for the camera overlap in time, so the longer one counts, plus a fixed
  // 0.8 s. A 3 s hover with a 2 s interval makes 3.8 s.
  return larger_ignoring_nan(planned_photo_interval_s(interval_s), params.hover_time) + 0.8;
}

double planner_speed(const Params& params, double default_speed) {
  const double requested = params.speed > 0.0 ? params.speed : default_speed;
  // The floor of 1 m/s is applied last, so it also wins over a smaller max_speed.
  return larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, requested), 1.0);
}

std::optional<GroundPoint> takeoff_in_plane(const LocalOrigin& origin,
                                            const TakeoffPoint& takeoff) {
  if (!takeoff.present) return std::nullopt;
  return to_local(origin, takeoff.lat, takeoff.lon);
}

// A run of n gaps has n + 1 photos. At the largest integer the count stays put instead of
// overflowing.
std::int64_t count_with_ends(std::int64_t gaps) {
  return gaps == std::numeric_limits<std::int64_t>::max() ? gaps : gaps + 1;
}

GridFootprint object_footprint(const CameraSpec& camera, double altitude_m, double gsd_m,
                               double photo_spacing_m) {
  GridFootprint footprint;
  // The footprint keeps a pointer, not a copy, so the camera must outlive it and the plan it is
  // moved into.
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
  // Both forms come from the same point: metres in the local plane for the planning, latitude and
  // longitude for the globe.
  if (takeoff.present) plan.takeoff_ll = LatLon{takeoff.lat, takeoff.lon};
  return plan;
}

Plan assemble_prepared(PreparedPlan prepared) {
  // The battery budget of the split reads the wind factor.
  count_wind_in_plan(prepared.plan, prepared.lines, prepared.speed);
  return assemble_plan(std::move(prepared.plan), std::move(prepared.lines), prepared.speed, true);
}

// ---------------------------------------------------------------------------
// Continuous-capture speed check

CaptureSpeed check_continuous_capture_speed(const Params& params, const CameraSpec& camera,
                                            double gsd_m, double photo_spacing_m,
                                            std::vector<std::string>& warnings,
                                            std::string_view subject) {
  // Stopping for each photo rules out motion blur and missed intervals, so neither limit is
  // checked. An unset speed becomes 4 m/s, and the result is kept between 0.5 m/s and max_speed.
  if (params.obj_capture != "fly") {
    const double requested = params.speed > 0.0 ? params.speed : 4.0;
    return {false, larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, requested), 0.5)};
  }

  const double exposure_s = exposure_time_s(params.shutter_denom);
  // The camera may travel max_blur_px pixels of ground during one exposure. One pixel of 1 cm at
  // 1/1000 s allows 0.01 / 0.001 = 10 m/s.
  const double blur_limit = params.max_blur_px * gsd_m / exposure_s;
  const double base_interval_s = base_photo_interval(params, camera);
  const double needed_interval_s = planned_photo_interval_s(base_interval_s);
  // The next photo point must not be reached before the camera is ready: 6 m of spacing at 2 s
  // allow 3 m/s.
  const double interval_limit = photo_spacing_m / needed_interval_s;
  // The fastest speed that meets both limits and max_speed. It serves as the default when none is
  // set and as the value the "speed" fix falls back to.
  const double automatic =
      smaller_ignoring_nan(params.max_speed, smaller_ignoring_nan(interval_limit, blur_limit));
  double speed = params.speed > 0.0 ? params.speed : automatic;

  // The small margin keeps a speed that equals the limit apart from rounding from raising a
  // warning; the same holds for the interval test below.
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
  // Tested after the fix and before the floor below, so the warning names the speed the limits
  // really lead to, such as 0.6 m/s, and not the 1 m/s that is flown.
  if (speed < 1.0) {
    std::string text = "Continuous ";
    text += subject;
    text += " capture would crawl at ";
    append_fixed(text, speed, 1);
    text += " m/s - use a faster shutter (\u26A1 As fast as possible) or stop & shoot.";
    warnings.push_back(std::move(text));
  }
  // The floor of 1 m/s comes last and wins over the limits and max_speed.
  return {true, larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, speed), 1.0)};
}

// ---------------------------------------------------------------------------
// Orbit

namespace {

// Checked before the heights are reserved. Together with the limit below it holds the product of
// rings and photos to 50,000,000, far from overflow.
constexpr std::int64_t kMaxOrbitRings = 500;
constexpr std::int64_t kMaxRingPhotos = 100000;

// The distance from the object's surface chosen when none is given: the
// object's width fills the frame's width with a tenth to spare.
constexpr double kAutoDistanceFrameShare = 1.1;
// Applies to the automatic distance only; one set by the user may be shorter.
constexpr double kAutoDistanceMinM = 8.0;
// Nearer than this, a waypoint mission does not reliably avoid the object.
constexpr double kNearObjectWarnM = 6.0;

// Default ring heights: the lowest a quarter up the object, at least 3 m; the
// highest above the object's top by 0.4 of the distance, at least 5 m.
constexpr double kBottomRingShare = 0.25;
constexpr double kBottomRingMinM = 3.0;
constexpr double kTopRingDistanceShare = 0.4;
constexpr double kTopRingMinAboveM = 5.0;
// Rings below this height come close to people, vehicles and vegetation.
constexpr double kLowRingWarnM = 5.0;

// Below this angle between photos a ring only adds near-duplicates.
constexpr double kMinAngleStepDeg = 2.0;
// The camera aims at the ring's own height, kept between these shares of the
// object's height.
constexpr double kAimHighShare = 0.85;
constexpr double kAimLowShare = 0.15;
// The gimbal's pitch range, degrees.
constexpr double kGimbalPitchMinDeg = -90.0;
constexpr double kGimbalPitchMaxDeg = 20.0;

// The top cap's outline: a regular polygon a little wider than the object.
constexpr int kCapOutlineSides = 18;
constexpr double kCapOutlineWidening = 1.15;
// The cap's speed: 4 m/s unless the user's stop-and-shoot speed applies,
// never below 0.5 m/s.
constexpr double kCapDefaultSpeed = 4.0;
constexpr double kCapMinSpeed = 0.5;

std::string_view capture_text(bool continuous) {
  return continuous ? kCaptureContinuous : kCaptureStop;
}

JsonValue number(double x) { return JsonValue::num(x); }

// One entry of the stats details, a height and a pitch, both rounded to one decimal.
JsonValue pair_rounded(double a, double b) {
  return JsonValue::list({number(round_to_decimals(a, 1)), number(round_to_decimals(b, 1))});
}

// The squared distance, horizontal only. It orders points just as the distance does and saves the
// root.
double distance2(const GroundPoint& a, double x, double y) {
  const double dx = x - a.x;
  const double dy = y - a.y;
  return dx * dx + dy * dy;
}

// The top cap is flown only this far above the roof or more: nearer, a
// waypoint mission does not reliably clear the object.
constexpr double kCapClearanceM = 6.0;

double top_cap_speed(const Params& params, bool continuous) {
  const double requested = continuous ? kCapDefaultSpeed : (params.speed > 0.0 ? params.speed : kCapDefaultSpeed);
  return larger_ignoring_nan(smaller_ignoring_nan(params.max_speed, requested), kCapMinSpeed);
}

// The nadir grid over the object's roof: an 18-gon a little wider than the
// object, flown stop-and-shoot straight down at `altitude_m` above home. Its
// footprint and spacing are those of the distance to the roof. The grid's own
// notes are dropped: the orbit tells the user what matters.
std::expected<std::vector<PhotoLine>, std::string> plan_orbit_top_cap(
    const Params& params, const CameraSpec& camera, double object_d, double object_h,
    double altitude_m, double speed, const std::optional<GroundPoint>& start_ref) {
  // A copy, so that the settings forced below do not reach the orbit's own params.
  Params cap = clone_params(params);
  // The photos show the roof, not the ground. Over a 25 m object at 40 m the footprint is worked
  // out for 15 m, so that overlap holds on the roof. Once it is known, its altitude is set back to
  // the height above home.
  cap.altitude = altitude_m - object_h;
  // The settings from here on override what the user chose for area grids, so the cap is a single
  // pass straight down with a stop at each photo, whatever those options say.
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

  // A 20 m wide object gets an outline with a radius of 1.15 * 20 / 2 = 11.5 m and a corner every
  // 20 degrees.
  const double outline_radius = kCapOutlineWidening * object_d / 2.0;
  const double corner_step_deg = 360.0 / kCapOutlineSides;
  std::vector<GroundPoint> outline;
  outline.reserve(kCapOutlineSides);
  for (int corner = 0; corner < kCapOutlineSides; ++corner) {
    const double a = corner_step_deg * corner * kDegToRad;
    // Sine for x and cosine for y make the angle a compass bearing: corner 0 lies due north and
    // the corners run clockwise.
    outline.push_back({outline_radius * std::sin(a), outline_radius * std::cos(a)});
  }
  std::optional<GroundPoint> start = start_ref;
  auto grid = generate_grid_lines(outline, cap, footprint, start, dropped, speed);
  // An error of the grid planner is passed on as it stands; only its notes are dropped.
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
    // How far the point is outside the wall and how far above or below the cylinder, joined as the
    // sides of a right triangle. With a radius of 5 m and a height of 20 m, a point 9 m from the
    // axis at 23 m is 4 m out and 3 m above, so 5 m away. Inside the object both are zero.
    const double out = larger_ignoring_nan(accurate_length(x, y) - object_r, 0.0);
    const double above = z > object_h ? z - object_h : (z < 0.0 ? -z : 0.0);
    return accurate_length(out, above);
  };
  // Each round keeps two thirds of the interval; 100 rounds leave far below
  // a millimetre of any leg.
  constexpr int kNarrowingRounds = 100;
  double lo = 0.0;
  double hi = 1.0;
  for (int round = 0; round < kNarrowingRounds; ++round) {
    const double third_a = lo + (hi - lo) / 3.0;
    const double third_b = hi - (hi - lo) / 3.0;
    // Convexity makes the cut valid: if the first probe is no farther from the object than the
    // second, a minimum lies before the second, and the part behind it can go.
    if (distance_at(third_a) <= distance_at(third_b)) hi = third_b;
    else lo = third_a;
  }
  // The loop only closes in on the ends of the leg, so both are measured directly as well. This
  // matters when the leg is nearest to the object right where it starts or stops.
  return smaller_ignoring_nan(distance_at((lo + hi) / 2.0),
                              smaller_ignoring_nan(distance_at(0.0), distance_at(1.0)));
}

// From the cap down to the first ring: when the straight leg would pass near
// the object, fly out at the cap's height to above the ring's first point
// first, then descend. The extra waypoint ends the cap and takes no photo.
void leave_cap_clear_of_object(std::vector<PhotoLine>& lines, std::size_t cap_lines,
                               const Waypoint& ring_first, double object_r, double object_h,
                               double cap_speed, double accel) {
  // The caller runs this for the first ring only. Without a cap there is no leg to check, and
  // cap_lines - 1 would wrap around.
  if (cap_lines == 0 || lines[cap_lines - 1].waypoints.empty()) return;
  PhotoLine& last_cap = lines[cap_lines - 1];
  const Waypoint& cap_end = last_cap.waypoints.back();
  const LocalPoint from{cap_end.x, cap_end.y, cap_end.z};
  const LocalPoint to{ring_first.x, ring_first.y, ring_first.z};
  if (!(leg_clearance(from, to, object_r, object_h) < kCapClearanceM)) return;
  // A copy of the cap's last waypoint with a new x and y keeps its height, so the drone leaves
  // level and comes down outside the object. The two flags keep the point from taking a photo.
  Waypoint out = clone_waypoint(cap_end);
  out.x = ring_first.x;
  out.y = ring_first.y;
  out.photo = false;
  out.no_actions = true;
  // Measured before `out` is moved into the list. The leg is level, so the horizontal distance is
  // its full length.
  const double leg = distance_2d(from, out);
  last_cap.waypoints.push_back(std::move(out));
  // Length and time of the line must include the added leg: the missions are summed from these
  // totals and not from the waypoints within a line.
  last_cap.length_m += leg;
  last_cap.time_s += leg_time(leg, cap_speed, accel);
}

// What the orbit is built around: the object, and the rings' distance.
struct OrbitGeometry {
  double object_h = 0.0;
  double object_d = 0.0;
  double surface_dist = 0.0;  // from the object's surface
  double radius = 0.0;        // from the object's axis
  SubjectFrame frame;         // the photos' frame on the surface
};

OrbitGeometry orbit_geometry(const Params& params, const CameraSpec& camera, std::vector<std::string>& warnings) {
  OrbitGeometry geometry;
  // At least 1 m in height and width, so that an unset or NaN size still gives an object and later
  // divisions have something to work with.
  geometry.object_h = larger_ignoring_nan(params.obj_height, 1.0);
  geometry.object_d = larger_ignoring_nan(params.obj_diameter, 1.0);
  double surface_dist = params.orbit_distance;
  // Zero, negative and NaN all ask for the automatic distance. A 20 m wide object with 24 mm focal
  // length and a 36 mm sensor gives 1.1 * 20 * 24 / 36 = 14.7 m; one of 5 m would give 3.7 m and
  // is raised to 8 m.
  if (!(surface_dist > 0.0)) {
    const double automatic = kAutoDistanceFrameShare * geometry.object_d * camera.focal / camera.sensor_w;
    surface_dist = automatic > kAutoDistanceMinM ? automatic : kAutoDistanceMinM;
  }
  if (surface_dist < kNearObjectWarnM) {
    warnings.push_back("Only " + format_fixed(surface_dist, 0) +
                       " m from the object - waypoint missions don't reliably avoid obstacles.");
  }
  geometry.surface_dist = surface_dist;
  // Flight paths are laid out from the axis and photo scale from the surface. 15 m from a 20 m
  // wide object make a radius of 25 m, while the frame is still that of 15 m.
  geometry.radius = surface_dist + geometry.object_d / 2.0;
  geometry.frame = frame_at_distance(camera, surface_dist);
  return geometry;
}

// Ring heights above home, from the top down.
std::expected<std::vector<double>, std::string> orbit_ring_heights(const Params& params,
                                                                   const OrbitGeometry& geometry,
                                                                   std::vector<std::string>& warnings) {
  const double object_h = geometry.object_h;
  // A 40 m object gives 10 m; an 8 m object would give 2 m and gets 3 m.
  const double bottom_default = larger_ignoring_nan(kBottomRingShare * object_h, kBottomRingMinM);
  // At 15 m from a 40 m object the top ring is 40 + 0.4 * 15 = 46 m high. At 10 m the share would
  // be 4 m, so the least of 5 m applies and gives 45 m.
  double top = params.ring_max_height > 0.0
                   ? params.ring_max_height
                   : larger_ignoring_nan(kTopRingDistanceShare * geometry.surface_dist, kTopRingMinAboveM) +
                         object_h;
  if (top > params.max_agl) {
    warnings.push_back("Top ring " + format_fixed(top, 0) + " m exceeds max " +
                       format_figure(params.max_agl) + " m - capped.");
    top = params.max_agl;
  }
  // Bounded by the top after the height limit has been applied. If the limit falls below the
  // wanted bottom, both become the same height instead of changing places.
  const double bottom = smaller_ignoring_nan(
      top, params.ring_min_height > 0.0 ? params.ring_min_height : bottom_default);

  std::int64_t ring_count = params.orbit_rings;
  // Zero or less asks for as many rings as the side overlap needs. A 10 m high frame with 60
  // percent overlap leaves 4 m between rings, so 36 m from bottom to top take 9 gaps and 10 rings.
  // The gap is at least 1 m, which also prevents a division by zero.
  if (ring_count <= 0) {
    const double side = clamp_overlap(params.side_overlap);
    const double ring_gap = larger_ignoring_nan(1.0, geometry.frame.height_m * (1.0 - side / 100.0));
    ring_count = std::max<std::int64_t>(1, count_with_ends(ceil_count((top - bottom) / ring_gap)));
  }
  if (ring_count > kMaxOrbitRings)
    return std::unexpected("Too many orbit rings - lower the ring count or the overlap.");

  std::vector<double> heights;
  heights.reserve(static_cast<std::size_t>(ring_count));
  // A single ring flies midway between bottom and top. The formula for several rings would divide
  // by zero here.
  if (ring_count == 1) {
    heights.push_back((bottom + top) / 2.0);
  } else {
    for (std::int64_t ring = 0; ring < ring_count; ++ring)
      heights.push_back(bottom + static_cast<double>(ring) * (top - bottom) /
                                     static_cast<double>(ring_count - 1));
    // Built from the bottom up and then turned round, so the flight starts at the top ring, the
    // one nearest to the cap.
    std::reverse(heights.begin(), heights.end());
  }
  return heights;
}

// The angle between photos on a ring: the front overlap's, at least 2
// degrees, at most the user's maximum; whole photos per turn.
struct RingSpacing {
  std::int64_t photos = 0;
  double step_deg = 0.0;
  double spacing_m = 0.0;  // along the ring
};

std::expected<RingSpacing, std::string> orbit_ring_spacing(const Params& params, const OrbitGeometry& geometry,
                                                           std::size_t ring_count) {
  // Zero, negative and NaN are refused here, because the step below would take over a zero and 360
  // would be divided by it.
  if (!(params.orbit_max_step > 0.0))
    return std::unexpected("The max angle between photos must be above 0° - raise it.");
  const double front = clamp_overlap(params.front_overlap);
  // A step that is not a number is raised like one below 2 degrees.
  const double wanted_step = geometry.frame.width_m * (1.0 - front / 100.0) / geometry.radius * kRadToDeg;
  // The user's maximum is applied last, so a maximum of 1.5 degrees wins over the least step of 2.
  const double step =
      smaller_ignoring_nan(larger_ignoring_nan(wanted_step, kMinAngleStepDeg), params.orbit_max_step);
  // Rounded up to whole photos so that the turn closes evenly: 360 / 6.88 is 52.4, so 53 photos
  // are taken.
  const std::int64_t ring_photos = ceil_count(360.0 / step);
  if (ring_photos > kMaxRingPhotos)
    return std::unexpected("Too many photos per orbit ring - raise the max angle between photos.");
  // Both factors are bounded above, so the product cannot overflow.
  if (static_cast<std::int64_t>(ring_count) * ring_photos > kMaxPlanPhotoPoints)
    return std::unexpected(
        "Too many photos for this orbit - raise the max angle between photos or lower the ring count.");
  RingSpacing spacing;
  spacing.photos = ring_photos;
  // The rounding up makes the step slightly smaller, here 6.79 degrees or 2.96 m along the ring,
  // so it does not take away overlap.
  spacing.step_deg = 360.0 / static_cast<double>(ring_photos);
  spacing.spacing_m = spacing.step_deg * kDegToRad * geometry.radius;
  return spacing;
}

// Bearing from the object of the first photo: the user's, else towards the
// entry point, else towards the takeoff point, else north.
double orbit_start_bearing(const Params& params, const std::optional<GroundPoint>& entry_point,
                           const std::optional<GroundPoint>& takeoff_local) {
  // Zero is a valid bearing, north, so a negative value stands for unset.
  if (params.orbit_start >= 0.0) return params.orbit_start;
  // With x before y, atan2 gives the bearing clockwise from north: a point 10 m due east gives 90
  // degrees.
  if (entry_point) return std::atan2(entry_point->x, entry_point->y) * kRadToDeg;
  if (takeoff_local) return std::atan2(takeoff_local->x, takeoff_local->y) * kRadToDeg;
  return 0.0;
}

// The top cap's lines, appended to `lines` when the cap is asked for and
// fits under the height limit; otherwise a warning says why it is left out.
// Moves `start_ref` to the cap's end and raises `footprint_altitude` to it.
std::expected<bool, std::string> add_orbit_top_cap(const Params& params, const CameraSpec& camera,
                                                   const OrbitGeometry& geometry, double cap_speed,
                                                   std::vector<PhotoLine>& lines,
                                                   std::optional<GroundPoint>& start_ref,
                                                   double& footprint_altitude,
                                                   std::vector<std::string>& warnings) {
  // False means that no cap is flown, which is not an error: the rings are planned all the same.
  // An error from the grid planner ends the whole orbit.
  if (!params.orbit_top_cap) return false;
  const double object_h = geometry.object_h;
  // The cap keeps the same distance from the roof as the rings do from the wall, unless the height
  // limit is lower.
  const double cap_altitude = smaller_ignoring_nan(params.max_agl, geometry.surface_dist + object_h);
  if (cap_altitude >= object_h + kCapClearanceM) {
    auto cap = plan_orbit_top_cap(params, camera, geometry.object_d, object_h, cap_altitude, cap_speed,
                                  start_ref);
    if (!cap) return std::unexpected(std::move(cap.error()));
    if (!cap->empty()) {
      const Waypoint& last = cap->back().waypoints.back();
      // The first ring then starts at its photo point nearest to where the cap ends.
      start_ref = GroundPoint{last.x, last.y};
    }
    for (PhotoLine& line : *cap) lines.push_back(std::move(line));
    footprint_altitude = larger_ignoring_nan(footprint_altitude, cap_altitude);
    return true;
  }
  // Names the setting that is really in the way. For a 40 m object with a 45 m limit, no distance
  // would help, so the limit is blamed. With a 120 m limit and a distance of 5 m the cap would fly
  // at 45 m, and the distance is blamed.
  if (!(params.max_agl >= object_h + kCapClearanceM)) {
    warnings.push_back("Top cap left out: the max height of " + format_figure(params.max_agl) +
                       " m leaves less than 6 m above the " + format_fixed(object_h, 0) +
                       " m object - raise the max height to photograph the roof.");
  } else {
    warnings.push_back("Top cap left out: the distance of " + format_fixed(geometry.surface_dist, 0) +
                       " m leaves less than 6 m above the " + format_fixed(object_h, 0) +
                       " m object - raise the distance to photograph the roof.");
  }
  return false;
}

// One ring's photo points and headings (towards the object), starting at
// `offset_deg` and turning by `direction`; the point nearest `start_ref`
// comes first.
void ring_photo_points(const OrbitGeometry& geometry, const RingSpacing& spacing, double height,
                       double offset_deg, double direction, const std::optional<GroundPoint>& start_ref,
                       std::vector<LocalPoint>& positions, std::vector<double>& headings) {
  const auto photo_count = static_cast<std::size_t>(spacing.photos);
  // The two lists are reused from ring to ring. Setting their size also drops the closing point
  // that ring_lines adds to them for continuous capture.
  positions.resize(photo_count);
  headings.resize(photo_count);
  for (std::size_t j = 0; j < photo_count; ++j) {
    const double bearing = offset_deg + static_cast<double>(j) * direction * spacing.step_deg;
    const double b = bearing * kDegToRad;
    positions[j] = {geometry.radius * std::sin(b), geometry.radius * std::cos(b), height};
    // The camera looks back at the axis, half a turn from the bearing: a photo taken due east of
    // the object looks west.
    headings[j] = wrap180(bearing + 180.0);
  }
  if (!start_ref) return;
  std::size_t nearest = 0;
  double best = distance2(*start_ref, positions[0].x, positions[0].y);
  for (std::size_t j = 1; j < photo_count; ++j) {
    const double d = distance2(*start_ref, positions[j].x, positions[j].y);
    // On a tie the earlier point stays, so equal distances give the same plan each time.
    if (d < best) {
      best = d;
      nearest = j;
    }
  }
  // Both lists are turned by the same amount, so each heading stays with its position. The order
  // around the ring and its direction stay the same; only the starting point moves.
  std::rotate(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(nearest), positions.end());
  std::rotate(headings.begin(), headings.begin() + static_cast<std::ptrdiff_t>(nearest), headings.end());
}

// One ring's lines: a closed loop for continuous capture (the first photo
// point is flown again, not photographed), else one stop per photo.
std::vector<PhotoLine> ring_lines(const Params& params, const CaptureSpeed& capture, double pitch,
                                  std::vector<LocalPoint>& positions, std::vector<double>& headings) {
  if (!capture.continuous) return build_photo_lines(positions, headings, pitch, params, capture.speed, true);
  // Adds to the caller's own lists, so whoever needs the ring's last photo must read it before
  // this call.
  positions.push_back(positions.front());
  headings.push_back(headings.front());
  std::vector<PhotoLine> lines =
      build_path_lines(positions, headings, pitch, capture.speed, params.accel, params.max_waypoints);
  // The path may come back as several lines because of max_waypoints; the repeated point is at the
  // end of the last one. Taking away its photo and its pose keeps the number of photos at the
  // planned count.
  PhotoLine& closing = lines.back();
  if (!closing.waypoints.empty()) closing.waypoints.back().photo = false;
  if (!closing.poses.empty()) closing.poses.pop_back();
  return lines;
}

// Gimbal pitch on a ring at `height`: aimed over the surface distance, not
// the radius, at the ring's height kept within the object's middle.
double ring_pitch(const OrbitGeometry& geometry, double height) {
  const double object_h = geometry.object_h;
  // For a 40 m object the aim stays between 6 and 34 m. A ring at 46 m aims at 34 m, one at 10 m
  // looks level and one at 3 m aims up at 6 m.
  const double aim = larger_ignoring_nan(
      smaller_ignoring_nan(smaller_ignoring_nan(kAimHighShare * object_h, height), object_h),
      kAimLowShare * object_h);
  // Looking down is negative. From 46 m at a distance of 15 m the pitch is -atan(12 / 15), about
  // -39 degrees; from 3 m it is about +11.
  return clamp_or_nan(-std::atan2(height - aim, geometry.surface_dist) * kRadToDeg, kGimbalPitchMinDeg,
                      kGimbalPitchMaxDeg);
}

}  // namespace

std::expected<PreparedPlan, std::string> prepare_orbit_mission(double lat, double lon,
                                                               const Params& params,
                                                               const TakeoffPoint& takeoff) {
  std::vector<std::string> warnings;
  const CameraSpec& camera = camera_for_params(params, warnings);
  const LocalOrigin origin = make_local_origin(lat, lon);
  const std::optional<GroundPoint> takeoff_local = takeoff_in_plane(origin, takeoff);

  const OrbitGeometry geometry = orbit_geometry(params, camera, warnings);
  auto ring_heights = orbit_ring_heights(params, geometry, warnings);
  if (!ring_heights) return std::unexpected(std::move(ring_heights.error()));
  const std::vector<double>& heights = *ring_heights;
  // The spacing needs the final number of rings, since it limits the photos of the whole orbit and
  // not just of one turn.
  const auto ring_spacing = orbit_ring_spacing(params, geometry, heights.size());
  if (!ring_spacing) return std::unexpected(ring_spacing.error());
  const RingSpacing& spacing = *ring_spacing;

  // Where the first photo goes, and where the flight comes from.
  const std::optional<GroundPoint> entry_point = parse_lat_lon_text(params.entry, origin);
  const double start_bearing = orbit_start_bearing(params, entry_point, takeoff_local);
  // Checked against the spacing after rounding to whole photos, because that is the distance the
  // camera has between two shots.
  const CaptureSpeed capture = check_continuous_capture_speed(params, camera, geometry.frame.gsd_m,
                                                              spacing.spacing_m, warnings, "object");
  // The entry point goes before the takeoff point. With neither, the top ring keeps its start
  // bearing unless a cap has moved the reference.
  std::optional<GroundPoint> start_ref = entry_point ? entry_point : takeoff_local;

  // There is at least one ring here, so front() is valid.
  double highest_ring = heights.front();
  for (double h : heights) highest_ring = larger_ignoring_nan(highest_ring, h);
  double footprint_altitude = highest_ring;

  std::vector<PhotoLine> lines;
  const double cap_speed = top_cap_speed(params, capture.continuous);
  // Runs before the rings because it changes what they use: its lines come first in the flight,
  // and it moves start_ref to the end of the cap.
  const auto cap_flown =
      add_orbit_top_cap(params, camera, geometry, cap_speed, lines, start_ref, footprint_altitude, warnings);
  if (!cap_flown) return std::unexpected(cap_flown.error());
  const std::size_t cap_lines = lines.size();

  // Anything other than "cw" turns counterclockwise.
  const double direction = params.orbit_direction == "cw" ? 1.0 : -1.0;
  const std::string ring_label = "Rings \u00B7 " + format_fixed(static_cast<double>(heights.size()), 0) +
                                 " \u00D7 around the POI";
  JsonValue ring_detail = JsonValue::list();
  std::vector<LocalPoint> positions;
  std::vector<double> headings;
  for (std::size_t ring = 0; ring < heights.size(); ++ring) {
    const double h = heights[ring];
    const double pitch = ring_pitch(geometry, h);
    // Every other ring is turned by half a step, so its photos fall between the last ring's.
    const double offset = start_bearing + (ring % 2 == 1 ? spacing.step_deg / 2.0 : 0.0);
    ring_photo_points(geometry, spacing, h, offset, direction, start_ref, positions, headings);
    // Read before ring_lines appends the repeated first point for continuous capture; afterwards
    // back() would be that point.
    const LocalPoint last_photo = positions.back();

    std::vector<PhotoLine> this_ring = ring_lines(params, capture, pitch, positions, headings);
    // Done for the top ring only, as later rings are not reached from the cap. It needs the ring's
    // real first waypoint, so it has to wait until the ring is built.
    if (ring == 0 && !this_ring.empty() && !this_ring.front().waypoints.empty())
      leave_cap_clear_of_object(lines, cap_lines, this_ring.front().waypoints.front(),
                                geometry.object_d / 2.0, geometry.object_h, cap_speed, params.accel);
    for (PhotoLine& line : this_ring) {
      line.group_id = "rings";
      line.label = ring_label;
      lines.push_back(std::move(line));
    }
    ring_detail.items.push_back(pair_rounded(h, pitch));
    // The next ring starts at its point nearest to this ring's last photo, which keeps the way
    // down between rings short.
    start_ref = GroundPoint{last_photo.x, last_photo.y};
  }

  double lowest_ring = heights.front();
  for (double h : heights) lowest_ring = smaller_ignoring_nan(lowest_ring, h);
  if (lowest_ring < kLowRingWarnM)
    warnings.push_back("Lowest ring below 5 m - watch for people, vehicles, vegetation.");
  // Added to every orbit plan, as the heights above are counted from the takeoff level and are
  // wrong if the object stands higher or lower.
  warnings.push_back(std::string("Object base assumed at takeoff height") +
                     (params.terrain_follow ? " (terrain following corrects it)."
                                            : " - take off at the object's ground level."));

  const double gsd_cm = geometry.frame.gsd_m * 100.0;
  JsonValue stats = JsonValue::object();
  json_set_key(stats, stats_key::radius_m, number(geometry.radius));
  json_set_key(stats, stats_key::surface_dist_m, number(geometry.surface_dist));
  json_set_key(stats, stats_key::surface_gsd_cm, number(gsd_cm));
  json_set_key(stats, stats_key::rings, number(static_cast<double>(heights.size())));
  json_set_key(stats, stats_key::photos_per_ring, number(static_cast<double>(spacing.photos)));
  json_set_key(stats, stats_key::ring_detail, std::move(ring_detail));
  json_set_key(stats, stats_key::angle_step, number(spacing.step_deg));
  json_set_key(stats, stats_key::altitude_m, number(highest_ring));
  json_set_key(stats, stats_key::gsd_cm, number(gsd_cm));
  // Tells whether the cap is really flown, not whether it was asked for: one left out for lack of
  // height gives false.
  json_set_key(stats, stats_key::cap, JsonValue::boolean(*cap_flown));
  json_set_key(stats, stats_key::capture,
               JsonValue::str(std::string(capture_text(capture.continuous))));

  PreparedPlan prepared;
  prepared.plan =
      object_plan("orbit", clone_params(params), origin, takeoff,
                  object_footprint(camera, footprint_altitude, geometry.frame.gsd_m, spacing.spacing_m),
                  std::move(warnings));
  prepared.plan.poi_ll = LatLon{lat, lon};
  prepared.plan.subject_ll = LatLon{lat, lon};
  prepared.plan.stats = std::move(stats);
  // The object stands at the origin of the local plane, which was made from its own latitude and
  // longitude, so x and y are zero.
  prepared.plan.poi = JsonValue::object({{"x", number(0.0)},
                                         {"y", number(0.0)},
                                         {"d", number(geometry.object_d)},
                                         {"h", number(geometry.object_h)},
                                         {"r", number(geometry.radius)}});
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

// These two limits are doubles because they are compared with counts that have not been turned
// into integers yet.
constexpr double kMaxFacadeColumns = 20000.0;
constexpr double kMaxFacadeRows = 2000.0;

}  // namespace

// Moves a drawn line sideways by a fixed distance. The result has one normal per segment and one
// point and one running length per drawn point; fewer than two points give an empty line. The
// running lengths follow the moved line, not the drawn one.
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
    // A repeated point has no direction. The tiny length turns its normal into zero instead of
    // NaN, which would spread to the points beside it.
    if (length == 0.0) length = 1e-9;  // repeated point: keep going
    // With a sign of +1 the normal points to the left of the drawing direction: a segment going
    // east gets a normal to the north. -1 gives the right side.
    line.normals.push_back({-side_sign * dy / length, side_sign * dx / length});
  }
  line.points.reserve(count);
  for (std::size_t corner = 0; corner < count; ++corner) {
    GroundPoint direction;
    double stretch = 1.0;
    if (corner == 0) {
      direction = line.normals.front();
    } else if (corner == count - 1) {
      direction = line.normals.back();
    } else {
      const GroundPoint& before = line.normals[corner - 1];
      const GroundPoint& after = line.normals[corner];
      const double sum_x = before.x + after.x;
      const double sum_y = before.y + after.y;
      const double sum_length = accurate_length(sum_x, sum_y);
      if (sum_length < 1e-6) {  // the line turns right back
        direction = after;
      } else {
        // Mitred corner: the bisector, stretched so both sides keep the
        // distance, at most three times.
        direction = {sum_x / sum_length, sum_y / sum_length};
        // At a right-angled corner the bisector lies 45 degrees from both normals, `along` is
        // 0.707 and the corner moves 1.414 times the distance, so both walls keep it.
        const double along = direction.x * after.x + direction.y * after.y;
        stretch = smaller_ignoring_nan(1.0 / larger_ignoring_nan(along, 0.33), 3.0);
      }
    }
    line.points.push_back({points[corner].x + distance_m * stretch * direction.x,
                           points[corner].y + distance_m * stretch * direction.y});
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

// Gives one photo position along the moved line and the heading towards the wall. Index 0 lies one
// extension before the start and index `columns` one extension past the end, so there are columns
// + 1 positions. `columns` must be above zero.
FacadeColumn sample_offset_polyline(const OffsetLine& line, double length_m, double extension_m,
                                    std::int64_t columns, std::int64_t index) {
  const std::size_t segments = line.normals.size();
  if (segments == 0 || line.points.size() < segments + 1) return {};
  // For 40 m with 4.5 m of extension and 17 gaps the step is 49 / 17 = 2.88 m. The first column is
  // at -4.5 m and the last at 44.5 m.
  const double sigma =
      static_cast<double>(index) * (length_m + 2.0 * extension_m) / static_cast<double>(columns) -
      extension_m;
  std::size_t j = 0;
  // Before the start the first segment is used and past the end the last one. Both are then simply
  // continued in a straight line.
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
  // The heading is opposite to the normal, which points away from the wall. With the drone north
  // of the wall the camera faces south.
  return {{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)},
          wrap180(std::atan2(-normal.x, -normal.y) * kRadToDeg)};
}

namespace {

// Photos overlap by the user's share, but are at least 0.5 m apart.
constexpr double kMinFacadeSpacingM = 0.5;
// The columns run on past both ends of the line by this share of a frame's
// width, so the photos reach past the wall's ends.
constexpr double kColumnExtensionShare = 0.3;
// Rows below this height come close to people, vehicles and vegetation.
constexpr double kLowRowWarnM = 3.0;

// The photo columns along the offset line, and their spacing.
struct FacadeColumns {
  std::int64_t count = 0;  // gaps between columns; count + 1 columns
  double spacing_m = 0.0;
  std::vector<FacadeColumn> poses;
};

std::expected<FacadeColumns, std::string> facade_columns(const OffsetLine& line, const SubjectFrame& frame,
                                                         double front_overlap) {
  const double length = line.cumulative.back();
  // A 15 m wide frame with 80 percent overlap gives a column every 3 m.
  const double column_spacing =
      larger_ignoring_nan((1.0 - front_overlap / 100.0) * frame.width_m, kMinFacadeSpacingM);
  const double extension = kColumnExtensionShare * frame.width_m;
  // Tested before it is made whole, so a count that is not a number fails.
  const double columns_exact = std::ceil((length + 2.0 * extension) / column_spacing - 1e-9);
  if (!(columns_exact <= kMaxFacadeColumns))
    return std::unexpected(
        "The facade line is too long for this overlap - raise the distance or lower the overlap.");
  FacadeColumns columns;
  // At least one gap, so that the division below is defined and there are two columns even on a
  // very short line.
  columns.count = std::max<std::int64_t>(saturate_to_int64(columns_exact), 1);
  // The spacing after rounding, no larger than wanted unless the gap count was raised to one. The
  // speed check and the footprint use this value.
  columns.spacing_m = (length + 2.0 * extension) / static_cast<double>(columns.count);
  columns.poses.reserve(static_cast<std::size_t>(columns.count) + 1);
  for (std::int64_t i = 0; i <= columns.count; ++i)
    columns.poses.push_back(sample_offset_polyline(line, length, extension, columns.count, i));
  return columns;
}

// Row heights from the top down, evenly spread between `base` and `top`.
std::expected<std::vector<double>, std::string> facade_row_heights(double top, double base, double row_spacing) {
  std::vector<double> heights;
  // With the top no higher than the base, or with NaN, one row is flown at the top height.
  if (!(top > base)) {
    heights.push_back(top);
    return heights;
  }
  // From 20 m down to 5 m with 4 m between rows there are 3.75 gaps, rounded up to 4, and so 5
  // rows: 20, 16.25, 12.5, 8.75 and 5 m.
  const double rows_exact = std::ceil((top - base) / row_spacing - 1e-9) + 1.0;
  if (!(rows_exact <= kMaxFacadeRows))
    return std::unexpected("Too many facade rows - raise the distance or lower the overlap.");
  const auto rows = static_cast<std::int64_t>(rows_exact);
  // A top only a hair above the base can still round to one row, and the spread below would then
  // divide by zero.
  if (rows < 2) {
    heights.push_back(top);
    return heights;
  }
  for (std::int64_t row = 0; row < rows; ++row)
    heights.push_back(top - static_cast<double>(row) * (top - base) / static_cast<double>(rows - 1));
  return heights;
}

// The rows' lines, flown as a serpentine: odd rows fly back along the columns.
std::vector<PhotoLine> facade_row_lines(const Params& params, const CaptureSpeed& capture, double pitch,
                                        std::span<const FacadeColumn> column_poses,
                                        std::span<const double> heights, JsonValue& row_detail) {
  const std::string row_label = "Facade rows \u00B7 " + format_fixed(static_cast<double>(heights.size()), 0);
  std::vector<PhotoLine> lines;
  // Sized once and refilled completely for each row. No row adds or removes an element.
  std::vector<LocalPoint> row_points(column_poses.size());
  std::vector<double> row_headings(column_poses.size());
  for (std::size_t row = 0; row < heights.size(); ++row) {
    const double h = heights[row];
    for (std::size_t i = 0; i < column_poses.size(); ++i) {
      // Going back along the columns makes a row start right below the end of the one above. The
      // heading belongs to the column, so the camera faces the wall in both directions.
      const FacadeColumn& column = column_poses[row % 2 == 0 ? i : column_poses.size() - 1 - i];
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
  return lines;
}

// The length of the wall as drawn. The moved line can be longer or shorter at its corners, so its
// running length is not used for the stats.
double polyline_length(std::span<const GroundPoint> points) {
  double length = 0.0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i)
    length += accurate_length(points[i + 1].x - points[i].x, points[i + 1].y - points[i].y);
  return length;
}

}  // namespace

std::expected<PreparedPlan, std::string> prepare_facade_mission(std::span<const LatLon> points,
                                                                const Params& params,
                                                                const TakeoffPoint& takeoff) {
  if (points.size() < 2)
    return std::unexpected("Draw the facade as a line with at least 2 points.");
  std::vector<std::string> warnings;
  const CameraSpec& camera = camera_for_params(params, warnings);

  const LatLon centre = mean_lat_lon(points);
  // With the origin in the middle of the drawn points the local coordinates stay small, and so
  // does the error of treating the ground as flat.
  const LocalOrigin origin = make_local_origin(centre.lat, centre.lon);
  std::vector<GroundPoint> drawn;
  drawn.reserve(points.size());
  for (const LatLon& p : points) drawn.push_back(to_local(origin, p.lat, p.lon));

  const double distance = larger_ignoring_nan(params.facade_distance, 1.0);
  if (distance < kNearObjectWarnM) {
    warnings.push_back("Only " + format_fixed(distance, 0) +
                       " m from the wall - waypoint missions don't reliably avoid obstacles.");
  }
  // Anything other than "left" means the right side, as seen when following the line in the order
  // it was drawn.
  const double side_sign = params.facade_side == "left" ? 1.0 : -1.0;
  const OffsetLine line = offset_polyline(drawn, distance, side_sign);

  const SubjectFrame frame = frame_at_distance(camera, distance);
  const double side = clamp_overlap(params.side_overlap);
  const double row_spacing = larger_ignoring_nan((1.0 - side / 100.0) * frame.height_m, kMinFacadeSpacingM);
  const auto columns = facade_columns(line, frame, clamp_overlap(params.front_overlap));
  if (!columns) return std::unexpected(columns.error());

  // Checked before the top is lowered, because the warning shows the height the user asked for.
  if (params.facade_top > params.max_agl) {
    warnings.push_back("Facade top " + format_fixed(params.facade_top, 0) + " m exceeds max " +
                       format_figure(params.max_agl) + " m - capped.");
  }
  const double top = smaller_ignoring_nan(params.facade_top, params.max_agl);
  // A base above the lowered top is brought down to it, which leaves a single row.
  const double base = smaller_ignoring_nan(top, params.facade_base);
  const auto row_heights = facade_row_heights(top, base, row_spacing);
  if (!row_heights) return std::unexpected(row_heights.error());
  const std::vector<double>& heights = *row_heights;
  // `count` holds the gaps, and a row has one photo more than gaps.
  const std::int64_t photos_per_row = columns->count + 1;
  // Compared as doubles, so the product cannot wrap around. This has to come before the rows are
  // built, as they would take the memory.
  if (static_cast<double>(heights.size()) * static_cast<double>(photos_per_row) >
      static_cast<double>(kMaxPlanPhotoPoints))
    return std::unexpected(
        "Too many photos for this facade - raise the distance or lower the overlap.");

  const CaptureSpeed capture =
      check_continuous_capture_speed(params, camera, frame.gsd_m, columns->spacing_m, warnings, "wall");
  // The pitch is the user's and the same for all rows, unlike the rings of an orbit, where it
  // follows from the height.
  const double pitch = clamp_or_nan(params.facade_pitch, kGimbalPitchMinDeg, kGimbalPitchMaxDeg);
  JsonValue row_detail = JsonValue::list();
  std::vector<PhotoLine> lines = facade_row_lines(params, capture, pitch, columns->poses, heights, row_detail);
  if (base < kLowRowWarnM)
    warnings.push_back("Lowest row below 3 m - watch for people, vehicles, vegetation.");

  const double gsd_cm = frame.gsd_m * 100.0;
  JsonValue stats = JsonValue::object();
  json_set_key(stats, stats_key::capture,
               JsonValue::str(std::string(capture_text(capture.continuous))));
  json_set_key(stats, stats_key::wall_length_m, number(polyline_length(drawn)));
  json_set_key(stats, stats_key::surface_dist_m, number(distance));
  json_set_key(stats, stats_key::surface_gsd_cm, number(gsd_cm));
  json_set_key(stats, stats_key::gsd_cm, number(gsd_cm));
  json_set_key(stats, stats_key::rows, number(static_cast<double>(heights.size())));
  json_set_key(stats, stats_key::photos_per_row, number(static_cast<double>(photos_per_row)));
  json_set_key(stats, stats_key::row_detail, std::move(row_detail));
  // The top row is the highest, so its height stands for the plan's altitude and for the footprint
  // below.
  json_set_key(stats, stats_key::altitude_m, number(top));

  JsonValue drawn_points = JsonValue::list();
  for (const GroundPoint& p : drawn)
    drawn_points.items.push_back(
        JsonValue::list({number(round_to_decimals(p.x, 2)), number(round_to_decimals(p.y, 2))}));

  PreparedPlan prepared;
  prepared.plan =
      object_plan("facade", clone_params(params), origin, takeoff,
                  object_footprint(camera, top, frame.gsd_m, columns->spacing_m), std::move(warnings));
  // The middle one of the drawn points; with two points this is the second.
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
