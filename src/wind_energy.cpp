// The wind's share of a battery: the energy model every mission type counts
// the day's wind with, and the factor and warning it gives a plan.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cam.h"
#include "geometry.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

double sin_deg(double d) { return std::sin(d * kDegToRad); }
double cos_deg(double d) { return std::cos(d * kDegToRad); }

}  // namespace

// A NaN speed or direction fails its comparison, so it counts as no wind, just as a negative
// direction does.
bool wind_is_counted(const Params& params) { return params.wind_speed >= kWindCountedMs && params.wind_dir >= 0.0; }

// Turns the direction the wind comes from into the velocity of the air. A 10 m/s wind from 90
// degrees gives wind_east_ = -10 and wind_north_ near 0.
WindEnergy::WindEnergy(const Params& params)
    : wind_speed_(params.wind_speed),
      // The air moves towards where the wind blows to: against wind_dir.
      wind_east_(-params.wind_speed * sin_deg(params.wind_dir)),
      wind_north_(-params.wind_speed * cos_deg(params.wind_dir)),
      air_max_(find_drone(params.drone).air_max) {}

// Adds one leg to two sums of relative power times seconds, where power is 1 + 0.0006 * airspeed
// cubed. Flying at 10 m/s into a 10 m/s headwind means an airspeed of 20: 5.8 per second with wind
// against 1.6 in calm air.
void WindEnergy::add(const WindLeg& leg) {
  double ux = leg.east;
  double uy = leg.north;
  double uz = leg.up;
  const double length = accurate_length(ux, uy, uz);
  // A leg without length has no direction; dividing by its length would put NaN into the sums.
  if (length > 1e-6) {
    ux /= length;
    uy /= length;
    uz /= length;
  } else {
    ux = 0.0;
    uy = 0.0;
    uz = 0.0;
  }
  const double v = leg.speed;
  // The air velocity the drone needs: its ground velocity less the wind's.
  const double air_x = v * ux - wind_east_;
  const double air_y = v * uy - wind_north_;
  const double air_z = v * uz;
  const double h = accurate_length(air_x, air_y, air_z);
  // Counts legs, not seconds. The leg's energy is still added below, with h not capped at
  // air_max_.
  if (h > air_max_) ++stats_.bad_lines;
  const double w = wind_speed_;
  // Staying in place still means flying against the wind at its full speed, so a held second costs
  // 1.6 at 10 m/s, against 1 in calm air.
  stats_.e_wind += leg.time_s * (1.0 + 0.0006 * h * h * h) + leg.hold_s * (1.0 + 0.0006 * w * w * w);
  stats_.e_calm += leg.time_s * (1.0 + 0.0006 * v * v * v) + leg.hold_s;
}

WindLineStats photo_lines_wind_energy(std::span<const PhotoLine> lines, double speed, const Params& params,
                                      std::string_view mission_type) {
  WindEnergy energy(params);
  const double allowance_s = line_leg_allowance_s(mission_type);
  // Points into the caller's waypoints. Skipped empty lines leave it unchanged, so the next hop
  // starts from the last line that had waypoints.
  const Waypoint* previous_end = nullptr;
  for (const PhotoLine& line : lines) {
    if (line.waypoints.empty()) continue;
    if (previous_end != nullptr) {
      const Waypoint& next = line.waypoints.front();
      WindLeg hop{next.x - previous_end->x, next.y - previous_end->y, next.z - previous_end->z, speed, 0.0, 0.0};
      const double d = plain_distance_3d(*previous_end, next);
      const double hop_s = leg_time(d, speed, params.accel) + allowance_s;
      // Splits the hop into travel at full speed and a remainder counted as holding. With d = 50
      // and speed = 10, travel is 5 s; if hop_s is 9, the other 4 s are held. At speed 0 the whole
      // hop is held.
      hop.time_s = speed > 0.0 ? d / speed : 0.0;
      hop.hold_s = larger_ignoring_nan(0.0, hop_s - hop.time_s);
      energy.add(hop);
    }
    double moving_s = 0.0;
    for (std::size_t i = 0; i + 1 < line.waypoints.size(); ++i) {
      const Waypoint& from = line.waypoints[i];
      const Waypoint& to = line.waypoints[i + 1];
      const double v = from.speed.value_or(speed);
      const double d = plain_distance_3d(from, to);
      WindLeg leg{to.x - from.x, to.y - from.y, to.z - from.z, v, v > 0.0 ? d / v : 0.0, 0.0};
      moving_s += leg.time_s;
      energy.add(leg);
    }
    // What the line's time holds beyond its legs is spent in place.
    energy.add(WindLeg{0.0, 0.0, 0.0, 0.0, 0.0, larger_ignoring_nan(0.0, line.time_s - moving_s)});
    previous_end = &line.waypoints.back();
  }
  return energy.stats();
}

// Never reports a gain: a tailwind that makes e_wind the smaller sum still gives 1. The floor of
// 1e-9 keeps the division defined when e_calm is 0.
double wind_factor_of(const WindLineStats& energy) {
  return larger_or_nan(1.0, energy.e_wind / larger_or_nan(1e-9, energy.e_calm));
}

std::optional<std::string> wind_margin_warning(const Params& params, double wind_factor) {
  // Written as a negation so that a NaN factor gives no warning either.
  if (!(wind_factor > 1.05)) return std::nullopt;
  return "Wind " + format_fixed(params.wind_speed, 0) + " m/s from " + format_fixed(params.wind_dir, 0) +
         "\xC2\xB0: expect \xE2\x89\x88" + format_fixed((wind_factor - 1.0) * 100.0, 0) +
         " % more battery use - batteries were planned with that margin.";
}

void count_wind_in_plan(Plan& plan, std::span<const PhotoLine> lines, double speed) {
  // Returning here leaves the wind_factor key unset, not set to 1.
  if (!wind_is_counted(plan.params) || lines.empty()) return;
  const double factor = wind_factor_of(photo_lines_wind_energy(lines, speed, plan.params, plan.mission_type));
  json_set_key(plan.stats, stats_key::wind_factor, JsonValue::num(factor));
  if (auto margin = wind_margin_warning(plan.params, factor)) plan.warnings.push_back(std::move(*margin));
}
