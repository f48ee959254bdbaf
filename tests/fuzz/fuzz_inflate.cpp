// Inflate must answer every stream with bytes within the cap or an error text,
// and the encoder's streams must inflate to their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const std::string packed = deflate_fixed(rest);
    auto back = inflate(packed, rest.size());
    if (!back || *back != rest) std::abort();
    return 0;
  }
  const std::uint64_t cap = (data[0] >> 1) * 997u;  // small caps reach the limit checks
  auto out = inflate(rest, cap);
  if (out && out->size() > cap) std::abort();
  if (!out && out.error().empty()) std::abort();
  return 0;
}
