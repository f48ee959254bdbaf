// The program started as a loopback server for tests, and the raw HTTP and
// curl helpers that talk to it. Each server gets its own HOME and APPDATA.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_device.h"
#include "support/support.h"

namespace qvtest {

using namespace std::chrono_literals;

inline std::string decimal(unsigned n) {
  char digits[16];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

inline int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything until the peer closes (or resets, or the wait for a byte times out).
inline std::string read_to_end(int fd, int wait_ms = 10'000) {
  std::string out;
  char buffer[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

inline std::string round_trip(std::uint16_t port, std::string_view request, bool half_close = false,
                       int wait_ms = 10'000) {
  const int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_bytes(fd, request);
  if (half_close) shutdown(fd, SHUT_WR);
  std::string reply = read_to_end(fd, wait_ms);
  close(fd);
  return reply;
}

struct Wire {
  std::string status_line;
  std::vector<std::string> head_lines;  // after the status line
  std::string body;
};

inline Wire split_reply(const std::string& reply) {
  Wire wire;
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    wire.status_line = reply;
    return wire;
  }
  std::string_view head(reply.data(), end);
  wire.body = reply.substr(end + 4);
  bool first = true;
  while (true) {
    const auto line_end = head.find("\r\n");
    const std::string line(head.substr(0, line_end));
    if (first) wire.status_line = line;
    else wire.head_lines.push_back(line);
    first = false;
    if (line_end == std::string_view::npos) break;
    head.remove_prefix(line_end + 2);
  }
  return wire;
}

// ---------------------------------------------------------------------------
// The program as a server

// The access token each running test server printed, by port, so requests
// built for a port carry it without every test passing it along.
inline std::mutex& token_lock() {
  static std::mutex lock;
  return lock;
}
inline std::map<std::uint16_t, std::string>& known_tokens() {
  static std::map<std::uint16_t, std::string> tokens;
  return tokens;
}
inline std::string token_for(std::uint16_t port) {
  std::lock_guard guard(token_lock());
  const auto at = known_tokens().find(port);
  return at == known_tokens().end() ? std::string() : at->second;
}
// "Authorization: Bearer …" and CR LF for the server on the port, or nothing.
inline std::string auth_line(std::uint16_t port) {
  const std::string token = token_for(port);
  return token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n";
}

// The page name, port and token of the banner's link line "Open this link in
// your browser: http://q-{26 lower-case letters and digits}.localhost:{port}/#token={64 hex digits}".
struct BannerLink {
  std::string page_host;
  std::uint16_t port = 0;
  std::string token;
};

// The link line's parts; all empty when the line is missing or of another form.
inline BannerLink link_in_banner(const std::string& out) {
  static const std::regex line(
      R"(Open this link in your browser: http://(q-[a-z0-9]{26}\.localhost):([0-9]{1,5})/#token=([0-9a-f]{64})\n)");
  std::smatch found;
  if (!std::regex_search(out, found, line)) return {};
  unsigned port = 0;
  const std::string digits = found[2];
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port == 0 || port > 65535) return {};
  return {found[1], static_cast<std::uint16_t>(port), found[3]};
}

inline std::string token_in_banner(const std::string& out) { return link_in_banner(out).token; }

struct Started {
  bool running = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The PATH a server gets unless its test gives one: the test's own folders on
// this process's PATH (a fake device's, a fake curl's), then links to the few
// programs the server runs (curl, the shell tools of the controller's file
// walk). Never the machine's own folders: where an adb is installed, the
// controller routes would start a real adb server that outlives the tests.
inline std::string server_path() {
  static const std::string links = [] {
    static constexpr const char* kServerTools[] = {"curl"};
    const std::string root = temp_dir();
    tools_folder(root, kDeviceTools);
    return tools_folder(root, kServerTools);
  }();
  // temp_dir()'s folders (wherever TMPDIR pointed when each was made).
  const char* inherited = std::getenv("PATH");
  std::string path = "PATH=";
  for (const auto entry : std::views::split(std::string_view(inherited ? inherited : ""), ':')) {
    const std::string folder(entry.begin(), entry.end());
    if (folder.find("/qvtest-") != std::string::npos) path += folder + ":";
  }
  return path + links;
}

class ServerProcess {
 public:
  // A fresh HOME unless one is given (a restart, or two servers sharing one).
  // `launcher`: a command the program is started under, its own arguments after it.
  ServerProcess(const std::vector<std::string>& args, std::vector<std::string> env = {}, std::string home = {},
                const std::vector<std::string>& launcher = {}) {
    home_ = home.empty() ? qvtest::temp_dir() : std::move(home);
    env.insert(env.begin(), {"HOME=" + home_, "APPDATA=" + home_ + "/appdata", server_path()});
    start(launcher, args, env);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  const std::string& token() const { return token_; }
  // This start's own name of the page, as its link printed it.
  const std::string& page_host() const { return page_host_; }
  // The page's address the link opens: http://{page host}:{port}.
  std::string page_address() const { return "http://" + page_host_ + ":" + decimal(port_); }
  // curl arguments that send the token.
  std::vector<std::string> auth() const { return {"-H", "Authorization: Bearer " + token_}; }

  const Started& started() const { return started_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string app_folder() const { return home_ + "/appdata/Vorlund Quorvane"; }
  const std::string& home() const { return home_; }
  bool alive() const { return child_ && child_->alive(); }
  std::string address() const { return "http://127.0.0.1:" + decimal(port_); }

  void stop() {
    if (port_ != 0) {
      std::lock_guard guard(token_lock());
      known_tokens().erase(port_);
    }
    if (child_) child_->kill();
    child_.reset();
  }

 private:
  void start(const std::vector<std::string>& launcher, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv = launcher;
    argv.push_back(qvtest::program_path());
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<ChildProcess>(argv, ChildOptions{.extra_env = extra_env, .input_pipe = false, .error_pipe = true});
    ASSERT_TRUE(child_->started());
    wait_for_banner();
  }

  // Reads standard output until the three banner lines are there or the
  // program ends; one that does neither within the time is hung, and killed.
  void wait_for_banner() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool out_open = true, err_open = true;
    while (std::chrono::steady_clock::now() < deadline && (out_open || err_open)) {
      if (std::count(started_.out.begin(), started_.out.end(), '\n') >= 3) break;
      pollfd p[2] = {{out_open ? child_->output() : -1, POLLIN, 0}, {err_open ? child_->errors() : -1, POLLIN, 0}};
      if (poll(p, 2, 200) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        char buffer[4096];
        const ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got > 0) (i == 0 ? started_.out : started_.err).append(buffer, static_cast<std::size_t>(got));
        else (i == 0 ? out_open : err_open) = false;
      }
    }
    if (std::count(started_.out.begin(), started_.out.end(), '\n') >= 3) {
      started_.running = true;
      const BannerLink link = link_in_banner(started_.out);
      token_ = link.token;
      page_host_ = link.page_host;
      const std::string marker = "http://127.0.0.1:";
      const auto at = started_.out.find(marker);
      if (at != std::string::npos) {
        unsigned port = 0;
        const char* first = started_.out.data() + at + marker.size();
        std::from_chars(first, started_.out.data() + started_.out.size(), port);
        port_ = static_cast<std::uint16_t>(port);
        std::lock_guard guard(token_lock());
        known_tokens()[port_] = token_;
      }
      return;
    }
    if (out_open || err_open) {
      child_->kill();
      started_.err += "(hung: neither its banner nor its end within 20 s)";
      return;
    }
    started_.exit_code = child_->wait();
  }

  std::string home_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string page_host_;
  Started started_;
};

inline std::string banner_for(const ServerProcess& server) {
  return "Vorlund Quorvane is running at http://127.0.0.1:" + decimal(server.port()) +
         " - close this window to stop.\n"
         "Plans waypoint missions for DJI camera drones; check every mission before you fly it.\n"
         "Open this link in your browser: " + server.page_address() + "/#token=" + server.token() + "\n";
}

// With the token of the server on that port, when it printed one.
inline std::string get_request(std::string_view path, std::uint16_t port) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port) + "\r\n" +
         auth_line(port) + "\r\n";
}

inline CommandResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// The request driver: one request with a body over a fresh connection, with the
// token of the server on that port; the reply split up. `wait_ms` bounds the wait
// for each byte of the reply (planning and device work may take long).
inline Wire post_request(std::uint16_t port, std::string_view path, std::string_view body,
                         std::string_view extra_head = {}, int wait_ms = 10'000) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port) +
                        "\r\nContent-Length: " + decimal(static_cast<unsigned>(body.size())) + "\r\n" +
                        auth_line(port) + std::string(extra_head) + "\r\n";
  request.append(body);
  return split_reply(round_trip(port, request, false, wait_ms));
}

inline Wire get_reply(std::uint16_t port, std::string_view path_and_query) {
  return split_reply(round_trip(port, get_request(path_and_query, port)));
}


// A stub script of tests/oracles/ on a free loopback port (http_stub.py unless
// named); the script prints its port, and stops when this object closes its input.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::string& script = "http_stub.py",
                          const std::vector<std::string>& args = {})
      : child_(stub_argv(script, args), {.extra_env = {}, .input_pipe = true, .error_pipe = false}), port_(child_.read_line()) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  const std::string& port() const { return port_; }
  // One order on the stub's standard input (one line), and the line it answers.
  std::string ask(const std::string& line) {
    const std::string bytes = line + "\n";
    if (::write(child_.input(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
    return child_.read_line();
  }

 private:
  static std::vector<std::string> stub_argv(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", qvtest::source_path("tests/oracles/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  ChildProcess child_;  // its input closing stops the stub
  std::string port_;
};

}  // namespace qvtest
