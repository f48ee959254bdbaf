/*
 * Turns a JSON request into a finished plan or a refusal text. plan_from_request reads the
 * parameters, launch site and drawing, hands a chain on to plan_chain, and otherwise runs
 * plan_with_fixes, which checks, plans, repairs and times the missions. Planning goes through the
 * functions in PlanningSteps; the default ones lead to plan_by_mission_type, which picks the
 * planner. The finished plan is then judged for battery and distance from the launch site, and
 * capture variants are timed by planning them through plan_with_fixes again. Refusals travel as
 * the error of std::expected, advice as warnings on the plan.
 */
#include "planner.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "cam.h"
#include "capture.h"
#include "grid.h"
#include "orbit.h"
#include "pano.h"
#include "out.h"
#include "plan_assembly.h"
#include "sim.h"
#include "stats_keys.h"
#include "terrain.h"
#include "util.h"
#include "video.h"

namespace {

// A point that is no position on the earth is refused like a number that does
// not convert: nothing downstream can plan from it.
std::expected<std::optional<LatLon>, std::string> read_point(const JsonValue* value,
                                                             PointOwner owner) {
  // A missing value, one that is no list and a list that is too short all count as "no point
  // given". A coordinate that is present but no number is refused instead.
  if (value == nullptr || !value->is_list() || value->items.size() < 2) return std::nullopt;
  const auto lat = coerce_float(value->items[0]);
  if (!lat) return std::unexpected(not_a_position_text(owner, value->items[0]));
  const auto lon = coerce_float(value->items[1]);
  if (!lon) return std::unexpected(not_a_position_text(owner, value->items[1]));
  const LatLon point{*lat, *lon};
  if (auto refused = check_position(owner, point)) return std::unexpected(std::move(*refused));
  // Drawn points are held to the pole limit. A launch site is not; plan_request judges it by its
  // distance from the drawing.
  if (owner != PointOwner::LaunchSite)
    if (auto refused = check_near_pole({&point, 1})) return std::unexpected(std::move(*refused));
  return point;
}

// Absent, null and empty lists all come back as no drawing, so a planner can ask for one instead
// of being handed an empty vector. The first bad point refuses the whole list.
std::expected<std::optional<std::vector<LatLon>>, std::string> read_point_list(
    const JsonValue& request, std::string_view key, PointOwner owner) {
  const JsonValue* value = request.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto points = parse_polygon_json(*value, owner);
  if (!points) return std::unexpected(points.error());
  for (const LatLon& point : *points)
    if (auto refused = check_position(owner, point)) return std::unexpected(std::move(*refused));
  if (auto refused = check_near_pole(*points)) return std::unexpected(std::move(*refused));
  if (points->empty()) return std::nullopt;
  return std::move(*points);
}

// A statistic that reports a problem: a number other than 0 (NaN included) or true.
bool stat_is_set(const Plan& plan, std::string_view key) {
  const JsonValue* value = plan.stats.find(key);
  if (value == nullptr) return false;
  if (value->is_number()) return value->number != 0.0;
  return value->is_flag() && value->flag;
}

// A missing figure reads as 0. In apply_height_fix a plan without max_home_h is therefore never
// over a positive height limit and stays as it is.
double stat_or_zero(const Plan& plan, std::string_view key) {
  return stats_has_number(plan, key).value_or(0.0);
}

void append_one_decimal(std::string& out, double x) { append_fixed(out, x, 1); }

// Replans an area map at ever lower speeds until the wind problem clears or 2 m/s is reached. It
// acts when "wind" is armed, the plan reports wind_bad and its speed is above 2 m/s; otherwise the
// plan is left untouched. An error from a replanning is passed on as the result.
std::expected<void, std::string> apply_wind_fix(const PlanningSteps& steps, Plan& plan,
                                                const Params& params,
                                                const MissionGeometry& geometry,
                                                const TakeoffPoint& takeoff) {
  if (plan.mission_type != "grid" || !comma_list_contains(params.autofix, "wind")) return {};
  if (!stat_is_set(plan, stats_key::wind_bad)) return {};
  // The search starts from the speed the plan reports, which need not be the one in the
  // parameters.
  const std::optional<double> s0 = stats_has_number(plan, stats_key::speed_ms);
  if (!s0 || !(*s0 > 2.0)) return {};

  Plan best = clone_plan(plan);
  double v = *s0;
  while (v > 2.0) {
    // Steps of 0.5 m/s that end exactly on 2: from 3.2 the tries are 2.7, 2.2 and 2.0. Reaching 2
    // ends the loop, even when the wind is still too strong.
    v = larger_or_nan(v - 0.5, 2.0);
    // Each try starts again from the requested parameters, so the speed is the one thing that
    // differs between tries.
    Params slower = clone_params(params);
    slower.speed = v;
    auto replanned = steps.plan(slower, geometry, takeoff);
    if (!replanned) return std::unexpected(std::move(replanned.error()));
    best = std::move(*replanned);
    if (!stat_is_set(best, stats_key::wind_bad)) break;
  }
  // The plan carries the requested parameters again; the lower speed remains in its missions and
  // in the message.
  best.params = clone_params(params);

  std::string text = "FIX active - wind: ground speed ";
  append_one_decimal(text, *s0);
  text += " \xE2\x86\x92 ";
  append_one_decimal(text, v);
  text += " m/s, no line above ";
  append_fixed(text, find_drone(params.drone).air_max, 0);
  text += " m/s airspeed";
  if (stat_is_set(best, stats_key::wind_bad)) text += " (still not enough - wait for less wind)";
  text += ". Drops out by itself when no longer needed.";
  // The "wind" payload of this marker is what list_idle_fixes looks for. Without it the fix would
  // be listed as idle although it acted.
  best.warnings.push_back(add_fixed_marker(text, "wind"));
  plan = std::move(best);
  return {};
}

// Lowers an area map until its highest waypoint above home is within 0.5 m of the limit. The plan
// passed in must already follow the terrain, since the excess comes from the ground rising above
// the launch point.
std::expected<void, std::string> apply_height_fix(const PlanningSteps& steps, Plan& plan,
                                                  const Params& params,
                                                  const MissionGeometry& geometry,
                                                  const TakeoffPoint& takeoff) {
  if (plan.mission_type != "grid" || !comma_list_contains(params.autofix, "height")) return {};
  if (!(stat_or_zero(plan, stats_key::max_home_h) > params.max_agl + 0.5)) return {};

  const double a0 = stat_or_zero(plan, stats_key::altitude_m);
  double a = a0;
  Plan best = clone_plan(plan);
  // A lower height can lay the lines elsewhere over the ground, so one correction may not be
  // enough. Four tries bound the work, and the last plan is used even if it is still too high.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const double excess = stat_or_zero(best, stats_key::max_home_h) - params.max_agl;
    if (!(excess > 0.5)) break;
    // Takes off the excess and half a metre more, but stays at 5 m or above: 100 m with a highest
    // waypoint of 130 m and a limit of 120 m becomes 100 - 10 - 0.5 = 89.5 m.
    a = larger_or_nan(a - excess - 0.5, 5.0);
    Params lower = clone_params(params);
    lower.altitude = a;
    // Cleared so that the lowered altitude sets the height, not a wanted ground resolution.
    lower.target_gsd = 0.0;
    auto replanned = steps.plan(lower, geometry, takeoff);
    if (!replanned) return std::unexpected(std::move(replanned.error()));
    best = std::move(*replanned);
    // Replanned heights are above the launch point again. They have to follow the ground before
    // the next round can measure the excess.
    if (auto followed = steps.follow_terrain(best); !followed)
      return std::unexpected(std::move(followed.error()));
    if (a <= 5.0) break;
  }
  best.params = clone_params(params);

