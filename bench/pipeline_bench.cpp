// The planning road from a request: plan_from_request on a 10 ha area map
// (the plan, the flight-time simulation of every mission and the plan answer
// text, target under 20 ms), and the simulation of one mission of 1,000 to
// 10,000 waypoints, whose time should grow linearly with the size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "export.h"
#include "json.h"
#include "plan.h"
#include "planner.h"
#include "sim.h"

namespace {

// A square field of `side_m` about (47.4, 8.55) with the launch site at a corner.
JsonValue field_request(double side_m) {
  const LocalOrigin origin = make_local_origin(47.4, 8.55);
  const double h = side_m / 2;
  JsonItems ring;
  for (const auto& [x, y] : {std::pair{-h, -h}, {h, -h}, {h, h}, {-h, h}}) {
    const LatLon p = to_lat_lon(origin, x, y);
    ring.push_back(JsonValue::list({JsonValue::num(p.lat), JsonValue::num(p.lon)}));
  }
  const LatLon home = to_lat_lon(origin, -h - 20, -h - 20);
  JsonValue params = JsonValue::object();
  json_set_key(params, "altitude", JsonValue::num(80));
  json_set_key(params, "capture_mode", json_string("distance"));
  JsonValue request = JsonValue::object();
  json_set_key(request, "polygon", JsonValue::list(std::move(ring)));
  json_set_key(request, "takeoff", JsonValue::list({JsonValue::num(home.lat), JsonValue::num(home.lon)}));
  json_set_key(request, "params", std::move(params));
  return request;
}

void BM_PlanFromRequest10ha(benchmark::State& state) {
  const JsonValue request = field_request(316.2);  // 10 ha
  std::size_t answer_bytes = 0;
  std::size_t missions = 0;
  for (auto _ : state) {
    auto plan = plan_from_request(request, false);
    if (!plan) {
      state.SkipWithError(plan.error().c_str());
      return;
    }
    std::string answer;
    write_plan_json(*plan, answer);
    answer_bytes = answer.size();
    missions = plan->missions.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_kB"] = static_cast<double>(answer_bytes) / 1024.0;
  state.counters["missions"] = static_cast<double>(missions);
}
BENCHMARK(BM_PlanFromRequest10ha)->Unit(benchmark::kMillisecond);

// A mission of n fly-through photo waypoints on a lawnmower path (corners
// every 25 points), replayed from the placemarks the writer decides.
void BM_SimulateMission(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Params params;
  params.max_waypoints = static_cast<std::int64_t>(n) + 10;
  std::vector<LocalPoint> points;
  std::vector<double> yaws;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t row = k / 25;
    const std::size_t col = row % 2 == 0 ? k % 25 : 24 - k % 25;
    points.push_back({20.0 * static_cast<double>(col), 30.0 * static_cast<double>(row), 60.0});
    yaws.push_back(0.0);
  }
  GridFootprint footprint;
  footprint.camera = &find_camera(params.camera);
  footprint.photo_spacing = 20.0;
  Plan plan = new_plan("grid", params, make_local_origin(47.0, 8.0), footprint);
  std::vector<Waypoint> waypoints;
  for (PhotoLine& line : build_photo_lines(points, yaws, -90.0, params, 8.0, false))
    for (Waypoint& wp : line.waypoints) waypoints.push_back(std::move(wp));
  for (auto _ : state) {
    auto trace = simulate_mission_segment(plan, waypoints, true);
    if (!trace) {
      state.SkipWithError("not replayable");
      return;
    }
    benchmark::DoNotOptimize(trace->T);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_SimulateMission)->Arg(1000)->Arg(3000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
