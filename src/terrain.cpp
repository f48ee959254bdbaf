/*
 * Corrects the heights of a finished plan for the ground below it and writes the outcome into the
 * plan's stats and warnings. Ground heights are asked for as one list of points and matched to
 * waypoints purely by position, so gathering and visiting must keep the same order.
 * apply_terrain_following shifts or checks heights by mission type, derives the ranges from the
 * result, and last may tilt side shots with a second request. Heights are shifted in place, so a
 * second run on the same plan would add the ground difference again.
 */
#include "terrain.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "cam.h"
#include "json.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

constexpr std::string_view kEnDash = " \xE2\x80\x93 ";

void append_range(std::string& out, double low, double high) {
  append_fixed(out, low, 0);
  out += kEnDash;
  append_fixed(out, high, 0);
  out += " m";
}

std::string range_text(double low, double high) {
  std::string out;
  append_range(out, low, high);
  return out;
}

std::vector<LatLon> waypoint_points(const Plan& plan) {
  std::vector<LatLon> points;
  for (const Mission& mission : plan.missions)
    for (const Waypoint& w : mission.waypoints) points.push_back({w.lat, w.lon});
  return points;
}

// The visitor may change the plan's own waypoints, which come in the order waypoint_points lists
// them. It must not add or remove any, as that would invalidate the running loops.
template <class F>
void for_each_waypoint(Plan& plan, F&& visit) {
  for (Mission& mission : plan.missions)
    for (Waypoint& w : mission.waypoints) visit(w);
}

// A heights answer for a list of points must have one height per point.
ElevationResult ask(const ElevationSource& elevations, std::span<const LatLon> points,
                    std::string_view dataset) {
  auto heights = elevations(points, dataset);
  // Callers index the answer without a bounds check, so a list of the wrong length becomes an
  // error here.
  if (heights && heights->size() != points.size())
    return std::unexpected(std::string(kElevationServiceError));
  return heights;
}

// Video paths: heights stay, the clearance over sampled waypoints is reported. Gives the
// ground height at the home point.
std::expected<double, std::string> check_video_clearance(Plan& plan, const LatLon& home,
                                                       std::span<const LatLon> points,
                                                       const ElevationSource& elevations) {
  const std::size_t step = video_sample_step(points.size());
  // Home goes first: ground[0] is the home point and ground[j + 1] belongs to sampled[j].
  std::vector<LatLon> asked{home};
  std::vector<std::size_t> sampled;
  for (std::size_t i = 0; i < points.size(); i += step) {
    asked.push_back(points[i]);
    sampled.push_back(i);
  }
  const auto ground = ask(elevations, asked, plan.params.terrain_dataset);
  if (!ground) return std::unexpected(ground.error());

  std::vector<double> heights;
  heights.reserve(points.size());
  for (const Mission& mission : plan.missions)
    for (const Waypoint& w : mission.waypoints) heights.push_back(w.z);

  double lowest = 0.0;
  double highest = 0.0;
  for (std::size_t j = 0; j < sampled.size(); ++j) {
    // Heights are above home, so only the ground's rise over home counts: at 30 m, with ground at
    // 112 m and home at 100 m, the clearance is 30 - 12 = 18 m.
    const double clearance = heights[sampled[j]] - ((*ground)[j + 1] - (*ground)[0]);
    lowest = j == 0 ? clearance : smaller_ignoring_nan(lowest, clearance);
    highest = j == 0 ? clearance : larger_ignoring_nan(highest, clearance);
  }
  json_set_key(plan.stats, stats_key::agl_range, json_string(range_text(lowest, highest)));
  if (lowest < 5.0) {
    std::string text = "Terrain: the path gets down to ";
    append_fixed(text, lowest, 1);
    text += " m above the ground (heights are above the home point, the ground rises/falls "
            "underneath). Check clearance.";
    plan.warnings.push_back(std::move(text));
  }
  return (*ground)[0];
}

using PoseKey = std::tuple<double, double, double>;

// Positions to 3 decimals, yaw to 1; values that are not finite stay as they are.
std::optional<PoseKey> pose_key(double x, double y, double yaw) {
  // NaN has no place in the strict ordering a std::map key needs, so such a pose gets no key at
  // all.
  if (std::isnan(x) || std::isnan(y) || std::isnan(yaw)) return std::nullopt;  // matches nothing
  // Adding 0 makes -0 and 0 one key.
  return PoseKey{round_to_decimals(x, 3) + 0.0, round_to_decimals(y, 3) + 0.0,
                 round_to_decimals(yaw, 1) + 0.0};
}

// Ties one side shot to the waypoint it belongs to. Both pointers reach into the plan itself, so
// no waypoint or shot may be added or removed while they are in use.
struct ShotRef {
  Waypoint* waypoint;
  const SideAim* aim;
};

