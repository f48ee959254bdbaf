// Planning entry: reads a planning request (parameters, launch site, drawn
// geometry), plans it through the fix wrapper (drone adaptation, wind and height
// fixes, idle-fix list, flight-time simulation) and returns a plan or one
// message; also the switch from mission type to planner and the chain planner
// that flies several missions back to back. Takes no lock and keeps nothing
// between calls; the callers hold the plan lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "plan_lock.h"

// ---------------------------------------------------------------------------
// Request entry

// The drawn geometry of a request object; a request that is not an object has
// none. Errors are the polygon and number conversion texts.
std::expected<MissionGeometry, std::string> read_mission_geometry(const JsonValue& request);

inline constexpr std::string_view kAssumedLaunchSiteNote =
    "No launch site set: the centre of the mission outline is assumed as the home point (ground "
    "level there). Place a takeoff marker to change it.";

// Plans one request. `terrain` allows terrain following for this call (it runs
// only when the parameter terrain_follow is set too).
std::expected<Plan, std::string> plan_from_request(const JsonValue& request, bool terrain);

// ---------------------------------------------------------------------------
// Fix wrapper

// One planning run of a single mission, and the terrain-following step. The
// wrapper takes them as values so the fixes can be exercised on small plans.
using MissionPlanner = std::function<std::expected<Plan, std::string>(
    const Params&, const MissionGeometry&, const TakeoffPoint&)>;
using TerrainStep = std::function<std::expected<void, std::string>(Plan&)>;

// The pilot's own slider ranges (key -> [min, max]) from the app settings; a
// size within one is a size the panel lets the pilot set.
using SliderRanges = std::map<std::string, std::pair<double, double>, std::less<>>;

// What a range refusal tells to do: the page's pilot can widen a range in the
// App settings; the command line reads no settings.
enum class RangeRemedy : std::uint8_t { AppSettings, Request };

struct PlanningSteps {
  MissionPlanner plan;
  TerrainStep follow_terrain;
  SliderRanges slider_ranges;
  RangeRemedy range_remedy = RangeRemedy::AppSettings;
  // A setting of the pilot's that cannot be read: every plan is refused with it.
  std::optional<std::string> refused_setting;
};

// plan_by_mission_type and the terrain step of this build.
PlanningSteps default_planning_steps();

// Adapts the parameters to the drone, plans, applies the armed wind fix,
// terrain following (when `terrain`), the armed height fix, lists the idle
// fixes and finally replaces the mission times by the simulated ones. The
// caller's parameters are never changed.
std::expected<Plan, std::string> plan_with_fixes(const Params& params,
                                                 const MissionGeometry& geometry,
                                                 const TakeoffPoint& takeoff, bool terrain,
                                                 bool keep_traces);
std::expected<Plan, std::string> plan_with_fixes(const PlanningSteps& steps, const Params& params,
                                                 const MissionGeometry& geometry,
                                                 const TakeoffPoint& takeoff, bool terrain,
                                                 bool keep_traces);

// Times capture variants by trial plans through `steps` (no fixes, no resume,
// no terrain, no traces): each distinct variant is planned once, the variants
// at the same time on threads of their own. A variant whose trial parameters
// are `params` themselves takes `own_minutes` when given, the time of the
// answer already planned from them.
std::vector<VariantTime> time_capture_variants(const PlanningSteps& steps, const Params& params,
                                               bool grid, const MissionGeometry& geometry,
                                               const TakeoffPoint& takeoff,
                                               std::span<const CaptureVariant> variants,
                                               std::optional<double> own_minutes);

// plan_from_request with its own planning steps.
std::expected<Plan, std::string> plan_from_request(const PlanningSteps& steps,
                                                   const JsonValue& request, bool terrain);

// Which sizes a range check covers: those the mission type's own planner
// reads, or only those every planner reads (a chain's shared settings).
enum class SizeScope { MissionType, EveryType };

