// Small fixtures shared by several test files: statistics readers, a NUL
// splitter for recorded argument lists, and video-shot builders.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "params.h"
#include "plan.h"
#include "util.h"

namespace qvtest {

inline std::vector<std::string> stat_keys(const Plan& plan) {
  std::vector<std::string> keys;
  for (const JsonEntry& entry : plan.stats.entries) keys.push_back(entry.first);
  return keys;
}

// A numeric statistic, NaN when absent or not a number.
inline double stat(const Plan& plan, std::string_view key) {
  const JsonValue* value = plan.stats.find(key);
  return value != nullptr && value->is_number() ? value->number : std::numeric_limits<double>::quiet_NaN();
}

// Parts of a NUL-separated record, the empty part after a trailing NUL included.
inline std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      parts.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

namespace video_shot {

constexpr double kLat = 47.0;
constexpr double kLon = 8.0;

// Degrees of latitude for a distance north, in the shot's own projection.
inline double north(double metres) { return metres / (kEarthRadiusM * kDegToRad); }
// Degrees of longitude for a distance east at about kLat (not exact: the
// shot's origin is its first point, not kLat).
inline double east(double metres) {
  return metres / (kEarthRadiusM * kDegToRad * std::cos(kLat * kDegToRad));
}

// One key point as JSON at (east, north) metres from (kLat, kLon).
inline std::string key(double e, double n, double alt = 30, const std::string& extra = "") {
  std::string out = "{\"lat\":" + format_float_repr(kLat + north(n)) + ",\"lon\":" +
                    format_float_repr(kLon + east(e)) + ",\"alt\":" + format_float_repr(alt);
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

inline std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

inline Params shot_params(const std::vector<std::string>& points, const std::vector<std::string>& pois = {}) {
  Params params;
  params.vpts = list(points);
  params.vpois = list(pois);
  return params;
}

}  // namespace video_shot
}  // namespace qvtest