// Side shots of area maps tilted to face the slope they look at.
std::expected<void, std::string> follow_side_slopes(Plan& plan, const ElevationSource& elevations) {
  const double distance = side_slope_sample_distance(plan.footprint);
  const LocalOrigin origin = plan_origin(plan);

  std::vector<ShotRef> shots;
  std::vector<LatLon> own_points;
  std::vector<LatLon> sample_points;
  for_each_waypoint(plan, [&](Waypoint& w) {
    if (!w.side || !w.side->side_stop) return;
    for (const SideAim& aim : w.side->side_stop->shots) {
      shots.push_back({&w, &aim});
      own_points.push_back({w.lat, w.lon});
      // Yaw turns from the y axis towards x, hence sine for x and cosine for y: a yaw of 90 moves
      // the sample point by distance along x.
      const double yaw = aim.yaw * kDegToRad;
      sample_points.push_back(
          to_lat_lon(origin, w.x + distance * std::sin(yaw), w.y + distance * std::cos(yaw)));
    }
  });
  if (shots.empty()) return {};

  // One request carries both lists: entry k is the ground under shot k, entry m + k the ground at
  // its sample point.
  std::vector<LatLon> asked = std::move(own_points);
  asked.insert(asked.end(), sample_points.begin(), sample_points.end());
  const auto ground = ask(elevations, asked, plan.params.terrain_dataset);
  if (!ground) return std::unexpected(ground.error());

  const DroneSpec& drone = find_drone(plan.params.drone);
  const std::size_t m = shots.size();
  std::map<PoseKey, double> pitch_by_pose;
  double lowest_slope = 0.0;
  double steepest_slope = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    // A rise of 10 m over 25 m is a slope of about 21.8 degrees and asks for a pitch of about
    // -68.2; flat ground asks for -90. The pitch is then held within the drone's limits, and a NaN
    // height gives a NaN pitch.
    const double slope = std::atan2((*ground)[m + k] - (*ground)[k], distance) * kRadToDeg;
    const double pitch =
        larger_or_nan(smaller_or_nan(slope - 90.0, drone.pitch_max), drone.pitch_min);
    lowest_slope = k == 0 ? slope : smaller_ignoring_nan(lowest_slope, slope);
    steepest_slope = k == 0 ? slope : larger_ignoring_nan(steepest_slope, slope);

    Waypoint& w = *shots[k].waypoint;
    const SideAim& aim = *shots[k].aim;
    SideStop& stop = *w.side->side_stop;
    if (aim.name.starts_with('l'))
      stop.left_pitch = pitch;
    else
      stop.right_pitch = pitch;
    // Photo poses are matched by this key further down; of two shots with the same key the later
    // one wins.
    if (const auto key = pose_key(w.x, w.y, aim.yaw)) pitch_by_pose.insert_or_assign(*key, pitch);
  }

  // The waypoints a stop was expanded into carry copies of its data: bring them up to date.
  for (Mission& mission : plan.missions) {
    // Points at the latest stop of this mission. A waypoint that is neither stop nor shot clears
    // it, so shots after that are left alone until the next stop.
    const SideStop* carried = nullptr;
    for (Waypoint& w : mission.waypoints) {
      if (w.side && w.side->side_stop) {
        carried = &*w.side->side_stop;
      } else if (w.side && w.side->side_shot) {
        // Assigns only the SideStop part; the side shot's own fields stay as they are.
        if (carried != nullptr) static_cast<SideStop&>(*w.side->side_shot) = *carried;
      } else {
        carried = nullptr;
      }
    }
    for (PhotoPose& pose : mission.poses) {
      const auto key = pose_key(pose.x, pose.y, pose.yaw);
      if (!key) continue;
      if (const auto found = pitch_by_pose.find(*key); found != pitch_by_pose.end())
        pose.pitch = found->second;
    }
  }

  std::string text = "Side shots follow the terrain slope (sampled ";
  append_fixed(text, distance, 0);
  text += " m to each side; slopes ";
  append_fixed(text, lowest_slope, 0);
  text += "\xC2\xB0 \xE2\x80\xA6 ";
  append_fixed(text, steepest_slope, 0);
  text += "\xC2\xB0). DEMs ignore buildings and cliffs' fine shape.";
  plan.warnings.push_back(std::move(text));
  return {};
}

}  // namespace

// Integer division keeps the sample count below 300: 299 waypoints give step 1 and 299 samples,
// 300 give step 2 and 150. A step of 0 would keep the sampling loop from advancing.
std::size_t video_sample_step(std::size_t waypoints) {
  return waypoints / 150 > 1 ? waypoints / 150 : 1;
}

