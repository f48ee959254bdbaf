#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return qvtest::source_path("tests/data/requests/" + name + ".json");
}

// Runs the program inside `dir`, so relative output paths land there.
qvtest::CommandResult run_in(const std::string& dir, const std::vector<std::string>& args) {
  std::string script = "cd \"$1\" && shift && exec \"$@\"";
  std::vector<std::string> argv{"sh", "-c", script, "sh", dir, qvtest::program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qvtest::run_command(argv);
}

JsonValue parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : JsonValue{};
}

// A request file that cannot be planned from says what is wrong with it and
// what to do, as an error object like any refusal.
TEST(CommandLinePlan, ARequestFileThatIsNotJsonSaysSo) {
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/latin1.json", "{\"name\":\"Z\xfcrich\"}");
  qvtest::write_file(dir + "/broken.json", "[1 x]");
  qvtest::write_file(dir + "/empty.json", "");
  qvtest::write_file(dir + "/words.json", "altitude = 80");
  const std::string as_json = " - save the request as JSON, then run the command again.";
  const std::string unread = " - check its name and that it is a file you may read.";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"plan"}, "Name the request file: quorvane plan <request.json>."},
      {{"export"}, "Name the request file: quorvane export <request.json>."},
      {{"plan", "missing.json"}, "The request file missing.json could not be read (No such file or directory)" + unread},
      {{"plan", "."}, "The request file . could not be read (Is a directory)" + unread},
      {{"plan", "latin1.json"},
       "The request file latin1.json is not UTF-8 text - save it as UTF-8 JSON, then run the command again."},
      {{"plan", "broken.json"}, "The request file broken.json is not JSON (expected , or ] at byte 4)" + as_json},
      {{"plan", "broken.json", "--port", "x"},
       "The request file broken.json is not JSON (expected , or ] at byte 4)" + as_json},
      {{"plan", "empty.json"}, "The request file empty.json is not JSON (unexpected end)" + as_json},
      {{"export", "words.json", "out.zip"}, "The request file words.json is not JSON (unexpected character at byte 0)" + as_json},
  };
  for (const Case& c : cases) {
    const auto r = run_in(dir, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args.back();
    EXPECT_EQ(r.out, to_json_compact(JsonValue::object({{"error", JsonValue::str(c.error)}})) + "\n") << c.args.back();
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(dir + "/out.zip"));
}

