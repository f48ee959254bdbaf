// Chain planner: every item planned through the fix wrapper, the sub-plans cut
// into pieces, packed greedily into battery flights joined by transfer legs.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "plan_assembly.h"
#include "planner.h"
#include "sim.h"
#include "stats_keys.h"
#include "util.h"

namespace {

constexpr double kFlightOverheadS = 15.0;
constexpr double kVideoOverheadS = 20.0;
constexpr double kTransferLegPauseS = 2.0;

constexpr std::array<std::string_view, 20> kChainSharedKeys = {
    "drone",         "drone_enum",         "drone_sub_enum",
    "max_agl",       "min_height",         "transit_speed",
    "takeoff_security_height",             "finish_action",
    "rc_lost_action", "max_waypoints",     "battery_minutes",
    "accel",         "balance",            "wind_speed",
    "wind_dir",      "wind_opt",           "sun_elev",
    "cloud",         "terrain_dataset",    "terrain_step"};

// std::hypot rather than accurate_length: chain legs have always been
// measured this way, and the accurate length moves the last bit of a chain
// mission's distance in the plan answer.
double chain_leg_length(const LocalPoint& a, const LocalPoint& b) {
  return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

LocalPoint position(const Waypoint& w) { return {w.x, w.y, w.z}; }

// A statistics value as the chain reads it: a number, a flag as 1 or 0, else `otherwise`.
double stat_or(const Plan& plan, std::string_view key, double otherwise) {
  return stats_has_number(plan, key).value_or(otherwise);
}

// The value of a key when it is true or a number other than 0.
std::optional<double> stat_nonzero(const Plan& plan, std::string_view key) {
  const auto v = stats_has_number(plan, key);
  if (!v || *v == 0.0) return std::nullopt;
  return v;
}

std::optional<double> plan_gsd(const Plan& plan) {
  if (auto g = stat_nonzero(plan, stats_key::gsd_cm)) return g;
  return stat_nonzero(plan, stats_key::surface_gsd_cm);
}

double sum_stat(std::span<const Plan> plans, std::string_view key, double otherwise) {
  std::vector<double> values;
  values.reserve(plans.size());
  for (const Plan& plan : plans) values.push_back(stat_or(plan, key, otherwise));
  return sum_compensated(values);
}

// A point of a sub-plan's plane moved into the chain's plane.
GroundPoint to_chain_plane(const LocalOrigin& chain, const Plan& plan, double x, double y) {
  const LatLon ll = to_lat_lon(plan_origin(plan), x, y);
  return to_local(chain, ll.lat, ll.lon);
}

GroundPoint rounded(GroundPoint p) { return {round_to_decimals(p.x, 2), round_to_decimals(p.y, 2)}; }

bool has_waypoints(const Mission& mission) { return !mission.waypoints.empty(); }

const Mission* last_flyable_mission(const Plan& plan) {
  for (auto it = plan.missions.rbegin(); it != plan.missions.rend(); ++it)
    if (has_waypoints(*it)) return &*it;
  return nullptr;
}

std::vector<ChainPiece> cut_into_pieces(std::span<const Plan> sub_plans, const ChainLimits& limits) {
  std::vector<ChainPiece> pieces;
  for (const Plan& plan : sub_plans) {
    double speed = stat_or(plan, stats_key::speed_ms, 5.0);
    if (speed == 0.0) speed = 5.0;
    const LocalPoint home = plan.takeoff ? LocalPoint{plan.takeoff->x, plan.takeoff->y, 0.0} : LocalPoint{};
    auto item = std::make_shared<const ChainItem>(
        ChainItem{clone_params(plan.params), clone_json_value(plan.stats)});
    const bool video = plan.mission_type == "video";
    const bool stop_and_shoot = plan.mission_type != "grid" || plan.params.capture_mode == "stop";
    const LocalOrigin own = plan_origin(plan);
    for (const Mission& mission : plan.missions) {
      if (!has_waypoints(mission)) continue;
      ChainPiece piece;
      piece.name = plan.name;
      if (video) {
        piece.time_s = larger_or_nan(0.0, mission.time_s - kVideoOverheadS);
        piece.distance_m = mission.distance_m;
      } else {
        const double legs = chain_leg_length(home, position(mission.waypoints.front())) +
                            chain_leg_length(position(mission.waypoints.back()), home);
        piece.time_s =
            larger_or_nan(0.0, mission.time_s - kFlightOverheadS - legs / limits.transit_speed);
        piece.distance_m = larger_or_nan(0.0, mission.distance_m - legs);
      }
      piece.waypoints.reserve(mission.waypoints.size());
      for (const Waypoint& source : mission.waypoints) {
        Waypoint w = clone_waypoint(source);
        const GroundPoint p = to_local(limits.origin, w.lat, w.lon);
        w.x = p.x;
        w.y = p.y;
        if (!w.speed) w.speed = speed;
        w.chain_context = ChainContext{item, stop_and_shoot, video, false, false};
        piece.waypoints.push_back(std::move(w));
      }
      piece.waypoints.front().chain_context->first = true;
      piece.waypoints.back().chain_context->last = true;
      piece.poses.reserve(mission.poses.size());
      for (PhotoPose pose : mission.poses) {
        const LatLon ll = to_lat_lon(own, pose.x, pose.y);
        const GroundPoint p = to_local(limits.origin, ll.lat, ll.lon);
        pose.x = p.x;
        pose.y = p.y;
        piece.poses.push_back(pose);
      }
      piece.camera = plan.mission_type == "grid" ? plan.footprint.camera : nullptr;
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

Waypoint transfer_waypoint(double x, double y, double z, double heading, double pitch,
                           const ChainLimits& limits) {
  Waypoint w;
  w.x = x;
  w.y = y;
  w.z = z;
  const LatLon ll = to_lat_lon(limits.origin, x, y);
  w.lat = ll.lat;
  w.lon = ll.lon;
  w.heading = heading;
  w.pitch = pitch;
  w.speed = limits.transit_speed;
  w.turn_mode = TurnMode::ToPointAndStopWithDiscontinuityCurvature;
  w.no_actions = true;  // a transfer takes no photo and runs no camera action
  return w;
}

double home_legs(const LocalPoint& first, const LocalPoint& last) {
  const LocalPoint launch{};
  return chain_leg_length(launch, first) + chain_leg_length(last, launch);
}

ChainFlight open_flight(std::size_t index, const ChainPiece& piece) {
  ChainFlight flight;
  flight.pieces.push_back(index);
  flight.time_s = piece.time_s;
  flight.distance_m = piece.distance_m;
  flight.waypoint_count = static_cast<std::int64_t>(piece.waypoints.size());
  flight.first = position(piece.waypoints.front());
  flight.last = position(piece.waypoints.back());
  return flight;
}

Mission flight_mission(const ChainFlight& flight, std::span<const ChainPiece> pieces,
                       std::int64_t number, const ChainLimits& limits) {
  Mission mission;
  mission.former_number = number;
  mission.waypoints.reserve(static_cast<std::size_t>(flight.waypoint_count));
  std::vector<const CameraSpec*> cameras;
  std::vector<std::string> names;
  for (std::size_t k = 0; k < flight.pieces.size(); ++k) {
    const ChainPiece& piece = pieces[flight.pieces[k]];
    if (k > 0)
      for (const Waypoint& w : flight.transfers[k - 1].waypoints) mission.waypoints.push_back(w);
    const auto offset = static_cast<std::int64_t>(mission.waypoints.size());
    for (const Waypoint& source : piece.waypoints) {
      Waypoint w = clone_waypoint(source);
      if (w.capture_end) *w.capture_end += offset;
      mission.waypoints.push_back(std::move(w));
    }
    mission.poses.insert(mission.poses.end(), piece.poses.begin(), piece.poses.end());
    cameras.insert(cameras.end(), piece.poses.size(), piece.camera);
    if (std::find(names.begin(), names.end(), piece.name) == names.end()) names.push_back(piece.name);
  }
  mission.photo_cameras = std::move(cameras);
  mission.names = std::move(names);
  const double legs = home_legs(flight.first, flight.last);
  mission.time_s = kFlightOverheadS + flight.time_s + legs / limits.transit_speed;
  mission.distance_m = flight.distance_m + legs;
  return mission;
}

std::string chain_note(std::size_t sub_plans, std::size_t flights, double separately,
                       double safe_height) {
  std::string note = "Chain: ";
  note += std::to_string(sub_plans);
  note += " missions flown back to back in ";
  note += std::to_string(flights);
  note += " flight(s) (separately: ";
  append_fixed(note, separately, 0);
  note += "). Transfers climb first and descend over the next start, never below ";
  append_fixed(note, safe_height, 0);
  note += " m - check the straight transfer legs for obstacles.";
  return note;
}

std::string item_name(const JsonValue& item, std::size_t position) {
  if (item.is_object()) {
    if (const JsonValue* name = item.find("name")) {
      if (json_truthy(*name)) return coerce_str(*name);
    }
  }
  return "Mission " + std::to_string(position);
}

const JsonValue* item_params(const JsonValue& item) {
  return item.is_object() ? item.find("params") : nullptr;
}

std::string entry_text(const Waypoint& w) {
  return format_float_plain(w.lat) + "," + format_float_plain(w.lon);
}

// One chain item as read before any planning: its name, its parameters with
// the shared keys applied, its geometry and its centre.
struct RequestedItem {
  std::string name;
  Params params;
  MissionGeometry geometry;
  std::optional<LatLon> centre;
};

std::expected<std::vector<RequestedItem>, std::string> read_chain_items(const Params& base,
                                                                    std::span<const JsonValue> items) {
  std::vector<RequestedItem> read;
  read.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const JsonValue& item = items[i];
    auto params = params_from_json(item_params(item));
    if (!params) return std::unexpected(std::move(params.error()));
    for (const std::string_view key : kChainSharedKeys) {
      const ParamField* field = find_param_field(key);
      if (field == nullptr) continue;
      if (auto set = set_param(*params, key, param_json_value(base, *field)); !set)
        return std::unexpected(std::move(set.error()));
    }
    auto geometry = read_mission_geometry(item);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    if (auto refused = check_param_positions(*params)) return std::unexpected(std::move(*refused));
    std::optional<LatLon> centre = find_mission_centre(*params, *geometry);
    read.push_back(RequestedItem{item_name(item, i + 1), std::move(*params), std::move(*geometry), centre});
  }
  return read;
}

TakeoffPoint mean_centre(std::span<const RequestedItem> items, std::span<const std::size_t> chosen) {
  std::vector<double> lats;
  std::vector<double> lons;
  lats.reserve(chosen.size());
  lons.reserve(chosen.size());
  for (const std::size_t i : chosen) {
    lats.push_back(items[i].centre->lat);
    lons.push_back(items[i].centre->lon);
  }
  const auto count = static_cast<double>(chosen.size());
  return TakeoffPoint{true, sum_compensated(lats) / count, sum_compensated(lons) / count};
}

// A chain is flown from one launch site, so its planned missions lie within
// the width one outline may have.
std::optional<std::string> check_chain_spread(std::span<const RequestedItem> items,
                                              std::span<const std::size_t> planned) {
  std::vector<LatLon> centres;
  centres.reserve(planned.size());
  for (const std::size_t i : planned)
    if (items[i].centre) centres.push_back(*items[i].centre);
  const double across = points_across_m(centres);
  if (!(across > kOutlineExtentLimitM)) return std::nullopt;
  return "The missions of this chain are " + format_figure(across / 1000.0, 0) +
         " km apart - a chain is flown from one launch site; plan them separately.";
}

// A sub-plan's own "Mission {n}: " means nothing in the chain, which packs
// its pieces into flights of its own: the item's name takes its place, and
// what several of its missions say alike is said once.
std::string_view without_mission_prefix(std::string_view warning) {
  constexpr std::string_view kHead = "Mission ";
  if (!warning.starts_with(kHead)) return warning;
  std::size_t at = kHead.size();
  while (at < warning.size() && warning[at] >= '0' && warning[at] <= '9') ++at;
  if (at == kHead.size() || !warning.substr(at).starts_with(": ")) return warning;
  return warning.substr(at + 2);
}

struct ChainPass {
  std::vector<Plan> sub_plans;
  std::vector<std::string> item_warnings;
  std::vector<std::size_t> planned;  // item index of every sub-plan
  std::vector<std::optional<double>> site_distances;  // of every sub-plan's drawing from the launch site
};

// Every item planned through the fix wrapper from the launch site, each
// entered where the previous sub-plan ended. From a launch site the pilot
// placed, an item none of whose missions fits a battery from there (one would
// from nearer) is left out; an assumed one moves to the items planned instead.
ChainPass plan_chain_items(const PlanningSteps& steps, std::span<const RequestedItem> items,
                           const TakeoffPoint& launch_site, bool site_placed, bool terrain) {
  ChainPass pass;
  std::string entry;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RequestedItem& item = items[i];
    Params params = clone_params(item.params);
    params.entry = entry;
    auto plan = plan_with_fixes(steps, params, item.geometry, launch_site,
                                params.terrain_follow && terrain, true);
    if (!plan) {
      pass.item_warnings.push_back(item.name + ": " + plan.error() + " - left out of the chain.");
      continue;
    }
    const Mission* last = last_flyable_mission(*plan);
    if (last == nullptr) {
      pass.item_warnings.push_back(item.name + ": no flyable mission - left out of the chain.");
      continue;
    }
    const auto site_distance =
        launch_site_distance_m(item.params, item.geometry, LatLon{launch_site.lat, launch_site.lon});
    if (auto refused = site_placed ? check_launch_site_budget(site_distance, *plan) : std::nullopt) {
      pass.item_warnings.push_back(item.name + ": " + *refused + " - left out of the chain.");
      continue;
    }
    entry = entry_text(last->waypoints.back());
    plan->takeoff_ll = LatLon{launch_site.lat, launch_site.lon};
    plan->name = item.name;
    // The item's own missions are not flown as such: the chain's flights get
    // their own battery warnings once they are replayed.
    for (const std::string& warning : plan->warnings)
      if (!warning.starts_with("Height limit:") && !names_battery_budget(warning))
        push_warning_once(pass.item_warnings, item.name + ": " + std::string(without_mission_prefix(warning)));
    pass.sub_plans.push_back(std::move(*plan));
    pass.planned.push_back(i);
    pass.site_distances.push_back(site_distance);
  }
  return pass;
}

// The facade's "pts" list moved into the chain's plane.
JsonValue chain_facade_points(const JsonValue* pts, const LocalOrigin& chain, const Plan& plan) {
  JsonValue out = JsonValue::list();
  if (pts == nullptr || !pts->is_list()) return out;
  const auto coordinate = [](const JsonValue& list, std::size_t i) {
    if (i >= list.items.size()) return 0.0;
    const JsonValue& v = list.items[i];
    if (v.is_number()) return v.number;
    if (v.is_flag()) return v.flag ? 1.0 : 0.0;
    return 0.0;
  };
  out.items.reserve(pts->items.size());
  for (const JsonValue& element : pts->items) {
    double x = 0.0;
    double y = 0.0;
    if (element.is_list()) {
      x = coordinate(element, 0);
      y = coordinate(element, 1);
    }
    const GroundPoint p = rounded(to_chain_plane(chain, plan, x, y));
    out.items.push_back(JsonValue::list({JsonValue::num(p.x), JsonValue::num(p.y)}));
  }
  return out;
}

void set_chain_shapes(Plan& chain, std::span<const Plan> sub_plans) {
  const LocalOrigin origin = plan_origin(chain);
  for (const Plan& plan : sub_plans) {
    if (plan.mission_type != "grid" || plan.outline.empty()) continue;
    chain.outline.reserve(plan.outline.size());
    for (const GroundPoint& p : plan.outline) chain.outline.push_back(rounded(to_chain_plane(origin, plan, p.x, p.y)));
    break;
  }
  for (const Plan& plan : sub_plans) {
    if (plan.mission_type != "orbit" || !plan.poi) continue;
    JsonValue poi = clone_json_value(*plan.poi);
    if (poi.is_object()) {
      const GroundPoint centre = rounded(to_chain_plane(origin, plan, 0.0, 0.0));
      json_set_key(poi, "x", JsonValue::num(centre.x));
      json_set_key(poi, "y", JsonValue::num(centre.y));
    }
    chain.poi = std::move(poi);
    break;
  }
  for (const Plan& plan : sub_plans) {
    if (plan.mission_type != "facade" || !plan.facade) continue;
    JsonValue facade = clone_json_value(*plan.facade);
    if (facade.is_object()) {
      JsonValue pts = chain_facade_points(facade.find("pts"), origin, plan);
      json_set_key(facade, "pts", std::move(pts));
    }
    chain.facade = std::move(facade);
    break;
  }
}

// Per item, its one text about the launch site: the flights of its missions
// that only the launch site puts over the battery once their times are
// replayed, with the way there and back its missions take, else the far
// warning. Items are named by the flights that carry them; a flight that
// carries several is counted with the first, so each is counted once.
void add_item_launch_site_texts(Plan& chain, std::span<const std::optional<double>> site_distances) {
  const std::string budget = plan_budget_text(chain);
  for (std::size_t i = 0; i < chain.plans.size() && i < site_distances.size(); ++i) {
    const Plan& item = chain.plans[i];
    std::size_t flights = 0;
    std::vector<const Mission*> put_over_by_site;
    for (const Mission& flight : chain.missions) {
      if (!flight.names || std::find(flight.names->begin(), flight.names->end(), item.name) == flight.names->end())
        continue;
      ++flights;
      if (flight.names->front() == item.name && mission_battery_fit(chain, flight) == BatteryFit::NeedsNearerSite)
        put_over_by_site.push_back(&flight);
    }
    const auto way = plan_way_range(item);
    std::optional<std::string> text;
    if (!put_over_by_site.empty() && way) {
      const bool helps = another_site_helps(chain, put_over_by_site, site_distances[i]);
      text = missions_beyond_reach_text(site_distances[i], *way, put_over_by_site.size(), flights, "flight", budget,
                                        launch_site_remedy(helps, chain));
    } else {
      text = far_launch_site_warning(site_distances[i], item);
    }
    if (text) push_warning_once(chain.warnings, item.name + ": " + *text);
  }
}

}  // namespace

std::span<const std::string_view> chain_shared_keys() { return kChainSharedKeys; }

ChainTransfer chain_transfer(const Waypoint& from, const Waypoint& to, const ChainLimits& limits) {
  ChainTransfer transfer;
  const double height = larger_or_nan(larger_or_nan(from.z, to.z), limits.safe_height);
  const double bearing = compass_deg(bearing_deg(from, to));
  if (height - 0.5 > from.z)
    transfer.waypoints.push_back(transfer_waypoint(from.x, from.y, height, bearing, to.pitch, limits));
  if (height - 0.5 > to.z)
    transfer.waypoints.push_back(transfer_waypoint(to.x, to.y, height, bearing, to.pitch, limits));
  LocalPoint at = position(from);
  for (const Waypoint& w : transfer.waypoints) {
    transfer.length_m += chain_leg_length(at, position(w));
    at = position(w);
  }
  transfer.length_m += chain_leg_length(at, position(to));
  const auto legs = static_cast<double>(transfer.waypoints.size() + 1);
  transfer.time_s = leg_time(transfer.length_m, limits.transit_speed, limits.accel) +
                    kTransferLegPauseS * legs;
  return transfer;
}

std::vector<ChainFlight> pack_chain_pieces(std::span<const ChainPiece> pieces,
                                           const ChainLimits& limits) {
  std::vector<ChainFlight> flights;
  if (pieces.empty()) return flights;
  ChainFlight open = open_flight(0, pieces[0]);
  const Waypoint* open_last = &pieces[0].waypoints.back();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const ChainPiece& piece = pieces[i];
    ChainTransfer transfer = chain_transfer(*open_last, piece.waypoints.front(), limits);
    const double time = kFlightOverheadS + open.time_s + transfer.time_s + piece.time_s +
                        home_legs(open.first, position(piece.waypoints.back())) / limits.transit_speed;
    const auto transfer_count = static_cast<std::int64_t>(transfer.waypoints.size());
    const auto piece_count = static_cast<std::int64_t>(piece.waypoints.size());
    const bool fits_time = time <= limits.budget_s;
    const bool fits_waypoints = open.waypoint_count + transfer_count + piece_count <= limits.max_waypoints;
    if (fits_time && fits_waypoints) {
      open.pieces.push_back(i);
      open.waypoint_count += transfer_count + piece_count;
      open.time_s += transfer.time_s + piece.time_s;
      open.distance_m += transfer.length_m + piece.distance_m;
      open.last = position(piece.waypoints.back());
      open.transfers.push_back(std::move(transfer));
    } else {
      flights.push_back(std::move(open));
      open = open_flight(i, piece);
    }
    open_last = &piece.waypoints.back();
  }
  flights.push_back(std::move(open));
  return flights;
}

double sum_plans_missions(std::span<const Plan> sub_plans) { return sum_stat(sub_plans, stats_key::missions, 1.0); }

double sum_plans_storage_jpeg(std::span<const Plan> sub_plans) {
  return sum_stat(sub_plans, stats_key::storage_gb_jpeg, 0.0);
}

double sum_plans_storage_dng(std::span<const Plan> sub_plans) {
  return sum_stat(sub_plans, stats_key::storage_gb_dng, 0.0);
}

std::vector<double> collect_plan_gsds(std::span<const Plan> sub_plans) {
  std::vector<double> gsds;
  for (const Plan& plan : sub_plans)
    if (const auto g = plan_gsd(plan)) gsds.push_back(*g);
  return gsds;
}

JsonValue build_chain_summaries(std::span<const Plan> sub_plans) {
  JsonValue list = JsonValue::list();
  list.items.reserve(sub_plans.size());
  for (const Plan& plan : sub_plans) {
    JsonValue summary = JsonValue::object();
    summary.entries.emplace_back("name", JsonValue::str(plan.name));
    summary.entries.emplace_back("type", JsonValue::str(plan.mission_type));
    summary.entries.emplace_back("photos", JsonValue::num(stat_or(plan, stats_key::photos, 0.0)));
    summary.entries.emplace_back("gsd", JsonValue::num(plan_gsd(plan).value_or(0.0)));
    summary.entries.emplace_back("height", JsonValue::num(stat_nonzero(plan, stats_key::altitude_m).value_or(0.0)));
    // The item's own wind factor; the flights divide the battery by the largest.
    summary.entries.emplace_back(stats_key::wind_factor, JsonValue::num(plan_wind_factor(plan)));
    list.items.push_back(std::move(summary));
  }
  return list;
}

std::vector<IdleFix> collect_idle_fixes(std::span<const Plan> sub_plans) {
  std::vector<IdleFix> fixes;
  for (const Plan& plan : sub_plans)
    for (const IdleFix& fix : plan.idle_fixes) fixes.push_back({plan.name, fix.code});
  return fixes;
}

std::vector<std::pair<std::string, std::vector<LineGroup>>> collect_plan_groups(
    std::span<const Plan> sub_plans) {
  std::vector<std::pair<std::string, std::vector<LineGroup>>> groups;
  groups.reserve(sub_plans.size());
  for (const Plan& plan : sub_plans) groups.emplace_back(plan.name, plan.groups);
  return groups;
}

ChainFlights build_chain_flights(std::span<const Plan> sub_plans, const LatLon& launch_site,
                                 const Params& base) {
  double wind_factor = 1.0;
  for (std::size_t i = 0; i < sub_plans.size(); ++i) {
    const double w = plan_wind_factor(sub_plans[i]);
    wind_factor = i == 0 ? w : larger_ignoring_nan(wind_factor, w);
  }
  ChainLimits limits;
  limits.origin = make_local_origin(launch_site.lat, launch_site.lon);
  limits.transit_speed = effective_transit_speed(base);
  limits.accel = base.accel;
  limits.safe_height = base.takeoff_security_height;
  limits.budget_s = battery_time_in_wind_s(base.battery_minutes, wind_factor);
  limits.max_waypoints = base.max_waypoints;

  const std::vector<ChainPiece> pieces = cut_into_pieces(sub_plans, limits);
  const std::vector<ChainFlight> flights = pack_chain_pieces(pieces, limits);

  ChainFlights result;
  result.missions.reserve(flights.size());
  std::size_t photos = 0;
  std::size_t waypoints = 0;
  for (std::size_t k = 0; k < flights.size(); ++k) {
    Mission mission = flight_mission(flights[k], pieces, static_cast<std::int64_t>(k + 1), limits);
    photos += mission.poses.size();
    waypoints += mission.waypoints.size();
    result.missions.push_back(std::move(mission));
  }

  const std::vector<double> gsds = collect_plan_gsds(sub_plans);
  double gsd_min = 0.0;
  double gsd_max = 0.0;
  for (std::size_t i = 0; i < gsds.size(); ++i) {
    gsd_min = i == 0 ? gsds[i] : smaller_ignoring_nan(gsd_min, gsds[i]);
    gsd_max = i == 0 ? gsds[i] : larger_ignoring_nan(gsd_max, gsds[i]);
  }
  std::string gsd_range = "\u2013";
  if (!gsds.empty()) {
    gsd_range = format_fixed(gsd_min, 2) + "\u2013" + format_fixed(gsd_max, 2) + " cm";
  }
  double first_speed = 5.0;
  if (!sub_plans.empty())
    if (const auto s = stat_nonzero(sub_plans.front(), stats_key::speed_ms)) first_speed = *s;

  JsonValue& stats = result.stats;
  stats.entries.reserve(14);
  stats.entries.emplace_back(stats_key::type_chain, JsonValue::boolean(true));
  stats.entries.emplace_back(stats_key::chain_n, JsonValue::num(static_cast<double>(sub_plans.size())));
  stats.entries.emplace_back(stats_key::photos, JsonValue::num(static_cast<double>(photos)));
  stats.entries.emplace_back(stats_key::missions, JsonValue::num(static_cast<double>(result.missions.size())));
  stats.entries.emplace_back(stats_key::waypoints, JsonValue::num(static_cast<double>(waypoints)));
  stats.entries.emplace_back(stats_key::total_time_min, JsonValue::num(sum_mission_times(result.missions) / 60.0));
  stats.entries.emplace_back(stats_key::distance_km, JsonValue::num(sum_mission_distances(result.missions) / 1000.0));
  stats.entries.emplace_back(stats_key::speed_ms, JsonValue::num(first_speed));
  stats.entries.emplace_back(stats_key::wind_factor, JsonValue::num(wind_factor));
  stats.entries.emplace_back(stats_key::gsd_cm, JsonValue::num(gsd_min));
  stats.entries.emplace_back(stats_key::gsd_range, JsonValue::str(std::move(gsd_range)));
  stats.entries.emplace_back(stats_key::storage_gb_jpeg, JsonValue::num(sum_plans_storage_jpeg(sub_plans)));
  stats.entries.emplace_back(stats_key::storage_gb_dng, JsonValue::num(sum_plans_storage_dng(sub_plans)));
  stats.entries.emplace_back(stats_key::chain, build_chain_summaries(sub_plans));

  result.note = chain_note(sub_plans.size(), result.missions.size(), sum_plans_missions(sub_plans),
                           base.takeoff_security_height);
  return result;
}

std::expected<Plan, std::string> plan_chain(const Params& base, std::span<const JsonValue> items,
                                            TakeoffPoint& launch_site, bool terrain) {
  return plan_chain(default_planning_steps(), base, items, launch_site, terrain);
}

std::expected<Plan, std::string> plan_chain(const PlanningSteps& steps, const Params& base,
                                            std::span<const JsonValue> items,
                                            TakeoffPoint& launch_site, bool terrain) {
  // Every item shares the height limit, the battery and the other sizes every
  // planner reads: one refusal rather than each left out.
  if (auto refused = check_height_limit_above_zero(base)) return std::unexpected(std::move(*refused));
  if (auto refused = check_size_ranges(base, steps.slider_ranges, steps.range_remedy, SizeScope::EveryType))
    return std::unexpected(std::move(*refused));
  auto read = read_chain_items(base, items);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::vector<RequestedItem>& chain_items = *read;

  const bool assumed = !launch_site.present;
  if (!assumed) {
    std::optional<double> nearest;
    for (const RequestedItem& item : chain_items) {
      const auto d = launch_site_distance_m(item.params, item.geometry, LatLon{launch_site.lat, launch_site.lon});
      if (d && !(nearest && *nearest <= *d)) nearest = d;
    }
    if (auto refused = check_launch_site_reach(nearest)) return std::unexpected(std::move(*refused));
  }
  std::vector<std::size_t> sited;  // the items the assumed launch site is the mean of
  for (std::size_t i = 0; i < chain_items.size(); ++i)
    if (chain_items[i].centre) sited.push_back(i);
  if (assumed) {
    if (sited.empty()) return std::unexpected(std::string("No enabled mission has a geometry yet."));
    launch_site = mean_centre(chain_items, sited);
  }

  ChainPass pass = plan_chain_items(steps, chain_items, launch_site, !assumed, terrain);
  // An item left out must not pull the launch site towards it: take the mean
  // again over the items planned. The set only shrinks, so this ends.
  while (assumed) {
    std::vector<std::size_t> kept;
    for (const std::size_t i : sited)
      if (std::find(pass.planned.begin(), pass.planned.end(), i) != pass.planned.end()) kept.push_back(i);
    if (kept.size() == sited.size() || kept.empty()) break;
    sited = std::move(kept);
    launch_site = mean_centre(chain_items, sited);
    pass = plan_chain_items(steps, chain_items, launch_site, !assumed, terrain);
  }
  if (pass.sub_plans.empty()) return std::unexpected(std::string("None of the enabled missions could be planned."));
  if (auto refused = check_chain_spread(chain_items, pass.planned)) return std::unexpected(std::move(*refused));

  std::vector<Plan>& sub_plans = pass.sub_plans;
  std::vector<std::string>& item_warnings = pass.item_warnings;
  const LatLon site{launch_site.lat, launch_site.lon};
  ChainFlights flights = build_chain_flights(sub_plans, site, base);

  Plan chain = new_plan("chain", clone_params(base), make_local_origin(site.lat, site.lon),
                        sub_plans.front().footprint);
  chain.stats = std::move(flights.stats);
  chain.warnings.reserve(1 + item_warnings.size());
  chain.warnings.push_back(std::move(flights.note));
  for (std::string& w : item_warnings) chain.warnings.push_back(std::move(w));
  chain.missions = std::move(flights.missions);
  chain.takeoff = GroundPoint{0.0, 0.0};
  chain.idle_fixes = collect_idle_fixes(sub_plans);
  chain.takeoff_ll = site;
  chain.takeoff_assumed = assumed;
  chain.camera = clone_json_value(sub_plans.front().camera);
  set_chain_shapes(chain, sub_plans);
  chain.groups_by = collect_plan_groups(sub_plans);
  chain.plans = std::move(sub_plans);

  check_height_limit(chain);
  simulate_plan_times(chain, true);
  add_item_launch_site_texts(chain, pass.site_distances);
  return chain;
}
