#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "support/fake_device.h"
#include "support/server_process.h"
#include "support/support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace qvtest;
namespace fs = std::filesystem;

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
  EXPECT_EQ(server.started().out, banner_for(server));
}

TEST(CommandLine, HelpPrintsTheUsageAndUnknownOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the usage goes to standard output, a refusal here
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--no-browser", "--port", "0", "--help"}, 0, ""},
      {{"--bogus", "--help"}, 0, ""},
      {{"--bogus"}, 2, "Unknown option --bogus - see quorvane --help.\n"},
      {{"--no-browser", "-x", "--later"}, 2, "Unknown option -x - see quorvane --help.\n"},
      {{"--port=8050"}, 2, "Unknown option --port=8050 - see quorvane --help.\n"},
      {{"--HELP"}, 2, "Unknown option --HELP - see quorvane --help.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {qvtest::program_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A server started by mistake would never end: the run is bounded.
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", "60"});
    const auto r = qvtest::run_command(argv);
    const std::string shown = c.args.back();
    EXPECT_EQ(r.exit_code, c.exit_code) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    if (c.exit_code != 0) {
      EXPECT_EQ(r.out, "") << shown;
      continue;
    }
    // The usage names every mode, option and variable a user can give.
    for (const char* word : {"Usage: quorvane", "quorvane plan <request.json>", "quorvane export <request.json> [<out>]",
                             "--port N", "--no-browser", "--version", "--help", "QV_ELEVATION_URL", "QV_GEOCODER_URL",
                             "QV_OPENMETEO_URL", "QV_OVERPASS_URL"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.out.find("is running at"), std::string::npos) << "no server started";
  }
}

TEST(CommandLine, PortZeroServesOnTheChosenPort) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.started().out, banner_for(server));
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
  EXPECT_EQ(server.started().out, banner_for(server));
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

// A fake xdg-open records its arguments, so the browser start can be seen; its
// PATH holds it and the few programs it runs, never an installed browser.
// For every argument that names a file it also keeps the file's mode and a
// copy, as the browser would read it.
std::string fake_browser(const std::string& folder, const std::string& log, int exit_code) {
  const std::string script = folder + "/xdg-open";
  // It also notes every socket it inherited: the server's must not reach it.
  qvtest::write_file(script, "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | grep socket >> '" +
                                 log + ".sockets'\nfor a in \"$@\"; do if [ -f \"$a\" ]; then stat -c %a \"$a\" >> '" +
                                 log + ".mode'; cat \"$a\" >> '" + log + ".file'; fi; done\necho \"$@\" >> '" + log +
                                 "'\necho noise\necho noise >&2\nexit " +
                                 decimal(static_cast<unsigned>(exit_code)) + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  static constexpr const char* kBrowserTools[] = {"sh", "readlink", "grep", "stat", "cat"};
  return "PATH=" + folder + ":" + tools_folder(folder, kBrowserTools);
}

// Whether the text holds 64 hex digits in a row, as a token would be.
bool holds_token_like_run(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= 64) return true;
  }
  return false;
}