TEST(CommandLinePlan, PlanningErrorsArePrintedAsErrorObjects) {
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/orbit.json", R"({"params":{"mission_type":"orbit"}})");
  const auto r = run_in(dir, {"plan", "orbit.json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"Place the POI (object centre) on the map.\"}\n");
}

TEST(CommandLinePlan, TerrainFollowingIsNotAskedFor) {
  const std::string dir = qvtest::temp_dir();
  JsonValue request = parse(qvtest::read_file(fixture("grid")));
  json_set_key(*request.find("params"), "terrain_follow", JsonValue::boolean(true));
  qvtest::write_file(dir + "/req.json", to_json_compact(request));
  const auto r = run_in(dir, {"plan", "req.json"});
  EXPECT_EQ(r.exit_code, 0);
  const JsonValue answer = parse(r.out);
  EXPECT_EQ(answer.find("error"), nullptr) << r.out;
  EXPECT_EQ(answer.find("type")->text, "grid");
}

// Every mission type whose planner exists plans and exports from the command
// line; the archive is read back with Python's zipfile and XML parser.
TEST(CommandLineExport, EveryFixturePlansAndExports) {
  for (const char* type : {"grid", "orbit", "facade", "pano", "footprint", "video"}) {
    const std::string dir = qvtest::temp_dir();
    const auto planned = run_in(dir, {"plan", fixture(type)});
    ASSERT_EQ(planned.exit_code, 0) << type;
    ASSERT_TRUE(planned.out.ends_with('\n')) << type;
    qvtest::write_file(dir + "/answer.json", planned.out);
    const JsonValue answer = parse(planned.out);
    ASSERT_EQ(answer.find("error"), nullptr) << type << ": " << planned.out;
    EXPECT_EQ(answer.find("type")->text, type);

    const auto exported = run_in(dir, {"export", fixture(type), "mission.zip"});
    ASSERT_EQ(exported.exit_code, 0) << type << exported.err;
    EXPECT_EQ(exported.out, "");
    EXPECT_EQ(exported.err, "");

    const auto oracle = qvtest::run_oracle("export_zip_check.py", {dir + "/mission.zip", dir + "/answer.json"});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const JsonValue report = parse(oracle.out);
    EXPECT_TRUE(report.find("bad")->is_null()) << type;
    // A video shot is timed by its own planner and carries no replayed trace.
    if (std::string(type) != "video") {
      EXPECT_TRUE(report.find("sim_ok")->flag) << type;
    }
    const JsonValue& kmz = *report.find("kmz");
    const JsonValue& waypoints = *report.find("waypoints");
    ASSERT_EQ(kmz.items.size(), answer.find("missions")->items.size()) << type;
    for (std::size_t k = 0; k < kmz.items.size(); ++k) {
      const JsonValue& item = kmz.items[k];
      EXPECT_TRUE(item.find("bad")->is_null());
      ASSERT_EQ(item.find("inner")->items.size(), 2u) << type;
      EXPECT_EQ(item.find("inner")->items[0].text, "wpmz/template.kml");
      EXPECT_EQ(item.find("inner")->items[1].text, "wpmz/waylines.wpml");
      for (const JsonValue& ok : item.find("well_formed")->items) EXPECT_TRUE(ok.flag) << type;
      EXPECT_EQ(item.find("placemarks")->number, waypoints.items[k].number) << type;
    }
    ASSERT_NE(report.find("summary"), nullptr) << oracle.out;
    const std::string summary = report.find("summary")->text;
    // Coverage is computed for area maps only.
    EXPECT_EQ(summary.find("Coverage") != std::string::npos, std::string(type) == "grid") << type;
  }
}

TEST(CommandLineExport, OutputPathDefaultsAndIsTakenAsGiven) {
  const std::string dir = qvtest::temp_dir();
  auto r = run_in(dir, {"export", fixture("orbit")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir + "/out.zip"));

  r = run_in(dir, {"export", fixture("orbit"), "--no-browser"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir + "/--no-browser"));

  // An existing file is replaced whole.
  qvtest::write_file(dir + "/old.zip", std::string(1 << 20, 'x'));
  r = run_in(dir, {"export", fixture("pano"), "old.zip"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto unzip = qvtest::run_command({"unzip", "-tq", dir + "/old.zip"});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
}

// Every entry below `dir` with its bytes (folders as "/").
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    found[fs::relative(entry.path(), dir).string()] =
        entry.is_directory() ? std::string("/") : qvtest::read_file(entry.path().string());
  return found;
}

TEST(CommandLineExport, AFailedWriteKeepsTheOldFileAndLeavesNothing) {
  struct Case {
    std::string what;
    std::string out;
    std::string limit;  // a file size limit in 512-byte blocks stands in for a full disk
  };
  const Case cases[] = {
      {"missing folder", "no/such/folder/out.zip", "unlimited"},
      {"folder in the way", "folder", "unlimited"},
      {"disk full part-way", "old.zip", "8"},
  };
  for (const auto& c : cases) {
    const std::string dir = qvtest::temp_dir();
    fs::create_directories(dir + "/folder/inside");
    qvtest::write_file(dir + "/old.zip", "the previous export");
    // Without a limit the ZIP is larger than the limit, so the write really fails part-way.
    ASSERT_EQ(run_in(dir, {"export", fixture("orbit"), "whole.zip"}).exit_code, 0);
    ASSERT_GT(fs::file_size(dir + "/whole.zip"), 8u * 512) << c.what;
    const auto before = snapshot(dir);
    // An ignored SIGXFSZ stays ignored in the program, whose write then fails with EFBIG.
    const std::string script = "trap '' XFSZ; ulimit -f " + c.limit + " && cd \"$1\" && shift && exec \"$@\"";
    const auto r = qvtest::run_command(
        {"sh", "-c", script, "sh", dir, qvtest::program_path(), "export", fixture("orbit"), c.out});
    EXPECT_EQ(r.exit_code, 101) << c.what << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with("write: ")) << c.what << r.err;
    EXPECT_GT(r.err.size(), 8u) << c.what;
    EXPECT_EQ(r.err.back(), '\n') << c.what;
    // The old file is untouched and no temporary file is left.
    EXPECT_EQ(snapshot(dir), before) << c.what;
  }
}

// The command line reads no App settings: its range refusal says what a
// request can do, with the figure written as the panel writes it.
TEST(CommandLinePlan, ARangeRefusalTellsWhatTheCommandLineCanDo) {
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/req.json",
                     R"({"poi":[47.3769,8.5417],"params":{"mission_type":"orbit","orbit_distance":1400000}})");
  const auto r = run_in(dir, {"plan", "req.json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"error\":\"Distance from surface is 1,400,000 m, outside its range of Auto \u2013 80 m - set it within "
            "that range in the request.\"}\n");
}

TEST(CommandLineExport, PlanningErrorWritesNothing) {
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/req.json", R"({"params":{"mission_type":"facade"},"facade":[[47,8]]})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export", "req.json", "x.zip"}, std::vector<std::string>{"export", "none.json", "x.zip"}}) {
    const auto r = run_in(dir, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"")) << r.out;
    EXPECT_FALSE(fs::exists(dir + "/x.zip"));
  }
}

