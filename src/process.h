// Child processes: starts a program from an argument list (never through a shell), with standard
// input from /dev/null, collects its standard output and error, waits for it, and kills it at a
// time-out or when its output grows past a cap. Starts no threads and shares nothing between calls,
// so any thread may run children at the same time. Decodes nothing: outputs are raw bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::size_t kDefaultOutputCap = std::size_t{64} << 20;  // bytes per stream

struct ProcessOptions {
  // "NAME=value" entries added to the inherited environment; each replaces an inherited NAME.
  std::vector<std::string> env_additions;
  // The child (with every process it started in its group) is killed when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept per stream; a child that writes more is killed.
  std::size_t output_cap = kDefaultOutputCap;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = 0;           // the exit status when the child exited on its own
  int signal = 0;              // the signal that ended the child, 0 when it exited
  bool timed_out = false;      // killed at the time-out
  bool output_capped = false;  // killed because a stream passed the cap; that stream is cut there
};

// Runs argv[0] with the arguments argv[1..]. A name without a slash is searched on PATH.
// The error is the operating system's description of why the child could not be started.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options = {});
