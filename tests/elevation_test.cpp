// Elevation client against a stand-in service on the loopback interface, reached with the real
// curl through QV_ELEVATION_URL. Pauses go through a recording sleeper except in one test.
#include "elevation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "json.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qvtest::EnvGuard;

struct LoggedRequest {
  std::string path;
  std::vector<LatLon> locations;
  double t = 0.0;
};

// tests/oracles/elevation_stub.py on a free port; QV_ELEVATION_URL points at it while it lives.
class StubService {
 public:
  explicit StubService(const std::string& plan = "[]", const std::string& ground = "-46000,1000,1",
                       const std::string& base_suffix = "/v1")
      : env_({"QV_ELEVATION_URL"}),
        log_(qvtest::temp_dir() + "/requests.log"),
        server_("elevation_stub.py", {log_, plan, ground}) {
    ::setenv("QV_ELEVATION_URL", ("http://127.0.0.1:" + server_.port() + base_suffix).c_str(), 1);
  }
  StubService(const StubService&) = delete;
  StubService& operator=(const StubService&) = delete;

  // Answers by a new plan from here on, counting requests from the first again.
  void start_over(const std::string& plan) { EXPECT_EQ(server_.ask(plan), "ready") << plan; }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    if (!fs::exists(log_)) return out;
    const std::string text = qvtest::read_file(log_);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const auto line = parse_json(std::string_view(text).substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
      if (!line) continue;
      LoggedRequest request;
      request.path = line->find("path")->text;
      request.t = line->find("t")->number;
      for (const JsonValue& pair : line->find("locations")->items)
        request.locations.push_back({pair.items[0].number, pair.items[1].number});
      out.push_back(std::move(request));
    }
    return out;
  }

 private:
  EnvGuard env_;
  std::string log_;
  qvtest::LoopbackServer server_;
};

// The stub's default ground: 1000 * lat + lon - 46000 of the 4-decimal cell, a few hundred
// metres about latitude 46.5.
double stub_height(const LatLon& p) {
  return -46000.0 + 1000.0 * (std::nearbyint(p.lat * 10000.0) / 10000.0) + std::nearbyint(p.lon * 10000.0) / 10000.0;
}

// Pauses are recorded and advance a clock of their own; `on_sleep` runs at each pause.
struct FakeTime {
  std::vector<std::chrono::nanoseconds> pauses;
  std::chrono::steady_clock::time_point clock{};
  std::chrono::nanoseconds advance_per_pause{0};
  std::function<void()> on_sleep;

  ElevationPacing pacing() {
    return ElevationPacing{
        [this](std::chrono::nanoseconds pause) {
          pauses.push_back(pause);
          clock += advance_per_pause;
          if (on_sleep) on_sleep();
        },
        [this] { return clock; },
    };
  }
};

struct TestCache {
  fs::path file = fs::path(qvtest::temp_dir()) / "elevation_cache.txt";
  ElevationCache cache{[f = file] { return f; }};