  std::string text = "FIX active - height limit: flight height ";
  append_fixed(text, a0, 0);
  text += " \xE2\x86\x92 ";
  append_fixed(text, a, 0);
  text += " m above home, highest waypoint within ";
  text += format_figure(params.max_agl);
  text += " m (GSD ";
  append_fixed(text, plan_gsd_cm(best), 2);
  text += " instead of ";
  // `plan` is still the one from before the fix here and supplies the old figure, so it must not
  // be replaced until the text is complete.
  append_fixed(text, plan_gsd_cm(plan), 2);
  text += " cm). Drops out by itself when no longer needed.";
  best.warnings.push_back(add_fixed_marker(text, "height"));
  plan = std::move(best);
  return {};
}

// A fix is idle when autofix names it but no warning carries its "fixed" marker. With
// "wind,height" armed and just the wind marker present, "height" is listed. It has to run after
// both fixes have had their turn.
void list_idle_fixes(Plan& plan, const Params& params) {
  std::vector<std::string> active;
  for (const std::string& warning : plan.warnings) {
    const auto marker = find_action_marker(warning);
    if (marker && marker->kind == "fixed") active.push_back(marker->payload);
  }
  std::vector<std::string> armed = split_comma_list(params.autofix);
  // Sorting brings repeated codes together so that each is listed once; idle fixes therefore come
  // out in alphabetical order, not in the order of the request.
  if (armed.size() >= 2) {
    std::sort(armed.begin(), armed.end());
    armed.erase(std::unique(armed.begin(), armed.end()), armed.end());
  }
  plan.idle_fixes.clear();
  for (std::string& code : armed)
    if (std::find(active.begin(), active.end(), code) == active.end())
      plan.idle_fixes.push_back(IdleFix{std::nullopt, std::move(code)});
}

// The mission files write the default for a finish or signal-loss action the
// flight app does not know; say so instead of changing the mission silently.
void warn_about_refused_actions(Plan& plan, const Params& params) {
  if (!is_documented_finish_action(params.finish_action)) {
    std::string text = "The finish action \"";
    text += params.finish_action;
    text +=
        "\" is not one the flight app knows, so the missions use \"goHome\" instead - choose "
        "goHome, noAction, autoLand or gotoFirstWaypoint.";
    plan.warnings.push_back(std::move(text));
  }
  if (!is_documented_rc_lost_action(params.rc_lost_action)) {
    std::string text = "The signal-lost action \"";
    text += params.rc_lost_action;
    text +=
        "\" is not one the flight app knows, so the missions use \"goBack\" instead - choose "
        "goBack, landing or hover.";
    plan.warnings.push_back(std::move(text));
  }
}

// The plan's total time when every mission was replayed with its trace: the
// time a trial plan of the same parameters gets, as a trial replays the same
// placemarks (without a trace a replay can only succeed more often).
std::optional<double> replayed_total_minutes(const Plan& plan) {
  // One mission without a trace is enough to give no time, as the total could then differ from
  // what a trial would find.
  for (const Mission& mission : plan.missions)
    if (!mission.trace) return std::nullopt;
  return stats_has_number(plan, stats_key::total_time_min);
}

