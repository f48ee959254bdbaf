/*
 * Starts child processes with their standard streams on pipes, and builds on that a runner that
 * feeds input, gathers both outputs and returns the exit code. A child's pid is held until it is
 * reaped and then dropped, so waiting, polling and killing can be called in any order. Temporary
 * folders are recorded in one shared list that is emptied from disk at exit. The remaining helpers
 * restore environment variables, read and write whole files, spot machine-style numbers in text,
 * and sleep on kernel events until a process ends or a folder changes.
 */
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qvtest {
namespace {

// Never destroyed: the cleaner below runs at exit after function-local statics are gone.
std::vector<std::string>& temp_dirs() {
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

// Its one static object does the work in its destructor at exit. The error_code overload keeps a
// folder that cannot be removed from throwing there, so the later ones still get their turn.
struct TempCleaner {
  ~TempCleaner() {
    for (const auto& d : temp_dirs()) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
} cleaner;

}  // namespace

// On failure the pid and all descriptors stay -1, which is how started() reports it. Every pipe
// end is close-on-exec, so the child keeps just the copies that dup2 places on 0, 1 and 2.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
  };
  if ((options.input_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (options.error_pipe && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    close_all();
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input_pipe) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.error_pipe) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : options.extra_env) {
    // The key keeps its '=', so "HOME=/x" replaces "HOME=..." but leaves "HOMEDIR=..." alone.
    const auto key = e.substr(0, e.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(key); });
    env_strings.push_back(e);
  }
  // Pointers are taken once the strings are final, since a growing vector would move them.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  const int rc = argv.empty() ? EINVAL : posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    close_all();
    return;
  }
  // The child's ends must be closed here too: while this process held a write end, reading the
  // output would never reach its end.
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
    if (fd >= 0) close(fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

// Input closes before the wait, because a child that reads until end of input would otherwise
// never finish.
ChildProcess::~ChildProcess() {
  close_input();
  if (kill_at_end_) kill();
  wait();
  for (int fd : {out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

void ChildProcess::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// Reads byte by byte so that nothing after the line feed is taken from the pipe; at end of output
// it returns what it has, possibly an empty string.
std::string ChildProcess::read_line() {
  std::string line;
  char c;
  while (out_fd_ >= 0 && read(out_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

bool ChildProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means the child is still running; its own pid means it has just been reaped.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

// Safe to repeat: once the child is reaped, later calls return the stored code.
int ChildProcess::wait() {
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  return exit_code_.value_or(-1);
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  wait();
}

EnvGuard::EnvGuard(std::initializer_list<std::string> names) {
  for (const auto& name : names) save(name);
}

EnvGuard::~EnvGuard() {
  for (auto at = saved_.rbegin(); at != saved_.rend(); ++at) {
    if (at->second) ::setenv(at->first.c_str(), at->second->c_str(), 1);
    else ::unsetenv(at->first.c_str());
  }
}

// Just the first value counts: with A=1, setting 2 and then 3 still restores 1. An unset variable
// is stored as nullopt, so it is removed again rather than left empty.
void EnvGuard::save(const std::string& name) {
  for (const auto& [saved, value] : saved_)
    if (saved == name) return;
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void EnvGuard::set(const std::string& name, std::optional<std::string> value) {
  save(name);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

// One loop serves all three pipes, because finishing one before the next could leave both
// processes blocked on full pipes.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& extra_env) {
  CommandResult result;
  ChildProcess child(argv, {.extra_env = extra_env, .input_pipe = true, .error_pipe = true});
  if (!child.started()) {
    result.err = "cannot start " + (argv.empty() ? std::string() : argv[0]);
    return result;
  }
  size_t written = 0;
  int in_fd = child.input();
  if (input.empty()) {
    child.close_input();
    in_fd = -1;
  } else {
    // POLLOUT promises some room, not room for the whole input, so a blocking write could stall
    // while the child waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {child.output(), child.errors()};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    // Maps each poll slot to its stream: 0 output, 1 errors, 2 input. Once output has ended, slot
    // 0 holds errors and which[0] is 1.
    int which[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) { p[n] = {fds[i], POLLIN, 0}; which[n++] = i; }
    if (in_fd >= 0) { p[n] = {in_fd, POLLOUT, 0}; which[n++] = 2; }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (which[k] == 2) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write counts as everything written, which ends the feeding while output is
        // still gathered.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) { child.close_input(); in_fd = -1; }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[which[k]], buf, sizeof buf);
      if (r > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[which[k]] = -1;  // closed by the child object
      }
    }
  }
  result.exit_code = child.wait();
  return result;
}

CommandResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                         const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/python3", source_path("tests/oracles/" + script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, input);
}

std::string source_path(const std::string& relative) {
  return std::string(QV_SOURCE_DIR) + "/" + relative;
}

std::string node_modules_path(const std::string& relative) {
  return std::string(QV_BINARY_DIR) + "/npm/node_modules/" + relative;
}

std::string program_path() { return QV_PROGRAM; }

std::string temp_dir() {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  // mkdtemp writes the chosen name into the pattern itself.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  temp_dirs().push_back(pattern);
  return pattern;
}

// Returns the matched piece, not the whole number: "200.0" gives "0.0". Seven digits count when no
// digit, point or comma precedes them, so "0.1234567" and "1,234,567" pass.
std::string machine_figure(const std::string& text) {
  static const std::regex kMachine(
      "\\b(nan|inf|infinity)\\b|[0-9][eE][-+]?[0-9]+|[0-9]\\.0\\b|(^|[^0-9.,])[0-9]{7,}|-1 \u2013");
  std::smatch found;
  return std::regex_search(text, found, kMachine) ? found.str() : std::string();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The pidfd turns readable when the process ends, without reaping it, so the parent can still
// collect the exit code.
bool wait_for_exit(pid_t pid, int limit_ms) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;  // already reaped
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, limit_ms) == 1;
  ::close(pidfd);
  return ended;
}

bool wait_for_change(const std::string& folder, const std::function<bool()>& done, int limit_ms) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 ||
      ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    if (watch >= 0) ::close(watch);
    return done();
  }
  // Asked after the watch is in place, so a change made between the two is queued instead of
  // missed.
  bool reached = done();
  while (!reached) {
    pollfd p{watch, POLLIN, 0};
    // The limit starts afresh with each wait for events.
    if (::poll(&p, 1, limit_ms) != 1) break;
    char events[4096];
    // Drains the queue so the next poll sleeps; the events themselves don't matter, as done()
    // decides.
    [[maybe_unused]] const ssize_t ignored = ::read(watch, events, sizeof events);
    reached = done();
  }
  ::close(watch);
  return reached;
}

}  // namespace qvtest