  std::size_t file_lines() const {
    if (!fs::exists(file)) return 0;
    const std::string text = qvtest::read_file(file.string());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// n distinct points in distinct cells, shuffled so that request order differs from point order.
std::vector<LatLon> distinct_points(std::size_t n, double lat0 = 46.5, double lon0 = 7.4) {
  std::vector<LatLon> points;
  for (std::size_t i = 0; i < n; ++i)
    points.push_back({lat0 + 0.0003 * static_cast<double>(i % 40),
                      lon0 + 0.0002 * static_cast<double>(i / 40)});
  std::mt19937 rng(7);
  std::shuffle(points.begin(), points.end(), rng);
  return points;
}

bool key_less(const LatLon& a, const LatLon& b) {
  const auto ka = make_elevation_key("srtm30m", a.lat, a.lon);
  const auto kb = make_elevation_key("srtm30m", b.lat, b.lon);
  return ka.lat_e4 != kb.lat_e4 ? ka.lat_e4 < kb.lat_e4 : ka.lon_e4 < kb.lon_e4;
}

// ---------------------------------------------------------------------------
// Keys, datasets, request address

TEST(ElevationKeys, RoundHalfToEvenAndSaturate) {
  struct Case {
    double lat;
    std::int64_t lat_e4;
  };
  const Case cases[] = {
      {45.00015, 450002},  // 450001.5 -> even
      {45.00025, 450002},  // 450002.5 -> even
      {0.00035, 4},
      {-0.00025, -2},
      {12.34565, 123456},  // the product is just below the half
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_elevation_key("srtm30m", c.lat, 0.0).lat_e4, c.lat_e4) << c.lat;
    EXPECT_EQ(make_elevation_key("srtm30m", 0.0, c.lat).lon_e4, c.lat_e4) << c.lat;
  }
}

TEST(ElevationKeys, UnlistedDatasetsBecomeSrtm) {
  for (const char* listed : {"srtm30m", "mapzen", "eudem25m", "aster30m"})
    EXPECT_EQ(elevation_dataset(listed), listed);
  for (const char* other : {"", "SRTM30M", "srtm90m", "mapzen "})
    EXPECT_EQ(elevation_dataset(other), "srtm30m") << other;
}

TEST(ElevationRequest, AddressFromEnvironmentWithoutTrailingSlashes) {
  EnvGuard env({"QV_ELEVATION_URL"});
  ::unsetenv("QV_ELEVATION_URL");
  EXPECT_EQ(elevation_service_base(), kDefaultElevationUrl);
  EXPECT_TRUE(elevation_service_base().starts_with("https://"));
  EXPECT_TRUE(elevation_service_base().ends_with("/v1"));
  ::setenv("QV_ELEVATION_URL", "http://127.0.0.1:9/base///", 1);
  EXPECT_EQ(elevation_service_base(), "http://127.0.0.1:9/base");
  ::setenv("QV_ELEVATION_URL", "http://127.0.0.1:9/b\xFF", 1);  // not UTF-8: as if unset
  EXPECT_EQ(elevation_service_base(), kDefaultElevationUrl);

  const ElevationKey batch[] = {{"mapzen", 465000, -74000}, {"mapzen", 5, 1800000}};
  EXPECT_EQ(elevation_request_url("http://h/v1", "mapzen", batch),
            "http://h/v1/mapzen?locations=46.5000,-7.4000|0.0005,180.0000");
}

// ---------------------------------------------------------------------------
// Batches against the stub

TEST(ElevationFetch, BatchesOfHundredWithPausesAndFileRewrites) {
  StubService stub("[]", "-46000,1000,1", "/v1//");  // trailing slashes are dropped
  TestCache test;
  FakeTime time;
  std::vector<std::size_t> lines_at_pause;
  time.on_sleep = [&] { lines_at_pause.push_back(test.file_lines()); };

  const auto points = distinct_points(250);
  const auto heights = test.cache.fetch(points, "srtm30m", time.pacing());
  ASSERT_TRUE(heights) << heights.error();
  ASSERT_EQ(heights->size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_NEAR((*heights)[i], stub_height(points[i]), 1e-6) << i;

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].locations.size(), 100u);
  EXPECT_EQ(requests[1].locations.size(), 100u);
  EXPECT_EQ(requests[2].locations.size(), 50u);
  std::vector<LatLon> asked;
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/srtm30m");
    asked.insert(asked.end(), r.locations.begin(), r.locations.end());
  }
  EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end(), key_less));

  EXPECT_EQ(time.pauses, (std::vector<std::chrono::nanoseconds>{1100ms, 1100ms}));
  // Written after each batch: 100 entries at the first pause, 200 at the second, 250 at the end.
  EXPECT_EQ(lines_at_pause, (std::vector<std::size_t>{100, 200}));
  EXPECT_EQ(test.file_lines(), 250u);
  EXPECT_FALSE(fs::exists(test.file.string() + ".tmp"));

  // Everything is cached now: a second call asks nothing.
  const auto again = test.cache.fetch(points, "srtm30m", time.pacing());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *heights);
  EXPECT_EQ(stub.requests().size(), 3u);
}