// Every field of the record alike (no NaN is like itself).
bool same_params(const Params& a, const Params& b) {
  for (const ParamField& field : param_fields()) {
    // The field holds a pointer to a member of one of several types; the visitor compares that
    // member in both records. A NaN makes them differ, so the variant is planned and not given the
    // plan's own time.
    const bool same = std::visit([&](auto member) { return a.*member == b.*member; }, field.member);
    if (!same) return false;
  }
  return true;
}

// Plans one variant without terrain following and without traces, just to get its time. A trial
// that is refused or has no total time returns a default VariantTime, so a failing variant does
// not fail the request.
VariantTime estimate_variant_time(const PlanningSteps& steps, const Params& params, bool grid,
                                  const MissionGeometry& geometry, const TakeoffPoint& takeoff,
                                  const CaptureVariant& variant) {
  const Params trial = variant_trial_params(params, grid, variant);
  const auto plan = plan_with_fixes(steps, trial, geometry, takeoff, false, false);
  if (!plan) return {};
  const auto minutes = stats_has_number(*plan, stats_key::total_time_min);
  if (!minutes) return {};
  return {true, *minutes, stats_has_number(*plan, stats_key::wind_bad).value_or(0.0)};
}

// A number in a message carries at most this many digits before its point;
// more come only from absurd inputs and help nobody.
constexpr int kMessageDigits = 6;

// Plain comparisons do not depend on the locale and are defined for negative char values, unlike
// std::isdigit, so the bytes of UTF-8 text can pass through.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The message with every longer number written as a figure people read
// ("12,345,678", "over 1,000,000,000,000,000"); the machine values inside
// action markers stay.
std::string limit_message_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An action marker is copied as it stands, with its digits. One that is never closed takes the
    // rest of the text with it.
    if (text.substr(i).starts_with(kMarkerOpen)) {
      const std::size_t close = text.find(kMarkerClose, i);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + kMarkerClose.size();
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (!is_digit(text[i])) {
      out += text[i++];
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // A point belongs to the number when a digit follows it; in "20 of 1234567." the last point
    // ends the sentence. Numbers already grouped, such as "12,345,678", are read as short runs and
    // stay as they are.
    if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
      ++i;
      while (i < text.size() && is_digit(text[i])) ++i;
    }
    const std::string_view number = text.substr(start, i - start);
    // Only a whole part longer than the limit is shortened: the decimals of a
    // position that is refused for them stay.
    std::string_view whole = number.substr(0, number.find('.'));
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    double value = 0.0;
    // "1234567.5" has seven digits before its point and is rewritten; "0001234" counts as four
    // without its leading zeros and is kept exactly as written, zeros included. So is a number
    // that parse_double does not take.
    if (whole.size() > kMessageDigits && parse_double(number, value)) out += format_figure(value);
    else out.append(number);
  }
  return out;
}

