// Reading and compact writing of a ~20 MB plan-like document.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json.h"

namespace {

// Missions of waypoints with coordinates, headings, flags and names, the
// shape and number mix of a big plan answer.
JsonValue make_plan_like_document(std::size_t target_bytes) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  JsonValue missions = JsonValue::list();
  std::size_t approx = 0;
  int mission_no = 0;
  while (approx < target_bytes) {
    JsonValue waypoints = JsonValue::list();
    for (int i = 0; i < 2000; ++i) {
      JsonValue wp = JsonValue::object();
      json_set_key(wp, "lat", JsonValue::num(47.0 + unit(rng) * 0.01));
      json_set_key(wp, "lon", JsonValue::num(8.0 + unit(rng) * 0.01));
      json_set_key(wp, "h", JsonValue::num(static_cast<double>(60 + i % 5)));
      json_set_key(wp, "heading", JsonValue::num(unit(rng) * 360.0 - 180.0));
      json_set_key(wp, "gimbal_pitch", JsonValue::num(-90.0));
      json_set_key(wp, "speed", JsonValue::num(static_cast<double>(i % 7) * 0.5 + 3.0));
      json_set_key(wp, "photo", JsonValue::boolean(i % 3 != 0));
      json_set_key(wp, "label", json_string("Line " + std::to_string(i / 40) + " \u2013 \"pass\""));
      waypoints.items.push_back(std::move(wp));
    }
    JsonValue mission = JsonValue::object();
    json_set_key(mission, "number", JsonValue::num(++mission_no));
    json_set_key(mission, "time_s", JsonValue::num(unit(rng) * 1500.0));
    json_set_key(mission, "waypoints", std::move(waypoints));
    approx += to_json_compact(mission).size();
    missions.items.push_back(std::move(mission));
  }
  JsonValue plan = JsonValue::object();
  json_set_key(plan, "name", json_string("Benchmark plan"));
  json_set_key(plan, "missions", std::move(missions));
  return plan;
}

const std::string& document_text() {
  static const std::string text = to_json_compact(make_plan_like_document(20u << 20));
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto value = parse_json(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JsonWriteCompact(benchmark::State& state) {
  const std::string& text = document_text();
  const JsonValue value = *parse_json(text);
  for (auto _ : state) {
    std::string out;
    write_json_compact(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
