// Test helpers shared by every test file: paths of the checkout, the process
// launcher with its runner for oracles (Python, xmllint, unzip, the program
// itself), and the environment guard.
#pragma once
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// How a child's standard streams are connected.
struct ChildOptions {
  std::vector<std::string> extra_env;  // "NAME=value", replacing the inherited NAME
  bool input_pipe = true;              // else standard input reads /dev/null
  bool error_pipe = true;              // else standard error is the test's own
};

// The one way tests start a process: argv[0] searched on PATH, the inherited
// environment with `extra_env` applied, standard output always a pipe. Only its
// own pid is ever signalled, and never after it has been reaped.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();  // closes its input (a stub stops there), then waits; kills first when asked
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || exit_code_.has_value(); }
  pid_t pid() const { return pid_; }
  int input() const { return in_fd_; }
  int output() const { return out_fd_; }
  int errors() const { return err_fd_; }
  void close_input();
  std::string read_line();  // the next line of standard output, without its line feed
  bool alive();             // reaps the child when it has ended
  int wait();               // the exit code, or -1 when killed or never started
  void kill();              // SIGKILL, then waits
  void kill_at_end() { kill_at_end_ = true; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  bool kill_at_end_ = false;
};

// Sets environment variables for a test and puts every one it touched back.
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(std::initializer_list<std::string> names);  // saved, left as they are
  EnvGuard(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets (or, without a value, removes) a variable, saving its first value.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

// The first figure of a sentence for people that is written as a machine
// writes it ("nan", "inf", "1e+308", "200.0", a run of seven digits, an
// automatic -1 as a range's end), or empty when there is none.
std::string machine_figure(const std::string& text);

// Waits until process `pid` has ended (a zombie counts as ended), woken by its
// pidfd; the limit only ends a test that failed.
bool wait_for_exit(pid_t pid, int limit_ms = 60'000);
// Waits until `done()` holds, asking again whenever a file in `folder` is
// created, written or moved in; the limit only ends a test that failed.
bool wait_for_change(const std::string& folder, const std::function<bool()>& done, int limit_ms = 60'000);

}  // namespace qvtest
