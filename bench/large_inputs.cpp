/*
 * Builds one fixed area-map request, plans it and hands out the plan answer and overview KML as
 * strings that live as long as the process. The first call for either document loads both from a
 * disk cache or, if the cache doesn't match, plans the map and writes the cache. Later calls
 * return the same strings. A failure to plan ends the process, while a failure to write the cache
 * only means planning again next time.
 */
#include "large_inputs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "export.h"
#include "json.h"
#include "planner.h"

#ifndef QV_BENCH_CACHE_DIR
// Without a setting from the build, the cache goes into the directory the benchmark is started
// from.
#define QV_BENCH_CACHE_DIR "."
#endif

namespace {

// A square of 10 km² near Zurich, flown as a five-pass oblique grid with the
// default drone and camera.
std::string make_request() {
  constexpr double kLat0 = 47.40;
  constexpr double kLon0 = 8.55;
  constexpr double kSideM = 3162.2776601683795;  // sqrt(10 km²)
  // Metres to degrees: side over the earth's radius, times 180/π, gives about 0.0284 degrees of
  // latitude. A degree of longitude is shorter by cos(47.4°), so the same side needs about 0.0420
  // degrees.
  const double dlat = kSideM / 6378137.0 * 57.29577951308232;
  const double dlon = dlat / std::cos(kLat0 * 0.017453292519943295);
  JsonValue polygon = JsonValue::list();
  // The fifth corner repeats the first to close the ring.
  const double corners[][2] = {
      {kLat0, kLon0}, {kLat0, kLon0 + dlon}, {kLat0 + dlat, kLon0 + dlon}, {kLat0 + dlat, kLon0}, {kLat0, kLon0}};
  for (const auto& corner : corners) {
    JsonValue point = JsonValue::list();
    // Seven decimals are about 1 cm. They also keep the request text short and stable, which
    // matters because the cache is matched on it.
    point.items.push_back(JsonValue::num(std::round(corner[0] * 1e7) / 1e7));
    point.items.push_back(JsonValue::num(std::round(corner[1] * 1e7) / 1e7));
    polygon.items.push_back(std::move(point));
  }
  JsonValue takeoff = JsonValue::list();
  takeoff.items.push_back(JsonValue::num(47.3995));
  takeoff.items.push_back(JsonValue::num(8.5495));
  JsonValue params = JsonValue::object();
  json_set_key(params, "grid_pattern", json_string("oblique5"));
  JsonValue request = JsonValue::object();
  json_set_key(request, "polygon", std::move(polygon));
  json_set_key(request, "takeoff", std::move(takeoff));
  json_set_key(request, "params", std::move(params));
  return to_json_compact(request);
}

// A file that can't be opened gives an empty string, which large_inputs treats as a cache miss.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes beside the target and renames, so a broken run never leaves half a file under the final
// name. The inner block closes the stream, and so flushes it, before the rename.
void write_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return;
  }
  std::error_code ignored;
  std::filesystem::rename(partial, path, ignored);
}

struct LargeInputs {
  std::string answer;
  std::string kml;
};

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "large benchmark inputs: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// The cache is kept next to the request it was made from and remade when the
// request differs or a file is missing.
const LargeInputs& large_inputs() {
  // The lambda runs once per process, on the first call, even if several threads arrive together.
  static const LargeInputs inputs = [] {
    const std::filesystem::path dir = std::filesystem::path(QV_BENCH_CACHE_DIR) / "large_inputs";
    const std::filesystem::path request_path = dir / "area_map_10km2_request.json";
    const std::filesystem::path answer_path = dir / "area_map_10km2_plan.json";
    const std::filesystem::path kml_path = dir / "area_map_10km2_overview.kml";
    const std::string& request = large_area_map_request();
    LargeInputs made;
    std::error_code ignored;
    // The request is compared byte for byte, so any edit in make_request renews the cache. A
    // change in the planner alone does not: delete the folder to see its effect.
    if (std::filesystem::exists(answer_path, ignored) && std::filesystem::exists(kml_path, ignored) &&
        read_file(request_path) == request) {
      made.answer = read_file(answer_path);
      made.kml = read_file(kml_path);
      if (!made.answer.empty() && !made.kml.empty()) return made;
    }
    std::fprintf(stderr, "Planning the 10 km² oblique area map for the large inputs (cached in %s)...\n",
                 dir.c_str());
    const auto parsed = parse_json(request);
    if (!parsed) fail(parsed.error());
    auto plan = plan_from_request(*parsed, false);
    if (!plan) fail(plan.error());
    write_plan_json(*plan, made.answer);
    made.kml = build_overview_kml(*plan, "survey");
    std::filesystem::create_directories(dir, ignored);
    write_file(answer_path, made.answer);
    write_file(kml_path, made.kml);
    // Written last, as the mark that the other two belong to it. A first run that stops earlier
    // leaves no matching request and is planned again.
    write_file(request_path, request);
    return made;
  }();
  return inputs;
}

}  // namespace

const std::string& large_area_map_request() {
  static const std::string text = make_request();
  return text;
}

const std::string& large_plan_answer() { return large_inputs().answer; }

const std::string& large_overview_kml() { return large_inputs().kml; }