// A square field of about 40 ha and launch sites in its middle and due south
// of the middle of its south edge (47.4, 8.5542), placed with PROJ:
// `geod +ellps=WGS84 -f %.9f` on "47.4 8.5542 180 <metres>".
constexpr const char* kField = "[[47.4, 8.55], [47.4, 8.5584], [47.4057, 8.5584], [47.4057, 8.55]]";
struct Site {
  const char* label;
  const char* at;
};
struct Wind {
  const char* label;
  const char* params;
};
constexpr Wind kCalm{"calm", ""};
constexpr Wind kWind9{"9 m/s", R"(, "wind_speed": 9, "wind_dir": 90)"};
constexpr Wind kWind14{"14 m/s", R"(, "wind_speed": 14, "wind_dir": 90)"};
constexpr Site kSites[] = {
    {"inside", "[47.40285, 8.5542]"},          {"0.3 km", "[47.397301639, 8.5542]"},
    {"1.0 km", "[47.391005459, 8.5542]"},      {"2.0 km", "[47.382010905, 8.5542]"},
    {"2.6 km", "[47.376614165, 8.5542]"},
};

// Plans every request with `quorvane plan` and reads the answers with the
// oracle as the page and the pilot do: the missions drawn red, those the
// warnings name or count as over a battery, and any advice to move nearer.
JsonValue read_battery_texts(const std::vector<std::pair<std::string, std::string>>& requests) {
  const std::string dir = qvtest::temp_dir();
  std::string job = std::string(R"({"outline": )") + kField + R"(, "cases": [)";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string name = "req" + std::to_string(i);
    qvtest::write_file(dir + "/" + name + ".json", requests[i].second);
    const auto planned = run_in(dir, {"plan", name + ".json"});
    EXPECT_EQ(planned.exit_code, 0) << requests[i].first;
    qvtest::write_file(dir + "/" + name + ".answer", planned.out);
    const JsonValue request = parse(requests[i].second);
    job += std::string(i ? ", " : "") + R"({"label": ")" + requests[i].first + R"(", "answer": ")" + dir + "/" +
           name + R"(.answer", "site": )" + to_json_compact(*request.find("takeoff")) + "}";
  }
  job += "]}";
  const auto oracle = qvtest::run_oracle("battery_texts.py", {}, job);
  EXPECT_EQ(oracle.exit_code, 0) << oracle.err;
  return parse(oracle.out);
}

std::vector<double> numbers_of(const JsonValue& list) {
  std::vector<double> out;
  for (const JsonValue& v : list.items) out.push_back(v.number);
  return out;
}

