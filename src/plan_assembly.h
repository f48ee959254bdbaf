// Plan assembly: every planner ends in assemble_plan,
// which turns its photo lines into the finished plan. The steps are exposed
// so that later stages (terrain following, chains) can rerun the height check
// and tests can reach each step. No I/O, no locks, nothing kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "params.h"
#include "plan.h"

// Grouping's output: the line groups in order of first appearance.
struct GroupedLines {
  struct Entry {
    std::string id;
    std::string label;  // label of the group's first line
    std::vector<PhotoLine> lines;  // in arrival order
  };
  std::vector<Entry> groups;  // appearance order
};

// Indices of consecutive lines forming one mission each.
using MissionGroups = std::vector<std::vector<std::size_t>>;

// Finished plan from a planner's photo lines. `speed` is the capture speed,
// `stop` is set for stop-and-shoot capture (always by non-grid planners).
Plan assemble_plan(Plan plan, std::vector<PhotoLine> lines, double speed, bool stop);

// Grouping, reversal and side stops: groups, flight order with reversal
// (replaces plan.groups), and side-shot stops expanded into waypoints.
GroupedLines group_lines(std::vector<PhotoLine> lines);
std::vector<PhotoLine> order_groups(Plan& plan, GroupedLines grouped);
void expand_side_stops(std::vector<PhotoLine>& lines);

// Cutting: the cut limit is max(max_waypoints, 4).
std::int64_t waypoint_cut_limit(const Params& params);
std::vector<PhotoLine> cut_lines_at_waypoint_limit(std::vector<PhotoLine> lines,
                                                   std::int64_t limit);

// Mission split inputs: transit speed as the whole pipeline reads it (0 = 10 m/s,
// then at least 1 m/s), the battery budget (battery_minutes / wind factor)
// and the allowance per leg between lines (4 s for "grid", else 1 s).
double effective_transit_speed(const Params& params);
double battery_budget_s(const Plan& plan);
double line_leg_allowance_s(std::string_view mission_type);

// A battery's time in this wind, seconds: its minutes over the larger of 1 and
// the wind factor (a factor that is no number counts as 1, so wind never
// lengthens a battery). The split and the chain's flights are cut to it, and
// battery_percent measures against it.
double battery_time_in_wind_s(double battery_minutes, double wind_factor);

// A mission's share of a battery in this wind, per cent: its flight time
// over the battery's time in wind. The plan answer writes it as
// "battery_pct" and the mission list draws a mission red above 100; the
// battery warnings, named one by one or counted in the launch site's text,
// say over exactly the missions over_a_battery finds, on their final times.
double battery_percent(double time_s, double battery_minutes, double wind_factor);
double battery_percent(const Plan& plan, const Mission& mission);
// Above 100, or no number (a battery of no time).
bool over_a_battery(double percent);

// ---------------------------------------------------------------------------
// The wind's share of a battery
//
// Every mission type counts the wind with one energy model: flying at
// airspeed h draws 1 + 0.0006 h^3 per second, and holding position in a wind
// of w m/s is flying at airspeed w. The wind factor is the energy of the
// flight in the wind over its energy in calm air, at least 1.

// The wind from which a planner counts it in its battery figures (m/s).
inline constexpr double kWindCountedMs = 2.0;
// Whether the day's wind is known well enough to be counted: at least
// kWindCountedMs, from a direction that is set.
bool wind_is_counted(const Params& params);

// One stretch of a flight: `time_s` moving over the ground at `speed` along
// (east, north, up), then `hold_s` holding position. A stretch without
// direction needs the wind's own speed as airspeed.
struct WindLeg {
  double east = 0.0;
  double north = 0.0;
  double up = 0.0;
  double speed = 0.0;  // m/s over the ground
  double time_s = 0.0;
  double hold_s = 0.0;
};

// Energy scores of a flight in the wind and in calm air (no unit), and the
// stretches that need more airspeed than the drone has.
struct WindLineStats {
  double e_wind = 0.0;
  double e_calm = 0.0;
  std::int64_t bad_lines = 0;
};

// Sums the energy model over stretches added one at a time, in the wind of
// `wind_speed` from `wind_dir` (the drone's `air_max` is the airspeed limit).
class WindEnergy {
 public:
  explicit WindEnergy(const Params& params);
  void add(const WindLeg& leg);
  const WindLineStats& stats() const { return stats_; }

 private:
  double wind_speed_;
  double wind_east_;  // velocity of the air mass, m/s
  double wind_north_;
  double air_max_;
  WindLineStats stats_;
};