TEST(ElevationFetch, RealPauseBetweenRequests) {
  StubService stub;
  TestCache test;
  const auto heights = test.cache.fetch(distinct_points(150), "srtm30m", real_elevation_pacing());
  ASSERT_TRUE(heights) << heights.error();
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].t - requests[0].t, 1.1);
}

TEST(ElevationFetch, RepeatedPointsAndSameCellAskedOnce) {
  StubService stub;
  TestCache test;
  FakeTime time;
  // 47.00001 and 47.00004 lie about 3 m apart in the same cell.
  const LatLon points[] = {{47.00004, 8.0}, {47.00001, 8.00002}, {47.00004, 8.0}, {47.1, 8.1}};
  const auto heights = test.cache.fetch(points, "srtm30m", time.pacing());
  ASSERT_TRUE(heights) << heights.error();
  EXPECT_EQ((*heights)[0], (*heights)[1]);
  EXPECT_EQ((*heights)[0], (*heights)[2]);
  EXPECT_NEAR((*heights)[3], stub_height({47.1, 8.1}), 1e-6);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].locations.size(), 2u);
}

TEST(ElevationFetch, UnlistedDatasetIsAskedAndStoredAsSrtm) {
  StubService stub;
  TestCache test;
  FakeTime time;
  const LatLon point[] = {{46.1, 7.1}};
  ASSERT_TRUE(test.cache.fetch(point, "nosuchset", time.pacing()));
  ASSERT_TRUE(test.cache.fetch(point, "eudem25m", time.pacing()));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);  // one cell, two datasets
  EXPECT_EQ(requests[0].path, "/v1/srtm30m");
  EXPECT_EQ(requests[1].path, "/v1/eudem25m");
  EXPECT_EQ(qvtest::read_file(test.file.string()),
            "eudem25m,461000,71000,107.1\nsrtm30m,461000,71000,107.1\n");
}

TEST(ElevationFetch, SampleLimitBeforeLockAndLoad) {
  StubService stub;
  TestCache test;
  FakeTime time;
  const LatLon marker[] = {{10.0, 10.0}};
  qvtest::write_file(test.file.string(), "srtm30m,100000,100000,5\n");

  std::vector<LatLon> too_many(3001, LatLon{10.0, 10.0});
  const auto refused = test.cache.fetch(too_many, "srtm30m", time.pacing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooManyTerrainSamples);
  EXPECT_TRUE(stub.requests().empty());

  // The refused call did not load the file: what the file says now is what counts.
  qvtest::write_file(test.file.string(), "srtm30m,100000,100000,6\n");
  const auto empty = test.cache.fetch({}, "srtm30m", time.pacing());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The empty call loaded it: later file changes are not read again.
  qvtest::write_file(test.file.string(), "srtm30m,100000,100000,7\n");
  const auto cached = test.cache.fetch(marker, "srtm30m", time.pacing());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, std::vector<double>{6.0});

  // 3000 points, 3000 distinct cells: accepted, 30 requests.
  const auto heights = test.cache.fetch(distinct_points(3000), "srtm30m", time.pacing());
  ASSERT_TRUE(heights) << heights.error();
  EXPECT_EQ(heights->size(), 3000u);
  EXPECT_EQ(stub.requests().size(), 30u);
  EXPECT_EQ(time.pauses.size(), 29u);
}

// ---------------------------------------------------------------------------
// Failures: earlier batches stay in memory and on disk

std::string impossible(const std::string& height) {
  return "The elevation service returned an impossible ground height (" + height +
         " m) - try again later, or plan without terrain following.";
}

