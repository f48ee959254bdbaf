// What the mission-file builder (out.cpp) shares with the placemark writer
// (placemarks.cpp): the export pass's check, the statistics read and the
// placemarks appended to a buffer sized once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json.h"
#include "plan.h"

// The first problem that makes a mission unfit to fly; only the export pass asks.
struct ExportCheck {
  std::optional<std::string> problem;
};

double stats_number(const JsonValue& stats, std::string_view key);
std::size_t estimated_size(std::span<const Waypoint> waypoints, bool template_form);
void append_placemarks(std::string& out, const Plan& plan, std::span<const Waypoint> waypoints,
                       bool template_form, ExportCheck* check);
