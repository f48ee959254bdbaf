// Number texts and conversions on the hot paths of mission files and replies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "util.h"

namespace {

// Times number formatting, rounding, parsing and summing over one shared set of 4,096 random
// values between -80 and 80. The fixed seed gives each benchmark the same values, so their
// per-number rates can be compared. Inputs are prepared before the timing loop, and results go to
// DoNotOptimize so that the work is not removed.
std::vector<double> coordinates() {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> lat(-80, 80);
  std::vector<double> xs(4096);
  for (double& x : xs) x = lat(rng);
  return xs;
}

void BM_AppendFixed7(benchmark::State& state) {
  const auto xs = coordinates();
  std::string out;
  // 65,536 bytes leave 16 per number, while a text such as -79.1234567 with its comma takes 12.
  // The buffer therefore need not grow, and clear() lets each pass reuse it.
  out.reserve(1 << 16);
  for (auto _ : state) {
    out.clear();
    for (double x : xs) {
      append_fixed(out, x, 7);
      out += ',';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_AppendFixed7);

void BM_AppendFloatRepr(benchmark::State& state) {
  const auto xs = coordinates();
  std::string out;
  // Twice the room of the fixed-decimal case, 32 bytes per number, because these texts are not cut
  // to seven decimals.
  out.reserve(1 << 17);
  for (auto _ : state) {
    out.clear();
    for (double x : xs) {
      append_float_repr(out, x);
      out += ',';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_AppendFloatRepr);

void BM_FormatSignificant6(benchmark::State& state) {
  const auto xs = coordinates();
  for (auto _ : state) {
    // Each result is handed over separately, since no shared buffer or sum keeps it in use.
    for (double x : xs) benchmark::DoNotOptimize(format_significant(x, 6));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_FormatSignificant6);

void BM_RoundToDecimals(benchmark::State& state) {
  const auto xs = coordinates();
  // Number of decimals to keep, run with 2 and 7.
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double acc = 0;
    for (double x : xs) acc += round_to_decimals(x, n);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_RoundToDecimals)->Arg(2)->Arg(7);

void BM_CoerceFloatText(benchmark::State& state) {
  std::vector<JsonValue> texts;
  // A space on both sides makes the parser deal with surrounding blanks too. The texts are built
  // here, so formatting is not timed.
  for (double x : coordinates()) texts.push_back(JsonValue::str(" " + format_float_repr(x) + " "));
  for (auto _ : state) {
    double acc = 0;
    // A text that yields no number adds 0 and the loop carries on.
    for (const auto& t : texts) acc += coerce_float(t).value_or(0);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_CoerceFloatText);

void BM_SumCompensated(benchmark::State& state) {
  const auto xs = coordinates();
  // One pass is a single call over the whole array, so the item rate is per number added, not per
  // call.
  for (auto _ : state) benchmark::DoNotOptimize(sum_compensated(xs));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_SumCompensated);

}  // namespace