TEST(ElevationFetch, ServiceFailuresKeepEarlierBatches) {
  struct Case {
    const char* plan;
    std::string error;
    std::size_t requests;
    std::size_t cached;  // cells in the file afterwards
  };
  const std::string service = std::string(kElevationServiceError);
  const Case cases[] = {
      {R"([{}, {"status": "OVER_QUERY_LIMIT"}])", service, 2, 100},
      {R"([{}, {"status": "OK ", "drop": 0}])", service, 2, 100},
      {R"([{}, {"http": 503}])", "The service answered with HTTP 503.", 2, 100},
      {R"([{}, {"body": "not json"}])", service, 2, 100},
      {R"([{}, {"body": "[1, 2]"}])", service, 2, 100},
      {R"([{}, {"body": "{\"status\": \"OK\"}"}])", service, 2, 100},
      {R"([{}, {"body": "{\"status\": \"OK\", \"results\": {}}"}])", service, 2, 100},
      // A short list: the other batches are still asked; the point left out has no height.
      {R"([{}, {"drop": 1}])", service, 3, 249},
      // No data for a point: the batch's other heights are kept, the call ends there.
      {R"([{}, {"null": [5]}])", service, 2, 199},
      {R"([{}, {"text": [0, 7]}])", service, 2, 198},
      {R"([{}, {"body": "{\"status\": \"OK\", \"results\": [1, 2]}"}])", service, 2, 100},
      // A good answer made larger than 8 MiB is not kept.
      {R"([{}, {"pad": 8388608}])", service, 2, 100},
      // A height of no place on earth: nothing of its batch is kept.
      {R"([{}, {"heights": {"5": -32768}}])", impossible("-32,768"), 2, 100},
      {R"([{}, {"heights": {"0": 9000.5}}])", impossible("9,000.5"), 2, 100},
      {R"([{}, {"heights": {"-1": -500.5}, "null": [3]}])", impossible("-500.5"), 2, 100},
  };
  StubService stub;  // one stand-in for every row: starting one costs more than a row
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    stub.start_over(c.plan);
    TestCache test;
    FakeTime time;
    const auto points = distinct_points(250);
    const auto result = test.cache.fetch(points, "srtm30m", time.pacing());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    const auto requests = stub.requests();
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(test.file_lines(), c.cached);
    ASSERT_FALSE(requests.empty());
    // No file line ever carries a missing height.
    const std::string text = fs::exists(test.file) ? qvtest::read_file(test.file.string()) : "";
    ElevationMap reread;
    read_elevation_cache_text(text, reread);
    EXPECT_EQ(reread.size(), c.cached);

    // The first batch is served from memory now.
    const auto first = test.cache.fetch(requests[0].locations, "srtm30m", time.pacing());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(stub.requests().size(), c.requests);
  }
}

TEST(ElevationFetch, NullHeightIsAskedAgainNextTime) {
  StubService stub(R"([{"null": [0]}])");
  TestCache test;
  FakeTime time;
  const LatLon points[] = {{46.2, 7.2}, {46.3, 7.3}};
  const auto failed = test.cache.fetch(points, "srtm30m", time.pacing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kElevationServiceError);
  EXPECT_EQ(qvtest::read_file(test.file.string()), "srtm30m,463000,73000,307.3\n");

  const auto answered = test.cache.fetch(points, "srtm30m", time.pacing());
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_NEAR((*answered)[0], 207.2, 1e-9);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].locations.size(), 1u);  // only the point that had no height
}

TEST(ElevationFetch, OverallDeadlineEndsTheCall) {
  StubService stub;
  TestCache test;
  FakeTime time;
  time.advance_per_pause = 70s;  // the second pause would end past 120 s
  const auto result = test.cache.fetch(distinct_points(350), "srtm30m", time.pacing());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kElevationServiceError);
  EXPECT_EQ(stub.requests().size(), 2u);  // the third would start after 140 s
  EXPECT_EQ(time.pauses.size(), 2u);
  EXPECT_EQ(test.file_lines(), 200u);
}

