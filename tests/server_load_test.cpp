// The server under pressure: clients that reconnect as fast as they can, and
// requests that wait for an outside service or for the device, never keep
// the page's own requests and plans waiting.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "support/fake_device.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound the page's requests are held to while others misbehave.
constexpr auto kAtOnce = 2s;

std::string small_plan() { return read_file(source_path("tests/data/requests/pano.json")); }

// A reply and how long it took, from before connecting to the end of the reply.
struct Timed {
  Wire wire;
  Clock::duration took;
};

Timed timed(const std::function<Wire()>& call) {
  const auto start = Clock::now();
  Wire wire = call();
  return {std::move(wire), Clock::now() - start};
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A request sent over a connection that is kept open and never read, so
// whatever it waits for keeps waiting.
int send_and_hold(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd >= 0) send_bytes(fd, request);
  return fd;
}

std::string api_get(std::uint16_t port, const std::string& path) { return get_request(path, port); }

// Reads a request head from a client of the test's own service.
void read_head_of(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) return;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string api_post(std::uint16_t port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port) + "\r\nContent-Length: " +
         decimal(static_cast<unsigned>(body.size())) + "\r\n" + auth_line(port) + "\r\n" + body;
}

// ---------------------------------------------------------------------------
// Reconnecting clients

TEST(Abuse, HealthAndASmallPlanAnswerWhileClientsReconnect) {
  struct Case {
    std::string kind;
    int clients;
  };
  const Case cases[] = {{"slow-head", 300}, {"silent", 200}, {"stalled-body", 100}};
  for (const auto& c : cases) {
    ServerProcess server({"--port", "0", "--no-browser"});
    ASSERT_TRUE(server.started().running) << server.started().err;
    const auto port = server.port();
    const Wire alone = post_request(port, "/api/plan", small_plan());
    ASSERT_EQ(alone.body.find("\"error\""), std::string::npos) << alone.body.substr(0, 200);

    ChildProcess clients({"/usr/bin/python3", source_path("tests/support/reconnecting_clients.py"), decimal(port), c.kind,
                          decimal(static_cast<unsigned>(c.clients))},
                         {.extra_env = {}, .input_pipe = true, .error_pipe = false});
    ASSERT_EQ(clients.read_line(), "ready") << c.kind;
    for (int round = 0; round < 3; ++round) {
      const Timed health = timed([&] { return get_reply(port, "/healthz"); });
      EXPECT_EQ(health.wire.body, R"({"ok":true})") << c.kind;
      EXPECT_LT(health.took, kAtOnce) << c.kind << ": /healthz took " << ms(health.took) << " ms";
      const Timed plan = timed([&] { return post_request(port, "/api/plan", small_plan()); });
      EXPECT_EQ(plan.wire.body, alone.body) << c.kind;
      EXPECT_LT(plan.took, kAtOnce) << c.kind << ": the plan took " << ms(plan.took) << " ms";
    }
    clients.close_input();
    EXPECT_EQ(clients.wait(), 0) << c.kind;
    EXPECT_TRUE(server.alive()) << c.kind;
  }
}

// ---------------------------------------------------------------------------
// Lanes: routes that wait for others run on their own threads

