// A whole plan request as the plan and export routes take it: any body through
// the request reader and plan_from_request (terrain from a synthetic ground
// when "terrain_preview" is true), then the plan answer, which must read back
// as JSON. A request with a "name" also writes the export bundle, whose
// archive must read back. make fuzz bounds every input's time and memory.
// Outlines are kept within a few kilometres: one tens of kilometres long is a
// legitimate plan of tens of thousands of photos that takes seconds, no fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export.h"
#include "fuzz/fuzz_support.h"
#include "http.h"
#include "planner.h"
#include "terrain.h"
#include "zip.h"

namespace {

// Rolling ground, capped like the real client.
ElevationResult synthetic_ground(std::span<const LatLon> points, std::string_view) {
  if (points.size() > kMaxElevationPoints) return std::unexpected(std::string(kTooManyTerrainSamples));
  std::vector<double> heights;
  heights.reserve(points.size());
  for (const LatLon& p : points) {
    const double h = 400.0 + 40.0 * std::sin(p.lat * 3000.0) + 25.0 * std::cos(p.lon * 2000.0);
    heights.push_back(std::isfinite(h) ? h : 400.0);
  }
  return heights;
}

bool within_extent(const std::optional<std::vector<LatLon>>& points) {
  constexpr double kMaxSpanDegrees = 0.03;
  if (!points || points->empty()) return true;
  const LatLon first = points->front();
  for (const LatLon& p : *points)
    if (!(std::fabs(p.lat - first.lat) <= kMaxSpanDegrees && std::fabs(p.lon - first.lon) <= kMaxSpanDegrees))
      return false;
  return true;
}

bool small_outlines(const JsonValue& request) {
  const auto geometry = read_mission_geometry(request);
  if (geometry && !(within_extent(geometry->polygon) && within_extent(geometry->facade))) return false;
  if (const JsonValue* chain = request.find("chain"); chain != nullptr && chain->is_list())
    for (const JsonValue& item : chain->items)
      if (!small_outlines(item)) return false;
  return true;
}

PlanningSteps fuzz_steps() {
  return PlanningSteps{plan_by_mission_type,
                       [](Plan& plan) { return apply_terrain_following(plan, synthetic_ground); }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const JsonValue request = parse_body_json(qvfuzz::as_text(data, size));
  if (!small_outlines(request)) return 0;
  const JsonValue* preview = request.find("terrain_preview");
  const bool terrain = preview != nullptr && preview->is_flag() && preview->flag;
  static const PlanningSteps steps = fuzz_steps();
  auto plan = plan_from_request(steps, request, terrain);
  if (!plan) {
    QV_FUZZ_CHECK(!plan.error().empty());
    return 0;
  }
  std::string answer;
  write_plan_json(*plan, answer);
  QV_FUZZ_CHECK(parse_json(answer).has_value());

  if (request.find("name") == nullptr) return 0;
  if (plan->mission_type == "grid") count_coverage(*plan);
  const auto bundle = build_export_bundle(*plan, "fuzz", MissionTemplate{}, 0);
  if (!bundle) {
    QV_FUZZ_CHECK(!bundle.error().empty());
    return 0;
  }
  QV_FUZZ_CHECK(read_zip(*bundle, std::uint64_t{1} << 30).has_value());
  return 0;
}
