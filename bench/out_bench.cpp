// Mission file writing: the WPML placemarks of grid missions of 99, 1,000 and
// 10,000 waypoints (fly-through lines with distance series, corners, stops with
// side shots), in MB of text per second; and one whole mission KMZ.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cam.h"
#include "out.h"
#include "params.h"

namespace {

Plan bench_plan(const std::string& capture_mode) {
  // Put together by hand instead of by the planner, so only the fields set here differ from their
  // defaults.
  Plan plan;
  plan.mission_type = "grid";
  plan.params = default_params();
  plan.params.capture_mode = capture_mode;
  // The footprint holds a pointer into the camera table, not a copy of the camera.
  plan.footprint.camera = &camera_table().front();
  plan.footprint.altitude = 80.0;
  json_set_key(plan.stats, "speed_ms", JsonValue::num(9.5));
  json_set_key(plan.stats, "photo_spacing_m", JsonValue::num(14.25));
  return plan;
}

// Lines of 11 waypoints, every line reversed; every fifth waypoint a side-shot stop.
std::vector<Waypoint> bench_waypoints(std::size_t n) {
  std::vector<Waypoint> wps;
  wps.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t line = i / 11;
    const std::size_t k = i % 11;
    Waypoint w;
    w.x = static_cast<double>(line) * 25.0;
    w.y = static_cast<double>(line % 2 == 0 ? k : 10 - k) * 30.0 + (k == 5 ? 2.0 : 0.0);
    w.z = 80.0;
    // Rounded metres per degree of latitude, and of longitude near 47 degrees north; close enough
    // for test data.
    w.lat = 47.0 + w.y / 111320.0;
    w.lon = 8.0 + w.x / 75900.0;
    w.heading = line % 2 == 0 ? 0.0 : 180.0;
    w.pitch = -90.0;
    w.photo = true;
    w.flown_through = true;
    w.transit_heading = true;
    w.first_of_line = k == 0;
    // The first waypoint of a line holds the index of its last one. The limit matters when the
    // final line is short: with n = 1000 it starts at 990 and 990 + 10 would be past the end, so
    // 999 is used.
    if (k == 0) w.capture_end = static_cast<std::int64_t>(std::min(n - 1, i + 10));
    if (i % 5 == 3) {
      SideStop stop;
      stop.left_pitch = -30.0;
      stop.right_pitch = -35.0;
      stop.track_yaw = w.heading;
      // The yaws are not wrapped: a line flown at 180 gets 90 and 270.
      stop.shots = {{"left", w.heading - 90.0}, {"right", w.heading + 90.0}};
      // The side record is created only for stops; other waypoints leave it empty.
      w.side.emplace().side_stop = std::move(stop);
    }
    wps.push_back(std::move(w));
  }
  return wps;
}

void BM_WritePlacemarks(benchmark::State& state) {
  const Plan plan = bench_plan("distance");
  const auto wps = bench_waypoints(static_cast<std::size_t>(state.range(0)));
  // The second argument picks the form of the placemarks, 0 or 1, so each size is measured in
  // both.
  const bool template_form = state.range(1) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = write_wpml_placemarks(plan, wps, template_form);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_waypoint"] =
      static_cast<double>(bytes) / static_cast<double>(wps.size());
}
BENCHMARK(BM_WritePlacemarks)
    ->ArgsProduct({{99, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Yardstick: only allocating and filling a fresh buffer of the same size. On a
// machine where first touches of fresh pages are slow, the big missions are
// bound by this, not by the writer.
void BM_FreshBufferOfTheSameSize(benchmark::State& state) {
  const Plan plan = bench_plan("distance");
  const auto wps = bench_waypoints(static_cast<std::size_t>(state.range(0)));
  // Writes the placemarks once, outside the loop, only to learn the size to allocate.
  const std::size_t bytes = write_wpml_placemarks(plan, wps, false).size();
  for (auto _ : state) {
    std::string text;
    // Filling with a character touches every page of the new buffer, which is the cost to be
    // measured.
    text.resize(bytes, 'x');
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FreshBufferOfTheSameSize)
    ->Arg(99)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_WritePlacemarksStopAndShoot(benchmark::State& state) {
  const Plan plan = bench_plan("stop");
  auto wps = bench_waypoints(static_cast<std::size_t>(state.range(0)));
  // Stop mode needs both the plan's capture mode and this flag on each waypoint. The side stops
  // stay, so the text still contains their shots.
  for (auto& w : wps) w.flown_through = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = write_wpml_placemarks(plan, wps, false);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePlacemarksStopAndShoot)
    ->Arg(99)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_BuildMissionKmz(benchmark::State& state) {
  const Plan plan = bench_plan("distance");
  Mission mission;
  mission.waypoints = bench_waypoints(static_cast<std::size_t>(state.range(0)));
  // Distance and time are fixed figures, not derived from the waypoints, and stay the same for
  // both sizes.
  mission.distance_m = 12345.6;
  mission.time_s = 1500.0;
  for (auto _ : state) {
    auto kmz = build_mission_kmz(plan, mission, {}, 1765700000000);
    benchmark::DoNotOptimize(kmz->data());
  }
  // Items are waypoints, so the rate is waypoints per second for the whole archive.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildMissionKmz)->Arg(99)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
