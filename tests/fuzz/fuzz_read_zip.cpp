// read_zip on any bytes: an error text or entries within both caps; what it reads
// must write back and read again unchanged. Templates and KMZ import ride along.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "out.h"
#include "xml.h"
#include "zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t cap = 1 << 20;
  auto entries = read_zip(bytes, cap);
  if (entries) {
    if (entries->size() > 60) std::abort();
    std::uint64_t total = 0;
    ZipWriter writer;
    for (const auto& e : *entries) {
      if (e.data.size() > cap) std::abort();
      total += e.data.size();
      (void)add_zip_entry(writer, is_safe_zip_entry_name(e.name) ? e.name : "x", e.data);
    }
    if (total > 2 * cap) std::abort();
    auto again = finish_zip(std::move(writer));
    if (!again) std::abort();
    auto back = read_zip(*again, cap);
    if (!back || back->size() != entries->size()) std::abort();
    for (std::size_t k = 0; k < back->size(); ++k)
      if ((*back)[k].data != (*entries)[k].data) std::abort();
  }
  (void)read_template_kmz(bytes);
  (void)import_kml_shape("upload.kmz", bytes);
  return 0;
}