// Handles both outcomes, the refusal text and the warnings of a plan that succeeded.
std::expected<Plan, std::string> with_readable_numbers(std::expected<Plan, std::string> plan) {
  if (!plan) return std::unexpected(limit_message_digits(plan.error()));
  for (std::string& warning : plan->warnings) warning = limit_message_digits(warning);
  return plan;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request entry

std::expected<MissionGeometry, std::string> read_mission_geometry(const JsonValue& request) {
  MissionGeometry geometry;
  if (!request.is_object()) return geometry;
  auto polygon = read_point_list(request, "polygon", PointOwner::Outline);
  if (!polygon) return std::unexpected(std::move(polygon.error()));
  geometry.polygon = std::move(*polygon);
  auto facade = read_point_list(request, "facade", PointOwner::Line);
  if (!facade) return std::unexpected(std::move(facade.error()));
  geometry.facade = std::move(*facade);
  auto poi = read_point(request.find("poi"), PointOwner::Poi);
  if (!poi) return std::unexpected(std::move(poi.error()));
  geometry.poi = *poi;
  return geometry;
}

std::expected<Plan, std::string> plan_from_request(const JsonValue& request, bool terrain) {
  return plan_from_request(default_planning_steps(), request, terrain);
}

namespace {

std::expected<Plan, std::string> plan_request(const PlanningSteps& steps, const JsonValue& request,
                                              bool terrain);

}  // namespace

std::expected<Plan, std::string> plan_from_request(const PlanningSteps& steps,
                                                   const JsonValue& request, bool terrain) {
  // Wrapping the whole of plan_request sends each of its exits, chains included, through the
  // shortening of numbers.
  return with_readable_numbers(plan_request(steps, request, terrain));
}

namespace {

std::expected<Plan, std::string> plan_request(const PlanningSteps& steps, const JsonValue& request,
                                              bool terrain) {
  auto params = params_from_json(request.find("params"));
  if (!params) return std::unexpected(std::move(params.error()));

  TakeoffPoint takeoff;
  // Two levels of absence: a failed `site` is a refusal, while an empty `*site` means that the
  // request names no launch site.
  if (auto site = read_point(request.find("takeoff"), PointOwner::LaunchSite); !site) {
    return std::unexpected(std::move(site.error()));
  } else if (*site) {
    takeoff = TakeoffPoint{true, (*site)->lat, (*site)->lon};
  }

  // A chain that is not empty takes over from here. The drawing of the request itself is then not
  // read, and no launch site is assumed on this path.
  if (const JsonValue* chain = request.find("chain");
      chain != nullptr && chain->is_list() && !chain->items.empty())
    return plan_chain(steps, *params, chain->items, takeoff, terrain);

  auto geometry = read_mission_geometry(request);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  if (auto refused = check_param_positions(*params)) return std::unexpected(std::move(*refused));

  bool assumed = false;
  // The centre of the drawing stands in for a launch site that was not named. Without a drawing to
  // centre on, the take-off point stays absent.
  if (!takeoff.present) {
    if (const auto centre = find_mission_centre(*params, *geometry)) {
      takeoff = TakeoffPoint{true, centre->lat, centre->lon};
      assumed = true;
    }
  }
  std::optional<double> site_distance;
  // Measured for an assumed site too, because launch_site_warning below is given the distance in
  // both cases.
  if (takeoff.present) site_distance = launch_site_distance_m(*params, *geometry, LatLon{takeoff.lat, takeoff.lon});
  // The refusals for reach and budget tell the user to move the launch site, which makes sense for
  // one they placed. This one comes before planning since it needs nothing but the drawing.
  if (!assumed)
    if (auto refused = check_launch_site_reach(site_distance)) return std::unexpected(std::move(*refused));

  // Terrain is followed when both the parameters and the caller ask for it. The traces are kept
  // because replayed_total_minutes needs one on each mission.
  auto plan = plan_with_fixes(steps, *params, *geometry, takeoff, params->terrain_follow && terrain,
                              true);
  if (!plan) return plan;
  // Unlike the reach, the battery budget can be judged only once the missions and their times
  // exist.
  if (!assumed)
    if (auto refused = check_launch_site_budget(site_distance, *plan)) return std::unexpected(std::move(*refused));
  plan->takeoff_assumed = assumed;
  if (auto said = launch_site_warning(site_distance, *plan)) plan->warnings.push_back(std::move(*said));
  const std::string_view type = plan->mission_type;
  if ((type == "grid" || type == "orbit" || type == "facade") &&
      (geometry->poi || geometry->polygon || geometry->facade)) {
    const bool grid = type == "grid";
    // Trials are planned without terrain following, so the plan's own time is comparable with
    // theirs when it did not follow the terrain either.
    const std::optional<double> own_minutes =
        params->terrain_follow && terrain ? std::nullopt : replayed_total_minutes(*plan);
    // The variants fly with the wind fix when the plan flies with it; a fix the
    // plan left idle is dropped by the page, so they are timed without it.
    Params timing = clone_params(*params);
    const bool wind_idle = std::any_of(plan->idle_fixes.begin(), plan->idle_fixes.end(),
                                       [](const IdleFix& fix) { return fix.code == "wind"; });
    // "height" is never passed on: apply_height_fix runs with terrain following alone, which the
    // trials do without.
    timing.autofix = comma_list_contains(params->autofix, "wind") && !wind_idle ? "wind" : "";
    // The callback refers to locals of this call, so advise_capture has to use it before returning
    // and must not keep it.
    advise_capture(*plan, *params, [&](std::span<const CaptureVariant> variants) {
      return time_capture_variants(steps, timing, grid, *geometry, takeoff, variants, own_minutes);
    });
  }
  // Added after the capture advice, so this note is the last warning of the plan.
  if (assumed) plan->warnings.emplace_back(kAssumedLaunchSiteNote);
  return plan;
}

}  // namespace

// Returns one time per variant, in the order given. Equal variants are planned once, and a variant
// equal to the current settings takes `own_minutes` without any planning.
std::vector<VariantTime> time_capture_variants(const PlanningSteps& steps, const Params& params,
                                               bool grid, const MissionGeometry& geometry,
                                               const TakeoffPoint& takeoff,
                                               std::span<const CaptureVariant> variants,
                                               std::optional<double> own_minutes) {
  std::vector<VariantTime> times(variants.size());
  // For variants A, B, A this becomes 0, 1, 0: the first two get a time of their own and the third
  // copies the first at the end.
  std::vector<std::size_t> same_as(variants.size());  // the first equal variant
  std::vector<std::size_t> to_plan;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    same_as[i] = i;
    for (std::size_t j = 0; j < i; ++j) {
      if (variants[j] == variants[i]) {
        same_as[i] = j;
        break;
      }
    }
    if (same_as[i] != i) continue;
    // The trial is compared with the same `params` it is made from, so it is equal when the
    // variant changes no field at all.
    if (own_minutes && same_params(variant_trial_params(params, grid, variants[i]), params))
      times[i] = VariantTime{true, *own_minutes};
    else
      to_plan.push_back(i);
  }

  // Planning is pure: the trials share only what they read.
  auto trial = [&](std::size_t i) {
    return estimate_variant_time(steps, params, grid, geometry, takeoff, variants[i]);
  };
  // Declared after everything the trials refer to, so it is destroyed first. The future of a
  // running std::async task waits in its destructor, which keeps those locals alive for the task
  // even when an exception leaves this function.
  std::vector<std::future<VariantTime>> others;
  // With both policies the library may start a thread or put the trial off until get() is called;
  // the result is the same. Index 0 is left out because the calling thread plans it itself.
  for (std::size_t k = 1; k < to_plan.size(); ++k)
    others.push_back(std::async(std::launch::async | std::launch::deferred, trial, to_plan[k]));
  if (!to_plan.empty()) times[to_plan[0]] = trial(to_plan[0]);
  // The futures begin with the second entry of to_plan, hence k - 1.
  for (std::size_t k = 1; k < to_plan.size(); ++k) times[to_plan[k]] = others[k - 1].get();

  // same_as points at the first equal variant, which points at itself, so no entry copies from one
  // that is not settled yet.
  for (std::size_t i = 0; i < variants.size(); ++i) times[i] = times[same_as[i]];
  return times;
}

