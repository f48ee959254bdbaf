// DEFLATE, inflate, CRC-32 and the XML reader, with zlib as the yardstick, on
// generated mission-like text and on large files the program writes. Targets:
// our encoder at least as fast as zlib level 6 at every size, our inflate and
// CRC-32 at least half as fast as zlib's; the XML tree a small multiple of its file.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "large_inputs.h"
#include "xml.h"
#include "zip.h"

namespace {

// 2.5 MB of waypoint placemarks with varying numbers, like a large mission file.
const std::string& wpml_text() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml><Document>";
    for (int id = 0; out.size() < 2'500'000; ++id) {
      out += "<Placemark><Point><coordinates>8.";
      out += std::to_string(54'000'000 + rng() % 1'000'000);
      out += ",47.";
      out += std::to_string(37'000'000 + rng() % 1'000'000);
      out += "</coordinates></Point><wpml:index>" + std::to_string(id) + "</wpml:index>";
      out += "<wpml:executeHeight>" + std::to_string(60 + rng() % 40) + ".00</wpml:executeHeight>";
      out += "<wpml:waypointSpeed>" + std::to_string(rng() % 15) + ".50</wpml:waypointSpeed>";
      out += "<wpml:waypointHeadingParam><wpml:waypointHeadingMode>smoothTransition</wpml:waypointHeadingMode>"
             "<wpml:waypointHeadingAngle>" +
             std::to_string(static_cast<int>(rng() % 360) - 180) + ".0</wpml:waypointHeadingAngle>"
             "</wpml:waypointHeadingParam><wpml:waypointTurnParam><wpml:waypointTurnMode>"
             "toPointAndStopWithDiscontinuityCurvature</wpml:waypointTurnMode></wpml:waypointTurnParam>";
      if (rng() % 3 == 0)
        out += "<wpml:actionGroup><wpml:actionGroupId>" + std::to_string(id) +
               "</wpml:actionGroupId><wpml:action><wpml:actionActuatorFunc>takePhoto</wpml:actionActuatorFunc>"
               "</wpml:action></wpml:actionGroup>";
      out += "</Placemark>";
    }
    return out + "</Document></kml>";
  }();
  return text;
}

// zlib's raw DEFLATE (no wrapper, like ours), into a buffer of its worst-case size.
std::string zlib_raw_deflate(std::string_view in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize_and_overwrite(deflateBound(&z, in.size()), [&](char* buffer, std::size_t room) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(room);
    deflate(&z, Z_FINISH);
    return room - z.avail_out;
  });
  deflateEnd(&z);
  return out;
}

// zlib's raw inflate into a buffer of the known size, as a ZIP reader would do.
std::string zlib_raw_inflate(std::string_view stream, std::size_t size) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t room) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(room);
    inflate(&z, Z_FINISH);
    return room - z.avail_out;
  });
  inflateEnd(&z);
  return out;
}

// The inputs of the side-by-side runs: the small mission text, then the overview
// KML of a 10 km² area map as the program writes it, cut to 1 and 8 MB, whole,
// and repeated up to 64 MB.
std::string side_by_side_input(std::int64_t which) {
  if (which == 0) return wpml_text();
  const std::string& kml = large_overview_kml();
  if (which == 1) return kml.substr(0, 1'000'000);
  if (which == 2) return kml.substr(0, 8'000'000);
  if (which == 3) return kml;
  std::string big;
  big.reserve(64'000'000);
  while (big.size() < 64'000'000) big.append(kml, 0, std::min(kml.size(), 64'000'000 - big.size()));
  return big;
}

