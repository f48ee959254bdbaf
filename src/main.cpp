// Entry point: picks the mode from the command line. The modes themselves
// live in their modules; this file only reads argv and sets the exit code.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTitle = "Vorlund Quorvane";
constexpr const char* kVersion = "1.3.1";
constexpr const char* kNotice =
    "Plans waypoint missions for DJI camera drones; check every mission before you fly it.";

int print_version() {
  std::printf("%s %s - %s\n", kTitle, kVersion, kNotice);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0))
    return print_version();
  std::fprintf(stderr, "The server mode is not built yet; only --version works in this build.\n");
  return 2;
}
