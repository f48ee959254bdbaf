// Object planners end to end (through plan assembly): the default orbit with
// its roof cap, a facade near the plan-wide photo limit, and the one-line
// panorama and hi-res footprint. Photos per plan are reported as items.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "orbit.h"
#include "pano.h"
#include "stats_keys.h"

namespace {

constexpr double kLat = 47.3769;
constexpr double kLon = 8.5417;

void count_photos(benchmark::State& state, const Plan& plan) {
  const JsonValue* photos = plan.stats.find(stats_key::photos);
  state.counters["photos"] = photos != nullptr ? photos->number : 0.0;
}

void BM_OrbitDefault(benchmark::State& state) {
  const Params params = default_params();
  Plan last;
  for (auto _ : state) {
    auto plan = plan_orbit_mission(kLat, kLon, params, TakeoffPoint{});
    benchmark::DoNotOptimize(plan->missions.data());
    last = std::move(*plan);
  }
  count_photos(state, last);
}
BENCHMARK(BM_OrbitDefault)->Unit(benchmark::kMillisecond);

// A wall of `range(0)` metres, 200 m high, flown at 10 m.
void BM_FacadeWall(benchmark::State& state) {
  Params params = default_params();
  params.facade_top = 200;
  params.max_agl = 200;
  const double length = static_cast<double>(state.range(0));
  const LocalOrigin origin = make_local_origin(kLat, kLon);
  const std::vector<LatLon> line{to_lat_lon(origin, -length / 2, 0),
                                 to_lat_lon(origin, length / 2, 0)};
  Plan last;
  for (auto _ : state) {
    auto plan = plan_facade_mission(line, params, TakeoffPoint{});
    benchmark::DoNotOptimize(plan->missions.data());
    last = std::move(*plan);
  }
  count_photos(state, last);
}
// The same wall up to assembly: the planner's own share.
void BM_FacadeWallPrepare(benchmark::State& state) {
  Params params = default_params();
  params.facade_top = 200;
  params.max_agl = 200;
  const double length = static_cast<double>(state.range(0));
  const LocalOrigin origin = make_local_origin(kLat, kLon);
  const std::vector<LatLon> line{to_lat_lon(origin, -length / 2, 0),
                                 to_lat_lon(origin, length / 2, 0)};
  for (auto _ : state) {
    auto prepared = prepare_facade_mission(line, params, TakeoffPoint{});
    benchmark::DoNotOptimize(prepared->lines.data());
  }
}
BENCHMARK(BM_FacadeWallPrepare)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FacadeWall)->Arg(50)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_PanoDefault(benchmark::State& state) {
  const Params params = default_params();
  for (auto _ : state) {
    auto plan = plan_pano_mission(kLat, kLon, params, TakeoffPoint{});
    benchmark::DoNotOptimize(plan->missions.data());
  }
}
BENCHMARK(BM_PanoDefault)->Unit(benchmark::kMicrosecond);

void BM_FootprintDefault(benchmark::State& state) {
  const Params params = default_params();
  for (auto _ : state) {
    Plan plan = plan_footprint_mission(kLat, kLon, params, TakeoffPoint{});
    benchmark::DoNotOptimize(plan.missions.data());
  }
}
BENCHMARK(BM_FootprintDefault)->Unit(benchmark::kMicrosecond);

}  // namespace
