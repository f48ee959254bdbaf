// The elevation client's readers. Selector bit 0: the rest is curl's output for
// a batch of up to 100 points (status marker, then the service's JSON answer),
// giving at most one finite height per point; otherwise it is the cache file,
// whose entries must write out and read back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "elevation.h"
#include "fetch.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = qvfuzz::as_text(data, size);
  std::uint8_t selector = 0;
  if (!qvfuzz::take_selector(bytes, selector)) return 0;
  if (selector & 1) {
    const std::size_t points = 1 + (selector >> 1) % kElevationBatchSize;
    const auto body = read_curl_answer(bytes);
    if (!body) return 0;
    const auto heights = read_elevation_answer(*body, points);
    if (!heights) {
      QV_FUZZ_CHECK(heights.error() == kElevationServiceError);
      return 0;
    }
    QV_FUZZ_CHECK(heights->size() <= points);
    for (const auto& height : *heights)
      if (height) QV_FUZZ_CHECK(std::isfinite(*height));
    return 0;
  }
  ElevationMap cache;
  read_elevation_cache_text(bytes, cache);
  for (const auto& [key, height] : cache) QV_FUZZ_CHECK(std::isfinite(height));
  ElevationMap again;
  read_elevation_cache_text(elevation_cache_text(cache), again);
  QV_FUZZ_CHECK(again == cache);
  return 0;
}
