// Terrain following: corrects a finished plan for the ground under it. Waypoint heights stay
// heights above the home point; area maps keep their height over the ground beneath each
// waypoint, object missions over the ground at their subject, video paths are only checked.
// Side shots of area maps can be tilted to face the slope. Ground heights come from the
// elevation client; this module keeps nothing between calls and takes no lock of its own.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "elevation.h"
#include "plan.h"

// Where ground heights come from: points and dataset to heights, or a message.
using ElevationSource =
    std::function<ElevationResult(std::span<const LatLon> points, std::string_view dataset)>;

// Follows the terrain with heights from the process-wide elevation cache. On an error (the
// elevation client's text, unchanged) the plan keeps what was written before it.
std::expected<void, std::string> apply_terrain_following(Plan& plan);
std::expected<void, std::string> apply_terrain_following(Plan& plan,
                                                         const ElevationSource& elevations);

// The point whose ground is the plan's zero: the launch site, else the mission centre of the
// plan's point and outline, else the first waypoint. None when the plan has no waypoint.
std::optional<LatLon> terrain_home_point(const Plan& plan);

// Every how many waypoints a video path is sampled: max(1, n / 150).
std::size_t video_sample_step(std::size_t waypoints);

// Distance at which side shots sample the slope: the side-look reach (25 m without one),
// limited to 10..80 m.
double side_slope_sample_distance(const GridFootprint& footprint);
