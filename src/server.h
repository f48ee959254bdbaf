// The loopback web server: port search, the connection loop with its worker
// threads, one request per connection, the access token, the router with its
// web file table and security headers, and the routes of the web API (meta,
// settings, store, import, zone lookup, gap check, place search, weather).
// Locks: the lock of what is kept (the settings, the working state and the
// page numbers), the store writer, the plan lock and the reply cache, each
// held briefly except the plan lock, which is held through a planning run. A
// read of what is kept that names writes the last page left on their way
// waits for them up to a few seconds, without holding its lock meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Deadlines of a connection, for the whole request rather than per read;
// tests shorten them.
struct ConnectionLimits {
  int head_ms = 10'000;                      // the whole head, from accepting
  int body_min_ms = 10'000;                  // a body may always take this long after the head,
  std::uint64_t body_bytes_per_s = 65'536;   // and longer at no less than this rate (replies too)
  int reply_min_ms = 60'000;                 // writing the reply, before the rate counts
  int drain_ms = 2'000;                      // reading what the client still sends after the reply
  int spare_grace_ms = 250;                  // a connection taken in beyond the places, for its whole request
  int incomplete_head_ms = 1'000;            // a head this late may give its place when all are taken
};

struct ServerOptions {
  std::uint16_t port = 0;  // the listening port the Host and Origin checks expect
  std::string token;       // the access token of the /api/ routes
  ConnectionLimits limits;
  unsigned workers = 0;    // threads that run the routes; 0: one per processor, at least four
  std::string page_host;   // this start's own name of the page ("q-….localhost"), accepted with the port
};

// One thread reads every request through epoll and writes every reply;
// complete requests go to the workers of their route's lane. 65 connections
// are served at a time: when all places are taken the oldest connection
// whose head is still incomplete after a second, or whose body stalled,
// gives its place to a new one. When none can, up to 16 more are taken in, each served only if its
// whole request arrives within a moment; beyond those, connections wait in
// the listen queue.
// One request per connection; every reply closes it.
class ConnectionLoop {
 public:
  ConnectionLoop(int listen_socket, ServerOptions options, RequestHandler router = {});  // none: route_request
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  void run();   // until stop()
  void stop();  // from any thread

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> stop_{false};
};

// The message of the 403 reply of an /api/ route asked without the token.
inline constexpr std::string_view kTokenRequired = "Open Quorvane from the link it printed when it started.";

// A new 256-bit token as 64 lower-case hex digits. Each start makes its own
// and keeps it only in memory: a token that a page of another program on the
// same port read while the planner was not running opens nothing later.
std::expected<std::string, std::string> make_access_token();

// A new name of the page, "q-" and 26 random lower-case letters and digits
// under ".localhost", which browsers take to the loopback address without
// asking DNS. Each start makes its own: whatever served this port while the
// planner was stopped (a service worker left behind in the browser, the
// storage it planted) belongs to an origin the new link never opens.
std::expected<std::string, std::string> make_page_host();

// The answer to a browser's fetch of a service worker's script (a request
// with "Service-Worker: script", whatever its path): a worker that replaces
// the one registered, removes its registration and loads its pages again
// from the server. Nothing for any other request.
std::optional<HttpResponse> worker_script_reply(const HttpRequest& request);

// What the connection answers itself before routing: 403 for an /api/ request
// that another site's page made (Sec-Fetch-Site same-site or cross-site), or
// for one other than the version without the bearer header; nothing otherwise.
std::optional<HttpResponse> access_reply(const HttpRequest& request, std::string_view token);

struct ServerSettings {
  std::uint16_t start_port = 8050;
  bool open_browser = true;
};

struct Listener {
  int socket = -1;
  std::uint16_t port = 0;  // the real port, also when 0 was asked for
};

// First port of up to twenty from `start_port` (never past 65535) that binds
// on 127.0.0.1 and listens; the error is the "No free port" line.
std::expected<Listener, std::string> listen_on_free_port(std::uint16_t start_port);

// One app folder is one planner: the pages of one server are numbered in one
// sequence, so only one server may keep that folder's files. The server holds
// an exclusive lock on the folder itself (opened as a folder) and on
// "running.lock" in it for its whole life (the kernel drops them however the
// process ends; removing the file takes nothing away) and records its link in
// "running.json" (0600, replaced whole) as soon as it serves, and removes it
// when it is stopped; a second start hands the pilot that link instead of
// serving a copy of its own, once the copy has proved with the record's
// secret that it serves this very folder now.
struct RunningCopy {
  std::uint16_t port = 0;
  std::string page_host;  // "q-….localhost"
  std::string link;       // as the copy printed it, with its token
  std::string secret;     // 64 hex digits, new at each start; never sent
};

