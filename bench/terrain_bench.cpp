// Terrain following and the elevation cache without the network: the cache file text of a
// long-lived cache (written after every answered batch, read once per process), a call of
// 3,000 points that the cache already holds, and terrain following of a planned area map with
// side shots on the slope, its ground heights from memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "elevation.h"
#include "grid.h"
#include "terrain.h"

namespace {

ElevationMap cache_of(std::size_t n) {
  ElevationMap heights;
  for (std::size_t i = 0; i < n; ++i)
    heights.insert_or_assign(ElevationKey{"srtm30m", 465000 + static_cast<std::int64_t>(i / 300),
                                          74000 + static_cast<std::int64_t>(i % 300)},
                             412.0 + 0.1 * static_cast<double>(i % 977));
  return heights;
}

void BM_ElevationCacheWrite(benchmark::State& state) {
  const ElevationMap heights = cache_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = elevation_cache_text(heights);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ElevationCacheWrite)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ElevationCacheRead(benchmark::State& state) {
  const std::string text = elevation_cache_text(cache_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    ElevationMap heights;
    read_elevation_cache_text(text, heights);
    benchmark::DoNotOptimize(heights);
  }
}
BENCHMARK(BM_ElevationCacheRead)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 3,000 points, all cached: keys, the uncached walk and the look-ups under the lock.
void BM_ElevationFetchCached(benchmark::State& state) {
  char dir_template[] = "/tmp/qv_elevation_bench_XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  const std::filesystem::path file = dir / "elevation_cache.txt";
  std::vector<LatLon> points;
  ElevationMap heights;
  for (std::size_t i = 0; i < 3000; ++i) {
    const LatLon p{46.5 + 0.0001 * static_cast<double>(i / 60), 7.4 + 0.0001 * static_cast<double>(i % 60)};
    points.push_back(p);
    heights.insert_or_assign(make_elevation_key("srtm30m", p.lat, p.lon), 500.0);
  }
  {
    const std::string text = elevation_cache_text(heights);
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  ElevationCache cache([file] { return file; });
  const ElevationPacing pacing = real_elevation_pacing();
  for (auto _ : state) {
    auto result = cache.fetch(points, "srtm30m", pacing);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ElevationFetchCached)->Unit(benchmark::kMicrosecond);

std::vector<LatLon> square(double lat0, double lon0, double side_m) {
  const LocalOrigin origin = make_local_origin(lat0, lon0);
  const double h = side_m / 2;
  return {to_lat_lon(origin, -h, -h), to_lat_lon(origin, h, -h), to_lat_lon(origin, h, h),
          to_lat_lon(origin, -h, h)};
}

// A 400 m square at 60 m with side shots, followed over a ridge; the plan is copied each time.
void BM_TerrainFollowSideSlope(benchmark::State& state) {
  const auto outline = square(46.5, 7.4, 400);
  Params params = default_params();
  params.altitude = 60;
  params.grid_pattern = "single";
  params.side_shots = true;
  params.side_slope = true;
  auto planned = plan_area_grid(outline, params, TakeoffPoint{true, 46.497, 7.4});
  if (!planned) {
    state.SkipWithError(planned.error().c_str());
    return;
  }
  const ElevationSource ground = [](std::span<const LatLon> points, std::string_view) -> ElevationResult {
    std::vector<double> heights;
    heights.reserve(points.size());
    for (const LatLon& p : points) heights.push_back(500.0 + 40.0 * std::sin((p.lon - 7.4) * 2000.0));
    return heights;
  };
  std::size_t waypoints = 0, poses = 0;
  for (const Mission& m : planned->missions) {
    waypoints += m.waypoints.size();
    poses += m.poses.size();
  }
  for (auto _ : state) {
    state.PauseTiming();
    Plan plan = clone_plan(*planned);
    state.ResumeTiming();
    auto followed = apply_terrain_following(plan, ground);
    if (!followed) state.SkipWithError(followed.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
  state.counters["waypoints"] = static_cast<double>(waypoints);
  state.counters["poses"] = static_cast<double>(poses);
}
BENCHMARK(BM_TerrainFollowSideSlope)->Unit(benchmark::kMillisecond);

}  // namespace
