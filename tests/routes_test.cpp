#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "json.h"
#include "server.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace qvtest;
using namespace std::string_literals;

std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

std::string error_body(std::string_view message) { return "{\"error\":" + json_text(message) + "}"; }

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every regular file below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), root).string());
  return found;
}

// ---------------------------------------------------------------------------
// Plan and export helpers

TEST(ExportBaseName, KeepsLettersDigitsAndDashesAndCollapsesTheRest) {
  struct Case {
    std::string name;
    std::string base;
  };
  const Case cases[] = {
      {"Z\xC3\xBCrich Nord", "Z\xC3\xBCrich_Nord"},
      {"a/b", "a_b"},
      {"../x", "_x"},
      {" Field 7 ", "_Field_7_"},
      {"a _ b", "a___b"},
      {"", "survey"},
      {"***", "_"},
      {std::string(61, 'k'), std::string(60, 'k')},
      // Letters and digits of other scripts are kept, counted as characters.
      {"\xD0\x9F\xD0\xBE\xD0\xBB\xD0\xB5 \xE2\x85\xA2", "\xD0\x9F\xD0\xBE\xD0\xBB\xD0\xB5_\xE2\x85\xA2"},
      {std::string(30, 'a') + std::string(40, '\xC3') , std::string(30, 'a') + "_"},
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA9"; return s; }()},
      {"a\xE2\x80\x94\xF0\x9F\x9A\x81-b.c", "a_-b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_base_name(c.name), c.base) << c.name;
}

TEST(TerrainPreview, TruthOfTheRequestValue) {
  struct Case {
    const char* request;
    bool on;
  };
  const Case cases[] = {
      {R"({"terrain_preview":"false"})", true}, {R"({"terrain_preview":0})", false},
      {R"({"terrain_preview":null})", false},   {R"({})", false},
      {R"({"terrain_preview":true})", true},    {R"({"terrain_preview":false})", false},
      {R"({"terrain_preview":-0.0})", false},   {R"({"terrain_preview":0.5})", true},
      {R"({"terrain_preview":""})", false},     {R"({"terrain_preview":[]})", false},
      {R"({"terrain_preview":[0]})", true},     {R"({"terrain_preview":{}})", false},
      {R"({"terrain_preview":{"a":0}})", true}, {R"([{"terrain_preview":true}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(terrain_preview_flag(parse_body_json(c.request)), c.on) << c.request;
  JsonValue nan_value = JsonValue::object({{"terrain_preview", JsonValue::num(std::nan(""))}});
  EXPECT_TRUE(terrain_preview_flag(nan_value));
}

// ---------------------------------------------------------------------------
// Store: through the running program, in its own HOME

class Store : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started().running) << server.started().err; }

  std::string post(std::string_view path, std::string_view body) {
    return post_request(server.port(), path, body).body;
  }
  std::string get(std::string_view path) { return get_reply(server.port(), path).body; }
  std::string save(std::string_view kind, const std::string& name_json, std::string_view data_json) {
    return post("/api/store/save", "{\"kind\":" + json_text(kind) + ",\"name\":" + name_json +
                                       ",\"data\":" + std::string(data_json) + "}");
  }
  fs::path default_store() const { return fs::path(server.app_folder()) / "files"; }

  ServerProcess server{{"--port", "0", "--no-browser"}};
};

TEST_F(Store, ItemNamesNeverLeaveTheKindFolder) {
  struct Case {
    std::string name_json;
    std::string file;
  };
  const Case cases[] = {
      {R"("a/b:c")", "a_b_c"},
      {R"("a**?b")", "a_b"},
      {R"("  ..plan..  ")", "plan"},
      {R"("...")", "project"},
      {R"("")", "project"},
      {R"("con")", "_con"},
      {R"("Com1.json")", "_Com1.json"},
      {R"("nul.x.y")", "_nul.x.y"},
      {R"("com10")", "com10"},
      {R"("conx")", "conx"},
      {"\"" + std::string(100, 'n') + "\"", std::string(80, 'n')},
      {"\"" + std::string(79, 'm') + ". z\"", std::string(79, 'm')},
      {"12", "project"},
      {"[\"x\"]", "project"},
      {"null", "project"},
      {R"("..")", "project"},
      {R"("../x")", "_x"},
      {R"("../../../../etc/passwd")", "_.._.._.._etc_passwd"},
      {R"("/etc/passwd")", "_etc_passwd"},
      {R"("a\u0000b")", "a_b"},
      {R"("C:\\Windows\\x")", "C_Windows_x"},
      {R"("tab\there")", "tab_here"},
      {R"("Stra\u00dfe \u2014 \u00e9t\u00e9")", "Stra\xC3\x9F" "e \xE2\x80\x94 \xC3\xA9t\xC3\xA9"},
  };
  std::set<std::string> expected;
  for (const auto& c : cases) {
    const std::string reply = save("project", c.name_json, "{\"n\":1}");
    const std::string folder = (default_store() / "Projects").string();
    EXPECT_EQ(reply, "{\"file\":" + json_text(c.file) + ",\"dir\":" + json_text(folder) + ",\"warn\":\"\"}")
        << c.name_json;
    expected.insert("files/Projects/" + c.file + ".json");
    // What was saved under a name loads under the same name.
    if (c.name_json.starts_with('"')) {
      const auto loaded = get("/api/store/load?kind=project&name=" +
                              percent_encode(parse_json(c.name_json)->text));
      EXPECT_EQ(loaded, R"({"data":{"n":1}})") << c.name_json;
    }
  }
  EXPECT_EQ(files_below(server.app_folder()), expected);
  // Nothing else anywhere in the home folder.
  std::set<std::string> home_files;
  for (const auto& f : expected) home_files.insert("appdata/Vorlund Quorvane/" + f);
  EXPECT_EQ(files_below(server.home()), home_files);
}

TEST_F(Store, SaveLoadOverwriteAndKinds) {
  EXPECT_EQ(get("/api/store/list"),
            "{\"dir\":" + json_text(default_store().string()) + ",\"warn\":\"\",\"items\":[]}");
  EXPECT_EQ(get("/api/presets"), R"({"items":[]})");
  EXPECT_FALSE(fs::exists(default_store()));

  save("project", R"("plan")", R"({"v":1})");
  set_mtime(default_store() / "Projects/plan.json", 1000);
  save("project", R"("plan")", R"({"v":2,"list":[1,2.0]})");
  save("preset", R"("plan")", R"({"p":true})");
  save("Preset", R"("none")", "null");
  post("/api/store/save", R"({"kind":"project","name":"nodata"})");
  post("/api/store/save", R"([1,2])");

  EXPECT_EQ(get("/api/store/load?kind=project&name=plan"), R"({"data":{"v":2,"list":[1,2]}})");
  EXPECT_EQ(get("/api/store/load?kind=preset&name=plan"), R"({"data":{"p":true}})");
  // The kind test is case-sensitive: "Preset" is a project.
  EXPECT_EQ(get("/api/store/load?kind=Preset&name=none"), R"({"data":{}})");
  EXPECT_EQ(get("/api/store/load?name=none"), R"({"data":{}})");
  EXPECT_EQ(get("/api/store/load?kind=preset&name=none"), error_body("Not found."));
  EXPECT_EQ(get("/api/store/load?kind=project&name=nodata"), R"({"data":{}})");
  EXPECT_EQ(get("/api/store/load?kind=project"), R"({"data":{}})");  // the body [1,2] saved "project"
  EXPECT_EQ(read_file((default_store() / "Projects/plan.json").string()), R"({"v":2,"list":[1,2]})");

  // A file that is no UTF-8 JSON is listed but neither loaded nor handed out as a preset.
  write_file((default_store() / "Presets/broken.json").string(), "{\"a\":\xff}");
  write_file((default_store() / "Presets/half.json").string(), "{\"a\":");
  EXPECT_EQ(get("/api/store/load?kind=preset&name=broken"), error_body("Not found."));
  const auto presets = parse_json(get("/api/presets"));
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->find("items")->items.size(), 1u);
  EXPECT_EQ(to_json_compact(*presets->find("items")->items[0].find("data")), R"({"p":true})");
  const auto listed = parse_json(get("/api/store/list"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->find("items")->items.size(), 7u);
  // The second save of "plan" gave it a new time; the list shows it first or tied.
  for (const auto& item : listed->find("items")->items)
    if (item.find("name")->text == "plan" && item.find("kind")->text == "project") {
      EXPECT_GT(item.find("mtime")->number, 1000.0);
    }
}

TEST_F(Store, SizeLimitCountsCompactBytes) {
  // A JSON text of n letters is n + 2 bytes in compact form.
  const std::string fits = json_text(std::string(1'499'998, 'a'));
  const std::string too_big = json_text(std::string(1'499'999, 'a'));
  EXPECT_EQ(parse_json(save("project", R"("big")", fits))->find("file")->text, "big");
  EXPECT_EQ(fs::file_size(default_store() / "Projects/big.json"), 1'500'000u);
  EXPECT_EQ(save("preset", R"("big")", too_big), error_body("That project is too large to save."));
  EXPECT_FALSE(fs::exists(default_store() / "Presets"));
  // Blanks in the posted body do not count; only the compact text does.
  EXPECT_EQ(parse_json(save("project", R"("spaced")", "[" + std::string(1'600'000, ' ') + "1]"))
                ->find("file")
                ->text,
            "spaced");
}

TEST_F(Store, ListSortsNewestFirstAndTakesOnlyJsonEntries) {
  save("project", R"("older")", "1");
  save("project", R"("newer")", "[1,2,3]");
  save("preset", R"("same-time")", "{}");
  const fs::path projects = default_store() / "Projects";
  const fs::path presets = default_store() / "Presets";
  set_mtime(projects / "older.json", 1000);
  set_mtime(projects / "newer.json", 3000);
  set_mtime(presets / "same-time.json", 3000);
  for (const char* skipped : {"x.JSON", "x.json.tmp", ".json", "notes.txt", "json"})
    write_file((projects / skipped).string(), "{}");
  write_file((projects / "\xff\xfe.json").string(), "{}");
  fs::create_directory(projects / "folder.json");
  set_mtime(projects / "folder.json", 2000);
  write_file((presets / ".hidden.json").string(), "{}");
  set_mtime(presets / ".hidden.json", -5);

  const std::string expected =
      "{\"dir\":" + json_text(default_store().string()) + ",\"warn\":\"\",\"items\":["
      R"({"name":"newer","kind":"project","mtime":3000,"size":7},)"
      R"({"name":"same-time","kind":"preset","mtime":3000,"size":2},)"
      R"({"name":"folder","kind":"project","mtime":2000,"size":0},)"
      R"({"name":"older","kind":"project","mtime":1000,"size":1},)"
      R"({"name":".hidden","kind":"preset","mtime":0,"size":2}]})";
  EXPECT_EQ(get("/api/store/list"), expected);
  EXPECT_EQ(get("/api/presets"),
            R"({"items":[{"name":"same-time","mtime":3000,"data":{}},{"name":".hidden","mtime":0,"data":{}}]})");
}

TEST_F(Store, RenameAndDelete) {
  save("project", R"("plan")", R"({"a":1})");
  save("project", R"("other")", R"({"b":2})");
  const fs::path projects = default_store() / "Projects";
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::string ok = R"({"ok":true})";
  const std::string taken = error_body("An item with that name already exists");
  const Case cases[] = {
      // Equal after sanitising: no existence check, the file stays.
      {R"({"kind":"project","old":"plan","new":" plan.. "})", ok},
      {R"({"kind":"project","old":"plan","new":"other"})", taken},
      {R"({"kind":"project","old":"plan","new":"other/"})", ok},  // "other_" is free
      {R"({"kind":"project","old":"plan","new":"x"})", error_body("Not found.")},
      {R"({"kind":"preset","old":"other_","new":"y"})", error_body("Not found.")},
      {R"({"kind":"project","old":"missing","new":"missing"})", error_body("Not found.")},
      {R"({"kind":"project","old":"other_","new":"../../../escaped"})", ok},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/store/rename", c.body), c.reply) << c.body;
  EXPECT_EQ(files_below(projects), (std::set<std::string>{"other.json", "_.._.._escaped.json"}));
  EXPECT_EQ(read_file((projects / "_.._.._escaped.json").string()), R"({"a":1})");

  // A folder in the new name's place counts as taken.
  fs::create_directory(projects / "dir.json");
  EXPECT_EQ(post("/api/store/rename", R"({"old":"other","new":"dir"})"), taken);

  EXPECT_EQ(post("/api/store/delete", R"({"kind":"project","name":"other"})"), ok);
  EXPECT_EQ(post("/api/store/delete", R"({"kind":"project","name":"other"})"), error_body("Not found."));
  EXPECT_EQ(post("/api/store/delete", R"({"name":"dir"})"), error_body("Not found."));
  EXPECT_EQ(post("/api/store/delete", R"({"name":"../../../../etc/passwd"})"), error_body("Not found."));
  EXPECT_TRUE(fs::is_directory(projects / "dir.json"));
}

TEST_F(Store, FailedWritesAreReportedAndKeepTheOldItem) {
  save("project", R"("keep")", R"({"old":true})");
  const fs::path projects = default_store() / "Projects";
  // A folder where the temporary file goes: the write fails, the item stays.
  fs::create_directory(projects / "keep.json.tmp");
  EXPECT_EQ(save("project", R"("keep")", R"({"new":true})"), error_body("The file could not be written."));
  EXPECT_EQ(read_file((projects / "keep.json").string()), R"({"old":true})");
  // A folder in the item's place: the move fails and the temporary file stays behind.
  fs::create_directory(projects / "taken.json");
  write_file((projects / "taken.json" / "inside").string(), "x");
  EXPECT_EQ(save("project", R"("taken")", "[7]"), error_body("The file could not be written."));
  EXPECT_EQ(read_file((projects / "taken.json.tmp").string()), "[7]");
  // A file where the kind folder should be.
  write_file((default_store() / "Presets").string(), "");
  EXPECT_EQ(save("preset", R"("p")", "{}"),
            error_body("The project folder cannot be created - choose another folder under Open \xE2\x86\x92 "
                       "Folder."));
}

TEST_F(Store, ConcurrentSavesOfOneItemNeverMix) {
  // Bodies of different letters and lengths: writers sharing the temporary
  // file without the lock leave a file that mixes them, or lose their rename.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  const std::string letters = "abcdefgh";
  for (std::size_t k = 0; k < letters.size(); ++k)
    writers.emplace_back([this, &failures, letter = letters[k], length = 50'000 * (k + 1)] {
      for (int round = 0; round < 4; ++round) {
        const auto reply = post_request(server.port(), "/api/store/save",
                                        "{\"name\":\"shared\",\"data\":\"" + std::string(length, letter) + "\"}");
        if (reply.body.find("\"file\":\"shared\"") == std::string::npos) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string stored = read_file((default_store() / "Projects/shared.json").string());
  ASSERT_GE(stored.size(), 3u);
  const std::size_t letter_index = letters.find(stored[1]);
  ASSERT_NE(letter_index, std::string::npos);
  EXPECT_EQ(stored, json_text(std::string(50'000 * (letter_index + 1), stored[1])));
  EXPECT_FALSE(fs::exists(default_store() / "Projects/shared.json.tmp"));
}

TEST_F(Store, ChoosingAndResettingTheFolder) {
  const fs::path record = fs::path(server.app_folder()) / "store_dir.txt";
  const std::string home = server.home();
  EXPECT_EQ(get("/api/store/info"), "{\"dir\":" + json_text(default_store().string()) +
                                        ",\"def\":" + json_text(default_store().string()) + ",\"warn\":\"\"}");
  // A Documents folder in HOME makes the default the named folder inside it.
  fs::create_directory(home + "/Documents");
  const std::string documents_store = home + "/Documents/Vorlund Quorvane";
  EXPECT_EQ(parse_json(get("/api/store/info"))->find("def")->text, documents_store);

  const std::string chosen = home + "/maps/\xC3\xA9t\xC3\xA9 2026";
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(" \t" + chosen + "  ") + "}"),
            "{\"dir\":" + json_text(chosen) + ",\"warn\":\"\"}");
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(read_file(record.string()), chosen);
  save("preset", R"("p")", "{}");
  EXPECT_TRUE(fs::exists(chosen + "/Presets/p.json"));
  EXPECT_EQ(parse_json(get("/api/store/list"))->find("dir")->text, chosen);

  const std::string refused = error_body("Please give the full path of a folder.");
  for (const char* dir : {"maps", "~/maps", "./maps", "C:\\maps", "D:maps", "\\maps", "\\\\server\\share",
                          "C:/maps"})
    EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(dir) + "}"), refused) << dir;
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text("/tmp/a\0b"s) + "}"), refused);
  // Under a regular file nothing can be created.
  write_file(home + "/plain", "");
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(home + "/plain/sub") + "}"),
            error_body("That folder cannot be created or written to."));
  // When the choice cannot be recorded, the answer says so and the old choice stays in force.
  fs::create_directory(record.string() + ".tmp");
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(home + "/elsewhere") + "}"),
            error_body("The folder choice could not be saved - check that the app data folder can be "
                       "written, then try again."));
  EXPECT_EQ(parse_json(get("/api/store/info"))->find("dir")->text, chosen);
  fs::remove(record.string() + ".tmp");

  // The empty text (also a missing or non-text "dir") goes back to the default.
  EXPECT_EQ(post("/api/store/dir", R"({"dir":"   "})"),
            "{\"dir\":" + json_text(documents_store) + ",\"warn\":\"\"}");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(post("/api/store/dir", R"({"dir":5})"), "{\"dir\":" + json_text(documents_store) + ",\"warn\":\"\"}");
  // A hand-written record with blanks and a line end is trimmed on reading.
  write_file(record.string(), "  " + chosen + "\n");
  EXPECT_EQ(parse_json(get("/api/store/info"))->find("dir")->text, chosen);
}

}  // namespace
