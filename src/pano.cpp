/*
 * Plans two kinds of photo mission about a point: a straight sideways sweep and a small circle of
 * stations facing outward. Both planners cap the requested sizes, derive the number of photos from
 * the camera's field of view and the overlaps, and fill one PhotoLine with waypoints, poses and an
 * estimated time. The line goes into a PreparedPlan with statistics and warnings, and
 * assemble_prepared turns that into the finished plan. The sweep has one more step: its direction
 * is settled before assembly and hidden from it, so finish_pano_plan must run afterwards to put
 * the request back. Warnings are moved into the plan, so they must all be gathered before
 * object_plan is called.
 */
#include "pano.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "stats_keys.h"
#include "util.h"

namespace {

// Compared with the gaps between stops, before any waypoint is reserved: 99,999 gaps, and so
// 100,000 stops, is the most that passes.
constexpr std::int64_t kMaxPanoStops = 100000;

JsonValue number(double x) { return JsonValue::num(x); }

JsonValue pair_rounded(double a, double b) {
  return JsonValue::list({number(round_to_decimals(a, 1)), number(round_to_decimals(b, 1))});
}

// A waypoint a planner builds itself: every flag clear, every option absent.
Waypoint bare_waypoint(double x, double y, double z, double heading, double pitch) {
  Waypoint w;
  w.x = x;
  w.y = y;
  w.z = z;
  w.heading = heading;
  w.pitch = pitch;
  return w;
}

std::string gimbal_limit_text(double degrees) { return format_fixed(degrees, 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Panorama

namespace {

// The sweep's geometry along the path, in the local plane about the subject.
struct PanoSweep {
  double path_length = 0.0;
  double height = 0.0;
  double view_dir = 0.0;  // where the camera looks, [0, 360)
  // Always view_dir plus or minus 90 degrees, so the camera looks square to the path.
  double sweep = 0.0;     // the direction the drone moves along the path
  std::int64_t stops = 0;
  // The path length divided by stops - 1, which puts a stop on both ends of the path.
  double stop_spacing = 0.0;
};

// The view direction in [0, 360).
double pano_view_direction(double pano_dir) {
  // fmod keeps the sign of its input, so -90 stays -90 and needs the turn added to become 270,
  // while 725 becomes 5.
  double view_dir = std::fmod(pano_dir, 360.0);
  if (view_dir < 0.0) view_dir += 360.0;
  if (view_dir >= 360.0) view_dir = 0.0;  // a tiny negative angle rounds up to 360
  return view_dir + 0.0;                  // no negative zero
}

// Tilt rows from the lowest up; a tilt the gimbal cannot reach is clamped
// and kept only when it differs from the row before.
std::vector<double> pano_tilt_rows(const Params& params, const DroneSpec& drone, double row_step,
                                   std::vector<std::string>& warnings) {
  // Negative counts are read as 0 and larger ones stop at 2, so there are at most five rows. Row
  // 0, the requested tilt itself, is tried in every case.
  const std::int64_t down = params.pano_down > 0 ? std::min<std::int64_t>(params.pano_down, 2) : 0;
  const std::int64_t up = params.pano_up > 0 ? std::min<std::int64_t>(params.pano_up, 2) : 0;
  std::vector<double> tilts;
  for (std::int64_t k = -down; k <= up; ++k) {
    const double wanted = params.pano_pitch + static_cast<double>(k) * row_step;
    const double tilt = clamp_or_nan(wanted, drone.pitch_min, drone.pitch_max);
    // A change of half a degree or less passes without a warning.
    if (std::fabs(tilt - wanted) > 0.5) {
      std::string text = "Row tilt " + format_fixed(wanted, 0) + "\u00B0 is outside the ";
      text += drone.name;
      text += " gimbal range (" + gimbal_limit_text(drone.pitch_min) + "\u00B0 \u2026 +" +
              gimbal_limit_text(drone.pitch_max) + "\u00B0) - clamped.";
      warnings.push_back(std::move(text));
    }
    // With a lower limit of -90, wanted tilts of -120, -90 and -60 clamp to -90, -90 and -60, and
    // the second is skipped, leaving two rows. The first tilt is pushed without a comparison, so
    // the list is not empty and pano_sweep_line may call front().
    if (tilts.empty() || !(std::fabs(tilt - tilts.back()) <= 0.5)) tilts.push_back(tilt);
  }
  return tilts;
}

// The lead-in from the centre, the turn at the near end, then one stop per
// spacing with every tilt row shot at each.
PhotoLine pano_sweep_line(const PanoSweep& sweep, const std::vector<double>& tilts, double speed) {
  // Angles run from the +y axis towards +x: a sweep of 90 moves along +x, hence sine for x and
  // cosine for y.
  const double sweep_x = std::sin(sweep.sweep * kDegToRad);
  const double sweep_y = std::cos(sweep.sweep * kDegToRad);
  const double path_length = sweep.path_length;
  const double height = sweep.height;
  PhotoLine line;
  line.group_id = "pano";
  line.label = "Panorama sweep";
  // Half the path from the centre to the near end, then the whole path: a 40 m path counts as 60
  // m.
  line.length_m = 1.5 * path_length;
  // The two extra places are for the lead-in and the turn, which take no photos and so add no
  // poses.
  line.waypoints.reserve(static_cast<std::size_t>(sweep.stops) + 2);
  line.poses.reserve(static_cast<std::size_t>(sweep.stops) * tilts.size());
  // The drone first flies from the centre to the near end, against the sweep, hence the heading
  // turned by 180 degrees.
  Waypoint lead_in = bare_waypoint(0.0, 0.0, height, wrap180(sweep.sweep + 180.0), tilts.front());
  lead_in.heading_mode = HeadingMode::FollowWayline;
  line.waypoints.push_back(std::move(lead_in));
  // The turn lies a little inside the near end, so the drone has swung to the view direction
  // before the first stop. On a 40 m path with stops 10 m apart it is at -20 + 2 = -18 m; with 3 m
  // spacing it would be at -18.5 m.
  const double turn_at = -path_length / 2.0 + smaller_ignoring_nan(0.5 * sweep.stop_spacing, 2.0);
  line.waypoints.push_back(
      bare_waypoint(turn_at * sweep_x, turn_at * sweep_y, height, sweep.view_dir, tilts.front()));
  std::vector<double> order;
  for (std::int64_t i = 0; i < sweep.stops; ++i) {
    // Measured from the centre: 40 m with five stops gives -20, -10, 0, 10 and 20.
    const double along = -path_length / 2.0 + static_cast<double>(i) * sweep.stop_spacing;
    // Serpentine: the gimbal starts each stop where the last one ended.
    order = tilts;
    if (i % 2 == 1) std::reverse(order.begin(), order.end());
    // The waypoint's own pitch is the last tilt shot here, which is also the first one at the next
    // stop. It and the poses must be read before `order` is moved into shot_pitches; the next pass
    // fills `order` afresh.
    Waypoint stop = bare_waypoint(along * sweep_x, along * sweep_y, height, sweep.view_dir, order.back());
    stop.speed = speed;
    for (double tilt : order) line.poses.push_back({stop.x, stop.y, height, sweep.view_dir, tilt});
    stop.shot_pitches = std::move(order);
    line.waypoints.push_back(std::move(stop));
  }
  return line;
}

JsonValue pano_stats(const PanoSweep& sweep, const std::vector<double>& tilts, const CameraSpec& camera,
                     const SubjectFrame& frame, double subject_dist, double row_step) {
  const auto rows = static_cast<double>(tilts.size());
  const double vfov = vertical_fov_deg(camera);
  // The end stops each see half a frame beyond the path, which adds one frame width. A 40 m path
  // with a 30 m frame at 0.01 m per pixel makes 7,000 pixels.
  const double width_px = (sweep.path_length + frame.width_m) / frame.gsd_m;
  // The angle covered by the stacked rows times the pixels per degree. Three rows 20 degrees apart
  // with a 50 degree field and 3,000 pixel images give 90 * 3000 / 50 = 5,400 pixels.
  const double height_px = ((rows - 1.0) * row_step + vfov) * camera.img_h / vfov;
  JsonValue row_detail = JsonValue::list();
  for (double tilt : tilts) row_detail.items.push_back(pair_rounded(sweep.height, tilt));
  JsonValue stats = JsonValue::object();
  json_set_key(stats, stats_key::surface_dist_m, number(subject_dist));
  json_set_key(stats, stats_key::surface_gsd_cm, number(frame.gsd_m * 100.0));
  json_set_key(stats, stats_key::gsd_cm, number(frame.gsd_m * 100.0));
  json_set_key(stats, stats_key::rows, number(rows));
  json_set_key(stats, stats_key::stops, number(static_cast<double>(sweep.stops)));
  json_set_key(stats, stats_key::photos_per_stop, number(rows));
  json_set_key(stats, stats_key::pano_len_m, number(sweep.path_length));
  json_set_key(stats, stats_key::stop_spacing_m, number(sweep.stop_spacing));
  json_set_key(stats, stats_key::altitude_m, number(sweep.height));
  json_set_key(stats, stats_key::row_step_deg, number(row_step));
  json_set_key(stats, stats_key::pano_mp, number(width_px * height_px / 1000000.0));
  json_set_key(
      stats, stats_key::pano_px,
      JsonValue::str(format_thousands(width_px) + " \u00D7 " + format_thousands(height_px)));
  json_set_key(stats, stats_key::hfov, number(horizontal_fov_deg(camera)));
  json_set_key(stats, stats_key::row_detail, std::move(row_detail));
  return stats;
}

// The parameters for assembly: the sweep is already laid in the asked
// direction, so assembly must not reverse it a second time.
Params pano_assembly_params(const Params& params) {
  Params assembly_params = clone_params(params);
  std::string kept_items;
  // Rebuilds the list without "pano" and keeps the order of the rest: "a,pano,b" becomes "a,b".
  // The change is made on a copy, so the caller's parameters still hold the request.
  for (const std::string& item : split_comma_list(params.path_rev)) {
    if (item == "pano") continue;
    if (!kept_items.empty()) kept_items += ',';
    kept_items += item;
  }
  assembly_params.path_rev = std::move(kept_items);
  return assembly_params;
}

}  // namespace

std::expected<PreparedPlan, std::string> prepare_pano_mission(double lat, double lon,
                                                              const Params& params,
                                                              const TakeoffPoint& takeoff) {
  std::vector<std::string> warnings;
  const CameraSpec& camera = camera_for_params(params, warnings);
  const LocalOrigin origin = make_local_origin(lat, lon);
  const DroneSpec& drone = find_drone(params.drone);

  PanoSweep sweep;
  // The 2 m floor keeps the path from shrinking to nothing, so the stop spacing worked out below
  // stays above zero.
  sweep.path_length = larger_ignoring_nan(params.pano_len, 2.0);
  const double subject_dist = larger_ignoring_nan(params.pano_dist, 2.0);
  if (params.pano_height > params.max_agl) {
    warnings.push_back("Panorama height " + format_fixed(params.pano_height, 0) +
                       " m exceeds max " + format_figure(params.max_agl) + " m - capped.");
  }
  // The cap is applied first and the floor second. The warning above compares the height as
  // requested, since the capped one could no longer show the excess.
  sweep.height = larger_ignoring_nan(smaller_ignoring_nan(params.pano_height, params.max_agl), 2.0);
  sweep.view_dir = pano_view_direction(params.pano_dir);
  const bool reversed = comma_list_contains(params.path_rev, "pano");
  // Reversing swaps the end the sweep starts from and leaves the camera direction alone: looking
  // along 0, the drone moves towards 90, or towards -90 when reversed.
  sweep.sweep = wrap180(reversed ? sweep.view_dir - 90.0 : sweep.view_dir + 90.0);

  const SubjectFrame frame = frame_at_distance(camera, subject_dist);
  const double front = clamp_overlap(params.front_overlap);
  const double side = clamp_overlap(params.side_overlap);
  // The overlap is held to 95 percent at most, so a stop always brings some new ground. A 30 m
  // frame at 80 percent overlap gives 6 m between stops.
  const double nominal_spacing = larger_ignoring_nan((1.0 - front / 100.0) * frame.width_m, 0.5);
  // Rounding up means the real spacing does not exceed the nominal one, so the overlap is at least
  // what was asked. For 40 m at 6 m nominal, 6.67 becomes 7 gaps, 8 stops and a spacing of 5.71 m.
  const std::int64_t gaps = ceil_count(sweep.path_length / nominal_spacing);
  if (gaps >= kMaxPanoStops)
    return std::unexpected(
        "The panorama path needs more than 100,000 stops - shorten the path, raise the distance "
        "or lower the overlap.");
  // At least two stops, so the division by stops - 1 below cannot be by zero.
  sweep.stops = std::max<std::int64_t>(gaps + 1, 2);
  sweep.stop_spacing = sweep.path_length / static_cast<double>(sweep.stops - 1);
  // The side overlap governs the tilt rows, as the front overlap does the stops: 70 percent of a
  // 50 degree field leaves a step of 15 degrees.
  const double row_step = (1.0 - side / 100.0) * vertical_fov_deg(camera);
  const std::vector<double> tilts = pano_tilt_rows(params, drone, row_step, warnings);
  const double speed = planner_speed(params, 2.0);

  PhotoLine line = pano_sweep_line(sweep, tilts, speed);
  const double per_photo_s = stop_time_per_photo(params, camera);
  const double lead_s = leg_time(sweep.path_length / 2.0, speed, params.accel);
  const double hop_s = leg_time(sweep.stop_spacing, speed, params.accel);
  // Every stop shoots every row, there is one hop fewer than there are stops, and the lead-in
  // covers half the path. A fixed 4 seconds is added on top.
  line.time_s = per_photo_s * static_cast<double>(tilts.size()) * static_cast<double>(sweep.stops) +
                hop_s * static_cast<double>(sweep.stops - 1) + lead_s + 4.0;

  if (subject_dist < 6.0) {
    warnings.push_back("Only " + format_fixed(subject_dist, 0) +
                       " m to the subject - waypoint missions don't reliably avoid obstacles.");
  }
  warnings.push_back(
      "Panorama: the drone flies sideways along the path (camera faces the subject) - keep the "
      "path clear; it starts at the center point, moves to one end and shoots one slow sweep.");

  PreparedPlan prepared;
  // The warnings are moved away here, so anything to be reported must be added above this call.
  prepared.plan = object_plan("pano", pano_assembly_params(params), origin, takeoff,
                              object_footprint(camera, sweep.height, frame.gsd_m, sweep.stop_spacing),
                              std::move(warnings));
  prepared.plan.poi_ll = LatLon{lat, lon};
  prepared.plan.subject_ll = LatLon{lat, lon};
  prepared.plan.stats = pano_stats(sweep, tilts, camera, frame, subject_dist, row_step);
  // The line is moved out, so its time has to be set before this point.
  prepared.lines.push_back(std::move(line));
  prepared.speed = speed;
  return prepared;
}

std::expected<Plan, std::string> plan_pano_mission(double lat, double lon, const Params& params,
                                                   const TakeoffPoint& takeoff) {
  auto prepared = prepare_pano_mission(lat, lon, params, takeoff);
  // A path with too many stops ends here with its message, and assembly is not attempted.
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return finish_pano_plan(assemble_prepared(std::move(*prepared)), params);
}

Plan finish_pano_plan(Plan assembled, const Params& requested) {
  // The assembled plan carries the list without "pano" from pano_assembly_params; this restores
  // the full request, so planning again from the plan's parameters gives the same direction.
  assembled.params = clone_params(requested);
  const bool reversed = comma_list_contains(requested.path_rev, "pano");
  for (LineGroup& group : assembled.groups)
    if (group.id == "pano") group.rev = reversed;
  return assembled;
}

// ---------------------------------------------------------------------------
// Hi-res footprint

namespace {

struct FootprintRing {
  // Kept exact for the geometry and rounded to one decimal where it becomes a gimbal pitch or a
  // statistic.
  double pitch;  // unrounded
  std::int64_t photos;
};

// The rings above the nadir photo, evenly up to `top`, each with enough
// photos to close around at its height above the horizon.
std::vector<FootprintRing> footprint_rings(std::int64_t ring_count, double top, double vfov,
                                           double photo_step) {
  std::vector<FootprintRing> rings;
  // A negative count cast to an unsigned size would ask for an enormous reservation.
  rings.reserve(static_cast<std::size_t>(ring_count > 0 ? ring_count : 0));
  for (std::int64_t j = 1; j <= ring_count; ++j) {
    // The last ring lands exactly on `top`: three rings up to 0 give -60, -30 and 0.
    const double pitch =
        static_cast<double>(j) * (90.0 + top) / static_cast<double>(ring_count) - 90.0;
    // The count is set by the frame's upper edge, where the circle to be covered is widest. At
    // pitch -60 with a 40 degree field that edge is 40 degrees below the horizon, so cos 40 * 360
    // / 20 = 13.8 makes 14 photos for a 20 degree step. An edge above the horizon counts as the
    // horizon, the full 360.
    const double below_horizon = larger_ignoring_nan(-pitch - vfov / 2.0, 0.0);
    const std::int64_t photos = std::max<std::int64_t>(
        ceil_count(std::cos(below_horizon * kDegToRad) * 360.0 / photo_step), 3);
    rings.push_back({pitch, photos});
  }
  return rings;
}

// Each ring's photos go to evenly spread stations; a taken station passes
// the photo on to the next free one. The first station also takes the nadir.
std::vector<std::vector<double>> station_pitches(const std::vector<FootprintRing>& rings,
                                                 std::int64_t stations) {
  const auto station_count = static_cast<std::size_t>(stations);
  std::vector<std::vector<double>> pitches(station_count);
  // Needs at least one station; the caller starts its count at 4.
  pitches[0].push_back(-90.0);
  std::vector<char> taken(station_count);
  for (const FootprintRing& ring : rings) {
    // Cleared for each ring, so a station gets at most one photo from a ring but can collect
    // photos from several rings.
    std::fill(taken.begin(), taken.end(), 0);
    const double rounded = round_to_decimals(ring.pitch, 1);
    for (std::int64_t b = 0; b < ring.photos; ++b) {
      // Three photos over eight stations fall at 0, 2.67 and 5.33, which round to stations 0, 3
      // and 5.
      const double spread = round_half_even(static_cast<double>(b) * static_cast<double>(stations) /
                                            static_cast<double>(ring.photos));
      auto index = static_cast<std::size_t>(saturate_to_int64(spread) % stations);
      while (taken[index]) index = (index + 1) % station_count;
      taken[index] = 1;
      pitches[index].push_back(rounded);
    }
  }
  return pitches;
}

// One circle of stations facing outward, the gimbal zigzagging between them.
PhotoLine footprint_circle(std::vector<std::vector<double>> pitches_at, double radius, double height,
                           double speed) {
  // The lists are taken by value because they are sorted in place and then moved into the
  // waypoints.
  const std::size_t station_count = pitches_at.size();
  PhotoLine line;
  line.group_id = "footprint";
  line.label = "Footprint rings";
  line.length_m = 2.0 * std::numbers::pi * radius;
  line.waypoints.reserve(station_count);
  for (std::size_t k = 0; k < station_count; ++k) {
    const double azimuth = static_cast<double>(k) * 360.0 / static_cast<double>(station_count);
    const double a = azimuth * kDegToRad;
    // A station lies in the direction of its azimuth from the centre, so the same angle used as
    // heading points away from it.
    const double heading = wrap180(azimuth);  // facing outward
    std::vector<double>& pitches = pitches_at[k];
    // Sorting puts the lowest pitch first; stations with an odd index are then shot from the top
    // down, which saves the gimbal a swing back between neighbours.
    std::sort(pitches.begin(), pitches.end());
    // The gimbal zigzags from station to station.
    if (k % 2 == 1) std::reverse(pitches.begin(), pitches.end());
    // A station without photos still becomes a waypoint, so the circle keeps its shape; it looks
    // straight down and its shot_pitches is left unset.
    Waypoint station = bare_waypoint(radius * std::sin(a), radius * std::cos(a), height, heading,
                                     pitches.empty() ? -90.0 : pitches.back());
    station.speed = speed;
    for (double pitch : pitches)
      line.poses.push_back({station.x, station.y, height, heading, pitch});
    if (!pitches.empty()) station.shot_pitches = std::move(pitches);
    line.waypoints.push_back(std::move(station));
  }
  return line;
}

// How far the highest ring sees.
std::string footprint_reach(double top, double vfov, double height) {
  // Near the horizon the tangent below grows without bound, so from half a degree under it the
  // reach is given in words.
  if (top + vfov / 2.0 >= -0.5) return "to the horizon";
  // The angle is that of the frame's upper edge, measured from straight down. With top -50, a 40
  // degree field and a height of 50 m it is 60 degrees, giving 87 m.
  return format_fixed(height * std::tan((90.0 + top + vfov / 2.0) * kDegToRad), 0) + " m around";
}

}  // namespace

PreparedPlan prepare_footprint_mission(double lat, double lon, const Params& params,
                                       const TakeoffPoint& takeoff) {
  std::vector<std::string> warnings;
  const CameraSpec& camera = camera_for_params(params, warnings);
  const LocalOrigin origin = make_local_origin(lat, lon);
  const DroneSpec& drone = find_drone(params.drone);

  if (params.fp_height > params.max_agl) {
    warnings.push_back("Footprint height " + format_fixed(params.fp_height, 0) + " m exceeds max " +
                       format_figure(params.max_agl) + " m - capped.");
  }
  const double height =
      larger_ignoring_nan(smaller_ignoring_nan(params.fp_height, params.max_agl), 2.0);
  // The highest ring goes no higher than the horizon or the gimbal's upper limit, whichever is
  // lower, and no lower than straight down.
  const double top = larger_ignoring_nan(
      smaller_ignoring_nan(params.fp_top, smaller_ignoring_nan(drone.pitch_max, 0.0)), -90.0);
  const double hfov = horizontal_fov_deg(camera);
  const double vfov = vertical_fov_deg(camera);
  const double front = clamp_overlap(params.front_overlap);
  const double side = clamp_overlap(params.side_overlap);
  const double nominal_ring_step = (1.0 - side / 100.0) * vfov;
  // Straight down is the single nadir photo, not a ring.
  const std::int64_t ring_count =
      top > -89.999999 ? ceil_count((90.0 + top) / nominal_ring_step) : 0;
  const double ring_step =
      ring_count > 0 ? (90.0 + top) / static_cast<double>(ring_count) : nominal_ring_step;
  const double photo_step = hfov * (1.0 - front / 100.0);

  const std::vector<FootprintRing> rings = footprint_rings(ring_count, top, vfov, photo_step);
  std::int64_t stations = 4;
  // The fullest ring decides the number of stations; station_pitches depends on this to find a
  // free place for each photo.
  for (const FootprintRing& ring : rings) stations = std::max(stations, ring.photos);
  // A circumference of 2 * pi * radius then equals 2 m per station, the distance used for the hop
  // time below. Eighteen stations give a radius of 5.7 m; with four, the 1.5 m floor applies.
  const double radius = larger_ignoring_nan(static_cast<double>(stations) / std::numbers::pi, 1.5);
  // Metres on the ground per pixel when looking straight down; the sensor width and focal length
  // must be in the same unit, which cancels out.
  const double gsd = height * camera.sensor_w / (camera.focal * camera.img_w);
  const double speed = planner_speed(params, 1.5);

  PhotoLine line = footprint_circle(station_pitches(rings, stations), radius, height, speed);
  const double per_photo_s = stop_time_per_photo(params, camera);
  const double hop_s = leg_time(2.0, speed, params.accel);
  // The photos are counted from the poses, so the circle must be built first. The circle is
  // closed, so there are as many hops as stations.
  line.time_s =
      static_cast<double>(line.poses.size()) * per_photo_s + static_cast<double>(stations) * hop_s;

  warnings.push_back("Hi-res footprint: the drone circles a " + format_fixed(2.0 * radius, 1) +
                     " m spot at " + format_fixed(height, 0) +
                     " m (DJI Fly can only turn the aircraft between waypoints) - stitch as a "
                     "spherical panorama / planar footprint.");

  // The list opens with the single photo straight down, which is not among `rings`; the ring count
  // below adds 1 for the same reason.
  JsonValue ring_detail = JsonValue::list({JsonValue::list({number(-90.0), number(1.0)})});
  for (const FootprintRing& ring : rings) {
    ring_detail.items.push_back(JsonValue::list(
        {number(round_to_decimals(ring.pitch, 1)), number(static_cast<double>(ring.photos))}));
  }
  JsonValue stats = JsonValue::object();
  json_set_key(stats, stats_key::rings, number(static_cast<double>(ring_count + 1)));
  json_set_key(stats, stats_key::ring_detail, std::move(ring_detail));
  json_set_key(stats, stats_key::gsd_cm, number(gsd * 100.0));
  json_set_key(stats, stats_key::surface_gsd_cm, number(gsd * 100.0));
  json_set_key(stats, stats_key::altitude_m, number(height));
  json_set_key(stats, stats_key::reach, JsonValue::str(footprint_reach(top, vfov, height)));
  json_set_key(stats, stats_key::row_step_deg, number(ring_step));
  json_set_key(stats, stats_key::spot_m, number(2.0 * radius));
  json_set_key(stats, stats_key::top_deg, number(top));
  json_set_key(stats, stats_key::stops, number(static_cast<double>(stations)));

  PreparedPlan prepared;
  prepared.plan = object_plan("footprint", clone_params(params), origin, takeoff,
                              object_footprint(camera, height, gsd, 2.0), std::move(warnings));
  prepared.plan.poi_ll = LatLon{lat, lon};
  prepared.plan.subject_ll = LatLon{lat, lon};
  prepared.plan.stats = std::move(stats);
  prepared.lines.push_back(std::move(line));
  prepared.speed = speed;
  return prepared;
}

Plan plan_footprint_mission(double lat, double lon, const Params& params,
                            const TakeoffPoint& takeoff) {
  // Nothing has to be put back after assembly here, because the parameters went in as an unchanged
  // copy.
  return assemble_prepared(prepare_footprint_mission(lat, lon, params, takeoff));
}
