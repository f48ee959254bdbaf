// The fuzz targets linked into the seed replay, each under its own name
// (the build renames every target's entry point to fit them in one program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvfuzz {

struct ReplayTarget {
  std::string_view name;  // as in fuzz_<name>.cpp and seeds/<name>
  int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const ReplayTarget> replay_targets();

}  // namespace qvfuzz
