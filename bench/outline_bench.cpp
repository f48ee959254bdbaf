// Outlines that cannot be meant are refused before planning: the L-shaped
// area with one mistyped corner (47.4 -> 44.4, a 334 km sliver) is answered
// by plan_from_request in well under 50 ms (it once planned for 19.5 s into
// 10,180 missions), and the outline check of a 5,000-corner outline (the most
// an outline may have) costs a small share of that.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "json.h"
#include "plan.h"
#include "planner.h"

namespace {

JsonValue sliver_request() {
  const double corners[][2] = {{44.4, 8.55},          {47.4, 8.555574},     {47.4014373, 8.555574},
                               {47.4014373, 8.5523889}, {47.4034136, 8.5523889}, {47.4034136, 8.55},
                               {47.4, 8.55}};
  JsonItems ring;
  for (const auto& c : corners) ring.push_back(JsonValue::list({JsonValue::num(c[0]), JsonValue::num(c[1])}));
  JsonValue params = JsonValue::object();
  json_set_key(params, "altitude", JsonValue::num(70));
  json_set_key(params, "max_waypoints", JsonValue::num(60));
  JsonValue request = JsonValue::object();
  json_set_key(request, "polygon", JsonValue::list(std::move(ring)));
  json_set_key(request, "takeoff", JsonValue::list({JsonValue::num(47.3996407), JsonValue::num(8.5492037)}));
  json_set_key(request, "params", std::move(params));
  return request;
}

void BM_SliverIsRefused(benchmark::State& state) {
  const JsonValue request = sliver_request();
  for (auto _ : state) {
    auto plan = plan_from_request(request, false);
    if (plan) {
      state.SkipWithError("the sliver was planned");
      return;
    }
    benchmark::DoNotOptimize(plan.error().data());
  }
}
BENCHMARK(BM_SliverIsRefused)->Unit(benchmark::kMillisecond);

void BM_OutlineCheck5000Corners(benchmark::State& state) {
  // A wavy ring of 5,000 corners, 40 km across: every edge pair is looked at
  // where their east-west spans meet.
  const LocalOrigin origin = make_local_origin(47.4, 8.55);
  std::vector<LatLon> outline;
  for (int k = 0; k < 5000; ++k) {
    const double a = 2.0 * 3.141592653589793 * k / 5000.0;
    const double r = 20000.0 + 300.0 * std::sin(40.0 * a);
    outline.push_back(to_lat_lon(origin, r * std::cos(a), r * std::sin(a)));
  }
  for (auto _ : state) {
    auto refused = check_outline(outline, true);
    if (refused) {
      state.SkipWithError(refused->c_str());
      return;
    }
  }
}
BENCHMARK(BM_OutlineCheck5000Corners)->Unit(benchmark::kMillisecond);

}  // namespace
