// Planning entry: reads a planning request (parameters, launch site, drawn
// geometry), plans it through the fix wrapper (drone adaptation, wind and height
// fixes, idle-fix list, flight-time simulation) and returns a plan or one
// message; also the switch from mission type to planner. Takes no lock and
// keeps nothing between calls; the callers hold the plan lock.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "params.h"
#include "plan.h"

// ---------------------------------------------------------------------------
// Request entry

// The drawn geometry of a request object; a request that is not an object has
// none. Errors are the polygon and number conversion texts.
std::expected<MissionGeometry, std::string> read_mission_geometry(const JsonValue& request);

// Where the launch site is assumed when a request gives none, by mission type:
// the point (pano, orbit, footprint), the mean video key point, the mean facade
// point, else the area centroid of the polygon.
std::optional<LatLon> find_mission_centre(const Params& params, const MissionGeometry& geometry);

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

struct PlanningSteps {
  MissionPlanner plan;
  TerrainStep follow_terrain;
};

// plan_by_mission_type and the terrain step of this build.
PlanningSteps default_planning_steps();

inline constexpr std::string_view kChainNotAvailable =
    "Chains of missions cannot be planned in this version yet - plan each mission of the chain on "
    "its own.";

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

// plan_from_request with its own planning steps.
std::expected<Plan, std::string> plan_from_request(const PlanningSteps& steps,
                                                   const JsonValue& request, bool terrain);

// The parameters as the drone can fly them: a camera it carries and speeds no
// higher than its waypoint speed.
Params adapt_params_to_drone(const Params& params);

// ---------------------------------------------------------------------------
// Mission-type dispatch

// Chooses the planner by mission_type ("pano", "video", "orbit", "facade",
// "footprint", anything else the area map), checks the geometry it needs and
// returns its plan unchanged. No fixes, no terrain, no simulation.
std::expected<Plan, std::string> plan_by_mission_type(const Params& params,
                                                      const MissionGeometry& geometry,
                                                      const TakeoffPoint& takeoff);
