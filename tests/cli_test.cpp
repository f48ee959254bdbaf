#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json.h"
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

TEST(CommandLinePlan, UnreadableRequestIsAnEmptyText) {
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/latin1.json", "{\"name\":\"Z\xfcrich\"}");
  qvtest::write_file(dir + "/broken.json", "[1 x]");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"plan"}, "{\"error\":\"unexpected end\"}\n"},
      {{"plan", "missing.json"}, "{\"error\":\"unexpected end\"}\n"},
      {{"plan", "."}, "{\"error\":\"unexpected end\"}\n"},
      {{"plan", "latin1.json"}, "{\"error\":\"unexpected end\"}\n"},
      {{"plan", "broken.json"}, "{\"error\":\"expected , or ] at byte 4\"}\n"},
      {{"plan", "broken.json", "--port", "x"}, "{\"error\":\"expected , or ] at byte 4\"}\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_in(dir, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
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

}  // namespace
