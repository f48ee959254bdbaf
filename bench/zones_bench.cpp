// The zone routes at their limits: the gap check with 6,000 photos over the largest grid
// (201 by 201 cells), and detail zones built from an answer of 20,000 buildings in a 600 ha
// outline. Both run the handler's own work, from request or answer to reply.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

#include "json.h"
#include "plan.h"
#include "server.h"
#include "zones.h"

namespace {

const LocalOrigin kOrigin = make_local_origin(47.5, 8.25);

JsonValue lat_lon(double x, double y) {
  const LatLon ll = to_lat_lon(kOrigin, x, y);
  return JsonValue::list({JsonValue::num(ll.lat), JsonValue::num(ll.lon)});
}

JsonValue square_outline(double side) {
  return JsonValue::list({lat_lon(0, 0), lat_lon(side, 0), lat_lon(side, side), lat_lon(0, side)});
}

// 6,000 photos spread over a 2 km square (10 m cells). At 120 m each photo spans about
// 17 by 13 cells; at 1000 m each covers the whole grid, the most cells a request can visit.
std::string gap_request(double alt) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> place(0, 2000), yaw(-180, 180);
  JsonItems photos;
  for (int i = 0; i < 6000; ++i) {
    const LatLon ll = to_lat_lon(kOrigin, place(random), place(random));
    photos.push_back(JsonValue::object({{"lat", JsonValue::num(ll.lat)},
                                        {"lon", JsonValue::num(ll.lon)},
                                        {"yaw", JsonValue::num(yaw(random))},
                                        {"alt", JsonValue::num(alt)},
                                        {"pitch", JsonValue::num(-90)}}));
  }
  return to_json_compact(JsonValue::object({{"polygon", square_outline(2000)},
                                            {"photos", JsonValue::list(std::move(photos))},
                                            {"min_images", JsonValue::num(3)}}));
}

void BM_GapCheck6000Photos(benchmark::State& state) {
  const std::string body = gap_request(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    HttpResponse reply = handle_gap_analysis(body);
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.counters["request_bytes"] = static_cast<double>(body.size());
  state.counters["reply_bytes"] = static_cast<double>(handle_gap_analysis(body).body.size());
}
BENCHMARK(BM_GapCheck6000Photos)->Arg(120)->Arg(1000)->Unit(benchmark::kMillisecond);

// 20,000 closed 5-node ways in a 2449 m square (600 ha): streets of houses 12 m wide, 25 m
// apart, so most link into long rows, with every tenth way a wood.
std::string osm_answer() {
  std::mt19937_64 random(9);
  std::uniform_real_distribution<double> jitter(-3, 3);
  JsonItems elements;
  for (int i = 0; i < 20000; ++i) {
    const double cx = 30 + (i % 96) * 25.0 + jitter(random), cy = 30 + (i / 96) * 11.5 + jitter(random);
    JsonItems geometry;
    for (const auto& [dx, dy] : {std::pair{-6.0, -4.0}, {6.0, -4.0}, {6.0, 4.0}, {-6.0, 4.0}, {-6.0, -4.0}}) {
      const LatLon ll = to_lat_lon(kOrigin, cx + dx, cy + dy);
      geometry.push_back(JsonValue::object({{"lat", JsonValue::num(ll.lat)}, {"lon", JsonValue::num(ll.lon)}}));
    }
    JsonEntries tags;
    if (i % 10 == 0) tags.emplace_back("natural", json_string("wood"));
    else tags = {{"building", json_string("yes")}, {"height", json_string(i % 3 ? "9 m" : "12")}};
    elements.push_back(JsonValue::object({{"type", json_string("way")},
                                          {"id", JsonValue::num(i)},
                                          {"geometry", JsonValue::list(std::move(geometry))},
                                          {"tags", JsonValue::object(std::move(tags))}}));
  }
  return to_json_compact(JsonValue::object({{"elements", JsonValue::list(std::move(elements))}}));
}

void BM_OsmZones20000Buildings(benchmark::State& state) {
  const std::string text = osm_answer();
  const JsonValue outline = square_outline(2449);
  const std::vector<LatLon> corners = read_lat_lon_pairs(&outline);
  const bool parse_too = state.range(0) != 0;
  const JsonValue parsed = *parse_json(text);
  for (auto _ : state) {
    if (parse_too) {
      auto answer = parse_json(text);
      JsonValue reply = build_osm_zones(corners, *answer);
      benchmark::DoNotOptimize(reply.entries.data());
    } else {
      JsonValue reply = build_osm_zones(corners, parsed);
      benchmark::DoNotOptimize(reply.entries.data());
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(text.size());
  state.counters["features"] = build_osm_zones(corners, parsed).find("features")->number;
}
BENCHMARK(BM_OsmZones20000Buildings)->ArgName("with_parse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
