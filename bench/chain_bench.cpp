// Chains: a ten-item chain planned end to end (every item through the fix
// wrapper, packing, height check and flight-time replay), and the packing of
// many pieces on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "planner.h"

namespace {

// Ten missions around one launch site: four area maps, three orbits, three facades.
JsonValue ten_items() {
  // The text is assembled by hand as a JSON array, so the items reach plan_chain through the same
  // parser as a typed document would.
  std::string text = "[";
  for (int i = 0; i < 10; ++i) {
    const double lat = 47.37 + 0.002 * i;
    const double lon = 8.54 + 0.001 * (i % 3);
    const std::string la = std::to_string(lat);
    const std::string lo = std::to_string(lon);
    const std::string la2 = std::to_string(lat + 0.0012);
    const std::string lo2 = std::to_string(lon + 0.0018);
    // The index picks the kind: 0 to 3 are area maps, 4 to 6 orbits and 7 to 9 facades. Only the
    // area maps carry an altitude of their own.
    if (i % 10 < 4) {
      text += R"({"name":"Area )" + std::to_string(i) + R"(","params":{"mission_type":"grid","altitude":70},"polygon":[[)" +
              la + "," + lo + "],[" + la + "," + lo2 + "],[" + la2 + "," + lo2 + "],[" + la2 + "," + lo + "]]}";
    } else if (i % 10 < 7) {
      text += R"({"name":"Orbit )" + std::to_string(i) + R"(","params":{"mission_type":"orbit"},"poi":[)" + la + "," +
              lo + "]}";
    } else {
      text += R"({"name":"Wall )" + std::to_string(i) + R"(","params":{"mission_type":"facade"},"facade":[[)" + la +
              "," + lo + "],[" + la + "," + std::to_string(lon + 0.0008) + "]]}";
    }
    // The last item closes the array instead of adding a comma: at i = 9 the test 10 < 10 fails.
    text += i + 1 < 10 ? "," : "]";
  }
  return *parse_json(text);
}

void BM_PlanTenItemChain(benchmark::State& state) {
  const JsonValue items = ten_items();
  Params base;
  base.takeoff_security_height = 40;
  std::int64_t flights = 0;
  std::int64_t waypoints = 0;
  for (auto _ : state) {
    // Made anew in each pass, so no pass starts from a site that an earlier one has touched.
    TakeoffPoint site{true, 47.379, 8.541};
    auto chain = plan_chain(base, items.items, site, false);
    if (!chain) state.SkipWithError(chain.error().c_str());
    flights = static_cast<std::int64_t>(chain->missions.size());
    // Set back in each pass, so the counter shows the waypoints of one chain and not a sum over
    // all iterations.
    waypoints = 0;
    for (const Mission& m : chain->missions) waypoints += static_cast<std::int64_t>(m.waypoints.size());
    benchmark::DoNotOptimize(chain);
  }
  state.counters["flights"] = static_cast<double>(flights);
  state.counters["waypoints"] = static_cast<double>(waypoints);
}
BENCHMARK(BM_PlanTenItemChain)->Unit(benchmark::kMillisecond);

std::vector<ChainPiece> random_pieces(std::size_t count) {
  // The fixed seed gives the same pieces on every run with the same standard library, which keeps
  // timings comparable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coordinate(-2000.0, 2000.0);
  std::uniform_real_distribution<double> height(10.0, 120.0);
  std::uniform_real_distribution<double> seconds(30.0, 600.0);
  std::uniform_int_distribution<int> waypoints(2, 60);
  std::vector<ChainPiece> pieces(count);
  for (ChainPiece& p : pieces) {
    // Both ends are included, so a piece has 31 waypoints on average and 10,000 pieces hold about
    // 310,000.
    const int n = waypoints(rng);
    for (int k = 0; k < n; ++k) {
      Waypoint w;
      w.x = coordinate(rng);
      w.y = coordinate(rng);
      w.z = height(rng);
      p.waypoints.push_back(w);
    }
    p.time_s = seconds(rng);
  }
  return pieces;
}

void BM_PackChainPieces(benchmark::State& state) {
  // Built outside the timed loop, so only the packing is measured.
  const auto pieces = random_pieces(static_cast<std::size_t>(state.range(0)));
  ChainLimits limits;
  limits.origin = make_local_origin(47.0, 8.0);
  // 22 minutes are 1,320 s. The generated pieces last less than 600 s, so none exceeds the budget
  // by its own time_s.
  limits.budget_s = 22 * 60;
  limits.safe_height = 40;
  std::size_t flights = 0;
  for (auto _ : state) {
    auto packed = pack_chain_pieces(pieces, limits);
    flights = packed.size();
    benchmark::DoNotOptimize(packed);
  }
  state.counters["flights"] = static_cast<double>(flights);
  // Items are pieces, so the rates for 100 and 10,000 pieces compare directly and show how the
  // cost per piece grows.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackChainPieces)->Arg(100)->Arg(10000);

}  // namespace
