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
  ConnectionLoop loop(listener->socket, ServerOptions{port, token, {}, 2}, handler);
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
  for (int fd : outside) {
    const std::string body = split_reply(read_to_end(fd, 60'000)).body;
    EXPECT_TRUE(body.starts_with("done /api/")) << body;
    close(fd);
  }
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
