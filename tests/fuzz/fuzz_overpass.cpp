// The OpenStreetMap lookup on any curl output: the status marker, the JSON
// answer and the zones built from it over a fixed town outline. A refusal has
// a message; an answer holds at most ten zones with finite corners and reads
// back as JSON.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fetch.h"
#include "fuzz/fuzz_support.h"
#include "zones.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<LatLon, 4> kTown = {{{48.1, 11.5}, {48.1, 11.51}, {48.106, 11.51}, {48.106, 11.5}}};
  const auto body = read_curl_answer(qvfuzz::as_text(data, size));
  if (!body) {
    QV_FUZZ_CHECK(!body.error().empty());
    return 0;
  }
  const auto zones = read_osm_answer(kTown, *body);
  if (!zones) {
    QV_FUZZ_CHECK(!zones.error().empty());
    return 0;
  }
  const JsonValue* list = zones->find("zones");
  QV_FUZZ_CHECK(list != nullptr && list->is_list() && list->items.size() <= 10);
  for (const JsonValue& zone : list->items) {
    const JsonValue* polygon = zone.find("polygon");
    QV_FUZZ_CHECK(polygon != nullptr && polygon->items.size() >= 3);
    for (const JsonValue& corner : polygon->items)
      QV_FUZZ_CHECK(corner.items.size() == 2 && std::isfinite(corner.items[0].number) &&
                    std::isfinite(corner.items[1].number));
  }
  QV_FUZZ_CHECK(qvfuzz::reparses(*zones));
  return 0;
}