TEST(ElevationFetch, UnreachableServiceSaysWhatToDo) {
  // An address curl refuses, and a loopback port nobody listens on.
  for (const char* address : {"ftp://127.0.0.1/v1", "http://127.0.0.1:1/v1"}) {
    SCOPED_TRACE(address);
    EnvGuard env({"QV_ELEVATION_URL"});
    ::setenv("QV_ELEVATION_URL", address, 1);
    TestCache test;
    FakeTime time;
    const LatLon point[] = {{46.0, 7.0}};
    const auto result = test.cache.fetch(point, "srtm30m", time.pacing());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "The elevation service is not reachable right now - try again later, or plan without terrain "
              "following.");
  }
}

// ---------------------------------------------------------------------------
// The cache file

TEST(ElevationCacheFile, ReadsValidLinesAndSkipsTheRest) {
  const std::string text =
      "srtm30m,465000,74000,412\n"         // valid
      "srtm30m,465001,74000\n"             // three fields
      "srtm30m,465002,74000,1,2\n"         // five fields
      "srtm30m,4650.5,74000,1\n"           // not whole
      "srtm30m,465004,,1\n"                // empty number
      "srtm30m,465005,74000,abc\n"         // height no number
      "srtm30m,465006,74000,nan\n"         // height not finite
      "srtm30m,465009,74000,-32768\n"      // a void marker, no ground
      "srtm30m,465010,74000,9000.5\n"      // above any ground
      "srtm30m,465011,74000,9000\n"        // the highest ground there is
      "srtm30m,465012,74000,-500\n"        // the lowest
      "srtm30m, 465007,74000,1\n"          // blank
      "srtm30m,+465008,-74000,-3.25\r\n"   // signs, Windows line end
      "custom,1,2,0.5\n"                   // dataset taken as it is
      "srtm30m,465000,74000,413\n"         // replaces the first line
      "\n"
      "srtm30m,99999999999999999999,1,1\n" // beyond 64 bits
      "mapzen,7,8,9";                       // last line without "\n"
  ElevationMap heights;
  read_elevation_cache_text(text, heights);
  const ElevationMap expected = {
      {{"srtm30m", 465000, 74000}, 413.0},
      {{"srtm30m", 465008, -74000}, -3.25},
      {{"srtm30m", 465011, 74000}, 9000.0},
      {{"srtm30m", 465012, 74000}, -500.0},
      {{"custom", 1, 2}, 0.5},
      {{"mapzen", 7, 8}, 9.0},
  };
  EXPECT_EQ(heights, expected);
}

TEST(ElevationCacheFile, WritesShortestExactHeights) {
  const ElevationMap heights = {
      {{"srtm30m", -1, 2}, 412.0},
      {{"srtm30m", 3, 4}, 0.1},
      {{"srtm30m", 5, 6}, -3.2500000000000004},
  };
  const std::string text = elevation_cache_text(heights);
  EXPECT_EQ(text, "srtm30m,-1,2,412\nsrtm30m,3,4,0.1\nsrtm30m,5,6,-3.2500000000000004\n");
  // Python reads every height back to the same double.
  const auto check = qvtest::run_command(
      {"/usr/bin/python3", "-c",
       "import sys; print(','.join(repr(float(l.split(',')[3])) for l in sys.stdin.read().splitlines()))"},
      text);
  EXPECT_EQ(check.out, "412.0,0.1,-3.2500000000000004\n");
  ElevationMap reread;
  read_elevation_cache_text(text, reread);
  EXPECT_EQ(reread, heights);
}

TEST(ElevationCacheFile, LinesAnswerWithoutRequest) {
  StubService stub;
  TestCache test;
  FakeTime time;
  qvtest::write_file(test.file.string(),
                     "srtm30m,465000,74000,1234.5\n"
                     "srtm30m,465100,74000\n");  // skipped: asked for
  const LatLon points[] = {{46.5, 7.4}, {46.51, 7.4}};
  const auto heights = test.cache.fetch(points, "srtm30m", time.pacing());
  ASSERT_TRUE(heights) << heights.error();
  EXPECT_EQ((*heights)[0], 1234.5);
  EXPECT_NEAR((*heights)[1], 517.4, 1e-9);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].locations.size(), 1u);
  EXPECT_EQ(requests[0].locations[0].lat, 46.51);
}

