// Small helpers the video planner's files share: message text joining and
// rounded points.
#pragma once

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json.h"
#include "plan.h"
#include "util.h"

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

inline std::string fixed(double x, int decimals) { return format_fixed(x, decimals); }

// A point as [x, y, z] to the centimetre.
inline JsonValue rounded_point(double x, double y, double z) {
  return JsonValue::list({JsonValue::num(round_to_decimals(x, 2)), JsonValue::num(round_to_decimals(y, 2)),
                          JsonValue::num(round_to_decimals(z, 2))});
}