// ---------------------------------------------------------------------------
// Fix wrapper

Params adapt_params_to_drone(const Params& params) {
  const DroneSpec& drone = find_drone(params.drone);
  const bool carries = std::find(drone.cams.begin(), drone.cams.end(),
                                 std::string_view(params.camera)) != drone.cams.end();
  // The small margin keeps a rounding difference from counting as too fast.
  const bool too_fast = params.max_speed > drone.wp_speed + 1e-6;
  Params adapted = clone_params(params);
  // The first camera of the drone replaces one it does not carry, so each drone needs at least one
  // in its list.
  if (!carries) adapted.camera = std::string(drone.cams.front());
  if (too_fast) {
    adapted.max_speed = drone.wp_speed;
    adapted.speed = smaller_or_nan(drone.wp_speed, adapted.speed);
    adapted.transit_speed = smaller_or_nan(drone.wp_speed, adapted.transit_speed);
    adapted.vid_speed = smaller_or_nan(drone.wp_speed, adapted.vid_speed);
  }
  return adapted;
}

namespace {

constexpr double kNoUpperEnd = std::numeric_limits<double>::infinity();

// Which planner a mission type reaches: anything unknown plans an area map.
std::string_view planner_type(std::string_view type) {
  for (const std::string_view known : {"pano", "video", "orbit", "facade", "footprint"})
    if (type == known) return known;
  return "grid";
}

// A figure of a range message as the panel writes it: up to two decimals,
// thousands grouped ("1,000,000", "80.5", "0.4").
std::string range_number(double value) { return format_figure(value); }

}  // namespace

// Reports the first size outside its range and stops there, so a request with several bad sizes
// hears about them one at a time.
std::optional<std::string> check_size_ranges(const Params& params, const SliderRanges& own,
                                              RangeRemedy remedy, SizeScope scope) {
  const std::string_view type = planner_type(params.mission_type);
  for (const SizeRange& size : size_ranges()) {
    // In the EveryType scope, sizes that belong to particular mission types are passed over; the
    // type is then not relevant.
    if (scope == SizeScope::EveryType && !size.types.empty()) continue;
    if (!size.types.empty() && std::find(size.types.begin(), size.types.end(), type) == size.types.end()) continue;
    const double value = params.*size.field;
    // A value at or below the automatic one means "let the planner choose" and has no range to
    // keep.
    if (size.automatic && value <= *size.automatic) continue;
    // For such a size no range message is written when the value is 0 or less.
    if (size.zero_refused && value <= 0.0) continue;
    double min = size.min;
    double max = size.open_top ? kNoUpperEnd : size.max;
    // The user's own slider range can widen the built-in one but never narrow it: 10 to 100 with
    // an own range of 20 to 150 gives 10 to 150.
    if (const auto widened = own.find(size.key); widened != own.end()) {
      min = smaller_or_nan(min, widened->second.first);
      max = larger_or_nan(max, widened->second.second);
    }
    // lower_kept excuses a value below the minimum, but nothing excuses one above the maximum.
    // Both ends belong to the range.
    if (!(value < min && !size.lower_kept) && !(value > max)) continue;
    const std::string unit = " " + size.unit;
    std::string text(size.label);
    text += " is ";
    text += range_number(value);
    text += unit;
    text += ", outside its range of ";
    // At or below the automatic value the planner picks the size itself: the
    // slider's end there reads "Auto", not a size.
    if (size.automatic && min <= *size.automatic) {
      text += "Auto";
    } else {
      text += range_number(min);
    }
    // An open top has no figure to show, so the range then reads like "5 m or more".
    if (max == kNoUpperEnd) {
      text += unit;
      text += " or more";
    } else {
      text += " \u2013 ";
      text += range_number(max);
      text += unit;
    }
    text += remedy == RangeRemedy::AppSettings
                ? " - set it within that range, or widen the range first in App settings \u2192 Slider ranges."
                : " - set it within that range in the request.";
    return text;
  }
  return std::nullopt;
}

// The slider ranges, the remedy and refused_setting keep their defaults; a caller that needs
// others sets them on the returned steps.
PlanningSteps default_planning_steps() {
  PlanningSteps steps;
  steps.plan = plan_by_mission_type;
  steps.follow_terrain = [](Plan& plan) { return apply_terrain_following(plan); };
  return steps;
}

std::expected<Plan, std::string> plan_with_fixes(const Params& params,
                                                 const MissionGeometry& geometry,
                                                 const TakeoffPoint& takeoff, bool terrain,
                                                 bool keep_traces) {
  return plan_with_fixes(default_planning_steps(), params, geometry, takeoff, terrain, keep_traces);
}