TEST(ElevationCacheFile, UnwritableFileIsIgnored) {
  StubService stub;
  const fs::path file = fs::path(qvtest::temp_dir()) / "missing" / "elevation_cache.txt";
  ElevationCache cache([file] { return file; });
  FakeTime time;
  const LatLon point[] = {{46.0, 7.0}};
  const auto heights = cache.fetch(point, "srtm30m", time.pacing());
  ASSERT_TRUE(heights) << heights.error();
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

// ---------------------------------------------------------------------------
// One call at a time

TEST(ElevationLock, ConcurrentCallsDoNotInterleave) {
  StubService stub;
  TestCache test;
  // Real short pauses so that two unguarded calls would mix their requests.
  ElevationPacing pacing{[](std::chrono::nanoseconds) { std::this_thread::sleep_for(30ms); },
                         [] { return std::chrono::steady_clock::now(); }};
  const auto north = distinct_points(300, 46.8, 7.0);
  const auto south = distinct_points(300, 46.2, 7.0);
  // The threads hand back only whether the call worked: GCC 12 misreads a future
  // of std::expected<std::vector> as freeing a non-heap object.
  auto a = std::async(std::launch::async, [&] { return test.cache.fetch(north, "srtm30m", pacing).has_value(); });
  auto b = std::async(std::launch::async, [&] { return test.cache.fetch(south, "srtm30m", pacing).has_value(); });
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 6u);
  std::string order;
  for (const auto& r : requests) order.push_back(r.locations.front().lat > 46.5 ? 'N' : 'S');
  EXPECT_TRUE(order == "NNNSSS" || order == "SSSNNN") << order;
}

TEST(ElevationLock, FailedCallIsRememberedForAWhileAndReleasesTheLock) {
  StubService stub;
  TestCache test;
  FakeTime time;
  const LatLon point[] = {{46.0, 7.0}};
  const LatLon cached[] = {{46.1, 7.1}};
  ASSERT_TRUE(test.cache.fetch(cached, "srtm30m", time.pacing()));
  stub.start_over(R"([{"http": 500}])");
  const auto failed = test.cache.fetch(point, "srtm30m", time.pacing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The service answered with HTTP 500.");
  // Another thread gets the same message at once, without a request, until the memory passes;
  // heights already cached are still answered.
  for (const auto after : {0s, kElevationFailureMemory - 1s, kElevationFailureMemory}) {
    SCOPED_TRACE(after.count());
    auto next = std::async(std::launch::async, [&] {
      FakeTime other;
      other.clock = time.clock + after;
      return test.cache.fetch(point, "srtm30m", other.pacing());
    });
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
    const auto result = next.get();
    if (after < kElevationFailureMemory) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), failed.error());
      EXPECT_EQ(stub.requests().size(), 1u);
      EXPECT_TRUE(test.cache.fetch(cached, "srtm30m", time.pacing()));
    } else {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(stub.requests().size(), 2u);
    }
  }
  // An answer with no height for a point is no failure to reach the service: asked again at once.
  stub.start_over(R"([{"null": [0]}])");
  const LatLon other_point[] = {{46.2, 7.2}};
  EXPECT_FALSE(test.cache.fetch(other_point, "srtm30m", time.pacing()));
  EXPECT_TRUE(test.cache.fetch(other_point, "srtm30m", time.pacing()));
  EXPECT_EQ(stub.requests().size(), 2u);
}

// ---------------------------------------------------------------------------
// The process-wide cache lives in the app data folder; it is loaded once per process, so
// this runs in a child of its own.

