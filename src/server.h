// The loopback web server: port search, the accept loop with one detached
// thread per connection, one request per connection, the router with its
// web file table and security headers, and the routes of the web API (meta,
// settings, store, import, place search, weather). Locks: the settings writer,
// the store writer, the plan lock and the reply cache, each held briefly
// except the plan lock, which is held through a planning run.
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

#include "http.h"

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Socket time-outs of a connection; tests shorten them.
struct ConnectionLimits {
  int receive_timeout_ms = 30'000;
  int send_timeout_ms = 60'000;
};

struct ConnectionTask {
  int socket = -1;  // owned: closed when the task ends
  std::shared_ptr<const RequestHandler> router;
  std::shared_ptr<std::atomic<unsigned>> active;
  std::uint16_t port = 0;  // the listening port the Host and Origin checks expect
  ConnectionLimits limits;
};

// Reads one request, checks it, routes it under a failure guard, writes the
// reply and closes; lowers the active count as its very last step.
void serve_connection(ConnectionTask task);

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

// Banner, app data folder, browser, then accepts for ever. Returns only when
// no port is free, with the exit code.
int run_server(const ServerSettings& settings);

// Accepts connections for ever; at most 65 are served at a time.
[[noreturn]] void accept_connections(const Listener& listener, ConnectionLimits limits = {});

struct StaticAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

std::span<const StaticAsset> static_assets();
extern const std::string_view kContentSecurityPolicy;

HttpResponse route_request(const HttpRequest& request);

// Whole files for the routes that keep data on disk; errors are errno values.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// Writes "<path>.tmp" and renames it onto the path, so a reader never sees half
// a file and a failed write leaves the old one.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      bool keep_temporary_on_failure = false);

HttpResponse handle_meta();
HttpResponse handle_settings_get();
HttpResponse handle_settings_post(std::string_view body);

// ---------------------------------------------------------------------------
// Plan, export and import routes

// Makes planning runs one at a time. Taken after the remote-controller lock,
// never before it; guards no data.
extern std::mutex plan_lock;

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

// Plan and export each hold plan_lock through planning and building the reply.
HttpResponse handle_plan(std::string_view body);
HttpResponse handle_export(std::string_view body);
HttpResponse handle_import(const HttpRequest& request);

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

std::string get_weather_base_url();
std::expected<std::string, std::string> validate_json_text(std::string text);

HttpResponse handle_geocode(const QueryPairs& query, LookupCache& cache = lookup_cache());
HttpResponse handle_weather(const QueryPairs& query, LookupCache& cache = lookup_cache());
