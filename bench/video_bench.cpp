// Video shot stages (path, speeds, timeline, look, keyframes, missions) on a
// two-minute shot and on a shot of nearly six hours, with the peak memory of
// one run of the long shot measured in a child process; the whole planner and
// the minimum-speed advisor on a shot where every re-plan runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "util.h"
#include "video.h"

namespace {

// Key points on a circle of `radius` metres around (47, 8), each wanting `speed`.
Params ring_shot(int count, double radius, double speed, bool closed) {
  std::string vpts = "[";
  for (int i = 0; i < count; ++i) {
    const double angle = 2 * 3.141592653589793 * i / count;
    const double north = radius * std::cos(angle);
    const double east = radius * std::sin(angle);
    const double lat = 47 + north / (kEarthRadiusM * kDegToRad);
    const double lon = 8 + east / (kEarthRadiusM * kDegToRad * std::cos(47 * kDegToRad));
    const char* yaw_mode = i % 3 == 0 ? "poi" : (i % 3 == 1 ? "path" : "in");
    vpts += (i ? "," : "") + std::string("{\"lat\":") + format_float_repr(lat) + ",\"lon\":" +
            format_float_repr(lon) + ",\"alt\":" + format_float_repr(30 + 10 * (i % 4)) + ",\"speed\":" +
            format_float_repr(speed) + ",\"yaw_mode\":\"" + yaw_mode + "\",\"pitch_mode\":\"poi\"" +
            (i == count / 2 ? ",\"hold\":3" : "") + "}";
  }
  Params params;
  params.vpts = vpts + "]";
  params.vpois = "[{\"lat\":47,\"lon\":8,\"alt\":5}]";
  params.vid_closed = closed;
  return params;
}

// A ten-point shot of about two minutes.
Params two_minute_shot() { return ring_shot(10, 75, 4, false); }

// Twelve points on a ring of 300 km at 15 m/s: about 5.6 hours.
Params six_hour_shot() { return ring_shot(12, 300000 / (2 * 3.141592653589793), 15, true); }

struct Records {
  VideoPath path;
  VideoTimeline timeline;
  VideoLook look;
  std::vector<std::string> notes;
};

// One planner run of the stages; returns the number of missions (0 on failure).
std::size_t run_stages(const Params& params, Records& r) {
  r.notes.clear();
  auto points = read_video_points(params);
  auto pois = read_video_pois(params);
  if (!points || !pois) return 0;
  if (!build_video_path(params, std::move(*points), *pois, r.notes, r.path)) return 0;
  build_video_speeds(params, r.path, nullptr, r.timeline);
  if (!build_video_timeline(r.path, r.timeline)) return 0;
  build_video_look(params, r.path, r.timeline, r.notes, r.look);
  auto keyframes = build_video_keyframes(params, r.path, r.timeline, r.look, r.notes);
  if (!keyframes) return 0;
  return split_video_missions(params, keyframes->waypoints, r.timeline.duration, r.notes).size();
}

void report(benchmark::State& state, const Records& r) {
  state.counters["duration_s"] = r.timeline.duration;
  state.counters["path_samples"] = static_cast<double>(r.path.samples.size());
  state.counters["timeline_samples"] = static_cast<double>(r.timeline.times.size());
}

void BM_VideoTwoMinuteShot(benchmark::State& state) {
  const Params params = two_minute_shot();
  Records records;
  for (auto _ : state) benchmark::DoNotOptimize(run_stages(params, records));
  report(state, records);
}
BENCHMARK(BM_VideoTwoMinuteShot)->Unit(benchmark::kMillisecond);

// Peak resident memory (MB) of a child that runs `work` once, minus that of
// a child that does nothing.
template <class Work>
double child_peak_mb(Work work) {
  const auto peak_of = [](auto body) {
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
  };
  const double idle = peak_of([] {});
  return peak_of(work) - idle;
}

void BM_VideoSixHourShot(benchmark::State& state) {
  const Params params = six_hour_shot();
  Records records;
  std::size_t missions = 0;
  for (auto _ : state) {
    missions = run_stages(params, records);
    benchmark::DoNotOptimize(missions);
  }
  report(state, records);
  state.counters["missions"] = static_cast<double>(missions);
  state.counters["peak_extra_MB"] = child_peak_mb([&] {
    Records fresh;
    benchmark::DoNotOptimize(run_stages(params, fresh));
  });
}
BENCHMARK(BM_VideoSixHourShot)->Unit(benchmark::kMillisecond)->Iterations(3);

// A shot continents long: refused by the early bound without sampling.
void BM_VideoAbsurdShotRefused(benchmark::State& state) {
  const Params params = ring_shot(4, 3000000, 15, false);
  Records records;
  for (auto _ : state) benchmark::DoNotOptimize(run_stages(params, records));
  state.counters["peak_extra_MB"] = child_peak_mb([&] {
    Records fresh;
    benchmark::DoNotOptimize(run_stages(params, fresh));
  });
}
BENCHMARK(BM_VideoAbsurdShotRefused)->Unit(benchmark::kMicrosecond);

void BM_VideoPlanTwoMinuteShot(benchmark::State& state) {
  const Params params = two_minute_shot();
  for (auto _ : state) benchmark::DoNotOptimize(plan_video_path(params, {}));
}
BENCHMARK(BM_VideoPlanTwoMinuteShot)->Unit(benchmark::kMillisecond);

// Twelve key points 60 m apart that swing the heading by 170° and the gimbal
// by 80° at every point, against limits of 1 and 0.5 deg/s: no slow-down can
// meet them, so every auto-fixed plan runs all twelve passes and the extra
// smoothing (14 plans). The slowed shot keeps slow segments; a faster cruise
// clears them, so the speed search runs its full bisection (9 auto-fixed
// plans), and an ease of 0.05 (too small to smooth anything) still sends the
// advisor through the ease search, which fails at once (1 more): 154 plans.
Params worst_advisor_shot() {
  std::string vpts = "[";
  for (int i = 0; i < 12; ++i) {
    const double lat = 47 + 60.0 * i / (kEarthRadiusM * kDegToRad);
    const bool odd = i % 2 == 1;
    vpts += (i ? "," : "") + std::string("{\"lat\":") + format_float_repr(lat) + ",\"lon\":8,\"alt\":" +
            (odd ? "40" : "30") + ",\"yaw_mode\":\"angle\",\"yaw\":" + (odd ? "170" : "0") +
            ",\"pitch_mode\":\"angle\",\"pitch\":" + (odd ? "-80" : "0") + "}";
  }
  Params params;
  params.vpts = vpts + "]";
  params.autofix = "yaw, tilt";
  params.vid_max_yaw_rate = 1;
  params.vid_max_pitch_rate = 0.5;
  params.vid_speed = 1;
  params.vid_accel = 4;
  params.vid_ease = 0.05;
  return params;
}

void BM_VideoAdvisorWorstCase(benchmark::State& state) {
  const Params params = worst_advisor_shot();
  std::size_t slow = 0;
  double duration = 0;
  bool speed_option = false;
  for (auto _ : state) {
    auto plan = advise_video_min_speed(params, {});
    if (plan) {
      slow = plan->video_diagnostics->slow_segments;
      duration = plan->video_diagnostics->duration;
      speed_option = plan->warnings.back().find("pick:minv:s=") != std::string::npos;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["slow_segments"] = static_cast<double>(slow);
  state.counters["duration_s"] = duration;
  state.counters["speed_option"] = speed_option ? 1 : 0;
}
BENCHMARK(BM_VideoAdvisorWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace
