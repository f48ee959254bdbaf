#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace qvtest;

// ---------------------------------------------------------------------------
// Ports and raw connections

// A socket listening on 127.0.0.1:port, or -1 when the port is taken.
int hold_port(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct HeldPorts {
  std::vector<int> fds;
  ~HeldPorts() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Twenty consecutive ports that are free now, held by the caller.
std::uint16_t hold_free_run(HeldPorts& held, std::uint16_t from) {
  for (unsigned base = from; base + 20 < 32000; base += 20) {
    std::vector<int> fds;
    for (unsigned p = base; p < base + 20; ++p) {
      const int fd = hold_port(static_cast<std::uint16_t>(p));
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (fds.size() == 20) {
      held.fds = fds;
      return static_cast<std::uint16_t>(base);
    }
    for (int fd : fds) close(fd);
  }
  ADD_FAILURE() << "no run of twenty free ports";
  return 0;
}

// ---------------------------------------------------------------------------
// Command line and start-up

TEST(CommandLine, VersionOnlyAsFirstArgument) {
  for (const char* flag : {"--version", "-V"}) {
    const auto r = qvtest::run_command({qvtest::program_path(), flag, "--port", "1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Vorlund Quorvane 1.3.1 - Plans waypoint missions for DJI camera drones; check every "
              "mission before you fly it.\n");
  }
  // Later, "--version" is just another ignored argument: the server starts.
  ServerProcess server({"--no-browser", "--port", "0", "--version"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  EXPECT_EQ(server.started().out, banner_for(server.port()));
}

TEST(CommandLine, PortZeroServesOnTheChosenPort) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.started().out, banner_for(server.port()));
  const auto r = curl({server.address() + "/healthz"});
  EXPECT_EQ(r.out, "{\"ok\":true}");
  // The app data folder is fixed and created at start-up.
  EXPECT_TRUE(std::filesystem::is_directory(server.app_folder()));
}

TEST(CommandLine, PortSearchSkipsTakenPortsAndGivesUpAfterTwenty) {
  HeldPorts held;
  const std::uint16_t base = hold_free_run(held, 21000);
  ASSERT_NE(base, 0);
  {
    ServerProcess server({"--port", decimal(base), "--no-browser"});
    EXPECT_FALSE(server.started().running);
    EXPECT_EQ(server.started().exit_code, 1);
    EXPECT_EQ(server.started().err,
              "No free port between " + decimal(base) + " and " + decimal(base + 19u) + "\n");
    EXPECT_EQ(server.started().out, "");
  }
  // Free two ports in the middle: the first free one is taken, "+" allowed.
  close(held.fds[7]);
  close(held.fds[8]);
  held.fds[7] = held.fds[8] = -1;
  ServerProcess server({"--no-browser", "--port", "+" + decimal(base)});
  ASSERT_TRUE(server.started().running) << server.started().err;
  EXPECT_EQ(server.port(), base + 7);
  EXPECT_EQ(server.started().out, banner_for(static_cast<std::uint16_t>(base + 7)));
}

TEST(CommandLine, PortSearchStopsAt65535) {
  HeldPorts held;
  for (unsigned p = 65530; p <= 65535; ++p) held.fds.push_back(hold_port(static_cast<std::uint16_t>(p)));
  ServerProcess server({"--port", "65530", "--no-browser"});
  EXPECT_EQ(server.started().exit_code, 1);
  EXPECT_EQ(server.started().err, "No free port between 65530 and 65535\n");
}

TEST(CommandLine, RestartGetsItsPortBack) {
  std::uint16_t port = 0;
  {
    ServerProcess first({"--port", "0", "--no-browser"});
    ASSERT_TRUE(first.started().running);
    port = first.port();
    // The server closes first, so its side of this connection lingers in TIME_WAIT.
    EXPECT_EQ(split_reply(round_trip(port, get_request("/healthz", port))).body, R"({"ok":true})");
  }
  ServerProcess second({"--port", decimal(port), "--no-browser"});
  ASSERT_TRUE(second.started().running) << second.started().err;
  EXPECT_EQ(second.port(), port);
}

// Every value that does not read as a port starts the search at 8050. The
// twenty default ports are held here (or by someone else), so the search
// reports exactly which range it tried.
TEST(CommandLine, UnreadablePortValuesFallBackTo8050) {
  HeldPorts held;
  for (unsigned p = 8050; p <= 8069; ++p) held.fds.push_back(hold_port(static_cast<std::uint16_t>(p)));
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"}, {"--port", "-1"},     {"--port", "abc"},   {"--port", ""},
      {"--port", "9000", "--port"},                {"--port", " 9000"}, {"--port", "9000 "},
      {"--port", "++9000"}, {"--port", "0x2000"},  {},                  {"x", "--port", "65536"},
  };
  for (auto args : cases) {
    args.push_back("--no-browser");
    ServerProcess server(args);
    EXPECT_EQ(server.started().exit_code, 1) << args[0];
    EXPECT_EQ(server.started().err, "No free port between 8050 and 8069\n") << args.size();
  }
}

// A fake xdg-open on PATH records its arguments, so the browser start can be seen.
std::string fake_browser(const std::string& folder, const std::string& log, int exit_code) {
  const std::string script = folder + "/xdg-open";
  // It also notes every socket it inherited: the server's must not reach it.
  qvtest::write_file(script, "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | grep socket >> '" +
                                 log + ".sockets'\necho \"$@\" >> '" + log +
                                 "'\necho noise\necho noise >&2\nexit " +
                                 decimal(static_cast<unsigned>(exit_code)) + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return "PATH=" + folder + ":" + std::getenv("PATH");
}

bool has_zombie_child(pid_t parent) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = qvtest::read_file(std::string("/proc/") + entry->d_name + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 4 > stat.size()) continue;
    const char state = stat[close_paren + 2];
    int ppid = 0;
    std::from_chars(stat.data() + close_paren + 4, stat.data() + stat.size(), ppid);
    if (ppid == parent && state == 'Z') found = true;
  }
  closedir(proc);
  return found;
}

TEST(CommandLine, OpensTheBrowserUnlessTold) {
  const std::string folder = qvtest::temp_dir();
  const std::string log = folder + "/opened.txt";
  {
    // "--no-browser" right after "--port" is that port's value, so the browser opens;
    // the browser program fails, which changes nothing.
    ServerProcess server({"--port", "--no-browser", "--port", "0"}, {fake_browser(folder, log, 3)});
    ASSERT_TRUE(server.started().running) << server.started().err;
    for (int i = 0; i < 100 && qvtest::read_file(log).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(qvtest::read_file(log), server.address() + "/\n");
    EXPECT_EQ(qvtest::read_file(log + ".sockets"), "") << "inherited sockets";
    EXPECT_EQ(server.started().out, banner_for(server.port()));  // its output is discarded
    bool zombie = true;
    for (int i = 0; i < 100 && (zombie = has_zombie_child(server.pid())); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(zombie) << "the browser command is reaped";
    EXPECT_EQ(curl({server.address() + "/healthz"}).out, "{\"ok\":true}");
  }
  std::filesystem::remove(log);
  ServerProcess quiet({"--port", "0", "--no-browser"}, {fake_browser(folder, log, 0)});
  ASSERT_TRUE(quiet.started().running);
  EXPECT_EQ(curl({quiet.address() + "/healthz"}).out, "{\"ok\":true}");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(log));
}

// ---------------------------------------------------------------------------
// Connections

class Connections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--port", "0", "--no-browser"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->started().running) << server_->started().err;
    port_ = server_->port();
  }
  std::string p() const { return decimal(port_); }
  static ServerProcess* server_;
  std::uint16_t port_ = 0;
};
ServerProcess* Connections::server_ = nullptr;

const std::vector<std::string> kFixedHead = {
    "Connection: close", "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
    "Referrer-Policy: no-referrer"};

TEST_F(Connections, RequestEdgeCases) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
    bool half_close = false;
  };
  const std::string notice = R"({"error":"This feature is not available in this edition yet."})";
  const std::string host = "Host: localhost:" + p() + "\r\n";
  const std::vector<Case> cases = {
      {"loopback name", "GET /healthz HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"host upper case", "GET /healthz HTTP/1.1\r\nHost: LOCALHOST:" + p() + "\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"host without port", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK",
       R"({"ok":true})"},
      {"foreign host", "GET /healthz HTTP/1.1\r\nHost: 10.0.0.2:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"other port", "GET /healthz HTTP/1.1\r\nHost: localhost:" + decimal(port_ + 1u) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"no host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"host after others", "GET /healthz HTTP/1.1\r\nX-A: 1\r\nhOsT: 127.0.0.1:" + p() + "\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"own origin", "POST /api/nothing HTTP/1.1\r\n" + host + "Origin: http://localhost:" + p() + "\r\n\r\n",
       "HTTP/1.1 200 OK", notice},
      {"origin case", "POST /api/nothing HTTP/1.1\r\n" + host + "Origin: http://LOCALHOST:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"origin null", "POST /api/nothing HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"foreign origin", "POST /api/nothing HTTP/1.1\r\n" + host + "Origin: http://example.com\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"origin with https", "POST /api/nothing HTTP/1.1\r\n" + host + "Origin: https://127.0.0.1:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"lower-case post checks origin", "post /api/nothing HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"no origin", "POST /api/nothing HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", notice},
      {"get ignores origin", "GET /healthz HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n", "HTTP/1.1 200 OK",
       R"({"ok":true})"},
      {"bare method", "GET\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "Bad request: bad request line"},
      {"two blanks", "GET  /healthz HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"encoded path", "GET /api%2Fversion HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
       R"({"version":"1.3.1","app":"Vorlund Quorvane"})"},
      {"body too large", "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 67108865\r\n\r\n" +
                             std::string(200'000, 'x'),
       "HTTP/1.1 400 Bad Request", "Bad request: body too large"},
      {"truncated body", "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n12345",
       "HTTP/1.1 400 Bad Request", "Bad request: truncated body", true},
      {"oversize head", "GET /healthz HTTP/1.1\r\n" + host + "X-Pad: " + std::string(100'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request: header too large"},
      {"head just under the limit",
       "GET /healthz HTTP/1.1\r\n" + host + "X-Pad: " + std::string(32'600, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"oversize head without line ends", std::string(33'000, 'G'), "HTTP/1.1 400 Bad Request",
       "Bad request: header too large"},
      {"chunked", "POST /api/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", notice},
  };
  for (const auto& c : cases) {
    const Wire wire = split_reply(round_trip(port_, c.request, c.half_close));
    EXPECT_EQ(wire.status_line, c.status_line) << c.name;
    EXPECT_EQ(wire.body, c.body) << c.name;
    ASSERT_GE(wire.head_lines.size(), 6u) << c.name;
    EXPECT_EQ(wire.head_lines[1], "Content-Length: " + decimal(static_cast<unsigned>(c.body.size())))
        << c.name;
    EXPECT_EQ(std::vector<std::string>(wire.head_lines.begin() + 2, wire.head_lines.begin() + 6), kFixedHead)
        << c.name;
    // Refusals do not pass through the router: the fixed head lines only.
    if (c.status_line.find(" 40") != std::string::npos && c.body != "Not found") {
      EXPECT_EQ(wire.head_lines.size(), 6u) << c.name;
    }
  }
  EXPECT_TRUE(server_->alive());
}

TEST_F(Connections, SilentCloseGetsNoReply) {
  EXPECT_EQ(round_trip(port_, "", true), "");
  EXPECT_EQ(round_trip(port_, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n", true), "");
}

// The settings route shows which body the server read.
std::string stored_after(std::uint16_t port, const std::string& head_extra, const std::string& body,
                         bool half_close = false) {
  const std::string host = "Host: 127.0.0.1:" + decimal(port) + "\r\n";
  const Wire posted =
      split_reply(round_trip(port, "POST /api/settings HTTP/1.1\r\n" + host + head_extra + "\r\n" + body, half_close));
  if (posted.body != R"({"ok":true})") return "post answered " + posted.status_line + " " + posted.body;
  return split_reply(round_trip(port, get_request("/api/settings", port))).body;
}

TEST_F(Connections, BodyFollowsContentLength) {
  struct Case {
    const char* head;
    const char* body;
    const char* stored;
  };
  const Case cases[] = {
      {"Content-Length: 9\r\n", R"({"cfg":1})", R"({"cfg":1})"},
      {"Content-Length: +9\r\n", R"({"cfg":2})", R"({"cfg":2})"},
      {"content-length: 9\r\n", R"({"cfg":3}garbage)", R"({"cfg":3})"},
      {"Content-Length: abc\r\n", R"({"cfg":4})", R"({"cfg":null})"},
      {"Content-Length: -5\r\n", R"({"cfg":5})", R"({"cfg":null})"},
      {"", R"({"cfg":6})", R"({"cfg":null})"},
      {"Transfer-Encoding: chunked\r\n", "9\r\n{\"cfg\":7}\r\n0\r\n\r\n", R"({"cfg":null})"},
      {"Content-Length: 9\r\nContent-Length: 3\r\n", R"({"cfg":8})", R"({"cfg":8})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_after(port_, c.head, c.body), c.stored) << c.head;
}

TEST_F(Connections, LargestBodyIsRead) {
  // 64 MiB exactly: a settings object that is far too large, so the reply
  // proves the whole body arrived and was parsed.
  std::string body = "{\"cfg\":\"";
  body.resize(67'108'864 - 2, 'x');
  body += "\"}";
  const std::string request = "POST /api/settings HTTP/1.1\r\nHost: localhost:" + p() +
                              "\r\nContent-Length: 67108864\r\n\r\n" + body;
  // Reading 64 MiB of JSON is slow under the sanitizers: wait long.
  const Wire wire = split_reply(round_trip(port_, request, false, 120'000));
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.body, R"({"error":"Settings too large."})");
}

TEST_F(Connections, ClientHangingUpMidReplyLeavesServerAlive) {
  for (int round = 0; round < 5; ++round) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send_bytes(fd, get_request("/static/vendor/three.min.js", port_));
    char some[512];
    ASSERT_GT(recv(fd, some, sizeof some, 0), 0);
    const linger reset{1, 0};  // hang up hard: the server's next send fails
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server_->alive());
  EXPECT_EQ(split_reply(round_trip(port_, get_request("/healthz", port_))).body, R"({"ok":true})");
}

// Bytes the server never reads must not make its close reset the connection
// and throw away the part of the reply still waiting to be sent.
TEST_F(Connections, UnreadBytesDoNotCutTheReply) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  send_bytes(fd, get_request("/static/vendor/three.min.js", port_) + std::string(20'000, 'z'));
  std::this_thread::sleep_for(300ms);
  const Wire wire = split_reply(read_to_end(fd));
  close(fd);
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.body.size(), qvtest::read_file(qvtest::node_modules_path("three/build/three.min.js")).size());
}

TEST(ConnectionLimit, ServesSixtyFiveAtATimeAndClosesTheNext) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running);
  const std::uint16_t port = server.port();
  std::vector<int> idle;
  for (int i = 0; i < 65; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
  }
  // The 66th is closed at once, unanswered.
  const int extra = connect_to(port);
  ASSERT_GE(extra, 0);
  pollfd p{extra, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  char byte;
  EXPECT_LE(recv(extra, &byte, 1, 0), 0);
  close(extra);
  // The 65 are all being served.
  for (int fd : idle) send_bytes(fd, get_request("/healthz", port));
  for (int fd : idle) {
    EXPECT_EQ(split_reply(read_to_end(fd)).body, R"({"ok":true})");
    close(fd);
  }
  // Once they are done, new connections are served again.
  std::string reply;
  for (int i = 0; i < 50 && reply.empty(); ++i) {
    reply = split_reply(round_trip(port, get_request("/healthz", port))).body;
    if (reply.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply, R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// One connection in process, with short time-outs

struct Pair {
  int server = -1, client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
};

std::string serve_in_process(const std::string& request, RequestHandler handler, int receive_ms = 5000,
                             unsigned* active_after = nullptr) {
  Pair pair;
  auto active = std::make_shared<std::atomic<unsigned>>(1);
  ConnectionTask task{pair.server, std::make_shared<const RequestHandler>(std::move(handler)), active, 8050,
                      ConnectionLimits{receive_ms, 1000}};
  std::thread worker([task = std::move(task)]() mutable { serve_connection(std::move(task)); });
  send_bytes(pair.client, request);
  std::string reply = read_to_end(pair.client);
  close(pair.client);
  worker.join();
  if (active_after) *active_after = active->load();
  return reply;
}

TEST(ServeConnection, SilentClientTimesOutWithReadableReason) {
  unsigned active = 99;
  const std::string reply = serve_in_process("GET / HTT", route_request, 200, &active);
  EXPECT_EQ(reply,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 33\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n\r\n"
            "Bad request: Connection timed out");
  EXPECT_EQ(active, 0u);
}

TEST(ServeConnection, FailureInAHandlerBecomesTheInternalError) {
  unsigned active = 99;
  const auto throwing = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom\x1b[2J"); };
  testing::internal::CaptureStderr();
  const std::string reply =
      serve_in_process("GET /x%1B HTTP/1.1\r\nHost: localhost:8050\r\n\r\n", throwing, 5000, &active);
  // The failure is reported on the console, control bytes blanked.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Request GET /x? failed: boom?[2J\n");
  const Wire wire = split_reply(reply);
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.body, R"({"error":"Internal error while planning - please check the inputs."})");
  EXPECT_EQ(wire.head_lines.size(), 6u);  // the router's headers are not there
  EXPECT_EQ(active, 0u);
}

TEST(ServeConnection, HandlerSeesTheParsedRequest) {
  HttpRequest seen;
  const auto recorder = [&seen](const HttpRequest& r) {
    seen = r;
    return text_response(204, "");
  };
  const std::string reply = serve_in_process(
      "PUT /a%20b?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:8050\r\nContent-Length: 4\r\n\r\nbody", recorder);
  EXPECT_EQ(split_reply(reply).status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/a b");
  EXPECT_EQ(seen.query, (QueryPairs{{"x", "1"}, {"y", ""}}));
  EXPECT_EQ(seen.body, "body");
  ASSERT_EQ(seen.headers.size(), 2u);
}

// ---------------------------------------------------------------------------
// Router

const HttpHeaders kSecurity = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
     "blob: https://server.arcgisonline.com https://*.basemaps.cartocdn.com; connect-src 'self'; "
     "font-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors "
     "'none'; form-action 'self'"},
};

HttpRequest request_for(std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Router, DispatchesAndAddsSecurityHeaders) {
  const std::string notice = R"({"error":"This feature is not available in this edition yet."})";
  const HttpHeaders no_store = {{"Cache-Control", "no-store"}};
  struct Case {
    const char* method;
    const char* path;
    std::uint16_t status;
    const char* content_type;
    std::string body;  // empty: not compared
    bool static_file;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "application/json", R"({"ok":true})", false},
      {"GET", "/api/version", 200, "application/json", R"({"version":"1.3.1","app":"Vorlund Quorvane"})", false},
      {"GET", "/manifest.webmanifest", 200, "application/json",
       R"({"name":"Vorlund Quorvane","short_name":"Quorvane","start_url":"/","display":"standalone",)"
       R"("background_color":"#0b0d10","theme_color":"#0b0d10"})",
       false},
      {"GET", "/api/unknown", 200, "application/json", notice, false},
      {"POST", "/api/unknown", 200, "application/json", notice, false},
      {"GET", "/api/plan", 200, "application/json", notice, false},
      {"POST", "/api/plan", 200, "application/json", R"({"error":"Draw the survey area on the map."})", false},
      {"POST", "/api/meta", 200, "application/json", notice, false},
      {"GET", "/api/rc/status", 200, "application/json", notice, false},
      {"GET", "/api/store/save", 200, "application/json", notice, false},
      {"GET", "/api/", 200, "application/json", notice, false},
      {"HEAD", "/", 404, "text/plain; charset=utf-8", "Not found", false},
      {"PUT", "/api/plan", 404, "text/plain; charset=utf-8", "Not found", false},
      {"get", "/healthz", 404, "text/plain; charset=utf-8", "Not found", false},
      {"OPTIONS", "/api/meta", 404, "text/plain; charset=utf-8", "Not found", false},
      {"POST", "/", 404, "text/plain; charset=utf-8", "Not found", false},
      {"POST", "/healthz", 404, "text/plain; charset=utf-8", "Not found", false},
      {"GET", "/api", 404, "text/plain; charset=utf-8", "Not found", false},
      {"GET", "/static/", 404, "text/plain; charset=utf-8", "Not found", false},
      {"GET", "/static/vendor/LEAFLET.JS", 404, "text/plain; charset=utf-8", "Not found", false},
      {"GET", "/nothing", 404, "text/plain; charset=utf-8", "Not found", false},
      {"GET", "/", 200, "text/html; charset=utf-8", "", true},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "", true},
  };
  for (const auto& c : cases) {
    const HttpResponse reply = route_request(request_for(c.method, c.path));
    const std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(reply.status, c.status) << what;
    EXPECT_EQ(reply.content_type, c.content_type) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << what;
    }
    HttpHeaders expected = c.static_file ? no_store : HttpHeaders{};
    expected.insert(expected.end(), kSecurity.begin(), kSecurity.end());
    if (std::string_view(c.path).starts_with("/api/")) expected.push_back(no_store.front());
    EXPECT_EQ(reply.extra_headers, expected) << what;
  }
  EXPECT_EQ(route_request(request_for("GET", "/")).body, route_request(request_for("GET", "/index.html")).body);
  EXPECT_NE(route_request(request_for("GET", "/")).body.find("<script src=\"/static/app.js?v=1.3.1\"></script>"),
            std::string::npos);
}

TEST(Router, QueryTakesNoPartInTheFileMatch) {
  HttpRequest request = request_for("GET", "/static/vendor/leaflet.js");
  request.query = {{"v", "3"}};
  const auto reply = route_request(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, qvtest::read_file(qvtest::node_modules_path("leaflet/dist/leaflet.js")));
}

TEST(Router, MetaIsTheSameEveryTime) {
  HttpRequest noisy = request_for("GET", "/api/meta");
  noisy.query = {{"x", "1"}};
  noisy.body = "{\"defaults\":1}";
  const auto first = route_request(request_for("GET", "/api/meta"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(route_request(noisy).body, first.body);
  EXPECT_EQ(handle_meta().body, first.body);
}

// ---------------------------------------------------------------------------
// Web files, meta reply and settings over HTTP

TEST_F(Connections, WebFilesMatchManifestAndPinnedPackages) {
  const auto r = qvtest::run_oracle(
      "web_files_check.py",
      {server_->address(), qvtest::source_path(""), qvtest::node_modules_path(""), QV_BINARY_DIR "/web/app.js"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Connections, StaticRowsCarryTheirContentTypes) {
  const std::pair<const char*, const char*> rows[] = {
      {"/", "text/html; charset=utf-8"},
      {"/static/app.css", "text/css; charset=utf-8"},
      {"/static/app.js", "application/javascript; charset=utf-8"},
      {"/static/favicon.svg", "image/svg+xml"},
      {"/static/fonts.css", "text/css; charset=utf-8"},
      {"/static/icon-192.png", "image/png"},
      {"/static/icon-512.png", "image/png"},
      {"/static/local_prelude.js", "application/javascript; charset=utf-8"},
      {"/static/vendor/MANIFEST.sha256", "application/octet-stream"},
      {"/static/vendor/OrbitControls.js", "application/javascript; charset=utf-8"},
      {"/static/vendor/fonts/inter-400.woff2", "font/woff2"},
      {"/static/vendor/fonts/inter-500.woff2", "font/woff2"},
      {"/static/vendor/fonts/inter-600.woff2", "font/woff2"},
      {"/static/vendor/fonts/inter-700.woff2", "font/woff2"},
      {"/static/vendor/fonts/jbmono-500.woff2", "font/woff2"},
      {"/static/vendor/images/layers-2x.png", "image/png"},
      {"/static/vendor/images/layers.png", "image/png"},
      {"/static/vendor/images/marker-icon-2x.png", "image/png"},
      {"/static/vendor/images/marker-icon.png", "image/png"},
      {"/static/vendor/images/marker-shadow.png", "image/png"},
      {"/static/vendor/images/spritesheet-2x.png", "image/png"},
      {"/static/vendor/images/spritesheet.png", "image/png"},
      {"/static/vendor/images/spritesheet.svg", "image/svg+xml"},
      {"/static/vendor/leaflet.css", "text/css; charset=utf-8"},
      {"/static/vendor/leaflet.draw.css", "text/css; charset=utf-8"},
      {"/static/vendor/leaflet.draw.js", "application/javascript; charset=utf-8"},
      {"/static/vendor/leaflet.js", "application/javascript; charset=utf-8"},
      {"/static/vendor/three.min.js", "application/javascript; charset=utf-8"},
  };
  ASSERT_EQ(static_assets().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_assets()[i].path, rows[i].first);
    EXPECT_EQ(static_assets()[i].content_type, rows[i].second);
    EXPECT_FALSE(static_assets()[i].body.empty()) << rows[i].first;
  }
  // On the wire: a web file says no-store twice, its own copy after the fixed lines.
  const Wire wire = split_reply(round_trip(port_, get_request("/static/vendor/leaflet.css?v=3", port_)));
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  const std::vector<std::string> head = {
      "Content-Type: text/css; charset=utf-8",
      "Content-Length: " + decimal(static_cast<unsigned>(wire.body.size())),
      "Connection: close",
      "Cache-Control: no-store",
      "X-Content-Type-Options: nosniff",
      "Referrer-Policy: no-referrer",
      "Cache-Control: no-store",
      "X-Content-Type-Options: nosniff",
      "X-Frame-Options: DENY",
      "Referrer-Policy: no-referrer",
      "Content-Security-Policy: " + std::string(kContentSecurityPolicy),
  };
  EXPECT_EQ(wire.head_lines, head);
  EXPECT_EQ(wire.body, qvtest::read_file(qvtest::node_modules_path("leaflet/dist/leaflet.css")));
}

const char* const kDecimalKeys[] = {
    "altitude", "target_gsd", "front_overlap", "side_overlap", "course", "margin", "heading_custom",
    "gimbal_pitch", "side_pitch", "obj_height", "obj_diameter", "orbit_distance", "ring_min_height",
    "ring_max_height", "orbit_start", "orbit_max_step", "facade_distance", "facade_base", "facade_top",
    "facade_pitch", "aperture", "ev_comp", "sun_elev", "cloud", "wind_speed", "wind_dir", "speed",
    "shutter_denom", "max_blur_px", "min_photo_interval", "hover_time", "accel", "max_agl",
    "min_height", "max_speed", "transit_speed", "takeoff_security_height", "battery_minutes",
    "terrain_step", "vid_tension", "vid_speed", "vid_ease", "vid_accel", "vid_lat_acc",
    "vid_max_climb", "vid_yaw_smooth", "vid_pitch_smooth", "vid_max_yaw_rate", "vid_max_pitch_rate",
    "vid_key_dt", "vid_angle", "fast_shutter_max", "fp_height", "fp_top", "pano_dir", "pano_len",
    "pano_dist", "pano_height", "pano_pitch"};
const char* const kWholeKeys[] = {
    "side_every", "orbit_rings", "iso", "wb_kelvin", "nd_filter", "max_waypoints", "resume_mission",
    "resume_wp", "resume_back", "pano_up", "pano_down", "vid_fps", "drone_enum", "drone_sub_enum",
    "fast_iso_max"};
const char* const kFlagKeys[] = {
    "crosshatch", "side_shots", "side_slope", "orbit_top_cap", "wind_opt", "balance", "zones_only",
    "resume_on", "terrain_follow", "vid_closed", "vid_rec", "vid_gimbal_actions"};
const char* const kTextKeys[] = {
    "mission_type", "camera", "drone", "grid_pattern", "image_orientation", "heading_mode",
    "side_sides", "orbit_direction", "facade_side", "photo_format", "wb", "focus_mode",
    "scene_light", "zones", "capture_mode", "finish_action", "rc_lost_action", "terrain_dataset",
    "autofix", "entry", "vpts", "vpois", "vid_cam", "vid_res", "vid_codec", "obj_capture", "cap_ack",
    "head_ack", "area_circle", "path_order", "path_rev"};

TEST_F(Connections, MetaReplyShape) {
  const auto first = curl({server_->address() + "/api/meta"});
  const auto second = curl({server_->address() + "/api/meta?x=1", "-H", "Origin: null"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, second.out);
  const auto shape_text = qvtest::run_oracle("meta_shape.py", {}, first.out);
  ASSERT_EQ(shape_text.exit_code, 0) << shape_text.err;
  const auto shape = parse_json(shape_text.out);
  ASSERT_TRUE(shape) << shape_text.out;

  const auto texts = [](const JsonValue* list) {
    std::vector<std::string> out;
    if (list)
      for (const auto& item : list->items) out.push_back(item.text);
    return out;
  };
  EXPECT_EQ(texts(shape->find("top")), (std::vector<std::string>{"defaults", "cameras", "rc", "drones",
                                                                  "drone_order", "version", "brand", "tiles"}));
  const JsonValue* defaults = shape->find("defaults");
  ASSERT_NE(defaults, nullptr);
  ASSERT_EQ(defaults->items.size(), 117u);
  std::size_t at = 0;
  const auto expect_run = [&](std::span<const char* const> keys, std::vector<std::string> kinds) {
    for (const char* key : keys) {
      const auto& entry = defaults->items[at++];
      EXPECT_EQ(entry.items[0].text, key);
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), entry.items[1].text), kinds.end())
          << key << " is " << entry.items[1].text;
    }
  };
  expect_run(kDecimalKeys, {"number", "int"});
  expect_run(kWholeKeys, {"int"});
  expect_run(kFlagKeys, {"bool"});
  expect_run(kTextKeys, {"str"});

  const std::vector<std::string> camera_keys = {
      "name", "desc", "sensor_w", "sensor_h", "focal", "img_w", "img_h", "zoom", "f_min", "f_max",
      "f_fixed", "iso_min", "iso_max", "mb_jpg", "mb_raw", "min_int_jpg", "min_int_raw", "vid_max",
      "base_iso", "min_focus"};
  const std::vector<std::string> camera_ids = {"hasselblad", "tele70",   "tele166",  "m4p_h100", "m4p_h25",
                                               "m4p_t70",    "m4p_t168", "mini5_50", "mini5_12", "mini4_48",
                                               "mini4_12",   "lito_48",  "lito_12"};
  const JsonValue* cameras = shape->find("cameras");
  ASSERT_NE(cameras, nullptr);
  ASSERT_EQ(cameras->entries.size(), camera_ids.size());
  for (std::size_t i = 0; i < camera_ids.size(); ++i) {
    EXPECT_EQ(cameras->entries[i].first, camera_ids[i]);
    EXPECT_EQ(texts(&cameras->entries[i].second), camera_keys) << camera_ids[i];
    EXPECT_EQ(to_json_compact(*shape->find("camera_values")->find(camera_ids[i])),
              R"({"iso_min":100,"iso_max":6400,"base_iso":100})");
  }
  const std::vector<std::string> drone_keys = {"name",      "cams",      "wp_speed", "air_max", "sport",
                                               "wind",      "rated_min", "battery",  "pitch_min",
                                               "pitch_max", "waypoints", "enum",     "sub",     "weight",
                                               "note"};
  const std::vector<std::string> drone_ids = {"m3p", "m4p", "mini5p", "mini4p", "litox1"};
  const JsonValue* drones = shape->find("drones");
  ASSERT_NE(drones, nullptr);
  ASSERT_EQ(drones->entries.size(), drone_ids.size());
  for (std::size_t i = 0; i < drone_ids.size(); ++i) {
    EXPECT_EQ(drones->entries[i].first, drone_ids[i]);
    EXPECT_EQ(texts(&drones->entries[i].second), drone_keys) << drone_ids[i];
    EXPECT_EQ(to_json_compact(*shape->find("drone_values")->find(drone_ids[i])),
              R"({"pitch_min":-90,"waypoints":true,"enum":68,"sub":0})");
  }
  EXPECT_EQ(texts(shape->find("drone_order")), drone_ids);
  EXPECT_EQ(to_json_compact(*shape->find("rc")), "false");
  EXPECT_EQ(shape->find("version")->text, "1.3.1");
  EXPECT_EQ(shape->find("brand_length")->number, 52);
  const std::string tiles = shape->find("tiles")->text;
  EXPECT_EQ(tiles.size(), 93u);
  EXPECT_TRUE(tiles.starts_with("https://") && tiles.ends_with("tile/{z}/{y}/{x}")) << tiles;
  // The tile host is one the page's security policy lets images come from.
  const std::string host = tiles.substr(0, tiles.find('/', 8));
  EXPECT_NE(std::string(kContentSecurityPolicy).find(" " + host + " "), std::string::npos);
  // JSON texts stay texts.
  for (const char* key : {"\"zones\":\"[]\"", "\"vpts\":\"[]\"", "\"vpois\":\"[]\""})
    EXPECT_NE(first.out.find(key), std::string::npos) << key;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--port", "0", "--no-browser"});
    ASSERT_TRUE(server_->started().running) << server_->started().err;
  }
  std::string get() { return curl({server_->address() + "/api/settings"}).out; }
  std::string post_file(const std::string& body) {
    const std::string file = qvtest::temp_dir() + "/body.json";
    qvtest::write_file(file, body);
    return curl({"--data-binary", "@" + file, "-H", "Origin: " + server_->address(),
                 server_->address() + "/api/settings"})
        .out;
  }
  std::string stored() { return qvtest::read_file(server_->app_folder() + "/settings.json"); }
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Settings, RoundTripKeepsKeyOrder) {
  EXPECT_EQ(get(), R"({"cfg":null})");
  EXPECT_EQ(post_file(R"({"cfg":{"zeta":2.0,"alpha":[1,"x",{"b":null}],"mid":"\u00e9"}})"),
            R"({"ok":true})");
  EXPECT_EQ(get(), "{\"cfg\":{\"zeta\":2,\"alpha\":[1,\"x\",{\"b\":null}],\"mid\":\"\xC3\xA9\"}}");
  EXPECT_EQ(stored(), "{\"zeta\":2,\"alpha\":[1,\"x\",{\"b\":null}],\"mid\":\"\xC3\xA9\"}");
  EXPECT_FALSE(std::filesystem::exists(server_->app_folder() + "/settings.json.tmp"));
  for (const char* body : {R"({"other":1})", "not json", "[1,2]", ""}) {
    EXPECT_EQ(post_file(body), R"({"ok":true})") << body;
    EXPECT_EQ(get(), R"({"cfg":null})") << body;
  }
}

TEST_F(Settings, SizeLimitIsOneHundredThousandBytes) {
  // The compact text of "cfg" is the string with its two quotes.
  const std::string fits = "{\"cfg\":\"" + std::string(99'998, 'a') + "\"}";
  EXPECT_EQ(post_file(fits), R"({"ok":true})");
  EXPECT_EQ(stored().size(), 100'000u);
  const std::string too_big = "{\"cfg\":\"" + std::string(99'999, 'b') + "\"}";
  EXPECT_EQ(post_file(too_big), R"({"error":"Settings too large."})");
  EXPECT_EQ(stored(), "\"" + std::string(99'998, 'a') + "\"");
}

TEST_F(Settings, DamagedFileReadsAsNullAndFailedWriteIsReported) {
  for (const char* damaged : {"", "{", "\"caf\xE9\"", "1 2"}) {
    qvtest::write_file(server_->app_folder() + "/settings.json", damaged);
    EXPECT_EQ(get(), R"({"cfg":null})") << damaged;
  }
  qvtest::write_file(server_->app_folder() + "/settings.json", "{\"kept\":true}");
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directory(server_->app_folder() + "/settings.json.tmp");
  const std::string answer = post_file(R"({"cfg":{"new":1}})");
  EXPECT_TRUE(answer.starts_with(R"({"error":"Could not save the settings to )")) << answer;
  EXPECT_TRUE(answer.ends_with(R"(); check that this folder exists and can be written."})")) << answer;
  EXPECT_EQ(get(), R"({"cfg":{"kept":true}})");
}

}  // namespace