// Ours and zlib's alternately on the same input, so both see the same load; the
// best of a few rounds each. Ratio: our speed over zlib's (above 1: ours faster).
template <typename Ours, typename Theirs>
void race(benchmark::State& state, const std::string& input, Ours&& ours, Theirs&& theirs) {
  using Clock = std::chrono::steady_clock;
  double best_ours = 1e300, best_theirs = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const auto t0 = Clock::now();
      ours();
      const auto t1 = Clock::now();
      theirs();
      const auto t2 = Clock::now();
      best_ours = std::min(best_ours, std::chrono::duration<double, std::milli>(t1 - t0).count());
      best_theirs = std::min(best_theirs, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  state.counters["MB"] = static_cast<double>(input.size()) / 1e6;
  state.counters["ours_ms"] = best_ours;
  state.counters["zlib_ms"] = best_theirs;
  state.counters["ratio"] = best_theirs / best_ours;
}

// Against zlib level 6, the level a user would reach for.
void BM_DeflateVsZlib6(benchmark::State& state) {
  const std::string input = side_by_side_input(state.range(0));
  race(
      state, input, [&] { benchmark::DoNotOptimize(deflate_fixed(input)); },
      [&] { benchmark::DoNotOptimize(zlib_raw_deflate(input, 6)); });
}
BENCHMARK(BM_DeflateVsZlib6)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both read zlib's level-6 stream of the input, sized from the known length.
void BM_InflateVsZlib(benchmark::State& state) {
  const std::string input = side_by_side_input(state.range(0));
  const std::string stream = zlib_raw_deflate(input, 6);
  if (inflate(stream, input.size(), input.size()) != input || zlib_raw_inflate(stream, input.size()) != input) {
    state.SkipWithError("a decoder disagrees with the input");
    return;
  }
  race(
      state, input, [&] { benchmark::DoNotOptimize(inflate(stream, input.size(), input.size())); },
      [&] { benchmark::DoNotOptimize(zlib_raw_inflate(stream, input.size())); });
}
BENCHMARK(BM_InflateVsZlib)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Crc32VsZlib(benchmark::State& state) {
  const std::string input = side_by_side_input(state.range(0));
  if (zip_crc32(input) != crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()))) {
    state.SkipWithError("the checksums disagree");
    return;
  }
  race(
      state, input, [&] { benchmark::DoNotOptimize(zip_crc32(input)); },
      [&] {
        benchmark::DoNotOptimize(
            crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
      });
}
BENCHMARK(BM_Crc32VsZlib)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our inflate on our own fixed-code stream (what a KMZ of ours holds).
void BM_InflateOursFixedStream(benchmark::State& state) {
  const std::string& text = wpml_text();
  const std::string packed = deflate_fixed(text);
  for (auto _ : state) {
    auto out = inflate(packed, text.size());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InflateOursFixedStream)->Unit(benchmark::kMillisecond);

// The same 19 MB stream read with the size known (as from a ZIP entry) and
// without it: the output grows geometrically, so the two stay close.
void BM_InflateWithoutSizeHint(benchmark::State& state) {
  std::string text;
  while (text.size() < 19'000'000) text += wpml_text();
  const std::string packed = deflate_fixed(text);
  if (inflate(packed, text.size()) != text) {
    state.SkipWithError("inflate without a size disagrees with the input");
    return;
  }
  // Each kind runs its rounds together: taking turns, each would find the
  // heap as the other left it and pay for fresh pages every time.
  const auto best_of = [&](std::uint64_t hint) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(inflate(packed, text.size(), hint));
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  double hinted = 0, unhinted = 0;
  for (auto _ : state) {
    hinted = best_of(text.size());
    unhinted = best_of(0);
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["unhinted_ms"] = unhinted;
  state.counters["hinted_ms"] = hinted;
  state.counters["unhinted_per_hinted"] = unhinted / hinted;
}
BENCHMARK(BM_InflateWithoutSizeHint)->Iterations(1)->Unit(benchmark::kMillisecond);

// 20 MB of tiny elements (2.5 million): the tree's bytes per file byte.
void BM_XmlTinyElements(benchmark::State& state) {
  std::string xml = "<r>";
  while (xml.size() < 20'000'000 - 8) xml += "<a>x</a>";
  xml += "</r>";
  double ratio = 0;
  for (auto _ : state) {
    auto tree = read_xml(xml);
    if (!tree) {
      state.SkipWithError(tree.error().c_str());
      break;
    }
    const double held = tree->source.capacity() + tree->texts.capacity() +
                        tree->nodes.capacity() * sizeof(XmlNode);
    ratio = held / xml.size();
    benchmark::DoNotOptimize(tree->nodes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
  state.counters["tree_bytes_per_file_byte"] = ratio;
}
BENCHMARK(BM_XmlTinyElements)->Unit(benchmark::kMillisecond);

}  // namespace
