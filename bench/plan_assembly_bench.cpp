// assemble_plan on a 100,000-photo grid: time per plan, and the peak heap
// memory one assembly holds beyond its input (live bytes counted by the
// allocation hooks below, switched on for one measured run only).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cam.h"
#include "plan.h"
#include "plan_assembly.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void note_free(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

// Replacements for the whole benchmark program; they cost one relaxed load
// per allocation while counting is off. GCC flags malloc/free inside a
// replaced operator new/delete pair although that pairing is the intent.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kRows = 100;
constexpr int kPerRow = 1000;  // 100,000 photo points

struct Job {
  Plan plan;
  std::vector<PhotoLine> lines;
  bool stop = false;
};

// Rows flown back and forth, 8 m between photos and 25 m between rows.
// Variant 1 adds a two-aim side stop every 10th point (with its side photos
// listed last, as the grid planner does) and reverses one of the two line
// groups; variant 2 also resumes in the tenth mission, whose resume object
// lists every waypoint of the plan.
Job make_job(int variant) {
  const bool heavy = variant >= 1;
  Job job;
  Params params = default_params();
  params.max_waypoints = 200;
  params.battery_minutes = 22;
  job.plan = new_plan("video", params, make_local_origin(47.3, 8.5), GridFootprint{});
  job.plan.mission_type = "grid";
  job.plan.footprint.camera = &find_camera("hasselblad");
  job.plan.footprint.altitude = 80;
  job.plan.takeoff = GroundPoint{0, -30};
  job.stop = heavy;
  if (heavy) job.plan.params.path_rev = "b";
  if (variant >= 2) {
    job.plan.params.resume_on = true;
    job.plan.params.resume_mission = 10;
    job.plan.params.resume_wp = 50;
  }
  for (int row = 0; row < kRows; ++row) {
    const bool east = row % 2 == 0;
    const double heading = east ? 90.0 : -90.0;
    std::vector<LocalPoint> points;
    points.reserve(kPerRow);
    for (int i = 0; i < kPerRow; ++i) {
      const int along = east ? i : kPerRow - 1 - i;
      points.push_back({along * 8.0, row * 25.0, 80});
    }
    const std::vector<double> yaws(points.size(), heading);
    for (PhotoLine& line : build_photo_lines(points, yaws, -90, job.plan.params, 8, false)) {
      line.group_id = row < kRows / 2 ? "a" : "b";
      line.follows_direction = true;
      if (heavy) {
        std::vector<PhotoPose> side;
        for (std::size_t i = 5; i < line.waypoints.size(); i += 10) {
          Waypoint& w = line.waypoints[i];
          SideStop stop;
          stop.track_yaw = heading;
          stop.side_pitch = -45;
          stop.shots = {{"left", heading - 90}, {"right", heading + 90}};
          for (const SideAim& aim : stop.shots) side.push_back({w.x, w.y, w.z, aim.yaw, -45});
          w.side.emplace();
          w.side->side_stop = std::move(stop);
          w.capture_span = 1;
        }
        line.poses.insert(line.poses.end(), side.begin(), side.end());
      }
      job.lines.push_back(std::move(line));
    }
  }
  return job;
}

void BM_AssemblePlan(benchmark::State& state) {
  const Job job = make_job(static_cast<int>(state.range(0)));
  std::size_t photos = 0;
  for (const PhotoLine& line : job.lines) photos += line.poses.size();

  // One measured run for memory, before the timing loop: the input lines are
  // live when counting starts, so the peak is what assembly adds to them.
  {
    Plan plan = clone_plan(job.plan);
    std::vector<PhotoLine> lines = job.lines;
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    Plan done = assemble_plan(std::move(plan), std::move(lines), 8, job.stop);
    g_counting = false;
    benchmark::DoNotOptimize(done.missions.data());
    state.counters["peak_added_MB"] = static_cast<double>(g_peak.load()) / (1024.0 * 1024.0);
    state.counters["result_MB"] = static_cast<double>(g_live.load()) / (1024.0 * 1024.0);
    state.counters["missions"] = static_cast<double>(done.missions.size());
  }

  for (auto _ : state) {
    state.PauseTiming();
    Plan plan = clone_plan(job.plan);
    std::vector<PhotoLine> lines = job.lines;
    state.ResumeTiming();
    Plan done = assemble_plan(std::move(plan), std::move(lines), 8, job.stop);
    benchmark::DoNotOptimize(done.missions.data());
    state.PauseTiming();
    done = Plan{};  // freeing is not part of the assembly
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(photos);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(photos));
}
BENCHMARK(BM_AssemblePlan)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
