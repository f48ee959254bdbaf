// The outline import on any upload. Selector bits 0-1: a ".kml" file, a ".kmz"
// file, or the rest packed as "doc.kml" into a KMZ so the reader behind the
// archive is reached with valid checksums. A shape has points on the globe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "xml.h"
#include "zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = qvfuzz::as_text(data, size);
  std::uint8_t selector = 0;
  if (!qvfuzz::take_selector(bytes, selector)) return 0;
  std::string packed;
  std::string_view name = "upload.kml";
  switch (selector & 3) {
    case 0: break;
    case 1: name = "UPLOAD.KMZ"; break;
    default: {
      ZipWriter writer;
      QV_FUZZ_CHECK(add_zip_entry(writer, "doc.kml", bytes).has_value());
      auto archive = finish_zip(std::move(writer));
      QV_FUZZ_CHECK(archive.has_value());
      packed = std::move(*archive);
      bytes = packed;
      name = "upload.kmz";
    }
  }
  const auto shape = import_kml_shape(name, bytes);
  if (!shape) {
    QV_FUZZ_CHECK(!shape.error().empty());
    return 0;
  }
  QV_FUZZ_CHECK(shape->kind == "polygon" || shape->kind == "line");
  for (const auto& [lat, lon] : shape->points)
    QV_FUZZ_CHECK(std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180);
  return 0;
}
