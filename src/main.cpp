// Entry point: picks the mode from the command line. The modes themselves
// live in their modules; this file only reads argv and sets the exit code.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "server.h"

namespace {

constexpr const char* kTitle = "Vorlund Quorvane";
constexpr const char* kVersion = "1.3.1";
constexpr const char* kNotice =
    "Plans waypoint missions for DJI camera drones; check every mission before you fly it.";
constexpr std::uint16_t kDefaultPort = 8050;

int print_version() {
  std::printf("%s %s - %s\n", kTitle, kVersion, kNotice);
  return 0;
}

// Unsigned 16-bit decimal, one leading "+" allowed; anything else gives the default.
std::uint16_t read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size())
    return kDefaultPort;
  return port;
}

ServerSettings scan_options(std::span<const std::string_view> args) {
  ServerSettings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port") {
      settings.start_port = i + 1 < args.size() ? read_port(args[i + 1]) : kDefaultPort;
      ++i;  // the value is never an option itself
    } else if (args[i] == "--no-browser") {
      settings.open_browser = false;
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) return print_version();
  if (!args.empty() && (args[0] == "plan" || args[0] == "export")) {
    std::fprintf(stderr, "The plan and export modes are not built in this edition yet; start the "
                         "server without them.\n");
    return 2;
  }
  return run_server(scan_options(args));
}
