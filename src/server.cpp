#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cam.h"
#include "fetch.h"
#include "params.h"
#include "util.h"
#include "zones.h"
#include "web_files.h"

extern char** environ;

namespace {

constexpr std::string_view kTitle = "Vorlund Quorvane";
constexpr std::string_view kVersion = "1.3.1";
constexpr std::string_view kNotice =
    "Plans waypoint missions for DJI camera drones; check every mission before you fly it.";
constexpr std::string_view kNotAvailable = "This feature is not available in this edition yet.";
constexpr std::string_view kInternalError = "Internal error while planning - please check the inputs.";
constexpr std::string_view kTilesAddress =
    "https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}";
constexpr std::string_view kBrand = "Imagery: \xC2\xA9 Esri \xC2\xB7 Map data: \xC2\xA9 OpenStreetMap, \xC2\xA9 CARTO";
constexpr unsigned kMaxActiveConnections = 64;  // more than this active: close unanswered
constexpr std::size_t kStackBytes = 16u * 1024 * 1024;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kSettingsLimit = 100'000;

std::string port_text(std::uint16_t port) {
  char digits[8];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
}

// ---------------------------------------------------------------------------
// Socket helpers

std::string system_error_text(int error) {
  // A receive time-out shows up as EAGAIN, whose text says nothing useful.
  if (error == EAGAIN || error == EWOULDBLOCK) error = ETIMEDOUT;
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

void set_timeout(int fd, int option, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One chunk appended to `buffer`; 0 on an orderly close, -1 with errno set.
ssize_t receive_chunk(int fd, std::string& buffer) {
  const std::size_t old_size = buffer.size();
  buffer.resize(old_size + kReadChunk);
  ssize_t got;
  do {
    got = recv(fd, buffer.data() + old_size, kReadChunk, 0);
  } while (got < 0 && errno == EINTR);
  buffer.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  return got;
}

bool send_all(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// After the reply: stop sending and read what the client still sends for a
// short while, so closing with unread bytes does not reset the connection
// and destroy the reply before the client has read it.
void drain_and_close(int fd) {
  shutdown(fd, SHUT_WR);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  char sink[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// Reading and checking one request

struct ReadOutcome {
  std::optional<HttpRequest> request;
  std::string error;  // "closed" means: send nothing
};

ReadOutcome read_request(int fd) {
  std::string buffer;
  buffer.reserve(4096);
  std::optional<std::size_t> head_end;
  while (!head_end) {
    const ssize_t got = receive_chunk(fd, buffer);
    if (got == 0) return {std::nullopt, "closed"};
    if (got < 0) return {std::nullopt, system_error_text(errno)};
    if (buffer.size() >= 4) head_end = find_head_end(buffer);
    if (!head_end && buffer.size() >= kHeadLimit) return {std::nullopt, "header too large"};
  }
  auto request = parse_request_head(std::string_view(buffer).substr(0, *head_end));
  if (!request) return {std::nullopt, request.error()};
  const auto length = request_content_length(request->headers);
  if (!length) return {std::nullopt, length.error()};

  std::string body = buffer.substr(*head_end + 4);
  buffer = std::string();
  while (body.size() < *length) {
    const ssize_t got = receive_chunk(fd, body);
    if (got == 0) return {std::nullopt, "truncated body"};
    if (got < 0) return {std::nullopt, system_error_text(errno)};
  }
  body.resize(static_cast<std::size_t>(*length));
  request->body = std::move(body);
  return {std::move(*request), {}};
}

bool host_allowed(const HttpRequest& request, const std::string& port) {
  const std::string* host = find_header(request.headers, "host");
  if (!host) return false;
  const std::string value = to_lower_ascii(*host);
  return value == "127.0.0.1:" + port || value == "localhost:" + port || value == "127.0.0.1" ||
         value == "localhost";
}

bool origin_allowed(const HttpRequest& request, const std::string& port) {
  if (request.method == "GET" || request.method == "HEAD") return true;
  const std::string* origin = find_header(request.headers, "origin");
  if (!origin) return true;
  return *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
}

// Request texts go to the console with control bytes blanked, so a crafted
// path cannot send terminal escape sequences.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

HttpResponse guarded_route(const RequestHandler& router, const HttpRequest& request) {
  std::string failure;
  try {
    return router(request);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  std::fprintf(stderr, "Request %s %s failed: %s\n", printable(request.method).c_str(),
               printable(request.path).c_str(), printable(failure).c_str());
  return json_response_with_status(200, JsonValue::object({{"error", json_string(kInternalError)}}));
}

HttpResponse answer(const ConnectionTask& task, bool& send_reply) {
  ReadOutcome outcome = read_request(task.socket);
  if (!outcome.request) {
    send_reply = outcome.error != "closed";
    return text_response(400, "Bad request: " + outcome.error);
  }
  const std::string port = port_text(task.port);
  if (!host_allowed(*outcome.request, port)) return text_response(403, "Forbidden host");
  if (!origin_allowed(*outcome.request, port))
    return text_response(403, "Cross-origin request refused");
  return guarded_route(*task.router, *outcome.request);
}

}  // namespace

void serve_connection(ConnectionTask task) {
  set_timeout(task.socket, SO_RCVTIMEO, task.limits.receive_timeout_ms);
  set_timeout(task.socket, SO_SNDTIMEO, task.limits.send_timeout_ms);
  try {
    bool send_reply = true;
    const HttpResponse reply = answer(task, send_reply);
    // MSG_MORE lets head and body leave together instead of the body waiting
    // for the client's delayed acknowledgement of the head.
    if (send_reply && send_all(task.socket, response_head(reply), reply.body.empty() ? 0 : MSG_MORE))
      send_all(task.socket, reply.body);
  } catch (...) {
    // Out of memory while reading or writing: this connection is dropped,
    // the server goes on.
  }
  drain_and_close(task.socket);
  task.router.reset();
  auto active = std::move(task.active);
  if (active) active->fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Start-up and the accept loop

std::expected<Listener, std::string> listen_on_free_port(std::uint16_t start_port) {
  const unsigned last = std::min(65535u, static_cast<unsigned>(start_port) + 19u);
  for (unsigned port = start_port; port <= last; ++port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd, 128) == 0) {
      // Port 0 lets the system choose; every later check needs the real one.
      socklen_t size = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
      return Listener{fd, ntohs(address.sin_port)};
    }
    close(fd);
  }
  return std::unexpected("No free port between " + port_text(start_port) + " and " +
                         port_text(static_cast<std::uint16_t>(last)));
}

namespace {

extern "C" void* connection_thread(void* raw) {
  std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(raw));
  serve_connection(std::move(*task));
  return nullptr;
}

bool start_connection_thread(std::unique_ptr<ConnectionTask>& task) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, connection_thread, task.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return false;
  task.release();  // the thread owns it now
  return true;
}

// The default browser through xdg-open: output discarded, not waited for,
// a failure ignored. A detached thread reaps the child so it leaves no zombie.
void open_browser(const std::string& address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: the finished child stays a zombie, nothing worse.
  }
}

}  // namespace

void accept_connections(const Listener& listener, ConnectionLimits limits) {
  const auto router = std::make_shared<const RequestHandler>(route_request);
  const auto active = std::make_shared<std::atomic<unsigned>>(0);
  while (true) {
    const int fd = accept4(listener.socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (active->load() > kMaxActiveConnections) {
      close(fd);
      continue;
    }
    active->fetch_add(1);
    auto task = std::make_unique<ConnectionTask>(ConnectionTask{fd, router, active, listener.port, limits});
    if (!start_connection_thread(task)) {
      task.reset();
      close(fd);
      active->fetch_sub(1);
    }
  }
}

int run_server(const ServerSettings& settings) {
  // A client that hangs up must never end the process.
  signal(SIGPIPE, SIG_IGN);
  const auto listener = listen_on_free_port(settings.start_port);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  const std::string address = "http://127.0.0.1:" + port_text(listener->port);
  std::printf("%s is running at %s - close this window to stop.\n%s\n", std::string(kTitle).c_str(),
              address.c_str(), std::string(kNotice).c_str());
  std::fflush(stdout);

  const auto folder = default_app_dir();
  create_app_dir(folder);
  store_app_dir(folder);

  if (settings.open_browser) open_browser(address + "/");
  accept_connections(*listener);
}

// ---------------------------------------------------------------------------
// Router

const std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https://server.arcgisonline.com https://*.basemaps.cartocdn.com; "
    "connect-src 'self'; font-src 'self'; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

namespace {

struct StaticRow {
  std::string_view path;
  std::string_view content_type;
  std::string_view file;  // under static/
};

constexpr std::string_view kJs = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kWoff2 = "font/woff2";

constexpr StaticRow kStaticRows[] = {
    {"/", "text/html; charset=utf-8", "index.html"},
    {"/static/app.css", kCss, "app.css"},
    {"/static/app.js", kJs, "app.js"},
    {"/static/favicon.svg", "image/svg+xml", "favicon.svg"},
    {"/static/fonts.css", kCss, "fonts.css"},
    {"/static/icon-192.png", kPng, "icon-192.png"},
    {"/static/icon-512.png", kPng, "icon-512.png"},
    {"/static/local_prelude.js", kJs, "local_prelude.js"},
    {"/static/vendor/MANIFEST.sha256", "application/octet-stream", "vendor/MANIFEST.sha256"},
    {"/static/vendor/OrbitControls.js", kJs, "vendor/OrbitControls.js"},
    {"/static/vendor/fonts/inter-400.woff2", kWoff2, "vendor/fonts/inter-400.woff2"},
    {"/static/vendor/fonts/inter-500.woff2", kWoff2, "vendor/fonts/inter-500.woff2"},
    {"/static/vendor/fonts/inter-600.woff2", kWoff2, "vendor/fonts/inter-600.woff2"},
    {"/static/vendor/fonts/inter-700.woff2", kWoff2, "vendor/fonts/inter-700.woff2"},
    {"/static/vendor/fonts/jbmono-500.woff2", kWoff2, "vendor/fonts/jbmono-500.woff2"},
    {"/static/vendor/images/layers-2x.png", kPng, "vendor/images/layers-2x.png"},
    {"/static/vendor/images/layers.png", kPng, "vendor/images/layers.png"},
    {"/static/vendor/images/marker-icon-2x.png", kPng, "vendor/images/marker-icon-2x.png"},
    {"/static/vendor/images/marker-icon.png", kPng, "vendor/images/marker-icon.png"},
    {"/static/vendor/images/marker-shadow.png", kPng, "vendor/images/marker-shadow.png"},
    {"/static/vendor/images/spritesheet-2x.png", kPng, "vendor/images/spritesheet-2x.png"},
    {"/static/vendor/images/spritesheet.png", kPng, "vendor/images/spritesheet.png"},
    {"/static/vendor/images/spritesheet.svg", "image/svg+xml", "vendor/images/spritesheet.svg"},
    {"/static/vendor/leaflet.css", kCss, "vendor/leaflet.css"},
    {"/static/vendor/leaflet.draw.css", kCss, "vendor/leaflet.draw.css"},
    {"/static/vendor/leaflet.draw.js", kJs, "vendor/leaflet.draw.js"},
    {"/static/vendor/leaflet.js", kJs, "vendor/leaflet.js"},
    {"/static/vendor/three.min.js", kJs, "vendor/three.min.js"},
};

std::vector<StaticAsset> build_static_assets() {
  std::vector<StaticAsset> assets;
  for (const auto& row : kStaticRows) {
    std::string_view body;
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i)
      if (kEmbeddedFiles[i].path == row.file) body = kEmbeddedFiles[i].bytes;
    assets.push_back({row.path, row.content_type, body});
  }
  return assets;
}

HttpResponse fixed_health() { return json_response(JsonValue::object({{"ok", JsonValue::boolean(true)}})); }

HttpResponse fixed_version() {
  return json_response(
      JsonValue::object({{"version", json_string(kVersion)}, {"app", json_string(kTitle)}}));
}

HttpResponse fixed_manifest() {
  return json_response(JsonValue::object({
      {"name", json_string(kTitle)},
      {"short_name", json_string("Quorvane")},
      {"start_url", json_string("/")},
      {"display", json_string("standalone")},
      {"background_color", json_string("#0b0d10")},
      {"theme_color", json_string("#0b0d10")},
  }));
}

struct Route {
  std::string_view method;
  std::string_view path;
  HttpResponse (*handler)(const HttpRequest&);
};

// The remote-controller routes join this table with their handlers; until
// then they answer "not available".
const Route kRoutes[] = {
    {"POST", "/api/plan", [](const HttpRequest& r) { return handle_plan(r.body); }},
    {"POST", "/api/export", [](const HttpRequest& r) { return handle_export(r.body); }},
    {"POST", "/api/import", [](const HttpRequest& r) { return handle_import(r); }},
    {"GET", "/api/store/info", [](const HttpRequest&) { return handle_store_info(); }},
    {"GET", "/api/store/list", [](const HttpRequest&) { return handle_store_list(); }},
    {"GET", "/api/store/load", [](const HttpRequest& r) { return handle_store_load(r.query); }},
    {"POST", "/api/store/save", [](const HttpRequest& r) { return handle_store_save(r.body); }},
    {"POST", "/api/store/delete", [](const HttpRequest& r) { return handle_store_delete(r.body); }},
    {"POST", "/api/store/rename", [](const HttpRequest& r) { return handle_store_rename(r.body); }},
    {"POST", "/api/store/dir", [](const HttpRequest& r) { return handle_store_dir(r.body); }},
    {"GET", "/api/presets", [](const HttpRequest&) { return handle_presets(); }},
    {"GET", "/api/geocode", [](const HttpRequest& r) { return handle_geocode(r.query); }},
    {"GET", "/api/weather", [](const HttpRequest& r) { return handle_weather(r.query); }},
    {"POST", "/api/settings", [](const HttpRequest& r) { return handle_settings_post(r.body); }},
    {"GET", "/healthz", [](const HttpRequest&) { return fixed_health(); }},
    {"GET", "/api/version", [](const HttpRequest&) { return fixed_version(); }},
    {"GET", "/manifest.webmanifest", [](const HttpRequest&) { return fixed_manifest(); }},
    {"GET", "/api/meta", [](const HttpRequest&) { return handle_meta(); }},
    {"GET", "/api/settings", [](const HttpRequest&) { return handle_settings_get(); }},
    {"POST", "/api/osm/zones", [](const HttpRequest& r) { return handle_osm_zones(r.body); }},
    {"POST", "/api/gaps", [](const HttpRequest& r) { return handle_gap_analysis(r.body); }},
};

HttpResponse dispatch(const HttpRequest& request) {
  const bool get = request.method == "GET";
  if (!get && request.method != "POST") return text_response(404, "Not found");
  for (const auto& route : kRoutes)
    if (route.method == request.method && route.path == request.path) return route.handler(request);
  if (request.path.starts_with("/api/")) return error_response(kNotAvailable);
  if (get) {
    const std::string_view wanted =
        request.path == "/index.html" ? std::string_view("/") : std::string_view(request.path);
    for (const auto& asset : static_assets())
      if (asset.path == wanted) {
        HttpResponse reply;
        reply.content_type = asset.content_type;
        reply.body.assign(asset.body);
        return add_response_header(std::move(reply), "Cache-Control", "no-store");
      }
  }
  return text_response(404, "Not found");
}

}  // namespace

std::span<const StaticAsset> static_assets() {
  static const std::vector<StaticAsset> assets = build_static_assets();
  return assets;
}

HttpResponse route_request(const HttpRequest& request) {
  HttpResponse reply = dispatch(request);
  reply = add_response_header(std::move(reply), "X-Content-Type-Options", "nosniff");
  reply = add_response_header(std::move(reply), "X-Frame-Options", "DENY");
  reply = add_response_header(std::move(reply), "Referrer-Policy", "no-referrer");
  reply = add_response_header(std::move(reply), "Content-Security-Policy", kContentSecurityPolicy);
  if (request.path.starts_with("/api/"))
    reply = add_response_header(std::move(reply), "Cache-Control", "no-store");
  return reply;
}

// ---------------------------------------------------------------------------
// Meta and settings routes

HttpResponse handle_meta() {
  JsonValue meta = JsonValue::object();
  json_set_key(meta, "defaults", params_to_json(default_params()));
  json_set_key(meta, "cameras", cameras_json());
  json_set_key(meta, "rc", JsonValue::boolean(false));
  json_set_key(meta, "drones", drones_json());
  json_set_key(meta, "drone_order",
               json_string_array({"m3p", "m4p", "mini5p", "mini4p", "litox1"}));
  json_set_key(meta, "version", json_string(kVersion));
  json_set_key(meta, "brand", json_string(kBrand));
  json_set_key(meta, "tiles", json_string(kTilesAddress));
  return json_response(meta);
}

namespace {

std::mutex settings_lock;

std::filesystem::path settings_path() { return app_dir() / "settings.json"; }

}  // namespace

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char chunk[65536];
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

// Whole file through a temporary neighbour and a rename, so a reader never
// sees half a file and a failed write leaves the old one.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      bool keep_temporary_on_failure) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const int error = errno;
      close(fd);
      if (!keep_temporary_on_failure) unlink(temporary.c_str());
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    if (!keep_temporary_on_failure) unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

HttpResponse handle_settings_get() {
  JsonValue cfg;
  if (const auto bytes = read_whole_file(settings_path()); bytes && decode_utf8_lossy(*bytes) == *bytes)
    if (auto parsed = parse_json(*bytes)) cfg = std::move(*parsed);
  return json_response(JsonValue::object({{"cfg", std::move(cfg)}}));
}

HttpResponse handle_settings_post(std::string_view body) {
  const JsonValue request = parse_body_json(body);
  JsonValue cfg;
  if (const JsonValue* posted = request.find("cfg")) cfg = clone_json_value(*posted);
  std::string text;
  write_json_compact(cfg, text);
  if (text.size() > kSettingsLimit) return error_response("Settings too large.");
  const auto path = settings_path();
  std::lock_guard guard(settings_lock);
  if (const auto written = replace_file(path, text); !written)
    return error_response("Could not save the settings to " + path.string() + " (" +
                          system_error_text(written.error()) +
                          "); check that this folder exists and can be written.");
  return json_response(JsonValue::object({{"ok", JsonValue::boolean(true)}}));
}