// The folder's and the lock file's descriptors, closed (and the locks with them) when destroyed.
class AppFolderLock {
 public:
  AppFolderLock() = default;
  AppFolderLock(int folder_fd, int file_fd) : folder_fd_(folder_fd), file_fd_(file_fd) {}
  AppFolderLock(AppFolderLock&& other) noexcept;
  AppFolderLock& operator=(AppFolderLock&& other) noexcept;
  AppFolderLock(const AppFolderLock&) = delete;
  AppFolderLock& operator=(const AppFolderLock&) = delete;
  ~AppFolderLock();
  bool held() const { return folder_fd_ >= 0; }
  // The folder held, wherever it is moved to.
  int folder_fd() const { return folder_fd_; }

 private:
  void close_all();
  int folder_fd_ = -1;
  int file_fd_ = -1;
};

struct FolderClaim {
  enum class Outcome {
    serve,            // this start serves the folder, holding `lock`
    already_running,  // the copy in `running` serves it and answers
    not_answering,    // a copy holds it but neither answered nor let go within the wait;
                      // `problem` says what was found when its record could not be read
    cannot_lock,      // the folder takes no lock; `problem` says what to mend
  };
  Outcome outcome = Outcome::serve;
  std::string problem;
  AppFolderLock lock;
  RunningCopy running;
};

// Takes the folder's locks; while another process holds one, asks the copy its
// record names, and waits up to `wait` for one of the two. `on_wait` runs
// once when the wait has lasted a moment.
FolderClaim claim_app_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                             const std::function<void()>& on_wait = {});

// The copy the folder's record names; none when missing, not a plain file
// of a record's size, or not of the form.
std::optional<RunningCopy> read_running_copy(const std::filesystem::path& folder);
// The same, or what was found instead ("its record … is missing"), to end a sentence.
std::expected<RunningCopy, std::string> inspect_running_copy(const std::filesystem::path& folder);
// The sentence for a lock file that cannot be opened with `error`: the file's
// fault when it is there, else the folder's.
std::string lock_open_problem(const std::filesystem::path& folder, int error);
// Writes the record; the error is the sentence that says what to mend.
std::expected<void, std::string> record_running_copy(const std::filesystem::path& folder, const RunningCopy& copy);
// Removes the record from the folder held when the process is stopped by a
// signal (or `forget_running_copy` is called), wherever that folder is by then.
void forget_running_copy_at_stop(const AppFolderLock& lock);
void forget_running_copy();

// Whether the copy answers a fresh challenge at its own page name within the
// limit with the proof that it knows the record's secret and serves the
// folder of that identity.
bool running_copy_answers(const RunningCopy& copy, std::string_view folder, std::chrono::milliseconds limit);

// The answer to a challenge: HMAC-SHA-256, under the secret's bytes, of the
// challenge's text, a line feed and the served folder's identity, in hex;
// empty for a secret or challenge not of 64 hex digits, or no identity.
std::string running_proof(std::string_view secret, std::string_view challenge, std::string_view folder);
// This copy's secret and its folder's identity, proved by GET /healthz?challenge=…; none until set.
void keep_running_secret(std::string secret, std::string folder);
HttpResponse health_reply(const HttpRequest& request);

// App folder and its lock, banner, token, browser, then serves for ever.
// Returns the exit code when the server cannot start, or at once when another
// copy serves the folder (after handing over its link).
int run_server(const ServerSettings& settings);

struct StaticAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

std::span<const StaticAsset> static_assets();
extern const std::string_view kContentSecurityPolicy;

HttpResponse route_request(const HttpRequest& request);

// The largest body the route of this method and path reads; larger ones are
// answered with the route's own message without being kept or parsed.
std::uint64_t route_body_limit(std::string_view method, std::string_view path);

// Whether a route writes what the pilot keeps (the working state, the
// settings, the store) or to the controller: such a write that names a page
// older than the newest, or a browser page's that names none, is refused (see
// handle_work_get). Marked per method and path in the route table.
enum class RouteWrites { nothing_kept, kept };
struct RouteMark {
  std::string_view method;
  std::string_view path;
  RouteWrites writes;
};
// Every route of the table, in its order.
std::vector<RouteMark> route_marks();

// The worker threads a route runs on: its own small pools for the routes that
// wait for an outside service or for the device, the general ones otherwise.
enum class RouteLane { general, outside, device };
RouteLane route_lane(std::string_view method, std::string_view path);