// Every size the planner of `params.mission_type` reads (distances, lengths
// and heights in metres, the battery's minutes) against the range the panel
// offers for it, widened by the pilot's own slider range: the refusal of the
// first size outside, naming it and its range. A size at or below a key's
// automatic value is that automatic setting. Only the sizes of the mission
// type's own planner are checked.
std::optional<std::string> check_size_ranges(const Params& params, const SliderRanges& own,
                                              RangeRemedy remedy = RangeRemedy::AppSettings,
                                              SizeScope scope = SizeScope::MissionType);

// The parameters as the drone can fly them: a camera it carries and speeds no
// higher than its waypoint speed.
Params adapt_params_to_drone(const Params& params);

// ---------------------------------------------------------------------------
// Mission-type dispatch

// How a planned plan's missions, with their final times, stand against a
// battery from its launch site: how many have waypoints, how many fit, how
// many only the launch site puts over (they would fit from their best site),
// whether another site would help, and the way there and back they take.
struct LaunchSiteReach {
  std::size_t missions = 0;
  std::size_t fitting = 0;
  std::size_t needing_nearer_site = 0;
  bool another_site_helps = false;
  std::optional<WayRange> way;
};
// `distance_m` is the site's distance from the drawing (0 inside it, none:
// not measured).
LaunchSiteReach launch_site_reach(const Plan& plan, std::optional<double> distance_m);

// Whether moving the launch site would help: never for a site inside the
// drawing; else when taking off from the best site of one of the missions
// only the site puts over (`put_over_by_site`) would leave fewer of the
// plan's missions over a battery than now. A site beside the area, where no
// such move brings the count down, is not told to move.
bool another_site_helps(const Plan& plan, std::span<const Mission* const> put_over_by_site,
                        std::optional<double> distance_m);

// The refusal of a launch site from which no mission fits into a battery
// while at least one would from a site nearer it and another site would
// help, naming the way there and back the missions take.
std::optional<std::string> check_launch_site_budget(std::optional<double> distance_m, const Plan& plan);

// The warning about a launch site beyond kLaunchSiteFarM, naming the way
// there and back its missions take.
std::optional<std::string> far_launch_site_warning(std::optional<double> distance_m, const Plan& plan);

// The name of the battery the plan's missions are measured against: "22 min
// battery budget", or "7.7 min a battery allows in this wind, 22 min in calm air".
std::string plan_budget_text(const Plan& plan);

// What to do about missions only the launch site puts over a battery: "take
// off nearer the area." when another site helps, else what does (a smaller
// job, shorter lines, a higher speed, a larger battery budget, less wind when
// the wind shortened it).
std::string launch_site_remedy(bool another_site_helps, const Plan& plan);

// `over` of `total` missions (`noun` "mission", or a chain's "flight") that
// only the launch site puts over the battery, said once with the way there and
// back they take, the battery's time (`budget_text`) and the `remedy`.
std::string missions_beyond_reach_text(std::optional<double> distance_m, const WayRange& way, std::size_t over,
                                       std::size_t total, std::string_view noun, std::string_view budget_text,
                                       std::string_view remedy);

// The one text about the launch site a plan carries: its missions that only
// the launch site puts over a battery, else the far warning.
std::optional<std::string> launch_site_warning(std::optional<double> distance_m, const Plan& plan);

// Every height is capped at max_agl, so a limit at or below the launch point
// would put every waypoint there: refused for every mission type and chain.
inline constexpr std::string_view kHeightLimitNotAboveZero =
    "The height limit (max_agl) must be above 0 m - raise it.";
std::optional<std::string> check_height_limit_above_zero(const Params& params);

// Every planned height is above the launch point: a waypoint at or below it
// is in the ground or in what stands there. The refusal names the lowest.
std::optional<std::string> check_waypoints_above_home(const Plan& plan);

// A plan whose battery figures do not count the wind (no "wind_factor": its
// direction is not known) says so once in wind from kWindCountedMs.
std::optional<std::string> calm_air_warning(const Plan& plan);