// The order of the steps matters: refusals that need no plan come first, then whatever replaces
// the plan, then the checks, notes and times that describe the final missions. Trials and real
// plans both come through here, differing in terrain, traces and the fixes that are armed.
std::expected<Plan, std::string> plan_with_fixes(const PlanningSteps& steps, const Params& input,
                                                 const MissionGeometry& geometry,
                                                 const TakeoffPoint& takeoff, bool terrain,
                                                 bool keep_traces) {
  if (steps.refused_setting) return std::unexpected(*steps.refused_setting);
  // Tests the values as they were sent. After adapt_params_to_drone a speed above its range might
  // already have been lowered, and the user would not be told.
  if (auto refused = check_size_ranges(input, steps.slider_ranges, steps.range_remedy))
    return std::unexpected(std::move(*refused));
  const Params params = adapt_params_to_drone(input);

  auto planned = steps.plan(params, geometry, takeoff);
  if (!planned) return planned;
  Plan plan = std::move(*planned);

  // This fix replaces the plan with a newly planned one, so it has to come before terrain
  // following, whose heights would otherwise be lost.
  if (auto fixed = apply_wind_fix(steps, plan, params, geometry, takeoff); !fixed)
    return std::unexpected(std::move(fixed.error()));
  // Heights are above the launch point before terrain following moves them
  // with the ground.
  if (auto refused = check_waypoints_above_home(plan)) return std::unexpected(std::move(*refused));

  if (terrain) {
    if (auto followed = steps.follow_terrain(plan); !followed)
      return std::unexpected(std::move(followed.error()));
    // Needs the heights that follow the ground, and follows the terrain again for each plan it
    // makes itself.
    if (auto fixed = apply_height_fix(steps, plan, params, geometry, takeoff); !fixed)
      return std::unexpected(std::move(fixed.error()));
  }

  // Nothing replaces the plan from here on, so this sees the waypoints that will be flown.
  if (auto refused = check_waypoints_off_pole(plan)) return std::unexpected(std::move(*refused));
  list_idle_fixes(plan, params);
  warn_about_refused_actions(plan, params);
  // Replayed last because the fixes may have exchanged the missions, and with them any earlier
  // times.
  simulate_plan_times(plan, keep_traces);
  // A video is not replayed: its planned times are final.
  if (plan.mission_type == "video") warn_missions_over_battery(plan);
  return plan;
}

// ---------------------------------------------------------------------------
// Mission-type dispatch

namespace {

constexpr std::size_t kMostMissions = 1000;
// Corners on one line, or one corner repeated, enclose nothing to map.
constexpr double kLeastOutlineAreaM2 = 1.0;

// Measures the ring in metres on a plane about its mean point. The points must not be empty, since
// a mean is taken of them.
double outline_area_m2(std::span<const LatLon> points) {
  const LatLon centre = mean_lat_lon(points);
  const LocalOrigin origin = make_local_origin(centre.lat, centre.lon);
  std::vector<GroundPoint> ring;
  ring.reserve(points.size());
  for (const LatLon& p : points) ring.push_back(to_local(origin, p.lat, p.lon));
  return ring_area(ring);
}

// The requested height, and the height the planner flies once it is capped
// at max_agl.
std::optional<std::string> check_flight_height(double height, const Params& params) {
  if (height > 0.0 && smaller_or_nan(height, params.max_agl) > 0.0) return std::nullopt;
  return std::string("The flight height must be above 0 m - raise it.");
}

// Exactly 1,000 missions still pass and 1,001 are refused. A plan that has already failed keeps
// its own message.
std::expected<Plan, std::string> refuse_too_many_missions(std::expected<Plan, std::string> plan) {
  if (!plan || plan->missions.size() <= kMostMissions) return plan;
  return std::unexpected(
      "This plan needs " + format_thousands(static_cast<double>(plan->missions.size())) +
      " batteries - more than 1,000 cannot be flown as one project; raise the altitude, lower "
      "the overlap or split the area.");
}

std::expected<Plan, std::string> plan_one_mission_type(const Params& params,
                                                       const MissionGeometry& geometry,
                                                       const TakeoffPoint& takeoff);

}  // namespace

namespace {

// How many of the plan's missions would be over a battery, flown from `site`
// instead of the plan's launch site.
std::size_t missions_over_from(const Plan& plan, const GroundPoint& site) {
  const double transit = effective_transit_speed(plan.params);
  const double wind = plan_wind_factor(plan);
  std::size_t over = 0;
  for (const Mission& mission : plan.missions) {
    const auto way = mission_way(mission, *plan.takeoff, transit);
    const double time_s = way ? time_from_site_s(mission, *way, site, transit) : mission.time_s;
    over += over_a_battery(battery_percent(time_s, plan.params.battery_minutes, wind)) ? 1 : 0;
  }
  return over;
}

}  // namespace

// Tries the best site of each mission that the present site puts over its battery, and counts all
// missions again from there. The total has to fall: with 3 over now, a site that rescues one but
// puts another over still has 3 and does not help.
bool another_site_helps(const Plan& plan, std::span<const Mission* const> put_over_by_site,
                        std::optional<double> distance_m) {
  // At distance 0 the site is already at or inside the drawing, so no nearer one exists. An
  // unknown distance does not end the search.
  if (!plan.takeoff || (distance_m && !(*distance_m > 0.0))) return false;
  const std::size_t now = static_cast<std::size_t>(std::count_if(
      plan.missions.begin(), plan.missions.end(),
      [&](const Mission& mission) { return over_a_battery(battery_percent(plan, mission)); }));
  const double transit = effective_transit_speed(plan.params);
  for (const Mission* mission : put_over_by_site) {
    const auto way = mission_way(*mission, *plan.takeoff, transit);
    if (way && missions_over_from(plan, way->best_site) < now) return true;
  }
  return false;
}

