// Hot paths of the parameter record and the photo footprint: every plan
// request rebuilds the whole record from the page's full parameter object,
// and coverage code computes one footprint per photo.
#include <benchmark/benchmark.h>

#include "cam.h"
#include "params.h"

namespace {

// The page sends every key with every request, numbers mostly as texts.
JsonValue full_page_request() {
  JsonValue request = params_to_json(default_params());
  for (auto& [key, value] : request.entries)
    if (value.is_number()) value = JsonValue::str(to_json_compact(value));
  return request;
}

void BM_ParamsFromFullRequest(benchmark::State& state) {
  const JsonValue request = full_page_request();
  for (auto _ : state) {
    auto params = params_from_json(&request);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_ParamsFromFullRequest);

void BM_FootprintCorners(benchmark::State& state) {
  const CameraSpec& camera = find_camera("hasselblad");
  double heading = 0;
  for (auto _ : state) {
    heading += 0.7;
    benchmark::DoNotOptimize(camera_footprint_corners(10, 20, heading, 80, camera, -60));
  }
}
BENCHMARK(BM_FootprintCorners);

}  // namespace
