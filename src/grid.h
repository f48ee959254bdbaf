// Area grid: the photo footprint, ground sample distance and spacings of a
// grid (with the target-GSD rule and its warnings) and the pass patterns.
// The GridFootprint record itself lives with the plan records (plan.h).
// Pure functions: no I/O, no locks, no state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "params.h"
#include "plan.h"

// Footprint, GSD and spacings for the parameters' altitude and overlaps on
// `camera`; appends the altitude, target-GSD, minimum-height and overlap
// warnings to `warnings` in that order. Never fails.
GridFootprint compute_grid_footprint(const Params& params, const CameraSpec& camera,
                                     std::vector<std::string>& warnings);

// One coverage of the outline within a pattern.
struct GridPass {
  double line_offset = 0.0;     // degrees added to the course
  double yaw_offset = 0.0;      // degrees added to the line direction (fixed heading)
  std::optional<double> pitch;  // degrees; absent = the request's gimbal_pitch
};

// Passes of a pattern in flight order; an unknown name gives "single".
std::vector<GridPass> grid_pattern_passes(std::string_view pattern);

// "single", "crosshatch", "oblique4" or "oblique5" unchanged; any other text
// becomes "single".
std::string_view normalize_grid_pattern(std::string_view pattern);

// A normalised pattern name longer than six bytes that begins with "oblique".
bool is_oblique_pattern(std::string_view normalized);