TEST(Lanes, RoutesThatWaitNeverTakeTheGeneralWorkers) {
  std::mutex lock;
  std::condition_variable changed;
  bool outside_open = false, device_open = false;
  int waiting_outside = 0, waiting_device = 0;
  const auto handler = [&](const HttpRequest& r) {
    const RouteLane lane = route_lane(r.method, r.path);
    if (lane == RouteLane::general) return text_response(200, "general " + r.path);
    std::unique_lock guard(lock);
    int& waiting = lane == RouteLane::outside ? waiting_outside : waiting_device;
    ++waiting;
    changed.notify_all();
    changed.wait(guard, [&] { return lane == RouteLane::outside ? outside_open : device_open; });
    return text_response(200, "done " + r.path);
  };
  auto listener = listen_on_free_port(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port;
  const std::string token(64, 'b');
  {
    std::lock_guard guard(token_lock());
    known_tokens()[port] = token;
  }
  ConnectionLoop loop(listener->socket, ServerOptions{port, token, {}, 2, {}}, handler);
  std::thread runner([&] { loop.run(); });

  // A dozen of each kind in flight, more than any pool has threads.
  std::vector<int> outside, device;
  for (int i = 0; i < 12; ++i) {
    outside.push_back(send_and_hold(port, api_get(port, i % 2 ? "/api/weather?lat=1&lon=" + decimal(i) : "/api/geocode?q=x" + decimal(i))));
    device.push_back(send_and_hold(port, i % 3 ? api_post(port, "/api/rc/slots", "{}") : api_get(port, "/api/rc/status")));
  }
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return waiting_outside > 0 && waiting_device > 0; }));
  }
  // Everything else is answered while they wait.
  const std::pair<std::string, std::string> general[] = {
      {api_get(port, "/api/meta"), "general /api/meta"},
      {api_post(port, "/api/plan", "{}"), "general /api/plan"},
      {api_post(port, "/api/store/save", "{}"), "general /api/store/save"},
      {api_get(port, "/api/settings"), "general /api/settings"},
      {api_get(port, "/static/app.js"), "general /static/app.js"},
  };
  for (const auto& [request, body] : general) {
    const Timed reply = timed([&] { return split_reply(round_trip(port, request)); });
    EXPECT_EQ(reply.wire.body, body);
    EXPECT_LT(reply.took, kAtOnce) << body;
  }
  // The lanes do not wait for each other either: the look-ups end while the device still waits.
  {
    std::lock_guard guard(lock);
    outside_open = true;
  }
  changed.notify_all();
  // Those that found no free thread in time were told the service is busy.
  int done = 0;
  for (int fd : outside) {
    const std::string body = split_reply(read_to_end(fd, 60'000)).body;
    done += body.starts_with("done /api/") ? 1 : 0;
    EXPECT_TRUE(body.starts_with("done /api/") || body.ends_with(" is not reachable right now.\"}") ||
                body.ends_with(" did not answer - check the internet connection, then search again.\"}"))
        << body;
    close(fd);
  }
  EXPECT_GT(done, 0);
  {
    std::lock_guard guard(lock);
    device_open = true;
  }
  changed.notify_all();
  for (int fd : device) {
    EXPECT_TRUE(split_reply(read_to_end(fd, 60'000)).body.starts_with("done /api/rc/"));
    close(fd);
  }
  loop.stop();
  runner.join();
  close(listener->socket);
}

TEST(Lanes, ANeverAnsweringServiceLeavesPlansAndSettingsAtOnce) {
  // A service that takes connections and never answers.
  auto service = listen_on_free_port(0);
  ASSERT_TRUE(service);
  const std::string address = "http://127.0.0.1:" + decimal(service->port);
  ServerProcess server({"--port", "0", "--no-browser"},
                       {"QV_GEOCODER_URL=" + address + "/search", "QV_OPENMETEO_URL=" + address + "/forecast"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto port = server.port();
  const Wire alone = post_request(port, "/api/plan", small_plan());
  ASSERT_EQ(alone.body.find("\"error\""), std::string::npos) << alone.body.substr(0, 200);

  std::vector<int> lookups;
  for (int i = 0; i < 12; ++i)
    lookups.push_back(send_and_hold(
        port, api_get(port, i % 2 ? "/api/weather?lat=10&lon=" + decimal(i) : "/api/geocode?q=place" + decimal(i))));
  // The look-ups have reached the service and hang there.
  std::vector<int> hanging;
  while (hanging.size() < 2) {
    pollfd p{service->socket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60'000), 1) << "no look-up reached the service";
    hanging.push_back(accept(service->socket, nullptr, nullptr));
  }

  for (int round = 0; round < 3; ++round) {
    const Timed plan = timed([&] { return post_request(port, "/api/plan", small_plan()); });
    EXPECT_EQ(plan.wire.body, alone.body);
    EXPECT_LT(plan.took, kAtOnce) << "the plan took " << ms(plan.took) << " ms";
    const Timed settings = timed([&] { return get_reply(port, "/api/settings"); });
    EXPECT_EQ(settings.wire.body, R"({"cfg":null})");
    EXPECT_LT(settings.took, kAtOnce) << "the settings took " << ms(settings.took) << " ms";
  }
  for (int fd : hanging) close(fd);
  close(service->socket);
  for (int fd : lookups) close(fd);
}

// The pano fixture with terrain following asked for, so it needs the elevation service.
std::string terrain_plan() {
  std::string request = small_plan();
  const std::string params = "\"params\": {";
  const auto at = request.find(params);
  if (at == std::string::npos) return {};
  request.replace(at, params.size(), "\"terrain_preview\": true, \"params\": {\"terrain_follow\": true, ");
  return request;
}

// How long curl may wait for an outside service.
constexpr auto kCurlLimit = 25s;

TEST(Lanes, AHangingElevationServiceHoldsUpOnlyTheTerrainPlans) {
  // An elevation service that takes connections and never answers.
  auto service = listen_on_free_port(0);
  ASSERT_TRUE(service);
  ServerProcess server({"--port", "0", "--no-browser"},
                       {"QV_ELEVATION_URL=http://127.0.0.1:" + decimal(service->port) + "/v1"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto port = server.port();
  const Wire alone = post_request(port, "/api/plan", small_plan());
  ASSERT_EQ(alone.body.find("\"error\""), std::string::npos) << alone.body.substr(0, 200);
  ASSERT_NE(terrain_plan(), small_plan());

  const int waiting = send_and_hold(port, api_post(port, "/api/plan", terrain_plan()));
  pollfd p{service->socket, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1) << "the terrain plan never reached the service";
  const int hanging = accept(service->socket, nullptr, nullptr);

  // Everything that needs no ground heights answers while it waits.
  std::vector<std::thread> clients;
  std::vector<Timed> plans(10);
  for (auto& plan : plans)
    clients.emplace_back([&] { plan = timed([&] { return post_request(port, "/api/plan", small_plan()); }); });
  Timed save, settings;
  clients.emplace_back([&] {
    save = timed([&] { return post_request(port, "/api/store/save", R"({"name":"field","data":{"v":1}})"); });
  });
  clients.emplace_back([&] { settings = timed([&] { return get_reply(port, "/api/settings"); }); });
  for (auto& client : clients) client.join();
  for (const auto& plan : plans) {
    EXPECT_EQ(plan.wire.body, alone.body);
    EXPECT_LT(plan.took, kAtOnce) << "a plain plan took " << ms(plan.took) << " ms";
  }
  EXPECT_NE(save.wire.body.find("\"file\":\"field\""), std::string::npos) << save.wire.body;
  EXPECT_LT(save.took, kAtOnce) << "the save took " << ms(save.took) << " ms";
  EXPECT_EQ(settings.wire.body, R"({"cfg":null})");
  EXPECT_LT(settings.took, kAtOnce) << "the settings took " << ms(settings.took) << " ms";

  // Three terrain edits in a row: the first waits for the call in flight, then
  // all three get its message; none asks the service again.
  const auto first = Clock::now();
  std::vector<std::string> errors;
  for (int edit = 0; edit < 3; ++edit)
    errors.push_back(post_request(port, "/api/plan", terrain_plan(), {}, 120'000).body);
  const auto took = Clock::now() - first;
  // Room for a loaded machine, well short of a second curl limit.
  EXPECT_LT(took, kCurlLimit + 10s) << "three terrain plans took " << ms(took) << " ms";
  const std::string held = split_reply(read_to_end(waiting, 120'000)).body;
  EXPECT_NE(held.find("\"error\""), std::string::npos) << held;
  for (const auto& error : errors) EXPECT_EQ(error, held);
  pollfd again{service->socket, POLLIN, 0};
  EXPECT_EQ(poll(&again, 1, 0), 0) << "the service was asked again";
  close(waiting);
  close(hanging);
  close(service->socket);
}

// Answers one request on an accepted connection with a JSON body.
void answer_json(int fd, const std::string& body) {
  read_head_of(fd);
  send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     decimal(static_cast<unsigned>(body.size())) + "\r\nConnection: close\r\n\r\n" + body);
  close(fd);
}

TEST(Lanes, LookupsThatCannotStartAreAnsweredAtOnceAndIdenticalOnesShareACall) {
  auto service = listen_on_free_port(0);
  ASSERT_TRUE(service);
  const std::string address = "http://127.0.0.1:" + decimal(service->port);
  ServerProcess server({"--port", "0", "--no-browser"},
                       {"QV_GEOCODER_URL=" + address + "/search", "QV_OPENMETEO_URL=" + address + "/forecast",
                        "QV_OVERPASS_URL=" + address + "/interpreter"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto port = server.port();
  const auto next_call = [&] {
    pollfd p{service->socket, POLLIN, 0};
    return poll(&p, 1, 60'000) == 1 ? accept(service->socket, nullptr, nullptr) : -1;
  };

  // Three identical place searches make one call.
  std::vector<int> same;
  for (int i = 0; i < 3; ++i) same.push_back(send_and_hold(port, api_get(port, "/api/geocode?q=Bern")));
  const int search = next_call();
  ASSERT_GE(search, 0) << "the place search never reached the service";
  // A forecast behind them reaches the service too: every look-up thread is busy now.
  const int forecast_client = send_and_hold(port, api_get(port, "/api/weather?lat=46.95&lon=7.44"));
  const int forecast = next_call();
  ASSERT_GE(forecast, 0) << "the forecast never reached the service";

  // Later look-ups cannot start: each is told so at once instead of waiting in the queue.
  struct Late {
    std::string path;
    std::string error;
  };
  const Late late[] = {
      {"/api/geocode?q=Thun", "The place search did not answer - check the internet connection, then search again."},
      {"/api/weather?lat=10&lon=1", "The weather service is not reachable right now."},
      {"/api/geocode?q=Biel", "The place search did not answer - check the internet connection, then search again."},
      {"/api/weather?lat=10&lon=2", "The weather service is not reachable right now."},
  };
  std::vector<std::thread> clients;
  std::vector<Timed> replies(std::size(late));
  for (std::size_t i = 0; i < std::size(late); ++i)
    clients.emplace_back([&, i] { replies[i] = timed([&] { return get_reply(port, late[i].path); }); });
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < std::size(late); ++i) {
    EXPECT_EQ(replies[i].wire.status_line, "HTTP/1.1 502 Error") << late[i].path;
    EXPECT_EQ(replies[i].wire.body, "{\"error\":\"" + late[i].error + "\"}") << late[i].path;
    // The wait for a thread is 2 s; the rest is room for a loaded machine.
    EXPECT_LT(replies[i].took, kLookupStartLimit + 3s) << late[i].path << " took " << ms(replies[i].took) << " ms";
  }
  const std::string zones = R"({"polygon":[[46.95,7.44],[46.951,7.44],[46.951,7.441]]})";
  const Timed zone = timed([&] { return post_request(port, "/api/osm/zones", zones); });
  EXPECT_EQ(zone.wire.body, R"({"error":"Could not load OpenStreetMap data - try again in a minute."})");
  EXPECT_LT(zone.took, kLookupStartLimit + 3s) << "the zone look-up took " << ms(zone.took) << " ms";

  // The service answers: the three searches get the one answer, asked for once.
  const std::string found = R"([{"lat":"46.9","lon":"7.4","display_name":"Bern"}])";
  answer_json(search, found);
  answer_json(forecast, R"({"hourly":{}})");
  for (const int fd : same) {
    EXPECT_EQ(split_reply(read_to_end(fd, 60'000)).body, found);
    close(fd);
  }
  EXPECT_EQ(split_reply(read_to_end(forecast_client, 60'000)).body, R"({"hourly":{}})");
  close(forecast_client);
  pollfd again{service->socket, POLLIN, 0};
  EXPECT_EQ(poll(&again, 1, 0), 0) << "a look-up reached the service again";
  close(service->socket);
}

TEST(Lanes, AHungAdbLeavesMetaAndPlansAtOnce) {
  FakeDevice device;
  device.set_switches("hang=all\n");
  ServerProcess server({"--port", "0", "--no-browser"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto port = server.port();
  const Wire alone = post_request(port, "/api/plan", small_plan());
  ASSERT_EQ(alone.body.find("\"error\""), std::string::npos) << alone.body.substr(0, 200);
  const std::string meta = get_reply(port, "/api/meta").body;
  ASSERT_NE(meta.find("\"defaults\""), std::string::npos);

  // A dozen device requests queue behind the hung adb call, which holds the device lock.
  std::vector<int> waiting;
  for (int i = 0; i < 12; ++i)
    waiting.push_back(send_and_hold(port, i % 2 ? api_get(port, "/api/rc/status")
                                                : api_post(port, "/api/rc/slots", R"({"method":"adb","serial":"R5CT1234567"})")));
  ASSERT_TRUE(device.wait_for_calls(1));

  for (int round = 0; round < 3; ++round) {
    const Timed answer = timed([&] { return get_reply(port, "/api/meta"); });
    EXPECT_EQ(answer.wire.body, meta);
    EXPECT_LT(answer.took, kAtOnce) << "/api/meta took " << ms(answer.took) << " ms";
    const Timed plan = timed([&] { return post_request(port, "/api/plan", small_plan()); });
    EXPECT_EQ(plan.wire.body, alone.body);
    EXPECT_LT(plan.took, kAtOnce) << "the plan took " << ms(plan.took) << " ms";
  }
  for (int fd : waiting) close(fd);
}

}  // namespace
