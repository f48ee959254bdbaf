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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cam.h"
#include "fetch.h"
#include "leftovers.h"
#include "params.h"
#include "planner.h"
#include "rc.h"
#include "util.h"
#include "web_files.h"
#include "zones.h"

extern char** environ;

namespace {

constexpr std::string_view kTitle = "Vorlund Quorvane";
constexpr std::string_view kVersion = "1.3.1";
constexpr std::string_view kNotice =
    "Plans waypoint missions for DJI camera drones; check every mission before you fly it.";
constexpr std::string_view kNotAvailable = "This feature is not available in this edition yet.";
constexpr std::string_view kTilesAddress =
    "https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}";
constexpr std::string_view kBrand = "Imagery: \xC2\xA9 Esri \xC2\xB7 Map data: \xC2\xA9 OpenStreetMap, \xC2\xA9 CARTO";
constexpr std::size_t kSettingsLimit = 100'000;
constexpr std::uint64_t kSmallBodyLimit = 64 * 1024;
constexpr std::string_view kRequestTooLarge = "That request is too large - reload the page and try again.";
constexpr std::string_view kWorkTooLarge =
    "This drawing is too large to keep over a reload - save it as a project instead.";
constexpr std::size_t kWorkLimit = 4 * 1024 * 1024;  // as a whole write's request may be
constexpr std::string_view kWorkBaseGone =
    "The last changes could not be kept - reload the page and make them again.";
constexpr std::string_view kWorkMissing =
    "Nothing was changed - send the working state under the key \"work\".";
constexpr std::string_view kSettingsMissing =
    "Nothing was changed - send the settings under the key \"cfg\".";
// The header in which a page's write names the page (its number from GET
// /api/work?page=new).
constexpr std::string_view kPageHeader = "X-Quorvane-Page";
constexpr std::string_view kPageReplaced =
    "This planner was opened again in another tab or after a reload - reload this page to go on here.";
constexpr std::string_view kPageUnnumbered =
    "This page did not finish opening, so nothing it sends is kept - reload this page to go on.";

// The default browser through xdg-open: output discarded, not waited for,
// a failure ignored. A detached thread reaps the child so it leaves no zombie.
void open_browser(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = target;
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

// The browser is started on a private file that sends it on to the link,
// never on the link itself: a command line stays readable by every local
// user in /proc for as long as the browser runs, which may be longer than
// this start. The file is the user's own (0600, in the private app folder);
// each start writes it again with its own token. Without it the browser gets
// the address without the token.
std::string opening_target(const std::filesystem::path& folder, const std::string& address,
                           const std::string& link) {
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\"><title>" + std::string(kTitle) +
      "</title></head><body><p><a href=\"" + link + "\">Open " + std::string(kTitle) +
      "</a></p></body></html>\n";
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(folder / "open.html", error);
  if (error || !replace_file(file, page, 0600)) return address + "/";
  return file.string();
}

// A copy that is ending lets go of its folder within moments; one that
// holds it longer is stopped or hung.
constexpr std::chrono::seconds kEndingCopyWait{5};

// The second start on a folder: the running copy's link instead of a copy of its own.
int hand_over(const std::filesystem::path& folder, const RunningCopy& running, bool browser) {
  std::printf("%s is already running for the app folder %s at http://127.0.0.1:%s - go on in its page, "
              "which the link below opens.\nOpen this link in your browser: %s\n",
              std::string(kTitle).c_str(), folder.c_str(), int_text(running.port).c_str(), running.link.c_str());
  std::fflush(stdout);
  if (browser)
    open_browser(opening_target(folder, "http://" + running.page_host + ":" + int_text(running.port), running.link));
  return 0;
}

}  // namespace

int run_server(const ServerSettings& settings) {
  // A client that hangs up must never end the process.
  signal(SIGPIPE, SIG_IGN);
  const auto folder = default_app_dir();
  create_app_dir(folder);
  if (const auto secured = secure_app_dir(folder); !secured) {
    std::fprintf(stderr, "%s\n", secured.error().c_str());
    return 1;
  }
  // Held until the process ends.
  FolderClaim claim = claim_app_folder(folder, kEndingCopyWait, [&folder] {
    std::fprintf(stderr, "%s for the app folder %s is still starting or ending - waiting up to %s seconds for it.\n",
                 std::string(kTitle).c_str(), folder.c_str(), int_text(kEndingCopyWait.count()).c_str());
  });
  if (claim.outcome == FolderClaim::Outcome::already_running)
    return hand_over(folder, claim.running, settings.open_browser);
  if (claim.outcome == FolderClaim::Outcome::cannot_lock) {
    std::fprintf(stderr, "%s\n", claim.problem.c_str());
    return 1;
  }
  if (claim.outcome == FolderClaim::Outcome::not_answering) {
    // A copy without a readable record could not be asked at all.
    const std::string found = claim.problem.empty() ? std::string("does not answer") : claim.problem;
    std::fprintf(stderr,
                 "%s is already running for the app folder %s but %s - close its window or end it, "
                 "then start Quorvane again.\n",
                 std::string(kTitle).c_str(), folder.c_str(), found.c_str());
    return 1;
  }

  remove_leftovers_at_start(folder);
  const auto listener = listen_on_free_port(settings.start_port);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  store_app_dir(folder);
  // What a killed write left behind; a write in progress is younger.
  remove_stale_temporaries(folder, true);
  for (const std::string_view kind : {"project", "preset"}) remove_stale_temporaries(get_store_kind_dir(kind), false);

  const auto token = make_access_token();
  if (!token) {
    std::fprintf(stderr, "The access token could not be made (%s); start Quorvane again.\n", token.error().c_str());
    return 1;
  }
  const auto page_host = make_page_host();
  if (!page_host) {
    std::fprintf(stderr, "The page's address could not be made (%s); start Quorvane again.\n", page_host.error().c_str());
    return 1;
  }
  // The token rides in the fragment, which browsers never send to a server;
  // the page keeps it in its own origin's storage. Both are new at every
  // start: whatever served this port while the planner was not running may
  // have read the stored token, or left a service worker in the browser for
  // the addresses it could know, which the new name is not one of.
  const std::string page_address = "http://" + *page_host + ":" + int_text(listener->port);
  const std::string link = page_address + "/#token=" + *token;
  // A new secret at every start, which a second start challenges this copy
  // to prove before it hands over the link.
  const auto secret = make_access_token();
  if (!secret) {
    std::fprintf(stderr, "The access token could not be made (%s); start Quorvane again.\n", secret.error().c_str());
    return 1;
  }
  // The folder locked, which the proof names and every write checks is still
  // the one at the path.
  const std::string held = open_folder_identity(claim.lock.folder_fd()).value_or("");
  keep_running_secret(*secret, held);
  hold_app_dir(held);
  if (const auto lost = app_dir_lost()) {
    std::fprintf(stderr, "%s\n", lost->c_str());
    return 1;
  }
  // Before anything is printed: a start that follows finds this copy. A
  // folder that cannot keep the record cannot keep the pilot's work either.
  if (const auto recorded = record_running_copy(folder, RunningCopy{listener->port, *page_host, link, *secret});
      !recorded) {
    std::fprintf(stderr, "%s\n", recorded.error().c_str());
    return 1;
  }
  forget_running_copy_at_stop(claim.lock);
  const std::string address = "http://127.0.0.1:" + int_text(listener->port);
  std::printf("%s is running at %s - close this window to stop.\n%s\n", std::string(kTitle).c_str(),
              address.c_str(), std::string(kNotice).c_str());
  std::printf("Open this link in your browser: %s\n", link.c_str());
  std::fflush(stdout);

  if (settings.open_browser) open_browser(opening_target(folder, page_address, link));
  ConnectionLoop loop(listener->socket, ServerOptions{listener->port, *token, {}, 0, *page_host});
  loop.run();
  forget_running_copy();
  return 0;
}

// ---------------------------------------------------------------------------
// Router

const std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https://server.arcgisonline.com https://*.basemaps.cartocdn.com; "
    "connect-src 'self'; font-src 'self'; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

namespace {

HttpResponse with_router_headers(const HttpRequest& request, HttpResponse reply) {
  reply = add_response_header(std::move(reply), "X-Content-Type-Options", "nosniff");
  reply = add_response_header(std::move(reply), "X-Frame-Options", "DENY");
  reply = add_response_header(std::move(reply), "Referrer-Policy", "no-referrer");
  reply = add_response_header(std::move(reply), "Content-Security-Policy", kContentSecurityPolicy);
  if (request.path.starts_with("/api/"))
    reply = add_response_header(std::move(reply), "Cache-Control", "no-store");
  return reply;
}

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

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::string_view kMissionTooLarge =
    "That mission request is too large - simplify the outline or split the area into smaller parts.";

struct Route {
  std::string_view method;
  std::string_view path;
  // kKeeps: a write of what the pilot keeps or to the controller, which the
  // page that sends it names (kPageHeader); one from a page older than the
  // newest, or from a browser's page that names none, is refused before it runs.
  RouteWrites writes;
  HttpResponse (*handler)(const HttpRequest&);
  // Bodies above this are refused by their byte count, before any parsing.
  std::uint64_t body_limit = kSmallBodyLimit;
  std::string_view too_large = kRequestTooLarge;
  RouteLane lane = RouteLane::general;
  // For a look-up: its answer when it cannot start in time.
  HttpResponse (*busy)() = nullptr;
};

constexpr RouteWrites kKeeps = RouteWrites::kept;
constexpr RouteWrites kKeepsNothing = RouteWrites::nothing_kept;

HttpResponse place_search_busy() { return lookup_unreachable(kPlaceSearchUnreachable); }
HttpResponse weather_busy() { return lookup_unreachable(kWeatherUnreachable); }
HttpResponse zones_busy() { return error_response(kOsmUnavailable); }

const Route kRoutes[] = {
    {"POST", "/api/plan", kKeepsNothing, [](const HttpRequest& r) { return handle_plan(r.body); }, 16 * kMiB,
     kMissionTooLarge},
    {"POST", "/api/export", kKeepsNothing, [](const HttpRequest& r) { return handle_export(r.body); }, 16 * kMiB,
     kMissionTooLarge},
    // The file may be 3,000,000 bytes; the form around it adds a little.
    {"POST", "/api/import", kKeepsNothing, [](const HttpRequest& r) { return handle_import(r); },
     3'000'000 + 64 * kKiB, "That file is too large."},
    {"GET", "/api/store/info", kKeepsNothing, [](const HttpRequest&) { return handle_store_info(); }},
    {"GET", "/api/store/list", kKeepsNothing, [](const HttpRequest&) { return handle_store_list(); }},
    {"GET", "/api/store/load", kKeepsNothing, [](const HttpRequest& r) { return handle_store_load(r.query); }},
    {"POST", "/api/store/save", kKeeps, [](const HttpRequest& r) { return handle_store_save(r.body); }, 4 * kMiB,
     "That project is too large to save."},
    {"POST", "/api/store/delete", kKeeps, [](const HttpRequest& r) { return handle_store_delete(r.body); }},
    {"POST", "/api/store/rename", kKeeps, [](const HttpRequest& r) { return handle_store_rename(r.body); }},
    {"POST", "/api/store/dir", kKeeps, [](const HttpRequest& r) { return handle_store_dir(r.body); }},
    {"GET", "/api/presets", kKeepsNothing, [](const HttpRequest&) { return handle_presets(); }},
    {"GET", "/api/geocode", kKeepsNothing, [](const HttpRequest& r) { return handle_geocode(r.query); },
     kSmallBodyLimit, kRequestTooLarge, RouteLane::outside, place_search_busy},
    {"GET", "/api/weather", kKeepsNothing, [](const HttpRequest& r) { return handle_weather(r.query); },
     kSmallBodyLimit, kRequestTooLarge, RouteLane::outside, weather_busy},
    {"POST", "/api/settings", kKeeps, [](const HttpRequest& r) { return handle_settings_post(r.body); }, 1 * kMiB,
     "Settings too large."},
    {"GET", "/healthz", kKeepsNothing, [](const HttpRequest& r) { return health_reply(r); }},
    {"GET", "/api/version", kKeepsNothing, [](const HttpRequest&) { return fixed_version(); }},
    {"GET", "/manifest.webmanifest", kKeepsNothing, [](const HttpRequest&) { return fixed_manifest(); }},
    {"GET", "/api/meta", kKeepsNothing, [](const HttpRequest&) { return handle_meta(); }},
    {"GET", "/api/settings", kKeepsNothing, [](const HttpRequest& r) { return handle_settings_get(r.query); }},
    {"GET", "/api/work", kKeepsNothing, [](const HttpRequest& r) { return handle_work_get(r.query); }},
    {"POST", "/api/work", kKeeps, [](const HttpRequest& r) { return handle_work_post(r.body); }, 4 * kMiB,
     kWorkTooLarge},
    // An outline of 5000 imported points is about 200 KB.
    {"POST", "/api/osm/zones", kKeepsNothing, [](const HttpRequest& r) { return handle_osm_zones(r.body); },
     1 * kMiB, kMissionTooLarge, RouteLane::outside, zones_busy},
    {"POST", "/api/gaps", kKeepsNothing, [](const HttpRequest& r) { return handle_gap_analysis(r.body); },
     16 * kMiB, "That photo list is too large - check the photos in smaller groups."},
    {"GET", "/api/rc/status", kKeepsNothing, [](const HttpRequest&) { return handle_rc_status(); },
     kSmallBodyLimit, kRequestTooLarge, RouteLane::device},
    {"POST", "/api/rc/slots", kKeepsNothing, [](const HttpRequest& r) { return handle_rc_slots(r.body); },
     kSmallBodyLimit, kRequestTooLarge, RouteLane::device},
    // A planning request, as for the plan route.
    {"POST", "/api/rc/upload", kKeeps, [](const HttpRequest& r) { return handle_rc_upload(r.body, pilot_planning_steps()); }, 16 * kMiB,
     kMissionTooLarge, RouteLane::device},
    {"POST", "/api/rc/restore", kKeeps, [](const HttpRequest& r) { return handle_rc_restore(r.body); },
     kSmallBodyLimit, kRequestTooLarge, RouteLane::device},
    // The download of the platform tools goes through curl, then the device lock.
    {"POST", "/api/rc/install", kKeepsNothing, [](const HttpRequest&) { return handle_rc_install(); },
     kSmallBodyLimit, kRequestTooLarge, RouteLane::device},
};

const Route* find_route(std::string_view method, std::string_view path) {
  for (const auto& route : kRoutes)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

std::optional<HttpResponse> page_header_refusal(const HttpRequest& request);

HttpResponse dispatch(const HttpRequest& request) {
  const bool get = request.method == "GET";
  if (!get && request.method != "POST") return text_response(404, "Not found");
  if (const Route* route = find_route(request.method, request.path)) {
    if (std::max<std::uint64_t>(request.body.size(), request.content_length) > route->body_limit)
      return error_response(route->too_large);
    if (route->writes == RouteWrites::kept) {
      if (auto refused = page_header_refusal(request)) return std::move(*refused);
      // A copy whose folder was moved away would write into another's.
      if (const auto lost = app_dir_lost())
        return json_response_with_status(409, JsonValue::object({{"error", json_string(*lost)}}));
    }
    return route->handler(request);
  }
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

std::vector<RouteMark> route_marks() {
  std::vector<RouteMark> marks;
  for (const auto& route : kRoutes) marks.push_back({route.method, route.path, route.writes});
  return marks;
}

std::uint64_t route_body_limit(std::string_view method, std::string_view path) {
  const Route* route = find_route(method, path);
  return route ? route->body_limit : kSmallBodyLimit;
}

RouteLane route_lane(std::string_view method, std::string_view path) {
  const Route* route = find_route(method, path);
  return route ? route->lane : RouteLane::general;
}

std::optional<HttpResponse> route_busy_reply(const HttpRequest& request) {
  const Route* route = find_route(request.method, request.path);
  if (!route || !route->busy) return std::nullopt;
  return with_router_headers(request, route->busy());
}

std::span<const StaticAsset> static_assets() {
  static const std::vector<StaticAsset> assets = build_static_assets();
  return assets;
}

HttpResponse route_request(const HttpRequest& request) { return with_router_headers(request, dispatch(request)); }


// ---------------------------------------------------------------------------
// Meta and settings routes

HttpResponse handle_meta() {
  JsonValue meta = JsonValue::object();
  json_set_key(meta, "defaults", params_to_json(default_params()));
  json_set_key(meta, "cameras", cameras_json());
  json_set_key(meta, "rc", JsonValue::boolean(false));
  json_set_key(meta, "drones", drones_json());
  std::vector<std::string> drone_order;
  for (const DroneSpec& drone : drone_table()) drone_order.emplace_back(drone.id);
  json_set_key(meta, "drone_order", json_string_array(std::move(drone_order)));
  json_set_key(meta, "version", json_string(kVersion));
  json_set_key(meta, "brand", json_string(kBrand));
  json_set_key(meta, "tiles", json_string(kTilesAddress));
  return json_response(meta);
}

namespace {

// The settings and the working state are the pilot's across the pages that
// keep them: one lock orders their writes and the page numbers below.
std::mutex kept_lock;

std::filesystem::path settings_path() { return app_dir() / "settings.json"; }
std::filesystem::path work_path() { return app_dir() / "work.json"; }

// A file the server keeps as JSON; null when missing, damaged or not UTF-8.
JsonValue read_kept_json(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes || decode_utf8_lossy(*bytes) != *bytes) return {};
  auto parsed = parse_outside_json(*bytes);
  return parsed ? std::move(*parsed) : JsonValue{};
}

// The working state's names of stored files: the item that autosaves
// ("doc"."store") and the pilot's preset picked ("doc"."preset").
JsonValue* work_file_name(JsonValue& work, std::string_view which) {
  JsonValue* doc = work.is_object() ? work.find("doc") : nullptr;
  JsonValue* item = doc && doc->is_object() ? doc->find(which) : nullptr;
  JsonValue* name = item && item->is_object() ? item->find("name") : nullptr;
  return name && name->is_text() ? name : nullptr;
}

// The working state is outside text like any other, except the names that
// address stored files: kept as given, as the store routes take them, so that
// the page saves into the same file after a reload.
void unmark_work(JsonValue& work) {
  std::vector<std::pair<JsonValue*, JsonValue>> given;
  for (std::string_view which : {"store", "preset"})
    if (JsonValue* name = work_file_name(work, which)) given.emplace_back(name, *name);
  unmark_texts(work);
  for (auto& [name, text] : given) *name = std::move(text);
}

JsonValue read_work_json() {
  const auto bytes = read_whole_file(work_path());
  if (!bytes || decode_utf8_lossy(*bytes) != *bytes) return {};
  auto parsed = parse_json(*bytes);
  if (!parsed) return {};
  unmark_work(*parsed);
  return std::move(*parsed);
}

}  // namespace

PlanningSteps pilot_planning_steps() {
  PlanningSteps steps = default_planning_steps();
  const JsonValue settings = read_kept_json(settings_path());
  const JsonValue* limits = settings.is_object() ? settings.find("limits") : nullptr;
  if (limits == nullptr || !limits->is_object()) return steps;
  for (const auto& [key, range] : limits->entries) {
    if (!range.is_list() || range.items.size() != 2) continue;
    const auto low = coerce_float(range.items[0]);
    const auto high = coerce_float(range.items[1]);
    if (!low || !high) continue;
    if (!std::isfinite(*low) || !std::isfinite(*high)) {
      steps.refused_setting = "The slider range of " + key +
                              " in App settings is not a number - set it again in App settings \u2192 Slider ranges.";
      return steps;
    }
    steps.slider_ranges[key] = {*low, *high};
  }
  return steps;
}

namespace {

// Every page that reads the working state asking for a number ("?page=new")
// gets the next one. The newest page is the pilot's: a write of the working
// state or of the settings numbered for an older page (a reload or another
// window has read since) would put back what the pilot has changed after it,
// so it is refused with a sentence the page shows. Writes without a number
// (scripts, curl) are not checked. One page's writes may overtake each other
// on their way here (the one sent as the page is left runs beside one still on
// its way): the later of a page's writes wins; a text "page" (older pages, scripts)
// orders its own writes only.
struct PageWrite {
  std::string page;   // a text page id, or empty
  double number = 0;  // a numbered page, or 0
  double seq = 0;
  bool same_page(const PageWrite& other) const {
    return (number > 0 || !page.empty()) && number == other.number && page == other.page;
  }
};

double newest_page = 0;  // the last number handed out; under kept_lock
PageWrite work_written;
PageWrite settings_written;

// A page's writes sent as it is left may reach the server after the next page
// has read what is kept (a busy machine): they would then be refused, and the
// edit lost. So the next page names them in its reads ("left", the page, and
// the last number of each write not yet answered: "work", "cfg"), and a read waits
// until they have arrived, a newer page has read, or kLeftWait has passed.
struct LeftWrites {
  double page = 0;
  double work = 0;
  double cfg = 0;
};
constexpr auto kLeftWait = std::chrono::seconds(4);
std::condition_variable kept_arrived;  // a write of either has arrived; with kept_lock
PageWrite work_arrived;                // the newest page's last write of each to arrive
PageWrite settings_arrived;

// The newest page's last few writes of the working state as they arrived
// (the one its numbered read found as seq 0): a write sent as the page is
// left carries only its changes against the last one the page saw kept.
struct WorkBase {
  double seq = 0;
  JsonValue work;
};
constexpr std::size_t kWorkBases = 4;  // the kept one, one on its way, the two sent as the page is left
double work_bases_page = 0;
std::vector<WorkBase> work_bases;
int reads_waiting = 0;  // reads held for writes left on their way; under kept_lock

// Under kept_lock.
void note_work_base(double page, double seq, const JsonValue& work) {
  if (page <= 0 || page != newest_page) return;
  if (page != work_bases_page) {
    work_bases.clear();
    work_bases_page = page;
  }
  work_bases.push_back({seq, clone_json_value(work)});
  if (work_bases.size() > kWorkBases) work_bases.erase(work_bases.begin());
}

const JsonValue* work_base(double page, double seq) {
  if (page <= 0 || page != work_bases_page) return nullptr;
  for (const WorkBase& base : work_bases)
    if (base.seq == seq) return &base.work;
  return nullptr;
}

bool splice_items(JsonValue& list, const JsonValue& step) {
  const JsonItems& args = step.items;
  if (!list.is_list() || !args[1].is_number() || !args[2].is_number() || !args[3].is_list()) return false;
  const double start = args[1].number;
  const double count = args[2].number;
  const double size = static_cast<double>(list.items.size());
  if (!(start >= 0 && count >= 0 && start + count <= size) || start != std::floor(start) ||
      count != std::floor(count))
    return false;
  const auto from = static_cast<std::size_t>(start);
  const auto to = from + static_cast<std::size_t>(count);
  JsonItems made;
  made.reserve(list.items.size() - (to - from) + args[3].items.size());
  for (std::size_t i = 0; i < from; ++i) made.push_back(std::move(list.items[i]));
  for (const JsonValue& item : args[3].items) made.push_back(clone_json_value(item));
  for (std::size_t i = to; i < list.items.size(); ++i) made.push_back(std::move(list.items[i]));
  list = JsonValue::list(std::move(made));
  return true;
}

// One step of a page's changes made on `root`: [path] deletes a key, [path,
// value] sets it, [path, start, count, items] splices a list. false when the
// step does not fit.
bool make_step(JsonValue& root, const JsonValue& step) {
  if (!step.is_list() || step.items.empty() || !step.items[0].is_list()) return false;
  const std::size_t size = step.items.size();
  if (size != 1 && size != 2 && size != 4) return false;
  const JsonItems& path = step.items[0].items;
  JsonValue* at = &root;
  JsonValue* parent = nullptr;
  for (const JsonValue& key : path) {
    parent = at;
    if (at->is_object() && key.is_text()) {
      at = at->find(key.text.str());
    } else if (at->is_list() && key.is_number() && key.number >= 0 && key.number == std::floor(key.number) &&
               key.number < static_cast<double>(at->items.size())) {
      at = &at->items[static_cast<std::size_t>(key.number)];
    } else {
      return false;
    }
    // A key set anew need not be there yet; any other step needs it.
    if (at == nullptr && !(size == 2 && &key == &path.back())) return false;
  }
  if (size == 4) return splice_items(*at, step);
  if (size == 2) {
    if (at == nullptr) json_set_key(*parent, path.back().text.str(), clone_json_value(step.items[1]));
    else *at = clone_json_value(step.items[1]);
    return true;
  }
  if (parent == nullptr || !parent->is_object()) return false;
  const std::string key = path.back().text.str();
  erase_if(parent->entries, [&](const JsonEntry& entry) { return entry.first == key; });
  return true;
}

// The working state a write of changes ("base", "changes") gives, or nothing
// when its base is not held or a step does not fit it. Under kept_lock.
std::optional<JsonValue> work_of_changes(const JsonValue& request, double page) {
  const JsonValue* base = request.find("base");
  const JsonValue* changes = request.find("changes");
  if (!base || !base->is_number() || !changes || !changes->is_list()) return std::nullopt;
  const JsonValue* held = work_base(page, base->number);
  if (!held) return std::nullopt;
  JsonValue work = clone_json_value(*held);
  for (const JsonValue& step : changes->items)
    if (!make_step(work, step)) return std::nullopt;
  return work;
}

std::optional<LeftWrites> left_writes_of(const QueryPairs& query) {
  constexpr double kExact = 9007199254740991.0;  // 2^53 - 1
  LeftWrites left;
  for (const auto& [key, value] : query) {
    double* field = key == "left" ? &left.page : key == "work" ? &left.work : key == "cfg" ? &left.cfg : nullptr;
    if (!field) continue;
    if (!parse_double(value, *field) || !(*field >= 0 && *field <= kExact)) return std::nullopt;
  }
  if (left.page <= 0) return std::nullopt;  // no page named
  return left;
}

// Under kept_lock: a write of the newest page has arrived (kept, or dropped
// as overtaken); only its writes are waited for.
void note_arrival(PageWrite& arrived, const PageWrite& write) {
  if (write.number <= 0 || write.number != newest_page) return;
  if (write.number != arrived.number || write.seq > arrived.seq) arrived = write;
  kept_arrived.notify_all();
}

double arrived_seq(const PageWrite& arrived, double page) { return arrived.number == page ? arrived.seq : 0; }

// Holds `lock` (on kept_lock) until the writes a read names have arrived.
void await_left_writes(std::unique_lock<std::mutex>& lock, const QueryPairs& query) {
  const auto left = left_writes_of(query);
  if (!left) return;
  const auto arrived = [&] {
    return left->page != newest_page || (arrived_seq(work_arrived, left->page) >= left->work &&
                                         arrived_seq(settings_arrived, left->page) >= left->cfg);
  };
  if (arrived()) return;
  ++reads_waiting;
  kept_arrived.wait_for(lock, kLeftWait, arrived);
  --reads_waiting;
}

PageWrite page_write_of(const JsonValue& request) {
  PageWrite write;
  const JsonValue* page = request.find("page");
  const JsonValue* seq = request.find("seq");
  if (!seq || !seq->is_number()) return write;
  if (page && page->is_text()) write.page = page->text.str();
  else if (page && page->is_number()) write.number = page->number;
  else return write;
  write.seq = seq->number;
  return write;
}

// Under kept_lock: the refusal of a write from a page that is no longer the
// newest, or none.
std::optional<HttpResponse> older_page_refusal(const PageWrite& write) {
  if (write.number == 0 || write.number == newest_page) return std::nullopt;
  return json_response_with_status(409, JsonValue::object({{"error", json_string(kPageReplaced)}}));
}

// Under kept_lock: a write that one of its page's own later writes already overtook.
bool overtaken(const PageWrite& write, const PageWrite& last) { return write.same_page(last) && write.seq <= last.seq; }

// Whether a browser's page sent the request: browsers name the page's origin
// on a write and say where a request comes from; scripts send neither.
bool sent_by_a_page(const HttpRequest& request) {
  return find_header(request.headers, "origin") || find_header(request.headers, "sec-fetch-site");
}

// The refusal of a write whose page, named by kPageHeader, is no longer the
// newest, or of a page's write that names no page (one whose numbered read at
// boot has not answered: it could never be told that a newer page took over),
// or none. A script's write without the header is not checked. A write of the
// store or to the controller that passes runs after the check: a page that
// reads in between has not yet shown the pilot anything this write could put back.
std::optional<HttpResponse> page_header_refusal(const HttpRequest& request) {
  const std::string* named = find_header(request.headers, kPageHeader);
  constexpr std::size_t kDigitsLimit = 15;  // every number up to this is exact as a double
  PageWrite write;
  if (!named || named->empty() || named->size() > kDigitsLimit ||
      !std::ranges::all_of(*named, [](char c) { return c >= '0' && c <= '9'; }) ||
      !parse_double(*named, write.number) || write.number <= 0) {
    if (!sent_by_a_page(request)) return std::nullopt;
    return json_response_with_status(409, JsonValue::object({{"error", json_string(kPageUnnumbered)}}));
  }
  std::lock_guard guard(kept_lock);
  return older_page_refusal(write);
}

}  // namespace

HttpResponse handle_settings_get(const QueryPairs& query) {
  std::unique_lock lock(kept_lock);
  await_left_writes(lock, query);
  return json_response(JsonValue::object({{"cfg", read_kept_json(settings_path())}}));
}

HttpResponse handle_settings_post(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  // Only an explicit "cfg" (null included) replaces the settings: a body
  // without one is a mistake, not a wish to forget them.
  const JsonValue* posted = request.find("cfg");
  if (!posted) return error_response(kSettingsMissing);
  std::string text;
  write_json_compact(*posted, text);
  if (text.size() > kSettingsLimit) return error_response("Settings too large.");
  PageWrite write = page_write_of(request);
  const auto path = settings_path();
  std::lock_guard guard(kept_lock);
  note_arrival(settings_arrived, write);
  if (auto refused = older_page_refusal(write)) return std::move(*refused);
  if (overtaken(write, settings_written)) return ok_response();
  if (const auto written = replace_file(path, text, 0600); !written)
    return error_response("Could not save the settings to " + path.string() + " (" +
                          system_error_text(written.error()) +
                          "); check that this folder exists and can be written.");
  settings_written = std::move(write);
  return ok_response();
}

// ---------------------------------------------------------------------------
// Working state

HttpResponse handle_work_get(const QueryPairs& query) {
  const bool numbered = std::ranges::any_of(query, [](const auto& pair) { return pair.first == "page"; });
  std::unique_lock lock(kept_lock);
  await_left_writes(lock, query);
  JsonValue reply = JsonValue::object({{"work", read_work_json()}});
  if (numbered) {
    newest_page += 1;
    note_work_base(newest_page, 0, *reply.find("work"));
    kept_arrived.notify_all();  // a read that waits for the older page's writes waits no more
    json_set_key(reply, "page", JsonValue::num(newest_page));
  }
  return json_response(reply);
}

int kept_reads_waiting() {
  std::lock_guard guard(kept_lock);
  return reads_waiting;
}

HttpResponse handle_work_post(std::string_view body) {
  auto read = read_request_json_as_given(body);
  if (!read) return read.error();
  if (read->is_object())
    for (auto& [key, value] : read->entries) {
      if (key == "work") unmark_work(value);
      else if (key != "changes") unmark_texts(value);  // made on the base first, then unmarked as a whole
    }
  const JsonValue& request = *read;
  const JsonValue* posted = request.find("work");
  const bool changes = !posted && request.find("changes");
  if (!posted && !changes) return error_response(kWorkMissing);
  PageWrite write = page_write_of(request);
  const auto path = work_path();
  std::lock_guard guard(kept_lock);
  note_arrival(work_arrived, write);
  if (auto refused = older_page_refusal(write)) return std::move(*refused);
  std::optional<JsonValue> changed;
  if (changes) {
    changed = work_of_changes(request, write.number);
    if (!changed) return error_response(kWorkBaseGone);
    unmark_work(*changed);
    posted = &*changed;
  }
  note_work_base(write.number, write.seq, *posted);
  if (overtaken(write, work_written)) return ok_response();
  std::string text;
  write_json_compact(*posted, text);
  if (text.size() > kWorkLimit) return error_response(kWorkTooLarge);
  if (const auto written = replace_file(path, text, 0600); !written)
    return error_response("Could not keep the working state in " + path.string() + " (" +
                          system_error_text(written.error()) +
                          "); check that this folder exists and can be written.");
  work_written = std::move(write);
  return ok_response();
}