// Sorts the missions into those that fit, those that would fit from a nearer site and those too
// long from anywhere. Missions without waypoints are in none of the counts, so `missions` is the
// sum of the three.
LaunchSiteReach launch_site_reach(const Plan& plan, std::optional<double> distance_m) {
  LaunchSiteReach reach;
  reach.way = plan_way_range(plan);
  // These pointers lead into plan.missions, which does not change during this call.
  std::vector<const Mission*> put_over_by_site;
  for (const Mission& mission : plan.missions) {
    if (mission.waypoints.empty()) continue;
    ++reach.missions;
    switch (mission_battery_fit(plan, mission)) {
      case BatteryFit::Fits: ++reach.fitting; break;
      case BatteryFit::NeedsNearerSite: put_over_by_site.push_back(&mission); break;
      case BatteryFit::TooLongOnItsOwn: break;
    }
  }
  reach.needing_nearer_site = put_over_by_site.size();
  reach.another_site_helps = another_site_helps(plan, put_over_by_site, distance_m);
  return reach;
}

namespace {

// "The launch site is 2.2 km from the area - getting there and back takes
// 7.3–9.3 min" from a far site; where the distance says little (a site in or
// near a large area), the way alone.
std::string way_there_and_back_lead(std::optional<double> distance_m, const WayRange& way) {
  std::string text;
  // An unknown distance takes the second wording, like a near one.
  if (distance_m && *distance_m > kLaunchSiteFarM) {
    text = "The launch site is ";
    append_fixed(text, *distance_m / 1000.0, 1);
    text += " km from the area - getting there and back takes ";
  } else {
    text = "Flying from the launch site to the missions and back takes ";
  }
  text += way_range_minutes_text(way);
  text += " min";
  return text;
}

// "5 of 20 missions exceed", "1 of 20 missions exceeds", "all 20 missions
// exceed", "the mission exceeds" (`noun` "mission").
std::string missions_exceeding(std::size_t over, std::size_t total, std::string_view noun) {
  std::string text;
  if (over == total && total == 1) {
    text = "the ";
    text += noun;
    text += " exceeds";
    return text;
  }
  if (over == total) {
    text = "all ";
  } else {
    append_int(text, static_cast<std::int64_t>(over));
    text += " of ";
  }
  append_int(text, static_cast<std::int64_t>(total));
  text += ' ';
  text += noun;
  // More than one mission is certain here, so the noun is plural and just the verb follows `over`.
  text += over == 1 ? "s exceeds" : "s exceed";
  return text;
}

}  // namespace

std::string plan_budget_text(const Plan& plan) {
  return battery_budget_text(battery_budget_s(plan), plan.params.battery_minutes);
}

// Refuses a plan when no mission fits, the site is to blame for at least one of them and another
// site would leave fewer over. If a single mission fits, the plan stands and launch_site_warning
// speaks instead.
std::optional<std::string> check_launch_site_budget(std::optional<double> distance_m, const Plan& plan) {
  const LaunchSiteReach reach = launch_site_reach(plan, distance_m);
  if (!reach.way || reach.fitting > 0 || reach.needing_nearer_site == 0 || !reach.another_site_helps)
    return std::nullopt;
  std::string text = way_there_and_back_lead(distance_m, *reach.way);
  text += ", and with it no mission fits into the ";
  text += plan_budget_text(plan);
  text += "; move \u2302 nearer the area.";
  return text;
}

// The milder message: it mentions the time lost on the way without saying that a battery is
// exceeded. Both a distance above kLaunchSiteFarM and a known way are needed.
std::optional<std::string> far_launch_site_warning(std::optional<double> distance_m, const Plan& plan) {
  if (!distance_m || !(*distance_m > kLaunchSiteFarM)) return std::nullopt;
  const auto way = plan_way_range(plan);
  if (!way) return std::nullopt;
  std::string text = "The launch site is ";
  append_fixed(text, *distance_m / 1000.0, 1);
  text += " km from the area - every flight spends ";
  text += way_range_minutes_text(*way);
  text += " min getting there and back; take off nearer the area if you can.";
  return text;
}

std::string launch_site_remedy(bool another_site_helps, const Plan& plan) {
  if (another_site_helps) return "take off nearer the area.";
  std::string text = "taking off elsewhere would not help - shrink the job or shorten its lines, raise the speed";
  // Wind shortened the battery only when its budget is below the calm-air minutes.
  if (battery_budget_s(plan) < plan.params.battery_minutes * 60.0) {
    text += ", use a larger battery budget or fly in less wind.";
  } else {
    text += " or use a larger battery budget.";
  }
  return text;
}

// Joins finished pieces into one sentence. For 5 of 20 with the noun "mission", the middle reads
// "and with it 5 of 20 missions exceed the", followed by the budget and the remedy, which must
// bring its own full stop.
std::string missions_beyond_reach_text(std::optional<double> distance_m, const WayRange& way, std::size_t over,
                                       std::size_t total, std::string_view noun, std::string_view budget_text,
                                       std::string_view remedy) {
  std::string text = way_there_and_back_lead(distance_m, way);
  text += ", and with it ";
  text += missions_exceeding(over, total, noun);
  text += " the ";
  text += budget_text;
  text += "; ";
  text += remedy;
  return text;
}

std::optional<std::string> launch_site_warning(std::optional<double> distance_m, const Plan& plan) {
  const LaunchSiteReach reach = launch_site_reach(plan, distance_m);
  // When the site puts no mission over its battery, the distance alone may still deserve a word.
  // Missions too long from anywhere are not blamed on the site.
  if (!reach.way || reach.needing_nearer_site == 0) return far_launch_site_warning(distance_m, plan);
  return missions_beyond_reach_text(distance_m, *reach.way, reach.needing_nearer_site, reach.missions, "mission",
                                    plan_budget_text(plan), launch_site_remedy(reach.another_site_helps, plan));
}

