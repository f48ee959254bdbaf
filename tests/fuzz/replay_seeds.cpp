// make test's run of a fuzz target: built with the ordinary compiler, it
// feeds the target the empty input (libFuzzer's first) and then every file of
// its seed folder in name order, so a change that breaks a target or one of
// its properties fails the tests. A target with no seeds fails too: it would
// prove nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET SEED_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto targets = qvfuzz::replay_targets();
  const auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const qvfuzz::ReplayTarget& t) { return t.name == name; });
  if (target == targets.end()) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return 2;
  }
  std::error_code error;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], error))
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  if (error || seeds.empty()) {
    std::fprintf(stderr, "%s: no seeds in %s\n", argv[1], argv[2]);
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());

  target->run(nullptr, 0);
  for (const auto& seed : seeds) {
    const std::vector<std::uint8_t> bytes = read_bytes(seed);
    std::printf("%s: %s (%zu bytes)\n", argv[1], seed.filename().c_str(), bytes.size());
    std::fflush(stdout);
    target->run(bytes.data(), bytes.size());
  }
  std::printf("%s: %zu seeds replayed\n", argv[1], seeds.size());
  return 0;
}