// The address a page's <meta http-equiv="refresh" content="0;url=..."> sends the browser to.
std::string refresh_target(const std::string& page) {
  const std::regex refresh(R"re(<meta http-equiv="refresh" content="0;url=([^"]+)">)re", std::regex::icase);
  std::smatch match;
  return std::regex_search(page, match, refresh) ? match[1].str() : std::string();
}

// For what only /proc tells (a child reaped, a socket closed), no event
// wakes a waiter, so the condition is asked again every few milliseconds; the
// limit only ends a test that failed.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The sockets a process holds open.
int socket_count(pid_t pid) {
  int count = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error).string().starts_with("socket:")) ++count;
  }
  return count;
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
    ASSERT_TRUE(wait_for_change(folder, [&] { return !qvtest::read_file(log).empty(); })) << "no browser";
    EXPECT_EQ(qvtest::read_file(log + ".sockets"), "") << "inherited sockets";
    EXPECT_EQ(server.started().out, banner_for(server));  // its output is discarded
    EXPECT_TRUE(poll_until([&] { return !has_zombie_child(server.pid()); })) << "the browser command is reaped";

    // The browser's command line, readable by every local user, carries no token:
    // it names a file of the user's own that sends the browser on to the link.
    const std::string arguments = qvtest::read_file(log);
    EXPECT_FALSE(holds_token_like_run(arguments)) << arguments;
    EXPECT_EQ(arguments.find(server.token()), std::string::npos);
    EXPECT_EQ(arguments, server.app_folder() + "/open.html\n");
    EXPECT_EQ(qvtest::read_file(log + ".mode"), "600\n");
    EXPECT_EQ(fs::status(server.app_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string link = refresh_target(qvtest::read_file(log + ".file"));
    EXPECT_EQ(link, server.page_address() + "/#token=" + server.token());
    // Followed, it reaches the page, and its fragment is the key to the API.
    // The name is taken to the loopback address as browsers take every ".localhost" one.
    const std::string fragment = "/#token=";
    ASSERT_NE(link.find(fragment), std::string::npos) << link;
    const std::string base = link.substr(0, link.find(fragment));
    const std::string token = link.substr(link.find(fragment) + fragment.size());
    const std::string loopback = server.page_host() + ":" + decimal(server.port()) + ":127.0.0.1";
    EXPECT_NE(curl({"--resolve", loopback, base + "/"}).out.find("<!doctype html>"), std::string::npos);
    EXPECT_EQ(curl({"--resolve", loopback, "-H", "Authorization: Bearer " + token, base + "/api/settings"}).out,
              R"({"cfg":null})");
    EXPECT_EQ(curl({"--resolve", loopback, base + "/healthz"}).out, "{\"ok\":true}");
  }
  std::filesystem::remove(log);
  ServerProcess quiet({"--port", "0", "--no-browser"}, {fake_browser(folder, log, 0)});
  ASSERT_TRUE(quiet.started().running);
  EXPECT_EQ(curl({quiet.address() + "/healthz"}).out, "{\"ok\":true}");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(quiet.app_folder() + "/open.html"));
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
  const std::string host = "Host: localhost:" + p() + "\r\n" + auth_line(port_);
  const std::string page = server_->page_host();
  ASSERT_EQ(page.size(), 38u) << server_->started().out;
  const std::string page_host = "Host: " + page + ":" + p() + "\r\n" + auth_line(port_);
  // The same form, one letter or digit apart, as an earlier start's name.
  std::string other_page = page;
  other_page[2] = other_page[2] == 'a' ? 'b' : 'a';
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string needs_length = "Bad request: the body needs a plain Content-Length.";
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
      // This start's page name, with its port only; every other name stays refused.
      {"page name", "GET /healthz HTTP/1.1\r\nHost: " + page + ":" + p() + "\r\n\r\n", "HTTP/1.1 200 OK",
       R"({"ok":true})"},
      {"page name upper case", "GET /healthz HTTP/1.1\r\nHost: " + upper(page) + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"page name without port", "GET /healthz HTTP/1.1\r\nHost: " + page + "\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "Forbidden host"},
      {"page name, other port", "GET /healthz HTTP/1.1\r\nHost: " + page + ":" + decimal(port_ + 1u) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      // An earlier start's page name: still refused, saying why, for the tab left open.
      {"another page name", "GET / HTTP/1.1\r\nHost: " + other_page + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Quorvane was restarted - open the link it printed when it started."},
      {"a page-like name one letter short", "GET / HTTP/1.1\r\nHost: " + std::string(other_page).erase(3, 1) + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"name below the page name", "GET /healthz HTTP/1.1\r\nHost: a." + page + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"page name under a domain", "GET /healthz HTTP/1.1\r\nHost: " + page + ".evil.com:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"page name with a final dot", "GET /healthz HTTP/1.1\r\nHost: " + page + ".:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"localhost under a domain", "GET /healthz HTTP/1.1\r\nHost: localhost.evil.com:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"any localhost name", "GET /healthz HTTP/1.1\r\nHost: evil.localhost:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"page origin", "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: http://" + page + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 200 OK", notice},
      {"page's own fetch", "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: http://" + page + ":" + p() +
                               "\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       "HTTP/1.1 200 OK", notice},
      {"page origin, other port",
       "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: http://" + page + ":" + decimal(port_ + 1u) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"page origin without port", "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: http://" + page + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"page origin with https",
       "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: https://" + page + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"another page origin",
       "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: http://" + other_page + ":" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"any localhost origin", "POST /api/nothing HTTP/1.1\r\n" + page_host + "Origin: http://evil.localhost:" + p() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
      {"another localhost site's fetch", "POST /api/nothing HTTP/1.1\r\n" + page_host + "Sec-Fetch-Site: same-site\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Cross-origin request refused"},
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
       "HTTP/1.1 400 Bad Request", needs_length},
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

// A service worker that another program registered on one of these addresses
// while the planner was stopped: the browser's check of its script, whatever
// the script's path, gets one that takes the registration away, with no token
// asked and nothing kept in a cache. Without the header every path answers as
// before; a foreign name is refused first. An earlier start's page name is
// refused too, all but the check of a worker left there (the tab the browser
// restored, a bookmark), which gets the same script, so that the tab hears why.
TEST_F(Connections, WorkerScriptChecksGetAWorkerThatRemovesItself) {
  const std::string page = server_->page_host() + ":" + p();
  std::string earlier_name = server_->page_host();
  earlier_name[2] = earlier_name[2] == 'a' ? 'b' : 'a';
  const std::string earlier = earlier_name + ":" + p();
  const std::string ask = "\r\nService-Worker: script\r\n\r\n";
  std::string script;
  for (const std::string& name : {"127.0.0.1:" + p(), "localhost:" + p(), std::string("127.0.0.1"), page, earlier}) {
    for (const char* path : {"/sw.js", "/", "/api/settings", "/static/app.js", "/a/b/worker.js?v=2"}) {
      const Wire wire = split_reply(round_trip(port_, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + name + ask));
      const std::string where = name + " " + std::string(path);
      EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK") << where;
      const auto& head = wire.head_lines;
      for (const char* line : {"Content-Type: text/javascript", "Cache-Control: no-store", "Service-Worker-Allowed: /"})
        EXPECT_NE(std::find(head.begin(), head.end(), line), head.end()) << where << " " << line;
      if (script.empty()) script = wire.body;
      EXPECT_EQ(wire.body, script) << where;
    }
  }
  for (const char* part : {"skipWaiting", "registration.unregister()", "navigate("})
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  // The header's name and value in any case, and a POST as well.
  for (const std::string& request :
       {"GET /sw.js HTTP/1.1\r\nHost: " + page + "\r\nservice-worker:  SCRIPT \r\n\r\n",
        "POST /api/store/save HTTP/1.1\r\nHost: " + page + "\r\nOrigin: null\r\nContent-Length: 2" + ask + "{}",
        "GET /sw.js HTTP/1.1\r\nHost: Q-" + earlier.substr(2) + "\r\nservice-worker: Script\r\n\r\n",
        "POST /api/work HTTP/1.1\r\nHost: " + earlier + "\r\nOrigin: http://" + earlier + "\r\nContent-Length: 2" + ask +
            "{}"})
    EXPECT_EQ(split_reply(round_trip(port_, request)).body, script) << request;

  struct Ordinary {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string refused = R"({"error":"Open Quorvane from the link it printed when it started."})";
  const std::string restarted = "Quorvane was restarted - open the link it printed when it started.";
  const Ordinary ordinary[] = {
      {"GET /sw.js HTTP/1.1\r\nHost: " + page + "\r\n\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /api/settings HTTP/1.1\r\nHost: " + page + "\r\n\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"GET /sw.js HTTP/1.1\r\nHost: " + page + "\r\nService-Worker: module\r\n\r\n", "HTTP/1.1 404 Not Found",
       "Not found"},
      {"GET /sw.js HTTP/1.1\r\nHost: evil.localhost:" + p() + ask, "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1" + ask, "HTTP/1.1 403 Forbidden", "Forbidden host"},
      // The earlier name's page and every other request of it stay refused, saying why.
      {"GET / HTTP/1.1\r\nHost: " + earlier + "\r\n\r\n", "HTTP/1.1 403 Forbidden", restarted},
      {"GET /sw.js HTTP/1.1\r\nHost: " + earlier + "\r\n\r\n", "HTTP/1.1 403 Forbidden", restarted},
      {"GET /sw.js HTTP/1.1\r\nHost: " + earlier + "\r\nService-Worker: module\r\n\r\n", "HTTP/1.1 403 Forbidden",
       restarted},
      {"GET /api/settings HTTP/1.1\r\nHost: " + earlier + "\r\n" + auth_line(port_) + "\r\n",
       "HTTP/1.1 403 Forbidden", restarted},
      // Names not of that form, or not on this port, get no script.
      {"GET /sw.js HTTP/1.1\r\nHost: " + earlier_name + ":" + decimal(port_ + 1u) + ask, "HTTP/1.1 403 Forbidden",
       "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: " + earlier_name + ask, "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: " + std::string(earlier_name).erase(3, 1) + ":" + p() + ask,
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: " + std::string(earlier_name).insert(3, "a") + ":" + p() + ask,
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: " + std::string(earlier_name).replace(3, 1, "-") + ":" + p() + ask,
       "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: a." + earlier + ask, "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: " + earlier_name + ".evil.com:" + p() + ask, "HTTP/1.1 403 Forbidden",
       "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: " + earlier_name + ".:" + p() + ask, "HTTP/1.1 403 Forbidden",
       "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: x" + earlier.substr(1) + ask, "HTTP/1.1 403 Forbidden", "Forbidden host"},
      {"GET /sw.js HTTP/1.1\r\nHost: example.com:" + p() + ask, "HTTP/1.1 403 Forbidden", "Forbidden host"},
  };
  for (const auto& c : ordinary) {
    const Wire wire = split_reply(round_trip(port_, c.request));
    EXPECT_EQ(wire.status_line, c.status_line) << c.request;
    EXPECT_EQ(wire.body, c.body) << c.request;
  }
}

// The settings route shows which body the server read.
std::string post_settings(std::uint16_t port, const std::string& head_extra, const std::string& body) {
  const std::string head = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port) + "\r\n" + auth_line(port);
  const Wire posted = split_reply(round_trip(port, head + head_extra + "\r\n" + body));
  return posted.status_line + " " + posted.body;
}

TEST_F(Connections, BodyFollowsAPlainContentLength) {
  const std::string settings = server_->app_folder() + "/settings.json";
  const std::string ok = "HTTP/1.1 200 OK {\"ok\":true}";
  struct Case {
    const char* head;
    const char* body;
    const char* stored;
  };
  const Case read[] = {
      {"Content-Length: 9\r\n", R"({"cfg":1})", "1"},
      {"content-length: 9\r\n", R"({"cfg":3}garbage)", "3"},
      {"Content-Length: 9\r\nContent-Length: 9\r\n", R"({"cfg":8})", "8"},
      {"Content-Length: 12\r\n", R"({"cfg":null})", "null"},
  };
  for (const auto& c : read) {
    EXPECT_EQ(post_settings(port_, c.head, c.body), ok) << c.head;
    EXPECT_EQ(qvtest::read_file(settings), c.stored) << c.head;
  }
  // Bodies the server cannot frame, and a body without "cfg", change nothing.
  EXPECT_EQ(post_settings(port_, "Content-Length: 17\r\n", R"({"cfg":{"k":"v"}})"), ok);
  const std::string before = qvtest::read_file(settings);
  const std::string refused = "HTTP/1.1 400 Bad Request Bad request: the body needs a plain Content-Length.";
  const Case unread[] = {
      {"Content-Length: +9\r\n", R"({"cfg":2})", ""},
      {"Content-Length: abc\r\n", R"({"cfg":4})", ""},
      {"Content-Length: -5\r\n", R"({"cfg":5})", ""},
      {"Content-Length: 0x10\r\n", R"({"cfg":5})", ""},
      {"Content-Length: 9 \r\nContent-Length: 3\r\n", R"({"cfg":6})", ""},
      {"Content-Length:\r\n", R"({"cfg":6})", ""},
      {"Transfer-Encoding: chunked\r\n", "9\r\n{\"cfg\":7}\r\n0\r\n\r\n", ""},
      {"Transfer-Encoding: chunked\r\nContent-Length: 9\r\n", R"({"cfg":7})", ""},
  };
  for (const auto& c : unread) {
    EXPECT_EQ(post_settings(port_, c.head, c.body), refused) << c.head;
    EXPECT_EQ(qvtest::read_file(settings), before) << c.head;
  }
  const std::string missing = R"(HTTP/1.1 200 OK {"error":"Nothing was changed - send the settings under the key \"cfg\"."})";
  // Without a length there is no body, and nothing that reads as JSON.
  EXPECT_EQ(post_settings(port_, "", R"({"cfg":9})"),
            R"(HTTP/1.1 400 Bad Request {"error":"That request could not be read - reload the page and try again."})");
  EXPECT_EQ(post_settings(port_, "Content-Length: 9\r\n", R"({"cgf":9})"), missing);
  EXPECT_EQ(qvtest::read_file(settings), before);
}

TEST_F(Connections, LargeBodyIsRefusedByItsRouteWithoutBeingRead) {
  // 64 MiB: far above the settings route's 1 MiB, so it is counted, not kept.
  std::string body = "{\"cfg\":\"";
  body.resize(67'108'864 - 2, 'x');
  body += "\"}";
  const std::string request = "POST /api/settings HTTP/1.1\r\nHost: localhost:" + p() + "\r\n" + auth_line(port_) +
                              "Content-Length: 67108864\r\n\r\n" + body;
  const Wire wire = split_reply(round_trip(port_, request, false, 60'000));
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.body, R"({"error":"Settings too large."})");
}

TEST_F(Connections, ClientHangingUpMidReplyLeavesServerAlive) {
  const int sockets_before = socket_count(server_->pid());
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
  // Each hung-up connection is closed once a send to it has failed.
  EXPECT_TRUE(poll_until([&] { return socket_count(server_->pid()) <= sockets_before; }));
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
  // The reply is under way, its tail still unsent, while the extra bytes lie unread.
  pollfd started{fd, POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, 60'000), 1);
  const Wire wire = split_reply(read_to_end(fd));
  close(fd);
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.body.size(), qvtest::read_file(qvtest::node_modules_path("three/build/three.min.js")).size());
}

// ---------------------------------------------------------------------------
// The connection loop in process, with its own handler and short deadlines

class InProcess {
 public:
  explicit InProcess(RequestHandler handler, ConnectionLimits limits = {}, unsigned workers = 2) {
    auto listener = listen_on_free_port(0);
    EXPECT_TRUE(listener);
    socket_ = listener.value().socket;  // without a socket the test ends here
    port_ = listener->port;
    loop_ = std::make_unique<ConnectionLoop>(socket_, ServerOptions{port_, kToken, limits, workers, {}}, std::move(handler));
    thread_ = std::thread([this] { loop_->run(); });
  }
  ~InProcess() {
    loop_->stop();
    thread_.join();
    loop_.reset();
    close(socket_);
  }
  std::uint16_t port() const { return port_; }
  // Connections waiting in the listen queue, not yet taken in by the server.
  unsigned waiting_to_be_taken() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_unacked : ~0u;
  }
  static inline const std::string kToken = std::string(64, 'a');
  std::string host() const { return "Host: 127.0.0.1:" + decimal(port_) + "\r\n"; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<ConnectionLoop> loop_;
  std::thread thread_;
};

// 65 places, and 16 more for requests that arrive whole while no place can
// be freed; beyond those, connections wait in the listen queue.
TEST(ConnectionLoop, ServesSixtyFiveAndSixteenSpareAtATimeAndQueuesTheRest) {
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<int> entered{0};
  std::mutex count_lock;
  std::condition_variable counted;
  InProcess server([&](const HttpRequest&) {
    {
      std::lock_guard hold(count_lock);
      ++entered;
    }
    counted.notify_all();
    std::lock_guard pass(gate);
    return text_response(200, "done");
  }, {}, 90);
  const std::string request = "POST /x HTTP/1.1\r\n" + server.host() + "\r\n";
  std::vector<int> held;
  for (int i = 0; i < 82; ++i) {
    held.push_back(connect_to(server.port()));
    ASSERT_GE(held.back(), 0);
    send_bytes(held.back(), request);
  }
  {
    std::unique_lock wait(count_lock);
    counted.wait_for(wait, 60s, [&] { return entered.load() >= 81; });
  }
  std::this_thread::sleep_for(300ms);
  // 81 are being served; the 82nd waits in the queue, neither answered nor closed.
  EXPECT_EQ(entered.load(), 81);
  pollfd p{held.back(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  closed.unlock();
  for (int fd : held) {
    EXPECT_EQ(split_reply(read_to_end(fd)).body, "done");
    close(fd);
  }
  EXPECT_EQ(entered.load(), 82);
}

TEST(ConnectionLoop, IdleConnectionsGiveTheirPlaceToACompleteRequest) {
  InProcess server([](const HttpRequest&) { return text_response(200, "ok"); });
  std::vector<int> idle;
  for (int i = 0; i < 65; ++i) {
    idle.push_back(connect_to(server.port()));
    ASSERT_GE(idle.back(), 0);
  }
  // The listen queue hands the idle connections over first, so they hold
  // every place when the request comes; it is answered at once, not after
  // the idle ones' head deadline of 10 s.
  const auto start = std::chrono::steady_clock::now();
  const Wire wire = split_reply(round_trip(server.port(), "GET /x HTTP/1.1\r\n" + server.host() + "\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(wire.body, "ok");
  // A connection just accepted keeps its place: its request may be on the way.
  pollfd young{idle.front(), POLLIN, 0};
  EXPECT_EQ(poll(&young, 1, 0), 0) << "a connection was closed a moment after it was accepted";
  // Once its head has been incomplete for a while, the oldest gives its place
  // to a new request: well before its head deadline of 10 s, which would
  // close it anyway. It sent nothing, so it is closed without a word.
  pollfd oldest{idle.front(), POLLIN, 0};
  while (poll(&oldest, 1, 50) == 0 && std::chrono::steady_clock::now() - start < 8s)
    EXPECT_EQ(split_reply(round_trip(server.port(), "GET /y HTTP/1.1\r\n" + server.host() + "\r\n")).body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "closed at its deadline, not to make room";
  EXPECT_EQ(read_to_end(idle.front(), 10'000), "");
  for (int fd : idle) close(fd);
}

TEST(ConnectionLoop, ClientsWhoseRequestFollowsTheirConnectionAreQueuedNotDropped) {
  // The graces of spares and late heads are the clock's business, tested
  // elsewhere; here they are long, so a busy machine sending the 200
  // requests slowly tests the queue, not its own speed.
  ConnectionLimits limits;
  limits.spare_grace_ms = 60'000;
  limits.incomplete_head_ms = 60'000;
  InProcess server([](const HttpRequest&) { return text_response(200, "ok"); }, limits);
  // More clients than places and spares connect first and send their whole
  // request a moment later, as a load generator's do.
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(connect_to(server.port()));
    ASSERT_GE(clients.back(), 0);
  }
  // The server takes in all it can before any head arrives: 65 places and 16 spares.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       server.waiting_to_be_taken() > 200 - 81 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_LE(server.waiting_to_be_taken(), 200u - 81u) << "the server never took in the first clients";
  const std::string request = "GET /z HTTP/1.1\r\n" + server.host() + "\r\n";
  for (int fd : clients) ASSERT_TRUE(send_bytes(fd, request));
  int answered = 0;
  for (int fd : clients) {
    const Wire reply = split_reply(read_to_end(fd, 20'000));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    answered += reply.body == "ok" ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(answered, 200);
}

TEST(ConnectionLoop, DeadlinesCoverTheWholeHeadAndBody) {
  ConnectionLimits limits;
  limits.head_ms = 600;
  limits.body_min_ms = 600;
  limits.body_bytes_per_s = 1000;
  InProcess server([](const HttpRequest& r) { return text_response(200, r.body); }, limits);
  const std::string too_slow =
      "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 29\r\nConnection: close\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n\r\n"
      "Bad request: request too slow";
  // A head sent a byte at a time, each within any per-read time-out, still ends at the head deadline.
  {
    const int fd = connect_to(server.port());
    const auto start = std::chrono::steady_clock::now();
    const std::string head = "GET /x HTTP/1.1\r\n" + server.host() + "X-Pad: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
    std::size_t sent = 0;
    while (sent < head.size() && send_bytes(fd, head.substr(sent, 1))) {
      ++sent;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) break;
    }
    EXPECT_LT(sent, head.size());
    EXPECT_EQ(read_to_end(fd, 10'000), too_slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // a byte each 100 ms would take 6 s
    close(fd);
  }
  // A body that stalls is closed once it falls behind the allowed rate.
  {
    const int fd = connect_to(server.port());
    send_bytes(fd, "POST /x HTTP/1.1\r\n" + server.host() + "Content-Length: 5000\r\n\r\n" + std::string(600, 'b'));
    EXPECT_EQ(read_to_end(fd, 10'000), too_slow);
    close(fd);
  }
  // A body that keeps up is read, however long it takes in all.
  {
    const int fd = connect_to(server.port());
    send_bytes(fd, "POST /x HTTP/1.1\r\n" + server.host() + "Content-Length: 1200\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
      send_bytes(fd, std::string(300, 'c'));
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(split_reply(read_to_end(fd)).body, std::string(1200, 'c'));
    close(fd);
  }
}

// A browser opens connections ahead and keeps them silent. One that sends
// nothing is closed without a byte at its time, so no reply stands in it for a
// request sent later; a request's time runs from its first byte.
TEST(ConnectionLoop, ASilentConnectionIsClosedWithoutAReply) {
  InProcess server([](const HttpRequest&) { return text_response(200, "ok"); });
  const int silent = connect_to(server.port());
  const int late = connect_to(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(late, 0);
  const std::string request = "GET /x HTTP/1.1\r\n" + server.host() + "\r\n";
  // The second one's request begins well into its connection's first ten seconds.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(send_bytes(late, request.substr(0, 1)));
  // The silent one is closed at its time, ten seconds after it opened, with no byte.
  pollfd closed{silent, POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 30'000), 1) << "the silent connection was never closed";
  EXPECT_EQ(read_to_end(silent, 10'000), "");
  // A request sent on it now is not answered with the slow-request reply.
  send_bytes(silent, request);
  EXPECT_EQ(read_to_end(silent, 10'000), "");
  close(silent);
  // The other's request, over ten seconds after its connection opened, is answered.
  ASSERT_TRUE(send_bytes(late, request.substr(1)));
  const Wire answered = split_reply(read_to_end(late, 10'000));
  EXPECT_EQ(answered.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answered.body, "ok");
  close(late);
}

TEST(ConnectionLoop, FailureInAHandlerBecomesTheInternalError) {
  InProcess server([](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom\x1b[2J"); });
  testing::internal::CaptureStderr();
  const Wire wire = split_reply(round_trip(server.port(), "GET /x%1B HTTP/1.1\r\n" + server.host() + "\r\n"));
  // The failure is reported on the console, control bytes blanked.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Request GET /x? failed: boom?[2J\n");
  EXPECT_EQ(wire.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.body, R"({"error":"Internal error while planning - please check the inputs."})");
  EXPECT_EQ(wire.head_lines.size(), 6u);  // the router's headers are not there
}

TEST(ConnectionLoop, HandlerSeesTheParsedRequest) {
  std::mutex lock;
  HttpRequest seen;
  InProcess server([&](const HttpRequest& r) {
    std::lock_guard guard(lock);
    seen = r;
    return text_response(204, "");
  });
  const std::string reply = round_trip(
      server.port(), "PUT /a%20b?x=1&y HTTP/1.1\r\n" + server.host() + "Content-Length: 4\r\n\r\nbodyextra");
  EXPECT_EQ(split_reply(reply).status_line, "HTTP/1.1 204 No Content");
  std::lock_guard guard(lock);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/a b");
  EXPECT_EQ(seen.query, (QueryPairs{{"x", "1"}, {"y", ""}}));
  EXPECT_EQ(seen.body, "body");
  EXPECT_EQ(seen.headers.size(), 2u);
}

// Slow clients (a byte every two seconds) hold no place a complete request needs.
TEST(ConnectionLoop, HundredSlowClientsDoNotHoldUpOthers) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::uint16_t port = server.port();
  const std::string plan_body = qvtest::read_file(qvtest::source_path("tests/data/requests/pano.json"));
  const auto timed = [&](const std::function<Wire()>& call, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    Wire wire = call();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return wire;
  };
  std::chrono::milliseconds alone{}, took{};
  const Wire first = timed([&] { return post_request(port, "/api/plan", plan_body); }, alone);
  ASSERT_EQ(first.body.find("\"error\""), std::string::npos) << first.body.substr(0, 200);

  struct Slow {
    int fd;
    std::chrono::steady_clock::time_point opened;
    std::optional<std::chrono::steady_clock::time_point> closed;
  };
  std::vector<Slow> slow;
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port) + "\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    slow.push_back({fd, std::chrono::steady_clock::now(), std::nullopt});
  }
  const auto watch = [&] {
    for (auto& s : slow) {
      if (s.closed) continue;
      char buffer[512];
      const ssize_t got = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) s.closed = std::chrono::steady_clock::now();
    }
  };
  const auto test_start = std::chrono::steady_clock::now();
  std::size_t next_byte = 0;
  bool checked = false;
  while (std::chrono::steady_clock::now() - test_start < 14s) {
    for (auto& s : slow)
      if (!s.closed) send(s.fd, head.data() + next_byte % head.size(), 1, MSG_NOSIGNAL);
    ++next_byte;
    if (!checked && std::chrono::steady_clock::now() - test_start > 3s) {
      checked = true;
      const Wire health = timed([&] { return get_reply(port, "/healthz"); }, took);
      EXPECT_EQ(health.body, R"({"ok":true})");
      // Held up behind the slow clients, either would wait for their head deadline of 10 s.
      EXPECT_LT(took, 5s) << "healthz";
      const Wire plan = timed([&] { return post_request(port, "/api/plan", plan_body); }, took);
      EXPECT_EQ(plan.body, first.body);
      EXPECT_LT(took, alone + 5s) << "plan, which takes " << alone.count() << " ms alone";
    }
    for (int i = 0; i < 20; ++i) {
      watch();
      std::this_thread::sleep_for(100ms);
    }
  }
  watch();
  // Every slow connection was closed: to make room, or at its head deadline of 10 s.
  for (auto& s : slow) {
    ASSERT_TRUE(s.closed.has_value());
    EXPECT_LT(*s.closed - s.opened, 13s);
    close(s.fd);
  }
  EXPECT_TRUE(server.alive());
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
      // A body that does not read as JSON (here none) is refused as the store routes refuse it.
      {"POST", "/api/plan", 400, "application/json",
       R"({"error":"That request could not be read - reload the page and try again."})", false},
      {"POST", "/api/meta", 200, "application/json", notice, false},
      {"POST", "/api/rc/status", 200, "application/json", notice, false},
      {"GET", "/api/rc/slots", 200, "application/json", notice, false},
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

TEST(Router, BodyLimitsCountBytesBeforeAnyParsing) {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  const std::string mission = "That mission request is too large - simplify the outline or split the area into smaller parts.";
  const std::string small = "That request is too large - reload the page and try again.";
  struct Case {
    const char* path;
    std::uint64_t limit;
    std::string message;
  };
  const Case cases[] = {
      {"/api/settings", 1 * MiB, "Settings too large."},
      {"/api/store/save", 4 * MiB, "That project is too large to save."},
      {"/api/gaps", 16 * MiB, "That photo list is too large - check the photos in smaller groups."},
      {"/api/plan", 16 * MiB, mission},
      {"/api/export", 16 * MiB, mission},
      {"/api/osm/zones", 1 * MiB, mission},
      {"/api/import", 3'000'000 + 64 * KiB, "That file is too large."},
      {"/api/store/dir", 64 * KiB, small},
      {"/api/store/delete", 64 * KiB, small},
      {"/api/store/rename", 64 * KiB, small},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_body_limit("POST", c.path), c.limit) << c.path;
    // Declared but not kept, as the connection does for bodies above the limit.
    HttpRequest declared = request_for("POST", c.path);
    declared.content_length = c.limit + 1;
    EXPECT_EQ(route_request(declared).body, to_json_compact(JsonValue::object({{"error", json_string(c.message)}})))
        << c.path;
  }
  // A body that is there counts too; at the limit the route reads it.
  HttpRequest kept = request_for("POST", "/api/store/rename");
  kept.body.assign(64 * KiB + 1, ' ');
  EXPECT_EQ(route_request(kept).body, R"({"error":")" + small + "\"}");
  HttpRequest at_limit = request_for("POST", "/api/settings");
  at_limit.body = "{\"x\":\"" + std::string(1 * MiB - 8, 'a') + "\"}";
  EXPECT_EQ(route_request(at_limit).body,
            R"({"error":"Nothing was changed - send the settings under the key \"cfg\"."})");
  EXPECT_EQ(route_body_limit("GET", "/healthz"), 64 * KiB);
  EXPECT_EQ(route_body_limit("POST", "/api/unknown"), 64 * KiB);
}

// ---------------------------------------------------------------------------
// Access token

std::string raw_reply(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::string& extra_head = {}) {
  return round_trip(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port) + "\r\n" +
                              (method == "POST" ? "Content-Length: 2\r\n" : "") + extra_head + "\r\n" +
                              (method == "POST" ? "{}" : ""));
}

TEST(AccessToken, ApiRoutesNeedTheBearerHeaderAndRefuseOtherSites) {
  // Outside services point at a closed loopback port: nothing leaves the machine.
  ServerProcess server({"--port", "0", "--no-browser"},
                       {"QV_GEOCODER_URL=http://127.0.0.1:9/g", "QV_OPENMETEO_URL=http://127.0.0.1:9/w",
                        "QV_OVERPASS_URL=http://127.0.0.1:9/o", "QV_ELEVATION_URL=http://127.0.0.1:9/e"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::uint16_t port = server.port();
  const std::string token = server.token();
  ASSERT_EQ(token.size(), 64u) << server.started().out;
  const std::string refused = R"({"error":"Open Quorvane from the link it printed when it started."})";
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/meta"},         {"GET", "/api/settings"},       {"GET", "/api/store/info"},
      {"GET", "/api/store/list"},   {"GET", "/api/store/load"},     {"GET", "/api/presets"},
      {"GET", "/api/geocode"}, {"GET", "/api/weather"},        {"GET", "/api/rc/status"},
      {"GET", "/api/unknown"},      {"POST", "/api/plan"},          {"POST", "/api/export"},
      {"POST", "/api/import"},      {"POST", "/api/gaps"},          {"POST", "/api/osm/zones"},
      {"POST", "/api/settings"},    {"POST", "/api/store/dir"},     {"POST", "/api/store/save"},
      {"POST", "/api/store/delete"}, {"POST", "/api/store/rename"}, {"POST", "/api/rc/upload"},
  };
  const std::string wrong(64, 'f');
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  for (const auto& [method, path] : routes) {
    // A cookie, even with the right token, is no way in any more.
    for (const std::string& head : {std::string(), "Authorization: Bearer " + wrong + "\r\n",
                                    "Cookie: qv_token=" + token + "\r\n", "Authorization: Basic " + token + "\r\n",
                                    "Authorization: Bearer " + token.substr(1) + "\r\n"}) {
      const Wire wire = split_reply(raw_reply(port, method, path, head));
      EXPECT_EQ(wire.status_line, "HTTP/1.1 403 Forbidden") << method << " " << path << " " << head;
      EXPECT_EQ(wire.body, refused) << method << " " << path;
    }
    for (const std::string& head : {bearer, "authorization: bearer " + token + "\r\n",
                                    bearer + "Cookie: qv_token=" + wrong + "\r\n",
                                    bearer + "Sec-Fetch-Site: same-origin\r\n", bearer + "Sec-Fetch-Site: none\r\n"}) {
      const Wire wire = split_reply(raw_reply(port, method, path, head));
      EXPECT_NE(wire.status_line, "HTTP/1.1 403 Forbidden") << method << " " << path << " " << head;
      EXPECT_NE(wire.body, refused) << method << " " << path;
    }
    // Another site's page (another port through an image or a form) is refused
    // before anything else, token or not.
    for (const std::string& head : {bearer + "Sec-Fetch-Site: same-site\r\n", std::string("Sec-Fetch-Site: cross-site\r\n"),
                                    bearer + "sec-fetch-site: Cross-Site\r\n"}) {
      const Wire wire = split_reply(raw_reply(port, method, path, head));
      EXPECT_EQ(wire.status_line, "HTTP/1.1 403 Forbidden") << method << " " << path << " " << head;
      EXPECT_EQ(wire.body, "Cross-origin request refused") << method << " " << path;
    }
  }
  // Answers with the token are the routes' own.
  EXPECT_EQ(split_reply(raw_reply(port, "POST", "/api/plan", auth_line(port))).body,
            R"({"error":"Draw the survey area on the map."})");
  EXPECT_EQ(split_reply(raw_reply(port, "GET", "/api/settings", auth_line(port))).body, R"({"cfg":null})");
  // The health check, the version, the page and its files need none.
  for (const char* path : {"/healthz", "/api/version", "/", "/index.html", "/manifest.webmanifest",
                           "/static/vendor/leaflet.js"})
    EXPECT_EQ(split_reply(raw_reply(port, "GET", path)).status_line, "HTTP/1.1 200 OK") << path;

  // The old link form neither redirects nor sets a cookie: it is just the page.
  for (const std::string& query : {"/?token=" + token, "/?token=" + wrong}) {
    const Wire link = split_reply(raw_reply(port, "GET", query));
    EXPECT_EQ(link.status_line, "HTTP/1.1 200 OK") << query;
    for (const auto& line : link.head_lines) EXPECT_FALSE(line.starts_with("Set-Cookie")) << line;
  }
  // curl as another client: the header lets it in, a cookie does not.
  EXPECT_EQ(curl({"-H", bearer.substr(0, bearer.size() - 2), server.address() + "/api/settings"}).out, R"({"cfg":null})");
  EXPECT_EQ(curl({"-b", "qv_token=" + token, server.address() + "/api/settings"}).out, refused);
}

// The status curl gets for the store listing of the server with this token.
std::string store_list_status(const ServerProcess& server, const std::string& token) {
  return curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + token,
               server.address() + "/api/store/list"})
      .out;
}

// Whether a file below the folder holds the text.
bool some_file_holds(const std::string& folder, const std::string& text) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && qvtest::read_file(entry.path().string()).find(text) != std::string::npos)
      return true;
  return false;
}

// The page's name: "q-", 26 letters and digits, ".localhost"; a new one each
// time, drawn from all 36 symbols.
TEST(AccessToken, PageNamesAreNewEachTimeFromEveryLetterAndDigit) {
  const std::regex form("q-[a-z0-9]{26}\\.localhost");
  std::set<std::string> names;
  std::map<char, int> used;
  for (int i = 0; i < 300; ++i) {
    const auto name = make_page_host();
    ASSERT_TRUE(name) << name.error();
    ASSERT_TRUE(std::regex_match(*name, form)) << *name;
    names.insert(*name);
    for (const char c : name->substr(2, 26)) ++used[c];
  }
  EXPECT_EQ(names.size(), 300u);
  EXPECT_EQ(used.size(), 36u);
}

TEST(AccessToken, EveryStartMakesItsOwnAndRefusesAnyOther) {
  // What a page of another program on the port read while the planner was
  // not running must open nothing at the next start.
  const std::string home = qvtest::temp_dir();
  std::string earlier, earlier_host;
  {
    ServerProcess first({"--port", "0", "--no-browser"}, {}, home);
    ASSERT_TRUE(first.started().running) << first.started().err;
    earlier = first.token();
    earlier_host = first.page_host();
    ASSERT_EQ(earlier.size(), 64u) << first.started().out;
    EXPECT_EQ(store_list_status(first, earlier), "200");
  }
  ServerProcess again({"--port", "0", "--no-browser"}, {}, home);
  ASSERT_TRUE(again.started().running) << again.started().err;
  ASSERT_EQ(again.token().size(), 64u) << again.started().out;
  EXPECT_NE(again.token(), earlier);
  EXPECT_EQ(store_list_status(again, earlier), "403");
  EXPECT_EQ(store_list_status(again, again.token()), "200");
  // The page's name is new as well: the earlier one is refused, the link's own served.
  ASSERT_FALSE(again.page_host().empty()) << again.started().out;
  EXPECT_NE(again.page_host(), earlier_host);
  const auto status_at = [&](const std::string& name) {
    return split_reply(round_trip(again.port(), "GET / HTTP/1.1\r\nHost: " + name + ":" + decimal(again.port()) + "\r\n\r\n"))
        .status_line;
  };
  EXPECT_EQ(status_at(earlier_host), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_at(again.page_host()), "HTTP/1.1 200 OK");

  // Without a browser to send on, only the running copy's private record
  // keeps its token, for a second start to hand over; the earlier one is in no file.
  EXPECT_FALSE(some_file_holds(home, earlier));
  const fs::path record = fs::path(again.app_folder()) / "running.json";
  EXPECT_NE(qvtest::read_file(record.string()).find(again.token()), std::string::npos);
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AppFolder, StartMakesItPrivateAndRemovesTheOldTokenFile) {
  // A folder an earlier version left readable by others, with its token file.
  const std::string home = qvtest::temp_dir();
  const fs::path folder = fs::path(home) / "appdata" / "Vorlund Quorvane";
  fs::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  qvtest::write_file((folder / "token").string(), std::string(64, 'a'));
  qvtest::write_file((folder / "settings.json").string(), R"({"kept":1})");
  {
    ServerProcess server({"--port", "0", "--no-browser"}, {}, home);
    ASSERT_TRUE(server.started().running) << server.started().err;
    struct stat info{};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(folder / "token"));
    EXPECT_EQ(qvtest::read_file((folder / "settings.json").string()), R"({"kept":1})");
  }
  // Another user's folder: refused before anything is served or kept there.
  if (geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  qvtest::write_file((folder / "token").string(), "left");
  ServerProcess refused({"--port", "0", "--no-browser"}, {}, home);
  EXPECT_FALSE(refused.started().running);
  EXPECT_EQ(refused.started().exit_code, 1);
  EXPECT_EQ(refused.started().err, "The app folder " + folder.string() +
                                       " belongs to another user - remove it or set HOME to a folder of your own, "
                                       "then start Quorvane again.\n");
  struct stat info{};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u) << "another user's folder is left as it is";
  EXPECT_TRUE(fs::exists(folder / "token"));
  EXPECT_FALSE(fs::exists(folder / "open.html"));
}

// ---------------------------------------------------------------------------
// One planner per app folder

// What a second start on a folder that `running` serves prints.
std::string handed_over(const ServerProcess& running) {
  return "Vorlund Quorvane is already running for the app folder " + running.app_folder() + " at " +
         running.address() + " - go on in its page, which the link below opens.\n"
         "Open this link in your browser: " + running.page_address() + "/#token=" + running.token() + "\n";
}

// Connections waiting in the accept queue of the loopback listener on the
// port, from the kernel's socket table: a server that is stopped leaves them there.
int waiting_connections(std::uint16_t port) {
  std::istringstream table(qvtest::read_file("/proc/net/tcp"));
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted || state != "0A") continue;  // 0A: listening
    const auto colon = queues.find(':');
    return colon == std::string::npos ? 0 : std::stoi(queues.substr(colon + 1), nullptr, 16);
  }
  return 0;
}

TEST(OnePlannerPerFolder, ASecondStartHandsOverTheRunningCopysLinkAndServesNothing) {
  const std::string home = qvtest::temp_dir();
  ServerProcess first({"--port", "0", "--no-browser"}, {}, home);
  ASSERT_TRUE(first.started().running) << first.started().err;
  const std::string folder = qvtest::temp_dir();
  const std::string log = folder + "/opened.txt";
  // As a launcher pressed twice.
  ServerProcess second({"--port", decimal(first.port())}, {fake_browser(folder, log, 0)}, home);
  EXPECT_FALSE(second.started().running);
  EXPECT_EQ(second.started().exit_code, 0);
  EXPECT_EQ(second.started().out, handed_over(first));
  EXPECT_EQ(second.started().err, "");
  // The browser goes to the running copy's page, through the private file.
  ASSERT_TRUE(wait_for_change(folder, [&] { return !qvtest::read_file(log).empty(); })) << "no browser";
  EXPECT_EQ(qvtest::read_file(log), first.app_folder() + "/open.html\n");
  EXPECT_EQ(qvtest::read_file(log + ".mode"), "600\n");
  EXPECT_EQ(refresh_target(qvtest::read_file(log + ".file")), first.page_address() + "/#token=" + first.token());
  EXPECT_EQ(store_list_status(first, first.token()), "200");

  // Told not to open the browser, it only prints; a folder of another home is served as before.
  fs::remove(log);
  ServerProcess quiet({"--port", "0", "--no-browser"}, {fake_browser(folder, log, 0)}, home);
  EXPECT_EQ(quiet.started().exit_code, 0);
  EXPECT_EQ(quiet.started().out, handed_over(first));
  ServerProcess other_home({"--port", decimal(first.port()), "--no-browser"});
  ASSERT_TRUE(other_home.started().running) << other_home.started().err;
  EXPECT_NE(other_home.port(), first.port());
  EXPECT_NE(other_home.token(), first.token());
  EXPECT_FALSE(fs::exists(log));
}

TEST(OnePlannerPerFolder, TwoStartsAtOnceGiveOneServer) {
  const std::string home = qvtest::temp_dir();
  std::unique_ptr<ServerProcess> starts[2];
  std::thread beside([&] { starts[1] = std::make_unique<ServerProcess>(std::vector<std::string>{"--port", "0", "--no-browser"}, std::vector<std::string>{}, home); });
  starts[0] = std::make_unique<ServerProcess>(std::vector<std::string>{"--port", "0", "--no-browser"}, std::vector<std::string>{}, home);
  beside.join();
  ASSERT_NE(starts[0]->started().running, starts[1]->started().running)
      << starts[0]->started().out << starts[1]->started().out << starts[0]->started().err << starts[1]->started().err;
  const ServerProcess& serving = starts[0]->started().running ? *starts[0] : *starts[1];
  const ServerProcess& handing = starts[0]->started().running ? *starts[1] : *starts[0];
  EXPECT_EQ(handing.started().exit_code, 0);
  EXPECT_EQ(handing.started().out, handed_over(serving));
}

// A copy that ends, however it ends, leaves nothing that holds the folder:
// not its lock file, not its record, not a browser it started that is still open.
TEST(OnePlannerPerFolder, AKilledCopyNeverBlocksTheNextStart) {
  const std::string home = qvtest::temp_dir();
  const std::string folder = qvtest::temp_dir();
  const std::string pid_file = folder + "/browser.pid";
  const std::string script = folder + "/xdg-open";
  qvtest::write_file(script, "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" + pid_file +
                                 "'\nexec sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  static constexpr const char* kTools[] = {"sh", "mv", "sleep"};
  const std::string path = "PATH=" + folder + ":" + tools_folder(folder, kTools);
  std::string earlier;
  pid_t browser = -1;
  {
    ServerProcess first({"--port", "0"}, {path}, home);
    ASSERT_TRUE(first.started().running) << first.started().err;
    earlier = first.token();
    ASSERT_TRUE(wait_for_change(folder, [&] { return fs::exists(pid_file); }));
    browser = std::stoi(qvtest::read_file(pid_file));
  }  // killed
  ASSERT_TRUE(fs::exists(fs::path(home) / "appdata/Vorlund Quorvane/running.lock"));
  ServerProcess again({"--port", "0", "--no-browser"}, {}, home);
  ::kill(browser, SIGKILL);
  ASSERT_TRUE(again.started().running) << again.started().err;
  EXPECT_EQ(again.started().out, banner_for(again));
  EXPECT_EQ(again.started().err, "");
  EXPECT_NE(again.token(), earlier);
  const auto record = read_running_copy(again.app_folder());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->link, again.page_address() + "/#token=" + again.token());
}

TEST(OnePlannerPerFolder, ACopyThatHoldsTheFolderWithoutAnsweringIsWaitedFor) {
  const std::string home = qvtest::temp_dir();
  const std::string waiting = "Vorlund Quorvane for the app folder " + home +
                              "/appdata/Vorlund Quorvane is still starting or ending - waiting up to 5 seconds for it.\n";
  {
    // Stopped for good: the start gives up and says what to do.
    ServerProcess stopped({"--port", "0", "--no-browser"}, {}, home);
    ASSERT_TRUE(stopped.started().running) << stopped.started().err;
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    ServerProcess second({"--port", "0", "--no-browser"}, {}, home);
    EXPECT_FALSE(second.started().running);
    EXPECT_EQ(second.started().exit_code, 1);
    EXPECT_EQ(second.started().out, "");
    EXPECT_EQ(second.started().err, waiting + "Vorlund Quorvane is already running for the app folder " +
                                        stopped.app_folder() +
                                        " but does not answer - close its window or end it, then start Quorvane again.\n");
  }
  // Ended while the next start waits: that start serves.
  auto ending = std::make_unique<ServerProcess>(std::vector<std::string>{"--port", "0", "--no-browser"},
                                                std::vector<std::string>{}, home);
  ASSERT_TRUE(ending->started().running) << ending->started().err;
  ASSERT_EQ(::kill(ending->pid(), SIGSTOP), 0);
  const std::uint16_t port = ending->port();
  std::unique_ptr<ServerProcess> next;
  std::thread start([&] { next = std::make_unique<ServerProcess>(std::vector<std::string>{"--port", "0", "--no-browser"}, std::vector<std::string>{}, home); });
  // Its health check waits in the stopped copy's queue.
  const bool asked = poll_until([&] { return waiting_connections(port) > 0; }, 30s);
  ending.reset();
  start.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(next->started().running) << next->started().err;
  EXPECT_EQ(next->started().out, banner_for(*next));
  EXPECT_EQ(read_running_copy(next->app_folder())->link, next->page_address() + "/#token=" + next->token());
}

// A copy that is starting: it holds the folder's lock and has not written its record yet.
class StartingCopy {
 public:
  explicit StartingCopy(const std::string& app_folder) {
    fs::create_directories(app_folder);
    fs::permissions(app_folder, fs::perms::owner_all);
    fd_ = ::open((app_folder + "/running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~StartingCopy() { release(); }
  StartingCopy(const StartingCopy&) = delete;
  StartingCopy& operator=(const StartingCopy&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::string app_folder_of(const std::string& home) { return home + "/appdata/Vorlund Quorvane"; }

std::string still_starting(const std::string& home) {
  return "Vorlund Quorvane for the app folder " + app_folder_of(home) +
         " is still starting or ending - waiting up to 5 seconds for it.\n";
}

std::string does_not_answer(const std::string& home) {
  return "Vorlund Quorvane is already running for the app folder " + app_folder_of(home) +
         " but does not answer - close its window or end it, then start Quorvane again.\n";
}

// A copy holds the folder, and its record could not be asked: what stood in its place.
std::string record_found(const std::string& home, const std::string& found) {
  return "Vorlund Quorvane is already running for the app folder " + app_folder_of(home) + " but its record " +
         app_folder_of(home) + "/running.json " + found + " - close its window or end it, then start Quorvane again.\n";
}

std::string not_a_plain_file(const std::string& home, const std::string& name) {
  return "Vorlund Quorvane cannot lock the app folder " + app_folder_of(home) + ": " + app_folder_of(home) + "/" +
         name + " is not a plain file - remove it, then start Quorvane again.\n";
}

TEST(OnePlannerPerFolder, AnotherProgramOnTheRecordedPortIsNeverHandedTheLink) {
  // The earlier start was killed and left its record; another program now
  // answers 200 to everything on its port, while a new copy is still starting.
  LoopbackServer other("any_ok_stub.py");
  const std::string home = qvtest::temp_dir();
  const std::string folder = app_folder_of(home);
  StartingCopy starting(folder);
  ASSERT_TRUE(starting.held());
  const std::string token(64, 'c'), secret(64, '5');
  const std::string link = "http://q-" + std::string(26, 'a') + ".localhost:" + other.port() + "/#token=" + token;
  qvtest::write_file(folder + "/running.json", R"({"link":")" + link + R"(","secret":")" + secret + R"("})");
  const std::string tools = qvtest::temp_dir();
  const std::string log = tools + "/opened.txt";

  ServerProcess second({"--port", "0"}, {fake_browser(tools, log, 0)}, home);
  EXPECT_FALSE(second.started().running) << second.started().out;
  EXPECT_EQ(second.started().exit_code, 1);
  EXPECT_EQ(second.started().out, "");
  EXPECT_EQ(second.started().err, still_starting(home) + does_not_answer(home));
  // It was challenged, and was sent neither the token nor the secret.
  const std::string seen = other.ask("log");
  EXPECT_NE(seen.find("GET /healthz"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_EQ(seen.find(secret), std::string::npos) << seen;

  // The copy that was starting ends; the next start serves, replaces the
  // record and opens the browser on its own page, the only page ever opened.
  starting.release();
  ServerProcess next({"--port", "0"}, {fake_browser(tools, log, 0)}, home);
  ASSERT_TRUE(next.started().running) << next.started().err;
  ASSERT_TRUE(wait_for_change(tools, [&] { return !qvtest::read_file(log).empty(); })) << "no browser";
  EXPECT_EQ(qvtest::read_file(log), folder + "/open.html\n");
  EXPECT_EQ(refresh_target(qvtest::read_file(log + ".file")), next.page_address() + "/#token=" + next.token());
  const auto written = read_running_copy(folder);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->link, next.page_address() + "/#token=" + next.token());
}

// The proof is HMAC-SHA-256 as Python computes it, of a challenge of 64 hex
// digits under the record's secret; any other challenge gets the plain answer.
TEST(OnePlannerPerFolder, TheServingCopyProvesItKnowsItsRecordsSecret) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto record = run_command({"python3", "-c", "import json,sys; print(json.load(open(sys.argv[1]))['secret'])",
                                   server.app_folder() + "/running.json"});
  ASSERT_EQ(record.exit_code, 0) << record.err;
  const std::string secret = record.out.substr(0, record.out.find('\n'));
  ASSERT_EQ(secret.size(), 64u) << record.out;
  EXPECT_NE(secret, server.token());
  const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The proof names the folder it serves by its device and inode, as Python's stat reads them.
  const auto hmac = run_command({"python3", "-c",
                                 "import hmac,hashlib,os,sys; s=os.stat(sys.argv[3]); "
                                 "print(hmac.new(bytes.fromhex(sys.argv[1]), "
                                 "(sys.argv[2] + '\\n' + str(s.st_dev) + ':' + str(s.st_ino)).encode(), hashlib.sha256).hexdigest())",
                                 secret, challenge, server.app_folder()});
  ASSERT_EQ(hmac.exit_code, 0) << hmac.err;
  const auto health = [&](const std::string& query) {
    return curl({"-H", "Host: " + server.page_host() + ":" + decimal(server.port()), server.address() + "/healthz" + query}).out;
  };
  EXPECT_EQ(health("?challenge=" + challenge) + "\n", R"({"ok":true,"proof":")" + hmac.out.substr(0, 64) + "\"}\n");
  EXPECT_EQ(running_proof(secret, challenge, *app_folder_identity(server.app_folder())) + "\n", hmac.out);
  EXPECT_NE(running_proof(secret, challenge, *app_folder_identity(qvtest::temp_dir())) + "\n", hmac.out);
  for (const std::string& query : std::vector<std::string>{"", "?challenge=", "?challenge=" + challenge.substr(1), "?challenge=" + secret + "0",
                                  "?challenge=" + std::string(64, 'G')})
    EXPECT_EQ(health(query), R"({"ok":true})") << query;
}

// Stopped, however a pilot stops it, the copy takes its record with it.
TEST(OnePlannerPerFolder, ACopyStoppedBySignalRemovesItsRecord) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ServerProcess server({"--port", "0", "--no-browser"});
    ASSERT_TRUE(server.started().running) << server.started().err;
    const fs::path record = fs::path(server.app_folder()) / "running.json";
    ASSERT_TRUE(fs::exists(record));
    ASSERT_EQ(::kill(server.pid(), signal_number), 0);
    ASSERT_TRUE(poll_until([&] { return !server.alive(); })) << signal_number;
    EXPECT_FALSE(fs::exists(record)) << signal_number;
    EXPECT_TRUE(fs::exists(fs::path(server.app_folder()) / "running.lock")) << signal_number;
  }
}

// A lock file that is not a plain file: the start serves nothing and says what to mend.
TEST(OnePlannerPerFolder, ALockFileOfAnotherFormIsRefusedWithWhatToMend) {
  const std::string elsewhere = qvtest::temp_dir() + "/kept.txt";
  qvtest::write_file(elsewhere, "kept");
  struct Case {
    std::string name;
    std::function<void(const std::string& lock)> make;
  };
  const Case cases[] = {
      {"link to nothing", [](const std::string& lock) { fs::create_symlink(lock + ".gone", lock); }},
      {"link to a file", [&](const std::string& lock) { fs::create_symlink(elsewhere, lock); }},
      {"folder", [](const std::string& lock) { fs::create_directory(lock); }},
      {"FIFO", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    const std::string home = qvtest::temp_dir();
    fs::create_directories(app_folder_of(home));
    c.make(app_folder_of(home) + "/running.lock");
    ServerProcess start({"--port", "0", "--no-browser"}, {}, home);
    EXPECT_FALSE(start.started().running) << c.name;
    EXPECT_EQ(start.started().exit_code, 1) << c.name;
    EXPECT_EQ(start.started().out, "") << c.name;
    EXPECT_EQ(start.started().err, not_a_plain_file(home, "running.lock")) << c.name;
    EXPECT_FALSE(fs::exists(app_folder_of(home) + "/running.json")) << c.name;
  }
  EXPECT_EQ(qvtest::read_file(elsewhere), "kept");
  EXPECT_FALSE(fs::exists(elsewhere + ".gone"));
}

// A folder on a disk that is read-only, or full, cannot hold the lock and the
// record: nothing is served there. Each case runs in a mount namespace of its own.
TEST(OnePlannerPerFolder, AFolderThatCannotHoldTheLockIsRefusedWithWhatToMend) {
  if (run_command({"unshare", "--mount", "true"}).exit_code != 0) GTEST_SKIP() << "needs a mount namespace";
  struct Case {
    std::string name;
    std::string script;  // run in the namespace with the app data folder as $1, then the program
    std::string reason;
  };
  const Case cases[] = {
      {"read-only", R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1")", "Read-only file system"},
      {"read-only, lock file left", R"(touch "$1/Vorlund Quorvane/running.lock" && mount --bind "$1" "$1" && )"
                                    R"(mount -o remount,bind,ro "$1")", "Read-only file system"},
      {"full", R"(mount -t tmpfs -o size=64k tmpfs "$1" && mkdir -m 700 "$1/Vorlund Quorvane" && )"
               R"({ cat /dev/zero > "$1/filler" 2>/dev/null; true; })", "No space left on device"},
  };
  for (const auto& c : cases) {
    const std::string home = qvtest::temp_dir();
    fs::create_directories(app_folder_of(home));
    fs::permissions(app_folder_of(home), fs::perms::owner_all);
    ServerProcess start({"--port", "0", "--no-browser"}, {}, home,
                        // The mount tools come from the system; the program keeps the PATH of its own.
                        {"unshare", "--mount", "sh", "-c", "(PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + c.script + R"() && shift && exec "$@")", "sh",
                         home + "/appdata"});
    EXPECT_FALSE(start.started().running) << c.name;
    EXPECT_EQ(start.started().exit_code, 1) << c.name;
    EXPECT_EQ(start.started().out, "") << c.name;
    EXPECT_EQ(start.started().err, "Vorlund Quorvane cannot lock the app folder " + app_folder_of(home) + " (" +
                                       c.reason + ") - make the folder writable on a local disk with free space, "
                                       "then start Quorvane again.\n")
        << c.name;
  }
}

// The record is read only as a plain file of a record's size: in any other
// form it proves nothing, and the start neither hangs nor reads without end.
// Once no copy holds the folder, the next start replaces it, or names what to remove.
TEST(OnePlannerPerFolder, ARecordOfAnotherFormProvesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& record)> make;
    bool replaced;  // by the next start that serves
    std::string found;  // what the waiting start says it found in the record's place
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, true,
       "is not a plain file"},
      {"link to /dev/zero", [](const std::string& record) { fs::create_symlink("/dev/zero", record); }, true,
       "is not a plain file"},
      {"huge", [](const std::string& record) {
         qvtest::write_file(record, R"({"link":"http://q-)" + std::string(26, 'a') + R"(.localhost:1/#token=)");
         fs::resize_file(record, std::uintmax_t{1} << 32);
       }, true, "is larger than a record can be"},
      {"folder", [](const std::string& record) { fs::create_directory(record); }, false, "is not a plain file"},
      {"missing", [](const std::string&) {}, true, "is missing"},
      {"no link", [](const std::string& record) { qvtest::write_file(record, R"({"link":"elsewhere"})"); }, true,
       "holds no link of Quorvane"},
  };
  for (const auto& c : cases) {
    const std::string home = qvtest::temp_dir();
    const std::string record = app_folder_of(home) + "/running.json";
    StartingCopy starting(app_folder_of(home));
    ASSERT_TRUE(starting.held());
    c.make(record);
    ServerProcess second({"--port", "0", "--no-browser"}, {}, home);
    EXPECT_FALSE(second.started().running) << c.name;
    EXPECT_EQ(second.started().exit_code, 1) << c.name;
    EXPECT_EQ(second.started().out, "") << c.name;
    EXPECT_EQ(second.started().err, still_starting(home) + record_found(home, c.found)) << c.name;

    starting.release();
    ServerProcess next({"--port", "0", "--no-browser"}, {}, home);
    if (c.replaced) {
      ASSERT_TRUE(next.started().running) << c.name << ": " << next.started().err;
      const auto written = read_running_copy(next.app_folder());
      ASSERT_TRUE(written) << c.name;
      EXPECT_EQ(written->link, next.page_address() + "/#token=" + next.token()) << c.name;
    } else {
      EXPECT_EQ(next.started().exit_code, 1) << c.name;
      EXPECT_EQ(next.started().out, "") << c.name;
      EXPECT_EQ(next.started().err, not_a_plain_file(home, "running.json")) << c.name;
    }
  }
}

// A lock file removed as "stale" while a copy serves: that copy keeps its
// lock on the removed file, and the record still names it.
TEST(OnePlannerPerFolder, ARemovedLockFileStillHandsOverToTheServingCopy) {
  const std::string home = qvtest::temp_dir();
  ServerProcess first({"--port", "0", "--no-browser"}, {}, home);
  ASSERT_TRUE(first.started().running) << first.started().err;
  ASSERT_TRUE(fs::remove(app_folder_of(home) + "/running.lock"));
  ServerProcess second({"--port", "0", "--no-browser"}, {}, home);
  EXPECT_FALSE(second.started().running) << second.started().out;
  EXPECT_EQ(second.started().exit_code, 0);
  EXPECT_EQ(second.started().out, handed_over(first));
  EXPECT_EQ(second.started().err, "");
  const auto record = read_running_copy(first.app_folder());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->link, first.page_address() + "/#token=" + first.token());
  EXPECT_EQ(store_list_status(first, first.token()), "200");
}

// What is removed from the folder under a serving copy, or done to the copy,
// never makes a second one serve beside it: the folder itself is locked. A
// start meanwhile says why it does not serve; once the copy goes on, the next
// start hands over to it.
TEST(OnePlannerPerFolder, RemovedFilesOrAStoppedCopyNeverLetASecondServe) {
  struct Row {
    std::string name;
    std::vector<std::string> removed;
    bool stopped;
    std::string said;  // why the start in between does not serve
  };
  const Row rows[] = {
      {"lock file and record removed", {"running.lock", "running.json"}, false, "record"},
      {"lock file removed while stopped", {"running.lock"}, true, "does not answer"},
      {"both removed while stopped", {"running.lock", "running.json"}, true, "record"},
  };
  for (const Row& row : rows) {
    const std::string home = qvtest::temp_dir();
    ServerProcess first({"--port", "0", "--no-browser"}, {}, home);
    ASSERT_TRUE(first.started().running) << row.name << ": " << first.started().err;
    if (row.stopped) {
      ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    }
    for (const auto& name : row.removed) ASSERT_TRUE(fs::remove(app_folder_of(home) + "/" + name)) << row.name;
    ServerProcess second({"--port", "0", "--no-browser"}, {}, home);
    EXPECT_FALSE(second.started().running) << row.name << ": " << second.started().out;
    EXPECT_EQ(second.started().exit_code, 1) << row.name;
    EXPECT_EQ(second.started().out, "") << row.name;
    const std::string said = row.said == "record" ? record_found(home, "is missing") : does_not_answer(home);
    EXPECT_EQ(second.started().err, still_starting(home) + said) << row.name;
    if (row.stopped) {
      ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    }
    // The first serves on, the only one.
    EXPECT_EQ(store_list_status(first, first.token()), "200") << row.name;
    if (row.removed.size() == 1) {
      ServerProcess third({"--port", "0", "--no-browser"}, {}, home);
      EXPECT_EQ(third.started().out, handed_over(first)) << row.name;
      EXPECT_FALSE(third.started().running) << row.name;
    }
  }
}

// The app folder renamed or removed under a serving copy: a start then makes
// and serves a new one at the path. The first copy must write nothing there,
// or an older page of it would put back what the new one's page changed; its
// record and its proof stay with the folder it holds.
TEST(OnePlannerPerFolder, AFolderMovedOrRemovedUnderACopyLetsOnlyTheNewCopyWrite) {
  struct Row {
    std::string name;
    bool renamed;  // else removed
  };
  const Row rows[] = {{"folder renamed", true}, {"folder removed", false}};
  for (const Row& row : rows) {
    const std::string home = qvtest::temp_dir();
    const std::string folder = app_folder_of(home);
    const std::string moved = home + "/appdata/moved";
    ServerProcess first({"--port", "0", "--no-browser"}, {}, home);
    ASSERT_TRUE(first.started().running) << row.name << ": " << first.started().err;
    ASSERT_EQ(post_request(first.port(), "/api/settings", R"({"cfg":{"by":"first"}})").body, R"({"ok":true})");
    if (row.renamed) fs::rename(folder, moved);
    else fs::remove_all(folder);
    ServerProcess second({"--port", "0", "--no-browser"}, {}, home);
    ASSERT_TRUE(second.started().running) << row.name << ": " << second.started().out << second.started().err;

    // Both write: every write of the first is refused with what to do, the new copy's are kept.
    const std::string lost = "The app folder " + folder +
                             " was moved or removed while Quorvane ran - start Quorvane again to go on.";
    const std::pair<const char*, const char*> writes[] = {
        {"/api/settings", R"({"cfg":{"by":"%"}})"},
        {"/api/work", R"({"work":{"by":"%"}})"},
        {"/api/store/save", R"({"kind":"project","name":"Field","data":{"by":"%"}})"},
        {"/api/store/dir", R"({"dir":"%"})"},
    };
    for (const auto& [path, shape] : writes) {
      const auto body = [&](const std::string& by) {
        return std::regex_replace(shape, std::regex("%"), by);
      };
      const Wire refused = post_request(first.port(), path, body(home + "/first"));
      EXPECT_EQ(refused.status_line, "HTTP/1.1 409 Error") << row.name << " " << path;
      EXPECT_EQ(refused.body, R"({"error":")" + lost + "\"}") << row.name << " " << path;
      const Wire kept = post_request(second.port(), path, body(home + "/second"));
      EXPECT_EQ(kept.status_line, "HTTP/1.1 200 OK") << row.name << " " << path;
      EXPECT_EQ(kept.body.find("error"), std::string::npos) << row.name << " " << kept.body;
    }
    const std::string by_second = R"({"by":")" + home + "/second\"}";
    EXPECT_EQ(qvtest::read_file(folder + "/settings.json"), by_second) << row.name;
    EXPECT_EQ(qvtest::read_file(folder + "/work.json"), by_second) << row.name;
    EXPECT_EQ(qvtest::read_file(folder + "/files/Projects/Field.json"), by_second) << row.name;
    EXPECT_EQ(qvtest::read_file(folder + "/store_dir.txt"), home + "/second") << row.name;
    EXPECT_FALSE(some_file_holds(home, home + "/first")) << row.name;
    if (!row.renamed) continue;

    // A start on the moved folder finds the first copy there, which proves that folder.
    const std::string other_home = qvtest::temp_dir();
    fs::create_directories(other_home + "/appdata");
    fs::create_directory_symlink(moved, app_folder_of(other_home));
    ServerProcess third({"--port", "0", "--no-browser"}, {}, other_home);
    EXPECT_FALSE(third.started().running) << third.started().out;
    EXPECT_EQ(third.started().out,
              "Vorlund Quorvane is already running for the app folder " + app_folder_of(other_home) + " at " +
                  first.address() + " - go on in its page, which the link below opens.\n"
                  "Open this link in your browser: " + first.page_address() + "/#token=" + first.token() + "\n");
    // Stopped, it takes its record from the folder it holds and leaves the new copy's.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    ASSERT_TRUE(poll_until([&] { return !first.alive(); }));
    EXPECT_FALSE(fs::exists(moved + "/running.json"));
    EXPECT_EQ(read_running_copy(folder)->link, second.page_address() + "/#token=" + second.token());
  }
}

// A home folder holding a copy of another live folder's record (a restored
// backup, cp -a) starts a planner of its own: the copy that answers there
// proves its own folder, not this one. Stopped, that planner takes only its own record.
TEST(OnePlannerPerFolder, ACopiedRecordOfAnotherFolderIsNotHandedOver) {
  const std::string first_home = qvtest::temp_dir();
  ServerProcess first({"--port", "0", "--no-browser"}, {}, first_home);
  ASSERT_TRUE(first.started().running) << first.started().err;
  const std::string home = qvtest::temp_dir();
  fs::create_directories(app_folder_of(home));
  fs::permissions(app_folder_of(home), fs::perms::owner_all);
  fs::copy_file(app_folder_of(first_home) + "/running.json", app_folder_of(home) + "/running.json");

  ServerProcess own({"--port", "0", "--no-browser"}, {}, home);
  ASSERT_TRUE(own.started().running) << own.started().out << own.started().err;
  EXPECT_EQ(own.started().out, banner_for(own));
  EXPECT_EQ(own.started().err, "");
  EXPECT_NE(own.token(), first.token());
  EXPECT_EQ(read_running_copy(own.app_folder())->link, own.page_address() + "/#token=" + own.token());
  EXPECT_EQ(read_running_copy(first.app_folder())->link, first.page_address() + "/#token=" + first.token());
  EXPECT_EQ(store_list_status(first, first.token()), "200");
  EXPECT_EQ(store_list_status(own, own.token()), "200");

  // A record put in its place stays when the planner stops: it is not its own.
  const std::string copied = qvtest::read_file(app_folder_of(first_home) + "/running.json");
  qvtest::write_file(app_folder_of(home) + "/running.json", copied);
  ASSERT_EQ(::kill(own.pid(), SIGTERM), 0);
  ASSERT_TRUE(poll_until([&] { return !own.alive(); }));
  EXPECT_EQ(qvtest::read_file(app_folder_of(home) + "/running.json"), copied);
}

// A lock file the user may not open (mode 000 of another user) is named, with
// what to do; a read-only folder is still the folder's fault. Tests run as root,
// who opens any file: the start runs without the right to override file modes,
// so mode 000 refuses it as it refuses another user.
TEST(OnePlannerPerFolder, ALockFileThatCannotBeOpenedIsNamedWithWhatToDo) {
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    launcher = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    std::vector<std::string> probe = launcher;
    probe.push_back("true");
    if (run_command(probe).exit_code != 0) GTEST_SKIP() << "needs setpriv to drop the override of file modes";
  }
  const std::string home = qvtest::temp_dir();
  const std::string lock = app_folder_of(home) + "/running.lock";
  fs::create_directories(app_folder_of(home));
  fs::permissions(app_folder_of(home), fs::perms::owner_all);
  qvtest::write_file(lock, "");
  fs::permissions(lock, fs::perms::none);
  ServerProcess start({"--port", "0", "--no-browser"}, {}, home, launcher);
  EXPECT_FALSE(start.started().running);
  EXPECT_EQ(start.started().exit_code, 1);
  EXPECT_EQ(start.started().out, "");
  EXPECT_EQ(start.started().err, "The lock file " + lock +
                                     " cannot be opened (Permission denied) - delete that file (a running Quorvane "
                                     "is still found without it), then start Quorvane again.\n");
  EXPECT_FALSE(fs::exists(app_folder_of(home) + "/running.json"));

  // The sentence follows the file: without one, or on a read-only disk, the folder is at fault.
  const std::string folder_sentence = "Vorlund Quorvane cannot lock the app folder " + app_folder_of(home) +
                                      " (Permission denied) - make the folder writable on a local disk with free "
                                      "space, then start Quorvane again.";
  EXPECT_EQ(lock_open_problem(app_folder_of(home), EROFS).find("The lock file"), std::string::npos);
  fs::remove(lock);
  EXPECT_EQ(lock_open_problem(app_folder_of(home), EACCES), folder_sentence);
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
  const auto first = curl({server_->address() + "/api/meta", "-H", auth_line(port_).substr(0, auth_line(port_).size() - 2)});
  const auto second = curl({server_->address() + "/api/meta?x=1", "-H", "Origin: null", "-H", "Authorization: Bearer " + server_->token()});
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
  std::string get() { return curl({server_->address() + "/api/settings", server_->auth()[0], server_->auth()[1]}).out; }
  // Written as a script writes them (a page's writes also name the page: WorkState).
  std::string post_file(const std::string& body) {
    const std::string file = qvtest::temp_dir() + "/body.json";
    qvtest::write_file(file, body);
    return curl({"--data-binary", "@" + file, server_->auth()[0], server_->auth()[1],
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
  // Nothing but the file itself is left in the folder, beside the running server's lock and link record.
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(server_->app_folder()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"running.json", "running.lock", "settings.json"}));
  for (const char* body : {R"({"other":1})", "[1,2]"}) {
    EXPECT_EQ(post_file(body), R"({"error":"Nothing was changed - send the settings under the key \"cfg\"."})")
        << body;
    EXPECT_EQ(get(), "{\"cfg\":{\"zeta\":2,\"alpha\":[1,\"x\",{\"b\":null}],\"mid\":\"\xC3\xA9\"}}") << body;
  }
  // An explicit null forgets them.
  EXPECT_EQ(post_file(R"({"cfg":null})"), R"({"ok":true})");
  EXPECT_EQ(get(), R"({"cfg":null})");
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
  // A folder in the file's place makes the write fail; it stays as it was.
  const std::string folder = server_->app_folder() + "/settings.json";
  std::filesystem::remove(folder);
  std::filesystem::create_directories(folder + "/inside");
  const std::string answer = post_file(R"({"cfg":{"new":1}})");
  EXPECT_TRUE(answer.starts_with(R"({"error":"Could not save the settings to )")) << answer;
  EXPECT_TRUE(answer.ends_with(R"(); check that this folder exists and can be written."})")) << answer;
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  // Beside it only the running server's lock and link record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(server_->app_folder()), {}), 3)
      << "no temporary file is left behind";
}

// The page's working state: kept whole in the private app folder, and a
// page's write that arrives after a later one of its own is dropped.
TEST(WorkState, KeepsThePageLatestWriteInAPrivateFile) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::string body_file = qvtest::temp_dir() + "/body.json";
  // A script's writes, which order themselves by a text "page" of their own.
  const auto post = [&](const std::string& body) {
    qvtest::write_file(body_file, body);
    return curl({"--data-binary", "@" + body_file, server.auth()[0], server.auth()[1], server.address() + "/api/work"})
        .out;
  };
  const auto get = [&] { return curl({server.address() + "/api/work", server.auth()[0], server.auth()[1]}).out; };
  EXPECT_EQ(get(), R"({"work":null})");
  EXPECT_EQ(post(R"({"page":"a","seq":2,"work":{"params":{"max_agl":120},"doc":{"name":"Field"}}})"), R"({"ok":true})");
  const std::string second = R"({"work":{"params":{"max_agl":120},"doc":{"name":"Field"}}})";
  EXPECT_EQ(get(), second);
  // The same page's earlier write, overtaken on its way: dropped.
  EXPECT_EQ(post(R"({"page":"a","seq":1,"work":{"params":{},"doc":null}})"), R"({"ok":true})");
  EXPECT_EQ(get(), second);
  // Another page (a reload, a second window) replaces it.
  EXPECT_EQ(post(R"({"page":"b","seq":1,"work":{"params":{"max_agl":90},"doc":null}})"), R"({"ok":true})");
  EXPECT_EQ(get(), R"({"work":{"params":{"max_agl":90},"doc":null}})");
  EXPECT_EQ(post(R"({"page":"b","work":null,"other":1})"), R"({"ok":true})");
  EXPECT_EQ(get(), R"({"work":null})");
  EXPECT_EQ(post(R"({"page":"b","seq":5})"),
            R"({"error":"Nothing was changed - send the working state under the key \"work\"."})");
  EXPECT_EQ(get(), R"({"work":null})");
  struct stat info{};
  ASSERT_EQ(stat((server.app_folder() + "/work.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Without the token nothing is read or written.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", server.address() + "/api/work"}).out, "403");
}

// The working state's texts are outside text, turned where the server reads
// them, except the names of the stored files it points to (the item that
// autosaves, the preset picked): those address files and are kept as given,
// in the file and in the reply, whichever way the brackets were written.
TEST(WorkState, KeepsTheNamesOfStoredFilesAsGiven) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::string body_file = qvtest::temp_dir() + "/names.json";
  qvtest::write_file(body_file,
                     R"({"page":"a","seq":1,"work":{"params":{"fname":"Mast \u27e8fix:x\u27e9"},"doc":{"name":"Mast )"
                     "\xE2\x9F\xA8" R"(a)" "\xE2\x9F\xA9" R"(","store":{"name":"Mast \u27E8fix:x\u27E9","kind":"project"},)"
                     R"("preset":{"name":"Soft )" "\xE2\x9F\xA8" R"(b)" "\xE2\x9F\xA9" R"("}}}})");
  EXPECT_EQ(curl({"--data-binary", "@" + body_file, server.auth()[0], server.auth()[1], server.address() + "/api/work"}).out,
            R"({"ok":true})");
  const std::string open = "\xE2\x80\xB9", close = "\xE2\x80\xBA", given_open = "\xE2\x9F\xA8", given_close = "\xE2\x9F\xA9";
  const std::string kept = R"({"work":{"params":{"fname":"Mast )" + open + "fix:x" + close + R"("},"doc":{"name":"Mast )" +
                           open + "a" + close + R"(","store":{"name":"Mast )" + given_open + "fix:x" + given_close +
                           R"(","kind":"project"},"preset":{"name":"Soft )" + given_open + "b" + given_close + R"("}}}})";
  EXPECT_EQ(curl({server.address() + "/api/work", server.auth()[0], server.auth()[1]}).out, kept);
  // Written by hand (or by an older page): read the same way.
  qvtest::write_file(server.app_folder() + "/work.json",
                     R"({"params":{"fname":"\u27e8x\u27e9"},"doc":{"store":{"name":"\u27e8y\u27e9","kind":"preset"},"preset":"\u27e8z\u27e9"}})");
  EXPECT_EQ(curl({server.address() + "/api/work", server.auth()[0], server.auth()[1]}).out,
            R"({"work":{"params":{"fname":")" + open + "x" + close + R"("},"doc":{"store":{"name":")" + given_open + "y" +
                given_close + R"(","kind":"preset"},"preset":")" + open + "z" + close + R"("}}})");
}

