// Panorama and hi-res footprint planners: one photo line each, built from the
// shared object-planner rules (orbit.h) and finished by plan assembly.
// Pure functions: no I/O, no locks, nothing kept between calls.
#pragma once

#include <expected>
#include <string>

#include "orbit.h"
#include "params.h"
#include "plan.h"

// A sideways sweep at right angles to the viewing direction `pano_dir`,
// stopping every few metres for one photo per tilt row.
std::expected<PreparedPlan, std::string> prepare_pano_mission(double lat, double lon,
                                                              const Params& params,
                                                              const TakeoffPoint& takeoff);

std::expected<Plan, std::string> plan_pano_mission(double lat, double lon, const Params& params,
                                                   const TakeoffPoint& takeoff);

// After assembly: the parameters as requested go back on the plan, and the
// sweep's line group shows as reversed exactly when "pano" is in `path_rev`
// (the sweep was laid out reversed, so assembly was not asked to reverse it).
Plan finish_pano_plan(Plan assembled, const Params& requested);

// Stations on a small circle about the point, each facing outward and taking
// its share of the photo rings of a sphere from straight down to `fp_top`.
PreparedPlan prepare_footprint_mission(double lat, double lon, const Params& params,
                                       const TakeoffPoint& takeoff);
Plan plan_footprint_mission(double lat, double lon, const Params& params,
                            const TakeoffPoint& takeoff);
