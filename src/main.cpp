// Entry point: picks the mode from the command line. The modes themselves
// live in their modules; this file only reads argv and sets the exit code.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export.h"
#include "fetch.h"
#include "leftovers.h"
#include "huge_pages.h"
#include "json.h"
#include "out.h"
#include "planner.h"
#include "server.h"
#include "util.h"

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

constexpr const char* kUsage =
    "Usage: quorvane [--port N] [--no-browser]      start the planner and open it in the browser\n"
    "       quorvane plan <request.json>            print the plan of a request as JSON\n"
    "       quorvane export <request.json> [<out>]  write the export ZIP (default out.zip)\n"
    "       quorvane --version                      print the version\n"
    "       quorvane --help                         print this help\n"
    "\n"
    "Options:\n"
    "  --port N      first port to try (default 8050; the next 19 are tried as well)\n"
    "  --no-browser  do not open the browser; open the printed link yourself\n"
    "\n"
    "Environment:\n"
    "  QV_ELEVATION_URL  base address of the elevation service\n"
    "  QV_GEOCODER_URL   base address of the place search\n"
    "  QV_OPENMETEO_URL  base address of the weather forecast\n"
    "  QV_OVERPASS_URL   address of the OpenStreetMap Overpass interpreter\n";

int print_usage() {
  std::fputs(kUsage, stdout);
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

struct CommandLine {
  ServerSettings settings;
  bool help = false;
  std::string_view unknown;  // the first option nobody knows
};

CommandLine scan_options(std::span<const std::string_view> args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port") {
      line.settings.start_port = i + 1 < args.size() ? read_port(args[i + 1]) : kDefaultPort;
      ++i;  // the value is never an option itself
    } else if (args[i] == "--no-browser") {
      line.settings.open_browser = false;
    } else if (args[i] == "--help" || args[i] == "-h") {
      line.help = true;
    } else if (args[i] == "--version" || args[i] == "-V") {
      // Only the first argument asks for the version; later it changes nothing.
    } else if (args[i].starts_with('-') && line.unknown.empty()) {
      line.unknown = args[i];
    }
  }
  return line;
}

// The request of the file named, or the sentence that says what is wrong with the file.
std::expected<JsonValue, std::string> read_request_file(std::string_view mode, std::string_view path) {
  if (path.empty())
    return std::unexpected("Name the request file: quorvane " + std::string(mode) + " <request.json>.");
  const std::string named = "The request file " + std::string(path);
  const auto bytes = read_whole_file(std::filesystem::path(std::string(path)));
  if (!bytes)
    return std::unexpected(named + " could not be read (" + system_error_text(bytes.error()) +
                           ") - check its name and that it is a file you may read.");
  if (decode_utf8_lossy(*bytes) != *bytes)
    return std::unexpected(named + " is not UTF-8 text - save it as UTF-8 JSON, then run the command again.");
  auto request = parse_outside_json(*bytes);
  if (!request)
    return std::unexpected(named + " is not JSON (" + request.error() +
                           ") - save the request as JSON, then run the command again.");
  return std::move(*request);
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_error(std::string_view message) {
  print_line(to_json_compact(JsonValue::object({{"error", json_string(message)}})));
}

// Planning a large area allocates and drops tens of megabytes. Each first
// touch of a 4 KiB page is a fault, dear on a virtual machine, and glibc hands
// big blocks back to the kernel as soon as they are freed. So for a plan
// answer the heap keeps what it got, serves big blocks itself and grows in
// large steps, backed by huge pages where the kernel gives them on request.
void prepare_heap_for_planning() {
  constexpr int kLargestHeapBlock = 32 << 20;  // glibc's ceiling for the mmap threshold
  constexpr int kHeapStep = 128 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, kHeapStep);
  mallopt(M_TOP_PAD, kHeapStep);
  // A first block beyond the start-up heap makes it grow by a whole step;
  // only that new stretch of the heap is marked.
  auto* const before = static_cast<char*>(sbrk(0));
  void* first = std::malloc(1 << 20);
  auto* const after = static_cast<char*>(sbrk(0));
  if (first != nullptr && after > before) advise_huge_pages(before, static_cast<std::size_t>(after - before));
  std::free(first);
}

// For export after planning: glibc's own thresholds again, and what planning
// freed handed back, so the archive's buffers do not stack on its peak.
void release_heap_after_planning() {
  constexpr int kDefaultThreshold = 128 << 10;
  mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
  mallopt(M_TOP_PAD, 0);
  malloc_trim(0);
}

// Parses the request file and plans it without terrain following.
std::expected<Plan, std::string> plan_request_file(std::span<const std::string_view> args) {
  const auto request = read_request_file(args[0], args.size() > 1 ? args[1] : std::string_view());
  if (!request) return std::unexpected(request.error());
  PlanningSteps steps = default_planning_steps();
  steps.range_remedy = RangeRemedy::Request;
  return plan_from_request(steps, *request, false);
}

int run_plan_mode(std::span<const std::string_view> args) {
  prepare_heap_for_planning();
  auto plan = plan_request_file(args);
  if (!plan) {
    print_error(plan.error());
    return 0;
  }
  std::string answer;
  write_plan_json(*plan, answer);
  print_line(answer);
  return 0;
}

int run_export_mode(std::span<const std::string_view> args) {
  prepare_heap_for_planning();
  auto plan = plan_request_file(args);
  if (!plan) {
    print_error(plan.error());
    return 0;
  }
  if (plan->mission_type == "grid") count_coverage(*plan);  // the summary shows the coverage figures
  release_heap_after_planning();
  const auto bundle = build_export_bundle(*plan, "survey", MissionTemplate{}, mission_clock_ms());
  if (!bundle) {
    print_error(bundle.error());
    return 0;
  }
  const std::string out_path = args.size() > 2 ? std::string(args[2]) : std::string("out.zip");
  // An export killed while writing left its temporary file beside the target.
  remove_stale_export_temporaries(out_path, kLeftoverAge, ::geteuid());
  // Written beside the target and renamed over it only when whole, so a full
  // disk never leaves a broken ZIP where a good one was.
  if (const auto written = replace_file(out_path, *bundle); !written) {
    const int error = written.error();
    std::string message = "write: ";
    message += system_error_text(error != 0 ? error : EIO);
    message += '\n';
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 101;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) return print_version();
  if (!args.empty() && args[0] == "plan") return run_plan_mode(args);
  if (!args.empty() && args[0] == "export") return run_export_mode(args);
  const CommandLine line = scan_options(args);
  if (line.help) return print_usage();
  if (!line.unknown.empty()) {
    std::fprintf(stderr, "Unknown option %.*s - see quorvane --help.\n", static_cast<int>(line.unknown.size()),
                 line.unknown.data());
    return 2;
  }
  return run_server(line.settings);
}
