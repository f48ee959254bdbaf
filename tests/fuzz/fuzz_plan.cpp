// A whole plan request as the plan and export routes take it: any body that
// the request reader reads, through plan_from_request (terrain from a synthetic ground
// when "terrain_preview" is true), then the plan answer, which must read back
// as JSON. Every waypoint and photo of a plan is a finite position on the
// earth. A request with a "name" also writes the export bundle, whose archive
// must read back (with the limits of an archive written here: an export holds
// a mission file per mission, far more entries than a file brought in may),
// and whose mission files place every waypoint on the earth at a finite height. make fuzz bounds every input's time and memory.
// Outlines are kept within a few kilometres: one tens of kilometres long is a
// legitimate plan of tens of thousands of photos that takes seconds, no fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export.h"
#include "fuzz/fuzz_support.h"
#include "http.h"
#include "planner.h"
#include "terrain.h"
#include "util.h"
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

bool on_earth(double lat, double lon) {
  return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
}

bool finite_places(const Plan& plan) {
  for (const Mission& mission : plan.missions) {
    for (const Waypoint& w : mission.waypoints)
      if (!on_earth(w.lat, w.lon) || !std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.z))
        return false;
    for (const PhotoPose& pose : mission.poses)
      if (!std::isfinite(pose.x) || !std::isfinite(pose.y) || !std::isfinite(pose.z)) return false;
  }
  return true;
}

// The text between every `open` and the next `close` after it.
std::vector<std::string_view> element_texts(std::string_view doc, std::string_view open,
                                            std::string_view close) {
  std::vector<std::string_view> texts;
  std::size_t at = 0;
  while ((at = doc.find(open, at)) != std::string_view::npos) {
    at += open.size();
    const std::size_t end = doc.find(close, at);
    if (end == std::string_view::npos) break;
    texts.push_back(doc.substr(at, end - at));
    at = end;
  }
  return texts;
}

std::optional<double> number_in(std::string_view text) {
  double value = 0.0;
  if (!parse_double(text, value)) return std::nullopt;
  return value;
}

// Every "lon,lat" of a waypoint and every execute height of one mission file.
bool mission_file_on_earth(std::string_view doc) {
  for (const std::string_view pair : element_texts(doc, "<coordinates>", "</coordinates>")) {
    const std::size_t comma = pair.find(',');
    if (comma == std::string_view::npos) return false;
    const auto lon = number_in(pair.substr(0, comma));
    const auto lat = number_in(pair.substr(comma + 1));
    if (!lon || !lat || !on_earth(*lat, *lon)) return false;
  }
  for (const std::string_view height : element_texts(doc, "<wpml:executeHeight>", "</wpml:executeHeight>")) {
    const auto h = number_in(height);
    if (!h || !std::isfinite(*h)) return false;
  }
  return true;
}

// An archive the export wrote, read back whole.
std::expected<std::vector<ZipEntry>, std::string> read_written_zip(std::string_view archive) {
  return read_zip(archive, std::uint64_t{1} << 30, kMaxWrittenZipEntries);
}

bool bundle_missions_on_earth(const std::vector<ZipEntry>& entries) {
  for (const ZipEntry& entry : entries) {
    if (!entry.name.ends_with(".kmz")) continue;
    const auto files = read_written_zip(entry.data);
    if (!files) return false;
    for (const ZipEntry& file : *files)
      if (file.name.ends_with(".wpml") && !mission_file_on_earth(file.data)) return false;
  }
  return true;
}

PlanningSteps fuzz_steps() {
  PlanningSteps steps;
  steps.plan = plan_by_mission_type;
  steps.follow_terrain = [](Plan& plan) { return apply_terrain_following(plan, synthetic_ground); };
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = read_request_json(qvfuzz::as_text(data, size));
  if (!read) return 0;
  const JsonValue& request = *read;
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
  QV_FUZZ_CHECK(finite_places(*plan));

  if (request.find("name") == nullptr) return 0;
  if (plan->mission_type == "grid") count_coverage(*plan);
  const auto bundle = build_export_bundle(*plan, "fuzz", MissionTemplate{}, 0);
  if (!bundle) {
    QV_FUZZ_CHECK(!bundle.error().empty());
    return 0;
  }
  const auto entries = read_written_zip(*bundle);
  QV_FUZZ_CHECK(entries.has_value());
  QV_FUZZ_CHECK(bundle_missions_on_earth(*entries));
  return 0;
}
