// Inflate must answer every stream with bytes within the cap or an error text,
// the same with any size hint, and the encoder's streams must inflate to their input.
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
  // A size hint, right or wrong, never changes the answer.
  const std::uint64_t hint = out && data[0] & 2 ? out->size() : data[0] * 7919u % (cap + 2);
  const auto hinted = inflate(rest, cap, hint);
  if (hinted.has_value() != out.has_value()) std::abort();
  if (out ? *hinted != *out : hinted.error() != out.error()) std::abort();
  return 0;
}
