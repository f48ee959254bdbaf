// The loopback web server: port search, the accept loop with one detached
// thread per connection, one request per connection, the router with its
// web file table and security headers, and the meta and settings routes.
// Only the settings writer takes a lock; everything else shares constant data.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

HttpResponse handle_meta();
HttpResponse handle_settings_get();
HttpResponse handle_settings_post(std::string_view body);
