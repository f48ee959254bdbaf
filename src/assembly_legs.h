// Leg measures the plan assembly steps share: the mission overhead, the
// saturating index arithmetic and the 3-D distances of waypoints and homes.
// Internal to plan_assembly.cpp, mission_split.cpp and resume.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "plan.h"

inline constexpr double kMissionOverheadS = 15.0;  // take-off and landing per mission

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Home counts at height 0.
inline double distance_to_home(const Waypoint& w, const GroundPoint& home) {
  return plain_distance_3d(w, LocalPoint{home.x, home.y, 0.0});
}

// Where the transit legs of a mission start and end: the takeoff point, or
// the ground below the mission's first waypoint.
inline GroundPoint mission_home(const std::optional<GroundPoint>& takeoff, const Waypoint& first) {
  if (takeoff) return *takeoff;
  return GroundPoint{first.x, first.y};
}