// A NaN limit is refused too, since it does not compare as above 0.
std::optional<std::string> check_height_limit_above_zero(const Params& params) {
  if (params.max_agl > 0.0) return std::nullopt;
  return std::string(kHeightLimitNotAboveZero);
}

// Speaks up when the wind is strong enough to matter but the plan holds no wind factor, which
// means that its battery figures leave the wind out.
std::optional<std::string> calm_air_warning(const Plan& plan) {
  const Params& params = plan.params;
  // A plan that counted the wind holds its factor.
  if (stats_has_number(plan, stats_key::wind_factor) || !(params.wind_speed >= kWindCountedMs)) return std::nullopt;
  const std::string_view type = planner_type(params.mission_type);
  // Orbit, facade and footprint read well as they are; the other types get a name that people
  // know.
  const std::string_view name = type == "pano"    ? "panorama"
                                : type == "video" ? "video path"
                                : type == "grid"  ? "area map"
                                                  : type;
  std::string text = "The battery figures of this ";
  text += name;
  text += " assume calm air: the ";
  text += format_figure(params.wind_speed);
  text += " m/s wind is not counted in them - keep a larger battery reserve, or fly in less wind.";
  return text;
}

std::expected<Plan, std::string> plan_by_mission_type(const Params& params,
                                                      const MissionGeometry& geometry,
                                                      const TakeoffPoint& takeoff) {
  // The number of missions is judged before any warnings are added, as a refused plan has no use
  // for them.
  auto plan = refuse_too_many_missions(plan_one_mission_type(params, geometry, takeoff));
  if (!plan) return plan;
  // The area map says it among its own wind advice.
  if (planner_type(plan->params.mission_type) != "grid")
    if (auto gale = rated_wind_warning(plan->params)) plan->warnings.push_back(std::move(*gale));
  if (auto calm = calm_air_warning(*plan)) plan->warnings.push_back(std::move(*calm));
  return plan;
}

// Finds the lowest waypoint at or below the launch point, so that the message names the worst one:
// of -3 m and -1 m it shows -3. Exactly 0 m counts as too low, and the negated comparisons catch a
// NaN height as well.
std::optional<std::string> check_waypoints_above_home(const Plan& plan) {
  std::optional<double> lowest;
  for (const Mission& mission : plan.missions)
    for (const Waypoint& w : mission.waypoints)
      if (!(w.z > 0.0) && (!lowest || !(w.z >= *lowest))) lowest = w.z;
  if (!lowest) return std::nullopt;
  return "A waypoint of this plan lies at " + format_figure(*lowest) +
         " m, at or below the launch point - raise the flight height so that every waypoint is above it.";
}

namespace {

// For panoramas, facades, footprints and area maps the missing drawing is reported first and an
// impossible height next, so the user hears the most basic problem before the finer ones.
std::expected<Plan, std::string> plan_one_mission_type(const Params& params,
                                                       const MissionGeometry& geometry,
                                                       const TakeoffPoint& takeoff) {
  if (auto refused = check_height_limit_above_zero(params)) return std::unexpected(std::move(*refused));
  const std::string& type = params.mission_type;
  if (type == "pano") {
    if (!geometry.poi) return std::unexpected(std::string("Place the panorama center point on the map."));
    if (auto refused = check_flight_height(params.pano_height, params)) return std::unexpected(std::move(*refused));
    return plan_pano_mission(geometry.poi->lat, geometry.poi->lon, params, takeoff);
  }
  // A video takes its path from the text lists in the parameters, so no drawing is asked for here.
  if (type == "video") return advise_video_min_speed(params, takeoff);
  if (type == "orbit") {
    if (!geometry.poi) return std::unexpected(std::string("Place the POI (object centre) on the map."));
    return plan_orbit_mission(geometry.poi->lat, geometry.poi->lon, params, takeoff);
  }
  if (type == "facade") {
    if (!geometry.facade) return std::unexpected(std::string("Draw the facade line on the map."));
    if (geometry.facade->size() < 2)
      return std::unexpected(std::string("Draw the facade as a line with at least 2 points."));
    if (auto refused = check_flight_height(params.facade_top, params)) return std::unexpected(std::move(*refused));
    if (auto refused = check_outline(*geometry.facade, false)) return std::unexpected(std::move(*refused));
    return plan_facade_mission(*geometry.facade, params, takeoff);
  }
  if (type == "footprint") {
    if (!geometry.poi) return std::unexpected(std::string("Place the footprint center point on the map."));
    if (auto refused = check_flight_height(params.fp_height, params)) return std::unexpected(std::move(*refused));
    return plan_footprint_mission(geometry.poi->lat, geometry.poi->lon, params, takeoff);
  }
  // Whatever type is left, unknown ones included, is planned as an area map, in agreement with
  // planner_type.
  if (!geometry.polygon) return std::unexpected(std::string("Draw the survey area on the map."));
  if (auto refused = check_flight_height(params.altitude, params)) return std::unexpected(std::move(*refused));
  if (auto refused = check_outline(*geometry.polygon, true)) return std::unexpected(std::move(*refused));
  // Corners enough in number can still enclose next to nothing: three points on one line have an
  // area of 0 and are refused here.
  if (outline_area_m2(*geometry.polygon) < kLeastOutlineAreaM2)
    return std::unexpected(std::string("Draw an area with at least 3 points."));
  // The area planner may rewrite its own copy (timed capture with side looks).
  Params grid_params = clone_params(params);
  return plan_area_grid(*geometry.polygon, grid_params, takeoff);
}

}  // namespace
