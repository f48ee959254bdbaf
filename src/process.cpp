#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once; -1 marks it closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

// Close-on-exec from the start: a child started by another thread at the same moment must not
// inherit our ends, or our reader would wait for that sibling to exit.
bool open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return true;
}

// The inherited environment with each addition replacing an entry of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string>& additions) {
  std::vector<std::string> merged;
  for (char** e = environ; e && *e; ++e) merged.emplace_back(*e);
  for (const auto& add : additions) {
    const std::string_view name = std::string_view(add).substr(0, add.find('='));
    std::erase_if(merged, [&](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
    });
    merged.push_back(add);
  }
  return merged;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// The child leads its own process group, so this also ends whatever it started.
void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Waits for a child whose output is already closed, killing it at the deadline.
// Returns true when it ended on its own.
bool wait_until(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool ended = false;
    while (!ended) {
      const int wait_ms = milliseconds_until(deadline);
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) ended = true;
      else if (n == 0 && wait_ms == 0) break;
    }
    ::close(pidfd);
    return ended;
  }
  // Kernels without pidfd: look every few milliseconds.
  while (Clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Starts argv[0] from PATH with standard input from /dev/null and its output
// into the pipes' write ends.
std::expected<pid_t, std::string> spawn_child(const std::vector<std::string>& argv,
                                              const ProcessOptions& options, const Pipe& out_pipe,
                                              const Pipe& err_pipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end, 2);

  // Own process group so a time-out can end the whole tree; default signal handling so a
  // parent that ignores SIGPIPE does not hand that on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &default_signals);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> env;
  char** envp = environ;
  if (!options.env_additions.empty()) {
    env_strings = merged_environment(options.env_additions);
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) return std::unexpected(system_error_text(spawn_error));
  return pid;
}

std::optional<Clock::time_point> deadline_of(const ProcessOptions& options) {
  if (!options.timeout) return std::nullopt;
  // Beyond a century the clock would overflow; that is no limit at all.
  constexpr std::chrono::milliseconds kCentury = std::chrono::hours(24 * 365 * 100);
  if (*options.timeout < kCentury) return Clock::now() + *options.timeout;
  return std::nullopt;
}

// Reads both outputs until they close, killing the child at the deadline or
// when an output grows past the cap. Returns true when it killed the child.
bool collect_output(pid_t pid, int* fds[2], std::optional<Clock::time_point> deadline,
                    std::size_t output_cap, ProcessResult& result) {
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while (*fds[0] >= 0 || *fds[1] >= 0) {
    pollfd polls[2];
    int which[2];
    int count = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0) continue;
      polls[count] = {*fds[i], POLLIN, 0};
      which[count++] = i;
    }
    const int wait_ms = deadline ? milliseconds_until(*deadline) : -1;
    const int ready = ::poll(polls, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_child(pid);
      return true;
    }
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) {
        result.timed_out = true;
        kill_child(pid);
        return true;
      }
      continue;
    }
    for (int k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        close_fd(*fds[i]);
        continue;
      }
      if (got == 0) {
        close_fd(*fds[i]);
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t room = output_cap - std::min(output_cap, sink.size());
      const std::size_t n = static_cast<std::size_t>(got);
      sink.append(buffer, n < room ? n : room);
      if (n > room) {
        result.output_capped = true;
        kill_child(pid);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(system_error_text(EINVAL));

  Pipe out_pipe, err_pipe;
  if (!open_pipe(out_pipe) || !open_pipe(err_pipe)) return std::unexpected(system_error_text(errno));
  const auto pid = spawn_child(argv, options, out_pipe, err_pipe);
  if (!pid) return std::unexpected(pid.error());
  close_fd(out_pipe.write_end);
  close_fd(err_pipe.write_end);

  ProcessResult result;
  const std::optional<Clock::time_point> deadline = deadline_of(options);
  int* fds[2] = {&out_pipe.read_end, &err_pipe.read_end};
  const bool killed = collect_output(*pid, fds, deadline, options.output_cap, result);
  close_fd(out_pipe.read_end);
  close_fd(err_pipe.read_end);

  if (!killed && deadline && !wait_until(*pid, *deadline)) {
    result.timed_out = true;
    kill_child(*pid);
  }
  const int status = reap(*pid);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}
