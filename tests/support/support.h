// Test helpers shared by every test file: paths of the checkout and a small
// process runner for oracles (Python, xmllint, unzip, the program itself).
#pragma once
#include <string>
#include <vector>

namespace qvtest {

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the given standard input and waits.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& extra_env = {});

// Runs tests/oracles/<script> with Debian's Python, feeding `input` on stdin.
CommandResult run_oracle(const std::string& script, const std::vector<std::string>& args = {},
                         const std::string& input = "");

std::string source_path(const std::string& relative);  // path inside the checkout
std::string node_modules_path(const std::string& relative);  // the build's npm packages
std::string program_path();                             // the built quorvane program
std::string temp_dir();                                 // a fresh folder, removed at exit
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace qvtest
