// Small fixtures shared by several test files: statistics readers, a NUL
// splitter for recorded argument lists, and video-shot builders.
#pragma once

#include <cmath>
#include <cstdint>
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

// Base64 of the bytes, with another alphabet or without padding when asked.
inline std::string to_base64(std::string_view data, const char* alphabet =
                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                      bool pad = true) {
  std::string out;
  std::size_t k = 0;
  for (; k + 3 <= data.size(); k += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(data[k]) << 16) |
                            (static_cast<unsigned char>(data[k + 1]) << 8) | static_cast<unsigned char>(data[k + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (k < data.size()) {
    std::uint32_t v = static_cast<unsigned char>(data[k]) << 16;
    if (k + 1 < data.size()) v |= static_cast<unsigned char>(data[k + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (k + 1 < data.size()) out.push_back(alphabet[(v >> 6) & 63]);
    else if (pad) out.push_back('=');
    if (pad) out.push_back('=');
  }
  return out;
}

// Bytes of a base64 text; characters outside the alphabet are skipped.
inline std::string from_base64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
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
