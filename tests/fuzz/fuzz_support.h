// Small helpers the fuzz targets share: the input as text, a leading selector
// byte, and a check that names the broken property before it stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"

namespace qvfuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first byte, which picks a variant of the target; none without input.
inline bool take_selector(std::string_view& bytes, std::uint8_t& selector) {
  if (bytes.empty()) return false;
  selector = static_cast<std::uint8_t>(bytes.front());
  bytes.remove_prefix(1);
  return true;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// A JSON answer the page reads must parse again.
inline bool reparses(const JsonValue& value) {
  std::string text;
  write_json_compact(value, text);
  return parse_json(text).has_value();
}

}  // namespace qvfuzz

#define QV_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::qvfuzz::fail(#condition, __FILE__, __LINE__))