// Exit code 0 when the process-wide cache read its line from the app data folder, asked only for
// the other point and wrote both back there.
int run_process_cache_check(const std::string& appdata) {
  ::setenv("APPDATA", appdata.c_str(), 1);
  const fs::path folder = fs::path(appdata) / "Vorlund Quorvane";
  fs::create_directories(folder);
  qvtest::write_file((folder / "elevation_cache.txt").string(), "srtm30m,465000,74000,777\n");
  StubService stub;
  const LatLon points[] = {{46.5, 7.4}, {46.6, 7.4}};
  const auto heights = fetch_elevations(points, "srtm30m");
  const bool answered =
      heights && (*heights)[0] == 777.0 && std::fabs((*heights)[1] - 607.4) < 1e-9;
  const bool one_request = stub.requests().size() == 1;
  const bool written = qvtest::read_file((folder / "elevation_cache.txt").string()) ==
                       "srtm30m,465000,74000,777\nsrtm30m,466000,74000,607.4\n";
  return answered && one_request && written ? 0 : 1;
}

TEST(ElevationProcessCache, UsesTheAppDataFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string appdata = qvtest::temp_dir();
  EXPECT_EXIT(std::exit(run_process_cache_check(appdata)), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A plan with terrain following through the server, over ground the service
// gets wrong. The cache file starts with a void marker under the launch site,
// which must be read as no height at all.

TEST(ElevationImpossibleHeights, RefuseThePlanAndLeaveTheCacheFile) {
  StubService stub("[]", "400,0,0");
  const std::string home = qvtest::temp_dir();
  const fs::path cache_file = fs::path(home) / "appdata" / "Vorlund Quorvane" / "elevation_cache.txt";
  fs::create_directories(cache_file.parent_path());
  const std::string seeded = "srtm30m,473998,85496,-32768\nsrtm30m,100000,200000,350\n";
  qvtest::write_file(cache_file.string(), seeded);
  qvtest::ServerProcess server({"--no-browser", "--port", "0"}, {}, home);
  ASSERT_TRUE(server.started().running) << server.started().err;

  JsonValue request =
      parse_json(qvtest::read_file(qvtest::source_path("tests/data/requests/grid.json"))).value();
  json_set_key(*request.find("params"), "terrain_follow", JsonValue::boolean(true));
  json_set_key(request, "terrain_preview", JsonValue::boolean(true));
  const std::string body = to_json_compact(request);

  struct Case {
    const char* answer;  // the stub's plan for the first request
    std::string error;
  };
  const Case refused[] = {
      {R"([{"heights": {"0": -32768}}])", impossible("-32,768")},
      {R"([{"heights": {"-1": -9999}}])", impossible("-9,999")},
      {R"([{"heights": {"3": 1e308}}])", impossible("over 1,000,000,000,000,000")},
      {R"([{"heights": {"3": -1e308}}])", impossible("below -1,000,000,000,000,000")},
  };
  for (const Case& c : refused) {
    stub.start_over(c.answer);
    const auto reply = qvtest::post_request(server.port(), "/api/plan", body, {}, 180'000);
    EXPECT_EQ(reply.body, "{\"error\":" + to_json_compact(json_string(c.error)) + "}") << c.answer;
    EXPECT_EQ(qvtest::machine_figure(reply.body), "") << reply.body;
    EXPECT_EQ(qvtest::read_file(cache_file.string()), seeded) << c.answer;
  }

  // A spike of 8,000 m under one waypoint is ground: planned, with the height-limit warning.
  stub.start_over(R"([{"heights": {"-1": 8000}}])");
  const auto reply = qvtest::post_request(server.port(), "/api/plan", body, {}, 180'000);
  const auto answer = parse_json(reply.body);
  ASSERT_TRUE(answer && answer->find("stats")) << reply.body.substr(0, 300);
  EXPECT_EQ(answer->find("stats")->find("home_asl")->number, 400.0);
  const auto& warnings = answer->find("warnings")->items;
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const JsonValue& w) {
    return w.text.starts_with("Height limit: the highest waypoint is ");
  })) << reply.body.substr(0, 600);
  const std::string cached = qvtest::read_file(cache_file.string());
  EXPECT_NE(cached.find("srtm30m,473998,85496,400\n"), std::string::npos) << cached.substr(0, 200);
  EXPECT_NE(cached.find("srtm30m,100000,200000,350\n"), std::string::npos);
  EXPECT_NE(cached.find(",8000\n"), std::string::npos);
}

}  // namespace