// The missions the warnings say are over a battery, named one by one (each
// once) or counted in the launch site's text, are exactly those the mission
// list draws red, whatever the wind, the battery and the launch site; a site
// inside the area is never told to move nearer it.
void expect_one_rule_for_over_a_battery(const JsonValue& results, std::size_t cases) {
  ASSERT_EQ(results.items.size(), cases);
  for (const JsonValue& r : results.items) {
    SCOPED_TRACE(r.find("label")->text);
    const bool inside = r.find("inside")->flag;
    EXPECT_TRUE(r.find("nearer")->items.empty() || !inside) << to_json_compact(*r.find("nearer"));
    if (!r.find("error")->is_null()) {
      EXPECT_FALSE(inside) << r.find("error")->text;
      continue;
    }
    std::vector<double> named = numbers_of(*r.find("named"));
    const std::vector<double> red = numbers_of(*r.find("red"));
    std::vector<double> once = named;
    std::sort(once.begin(), once.end());
    once.erase(std::unique(once.begin(), once.end()), once.end());
    EXPECT_EQ(once.size(), named.size()) << "a mission named twice";
    for (const double n : once) EXPECT_NE(std::find(red.begin(), red.end(), n), red.end()) << n << " named, not red";
    EXPECT_EQ(named.size() + static_cast<std::size_t>(r.find("counted")->number), red.size())
        << "named " << to_json_compact(*r.find("named")) << ", counted " << r.find("counted")->number << ", red "
        << to_json_compact(*r.find("red"));
  }
}

// The field at 60 m, its way to and from the launch site at 10 and 8 m/s.
TEST(CommandLinePlan, TheMissionsSaidOverABatteryAreTheOnesDrawnRed) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (const char* transit : {"10", "8"})
    for (const Wind& wind : {kCalm, kWind9, kWind14})
      for (const char* battery : {"22", "12", "5"})
        for (const Site& site : kSites)
          requests.emplace_back(
              std::string(wind.label) + ", " + battery + " min, site " + site.label + ", way at " + transit + " m/s",
              std::string(R"({"params": {"altitude": 60, "transit_speed": )") + transit + R"(, "battery_minutes": )" +
                  battery + wind.params + R"(}, "polygon": )" + kField + R"(, "takeoff": )" + site.at + "}");
  expect_one_rule_for_over_a_battery(read_battery_texts(requests), requests.size());
}

// A chain's flights by the same rule, each named once though the replay and
// the packing of the flights both see it: the field and a tower standing in
// it (a site inside the field is near both, in any wind).
TEST(CommandLinePlan, TheFlightsSaidOverABatteryAreTheOnesDrawnRed) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (const Wind& wind : {kCalm, kWind14})
    for (const char* battery : {"12", "5"})
      for (const Site& site : {kSites[0], kSites[1], kSites[2]})
        requests.emplace_back(
            std::string("chain, ") + wind.label + ", " + battery + " min, site " + site.label,
            std::string(R"({"params": {"battery_minutes": )") + battery + wind.params + R"(}, "takeoff": )" + site.at +
                R"(, "chain": [{"name": "Field", "params": {"mission_type": "grid", "altitude": 60}, "polygon": )" + kField +
                R"(}, {"name": "Tower", "params": {"mission_type": "orbit"}, "poi": [47.4045, 8.5542]}]})");
  expect_one_rule_for_over_a_battery(read_battery_texts(requests), requests.size());
}

// Names the pilot, a colleague's project file or the map service gave, each
// holding a marker the page would turn into a button: as written and with
// JSON escapes for the brackets. The codes are ones these plans never use.
struct HostileName {
  const char* label;
  std::string json;   // the name as a JSON text
  std::string inner;  // the marker text between its brackets
};

std::vector<HostileName> hostile_names() {
  const auto literal = [](const char* label, const std::string& inner) {
    return HostileName{label, to_json_compact(json_string("North \u27e8" + inner + "\u27e9")), inner};
  };
  const std::string keep = "pick:x:k=altitude:3|max_agl:3|side_overlap:10|finish_action:noAction";
  return {
      literal("fix", "fix:yaw"),
      literal("fixed", "fixed:tilt"),
      literal("pick", keep),
      {"escaped pick", "\"North \\u27E8" + keep + "\\u27e9\"", keep},
  };
}

