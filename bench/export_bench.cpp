// The plan answer of a big area map (written as text, and as a tree then
// written), the photo coverage of many oblique photos and their export bundle.
// Reports the answer and archive sizes so their growth can be judged.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "cam.h"
#include "export.h"
#include "json.h"
#include "out.h"
#include "plan.h"

namespace {

constexpr int kPhotos = 20000;
constexpr int kPhotosPerMission = 1000;

// 20,000 photos 15 m apart on lines 30 m apart, one waypoint per photo, 20
// missions, each with a simulated trace sampled every second.
Plan big_grid(double pitch, const char* pattern) {
  Params params;
  params.gimbal_pitch = pitch;
  params.grid_pattern = pattern;
  GridFootprint footprint;
  footprint.camera = &find_camera("hasselblad");
  footprint.altitude = 80;
  footprint.footprint_across = 112;
  Plan plan = new_plan("grid", params, make_local_origin(47.3, 8.5), footprint);
  constexpr int kPerLine = 200;
  const double width = kPerLine * 15.0;
  const double height = (kPhotos / kPerLine) * 30.0;
  plan.outline = {{0, 0}, {width, 0}, {width, height}, {0, height}};
  const LocalOrigin origin = plan_origin(plan);
  for (int first = 0; first < kPhotos; first += kPhotosPerMission) {
    Mission mission;
    for (int i = first; i < first + kPhotosPerMission; ++i) {
      const int line = i / kPerLine;
      const int k = line % 2 == 0 ? i % kPerLine : kPerLine - 1 - i % kPerLine;
      Waypoint w;
      w.x = 7.5 + 15.0 * k;
      w.y = 15.0 + 30.0 * line;
      w.z = 80;
      w.heading = line % 2 == 0 ? 90 : -90;
      const LatLon ll = to_lat_lon(origin, w.x, w.y);
      w.lat = ll.lat;
      w.lon = ll.lon;
      w.photo = true;
      mission.poses.push_back({w.x, w.y, w.z, w.heading, pitch});
      mission.waypoints.push_back(w);
    }
    mission.time_s = 2000;
    mission.distance_m = 15000;
    FlightTrace trace;
    for (int t = 0; t <= 2000; ++t) {
      trace.t.push_back(t);
      trace.s.push_back(t * 7.5);
      trace.hd.push_back(90 + std::sin(t * 0.01) * 3);
      trace.pt.push_back(pitch);
    }
    for (int p = 0; p < kPhotosPerMission; ++p) trace.ph.push_back(p * 2.0 + 0.25);
    trace.T = 2000;
    mission.trace = std::move(trace);
    plan.missions.push_back(std::move(mission));
  }
  plan.stats = JsonValue::object({{"photos", JsonValue::num(kPhotos)}, {"gsd_cm", JsonValue::num(2.18)}});
  return plan;
}

void BM_PlanAnswerText(benchmark::State& state) {
  Plan plan = big_grid(-90, "single");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    write_plan_json(plan, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlanAnswerText)->Unit(benchmark::kMillisecond);

// The tree form followed by the compact writer, for comparison.
void BM_PlanAnswerTreeThenCompact(benchmark::State& state) {
  Plan plan = big_grid(-90, "single");
  for (auto _ : state) {
    std::string out;
    write_json_compact(plan_to_json(plan), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlanAnswerTreeThenCompact)->Unit(benchmark::kMillisecond);

void BM_CoverageOblique(benchmark::State& state) {
  Plan plan = big_grid(-45, "oblique4");
  for (auto _ : state) {
    CoverageGrid grid = count_coverage(plan);
    benchmark::DoNotOptimize(grid.counts.data());
  }
  state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_CoverageOblique)->Unit(benchmark::kMillisecond);

// The export bundle of the big oblique grid: 20 mission files, the overview and
// the reports, packed on the bundle's own threads (so wall time is what counts).
void BM_ExportBundle(benchmark::State& state) {
  Plan plan = big_grid(-45, "oblique4");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto bundle = build_export_bundle(plan, "survey", MissionTemplate{}, 1765700000000);
    bytes = bundle->size();
    benchmark::DoNotOptimize(bundle->data());
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
