/*
 * Checks the two zone features at three depths: geometry and tag functions by direct calls, the
 * request handlers with JSON bodies, and both routes through a running server. Expected results
 * come from hand-worked tables or from a Python reference that gets the same input as JSON through
 * run_zones_oracle. Map lookups go to OverpassStub on loopback; the handler takes its address from
 * QV_OVERPASS_URL, so a test starts the stub, sets the variable with an EnvGuard and only then
 * calls the handler. Gap check tests lay out outlines and photos in local metres and turn them
 * into degrees with to_corners, since the route takes latitude and longitude.
 */
#include "zones.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cam.h"
#include "params.h"
#include "plan.h"
#include "server.h"
#include "support/server_process.h"
#include "support/support.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

// The handlers' messages are compared word for word, so a change of wording there has to be
// repeated here.
const std::string kOsmUnavailable = "Could not load OpenStreetMap data - try again in a minute.";
const std::string kDrawAreaFirst = "Draw the area first (at least 3 corners).";
const std::string kTooLarge = "That outline is too large for the OpenStreetMap lookup (max 600 ha).";
// About 668 m north to south by 743 m east to west, roughly 50 ha, so it stays well below the 600
// ha limit.
const std::string kTownOutline = "[[48.1,11.5],[48.1,11.51],[48.106,11.51],[48.106,11.5]]";

// Broken JSON is recorded as a test failure and then replaced by null, so the helper can still
// return a value. The failure message shows at most the first 200 characters.
JsonValue parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text.substr(0, 200);
  return value ? std::move(*value) : JsonValue::null();
}

// Refusals are sent with status 200 too, so only the "error" key tells them apart. When it is
// missing, the returned text holds the start of the body, which makes the caller's comparison fail
// and shows what came instead.
std::string error_of(const HttpResponse& reply) {
  EXPECT_EQ(reply.status, 200);
  const JsonValue body = parse(reply.body);
  const JsonValue* error = body.find("error");
  return error && error->is_text() ? error->text : "(no error: " + reply.body.substr(0, 120) + ")";
}

JsonValue run_zones_oracle(const JsonValue& request) {
  const auto r = qvtest::run_oracle("zones_oracle.py", {}, to_json_compact(request));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return parse(r.out);
}

// The loopback Overpass stand-in, serving the recorded answers and any extra folder.
class OverpassStub {
 public:
  // The script is given two folders in every case; without an extra one, a path that is not
  // expected to exist fills the second place.
  explicit OverpassStub(const std::string& extra_folder = "")
      : server_("overpass_stub.py",
                {qvtest::source_path("tests/data/zones"), extra_folder.empty() ? "/nonexistent" : extra_folder}) {}
  // The last part of the path picks the answer: "town" stands for the recorded town.json, while
  // "log" returns the list of requests received.
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + server_.port() + "/" + name; }
  // Reading the log adds no entry to it: SizeLimitAndRefusalsBeforeAnyCall reads it twice and
  // expects one entry both times.
  JsonValue log() const {
    const auto r = qvtest::run_command({"curl", "-sS", "--max-time", "20", url("log")});
    return parse(r.out);
  }

 private:
  qvtest::LoopbackServer server_;
};

// Corners are written with format_float_repr so that the handler reads back the same doubles. The
// case of exactly 600 ha depends on this, as a slightly changed digit could push the area over the
// limit.
std::string outline_body(const std::vector<LatLon>& corners) {
  std::string body = "{\"polygon\":[";
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (i) body += ',';
    body += '[' + format_float_repr(corners[i].lat) + ',' + format_float_repr(corners[i].lon) + ']';
  }
  return body + "]}";
}

// ---------------------------------------------------------------------------
// Outline geometry

TEST(ZoneGeometry, ReadsOnlyNumericPairs) {
  struct Case {
    const char* json;
    std::vector<std::pair<double, double>> pairs;
  };
  // Booleans count as 1 and 0, null and text do not count as numbers, and items after the second
  // are ignored. So [true, 11.6, 5] gives (1, 11.6), while [48.2], "x", [null, 11.7] and [[1], 2]
  // are skipped without rejecting the rest of the list. An outer value that is not a list gives no
  // corners.
  const Case cases[] = {
      {R"([[48.1, 11.5], [48.2], "x", [true, 11.6, 5], [null, 11.7], [11, "7"], [[1], 2], 3])",
       {{48.1, 11.5}, {1, 11.6}}},
      {R"({"a": [[1, 2]]})", {}},
      {"12", {}},
      {"[[false, -0.5], {\"lat\": 1, \"lon\": 2}]", {{0, -0.5}}},
  };
  for (const auto& c : cases) {
    const JsonValue value = parse(c.json);
    const auto corners = read_lat_lon_pairs(&value);
    std::vector<std::pair<double, double>> got;
    for (const auto& ll : corners) got.emplace_back(ll.lat, ll.lon);
    EXPECT_EQ(got, c.pairs) << c.json;
  }
  // A null pointer is allowed and gives an empty list, so a caller can pass on the result of a
  // failed key lookup.
  EXPECT_TRUE(read_lat_lon_pairs(nullptr).empty());
}

