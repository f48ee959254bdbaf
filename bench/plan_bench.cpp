// Heavy grids: building, copying and projecting hundreds of thousands of
// waypoints. Reports the record sizes as counters so memory can be judged.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "plan.h"

namespace {

// Times the bulk steps of a large plan: building photo lines and path lines, cloning a finished
// plan, and converting local metres to latitude and longitude. The benchmarks share one synthetic
// grid, made before the timing loop so that its cost stays out of the results. Throughput is
// reported in grid points, which keeps the rates comparable between the benchmarks.
constexpr std::size_t kPoints = 300000;

// Rows hold 1,000 points, 8 m apart, with 25 m between rows: point 1000 is at x 0, y 25, and the
// last, 299,999, at x 7992, y 7475. Every row runs the same way, so x jumps back at each row end.
std::vector<LocalPoint> grid_points() {
  std::vector<LocalPoint> points;
  points.reserve(kPoints);
  for (std::size_t i = 0; i < kPoints; ++i)
    points.push_back({static_cast<double>(i % 1000) * 8.0, static_cast<double>(i / 1000) * 25.0, 80});
  return points;
}

// sizeof covers the record itself; heap memory owned by its members is not counted.
void add_sizes(benchmark::State& state) {
  state.counters["waypoint_bytes"] = sizeof(Waypoint);
  state.counters["pose_bytes"] = sizeof(PhotoPose);
}

void BM_BuildPhotoLines(benchmark::State& state) {
  const auto points = grid_points();
  const std::vector<double> yaws(points.size(), 90.0);
  Params params;
  params.max_waypoints = 200;
  // The two registered arguments, 0 and 1, time the same grid with the stop flag off and on.
  const bool stop = state.range(0) != 0;
  for (auto _ : state) {
    auto lines = build_photo_lines(points, yaws, -90, params, 6, stop);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
  add_sizes(state);
}
BENCHMARK(BM_BuildPhotoLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BuildPathLines(benchmark::State& state) {
  const auto points = grid_points();
  const std::vector<double> yaws(points.size(), 90.0);
  for (auto _ : state) {
    auto lines = build_path_lines(points, yaws, -90, 6, 2, 200);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_BuildPathLines)->Unit(benchmark::kMillisecond);

void BM_ClonePlan(benchmark::State& state) {
  const auto points = grid_points();
  const std::vector<double> yaws(points.size(), 90.0);
  Params params;
  params.max_waypoints = 200;
  Plan plan = new_plan("grid", params, make_local_origin(47, 8), GridFootprint{});
  // The returned lines are temporaries that live until the loop ends, so their waypoints and poses
  // can be moved into the missions instead of copied.
  for (auto& line : build_photo_lines(points, yaws, -90, params, 6, false)) {
    Mission mission;
    mission.waypoints = std::move(line.waypoints);
    mission.poses = std::move(line.poses);
    plan.missions.push_back(std::move(mission));
  }
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the time covers freeing it as well as
    // cloning.
    Plan copy = clone_plan(plan);
    benchmark::DoNotOptimize(copy.missions.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
  add_sizes(state);
}
BENCHMARK(BM_ClonePlan)->Unit(benchmark::kMillisecond);

void BM_ToLatLon(benchmark::State& state) {
  const auto points = grid_points();
  const LocalOrigin origin = make_local_origin(47.3, 8.5);
  for (auto _ : state) {
    // Summing both coordinates makes every conversion count towards a used result; otherwise the
    // compiler could drop the work.
    double sum = 0;
    for (const LocalPoint& p : points) {
      const LatLon ll = to_lat_lon(origin, p.x, p.y);
      sum += ll.lat + ll.lon;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_ToLatLon)->Unit(benchmark::kMillisecond);

}  // namespace
