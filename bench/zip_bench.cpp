// DEFLATE, inflate and the XML reader on generated mission-like text, with zlib
// as the yardstick. Targets: our encoder at least as fast as zlib level 6, our
// inflate at least half as fast as zlib's; the XML tree a small multiple of its file.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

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

std::string zlib_compress(const std::string& in, int level) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(), level);
  out.resize(size);
  return out;
}

void BM_DeflateOurs(benchmark::State& state) {
  const std::string& text = wpml_text();
  std::size_t out_size = 0;
  for (auto _ : state) {
    const std::string packed = deflate_fixed(text);
    out_size = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["out_bytes"] = static_cast<double>(out_size);
  state.counters["ratio_pct"] = 100.0 * out_size / text.size();
}
BENCHMARK(BM_DeflateOurs)->Unit(benchmark::kMillisecond);

void BM_DeflateZlib(benchmark::State& state) {
  const std::string& text = wpml_text();
  std::size_t out_size = 0;
  for (auto _ : state) {
    const std::string packed = zlib_compress(text, static_cast<int>(state.range(0)));
    out_size = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["out_bytes"] = static_cast<double>(out_size);
  state.counters["ratio_pct"] = 100.0 * out_size / text.size();
}
BENCHMARK(BM_DeflateZlib)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// Both decoders read the same zlib level-6 stream; ours gets it without the
// two-byte header and the four-byte checksum.
void BM_InflateOurs(benchmark::State& state) {
  const std::string& text = wpml_text();
  const std::string wrapped = zlib_compress(text, 6);
  const std::string raw = wrapped.substr(2, wrapped.size() - 6);
  for (auto _ : state) {
    auto out = inflate(raw, text.size());
    if (!out || out->size() != text.size()) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InflateOurs)->Unit(benchmark::kMillisecond);

void BM_InflateZlib(benchmark::State& state) {
  const std::string& text = wpml_text();
  const std::string wrapped = zlib_compress(text, 6);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(wrapped.data()),
                   wrapped.size()) != Z_OK)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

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