// The pages that keep the working state and the settings, as the server
// numbers them: the newest page to read the working state is the pilot's, and
// a write numbered for an older one is refused with a sentence that page shows.
struct KeptStep {
  enum Kind { read, work, settings } kind;
  char page;            // 'A', 'B': the page numbered by its read; 0: no number (a script)
  unsigned seq;
  const char* value;    // the JSON written
  const char* status;   // the reply's status
  const char* kept;     // the file's value after the step
};
struct KeptCase {
  const char* name;
  std::vector<KeptStep> steps;
};
const char kPageReplacedReply[] =
    R"({"error":"This planner was opened again in another tab or after a reload - reload this page to go on here."})";
const char kPageUnnumberedReply[] =
    R"({"error":"This page did not finish opening, so nothing it sends is kept - reload this page to go on."})";

const KeptCase kKeptCases[] = {
    {"one page's writes out of order",
     {{KeptStep::read, 'A', 0, "", "200", "null"},
      {KeptStep::work, 'A', 6, "6", "200", "6"},
      {KeptStep::work, 'A', 5, "5", "200", "6"},
      {KeptStep::settings, 'A', 2, "2", "200", "2"},
      {KeptStep::settings, 'A', 1, "1", "200", "2"},
      {KeptStep::work, 'A', 7, "7", "200", "7"}}},
    {"a reload, then a late write of the page before it",
     {{KeptStep::read, 'A', 0, "", "200", "null"},
      {KeptStep::work, 'A', 6, "6", "200", "6"},
      {KeptStep::read, 'B', 0, "", "200", "6"},
      {KeptStep::work, 'A', 5, "5", "409", "6"},
      {KeptStep::work, 'B', 1, "10", "200", "10"},
      {KeptStep::work, 'A', 7, "7", "409", "10"},
      {KeptStep::settings, 'A', 8, "8", "409", "null"}}},
    {"two windows: both read, the first one's writes are refused",
     {{KeptStep::read, 'A', 0, "", "200", "null"},
      {KeptStep::read, 'B', 0, "", "200", "null"},
      {KeptStep::work, 'A', 1, "1", "409", "null"},
      {KeptStep::settings, 'A', 1, "1", "409", "null"},
      {KeptStep::work, 'B', 1, "2", "200", "2"},
      {KeptStep::settings, 'B', 1, "3", "200", "3"}}},
    {"a script's writes, without a page number, are not checked",
     {{KeptStep::read, 'A', 0, "", "200", "null"},
      {KeptStep::read, 'B', 0, "", "200", "null"},
      {KeptStep::work, 0, 0, "4", "200", "4"},
      {KeptStep::settings, 0, 0, "5", "200", "5"},
      {KeptStep::work, 'B', 1, "6", "200", "6"}}},
};

