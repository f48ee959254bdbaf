// Small helpers the video planner's files share: turn wrapping, distances,
// bearings and message text joining.
#pragma once

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "plan.h"

// Turn angle into [-180, 180): at exactly half a turn the result is -180,
// which wrap180's (-180, 180] would flip.
inline double wrap_turn(double delta) {
  double r = std::fmod(delta + 180.0, 360.0);
  if (r < 0) r += 360.0;
  return r - 180.0;
}

inline double distance_3d(const LocalPoint& a, const LocalPoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Degrees clockwise from north.
inline double bearing_deg(double ax, double ay, double bx, double by) {
  return std::atan2(bx - ax, by - ay) * kRadToDeg;
}

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}