TEST(ZoneGeometry, HullDropsRepeatsAndStraightTurns) {
  using Points = std::vector<GroundPoint>;
  auto pairs = [](const Points& ps) {
    std::vector<std::pair<double, double>> out;
    for (const auto& p : ps) out.emplace_back(p.x, p.y);
    return out;
  };
  struct Case {
    Points in;
    std::vector<std::pair<double, double>> hull;
  };
  // The hull starts at the point with the lowest x, then the lowest y, and runs counter-clockwise.
  // Points in one line shrink to their two ends, four equal points to one, and (0.5, 0) on the
  // bottom edge of the unit square is dropped because it makes no turn.
  const Case cases[] = {
      {{{2, 2}, {0, 0}, {1, 1}}, {{0, 0}, {2, 2}}},
      {{{3, 4}, {3, 4}, {3, 4}, {3, 4}}, {{3, 4}}},
      {{{0.5, 0.5}, {0, 1}, {1, 1}, {1, 0}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {{{0.5, 0.5}, {0, 1}, {1, 1}, {0.5, 0}, {1, 0}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The copy is taken before the call to show that convex_hull leaves the caller's points in
    // their order, even if it sorts internally.
    const Points before = c.in;
    EXPECT_EQ(pairs(convex_hull(c.in)), c.hull);
    EXPECT_EQ(pairs(c.in), pairs(before));
  }
}

TEST(ZoneGeometry, PushOutwardMovesAlongTheLineFromTheMean) {
  const std::vector<GroundPoint> square = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  const auto pushed = push_ring_outward(square, 10);
  ASSERT_EQ(pushed.size(), 4u);
  // Each corner is sqrt(2) from the mean at (0, 0) and moves 10 m further along its diagonal. That
  // is 10 / sqrt(2) = 7.07 on each axis, so 1 becomes 8.07.
  const double far = 1 + 10 / std::sqrt(2.0);
  const double expected[4][2] = {{-far, -far}, {far, -far}, {far, far}, {-far, far}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(pushed[i].x, expected[i][0], 1e-12);
    EXPECT_NEAR(pushed[i].y, expected[i][1], 1e-12);
  }
  EXPECT_NEAR(pushed[0].x, -8.07, 0.01);
  // A point on the vertex mean stays; the others still move.
  const auto with_centre = push_ring_outward(std::vector<GroundPoint>{{-2, 0}, {0, 0}, {2, 0}}, 5);
  EXPECT_EQ(with_centre[1].x, 0.0);
  EXPECT_EQ(with_centre[1].y, 0.0);
  EXPECT_EQ(with_centre[0].x, -7.0);
  EXPECT_TRUE(push_ring_outward(std::vector<GroundPoint>{}, 3).empty());
}

// The origin of this square is (1, 1). East-west distances shrink by the cosine of the origin's
// latitude, not of each corner's own, which is why ring[0].x carries cos(1 degree) although that
// corner lies at latitude 0.
TEST(ZoneGeometry, OriginProjectionAndWayBack) {
  const std::vector<LatLon> corners = {{0, 0}, {0, 2}, {2, 2}, {2, 0}};
  const LocalOrigin origin = outline_origin(corners);
  EXPECT_EQ(origin.lat0, 1.0);
  EXPECT_EQ(origin.lon0, 1.0);
  const auto ring = project_outline(corners, origin);
  EXPECT_DOUBLE_EQ(ring[0].x, -(M_PI / 180) * 6378137.0 * std::cos(M_PI / 180));
  EXPECT_DOUBLE_EQ(ring[0].y, -(M_PI / 180) * 6378137.0);
  // Printing whole numbers proves the way back and its rounding together: leftover noise from the
  // projection would show up as extra decimals.
  EXPECT_EQ(to_json_compact(local_to_lat_lon_json(ring, origin)), "[[0,0],[0,2],[2,2],[2,0]]");
  // Both coordinates of ring[0] are negative, so their product is positive, and width times height
  // is 2|x| times 2|y|. The sides are about 222 km long, so the area is near 5e10 square metres
  // and cannot be compared exactly.
  EXPECT_NEAR(ring_area(ring), 4 * ring[0].x * ring[0].y, 1e-3);
  EXPECT_TRUE(point_in_ring({0, 0}, ring));
  EXPECT_FALSE(point_in_ring({0, ring[2].y + 1}, ring));
}

// ---------------------------------------------------------------------------
// Detail zones: tags, grouping, the query

TEST(OsmZones, HeightFromTags) {
  struct Case {
    const char* tags;
    double height;
  };
  // A height given as non-empty text wins, and its first word must be a whole number text: "12 m"
  // gives 12, "12m" gives 0. Only an empty or non-text height falls back to the levels, at 3 m
  // each, so "4" gives 12. A height of blanks is not empty, so it gives 0 and the ten levels are
  // not used. Overflowing values and nan also give 0, and levels must be text.
  const Case cases[] = {
      {R"({"height": "12 m"})", 12},
      {R"({"height": "12m"})", 0},
      {R"({"height": "  8.5\t m"})", 8.5},
      {"{\"height\": \"9\xC2\xA0m\"}", 9},  // a no-break space ends the word too
      {R"({"height": "", "building:levels": "4"})", 12},
      {R"({"height": 20, "building:levels": " 2 "})", 6},
      {R"({"building:levels": "4;5"})", 0},
      {R"({"height": "7.5", "building:levels": "10"})", 7.5},
      {R"({"height": "   ", "building:levels": "10"})", 0},
      {R"({"height": "1e999"})", 0},
      {R"({"height": "nan"})", 0},
      {R"({"building:levels": 3})", 0},
      {R"({"building": "yes"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(osm_tag_height(parse(c.tags)), c.height) << c.tags;
}

// Only the centre and the kind are filled in; the other fields of each feature keep their
// defaults.
std::vector<OsmFeature> features_at(const std::vector<std::tuple<double, double, bool>>& centres) {
  std::vector<OsmFeature> features;
  for (const auto& [x, y, building] : centres) {
    OsmFeature f;
    f.centre = {x, y};
    f.building = building;
    features.push_back(f);
  }
  return features;
}

TEST(OsmZones, LinksNeedSameKindAndUnder40Metres) {
  using Groups = std::vector<std::vector<std::size_t>>;
  struct Case {
    std::vector<std::tuple<double, double, bool>> centres;
    Groups groups;
  };
  // The limit is exclusive: 39.9 m links, 40 m does not, and 24 by 32 m is exactly 40. Links
  // chain, so a third building at 20 joins two that are 40 m apart. A wood and a building on the
  // same spot stay apart. Members are listed in rising order and groups by their first member.
  const Case cases[] = {
      {{{0, 0, true}, {39.9, 0, true}}, {{0, 1}}},
      {{{0, 0, true}, {40, 0, true}}, {{0}, {1}}},
      {{{0, 0, true}, {40, 0, true}, {20, 0, true}}, {{0, 1, 2}}},
      {{{0, 0, true}, {0, 0, false}, {1, 1, true}}, {{0, 2}, {1}}},
      // Across the cell edge at 0 and at -40.
      {{{-0.5, -0.5, false}, {0.5, 0.5, false}, {-40.25, 0, false}}, {{0, 1, 2}}},
      {{{0, 0, true}, {24, 32, true}}, {{0}, {1}}},  // exactly 40 m on a slant
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster_osm_features(features_at(c.centres)), c.groups);
}

TEST(OsmZones, GroupsMatchBruteForce) {
  // The fixed seed makes runs repeatable with one standard library. Another library may draw other
  // numbers from the same seed, which does no harm because the reference receives the very points
  // drawn here.
  std::mt19937_64 random(20261214);
  std::uniform_real_distribution<double> coordinate(-400, 400);
  std::uniform_int_distribution<int> lattice(-10, 10);
  std::bernoulli_distribution building(0.7);
  std::vector<std::tuple<double, double, bool>> centres;
  for (int i = 0; i < 900; ++i) {
    // A third sit on a 40 m lattice, so many pairs are exactly 40 m apart.
    if (i % 3 == 0) centres.emplace_back(40.0 * lattice(random), 40.0 * lattice(random), building(random));
    else centres.emplace_back(coordinate(random), coordinate(random), building(random));
  }
  JsonItems items;
  for (const auto& [x, y, b] : centres)
    items.push_back(JsonValue::list({JsonValue::num(x), JsonValue::num(y), JsonValue::boolean(b)}));
  const JsonValue expected =
      run_zones_oracle(JsonValue::object({{"mode", json_string("group")}, {"centres", JsonValue::list(items)}}));
  const auto groups = cluster_osm_features(features_at(centres));
  JsonItems got;
  for (const auto& g : groups) {
    JsonItems members;
    for (const auto i : g) members.push_back(JsonValue::num(static_cast<double>(i)));
    got.push_back(JsonValue::list(std::move(members)));
  }
  // Comparing the text also compares the order of groups and of members, not just which features
  // belong together.
  EXPECT_EQ(to_json_compact(JsonValue::list(std::move(got))), to_json_compact(*expected.find("groups")));
  // These bounds keep the comparison meaningful: if nearly all of the 900 points fell into one
  // group, or nearly all stayed alone, a wrong link rule could pass unnoticed.
  EXPECT_GT(groups.size(), 50u);
  EXPECT_LT(groups.size(), 800u);
}

TEST(OsmZones, QueryAndCurlCommand) {
  const std::vector<LatLon> corners = {{48.1, 11.5}, {48.1, 11.51}, {48.11, 11.51}};
  // The box is written as south, west, north, east with six decimals, and all three selections use
  // it. The three corners give 48.10, 11.50, 48.11 and 11.51.
  const std::string query = overpass_query(corners);
  EXPECT_EQ(query,
            "[out:json][timeout:30];(way[\"building\"](48.100000,11.500000,48.110000,11.510000);"
            "way[\"natural\"=\"wood\"](48.100000,11.500000,48.110000,11.510000);"
            "way[\"landuse\"=\"forest\"](48.100000,11.500000,48.110000,11.510000););out geom;");
  struct Case {
    const char* endpoint;
    const char* protocols;
  };
  const Case cases[] = {
      {"http://localhost", "=http,https"},
      {"http://localhost:8080/api/interpreter", "=http,https"},
      {"http://127.0.0.1/api", "=http,https"},
      {"http://127.0.0.1?x", "=http,https"},
      // Only the exact loopback host: these merely share its first bytes.
      {"http://localhost.example.net/api", "=https"},
      {"http://127.0.0.10/api", "=https"},
      {"http://localhost@example.net/api", "=https"},
      {"http://127.0.0.1:80@example.net/", "=https"},
      {"https://localhost/api", "=https"},
      {"https://overpass.example.org/api/interpreter", "=https"},
  };
  for (const auto& c : cases) {
    const CurlCommand command = overpass_command(c.endpoint, query);
    // The order of the arguments is part of the check. The -w text makes curl append the HTTP
    // status on a line of its own after the body. The 45 s limit outlasts the 30 s the query
    // grants the server, so the server can report its own timeout first.
    const std::vector<std::string> expected = {
        "-sS", "--proto", c.protocols, "--max-time", "45", "-A", std::string(curl_user_agent()),
        "--data-urlencode", "data=" + query, "-w", "\n__HTTP__%{http_code}", c.endpoint};
    EXPECT_EQ(command.program, "curl");
    EXPECT_EQ(command.args, expected) << c.endpoint;
  }
}

// ---------------------------------------------------------------------------
// Detail zones against the loopback interpreter

// The reply equals the independent reference; polygons to the last of their 7 decimals.
void expect_matches_oracle(const std::string& corners_json, const JsonValue& answer, const JsonValue& reply) {
  // The answer is cloned because the request object takes ownership of its parts, while the caller
  // keeps only a const reference.
  const JsonValue expected = run_zones_oracle(JsonValue::object(
      {{"mode", json_string("osm")}, {"corners", parse(corners_json)}, {"answer", clone_json_value(answer)}}));
  EXPECT_EQ(reply.find("features")->number, expected.find("features")->number);
  EXPECT_EQ(reply.find("tallest")->number, expected.find("tallest")->number);
  const auto& zones = reply.find("zones")->items;
  const auto& want = expected.find("zones")->items;
  // A failed ASSERT leaves just this helper, not the test that called it. It is needed before the
  // loop, which uses one index for both lists.
  ASSERT_EQ(zones.size(), want.size());
  for (std::size_t i = 0; i < zones.size(); ++i) {
    for (const char* key : {"name", "kind", "area_m2", "height"})
      EXPECT_EQ(to_json_compact(*zones[i].find(key)), to_json_compact(*want[i].find(key))) << i << key;
    // Same corners, whatever corner the two hulls start from.
    auto corners = [](const JsonValue& polygon) {
      std::vector<std::pair<double, double>> out;
      for (const auto& p : polygon.items) out.emplace_back(p.items[0].number, p.items[1].number);
      // Sorting by latitude, then longitude, removes the starting corner and the direction from
      // the comparison.
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto got = corners(*zones[i].find("polygon"));
    const auto ref = corners(*want[i].find("polygon"));
    ASSERT_EQ(got.size(), ref.size()) << i;
    for (std::size_t k = 0; k < got.size(); ++k) {
      // Two values rounded to 7 decimals can end up one unit apart, 1e-7, when the exact value
      // lies near a rounding border. The tolerance allows one such step but not two.
      EXPECT_NEAR(got[k].first, ref[k].first, 1.5e-7);
      EXPECT_NEAR(got[k].second, ref[k].second, 1.5e-7);
    }
  }
}

TEST(OsmZones, RecordedTownAnswer) {
  OverpassStub stub;
  qvtest::EnvGuard endpoint("QV_OVERPASS_URL", stub.url("town"));
  // The extra key shows that unknown entries in the request are ignored.
  const HttpResponse reply = handle_osm_zones("{\"polygon\": " + kTownOutline + ", \"other\": 1}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, json_response(JsonValue::null()).content_type);
  const JsonValue body = parse(reply.body);
  expect_matches_oracle(kTownOutline, parse(qvtest::read_file(qvtest::source_path("tests/data/zones/town.json"))),
                        body);

  // What the recorded answer holds: see the table of its ways.
  EXPECT_EQ(body.find("features")->number, 14);   // not the 2-node way, nor the way centred outside
  EXPECT_EQ(body.find("tallest")->number, 12);    // not the 50 m building too small for a zone
  std::vector<std::string> names;
  for (const auto& z : body.find("zones")->items) names.push_back(z.find("name")->text);
  // Zones are sorted by falling area with trees and buildings mixed. The figures in brackets count
  // the features of each group and add up to 12; the other two of the 14 features belong to groups
  // too small for a zone.
  EXPECT_EQ(names, (std::vector<std::string>{"Trees (2)", "Trees (1)", "Buildings (2)", "Buildings (3)",
                                             "Buildings (1)", "Buildings (1)", "Buildings (1)", "Buildings (1)"}));
  const JsonValue& chain = body.find("zones")->items[3];
  // The loop joins the keys in stored order, so the check fixes the order in which they are sent.
  // The space after each key explains the one at the end of the expected text.
  std::string keys;
  for (const auto& [key, value] : chain.entries) keys += key + " ";
  EXPECT_EQ(keys, "name kind area_m2 polygon height front_overlap side_overlap grid_pattern gimbal_pitch alt_mult ");
  // Only the part from "height" on is compared as text; name, area and polygon come before it and
  // are already covered by the reference.
  EXPECT_EQ(to_json_compact(chain).substr(to_json_compact(chain).find("\"height\"")),
            "\"height\":12,\"front_overlap\":85,\"side_overlap\":80,\"grid_pattern\":\"crosshatch\","
            "\"gimbal_pitch\":-65,\"alt_mult\":0.85}");
  EXPECT_EQ(to_json_compact(body.find("zones")->items[0]).substr(to_json_compact(body.find("zones")->items[0]).find("\"height\"")),
            "\"height\":0,\"front_overlap\":88,\"side_overlap\":82,\"grid_pattern\":\"single\","
            "\"gimbal_pitch\":-90,\"alt_mult\":1}");
  // The 250 m² line: the 15.82 m square (250.3 m²) stays, the 15.8 m one (249.6 m²) goes.
  EXPECT_EQ(body.find("zones")->items.back().find("area_m2")->number, 250);
  EXPECT_EQ(body.find("zones")->items.back().find("height")->number, 9);

  // One form POST carrying the query, with the shared user agent.
  const JsonValue log = stub.log();
  // Must hold before log.items[0] is read, and also shows that one request covers all three kinds
  // of way in the query.
  ASSERT_EQ(log.items.size(), 1u);
  const JsonValue& post = log.items[0];
  EXPECT_EQ(post.find("path")->text, "/town");
  EXPECT_EQ(post.find("content_type")->text, "application/x-www-form-urlencoded");
  EXPECT_EQ(post.find("user_agent")->text, curl_user_agent());
  const JsonValue outline = parse(kTownOutline);
  EXPECT_EQ(post.find("data")->text, overpass_query(read_lat_lon_pairs(&outline)));
}

TEST(OsmZones, TenLargestAndTallestBeforeTheCut) {
  OverpassStub stub;
  qvtest::EnvGuard endpoint("QV_OVERPASS_URL", stub.url("twelve"));
  const JsonValue body = parse(handle_osm_zones("{\"polygon\": " + kTownOutline + "}").body);
  expect_matches_oracle(kTownOutline, parse(qvtest::read_file(qvtest::source_path("tests/data/zones/twelve.json"))),
                        body);
  const auto& zones = body.find("zones")->items;
  // The list is cut to ten after sorting, while "features" below still counts all twelve. The
  // ASSERT also protects the later call to back().
  ASSERT_EQ(zones.size(), 10u);
  EXPECT_EQ(body.find("features")->number, 12);
  EXPECT_EQ(body.find("tallest")->number, 99);  // from the smallest building, dropped by the cut
  // The strict comparison works because no two zones in this recorded answer have the same area.
  for (std::size_t i = 1; i < zones.size(); ++i)
    EXPECT_GT(zones[i - 1].find("area_m2")->number, zones[i].find("area_m2")->number);
  EXPECT_EQ(zones.back().find("height")->number, 12);  // the third smallest
}

TEST(OsmZones, SeededAnswerMatchesReference) {
  // Three hundred ways of both kinds around the town outline, some reaching across it.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> place(-420, 420), side(4, 30), unit(0, 1);
  const LocalOrigin origin = make_local_origin(48.103, 11.505);
  JsonItems elements;
  for (int i = 0; i < 300; ++i) {
    const double cx = place(random), cy = place(random), half = side(random) / 2;
    // unit * 5 is cut to 0 to 4, which gives 3 to 7 corners.
    const int corners = 3 + static_cast<int>(unit(random) * 5);
    JsonItems geometry;
    for (int k = 0; k < corners; ++k) {
      // The corners are spaced evenly and then shifted by up to 1 radian. With 7 corners the
      // spacing is only 0.90 radian, so neighbours can change places and the way can cross itself.
      const double a = 2 * M_PI * k / corners + unit(random);
      const LatLon ll = to_lat_lon(origin, cx + half * std::cos(a), cy + half * std::sin(a));
      geometry.push_back(JsonValue::object({{"lat", JsonValue::num(round_to_decimals(ll.lat, 7))},
                                            {"lon", JsonValue::num(round_to_decimals(ll.lon, 7))}}));
    }
    // The first point is repeated at the end, as in a closed OpenStreetMap way.
    geometry.push_back(clone_json_value(geometry.front()));
    JsonEntries tags;
    // About six ways in ten become buildings, 0 to 40 m high with one decimal and a unit; the
    // others become woods without a height.
    if (unit(random) < 0.6) {
      tags.emplace_back("building", json_string("yes"));
      tags.emplace_back("height", json_string(format_fixed(unit(random) * 40, 1) + " m"));
    } else {
      tags.emplace_back("natural", json_string("wood"));
    }
    elements.push_back(JsonValue::object({{"type", json_string("way")},
                                          {"geometry", JsonValue::list(std::move(geometry))},
                                          {"tags", JsonValue::object(std::move(tags))}}));
  }
  const JsonValue answer = JsonValue::object({{"elements", JsonValue::list(std::move(elements))}});
  const std::string folder = qvtest::temp_dir();
  // The file name without its ending becomes the path asked for below, and the folder is handed to
  // the stub when it starts.
  qvtest::write_file(folder + "/seeded.json", to_json_compact(answer));
  OverpassStub stub(folder);
  qvtest::EnvGuard endpoint("QV_OVERPASS_URL", stub.url("seeded"));
  const JsonValue body = parse(handle_osm_zones("{\"polygon\": " + kTownOutline + "}").body);
  // An error reply has no "zones" key, so the test has to stop here before that key is looked up
  // and used.
  ASSERT_EQ(body.find("error"), nullptr) << to_json_compact(body);
  // Reaching the maximum of ten shows that this answer also exercises the cut.
  EXPECT_EQ(body.find("zones")->items.size(), 10u);
  expect_matches_oracle(kTownOutline, answer, body);
  // The reply's zones also match what build_osm_zones gives without the request around it.
  const JsonValue outline = parse(kTownOutline);
  EXPECT_EQ(to_json_compact(body), to_json_compact(build_osm_zones(read_lat_lon_pairs(&outline), answer)));
}

// The corner offset, in degrees at the equator, that projects to exactly `metres`.
double degrees_for_metres(double metres) {
  // At latitude 0 the cosine is 1, so east-west and north-south offsets have the same scale. That
  // lets one helper supply both half_lon and half_lat.
  const LocalOrigin origin = make_local_origin(0, 0);
  double degrees = metres / (kDegToRad * kEarthRadiusM);
  // The plain division can miss by a rounding step once to_local multiplies back. Each round tries
  // the current value and its two neighbouring doubles, then moves one double towards the target.
  // The upper bound of 1.0 is far away, as 1250 m is only about 0.011 degrees.
  for (int step = 0; step < 64; ++step) {
    for (double candidate : {degrees, std::nextafter(degrees, 1.0), std::nextafter(degrees, 0.0)})
      if (to_local(origin, 0, candidate).x == metres) return candidate;
    degrees = to_local(origin, 0, degrees).x < metres ? std::nextafter(degrees, 1.0) : std::nextafter(degrees, 0.0);
  }
  ADD_FAILURE() << "no exact offset for " << metres;
  return degrees;
}

TEST(OsmZones, SizeLimitAndRefusalsBeforeAnyCall) {
  OverpassStub stub;
  qvtest::EnvGuard endpoint("QV_OVERPASS_URL", stub.url("empty"));
  // 2400 m by 2500 m about the equator: exactly 600 ha in the local plane.
  const double half_lon = degrees_for_metres(1200), half_lat = degrees_for_metres(1250);
  auto rectangle = [&](double lat) {
    return outline_body({{-lat, -half_lon}, {-lat, half_lon}, {lat, half_lon}, {lat, -half_lon}});
  };
  {
    const auto corners = std::vector<LatLon>{{-half_lat, -half_lon}, {-half_lat, half_lon}, {half_lat, half_lon}, {half_lat, -half_lon}};
    // If rounding moved this area by the smallest amount, the next request would no longer test
    // the limit itself, so the exact value is required first.
    ASSERT_EQ(ring_area(project_outline(corners, outline_origin(corners))), 6'000'000.0);
  }
  // An outline of exactly 600 ha is accepted, so the limit is inclusive, and the log shows that
  // this request did reach the stub.
  EXPECT_EQ(handle_osm_zones(rectangle(half_lat)).body, "{\"zones\":[],\"features\":0,\"tallest\":0}");
  EXPECT_EQ(stub.log().items.size(), 1u);

  // The first outline is stretched north to south to 600.01 ha. The third has five entries but
  // only [1, 2] is a usable pair, so it counts as one corner. The fourth is a list where an object
  // is needed, and the last has no polygon.
  const std::string refused[] = {rectangle(half_lat * 600.01 / 600), "{\"polygon\": [[1, 2], [3, 4]]}",
                                 "{\"polygon\": [[1, 2], [3], \"x\", [null, 4], [5, \"6\"]]}",
                                 "[[1, 2], [3, 4], [5, 6]]", "{}"};
  for (const auto& body : refused)
    EXPECT_EQ(error_of(handle_osm_zones(body)), &body == &refused[0] ? kTooLarge : kDrawAreaFirst) << body;
  // The count is still the one from the accepted outline, so all five refusals were made without a
  // lookup.
  EXPECT_EQ(stub.log().items.size(), 1u);
}

TEST(OsmZones, UnusableAnswersAndEndpoints) {
  OverpassStub stub;
  const std::string body = "{\"polygon\": " + kTownOutline + "}";
  struct Case {
    std::string endpoint;
    std::string reply;
  };
  const std::string none = "{\"zones\":[],\"features\":0,\"tallest\":0}";
  const std::string failed = "{\"error\":\"" + kOsmUnavailable + "\"}";
  // A valid answer without usable ways gives an empty result, not an error. A busy server, a page
  // that is not JSON, an unknown path and a refused connection all give the same message.
  const Case cases[] = {
      {stub.url("empty"), none},
      {stub.url("remark"), none},  // JSON of another shape is no error
      {stub.url("busy"), failed},
      {stub.url("html"), failed},
      {stub.url("missing"), failed},
      {"http://127.0.0.1:1/closed", failed},
  };
  for (const auto& c : cases) {
    qvtest::EnvGuard endpoint("QV_OVERPASS_URL", c.endpoint);
    EXPECT_EQ(handle_osm_zones(body).body, c.reply) << c.endpoint;
  }

  // Addresses that are no web address never reach curl: a fake curl on PATH records any start.
  const std::string folder = qvtest::temp_dir();
  // The script leaves its mark next to itself and then exits with 7, curl's code for a failed
  // connection, so the handler sees an ordinary failure.
  qvtest::write_file(folder + "/curl", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nexit 7\n");
  fs::permissions(folder + "/curl", fs::perms::owner_all);
  // The folder comes first so that the fake is found before the real curl. PATH may be unset, and
  // a null pointer must not be added to a string.
  const std::string path = folder + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  qvtest::EnvGuard search_path("PATH", path);
  // "-o/tmp/x" would be taken by curl as an option and not as an address, and file: and ftp: are
  // schemes curl itself could follow. The last one has a web address behind a leading space and is
  // refused as well.
  for (const char* endpoint : {"", "-o/tmp/x", "file:///etc/passwd", "ftp://127.0.0.1/", " http://localhost/"}) {
    qvtest::EnvGuard overpass("QV_OVERPASS_URL", endpoint);
    EXPECT_EQ(handle_osm_zones(body).body, failed) << endpoint;
  }
  // Has to come before the https request below, which creates the file.
  EXPECT_FALSE(fs::exists(folder + "/started"));
  {
    qvtest::EnvGuard overpass("QV_OVERPASS_URL", "https://overpass.invalid/api/interpreter");
    EXPECT_EQ(handle_osm_zones(body).body, failed);
  }
  // Shows that the fake really is the curl being started. Without this, the check for the missing
  // file above would also pass if PATH had no effect.
  EXPECT_TRUE(fs::exists(folder + "/started"));
}

// ---------------------------------------------------------------------------
// Gap check

// Corners in degrees of local points about (lat0, lon0).
std::vector<LatLon> to_corners(const std::vector<GroundPoint>& ring, double lat0 = 47.5, double lon0 = 8.25) {
  const LocalOrigin origin = make_local_origin(lat0, lon0);
  std::vector<LatLon> corners;
  for (const auto& p : ring) corners.push_back(to_lat_lon(origin, p.x, p.y));
  return corners;
}

JsonValue corners_json(const std::vector<LatLon>& corners) {
  JsonItems items;
  for (const auto& c : corners) items.push_back(JsonValue::list({JsonValue::num(c.lat), JsonValue::num(c.lon)}));
  return JsonValue::list(std::move(items));
}

// Status 200 does not prove success here, because refused requests have it too; the callers find
// out through the keys they read.
JsonValue gap_reply(const JsonValue& request) {
  const HttpResponse reply = handle_gap_analysis(to_json_compact(request));
  EXPECT_EQ(reply.status, 200);
  return parse(reply.body);
}

// The extra keys are moved out of the list passed in, so a caller that needs them again has to
// pass a clone.
JsonValue photo(double lat, double lon, JsonEntries more = {}) {
  JsonEntries entries = {{"lat", JsonValue::num(lat)}, {"lon", JsonValue::num(lon)}};
  for (auto& e : more) entries.push_back(std::move(e));
  return JsonValue::object(std::move(entries));
}

TEST(GapCheck, RequestChecksInOrder) {
  const std::string square = "[[47.5,8.25],[47.5,8.2505],[47.5004,8.2505],[47.5004,8.25]]";
  JsonItems many;
  for (int i = 0; i < 6001; ++i) many.push_back(photo(47.5002, 8.2502));
  const std::string photos_6001 = to_json_compact(JsonValue::list(std::move(many)));
  // Spreads the corners around a circle of 0.001 degrees, so an outline can have any number of
  // distinct corners.
  const auto ring_of = [](int corners) {
    JsonItems ring;
    for (int k = 0; k < corners; ++k) {
      const double a = 6.283185307179586 * k / corners;
      ring.push_back(JsonValue::list({JsonValue::num(47.5 + 0.001 * std::sin(a)), JsonValue::num(8.25 + 0.001 * std::cos(a))}));
    }
    return to_json_compact(JsonValue::list(std::move(ring)));
  };
  const std::string bad_params = "{\"altitude\": \"high\"}";
  const JsonValue bad_params_value = parse(bad_params);
  // The expected text is taken from params_from_json itself, so this test checks when the message
  // is sent and does not fix its wording. ASSERT_FALSE makes sure there is an error to read.
  const auto params_error = params_from_json(&bad_params_value);
  ASSERT_FALSE(params_error);
  struct Case {
    std::string body;
    std::string error;
  };
  // Bodies with several faults show the order: too few corners, too many corners, params, the
  // photo list, then each photo. Bad params with two corners report the outline, and with a valid
  // square they report the params although photos is wrong as well. A missing photo list or one of
  // another type gets the same message as 6001 photos.
  const Case cases[] = {
      {"[1, 2]", "Draw the outline first."},
      {"{\"polygon\": [[1, 2], [3, 4], [5]]}", "Draw the outline first."},
      {"{\"polygon\": [[1, 2], [3, 4]], \"params\": " + bad_params + "}", "Draw the outline first."},
      {"{\"polygon\": " + square + ", \"params\": " + bad_params + ", \"photos\": 1}", params_error.error()},
      // The outline's corners are counted before anything else is read.
      {"{\"polygon\": " + ring_of(5001) + ", \"params\": " + bad_params + "}",
       "The outline has 5,001 points - at most 5,000 are allowed. Simplify it first."},
      {"{\"polygon\": " + ring_of(5000) + "}", "At most 6000 photos can be analysed."},
      {"{\"polygon\": " + square + "}", "At most 6000 photos can be analysed."},
      {"{\"polygon\": " + square + ", \"photos\": {}}", "At most 6000 photos can be analysed."},
      {"{\"polygon\": " + square + ", \"photos\": " + photos_6001 + "}", "At most 6000 photos can be analysed."},
      {"{\"polygon\": " + square + ", \"photos\": [7]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{}]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": 47.5}]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": \"47.5\", \"lon\": 8.25}]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": 47.5, \"lon\": null}]}", "A photo entry is invalid."},
      // Values too large for a number would count as coverage nowhere or everywhere.
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": 1e999, \"lon\": 8.25}]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": 47.5, \"lon\": 8.25, \"yaw\": -1e999}]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": 47.5, \"lon\": 8.25, \"alt\": 1e400}]}", "A photo entry is invalid."},
      {"{\"polygon\": " + square + ", \"photos\": [{\"lat\": 47.5, \"lon\": 8.25, \"pitch\": 2e308}]}", "A photo entry is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(handle_gap_analysis(c.body)), c.error) << c.body.substr(0, 160);
}

TEST(GapCheck, AcceptsEmptyAndFullPhotoLists) {
  const std::vector<LatLon> corners = to_corners({{0, 0}, {61, 0}, {61, 41}, {0, 41}});
  const LatLon middle = to_corners({{30.5, 20.5}})[0];
  const JsonValue empty = gap_reply(JsonValue::object({{"polygon", corners_json(corners)}, {"photos", JsonValue::list()}}));
  EXPECT_EQ(empty.find("covered_pct")->number, 0);
  EXPECT_EQ(empty.find("photos")->number, 0);
  const auto& counts = empty.find("overlay")->find("counts")->items;
  // Cells are 1.5 m wide. 61 / 1.5 is 40.7 and 41 / 1.5 is 27.3, so the grid needs 41 columns and
  // 28 rows.
  EXPECT_EQ(counts.size(), 41u * 28u);
  EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](const JsonValue& v) { return v.number == 0; }));
  ASSERT_EQ(empty.find("zones")->items.size(), 1u);  // the whole outline is one gap
  EXPECT_EQ(to_json_compact(*empty.find("zones")->items[0].find("name")), "\"Gap 1\"");

  JsonItems photos;
  // 6000 is the highest number allowed. The small offsets give each photo its own position within
  // about 1.1 m by 0.4 m, while from 150 m each one still sees the whole outline.
  for (int i = 0; i < 6000; ++i) photos.push_back(photo(middle.lat + 1e-7 * (i % 100), middle.lon + 1e-7 * (i / 100), {{"alt", JsonValue::num(150)}}));
  const JsonValue full = gap_reply(JsonValue::object({{"polygon", corners_json(corners)}, {"photos", JsonValue::list(std::move(photos))}}));
  EXPECT_EQ(full.find("photos")->number, 6000);
  EXPECT_EQ(full.find("covered_pct")->number, 100);
  EXPECT_TRUE(full.find("zones")->items.empty());
  std::string keys;
  for (const auto& [key, value] : full.entries) keys += key + " ";
  EXPECT_EQ(keys, "zones covered_pct photos overlay ");
  keys.clear();
  for (const auto& [key, value] : full.find("overlay")->entries) keys += key + " ";
  EXPECT_EQ(keys, "bounds nx ny counts ");
}

TEST(GapCheck, MinImagesAndPhotoValueRules) {
  const std::vector<LatLon> corners = to_corners({{0, 0}, {30, 0}, {30, 30}, {0, 30}});
  const LatLon middle = to_corners({{15, 15}})[0];
  // The square is small enough for one photo at the default height to cover it all, so the covered
  // share is either 0 or 100. The keys are cloned for each copy because photo() empties the list
  // it gets.
  auto request = [&](int copies, JsonEntries photo_keys, std::optional<JsonValue> min_images) {
    JsonItems photos;
    for (int i = 0; i < copies; ++i) photos.push_back(photo(middle.lat, middle.lon, clone_json_entries(photo_keys)));
    JsonEntries entries = {{"polygon", corners_json(corners)}, {"photos", JsonValue::list(std::move(photos))}};
    if (min_images) entries.emplace_back("min_images", std::move(*min_images));
    return JsonValue::object(std::move(entries));
  };
  struct MinCase {
    JsonValue min_images;
    int copies;
    double covered_pct;
  };
  // The number is held between 1 and 20 and cut to a whole number: with 25, twenty photos are
  // enough and nineteen are not, and 2.7 needs two. Text is not read as a number, so "5" acts like
  // a missing value and means 3, while true counts as 1.
  const MinCase min_cases[] = {
      {JsonValue::num(0), 1, 100},     {JsonValue::num(25), 20, 100}, {JsonValue::num(25), 19, 0},
      {JsonValue::num(2.7), 2, 100},   {JsonValue::num(2.7), 1, 0},   {json_string("5"), 3, 100},
      {json_string("5"), 2, 0},        {JsonValue::boolean(true), 1, 100}, {JsonValue::num(-1e300), 1, 100},
  };
  for (const auto& c : min_cases)
    EXPECT_EQ(gap_reply(request(c.copies, {}, clone_json_value(c.min_images))).find("covered_pct")->number, c.covered_pct)
        << to_json_compact(c.min_images) << " x" << c.copies;
  EXPECT_EQ(gap_reply(request(3, {}, std::nullopt)).find("covered_pct")->number, 100);
  EXPECT_EQ(gap_reply(request(2, {}, std::nullopt)).find("covered_pct")->number, 0);

  // Clamped, defaulted and flag values count as the plain value they stand for; each case also
  // shows that a third value at that spot changes the grid, so the comparison can fail.
  auto counts = [&](GroundPoint at, JsonEntries keys) {
    const LatLon ll = to_corners({at})[0];
    const JsonValue request = JsonValue::object({{"polygon", corners_json(corners)},
                                                 {"photos", JsonValue::list({photo(ll.lat, ll.lon, std::move(keys))})},
                                                 {"min_images", JsonValue::num(1)}});
    return to_json_compact(*gap_reply(request).find("overlay"));
  };
  struct Same {
    GroundPoint at;
    JsonEntries given, plain, other;
  };
  const auto num = [](double v) { return JsonValue::num(v); };
  // Off the centre of its cell by more than a 1 m photo reaches, so only a photo shrunk to a
  // point (height 0) would count in that cell.
  const GroundPoint cell_centre{15.75, 15.75}, off_centre{15.1, 15.1}, south{15, -200}, far_south{15, -510};
  // Heights are held between 1 and 1000 m, and a height given as text becomes the default of 60. A
  // pitch of 45 acts as 30 and -120 as -90. A yaw of null counts as 0.
  Same same[] = {
      {off_centre, {{"alt", num(0)}}, {{"alt", num(1)}}, {{"alt", num(3)}}},
      {off_centre, {{"alt", JsonValue::boolean(true)}}, {{"alt", num(1)}}, {{"alt", num(3)}}},
      {cell_centre, {{"alt", json_string("1")}}, {{"alt", num(60)}}, {{"alt", num(1)}}},
      {far_south, {{"alt", num(5000)}}, {{"alt", num(1000)}}, {{"alt", num(900)}}},
      {south, {{"alt", num(300)}, {"pitch", num(45)}}, {{"alt", num(300)}, {"pitch", num(30)}},
       {{"alt", num(300)}, {"pitch", num(-60)}}},
      {cell_centre, {{"pitch", num(-120)}, {"alt", num(8)}}, {{"pitch", num(-90)}, {"alt", num(8)}},
       {{"pitch", num(-80)}, {"alt", num(8)}}},
      {cell_centre, {{"yaw", JsonValue::null()}, {"pitch", num(-50)}, {"alt", num(10)}},
       {{"yaw", num(0)}, {"pitch", num(-50)}, {"alt", num(10)}}, {{"yaw", num(90)}, {"pitch", num(-50)}, {"alt", num(10)}}},
  };
  // The loop variable is not const because each key list is moved into its request; every list is
  // used once. The pointer difference in the messages gives the index of the case.
  for (auto& c : same) {
    const std::string plain = counts(c.at, std::move(c.plain));
    EXPECT_EQ(counts(c.at, std::move(c.given)), plain) << &c - same;
    EXPECT_NE(counts(c.at, std::move(c.other)), plain) << &c - same;
  }
}

TEST(GapCheck, GridSizes) {
  struct Case {
    std::vector<GroundPoint> ring;
    double cell;
    std::int64_t nx, ny;
  };
  // A cell is 1.5 m, or the width divided by 200 where that is larger: 1000 m gives 5 m. The count
  // is the whole number of cells in the side plus one, so 300 / 1.5 = 200 gives 201 columns and
  // 100 / 1.5 = 66.7 gives 67 rows.
  const Case cases[] = {
      {{{0, 0}, {300, 0}, {300, 100}, {0, 100}}, 1.5, 201, 67},
      {{{0, 0}, {1000, 0}, {1000, 300}, {0, 300}}, 5, 201, 61},
      {{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}}, 1.5, 7, 7},
      {{{0, 0}, {100, 0.5}, {50, 1}}, 1.5, 67, 1},  // all corners in one row of cells
      {{{0, 0}, {1e9, 0}, {0, 1}}, 5e6, 201, 1},
  };
  for (const auto& c : cases) {
    const GapGrid grid = count_gap_grid(c.ring, {});
    EXPECT_EQ(grid.cell, c.cell);
    EXPECT_EQ(grid.nx, c.nx);
    EXPECT_EQ(grid.ny, c.ny);
    EXPECT_EQ(grid.counts.size(), static_cast<std::size_t>(c.nx * c.ny));
  }
  // Through the route, whose corners went through degrees and back: the bounds are the grid's
  // south-west and north-east corners, and the grid reaches past the outline by under a cell.
  for (const auto& c : cases) {
    // An outline 1e9 m wide is about 25 times the Earth's circumference and has no meaningful
    // longitudes, so it is tested only by the direct call above.
    if (c.cell > 100) continue;
    const auto corners = to_corners(c.ring);
    const JsonValue reply =
        gap_reply(JsonValue::object({{"polygon", corners_json(corners)}, {"photos", JsonValue::list()}}));
    const JsonValue& overlay = *reply.find("overlay");
    // The counts are read from the reply and not compared with the table. The change of origin
    // alters widths slightly, and a width of just 200 cells may then give 200 or 201 columns.
    const double nx = overlay.find("nx")->number, ny = overlay.find("ny")->number;
    EXPECT_EQ(overlay.find("counts")->items.size(), static_cast<std::size_t>(nx * ny));
    const LocalOrigin origin = outline_origin(corners);
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (const auto& p : project_outline(corners, origin)) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
    const auto& bounds = overlay.find("bounds")->items;
    const GroundPoint sw = to_local(origin, bounds[0].items[0].number, bounds[0].items[1].number);
    const GroundPoint ne = to_local(origin, bounds[1].items[0].number, bounds[1].items[1].number);
    // The grid is fixed to the west and north sides of the outline, so the unused rest of the last
    // cells lies in the east and south.
    EXPECT_NEAR(sw.x, min_x, 1e-6);
    EXPECT_NEAR(ne.y, max_y, 1e-6);
    const double cell = (ne.x - sw.x) / nx;
    EXPECT_NEAR((ne.y - sw.y) / ny, cell, 1e-6);
    EXPECT_NEAR(cell, c.cell, 1e-3);
    EXPECT_GE(ne.x + 1e-6, max_x);
    EXPECT_LE(ne.x - cell, max_x + 1e-6);
    EXPECT_LE(sw.y - 1e-6, min_y);
    EXPECT_GE(sw.y + cell, min_y - 1e-6);
  }
  // So thin that no cell centre lies inside: nothing to cover, no zones.
  const JsonValue thin = gap_reply(JsonValue::object(
      {{"polygon", corners_json(to_corners({{0, 0}, {100, 0.2}, {50, 0.4}}))}, {"photos", JsonValue::list()}}));
  // With no cell to cover, the share is reported as 0 and not as 100.
  EXPECT_EQ(thin.find("covered_pct")->number, 0);
  EXPECT_TRUE(thin.find("zones")->items.empty());
}

TEST(GapCheck, CentreOnAFootprintEdgeCounts) {
  // 9 m square: 6 by 6 cells of 1.5 m, centres at 0.75 + 1.5 k.
  const std::vector<GroundPoint> ring = {{0, 0}, {9, 0}, {9, 9}, {0, 9}};
  Footprint edges;  // left edge through the centres of column 1, bottom edge through row 4's
  edges.corners = {GroundPoint{2.25, 9.5}, GroundPoint{5.25, 9.5}, GroundPoint{5.25, 2.25}, GroundPoint{2.25, 2.25}};
  // Row 0 is the northern one, so row r has its centres at 9 - 0.75 - 1.5 r, and row 4 lies at
  // 2.25 on the bottom edge. Column 1 at 2.25 and column 3 at 5.25 lie on the side edges. The
  // seventh row and column come from 9 / 1.5 + 1 and have their centres outside the square.
  const GapGrid grid = count_gap_grid(ring, std::vector<Footprint>{edges});
  ASSERT_EQ(grid.nx, 7);
  std::string rows;
  for (std::int64_t r = 0; r < grid.ny; ++r) {
    // One character per cell works only while the counts stay below 10; with a single footprint
    // they are 0 or 1.
    for (std::int64_t c = 0; c < grid.nx; ++c) rows += static_cast<char>('0' + grid.counts[r * grid.nx + c]);
    rows += '\n';
  }
  EXPECT_EQ(rows, "0111000\n0111000\n0111000\n0111000\n0111000\n0000000\n0000000\n");
}

// A comb: a spine along the north edge too thin to hold a cell centre, with teeth hanging down
// that each hold `columns` by `rows` cell centres of 1.5 m.
std::vector<GroundPoint> comb(const std::vector<std::pair<int, int>>& teeth) {
  std::vector<std::array<double, 3>> spans;  // left, right, bottom
  int column = 1;
  for (const auto& [columns, rows] : teeth) {
    // Centres lie 0.75 m inside each cell, so cutting 0.2 m off the sides and 0.3 m off the bottom
    // loses none of them. The spine ends at -0.5, above the first row of centres at -0.75.
    spans.push_back({1.5 * column + 0.2, 1.5 * (column + columns) - 0.2, -1.5 * rows + 0.3});
    // Two empty columns follow each tooth, so neighbouring teeth do not touch, not even at a
    // corner, and each forms its own zone.
    column += columns + 2;
  }
  const double right = 1.5 * column;
  std::vector<GroundPoint> ring = {{0, 0}, {right, 0}, {right, -0.5}};
  // The outline runs east along the top and returns west along the teeth. They are therefore added
  // from the last to the first, which keeps the ring from crossing itself.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const auto [l, r, bottom] = *it;
    ring.insert(ring.end(), {{r, -0.5}, {r, bottom}, {l, bottom}, {l, -0.5}});
  }
  ring.push_back({0, -0.5});
  return ring;
}

std::vector<std::pair<std::string, double>> gap_zones(const JsonValue& reply) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& z : reply.find("zones")->items) out.emplace_back(z.find("name")->text, z.find("area_m2")->number);
  return out;
}

TEST(GapCheck, ZoneSizeLineAndTwelveLargest) {
  auto reply_for = [](const std::vector<GroundPoint>& ring) {
    return gap_reply(JsonValue::object({{"polygon", corners_json(to_corners(ring))}, {"photos", JsonValue::list()}}));
  };
  // 53 cells make 119.25 m² and no zone, 54 cells 121.5 m², written 122; 58 cells 130.5 m², 130.
  const std::vector<std::pair<int, int>> teeth_small = {{1, 53}, {1, 54}, {1, 58}, {4, 20}};
  const JsonValue small = reply_for(comb(teeth_small));
  // Numbers are given in scan order to zones that are large enough, and sorting by area comes
  // afterwards. The tooth of 53 cells therefore uses up no number, the one of 54 is Gap 1, and the
  // widest, 80 cells or 180 square metres, is Gap 3 but comes first.
  EXPECT_EQ(gap_zones(small),
            (std::vector<std::pair<std::string, double>>{{"Gap 3", 180}, {"Gap 2", 130}, {"Gap 1", 122}}));
  // The 4 by 20 cells zone is its cells' rectangle (6 m by 30 m) pushed 2.25 m along each diagonal.
  const auto corners = to_corners(comb(teeth_small));
  const LocalOrigin origin = outline_origin(corners);
  const auto& polygon = small.find("zones")->items[0].find("polygon")->items;
  ASSERT_EQ(polygon.size(), 4u);
  std::vector<GroundPoint> ring;
  for (const auto& p : polygon) ring.push_back(to_local(origin, p.items[0].number, p.items[1].number));
  const double diagonal = std::hypot(6.0, 30.0);
  // Each corner is half a diagonal from the centre and moves out by 2.25 m, so lengths grow by 1 +
  // 4.5 / 30.59 = 1.147 and the area from 180 to about 237 square metres. The zone still reports
  // 180, the area of its cells.
  EXPECT_NEAR(ring_area(ring), 6 * 30 * std::pow(1 + 4.5 / diagonal, 2), 0.5);  // corners kept to 7 decimals

  // Thirteen zones: the smallest (Gap 1) is dropped; equal areas keep their scan order.
  const std::vector<int> rows = {14, 30, 18, 30, 15, 22, 16, 26, 17, 24, 19, 28, 21};
  std::vector<std::pair<int, int>> teeth;
  for (const int r : rows) teeth.emplace_back(4, r);
  const auto zones = gap_zones(reply_for(comb(teeth)));
  const std::vector<std::pair<std::string, double>> expected = {
      {"Gap 2", 270}, {"Gap 4", 270}, {"Gap 12", 252}, {"Gap 8", 234}, {"Gap 10", 216}, {"Gap 6", 198},
      {"Gap 13", 189}, {"Gap 11", 171}, {"Gap 3", 162}, {"Gap 9", 153}, {"Gap 7", 144}, {"Gap 5", 135}};
  EXPECT_EQ(zones, expected);
}

// Counts, grid and zones against shapely (covers, contains) and scipy's labelling.
TEST(GapCheck, MatchesShapelyAndScipy) {
  struct Case {
    unsigned seed;
    double radius;
    int photos;
    int min_images;
    const char* camera;
  };
  // At radius 400 the outline is at least 540 m wide, so its cells are larger than 1.5 m and the
  // scaled grid is compared too.
  const Case cases[] = {{11, 120, 90, 3, "hasselblad"}, {12, 90, 40, 1, "hasselblad"}, {13, 400, 250, 3, "hasselblad"}};
  for (const auto& c : cases) {
    std::mt19937_64 random(c.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<GroundPoint> ring;
    for (int k = 0; k < 9; ++k) {
      // The angles rise steadily and only the distance varies, between half and the full radius,
      // so the outline has dents but never crosses itself.
      const double a = 2 * M_PI * k / 9, r = c.radius * (0.5 + 0.5 * unit(random));
      ring.push_back({r * std::cos(a) * 1.4, r * std::sin(a)});
    }
    const auto corners = to_corners(ring);
    JsonItems photos;
    for (int i = 0; i < c.photos; ++i) {
      const LatLon at = to_corners({{(unit(random) - 0.5) * 2.8 * c.radius, (unit(random) - 0.5) * 2 * c.radius}})[0];
      photos.push_back(photo(at.lat, at.lon,
                             {{"yaw", JsonValue::num(unit(random) * 360 - 180)},
                              {"alt", JsonValue::num(20 + unit(random) * 60)},
                              {"pitch", JsonValue::num(-90 + unit(random) * 35)}}));
    }
    const JsonValue reply = gap_reply(JsonValue::object({{"polygon", corners_json(corners)},
                                                         {"params", JsonValue::object({{"camera", json_string(c.camera)}})},
                                                         {"photos", JsonValue::list(clone_json_items(photos))},
                                                         {"min_images", JsonValue::num(c.min_images)}}));

    const LocalOrigin origin = outline_origin(corners);
    JsonItems local_ring, footprints;
    for (const auto& p : project_outline(corners, origin))
      local_ring.push_back(JsonValue::list({JsonValue::num(p.x), JsonValue::num(p.y)}));
    // The footprints sent to the reference come from the program's own camera_footprint_corners.
    // This comparison therefore covers the grid, the counting and the zones, but would not notice
    // a wrong footprint.
    for (const auto& p : photos) {
      const GroundPoint at = to_local(origin, p.find("lat")->number, p.find("lon")->number);
      const Footprint f = camera_footprint_corners(at.x, at.y, p.find("yaw")->number, p.find("alt")->number,
                                                   find_camera(c.camera), p.find("pitch")->number);
      JsonItems quad;
      for (const auto& q : f.corners) quad.push_back(JsonValue::list({JsonValue::num(q.x), JsonValue::num(q.y)}));
      footprints.push_back(JsonValue::list(std::move(quad)));
    }
    const JsonValue expected = run_zones_oracle(JsonValue::object({{"mode", json_string("gaps")},
                                                                   {"ring", JsonValue::list(std::move(local_ring))},
                                                                   {"footprints", JsonValue::list(std::move(footprints))},
                                                                   {"min_images", JsonValue::num(c.min_images)}}));
    const JsonValue& overlay = *reply.find("overlay");
    EXPECT_EQ(overlay.find("nx")->number, expected.find("nx")->number) << c.seed;
    EXPECT_EQ(overlay.find("ny")->number, expected.find("ny")->number) << c.seed;
    EXPECT_EQ(to_json_compact(*overlay.find("counts")), to_json_compact(*expected.find("counts"))) << c.seed;
    EXPECT_NEAR(reply.find("covered_pct")->number, expected.find("covered_pct")->number, 1e-9) << c.seed;
    std::vector<std::pair<std::string, double>> want;
    for (const auto& z : expected.find("zones")->items) want.emplace_back(z.find("name")->text, z.find("area_m2")->number);
    EXPECT_EQ(gap_zones(reply), want) << c.seed;
    // An outline without gaps, or one without any coverage, would make the comparisons above agree
    // on next to nothing, so both must be present in each case.
    EXPECT_FALSE(want.empty()) << c.seed;
    EXPECT_GT(reply.find("covered_pct")->number, 0) << c.seed;
  }
}

// ---------------------------------------------------------------------------
// Through the real server

TEST(ZoneRoutes, ServedByTheProgram) {
  OverpassStub stub;
  // Port 0 lets the system choose a free port, which server.port() then reports. The program runs
  // as its own process and gets the stub's address through the environment passed here.
  qvtest::ServerProcess server({"--port", "0", "--no-browser"}, {"QV_OVERPASS_URL=" + stub.url("town")});
  ASSERT_TRUE(server.started().running) << server.started().err;
  auto post = [&](const std::string& path, const std::string& body) {
    const qvtest::Wire reply = qvtest::post_request(server.port(), path, body, "Content-Type: application/json\r\n", 60'000);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    return reply.body;
  };

  const std::string zones_body = "{\"polygon\": " + kTownOutline + "}";
  std::string in_process;
  {
    // The direct call reads the variable in the test's own process, where the server's setting has
    // no effect. The guard lasts only for this block.
    qvtest::EnvGuard endpoint("QV_OVERPASS_URL", stub.url("town"));
    in_process = handle_osm_zones(zones_body).body;
  }
  EXPECT_EQ(post("/api/osm/zones", zones_body), in_process);
  // Two equal error replies would satisfy the comparison above; this makes sure that it was made
  // on real zones. The overlay check further down does the same for the gap route.
  EXPECT_THAT(in_process, ::testing::StartsWith("{\"zones\":[{\"name\":\"Trees (2)\""));

  const auto corners = to_corners({{0, 0}, {40, 0}, {40, 30}, {0, 30}});
  const LatLon middle = to_corners({{20, 15}})[0];
  const std::string gaps_body = to_json_compact(JsonValue::object(
      {{"polygon", corners_json(corners)},
       {"photos", JsonValue::list({photo(middle.lat, middle.lon, {{"alt", JsonValue::num(20)}})})},
       {"min_images", JsonValue::num(1)}}));
  const std::string gaps = post("/api/gaps", gaps_body);
  EXPECT_EQ(gaps, handle_gap_analysis(gaps_body).body);
  EXPECT_THAT(gaps, ::testing::HasSubstr("\"overlay\":{\"bounds\":"));
  EXPECT_EQ(post("/api/gaps", "{}"), "{\"error\":\"Draw the outline first.\"}");
}

}  // namespace