TEST(WorkState, WritesOfAnOlderPageAreRefused) {
  for (const KeptCase& c : kKeptCases) {
    ServerProcess server({"--port", "0", "--no-browser"});
    ASSERT_TRUE(server.started().running) << server.started().err;
    const std::string body_file = qvtest::temp_dir() + "/kept_body.json";
    const auto request = [&](std::vector<std::string> args) {
      const auto auth = server.auth();
      args.insert(args.begin(), auth.begin(), auth.end());
      args.insert(args.begin(), {"-w", "\n%{http_code}"});
      const std::string out = curl(args).out;
      const auto cut = out.rfind('\n');
      return std::pair{out.substr(0, cut), out.substr(cut + 1)};
    };
    std::map<char, std::string> numbers;
    for (const KeptStep& step : c.steps) {
      const std::string where = std::string(c.name) + ", page " + (step.page ? std::string(1, step.page) : "-") +
                                ", value " + step.value;
      if (step.kind == KeptStep::read) {
        const auto [body, status] = request({server.address() + "/api/work?page=new"});
        EXPECT_EQ(status, step.status) << where;
        std::smatch number;
        ASSERT_TRUE(std::regex_search(body, number, std::regex(R"("page":(\d+))"))) << body;
        numbers[step.page] = number[1];
      } else {
        const bool work = step.kind == KeptStep::work;
        std::string body = std::string(R"({")") + (work ? "work" : "cfg") + R"(":)" + step.value;
        std::vector<std::string> args = {"--data-binary", "@" + body_file};
        // A page names itself in the body and the header, and its browser names its origin.
        if (step.page) {
          body += R"(,"page":)" + numbers.at(step.page) + R"(,"seq":)" + decimal(step.seq);
          args.insert(args.end(), {"-H", "Origin: " + server.address(), "-H", "X-Quorvane-Page: " + numbers.at(step.page)});
        }
        qvtest::write_file(body_file, body + "}");
        args.push_back(server.address() + (work ? "/api/work" : "/api/settings"));
        const auto [reply, status] = request(args);
        EXPECT_EQ(status, step.status) << where;
        EXPECT_EQ(reply, std::string(step.status) == "409" ? kPageReplacedReply : R"({"ok":true})") << where;
      }
      const bool settings = step.kind == KeptStep::settings;
      const auto [kept, status] = request({server.address() + (settings ? "/api/settings" : "/api/work")});
      EXPECT_EQ(kept, std::string(settings ? R"({"cfg":)" : R"({"work":)") + step.kept + "}") << where;
    }
  }
}

// The next page's reads name the writes the last page left on their way (its
// number, the last seq of each). Each read is seen waiting before those writes
// are let go, and is answered with them. One that names writes that never
// come, a page no longer the newest, or no page it can read, is answered all
// the same. The routes run in a child of its own, whose app folder is a new
// one (stored once per process).
TEST(WorkState, AReadIsAnsweredWithTheWritesTheLastPageLeftOnTheirWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = qvtest::temp_dir() + "/left writes";
  EXPECT_EXIT(
      {
        fs::create_directories(dir);
        store_app_dir(dir);
        const auto number_in = [](const std::string& reply) {
          std::smatch number;
          return std::regex_search(reply, number, std::regex(R"("page":(\d+))")) ? number[1].str() : std::string();
        };
        const auto query = [](const std::string& text) {
          QueryPairs pairs;
          std::stringstream in(text);
          for (std::string pair; std::getline(in, pair, '&');) {
            const auto eq = pair.find('=');
            pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
          }
          return pairs;
        };
        std::atomic<int> answered = 0;
        const auto waiting_for = [&](int reads) {
          // The reads are inside the server's wait (a condition, not a time),
          // or one was answered without waiting.
          while (kept_reads_waiting() != reads && answered == 0) std::this_thread::yield();
        };
        int failures = 0;
        const auto check = [&](bool ok, const std::string& what) {
          if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
          failures += ok ? 0 : 1;
        };
        const std::string left = number_in(handle_work_get(query("page=new")).body);
        const std::string named = "left=" + left + "&work=2&cfg=3";
        std::string settings_read;
        std::string work_read;
        std::thread settings_reader([&] {
          settings_read = handle_settings_get(query(named)).body;
          ++answered;
        });
        waiting_for(1);
        std::thread work_reader([&] {
          work_read = handle_work_get(query("page=new&" + named)).body;
          ++answered;
        });
        waiting_for(2);
        check(answered == 0, "both reads wait");
        const std::string numbered = R"("page":)" + left + R"(,"seq":)";
        // The work write alone lets neither go: the settings' is still on its way.
        check(handle_work_post("{" + numbered + R"(2,"work":{"params":{"altitude":77}}})").body == R"({"ok":true})",
              "work kept");
        check(kept_reads_waiting() == 2, "still waiting for the settings");
        check(handle_settings_post("{" + numbered + R"(3,"cfg":{"autosave":false}})").body == R"({"ok":true})",
              "settings kept");
        settings_reader.join();
        work_reader.join();
        check(settings_read == R"({"cfg":{"autosave":false}})", settings_read);
        check(work_read.starts_with(R"({"work":{"params":{"altitude":77}},"page":)"), work_read);
        const std::string newest = number_in(work_read);
        for (const std::string& other : {"left=" + newest + "&work=9", "left=" + left + "&work=9&cfg=9",
                                         std::string("left=x&work=1"), std::string("left=0&cfg=1"),
                                         std::string("left=1e300&work=1")}) {
          const std::string reply = handle_work_get(query("page=new&" + other)).body;
          check(reply.starts_with(R"({"work":{"params":{"altitude":77}},"page":)"), other + ": " + reply);
        }
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A write sent as the page is left carries only its changes against one of
// the page's last writes (or what its numbered read found): the server makes
// them on that write, keeps the result whole, and refuses changes against a
// write it no longer holds, or steps that do not fit, changing nothing.
TEST(WorkState, AWriteOfChangesIsMadeOnTheWriteItNames) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::uint16_t port = server.port();
  const auto post = [&](const std::string& body) { return post_request(port, "/api/work", body).body; };
  const auto kept = [&] { return get_reply(port, "/api/work").body; };
  ASSERT_EQ(post(R"({"work":{"params":{"altitude":60},"doc":{"polygon":[[1,2],[3,4],[5,6]],"name":"a"}}})"),
            R"({"ok":true})");
  std::smatch number;
  const std::string read = get_reply(port, "/api/work?page=new").body;
  ASSERT_TRUE(std::regex_search(read, number, std::regex(R"("page":(\d+))"))) << read;
  const std::string page = R"("page":)" + number[1].str() + R"(,"seq":)";
  // Against what the read found (base 0): a corner moved, a key set, one deleted.
  EXPECT_EQ(post("{" + page + R"(1,"base":0,"changes":[[["doc","polygon",1,0],9],[["params","speed"],8],[["doc","name"]]]})"),
            R"({"ok":true})");
  EXPECT_EQ(kept(), R"({"work":{"params":{"altitude":60,"speed":8},"doc":{"polygon":[[1,2],[9,4],[5,6]]}}})");
  // Against the write numbered 1: a corner put in, with the one that was seq 1's base still held.
  EXPECT_EQ(post("{" + page + R"(2,"base":1,"changes":[[["doc","polygon"],1,1,[[7,7],[8,8]]]]})"), R"({"ok":true})");
  EXPECT_EQ(kept(), R"({"work":{"params":{"altitude":60,"speed":8},"doc":{"polygon":[[1,2],[7,7],[8,8],[5,6]]}}})");
  // Made again on base 0, later: the whole result of those changes, seq 1's edit gone.
  EXPECT_EQ(post("{" + page + R"(3,"base":0,"changes":[[["params","altitude"],61]]})"), R"({"ok":true})");
  EXPECT_EQ(kept(), R"({"work":{"params":{"altitude":61},"doc":{"polygon":[[1,2],[3,4],[5,6]],"name":"a"}}})");
  // The names of stored files in the changes are kept as given; other texts are turned.
  EXPECT_EQ(post("{" + page + "4,\"base\":3,\"changes\":[[[\"doc\",\"store\"],{\"name\":\"A \u27e8x\u27e9\"}],"
                 "[[\"doc\",\"name\"],\"B \u27e8y\u27e9\"]]}"),
            R"({"ok":true})");
  EXPECT_EQ(kept(), "{\"work\":{\"params\":{\"altitude\":61},\"doc\":{\"polygon\":[[1,2],[3,4],[5,6]],\"name\":"
                    "\"B \u2039y\u203a\",\"store\":{\"name\":\"A \u27e8x\u27e9\"}}}}");
  const std::string after = kept();
  const std::string gone = R"({"error":"The last changes could not be kept - reload the page and make them again."})";
  for (const std::string& body :
       {"{" + page + R"(5,"base":7,"changes":[]})", "{" + page + R"(5,"base":0,"changes":[[["doc","polygon",9],1]]})",
        "{" + page + R"(5,"base":0,"changes":[[["params","altitude","x"],1]]})",
        "{" + page + R"(5,"base":0,"changes":[[["doc","polygon"],2,5,[]]]})",
        "{" + page + R"(5,"base":0,"changes":[[["doc","polygon",0]]]})", std::string(R"({"base":0,"changes":[]})")}) {
    EXPECT_EQ(post(body), gone) << body;
    EXPECT_EQ(kept(), after) << body;
  }
}

// Every other write of what the pilot keeps, and the writes to the controller,
// as the page names itself in them (the header X-Quorvane-Page): one of a page
// older than the newest, or a browser page's that names no page, is refused
// before it changes anything; the newest page's and a script's (no page named,
// no origin) go through to the route.
struct PageWriteCase {
  const char* name;
  const char* path;
  std::string body;
  std::string done;  // the start of the route's own reply when the write goes through
  bool changes = true;  // what is kept changes then
};

// The paths of the routes the route table marks as writes of what is kept.
std::set<std::string> marked_writes() {
  std::set<std::string> marked;
  for (const RouteMark& route : route_marks())
    if (route.writes == RouteWrites::kept) marked.insert(std::string(route.path));
  return marked;
}

TEST(WorkState, StoreAndControllerWritesOfAnOlderPageAreRefused) {
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const std::string body_file = qvtest::temp_dir() + "/page_write.json";
  const std::string chosen_dir = qvtest::temp_dir() + "/chosen store";
  // {reply, status} of a request with the token and `from` the headers of
  // where it comes from; with a page named (not empty), its browser's origin too.
  const auto request = [&](const std::string& path, const std::string& body, const std::string& page,
                           std::vector<std::string> from = {}) {
    std::vector<std::string> args = server.auth();
    args.insert(args.end(), {"-w", "\n%{http_code}"});
    if (!page.empty()) args.insert(args.end(), {"-H", "Origin: " + server.address(), "-H", "X-Quorvane-Page: " + page});
    args.insert(args.end(), from.begin(), from.end());
    if (!body.empty()) {
      qvtest::write_file(body_file, body);
      args.insert(args.end(), {"--data-binary", "@" + body_file});
    }
    args.push_back(server.address() + path);
    const std::string out = curl(args).out;
    const auto cut = out.rfind('\n');
    return std::pair{out.substr(0, cut), out.substr(cut + 1)};
  };
  // Setting up and reading back, by the raw request driver: quicker than curl.
  const auto script = [&](const std::string& path, const std::string& body) {
    return body.empty() ? get_reply(server.port(), path).body : post_request(server.port(), path, body).body;
  };
  // The store, the settings and the working state as a page reads them.
  const auto kept = [&] {
    std::string all;
    for (const char* path : {"/api/store/info", "/api/store/load?kind=project&name=Field%20one",
                             "/api/store/load?kind=project&name=Field%20two", "/api/presets", "/api/settings",
                             "/api/work"})
      all += script(path, "") + "\n";
    // The times of the files would differ after any write.
    return std::regex_replace(all, std::regex(R"("mtime":\d+)"), R"("mtime":0)");
  };
  // What an earlier session kept: the project at 86 m and one preset.
  const auto start_over = [&] {
    script("/api/store/dir", R"({"dir":""})");
    script("/api/store/delete", R"({"kind":"project","name":"Field two"})");
    script("/api/store/save", R"({"kind":"project","name":"Field one","data":{"params":{"altitude":86}}})");
    script("/api/store/save", R"({"kind":"preset","name":"Soft","data":{"params":{"speed":3}}})");
    script("/api/settings", R"({"cfg":{"autosave":true}})");
    script("/api/work", R"({"work":{"params":{"altitude":86}}})");
  };
  const std::vector<PageWriteCase> cases = {
      {"project save", "/api/store/save", R"({"kind":"project","name":"Field one","data":{"params":{"altitude":72}}})",
       R"({"file":"Field one","dir":")"},
      {"preset save", "/api/store/save", R"({"kind":"preset","name":"Soft","data":{"params":{"speed":5}}})",
       R"({"file":"Soft","dir":")"},
      {"preset delete", "/api/store/delete", R"({"kind":"preset","name":"Soft"})", R"({"ok":true})"},
      {"project rename", "/api/store/rename", R"({"kind":"project","old":"Field one","new":"Field two"})",
       R"({"ok":true})"},
      {"store folder", "/api/store/dir", R"({"dir":")" + chosen_dir + R"("})", R"({"dir":")" + chosen_dir},
      {"settings", "/api/settings", R"({"cfg":{"autosave":false}})", R"({"ok":true})"},
      {"working state", "/api/work", R"({"work":{"params":{"altitude":72}}})", R"({"ok":true})"},
      // Their own refusals of a request that names no device show that they ran.
      {"controller upload", "/api/rc/upload", R"({"template":"%%%%"})",
       R"({"error":"The template file could not be read."})", false},
        {"controller restore", "/api/rc/restore", R"({"method":"adb","uuid":"-"})",
       R"({"error":"no backup for this slot"})", false},
  };
  const auto number_of = [&] {
    std::smatch number;
    const std::string reply = script("/api/work?page=new", "");
    EXPECT_TRUE(std::regex_search(reply, number, std::regex(R"("page":(\d+))"))) << reply;
    return number[1].str();
  };
  for (const PageWriteCase& c : cases) {
    start_over();
    const std::string older = number_of();
    const std::string newest = number_of();
    const std::string before = kept();
    const auto [refused, refused_status] = request(c.path, c.body, older);
    EXPECT_EQ(refused_status, "409") << c.name;
    EXPECT_EQ(refused, kPageReplacedReply) << c.name;
    EXPECT_EQ(kept(), before) << c.name << ": nothing changed";
    // A browser's page that names no page: by its origin, or by where the browser says it comes from.
    for (const std::vector<std::string>& from : {std::vector<std::string>{"-H", "Origin: " + server.address()},
                                                 std::vector<std::string>{"-H", "Sec-Fetch-Site: same-origin"}}) {
      const auto [unnumbered, unnumbered_status] = request(c.path, c.body, "", from);
      EXPECT_EQ(unnumbered_status, "409") << c.name << ", " << from[1];
      EXPECT_EQ(unnumbered, kPageUnnumberedReply) << c.name << ", " << from[1];
      EXPECT_EQ(kept(), before) << c.name << ", " << from[1] << ": nothing changed";
    }
    for (const std::string& page : {newest, std::string()}) {
      start_over();
      const auto [reply, status] = request(c.path, c.body, page);
      EXPECT_EQ(status, "200") << c.name << ", page " << page;
      EXPECT_TRUE(reply.starts_with(c.done)) << c.name << ", page " << page << ": " << reply;
      EXPECT_EQ(kept() != before, c.changes) << c.name << ", page " << page;
    }
  }
  // A name that is no page number is no page's: a script's write goes through, a page's is refused.
  for (const std::string odd_name : {"one", "0", "-2", "1234567890123456"}) {
    const std::vector<std::string> named = {"-H", "X-Quorvane-Page: " + odd_name};
    std::vector<std::string> from_page = named;
    from_page.insert(from_page.end(), {"-H", "Origin: " + server.address()});
    const auto [odd, odd_status] = request("/api/store/save", R"({"kind":"project","name":"Field one"})", "", named);
    EXPECT_EQ(odd_status, "200") << odd_name << ": " << odd;
    const auto [odd_page, odd_page_status] =
        request("/api/store/save", R"({"kind":"project","name":"Field one"})", "", from_page);
    EXPECT_EQ(odd_page_status, "409") << odd_name;
    EXPECT_EQ(odd_page, kPageUnnumberedReply) << odd_name;
  }
  // Each write the route table marks has its case above, and no other route.
  std::set<std::string> covered;
  for (const PageWriteCase& c : cases) covered.insert(c.path);
  EXPECT_EQ(covered, marked_writes());
}

// The route table walked over HTTP: every route marked as a write refuses one
// that names a page older than the newest, and one from a browser's page that
// names none; no read is refused for either (the working state's GET among them). Outside services and the device tools are
// out of reach: nothing leaves the machine.
TEST(WorkState, TheRouteTableMarksTheWritesAnOlderPageMayNotMake) {
  const std::string no_tools = qvtest::temp_dir() + "/no-tools";
  fs::create_directories(no_tools);
  ServerProcess server({"--port", "0", "--no-browser"},
                       {"PATH=" + no_tools, "QV_GEOCODER_URL=http://127.0.0.1:9/g",
                        "QV_OPENMETEO_URL=http://127.0.0.1:9/w", "QV_OVERPASS_URL=http://127.0.0.1:9/o",
                        "QV_ELEVATION_URL=http://127.0.0.1:9/e"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto number_of = [&] {
    std::smatch number;
    const std::string reply = get_reply(server.port(), "/api/work?page=new").body;
    EXPECT_TRUE(std::regex_search(reply, number, std::regex(R"("page":(\d+))"))) << reply;
    return number[1].str();
  };
  const std::string older = number_of();
  number_of();
  for (const RouteMark& route : route_marks()) {
    for (const std::string& named : {older, std::string()}) {
      const std::string where =
          std::string(route.method) + " " + std::string(route.path) + (named.empty() ? ", no page named" : "");
      const std::string refusal = named.empty() ? kPageUnnumberedReply : kPageReplacedReply;
      std::vector<std::string> args = server.auth();
      args.insert(args.end(), {"-w", "\n%{http_code}", "-H", "Origin: " + server.address(), "-X", std::string(route.method)});
      if (!named.empty()) args.insert(args.end(), {"-H", "X-Quorvane-Page: " + named});
      if (route.method == "POST") args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "{}"});
      args.push_back(server.address() + std::string(route.path));
      const std::string out = curl(args).out;
      const auto cut = out.rfind('\n');
      ASSERT_NE(cut, std::string::npos) << where << ": " << out;
      const std::string body = out.substr(0, cut);
      const std::string status = out.substr(cut + 1);
      if (route.writes == RouteWrites::kept) {
        EXPECT_EQ(route.method, "POST") << where;
        EXPECT_EQ(status, "409") << where;
        EXPECT_EQ(body, refusal) << where;
      } else {
        EXPECT_NE(body, kPageReplacedReply) << where;
        EXPECT_NE(body, kPageUnnumberedReply) << where;
        if (route.method == "GET") {
          EXPECT_NE(status, "409") << where << ": " << body;
        }
      }
    }
  }
}

// The page keeps its own list of the routes whose writes name it and that it
// stops once it writes nothing more (web/state.js): the route table's marks.
TEST(WorkState, ThePageListsTheWritesTheRouteTableMarks) {
  const std::string source = qvtest::read_file(std::string(QV_SOURCE_DIR) + "/web/state.js");
  std::smatch list;
  ASSERT_TRUE(std::regex_search(source, list, std::regex(R"(export const WRITE_ROUTES = \[([^\]]*)\];)")));
  const std::string names = list[1].str();
  std::set<std::string> listed;
  const std::regex quoted(R"('([^']*)')");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), quoted); it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1].str());
  EXPECT_EQ(listed, marked_writes());
}

}  // namespace