// Chooses the planner by mission_type ("pano", "video", "orbit", "facade",
// "footprint", anything else the area map), checks the geometry it needs and
// the flight height before and after the cap at max_agl, and returns its plan
// unchanged. No fixes, no terrain, no simulation.
std::expected<Plan, std::string> plan_by_mission_type(const Params& params,
                                                      const MissionGeometry& geometry,
                                                      const TakeoffPoint& takeoff);

// ---------------------------------------------------------------------------
// Chains of missions flown back to back (planner_chain.cpp)

// The keys every chain item takes from the request's base parameters, in the
// order they are applied.
std::span<const std::string_view> chain_shared_keys();

// One mission of a sub-plan, moved into the chain's plane.
struct ChainPiece {
  std::string name;
  std::vector<Waypoint> waypoints;  // never empty
  std::vector<PhotoPose> poses;
  double time_s = 0.0;      // without the fixed overhead and the home legs
  double distance_m = 0.0;  // without the home legs
  const CameraSpec* camera = nullptr;  // footprint camera of grid pieces only
};

// Climb and descent waypoints between two pieces of one flight.
struct ChainTransfer {
  std::vector<Waypoint> waypoints;  // none, one or two
  double length_m = 0.0;
  double time_s = 0.0;
};

struct ChainFlight {
  std::vector<std::size_t> pieces;      // indices, consecutive
  std::vector<ChainTransfer> transfers;  // one per piece after the first
  double time_s = 0.0;
  double distance_m = 0.0;
  std::int64_t waypoint_count = 0;
  LocalPoint first;  // first waypoint, chain plane
  LocalPoint last;   // last waypoint, chain plane
};

// What the packing reads from the base parameters, already made safe:
// transit speed and acceleration as every leg-time caller reads them.
struct ChainLimits {
  LocalOrigin origin;        // the launch site
  double transit_speed = 10.0;  // m/s, positive
  double accel = 2.0;           // m/s^2 as given; leg_time clamps it
  double safe_height = 20.0;    // m above the launch site
  double budget_s = 0.0;
  std::int64_t max_waypoints = 200;
};

ChainTransfer chain_transfer(const Waypoint& from, const Waypoint& to, const ChainLimits& limits);

// Greedy packing of consecutive pieces into flights within the battery budget
// and the waypoint limit; a piece too long on its own gets a flight of its own.
std::vector<ChainFlight> pack_chain_pieces(std::span<const ChainPiece> pieces,
                                           const ChainLimits& limits);

struct ChainFlights {
  std::vector<Mission> missions;
  JsonValue stats = JsonValue::object();
  std::string note;
};

// Cuts the sub-plans into pieces, packs them into flights and writes the
// chain statistics and the chain note; the flights' battery warnings wait
// for their replayed times. The budget is the battery's time in the largest
// wind factor of the sub-plans (one without a factor counts 1).
ChainFlights build_chain_flights(std::span<const Plan> sub_plans, const LatLon& launch_site,
                                 const Params& base);

double sum_plans_missions(std::span<const Plan> sub_plans);
double sum_plans_storage_jpeg(std::span<const Plan> sub_plans);
double sum_plans_storage_dng(std::span<const Plan> sub_plans);
std::vector<double> collect_plan_gsds(std::span<const Plan> sub_plans);
JsonValue build_chain_summaries(std::span<const Plan> sub_plans);
std::vector<IdleFix> collect_idle_fixes(std::span<const Plan> sub_plans);
std::vector<std::pair<std::string, std::vector<LineGroup>>> collect_plan_groups(
    std::span<const Plan> sub_plans);

// Plans every chain item through the fix wrapper and flies the sub-plans back
// to back as one plan of type "chain". A launch site that is not present is
// assumed (the mean of the centres of the items planned) and written back; a
// chain whose planned items lie more than 50 km apart is refused.
std::expected<Plan, std::string> plan_chain(const Params& base, std::span<const JsonValue> items,
                                            TakeoffPoint& launch_site, bool terrain);
std::expected<Plan, std::string> plan_chain(const PlanningSteps& steps, const Params& base,
                                            std::span<const JsonValue> items,
                                            TakeoffPoint& launch_site, bool terrain);