double side_slope_sample_distance(const GridFootprint& footprint) {
  double distance = 25.0;
  // A reach of zero counts as not given. A reach of 5 becomes 10, 120 becomes 80, and NaN falls
  // back to 25.
  if (footprint.side_look && footprint.side_look->reach && *footprint.side_look->reach != 0.0)
    distance = *footprint.side_look->reach;
  return clamp_nan_to(distance, 10.0, 80.0, 25.0);
}

std::optional<LatLon> terrain_home_point(const Plan& plan) {
  if (plan.takeoff_ll) return plan.takeoff_ll;
  MissionGeometry geometry;
  geometry.poi = plan.poi_ll;
  if (plan.outline_ll && !plan.outline_ll->empty()) geometry.polygon = plan.outline_ll;
  if (auto centre = find_mission_centre(plan.params, geometry)) return centre;
  // This last resort gives every plan with a waypoint a home point; apply_terrain_following
  // dereferences the result on that ground.
  for (const Mission& mission : plan.missions)
    if (!mission.waypoints.empty())
      return LatLon{mission.waypoints.front().lat, mission.waypoints.front().lon};
  return std::nullopt;
}

std::expected<void, std::string> apply_terrain_following(Plan& plan) {
  return apply_terrain_following(plan, [](std::span<const LatLon> points, std::string_view dataset) {
    return fetch_elevations(points, dataset);
  });
}

std::expected<void, std::string> apply_terrain_following(Plan& plan,
                                                         const ElevationSource& elevations) {
  const std::vector<LatLon> points = waypoint_points(plan);
  if (points.empty()) return {};
  const LatLon home = *terrain_home_point(plan);
  const std::string& dataset = plan.params.terrain_dataset;
  const bool grid = plan.mission_type == "grid";

  double home_asl = 0.0;
  if (grid) {
    std::vector<LatLon> asked{home};
    asked.insert(asked.end(), points.begin(), points.end());
    const auto ground = ask(elevations, asked, dataset);
    if (!ground) return std::unexpected(ground.error());
    home_asl = (*ground)[0];
    std::size_t k = 1;
    // With home at 100 m and the ground here at 120 m, a waypoint at 50 m goes to 70 m and so
    // keeps its height over its own ground.
    for_each_waypoint(plan, [&](Waypoint& w) { w.z += (*ground)[k++] - home_asl; });
  } else if (plan.mission_type == "video") {
    const auto home_ground = check_video_clearance(plan, home, points, elevations);
    if (!home_ground) return std::unexpected(home_ground.error());
    home_asl = *home_ground;
  } else {
    // Without a subject the reference is the home point itself. The waypoints all move by one
    // shift, which keeps the shape of the flight.
    const LatLon reference = plan.subject_ll.value_or(home);
    const LatLon asked[] = {home, reference};
    const auto ground = ask(elevations, asked, dataset);
    if (!ground) return std::unexpected(ground.error());
    home_asl = (*ground)[0];
    const double shift = (*ground)[1] - home_asl;
    for_each_waypoint(plan, [&](Waypoint& w) { w.z += shift; });
  }

  double zmin = 0.0;
  double zmax = 0.0;
  bool first = true;
  for_each_waypoint(plan, [&](Waypoint& w) {
    // Runs after the shifts, so that the ranges, the warning and the stats describe the corrected
    // heights.
    zmin = first ? w.z : smaller_ignoring_nan(zmin, w.z);
    zmax = first ? w.z : larger_ignoring_nan(zmax, w.z);
    first = false;
  });

  if (grid && plan.params.min_height > zmin) {
    std::string text = "Terrain: lowest waypoint ";
    append_fixed(text, zmin, 0);
    text += " m above the home point - check obstacles & VLOS.";
    plan.warnings.push_back(std::move(text));
  }
  std::string applied = "Terrain applied (";
  applied += dataset;
  applied += "): the home point is ";
  append_fixed(applied, home_asl, 0);
  applied += " m above sea level (ASL). All flight heights are measured from the home point. "
             "DEMs ignore buildings and trees.";
  plan.warnings.push_back(std::move(applied));

  json_set_key(plan.stats, stats_key::height_range, json_string(range_text(zmin, zmax)));
  json_set_key(plan.stats, stats_key::home_asl, JsonValue::num(home_asl));
  json_set_key(plan.stats, stats_key::asl_range, json_string(range_text(zmin + home_asl, zmax + home_asl)));
  check_height_limit(plan);

  // Comes last, so an error from this second request leaves the new heights, stats and warnings in
  // place.
  if (grid && plan.params.side_shots && plan.params.side_slope) return follow_side_slopes(plan, elevations);
  return {};
}
