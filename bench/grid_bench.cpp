// The area-map planner end to end: B1, a 10 ha field at 80 m (single grid,
// continuous, no wind), and B2, 1 km² at 25 m with oblique5 and the wind
// choice (eleven generator runs, about 94,000 photos), each whole and up to
// plan assembly. Peak memory is the process's peak resident set: run one
// benchmark per process (--benchmark_filter) for a figure of its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "grid.h"

namespace {

std::vector<LatLon> square(double lat0, double lon0, double side_m) {
  const LocalOrigin origin = make_local_origin(lat0, lon0);
  // The origin is the centre of the square, so the corners lie half a side away. The ring is left
  // open: four corners, with the first not repeated.
  const double h = side_m / 2;
  return {to_lat_lon(origin, -h, -h), to_lat_lon(origin, h, -h), to_lat_lon(origin, h, h),
          to_lat_lon(origin, -h, h)};
}

Params b1_params() {
  Params p = default_params();
  p.altitude = 80;
  p.grid_pattern = "single";
  p.capture_mode = "distance";
  return p;
}

Params b2_params() {
  Params p = default_params();
  p.camera = "hasselblad";
  p.altitude = 25;
  p.front_overlap = 80;
  p.side_overlap = 70;
  p.grid_pattern = "oblique5";
  p.gimbal_pitch = -60;
  p.heading_mode = "fixed";
  p.wind_speed = 8;
  p.wind_dir = 250;
  p.wind_opt = true;
  return p;
}

void report(benchmark::State& state, const Plan& plan) {
  // A plan without the photos entry reports 0 instead of following a null pointer.
  state.counters["photos"] = plan.stats.find("photos") ? plan.stats.find("photos")->number : 0;
  state.counters["missions"] = static_cast<double>(plan.missions.size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the highest value since the
  // process started and never falls between benchmarks.
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run_plan(benchmark::State& state, const std::vector<LatLon>& outline, const Params& params) {
  // Takeoff lies 0.0005 degrees of latitude south of the first corner, about 56 m, so the outline
  // must not be empty.
  const TakeoffPoint takeoff{true, outline[0].lat - 0.0005, outline[0].lon};
  Plan last;
  for (auto _ : state) {
    // The planner gets a fresh copy, so anything it changes in the parameters can't carry over
    // into the next pass.
    Params p = params;
    auto plan = plan_area_grid(outline, p, takeoff);
    if (!plan) {
      state.SkipWithError(plan.error().c_str());
      return;
    }
    // The plan outlives the loop for the report. While the next pass runs, the previous plan is
    // still held here, so from the second pass on the peak memory can include two plans.
    last = std::move(*plan);
  }
  report(state, last);
}

void run_draft(benchmark::State& state, const std::vector<LatLon>& outline, const Params& params) {
  const TakeoffPoint takeoff{true, outline[0].lat - 0.0005, outline[0].lon};
  std::size_t photos = 0;
  // Unlike run_plan, no draft is kept: each is freed at the end of its pass, before the next one
  // is made.
  for (auto _ : state) {
    Params p = params;
    auto draft = draft_area_grid(outline, p, takeoff);
    if (!draft) {
      state.SkipWithError(draft.error().c_str());
      return;
    }
    // Counted anew per pass, so the counter is the photos of one draft. The counting itself is
    // inside the timed loop.
    photos = 0;
    for (const PhotoLine& line : draft->lines) photos += line.poses.size();
  }
  state.counters["photos"] = static_cast<double>(photos);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A side of 316.23 m gives 100,001 m², the 10 ha of B1.
void BM_AreaGrid_B1(benchmark::State& state) { run_plan(state, square(48.0, 11.0, 316.23), b1_params()); }
void BM_AreaGrid_B2(benchmark::State& state) { run_plan(state, square(48.0, 11.0, 1000), b2_params()); }
void BM_AreaGridDraft_B1(benchmark::State& state) { run_draft(state, square(48.0, 11.0, 316.23), b1_params()); }
void BM_AreaGridDraft_B2(benchmark::State& state) { run_draft(state, square(48.0, 11.0, 1000), b2_params()); }

BENCHMARK(BM_AreaGrid_B1)->Unit(benchmark::kMillisecond)->UseRealTime();
// At least two seconds of measuring, so that a slow case gets more passes to average over. Wall
// time is used, which also covers work done on other threads.
BENCHMARK(BM_AreaGrid_B2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AreaGridDraft_B1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AreaGridDraft_B2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