// The energy of photo lines flown in order, as plan assembly flies them: each
// leg between waypoints at the speed of the waypoint it leaves (`speed` where
// that has none), the hop to the next line at `speed` with the allowance of
// the mission type, and the rest of each line's time (stops, photos, turns,
// braking) spent holding position.
WindLineStats photo_lines_wind_energy(std::span<const PhotoLine> lines, double speed, const Params& params,
                                      std::string_view mission_type);

// Energy with wind over energy without, at least 1.
double wind_factor_of(const WindLineStats& energy);

// "Wind 10 m/s from 260°: expect ≈66 % more battery use - batteries were
// planned with that margin." for a factor above 1.05.
std::optional<std::string> wind_margin_warning(const Params& params, double wind_factor);

// A planner's last step before assembly when the wind is counted: the lines'
// factor into the statistics ("wind_factor", which the battery budget reads)
// and its margin warning. Does nothing in unknown wind or without lines.
void count_wind_in_plan(Plan& plan, std::span<const PhotoLine> lines, double speed);

// The way to a mission's first waypoint and back from its last, at the
// transit speed, as the split counts it (`from_site_s`), the least that way
// takes from any launch site (`least_s`) and that site (`best_site`, straight
// below the line from the first waypoint to the last waypoint mirrored under
// the ground). None for a mission without waypoints.
struct MissionWay {
  double from_site_s = 0.0;
  double least_s = 0.0;
  GroundPoint best_site;
};
std::optional<MissionWay> mission_way(const Mission& mission, const GroundPoint& home, double transit_speed);
// The mission's flight time had it taken off from `site` rather than from
// the site its `way` was measured from.
double time_from_site_s(const Mission& mission, const MissionWay& way, const GroundPoint& site,
                        double transit_speed);

// How a plan's mission stands against a battery, by over_a_battery on its
// present time: within it, over it only because of where the launch site is
// (it would fit from its best site), or over it from anywhere. Without a
// launch site nothing is the site's fault.
enum class BatteryFit { Fits, NeedsNearerSite, TooLongOnItsOwn };
BatteryFit mission_battery_fit(const Plan& plan, const Mission& mission);

// The way there and back of a plan's missions from its launch site: least and
// most over the missions with waypoints; none without a launch site or such a
// mission.
struct WayRange {
  double least_s = 0.0;
  double most_s = 0.0;
};
std::optional<WayRange> plan_way_range(const Plan& plan);
// "7.3–9.3", or "7.3" when both ends read alike, in minutes.
std::string way_range_minutes_text(const WayRange& range);

// How a battery warning names the budget it was measured against:
// "22 min battery budget" in calm air, and "13.0 min a battery allows in this
// wind, 22 min in calm air" when wind shortened it. A pilot reading "exceeds
// the 22 min budget" of a 13 min mission would take a true warning for a false
// one.
std::string battery_budget_text(double budget_s, double battery_minutes);
// Whether a warning names a battery budget in either of those forms.
bool names_battery_budget(std::string_view warning);

MissionGroups split_lines_into_missions(std::span<const PhotoLine> lines, double budget_s,
                                        const Params& params, double speed,
                                        const std::optional<GroundPoint>& takeoff,
                                        double allowance_s);
MissionGroups balance_mission_split(std::span<const PhotoLine> lines, double budget_s,
                                    const Params& params, double speed,
                                    const std::optional<GroundPoint>& takeoff,
                                    double allowance_s, MissionGroups full_split);
// Consumes the lines. The missions' battery warnings wait for their final
// times (warn_missions_over_battery and the planner's launch-site texts).
std::vector<Mission> build_missions(const MissionGroups& groups, std::vector<PhotoLine>& lines,
                                    const Plan& plan, double speed, bool stop);

// Resume, totals, camera advice (camera_advice.cpp) and the height limit, each
// working on the plan in place.
void apply_resume(Plan& plan, bool stop);
void add_plan_totals(Plan& plan, double speed, bool stop);
void advise_camera_settings(Plan& plan, double speed, bool stop);

// Assembly warnings join the list once per text, after the planner's own.
void push_warning_once(std::vector<std::string>& warnings, std::string text);
// Idempotent: drops every "Height limit:" warning and writes the current ones.
void check_height_limit(Plan& plan);

// round_to_decimals(v, 1) without its text round trip away from ties; the
// pose and position keys of the cut and the stop expansion use it.
double round_to_tenth(double v);
