// Reading and compact writing of JSON: the program's own 21 MB plan answer of
// a 10 km² oblique area map, next to RapidJSON (Debian's, linked here only, as
// a yardstick), and a generated document of many small keyed objects.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "json.h"
#include "large_inputs.h"

namespace {

// RapidJSON reading numbers correctly rounded, as ours does.
constexpr unsigned kRapidFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag;

// The parsed tree is a temporary that dies before the return, so the measured time includes
// freeing it. parse_rapid does the same with its local document, which keeps the two comparable.
bool parse_ours(const std::string& text) { return parse_json(text).has_value(); }

// Takes pointer and length, so the text is not scanned for its end first.
bool parse_rapid(const std::string& text) {
  rapidjson::Document document;
  document.Parse<kRapidFlags>(text.data(), text.size());
  return !document.HasParseError();
}

template <class Parse>
double seconds_of(Parse parse, const std::string& text) {
  // The steady clock can't jump when the system time is set. A failed parse is only reported on
  // stderr; its time is still returned.
  const auto start = std::chrono::steady_clock::now();
  if (!parse(text)) std::fprintf(stderr, "parse failed\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the number after a field of /proc/self/status, in KiB, or -1 if the field is not there.
// The name must include its colon: for "VmRSS:" and a line "VmRSS:   5120 kB", atol skips the
// blanks, stops at the unit and gives 5120.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Peak resident memory a parse adds, in MiB: measured in a child process
// whose free heap is first given back and whose peak is reset to its start.
template <class Parse>
double parse_peak_mib(Parse parse, const std::string& text) {
  // The pipe brings the one double back, since the child's memory is a separate copy the parent
  // can't see.
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Without this the parse could fill free heap pages that are already resident, and the growth
    // would come out too small.
    malloc_trim(0);
    // Writing 5 resets the peak, VmHWM, to the current resident size. The temporary stream is
    // closed at the end of this statement, so the reset has taken place before VmRSS is read
    // below.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    parse(text);
    const double mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    if (write(pipe_ends[1], &mib, sizeof mib) != sizeof mib) _exit(1);
    // Ends without running exit handlers or flushing stdio buffers inherited from the parent,
    // which would otherwise print their contents twice.
    _exit(0);
  }
  // The parent must close its own write end: otherwise a child that dies early would leave the
  // read below waiting for ever instead of seeing the end of the pipe. In that case the result
  // stays -1.
  close(pipe_ends[1]);
  double mib = -1;
  if (read(pipe_ends[0], &mib, sizeof mib) != sizeof mib) mib = -1;
  close(pipe_ends[0]);
  int status = 0;
  // Collects the ended child, so repeated measurements leave no zombie processes.
  waitpid(child, &status, 0);
  return mib;
}

// Ours and RapidJSON parse the plan answer in turns, so both see the same
// machine load; the ratio is our speed over RapidJSON's.
void BM_JsonParsePlanAnswerVsRapidJson(benchmark::State& state) {
  // Fetched before the loop, because the first call may have to plan the whole map.
  const std::string& text = large_plan_answer();
  double ours_s = 0;
  double rapid_s = 0;
  for (auto _ : state) {
    ours_s += seconds_of(parse_ours, text);
    rapid_s += seconds_of(parse_rapid, text);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["ours_ms"] = 1e3 * ours_s / runs;
  state.counters["rapidjson_ms"] = 1e3 * rapid_s / runs;
  // Above 1 means ours is faster: 300 ms for RapidJSON against 200 ms for ours gives 1.5.
  state.counters["speed_ratio"] = rapid_s / ours_s;
  // Memory is measured once per parser after the loop, so the forks don't disturb the timings.
  const double ours_mib = parse_peak_mib(parse_ours, text);
  const double rapid_mib = parse_peak_mib(parse_rapid, text);
  state.counters["ours_peak_MiB"] = ours_mib;
  state.counters["rapidjson_peak_MiB"] = rapid_mib;
  state.counters["peak_ratio"] = ours_mib / rapid_mib;
  // Turns MiB back into bytes per byte of text: 63 MiB for a text of 21 MB gives about 3.1.
  state.counters["ours_peak_per_byte"] = ours_mib * 1048576.0 / static_cast<double>(text.size());
}
// A pass runs both parsers, so the time the library prints is their sum; the counters hold the
// separate figures.
BENCHMARK(BM_JsonParsePlanAnswerVsRapidJson)->Unit(benchmark::kMillisecond)->Iterations(10);

// Compact writing of the parsed answer, ours and RapidJSON's Writer in turns.
void BM_JsonWritePlanAnswerVsRapidJson(benchmark::State& state) {
  const std::string& text = large_plan_answer();
  const JsonValue value = *parse_json(text);
  rapidjson::Document document;
  document.Parse<kRapidFlags>(text.data(), text.size());
  double ours_s = 0;
  double rapid_s = 0;
  std::size_t ours_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      // The inner block frees the output before the clock is read again, so both writers are
      // charged for allocating, growing and releasing their buffers.
      std::string out;
      write_json_compact(value, out);
      ours_bytes = out.size();
      benchmark::DoNotOptimize(out.data());
    }
    ours_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      document.Accept(writer);
      benchmark::DoNotOptimize(buffer.GetString());
    }
    rapid_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  // Every pass writes the same value, so the size from the last pass stands for all of them.
  state.counters["ours_MB_per_s"] = static_cast<double>(ours_bytes) * runs / ours_s / 1e6;
  state.counters["ours_ms"] = 1e3 * ours_s / runs;
  state.counters["rapidjson_ms"] = 1e3 * rapid_s / runs;
  state.counters["speed_ratio"] = rapid_s / ours_s;
}
BENCHMARK(BM_JsonWritePlanAnswerVsRapidJson)->Unit(benchmark::kMillisecond)->Iterations(10);

// Missions of waypoints with coordinates, headings, flags and names: many
// small objects, where keys dominate.
JsonValue make_keyed_document(std::size_t target_bytes) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  JsonValue missions = JsonValue::list();
  std::size_t approx = 0;
  int mission_no = 0;
  // Whole missions are added until the target is reached, so the document ends up somewhat larger
  // than asked, by less than one mission plus the outer object.
  while (approx < target_bytes) {
    JsonValue waypoints = JsonValue::list();
    for (int i = 0; i < 2000; ++i) {
      JsonValue wp = JsonValue::object();
      json_set_key(wp, "lat", JsonValue::num(47.0 + unit(rng) * 0.01));
      json_set_key(wp, "lon", JsonValue::num(8.0 + unit(rng) * 0.01));
      // Short whole numbers, 60 to 64, stand beside the long fractions of the coordinates, so both
      // kinds of number are read and written.
      json_set_key(wp, "h", JsonValue::num(static_cast<double>(60 + i % 5)));
      json_set_key(wp, "heading", JsonValue::num(unit(rng) * 360.0 - 180.0));
      json_set_key(wp, "gimbal_pitch", JsonValue::num(-90.0));
      json_set_key(wp, "speed", JsonValue::num(static_cast<double>(i % 7) * 0.5 + 3.0));
      json_set_key(wp, "photo", JsonValue::boolean(i % 3 != 0));
      // The dash is outside ASCII and the quotes need escaping, so strings can't be handled as
      // plain runs of bytes. Forty waypoints in a row share a label, which makes 50 labels per
      // mission.
      json_set_key(wp, "label", json_string("Line " + std::to_string(i / 40) + " \u2013 \"pass\""));
      waypoints.items.push_back(std::move(wp));
    }
    JsonValue mission = JsonValue::object();
    json_set_key(mission, "number", JsonValue::num(++mission_no));
    json_set_key(mission, "time_s", JsonValue::num(unit(rng) * 1500.0));
    json_set_key(mission, "waypoints", std::move(waypoints));
    // The mission is written out once just to learn its size, and before the move below empties
    // it.
    approx += to_json_compact(mission).size();
    missions.items.push_back(std::move(mission));
  }
  JsonValue plan = JsonValue::object();
  json_set_key(plan, "name", json_string("Benchmark plan"));
  json_set_key(plan, "missions", std::move(missions));
  return plan;
}

// Made on first use and then shared by the reading and writing benchmarks. 5u << 20 is 5,242,880
// bytes.
const std::string& keyed_text() {
  static const std::string text = to_json_compact(make_keyed_document(5u << 20));
  return text;
}

void BM_JsonParseKeyedObjects(benchmark::State& state) {
  const std::string& text = keyed_text();
  for (auto _ : state) {
    auto value = parse_json(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_per_byte"] =
      parse_peak_mib(parse_ours, text) * 1048576.0 / static_cast<double>(text.size());
}
BENCHMARK(BM_JsonParseKeyedObjects)->Unit(benchmark::kMillisecond);

void BM_JsonWriteKeyedObjects(benchmark::State& state) {
  const std::string& text = keyed_text();
  // Parsed outside the loop, so only the writing is timed.
  const JsonValue value = *parse_json(text);
  for (auto _ : state) {
    std::string out;
    write_json_compact(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts the size of the source text, not that of the string written in each pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWriteKeyedObjects)->Unit(benchmark::kMillisecond);

}  // namespace