// A look-up waits at most this long for a thread of its lane; then it is
// answered with its service's busy reply instead.
inline constexpr std::chrono::milliseconds kLookupStartLimit{2'000};

// The reply of a look-up that could not start in time, with the router's
// headers: its service's "not reachable right now" answer. None for a route
// that waits however long it takes.
std::optional<HttpResponse> route_busy_reply(const HttpRequest& request);

HttpResponse handle_meta();
// The warning an export carries for the forecast rating the page sent with it
// ("forecast": rating "bad" or "warn", hour, wind, gusts, rain, dark), built
// from the checked figures only; none without a rating to warn of.
std::optional<std::string> forecast_export_warning(const JsonValue& request);

HttpResponse handle_settings_get(const QueryPairs& query);
// The planning steps with the pilot's own slider ranges from the kept settings.
struct PlanningSteps;
PlanningSteps pilot_planning_steps();
HttpResponse handle_settings_post(std::string_view body);
// The page's working state (parameters, drawing, missions, the item that
// autosaves), kept in work.json of the app folder so that nothing of the
// pilot's work lies in the browser's storage: whatever serves this port while
// the planner is stopped runs in the page's origin and could read or plant it.
// GET answers {"work": the kept value, or null}; with "?page=new", also
// "page", a number higher than every page's before. POST {"work", "page",
// "seq"}: a page's write older than one of its own already kept is dropped,
// and one numbered for a page older than the newest is refused (409, with the
// sentence to show). In place of "work", the newest page may send "changes"
// against one of its last few writes ("base": its seq; 0 is the working state
// its numbered read found): a list of steps, each [path] (delete the key),
// [path, value] (set it) or [path, start, count, items] (splice the list), a
// path being a list of keys and indexes; a base no longer held or a step that
// does not fit is refused and changes nothing. The settings' POST takes "page" and "seq" alike. Both
// GETs may name the writes the last page left on their way ("left": its
// number, "work" and "cfg": the last seq of each not yet kept): the read
// waits a few seconds at most for them to arrive.
// Every write of what the pilot keeps (these two, the store's save, delete,
// rename and folder) and to the controller (upload, restore), as the route
// table marks them (RouteWrites::kept), may also name its page in the header
// X-Quorvane-Page: one from a page older than the newest is refused the same
// way before it runs, and so is one from a browser's page (an Origin or a
// Sec-Fetch-Site header) that names no page. A script's writes that name no
// page, and the other routes, are not checked.
HttpResponse handle_work_get(const QueryPairs& query);
HttpResponse handle_work_post(std::string_view body);
// How many reads wait now for writes their last page left on their way.
int kept_reads_waiting();

// ---------------------------------------------------------------------------
// Plan, export and import routes

// The truth of a request's "terrain_preview": null, false, 0 and empty texts,
// lists and objects are off, as is a missing key or a request that is no object.
bool terrain_preview_flag(const JsonValue& request);

// Letters, digits, "_" and "-" kept, every run of other characters one "_",
// at most 60 characters; "survey" when nothing is left.
std::string export_base_name(std::string_view name);

// The export reply's "Content-Disposition" for "{base}.zip": a plain
// filename for ASCII names; otherwise an ASCII stand-in ("_" per other
// character) and the exact name as filename*=UTF-8''... (RFC 6266 / 5987).
std::string export_content_disposition(std::string_view base);

// Plan and export each hold plan_lock while planning, not while the reply is built.
HttpResponse handle_plan(std::string_view body);
HttpResponse handle_export(std::string_view body);
HttpResponse handle_import(const HttpRequest& request);

// POST /api/osm/zones and POST /api/gaps; always status 200.
HttpResponse handle_osm_zones(std::string_view body);
HttpResponse handle_gap_analysis(std::string_view body);

// ---------------------------------------------------------------------------
// Store folder, projects and presets

std::filesystem::path find_default_store_dir();
std::filesystem::path resolve_store_dir();
std::filesystem::path get_store_kind_dir(std::string_view kind);
std::filesystem::path make_store_item_path(std::string_view kind, std::string_view name);
// A safe file name for an item; a missing value or one that is no text counts as "".
std::string sanitize_store_name(const JsonValue* name);

HttpResponse handle_store_info();
HttpResponse handle_store_list();
HttpResponse handle_store_load(const QueryPairs& query);
HttpResponse handle_store_save(std::string_view body);
HttpResponse handle_store_delete(std::string_view body);
HttpResponse handle_store_rename(std::string_view body);
HttpResponse handle_store_dir(std::string_view body);
HttpResponse handle_presets();

// ---------------------------------------------------------------------------
// Place search and weather

// Good answers of the outside services by key, with the time they were stored.
// Entries are never dropped; the reader decides how old is too old.
class LookupCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LookupCache(Clock now = [] { return std::chrono::steady_clock::now(); });

  std::optional<std::string> get_cached_text(std::string_view key, std::int64_t max_age_s);
  void put_cached_text(std::string_view key, std::string text);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    std::string text;
  };
  Clock now_;
  std::mutex lock_;
  // Ordered, not hashed: keys come from outside and a tree has no bad inputs.
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache of the two routes.
LookupCache& lookup_cache();

inline constexpr std::string_view kPlaceSearchUnreachable =
    "The place search did not answer - check the internet connection, then search again.";
inline constexpr std::string_view kWeatherUnreachable = "The weather service is not reachable right now.";
// 502 with {"error": message}.
HttpResponse lookup_unreachable(std::string_view message);

std::string get_weather_base_url();
std::expected<std::string, std::string> validate_json_text(std::string text);

HttpResponse handle_geocode(const QueryPairs& query, LookupCache& cache = lookup_cache());
HttpResponse handle_weather(const QueryPairs& query, LookupCache& cache = lookup_cache());