// A position where a plan quotes a name, as a whole request; `quoted` when
// the plan says the name in a message.
struct NamePlace {
  const char* label;
  bool quoted;
  std::string (*request)(const std::string& name_json);
};

std::string zones_of(const std::string& name_json) {
  return to_json_compact(json_string("[{\"name\": " + name_json + "}]"));
}

const NamePlace kNamePlaces[] = {
    {"chain item", true,
     [](const std::string& name) {
       return R"({"takeoff": [47.3769, 8.5417], "chain": [{"name": "Field", "params": {"mission_type": "grid"}, "polygon": )" +
              std::string(kField) + R"(}, {"name": )" + name + R"(, "params": {"mission_type": "facade"}}]})";
     }},
    {"plan name", false,
     [](const std::string& name) {
       return R"({"name": )" + name + R"(, "params": {"altitude": 60}, "polygon": )" + std::string(kField) + "}";
     }},
    {"zone", true,
     [](const std::string& name) {
       return R"({"params": {"altitude": 60, "zones": )" + zones_of(name) + R"(}, "polygon": )" + std::string(kField) + "}";
     }},
    {"zone of a chain item", true,
     [](const std::string& name) {
       return R"({"takeoff": [47.3769, 8.5417], "chain": [{"name": "Field", "params": {"mission_type": "grid", "zones": )" +
              zones_of(name) + R"(}, "polygon": )" + std::string(kField) +
              R"(}, {"name": "Tower", "params": {"mission_type": "orbit"}, "poi": [47.3995, 8.5542]}]})";
     }},
};

// Through `quorvane plan` and the plan route, a name never forms a marker in
// any message, though the messages quote it.
TEST(CommandLinePlan, NamesNeverFormMarkers) {
  const std::string dir = qvtest::temp_dir();
  qvtest::ServerProcess server({"--no-browser", "--port", "0"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  std::string job = R"({"cases": [)";
  std::vector<bool> quoted;
  int n = 0;
  for (const NamePlace& place : kNamePlaces) {
    for (const HostileName& name : hostile_names()) {
      const std::string request = place.request(name.json);
      const std::string label = std::string(place.label) + ", " + name.label;
      const std::string file = dir + "/req" + std::to_string(n) + ".json";
      qvtest::write_file(file, request);
      const auto planned = run_in(dir, {"plan", file});
      EXPECT_EQ(planned.exit_code, 0) << label;
      const auto routed = qvtest::post_request(server.port(), "/api/plan", request, {}, 180'000);
      EXPECT_EQ(routed.status_line, "HTTP/1.1 200 OK") << label;
      for (const auto& [how, body] : {std::pair{"plan", planned.out}, std::pair{"route", routed.body}}) {
        const std::string answer = dir + "/answer" + std::to_string(n++);
        qvtest::write_file(answer, body);
        job += std::string(quoted.empty() ? "" : ", ") + "{\"label\": " + to_json_compact(json_string(label + " (" + how + ")")) +
               ", \"answer\": " + to_json_compact(json_string(answer)) + ", \"inner\": " +
               to_json_compact(json_string(name.inner)) + "}";
        quoted.push_back(place.quoted);
      }
    }
  }
  const auto oracle = qvtest::run_oracle("name_markers.py", {}, job + "]}");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const JsonValue results = parse(oracle.out);
  ASSERT_EQ(results.items.size(), quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const JsonValue& r = results.items[i];
    SCOPED_TRACE(r.find("label")->text);
    EXPECT_TRUE(r.find("error")->is_null()) << r.find("error")->text;
    EXPECT_EQ(to_json_compact(*r.find("made_of_name")), "[]");
    if (quoted[i]) {
      EXPECT_TRUE(r.find("quoted")->flag) << "the name is said in no message";
    }
  }
}

}  // namespace
