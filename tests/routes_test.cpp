/*
 * Checks the program's HTTP routes at two depths: some tests call handlers directly in the test
 * process, others start the real server and send it requests over a socket or with curl. The
 * fixtures own their server, so each test starts with a new process, and replies are mostly
 * compared as whole JSON texts. Results that need an independent reader go through outside tools
 * such as Python scripts, GDAL and unzip. The look-up tests talk to a loopback stub and use a
 * clock set by hand, so they need neither the internet nor real waiting. The last test lets two
 * servers write into shared store folders at once.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "json.h"
#include "planner.h"
#include "server.h"
#include "support/server_process.h"
#include "support/support.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;
using namespace qvtest;
using namespace std::string_literals;

// Returns the text as a quoted JSON string, escaped by write_json_string, which appends to its
// second argument. Request bodies and expected replies are both built with it, so paths and
// non-ASCII names need no escaping by hand.
std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The full body of a refusal: one object with the single key "error". Tests compare the whole body
// with it, so an added key or a changed word in a message fails them.
std::string error_body(std::string_view message) { return "{\"error\":" + json_text(message) + "}"; }

// Sets access and modification time to a whole second. AT_SYMLINK_NOFOLLOW makes a link's own time
// change instead of its target's, which the test of leftover temporaries needs for its symlink.
// The ASSERT returns from this helper alone, so a caller carries on after a failure here.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every regular file below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
  // A sorted set, so the order in which the directory is read does not matter when two results are
  // compared. Folders are left out, so an empty folder does not show up here; tests that care
  // about folders look for them separately. A missing root makes the iterator throw.
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), root).string());
  return found;
}

// ---------------------------------------------------------------------------
// Plan and export helpers

TEST(ExportBaseName, KeepsLettersDigitsAndDashesAndCollapsesTheRest) {
  // The rule under test: letters, digits, dashes and underscores stay, each run of other
  // characters becomes one underscore, and at most 60 characters are kept.
  struct Case {
    std::string name;
    std::string base;
  };
  // Traces: in "../x" the run "../" becomes one "_", giving "_x". In "a _ b" the underscore is
  // itself a kept character and splits the two blanks into separate runs, so three underscores
  // result. An empty name falls back to "survey", but "***" is a run and gives "_". The 40 lone
  // lead bytes form no characters and collapse to a single "_". Seventy two-byte letters are cut
  // to 60 letters, which is 120 bytes, so the limit does not count bytes.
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

TEST(ExportBaseName, ContentDispositionCarriesTheExactName) {
  struct Case {
    std::string name;
    std::string header;
  };
  const Case cases[] = {
      {"survey", "attachment; filename=survey.zip"},
      {" Field 7/North ", "attachment; filename=_Field_7_North_.zip"},
      {"Z\xC3\xBCrich Nord", "attachment; filename=Z_rich_Nord.zip; filename*=UTF-8''Z%C3%BCrich_Nord.zip"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC 2", "attachment; filename=___2.zip; filename*=UTF-8''%E6%9D%B1%E4%BA%AC_2.zip"},
      {"\xD0\x9F\xD0\xBE\xD0\xBB\xD0\xB5-\xE2\x85\xA2",
       "attachment; filename=____-_.zip; filename*=UTF-8''%D0%9F%D0%BE%D0%BB%D0%B5-%E2%85%A2.zip"},
  };
  // Collects the headers as one JSON array for the oracle's input. The text starts as "[", so a
  // size above 1 means an element is already there and a comma is due; the closing bracket is
  // added at the call.
  std::string values = "[";
  for (const Case& c : cases) {
    const std::string base = export_base_name(c.name);
    const std::string header = export_content_disposition(base);
    EXPECT_EQ(header, c.header) << c.name;
    for (const char ch : header) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << header;  // ASCII on the wire
    values += (values.size() > 1 ? "," : "") + to_json_compact(json_string(header));
  }
  // Python's mail reader finds the disposition, a plain name and the exact
  // UTF-8 name.
  const auto oracle = qvtest::run_oracle("content_disposition.py", {}, values + "]");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const auto read = parse_json(oracle.out);
  // The oracle must answer with one entry for each case, because the loop below pairs entries and
  // cases by index.
  ASSERT_TRUE(read && read->items.size() == std::size(cases)) << oracle.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const JsonValue& r = read->items[i];
    const std::string file_name = export_base_name(cases[i].name) + ".zip";
    EXPECT_EQ(r.find("type")->text, "attachment");
    const bool ascii = std::all_of(file_name.begin(), file_name.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) {
      EXPECT_EQ(r.find("filename")->text, file_name);
      EXPECT_TRUE(r.find("filename_ext")->is_null());
    } else {
      EXPECT_EQ(r.find("filename_ext")->text, file_name);
      // The stand-in keeps one character for each character of the name.
      const auto characters = std::count_if(file_name.begin(), file_name.end(),
                                            [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
      EXPECT_EQ(static_cast<std::ptrdiff_t>(r.find("filename")->text.size()), characters);
    }
  }
}

// The flag follows the truth of the value, not its type. Text is on when it is not empty, so even
// "false" turns the preview on; numbers are on unless zero, with -0.0 counted as zero. Lists and
// objects are on when they hold something, whatever that is, so [0] is on. A missing key, or a
// request that is a list instead of an object, means off.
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
  for (const auto& c : cases) EXPECT_EQ(terrain_preview_flag(*parse_json(c.request)), c.on) << c.request;
  // JSON has no way to write NaN, so this value is built directly instead of parsed. NaN compares
  // unequal to zero and counts as on.
  JsonValue nan_value = JsonValue::object({{"terrain_preview", JsonValue::num(std::nan(""))}});
  EXPECT_TRUE(terrain_preview_flag(nan_value));
}

TEST(PlanLock, TemplateErrorsDoNotWaitAndPlanningRunsDo) {
  // Held by the test itself in place of a planning run. If handle_export took the lock before
  // reading the template, the get() below would wait for ever, because this thread gives the lock
  // up only later.
  std::unique_lock held(plan_lock);
  // Answered although a planning run holds the lock.
  auto bad_template = std::async(std::launch::async, [] { return handle_export(R"({"template":"%%%"})"); });
  EXPECT_EQ(bad_template.get().body, error_body("The template file could not be read."));
  auto plan = std::async(std::launch::async, [] { return handle_plan("{}"); });
  auto exported = std::async(std::launch::async, [] { return handle_export(R"({"name":"x"})"); });
  // The 200 ms serve both checks: the export was started before this wait, so it has had the same
  // time to finish and can be polled with zero. These stay EXPECT on purpose of order: an early
  // return would destroy the futures before the lock holder, and the destructor of a std::async
  // future waits for its task, which would still be waiting for the lock.
  EXPECT_EQ(plan.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(exported.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before the two get() calls, which would otherwise wait on tasks that wait on this
  // thread.
  held.unlock();
  // Both ran once the lock was free; what they say is the planner's business.
  EXPECT_NE(plan.get().body.find("\"error\""), std::string::npos);
  // Neither "{}" nor a bare name is a request that can be planned, so both answers carry an error.
  // That is enough to show that the handlers ran to their end.
  EXPECT_NE(exported.get().body.find("\"error\""), std::string::npos);
}

TEST(RouteBodies, EveryRouteThatReadsJsonRefusesABodyThatDoesNot) {
  // An empty or damaged body is never a request for nothing: a gap check or
  // a zone lookup of "nothing drawn" would be an answer the page trusts.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Six ways of not being JSON: nothing, blanks only, plain words, an object cut off before its
  // last brace, a complete object with text after it, and an object nested too deeply for the
  // reader. The cut-off and the trailing one matter most, since a lenient reader could take a
  // usable request out of them.
  const std::string bodies[] = {"", "   ", "not json", R"({"polygon": [[47.37, 8.54])", R"({"params": {}} trailing)",
                                R"({"params": )" + deep + "}"};
  for (const char* path : {"/api/plan", "/api/export", "/api/gaps", "/api/osm/zones", "/api/rc/slots",
                           "/api/rc/upload", "/api/rc/restore", "/api/settings", "/api/store/save",
                           "/api/store/delete", "/api/store/rename", "/api/store/dir"})
    for (const auto& body : bodies) {
      // The request goes straight into route_request, without a socket, so the fields a connection
      // would fill are set by hand and content_length has to match the body. Twelve routes with
      // six bodies each make 72 requests, and they must share one status and one message.
      HttpRequest request;
      request.method = "POST";
      request.path = path;
      request.body = body;
      request.content_length = body.size();
      const HttpResponse answer = route_request(request);
      EXPECT_EQ(answer.status, 400) << path << " " << body.substr(0, 40);
      EXPECT_EQ(answer.body, error_body("That request could not be read - reload the page and try again."))
          << path << " " << body.substr(0, 40);
    }
}

// ---------------------------------------------------------------------------
// Store: through the running program, in its own HOME

class Store : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not start
  // is reported once with its error output instead of as a row of failed requests.
  void SetUp() override { ASSERT_TRUE(server.started().running) << server.started().err; }

  std::string post(std::string_view path, std::string_view body) {
    return post_request(server.port(), path, body).body;
  }
  std::string get(std::string_view path) { return get_reply(server.port(), path).body; }
  // The name and the data are pasted in as raw JSON while the kind is quoted here. That lets a
  // test send a name that is a number, null or a list; a caller with plain text must pass it
  // through json_text or write the quotes itself.
  std::string save(std::string_view kind, const std::string& name_json, std::string_view data_json) {
    return post("/api/store/save", "{\"kind\":" + json_text(kind) + ",\"name\":" + name_json +
                                       ",\"data\":" + std::string(data_json) + "}");
  }
  // The store's place while the home folder has no Documents folder and no other folder was
  // chosen. A test that creates Documents or posts to /api/store/dir has to build its own path.
  fs::path default_store() const { return fs::path(server.app_folder()) / "files"; }

  // Port 0 lets the system pick a free port, so test runs side by side do not collide;
  // server.port() gives the one in use. GoogleTest makes a new fixture for each test, so stored
  // items do not carry over.
  ServerProcess server{{"--port", "0", "--no-browser"}};
};

// Saves an item under each awkward name, checks the file name in the reply, loads it again, and at
// the end compares the complete list of files in the home folder, so a file that ended up
// elsewhere would be noticed even if the reply looked right.
TEST_F(Store, ItemNamesNeverLeaveTheKindFolder) {
  struct Case {
    std::string name_json;
    std::string file;
  };
  // Unsuitable characters collapse to one "_", and dots and blanks come off both ends; when
  // nothing is left, or the name is no text, the item is "project". Device names such as "con" get
  // a leading "_", judged by the part before the first dot and without regard to case, so "com10"
  // stays. The cut to 80 characters comes before the ends are trimmed: 79 letters plus ". z" is
  // cut to 79 letters and a dot, and then the dot goes.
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
      // Cut to whole characters within 194 bytes, so "<name>.json" stays within 200.
      {"\"" + repeat("\xF0\x9F\x9A\x81", 62) + "\"", repeat("\xF0\x9F\x9A\x81", 48)},
      {"\"" + repeat("\xE2\x82\xAC", 70) + "\"", repeat("\xE2\x82\xAC", 64)},
      {"\"x" + repeat("\xE2\x82\xAC", 70) + "\"", "x" + repeat("\xE2\x82\xAC", 64)},
      {"\"con." + repeat("\xC3\xA9", 90) + "\"", "_con." + repeat("\xC3\xA9", 76)},
  };
  // Beside the items, only the running server's lock and link record.
  std::set<std::string> expected = {"running.json", "running.lock"};
  // The cases share one folder, and several lead to the same file: six of them give "project". The
  // set absorbs the repeats, and a later save simply overwrites the earlier one.
  for (const auto& c : cases) {
    const std::string reply = save("project", c.name_json, "{\"n\":1}");
    const std::string folder = (default_store() / "Projects").string();
    EXPECT_EQ(reply, "{\"file\":" + json_text(c.file) + ",\"dir\":" + json_text(folder) + ",\"warn\":\"\"}")
        << c.name_json;
    expected.insert("files/Projects/" + c.file + ".json");
    // What was saved under a name loads under the same name.
    if (c.name_json.starts_with('"')) {
      // Only names sent as JSON text can be repeated in a query. The text is decoded first and
      // then percent-encoded, so slashes, tabs and the NUL character arrive as they were in the
      // save, and loading has to reach the same file from the unsanitised name.
      const auto loaded = get("/api/store/load?kind=project&name=" +
                              percent_encode(parse_json(c.name_json)->text));
      EXPECT_EQ(loaded, R"({"data":{"n":1}})") << c.name_json;
    }
  }
  // With the limit of 194 bytes the sum is at most 200. Traces: four-byte characters stop at 48,
  // or 192 bytes, since a 49th would make 196; three-byte ones stop at 64, also 192 bytes, and a
  // leading "x" makes that 193. The "con." name is limited by its 80 characters instead, and gets
  // its underscore after the cut.
  for (const auto& c : cases) EXPECT_LE(c.file.size() + 6, 200u) << c.file;
  // Equality in both directions: each expected file is there, and nothing else is, including
  // temporary files left by the writes.
  EXPECT_EQ(files_below(server.app_folder()), expected);
  // Nothing else anywhere in the home folder.
  std::set<std::string> home_files;
  for (const auto& f : expected) home_files.insert("appdata/Vorlund Quorvane/" + f);
  EXPECT_EQ(files_below(server.home()), home_files);
}

TEST_F(Store, SaveLoadOverwriteAndKinds) {
  // Reading the lists comes before the first save, to show that it answers with an empty list and
  // does not create the store folder.
  EXPECT_EQ(get("/api/store/list"),
            "{\"dir\":" + json_text(default_store().string()) + ",\"warn\":\"\",\"items\":[]}");
  EXPECT_EQ(get("/api/presets"), R"({"items":[]})");
  EXPECT_FALSE(fs::exists(default_store()));

  save("project", R"("plan")", R"({"v":1})");
  // Moves the first version far into the past, so that the second save can be told from it by its
  // time without sleeping between them.
  set_mtime(default_store() / "Projects/plan.json", 1000);
  save("project", R"("plan")", R"({"v":2,"list":[1,2.0]})");
  save("preset", R"("plan")", R"({"p":true})");
  // The saves from here on are the odd ones: a kind in the wrong case, data that is null, data
  // left out, and a body that is a list. The last has neither name nor kind and is stored as the
  // project called "project". Each of them loads as an empty object.
  save("Preset", R"("none")", "null");
  post("/api/store/save", R"({"kind":"project","name":"nodata"})");
  post("/api/store/save", R"([1,2])");

  // The number 2.0 was sent and 2 comes back, because data is stored in the writer's compact form
  // and not as the bytes that were posted.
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
  // One file holds a byte that is not valid UTF-8 and this one stops in the middle of an object,
  // so the two fail in the reader for different reasons.
  write_file((default_store() / "Presets/half.json").string(), "{\"a\":");
  EXPECT_EQ(get("/api/store/load?kind=preset&name=broken"), error_body("Not found."));
  const auto presets = parse_json(get("/api/presets"));
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->find("items")->items.size(), 1u);
  EXPECT_EQ(to_json_compact(*presets->find("items")->items[0].find("data")), R"({"p":true})");
  const auto listed = parse_json(get("/api/store/list"));
  ASSERT_TRUE(listed);
  // Four projects (plan, none, nodata, project) and three presets (plan, broken, half). The
  // unreadable presets count here, although /api/presets above gave just one item.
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
  // The size is checked before the folder for the kind is made, so a refused first preset leaves
  // no empty folder behind.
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
  // The times are set after the saves, since each save gives its file the current time. Two items
  // share 3000 to fix the order of a tie.
  set_mtime(projects / "older.json", 1000);
  set_mtime(projects / "newer.json", 3000);
  set_mtime(presets / "same-time.json", 3000);
  // The suffix must be exactly ".json" in lower case, at the end, with a name in front of it, so
  // none of these is listed. The file added after them has a name that is not valid UTF-8 and is
  // left out as well.
  for (const char* skipped : {"x.JSON", "x.json.tmp", ".json", "notes.txt", "json"})
    write_file((projects / skipped).string(), "{}");
  write_file((projects / "\xff\xfe.json").string(), "{}");
  // An entry is taken by its name and not by its type: a folder with the right suffix is listed,
  // with size 0.
  fs::create_directory(projects / "folder.json");
  set_mtime(projects / "folder.json", 2000);
  write_file((presets / ".hidden.json").string(), "{}");
  // A time before 1970 is reported as 0, and a leading dot does not hide the item.
  set_mtime(presets / ".hidden.json", -5);

  // The sizes are those of the compact texts: "[1,2,3]" is 7 bytes, "{}" is 2 and "1" is 1.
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

// The cases run in order on the same two files, and later ones rely on what earlier ones did, so
// they cannot be reordered or run alone.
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
  // Traces: " plan.. " sanitises to "plan", so nothing moves and the answer is ok. "other" exists,
  // but "other/" becomes "other_", which is free, and plan.json moves there; the next rename of
  // "plan" therefore finds nothing. The same name under the kind "preset" is not found, because
  // each kind has its own folder. "missing" to "missing" shows that a rename to the same name
  // still needs the item to exist.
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
  // The content checked below is that of the first item, which shows that the file went through
  // both renames and was not swapped with "other".
  EXPECT_EQ(files_below(projects), (std::set<std::string>{"other.json", "_.._.._escaped.json"}));
  EXPECT_EQ(read_file((projects / "_.._.._escaped.json").string()), R"({"a":1})");

  // A folder in the new name's place counts as taken.
  fs::create_directory(projects / "dir.json");
  // No kind is given here, which means project.
  EXPECT_EQ(post("/api/store/rename", R"({"old":"other","new":"dir"})"), taken);

  EXPECT_EQ(post("/api/store/delete", R"({"kind":"project","name":"other"})"), ok);
  EXPECT_EQ(post("/api/store/delete", R"({"kind":"project","name":"other"})"), error_body("Not found."));
  // A folder blocks a rename but is no item to delete, so the answer is the same as for a missing
  // name, and the folder stays.
  EXPECT_EQ(post("/api/store/delete", R"({"name":"dir"})"), error_body("Not found."));
  EXPECT_EQ(post("/api/store/delete", R"({"name":"../../../../etc/passwd"})"), error_body("Not found."));
  EXPECT_TRUE(fs::is_directory(projects / "dir.json"));
}

TEST_F(Store, FailedWritesAreReportedAndKeepTheOldItem) {
  // No save has happened yet, so create_directories also builds the store folder. The file put
  // inside keeps the folder from being empty, and a file cannot be renamed over a folder.
  const fs::path projects = default_store() / "Projects";
  // A folder in the item's place: the move fails, and no temporary file stays behind.
  fs::create_directories(projects / "taken.json");
  write_file((projects / "taken.json" / "inside").string(), "x");
  EXPECT_EQ(save("project", R"("taken")", "[7]"), error_body("The file could not be written."));
  EXPECT_EQ(files_below(projects), std::set<std::string>{"taken.json/inside"});
  // files_below does not see folders, so the direct entries are counted too: the blocked item's
  // folder must be the one thing there.
  EXPECT_EQ(std::distance(fs::directory_iterator(projects), {}), 1);
  // A file where the kind folder should be.
  write_file((default_store() / "Presets").string(), "");
  EXPECT_EQ(save("preset", R"("p")", "{}"),
            error_body("The project folder cannot be created - choose another folder under Open \xE2\x86\x92 "
                       "Folder."));
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> contents_below(const fs::path& root) {
  // A snapshot of names and bytes. Taken before and after a series of requests, two equal maps
  // mean that no file was added, removed or altered; times are not compared.
  std::map<std::string, std::string> found;
  for (const auto& file : files_below(root)) found[file] = read_file((root / file).string());
  return found;
}

TEST_F(Store, BodiesThatDoNotReadAsJsonChangeNothing) {
  // A folder is chosen first, so the record of the choice exists and the snapshot of the app
  // folder can show whether a damaged request altered it. The snapshots are taken only after the
  // items and settings are in place.
  const std::string chosen = server.home() + "/chosen";
  ASSERT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(chosen) + "}"), "{\"dir\":" + json_text(chosen) + ",\"warn\":\"\"}");
  save("project", R"("plan")", R"({"v":1})");
  save("preset", R"("plan")", R"({"p":1})");
  ASSERT_EQ(post("/api/settings", R"({"cfg":{"a":1}})"), R"({"ok":true})");
  const auto app_before = contents_below(server.app_folder());
  const auto store_before = contents_below(chosen);

  // Deeper than the reader's 128 levels: once answered as a save of "project".
  const std::string deep = repeat("[", 200) + repeat("]", 200);
  // Most of these are a single closing brace or a few stray letters away from a request that would
  // work, and they name items and folders that exist or could be created. Nine bodies sent to five
  // routes give 45 refusals, and the refusal has to come from reading the body, before a route
  // looks at its keys.
  const std::string bodies[] = {
      "",
      "not json",
      R"({"kind":"project","name":"plan","data":)" + deep + "}",
      R"({"kind":"preset","name":"plan","data":{"v":2})",
      R"({"name":"plan","data":{"v":2}} trailing)",
      R"({"dir":")" + server.home() + R"(/elsewhere")",
      R"({"cfg":{"a":2})",
      "{\"cfg\":" + deep + "}",
      R"({"kind":"project","old":"plan","new":"moved")",
  };
  for (const char* route : {"/api/store/save", "/api/store/delete", "/api/store/rename", "/api/store/dir",
                            "/api/settings"})
    for (const auto& body : bodies) {
      const Wire reply = post_request(server.port(), route, body);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << route << " " << body.substr(0, 60);
      EXPECT_EQ(reply.body, error_body("That request could not be read - reload the page and try again."))
          << route << " " << body.substr(0, 60);
    }
  EXPECT_EQ(contents_below(server.app_folder()), app_before);
  EXPECT_EQ(contents_below(chosen), store_before);
  // The path in the cut-off "dir" body could have been created, so its absence shows that the
  // request was not acted on.
  EXPECT_FALSE(fs::exists(server.home() + "/elsewhere"));
}

TEST_F(Store, RequestsThatNameNothingChangeNothing) {
  const std::string chosen = server.home() + "/chosen";
  ASSERT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(chosen) + "}"), "{\"dir\":" + json_text(chosen) + ",\"warn\":\"\"}");
  // "project" is what an empty name sanitises to: the item a nameless request used to hit.
  save("project", R"("project")", R"({"v":1})");
  save("preset", R"("project")", R"({"p":1})");
  save("project", R"("plan")", R"({"v":2})");
  const auto app_before = contents_below(server.app_folder());
  const auto store_before = contents_below(chosen);
  // Guards the comparisons below: the three saved items must really be in the snapshot, or two
  // empty maps would count as equal.
  ASSERT_EQ(store_before.size(), 3u);

  const std::string name_required = error_body("A name is required.");
  const std::string folder_required = error_body("A folder is required.");
  // These bodies are valid JSON, so it is the check for a name or folder that refuses them. A name
  // of blanks counts as none, including the no-break space U+00A0, and so does a number or a list,
  // even one that holds an existing name. A rename needs both names. For the folder route a
  // missing "dir" is refused, whereas an empty one has a meaning, shown at the end of the test.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/store/delete", "{}"},
      {"/api/store/delete", R"({"name":""})"},
      {"/api/store/delete", R"({"name":null})"},
      {"/api/store/delete", R"({"name":"   "})"},
      {"/api/store/delete", R"({"name":" \t\n\u00a0"})"},
      {"/api/store/delete", R"({"kind":"preset","name":""})"},
      {"/api/store/delete", R"({"name":7})"},
      {"/api/store/delete", R"({"name":["plan"]})"},
      {"/api/store/delete", "[1,2]"},
      {"/api/store/delete", "null"},
      {"/api/store/rename", R"({"new":"x"})"},
      {"/api/store/rename", R"({"old":"","new":"x"})"},
      {"/api/store/rename", R"({"old":"  ","new":"x"})"},
      {"/api/store/rename", R"({"kind":"preset","new":"x"})"},
      {"/api/store/rename", R"({"old":"plan"})"},
      {"/api/store/rename", R"({"old":"plan","new":""})"},
      {"/api/store/rename", R"({"old":"plan","new":null})"},
      {"/api/store/rename", "[1]"},
      {"/api/store/dir", "{}"},
      {"/api/store/dir", "[1]"},
      {"/api/store/dir", "null"},
      {"/api/store/dir", R"({"folder":"/tmp"})"},
  };
  for (const auto& [route, body] : cases) {
    const Wire reply = post_request(server.port(), route, body);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << route << " " << body;
    EXPECT_EQ(reply.body, route == "/api/store/dir" ? folder_required : name_required) << route << " " << body;
  }
  EXPECT_EQ(contents_below(server.app_folder()), app_before);
  EXPECT_EQ(contents_below(chosen), store_before);

  // An empty "dir" still means the default folder; a named item is still deleted.
  EXPECT_EQ(post("/api/store/dir", R"({"dir":""})"),
            "{\"dir\":" + json_text(default_store().string()) + ",\"warn\":\"\"}");
  // Going back to the default removes the record instead of storing an empty one.
  EXPECT_FALSE(fs::exists(fs::path(server.app_folder()) / "store_dir.txt"));
  // The folder is chosen again because the item deleted next lies there and not in the default
  // store.
  ASSERT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(chosen) + "}"), "{\"dir\":" + json_text(chosen) + ",\"warn\":\"\"}");
  EXPECT_EQ(post("/api/store/delete", R"({"name":"project"})"), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(fs::path(chosen) / "Projects" / "project.json"));
}

TEST(PrivateFiles, StoreFoldersAndWrittenFilesAreTheUsersOwn) {
  // The usual mask, under which plain creation gives 0755 folders and 0644 files.
  const mode_t mask = ::umask(022);
  const std::string home = temp_dir();
  fs::create_directory(home + "/Documents");
  ServerProcess server({"--port", "0", "--no-browser"}, {}, home);
  ::umask(mask);
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto port = server.port();
  // The home folder holds a Documents folder, so the default store is the folder inside it and not
  // the one below the app folder.
  const std::string store = home + "/Documents/Vorlund Quorvane";
  ASSERT_NE(post_request(port, "/api/store/save", R"({"kind":"project","name":"p","data":{}})").body.find("\"file\""),
            std::string::npos);
  ASSERT_NE(post_request(port, "/api/store/save", R"({"kind":"preset","name":"q","data":{}})").body.find("\"file\""),
            std::string::npos);
  ASSERT_EQ(post_request(port, "/api/settings", R"({"cfg":{"a":1}})").body, R"({"ok":true})");
  // Two folder levels above the chosen one do not exist either. The server has to create them, and
  // they must be as private as the store itself.
  const std::string chosen = home + "/new/deeper/store";
  ASSERT_NE(post_request(port, "/api/store/dir", "{\"dir\":" + json_text(chosen) + "}").body.find("\"dir\""),
            std::string::npos);
  ASSERT_NE(post_request(port, "/api/store/save", R"({"kind":"project","name":"r","data":{}})").body.find("\"file\""),
            std::string::npos);

  struct Case {
    std::string path;
    unsigned mode;
  };
  const Case cases[] = {
      {store, 0700},
      {store + "/Projects", 0700},
      {store + "/Presets", 0700},
      {store + "/Projects/p.json", 0600},
      {store + "/Presets/q.json", 0600},
      {server.app_folder(), 0700},
      {server.app_folder() + "/settings.json", 0600},
      {server.app_folder() + "/store_dir.txt", 0600},
      {home + "/new", 0700},
      {home + "/new/deeper", 0700},
      {chosen, 0700},
      {chosen + "/Projects", 0700},
      {chosen + "/Projects/r.json", 0600},
      // A folder that was there keeps its own mode.
      {home + "/Documents", 0755},
  };
  for (const auto& c : cases) {
    struct stat info{};
    // A path that is missing ends the test, since the mode read below would be that of a zeroed
    // structure.
    ASSERT_EQ(::stat(c.path.c_str(), &info), 0) << c.path;
    // The mask 07777 takes off the bits for the file type and keeps the permissions with the
    // set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
  }
}

TEST(PrivateFiles, TemporariesLeftByAKilledWriteAreRemovedAtStart) {
  const std::string home = temp_dir();
  fs::create_directory(home + "/Documents");
  const fs::path app = home + "/appdata/Vorlund Quorvane";
  const fs::path store = home + "/Documents/Vorlund Quorvane";
  // Has the form of a temporary's name but lies in neither the app folder nor the store. It is
  // also the target of the link made below.
  const std::string outside = home + "/elsewhere.json.tmp-AbC123";
  write_file(outside, "not ours to remove");
  struct Case {
    fs::path path;
    bool stale;   // last changed two minutes ago
    bool stays;
  };
  // A name counts as a temporary when it ends in ".tmp-" and six letters or digits.
  // "notes.tmp-abc" has three, "x.tmp-ABCDEF.bak" goes on after them, and "keep.tmp-abc!ef" has
  // six characters but one is a "!". Such files stay even when they are old, while files of the
  // right form go only when they are old, wherever they lie below the two roots, as the one in
  // rc_backups/slot shows.
  const Case cases[] = {
      {app / "settings.json.tmp-a1B2c3", true, false},
      {app / "token.tmp-zzzzzz", true, false},
      {app / "rc_backups/slot/backup.kmz.tmp-Q9w8E7", true, false},
      {store / "Projects/plan.json.tmp-000000", true, false},
      {store / "Presets/p.json.tmp-XyZ789", true, false},
      // A write that may still be going on, another server's perhaps.
      {app / "settings.json.tmp-fresh1", false, true},
      {store / "Projects/new.json.tmp-fresh2", false, true},
      // Names that are not the program's temporaries.
      {app / "notes.tmp-abc", true, true},
      {app / "x.tmp-ABCDEF.bak", true, true},
      {store / "Projects/plan.json", true, true},
      {store / "Projects/keep.tmp-abc!ef", true, true},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    write_file(c.path.string(), "x");
    // The time is changed after the write, which would otherwise set it to now again. Files that
    // are not stale keep the current time and stand for a write still under way.
    if (c.stale) set_mtime(c.path, ::time(nullptr) - 120);
  }
  // A link named like a temporary is not followed, nor removed with what it points to.
  fs::create_symlink(outside, app / "link.json.tmp-L1nk00");
  // The link itself is aged, so neither its name nor its time protects it; what remains is that it
  // is a link.
  set_mtime(app / "link.json.tmp-L1nk00", ::time(nullptr) - 120);

  // The cleaning happens while the server starts, so the files had to be in place before this
  // line, and the checks can follow as soon as it is running.
  ServerProcess server({"--port", "0", "--no-browser"}, {}, home);
  ASSERT_TRUE(server.started().running) << server.started().err;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
  EXPECT_TRUE(fs::is_symlink(app / "link.json.tmp-L1nk00"));
  EXPECT_EQ(read_file(outside), "not ours to remove");
}

TEST_F(Store, ConcurrentSavesOfOneItemNeverMix) {
  // Bodies of different letters and lengths: writers sharing the temporary
  // file without the lock leave a file that mixes them, or lose their rename.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  const std::string letters = "abcdefgh";
  // The letter and the length are copied into each thread, because k goes on changing while the
  // threads run. Writer "a" sends 50,000 letters and writer "h" 400,000, all below the size limit.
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
  // The file is a quoted text, so the shortest useful one has three bytes, and the letter read
  // below is at index 1, behind the quote.
  ASSERT_GE(stored.size(), 3u);
  const std::size_t letter_index = letters.find(stored[1]);
  ASSERT_NE(letter_index, std::string::npos);
  // The first letter names the writer, and the whole file must be that writer's text. If it is
  // "c", at index 2, exactly 150,000 letters "c" between quotes are expected. Which writer comes
  // last is left open.
  EXPECT_EQ(stored, json_text(std::string(50'000 * (letter_index + 1), stored[1])));
  EXPECT_EQ(files_below(default_store()), std::set<std::string>{"Projects/shared.json"});
}

TEST_F(Store, ChoosingAndResettingTheFolder) {
  const fs::path record = fs::path(server.app_folder()) / "store_dir.txt";
  const std::string home = server.home();
  EXPECT_EQ(get("/api/store/info"), "{\"dir\":" + json_text(default_store().string()) +
                                        ",\"def\":" + json_text(default_store().string()) + ",\"warn\":\"\"}");
  // A Documents folder in HOME makes the default the named folder inside it.
  fs::create_directory(home + "/Documents");
  // The folder was created while the server was running, and the next request already reports the
  // new default, so the default is worked out anew and not remembered from the start.
  const std::string documents_store = home + "/Documents/Vorlund Quorvane";
  EXPECT_EQ(parse_json(get("/api/store/info"))->find("def")->text, documents_store);

  const std::string chosen = home + "/maps/\xC3\xA9t\xC3\xA9 2026";
  // The blanks and the tab around the path are trimmed before use, and the folder is created
  // together with its missing parent. The record then holds the bare path without a line end.
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(" \t" + chosen + "  ") + "}"),
            "{\"dir\":" + json_text(chosen) + ",\"warn\":\"\"}");
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(read_file(record.string()), chosen);
  save("preset", R"("p")", "{}");
  EXPECT_TRUE(fs::exists(chosen + "/Presets/p.json"));
  EXPECT_EQ(parse_json(get("/api/store/list"))->find("dir")->text, chosen);

  const std::string refused = error_body("Please give the full path of a folder.");
  // A full path here starts with "/". The home shorthand, relative paths and the Windows forms are
  // refused instead of being turned into folders below the server's working directory.
  for (const char* dir : {"maps", "~/maps", "./maps", "C:\\maps", "D:maps", "\\maps", "\\\\server\\share",
                          "C:/maps"})
    EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(dir) + "}"), refused) << dir;
  // The s suffix makes a std::string that keeps the NUL in the middle. A plain literal would end
  // at "/tmp/a", which is a full path, and the case would no longer test what it is for.
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text("/tmp/a\0b"s) + "}"), refused);
  // Under a regular file nothing can be created.
  write_file(home + "/plain", "");
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(home + "/plain/sub") + "}"),
            error_body("That folder cannot be created or written to."));
  // When the choice cannot be recorded, the answer says so.
  fs::remove(record);
  // A folder with something inside stands where the record should be written, so the record cannot
  // be put in place by a rename.
  fs::create_directories(record / "inside");
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":" + json_text(home + "/elsewhere") + "}"),
            error_body("The folder choice could not be saved - check that the app data folder can be "
                       "written, then try again."));
  fs::remove_all(record);
  // Puts the choice back as it was, so that the return to the default below starts from a chosen
  // folder.
  write_file(record.string(), chosen);

  // The empty text (also a non-text "dir") goes back to the default.
  EXPECT_EQ(post("/api/store/dir", R"({"dir":"   "})"),
            "{\"dir\":" + json_text(documents_store) + ",\"warn\":\"\"}");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(post("/api/store/dir", R"({"dir":5})"), "{\"dir\":" + json_text(documents_store) + ",\"warn\":\"\"}");
  // A hand-written record with blanks and a line end is trimmed on reading.
  write_file(record.string(), "  " + chosen + "\n");
  // The record was changed by hand under a running server and the answer follows it, so the file
  // is read again for the request.
  EXPECT_EQ(parse_json(get("/api/store/info"))->find("dir")->text, chosen);
}

// Names in marker brackets (a colleague's file copied in, a folder the pilot
// made) address exactly the file or folder on disk, however the request
// writes them; the list gives the name to send back, and beside it the name as shown.
TEST_F(Store, BracketedNamesAddressTheirOwnFilesAndFolders) {
  // Each of the four marks takes three bytes in UTF-8. The shown form can therefore replace the
  // original in place, three bytes for three.
  const std::string open = "\xE2\x9F\xA8", close = "\xE2\x9F\xA9";       // the marker brackets
  const std::string quote_open = "\xE2\x80\xB9", quote_close = "\xE2\x80\xBA";  // as shown
  const std::string chosen = server.home() + "/Flights " + open + "2026" + close;
  fs::create_directories(chosen);
  // Written with JSON escapes: decoded, the folder is the one that exists.
  EXPECT_EQ(post("/api/store/dir", "{\"dir\":\"" + server.home() + "/Flights \\u27e8" "2026\\u27E9\"}"),
            "{\"dir\":" + json_text(chosen) + ",\"warn\":\"\"}");
  // The request wrote the brackets as escapes, once in lower and once in upper case; the record
  // holds the decoded characters, the bytes of the folder on disk.
  EXPECT_EQ(read_file((fs::path(server.app_folder()) / "store_dir.txt").string()), chosen);

  struct Case {
    const char* kind;
    const char* folder;
    std::string name;     // the file's name, copied in
    std::string renamed;  // what it is renamed to
  };
  const Case cases[] = {
      {"project", "Projects", "Field " + open + "north" + close, "Field " + open + "south" + close},
      {"preset", "Presets", "Wind " + open + "calm" + close, open + "low" + close + " wind"},
  };
  for (const auto& c : cases) {
    const fs::path folder = fs::path(chosen) / c.folder;
    fs::create_directories(folder);
    // The file is written straight to disk and not through a save, as if it had been copied in by
    // hand.
    write_file((folder / (c.name + ".json")).string(), R"({"v":1})");
    // Builds the expected shown form of a name or path. After a replacement the search goes on
    // from the same place, which ends because the replacement is never the mark being looked for.
    const auto shown = [&](std::string text) {
      for (const auto& [from, to] : {std::pair{open, quote_open}, std::pair{close, quote_close}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) text.replace(at, 3, to);
      return text;
    };

    // List: the name that addresses the file, and the name as shown.
    const auto listed = parse_json(get("/api/store/list"));
    ASSERT_TRUE(listed) << c.kind;
    // Points into the parsed list above, so it must not be used after that list is gone. The kind
    // identifies the item, because each round deletes its file before the next begins.
    const JsonValue* item = nullptr;
    for (const auto& it : listed->find("items")->items)
      if (it.find("kind")->text == c.kind) item = &it;
    ASSERT_TRUE(item) << c.kind;
    EXPECT_EQ(item->find("name")->text, c.name) << c.kind;
    ASSERT_TRUE(item->find("shown")) << c.kind;
    EXPECT_EQ(item->find("shown")->text, shown(c.name)) << c.kind;
    EXPECT_EQ(listed->find("dir")->text, chosen);

    // Load by that name, then save over it: the same file, no twin.
    const std::string query = std::string("/api/store/load?kind=") + c.kind + "&name=" + percent_encode(c.name);
    EXPECT_EQ(get(query), R"({"data":{"v":1}})") << c.kind;
    // The reply gives file and folder in the shown form, while the checks after it read the bytes
    // from the bracketed path. A client that sent the shown name back would ask for another name.
    EXPECT_EQ(save(c.kind, json_text(c.name), R"({"v":2})"),
              "{\"file\":" + json_text(shown(c.name)) + ",\"dir\":" + json_text(shown(folder.string())) +
                  ",\"warn\":\"\"}")
        << c.kind;
    EXPECT_EQ(read_file((folder / (c.name + ".json")).string()), R"({"v":2})") << c.kind;
    EXPECT_EQ(get(query), R"({"data":{"v":2}})") << c.kind;

    // Rename and delete by the names as given.
    EXPECT_EQ(post("/api/store/rename", std::string("{\"kind\":\"") + c.kind + "\",\"old\":" + json_text(c.name) +
                                            ",\"new\":" + json_text(c.renamed) + "}"),
              R"({"ok":true})")
        << c.kind;
    // One file in the folder after the rename: the old name is gone and no second file in the
    // shown spelling was left.
    EXPECT_EQ(files_below(folder), (std::set<std::string>{c.renamed + ".json"})) << c.kind;
    if (std::string(c.kind) == "preset") {
      const auto presets = parse_json(get("/api/presets"));
      ASSERT_TRUE(presets);
      const JsonValue& first = presets->find("items")->items.at(0);
      EXPECT_EQ(first.find("name")->text, c.renamed);
      EXPECT_EQ(first.find("shown")->text, shown(c.renamed));
    }
    EXPECT_EQ(post("/api/store/delete", std::string("{\"kind\":\"") + c.kind + "\",\"name\":" +
                                            json_text(c.renamed) + "}"),
              R"({"ok":true})")
        << c.kind;
    EXPECT_TRUE(files_below(folder).empty()) << c.kind;
  }
  // Nothing went to a twin folder.
  std::set<std::string> flights;
  // A folder created from the shown spelling would lie next to the real one and begin with the
  // same word, so the home folder is searched for such names.
  for (const auto& entry : fs::directory_iterator(server.home()))
    if (entry.path().filename().string().starts_with("Flights")) flights.insert(entry.path().string());
  EXPECT_EQ(flights, (std::set<std::string>{chosen}));
  // A name without brackets is listed as before, without a shown twin.
  save("project", R"("plain")", "{}");
  const auto listed = parse_json(get("/api/store/list"));
  // The whole item is searched as text, because "shown" has to be absent, not merely empty or
  // equal to the name.
  EXPECT_EQ(to_json_compact(listed->find("items")->items.at(0)).find("shown"), std::string::npos);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Import: real curl uploads and hand-made forms

class Import : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started().running) << server.started().err; }

  // The reply body of a curl upload of `path` as the form's only field.
  std::string upload(const std::string& path) {
    // curl builds the multipart form itself, so the route meets a real client's boundary and part
    // headers. EXPECT is used because the helper returns a value, and a fatal ASSERT works only in
    // functions that return nothing.
    const auto r = curl({"-F", "file=@" + path, server.auth()[0], server.auth()[1], server.address() + "/api/import"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::string form(std::string_view content_type, std::string_view body) {
    // An empty content type sends no Content-Type line at all, which is a different case from a
    // header without a boundary.
    const std::string head = content_type.empty() ? std::string() : "Content-Type: " + std::string(content_type) + "\r\n";
    return post_request(server.port(), "/api/import", body, head).body;
  }

  ServerProcess server{{"--port", "0", "--no-browser"}};
  std::string dir = temp_dir();
};

// "lat lon" lines of the GDAL oracle as a JSON answer of the route.
std::string oracle_answer(const std::string& path) {
  // Builds the expected answer from GDAL's reading of the same file. The first line of its output
  // is the kind and the others are points; a line "47.2 8.1" becomes the pair [47.2,8.1].
  const auto result = run_oracle("gdal_points.py", {path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  JsonItems points;
  std::string kind;
  std::size_t start = 0;
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    const std::string line = result.out.substr(start, end - start);
    // A last line without a line end is handled here: the search gives npos, the substr above has
    // then taken the rest of the text, and moving the start to the end stops the loop.
    start = end == std::string::npos ? result.out.size() : end + 1;
    if (kind.empty()) {
      kind = line;
      continue;
    }
    // Sending the two numbers through the JSON reader and writer gives them the same spelling as
    // in the route's answer, so the texts can be compared directly.
    const auto pair = parse_json("[" + line.substr(0, line.find(' ')) + "," + line.substr(line.find(' ') + 1) + "]");
    EXPECT_TRUE(pair) << line;
    if (pair) points.push_back(clone_json_value(*pair));
  }
  return to_json_compact(JsonValue::object({{"kind", json_string(kind)}, {"pts", JsonValue::list(std::move(points))}}));
}

TEST_F(Import, ReadsKmlAndKmzWrittenByGdal) {
  const std::string source = source_path("tests/data/outline.geojson");
  const std::string kml = dir + "/outline.kml";
  const std::string kmz = dir + "/outline.kmz";
  ASSERT_EQ(run_command({"ogr2ogr", "-f", "KML", kml, source}).exit_code, 0);
  // GDAL's /vsizip/ path writes the member doc.kml straight into a zip archive, which is the
  // layout of a KMZ.
  ASSERT_EQ(run_command({"ogr2ogr", "-f", "KML", "/vsizip/" + kmz + "/doc.kml", source}).exit_code, 0);
  const std::string expected = oracle_answer(kml);
  // Makes sure the oracle really found an outline. Otherwise two equally empty answers would pass.
  ASSERT_NE(expected.find("\"polygon\""), std::string::npos) << expected;
  EXPECT_EQ(upload(kml), expected);
  EXPECT_EQ(upload(kmz), expected);
  // A KMZ renamed ".kml" is still recognised by its zip signature.
  fs::copy_file(kmz, dir + "/renamed.kml");
  EXPECT_EQ(upload(dir + "/renamed.kml"), expected);
}

std::string line_kml(std::size_t points) {
  // KML puts the longitude first, the route answers with the latitude first. The first point is
  // written "8.100000,47.200000" and comes back as [47.2,8.1]. The sums have six digits while k
  // stays below 800,000, which keeps one step in k equal to one millionth of a degree.
  std::string kml = "<kml><Placemark><LineString><coordinates>";
  for (std::size_t k = 0; k < points; ++k)
    kml += "8." + std::to_string(100000 + k) + ",47." + std::to_string(200000 + k) + " ";
  return kml + "</coordinates></LineString></Placemark></kml>";
}

TEST_F(Import, SizeAndPointLimits) {
  // The limit of 3,000,000 bytes applies to the file and not to the form around it. The file of
  // exactly that size passes and then fails for not being KML, so the two messages tell which
  // check was reached.
  write_file(dir + "/exact.bin", std::string(3'000'000, 'x'));
  write_file(dir + "/over.bin", std::string(3'000'001, 'x'));
  EXPECT_EQ(upload(dir + "/exact.bin"), error_body("That file could not be read as KML / KMZ."));
  EXPECT_EQ(upload(dir + "/over.bin"), error_body("That file is too large."));

  write_file(dir + "/5000.kml", line_kml(5000));
  write_file(dir + "/5001.kml", line_kml(5001));
  const auto answer = parse_json(upload(dir + "/5000.kml"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("kind")->text, "line");
  const auto& pts = answer->find("pts")->items;
  ASSERT_EQ(pts.size(), 5000u);
  EXPECT_EQ(to_json_compact(pts.front()), "[47.2,8.1]");
  // The last of 5,000 points has k = 4999, so it ends in 4999 in both coordinates. This shows that
  // the list was neither cut short nor thinned out.
  EXPECT_EQ(to_json_compact(pts.back()), "[47.204999,8.104999]");
  EXPECT_EQ(upload(dir + "/5001.kml"),
            error_body("The outline has 5,001 points - at most 5,000 are allowed. Simplify it first."));
}

TEST_F(Import, FormsWithoutAFile) {
  const std::string no_file = error_body("No file received.");
  const std::string unreadable = error_body("That file could not be read as KML / KMZ.");
  const std::string kml = line_kml(3);
  // One complete form with a single file, used against different headers. The replies then differ
  // because of the header alone.
  const std::string part = "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.kml\"\r\n\r\n" +
                           kml + "\r\n--XYZ--\r\n";
  const std::string good = R"({"kind":"line","pts":[[47.2,8.1],[47.200001,8.100001],[47.200002,8.100002]]})";
  struct Case {
    std::string content_type;
    std::string body;
    std::string reply;
  };
  // The boundary runs up to the next blank or "boundary=", so "XYZ;" keeps its semicolon and
  // matches no delimiter in the body. A part without a blank line after its headers holds no file.
  // In the case of two fields, "hello" is what gets read and it is no KML; the nine bytes cut from
  // the second part are its closing "--XYZ--" with the line end.
  const Case cases[] = {
      {"multipart/form-data; boundary=XYZ", part, good},
      {"", part, no_file},
      {"multipart/form-data", part, no_file},
      {"multipart/form-data; boundary=OTHER", part, no_file},
      {"multipart/form-data; boundary=XYZ", "--XYZ\r\nno blank line", no_file},
      // Blanks, then quotes, come off the boundary; nothing else does.
      {"multipart/form-data; boundary= \"XYZ\" ", part, good},
      {"multipart/form-data; boundary=XYZ; charset=utf-8", part, no_file},
      {"multipart/form-data; boundary=XYZ boundary=ignored", part, good},
      {"multipart/form-data; boundary=XYZ; boundary=ignored", part, no_file},  // "XYZ;"
      // The first field is read even when it is no file.
      {"multipart/form-data; boundary=XYZ",
       "--XYZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" + part.substr(0, part.size() - 9), unreadable},
      // Without a closing delimiter the content runs to the end of the body.
      {"multipart/form-data; boundary=XYZ", "--XYZ\r\n\r\n" + kml, good},
      {"multipart/form-data; boundary=XYZ",
       "--XYZ\r\n\r\n<kml><Placemark><Point><coordinates>8,47</coordinates></Point></Placemark></kml>",
       error_body("No polygon or line found in the KML.")},
  };
  for (const auto& c : cases) EXPECT_EQ(form(c.content_type, c.body), c.reply) << c.content_type << "\n" << c.body.substr(0, 80);
}

// ---------------------------------------------------------------------------
// Place search and weather against the loopback stub, with a clock the test turns

struct TurnedClock {
  // The clock is this fixed start plus the seconds set by a test, so time stands still until the
  // test moves it, and it can also go backwards.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> seconds{0};
  LookupCache::Clock clock() {
    // The returned function keeps a pointer to this object, which must therefore outlive each
    // cache that uses it and stay where it is.
    return [this] { return start + std::chrono::seconds(seconds.load()); };
  }
};

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(stub.port().empty());
    base = "http://127.0.0.1:" + stub.port();
    // Points both services at the stub. The handlers run in the test process, so its environment
    // variables are the ones they see.
    services(base + "/geo", base + "/wx");
  }
  // The service addresses the look-ups use until the test ends.
  void services(const std::string& geocoder, const std::string& weather) {
    // Can be called again in the middle of a test, and the next look-up goes to the new address.
    env.set("QV_GEOCODER_URL", geocoder);
    env.set("QV_OPENMETEO_URL", weather);
  }
  // Paths and queries the stub has seen, in order.
  std::vector<std::string> seen() {
    // The stub returns its log as a JSON list of texts. The tests compare exact counts over
    // several calls, which relies on the stub leaving these reads of /log out of the log. When the
    // log cannot be read, the failure is recorded and an empty list returned.
    const auto log = curl_get(base + "/log");
    EXPECT_TRUE(log) << log.error();
    std::vector<std::string> paths;
    if (!log) return paths;
    if (const auto parsed = parse_json(*log))
      for (const auto& item : parsed->items) paths.push_back(item.text);
    return paths;
  }
  HttpResponse geocode(std::string_view q) { return handle_geocode({{"q", std::string(q)}}, cache); }
  HttpResponse weather(QueryPairs query) { return handle_weather(query, cache); }

  qvtest::EnvGuard env;
  LoopbackServer stub;
  std::string base;
  TurnedClock time;
  // Declared after the clock, so it is destroyed before it; the cache holds a function that points
  // into the clock.
  LookupCache cache{time.clock()};
};

TEST_F(Lookup, GeocodeCutsLowerCasesAndCaches) {
  EXPECT_EQ(geocode(" a ").status, 400);
  EXPECT_EQ(geocode(" a ").body, error_body("Type at least two characters."));
  // The accented letter is two bytes but one character, so it is still too short. Blanks and the
  // tab at the ends do not count.
  EXPECT_EQ(geocode(" \xC3\xA9\t").status, 400);  // one character of two bytes
  EXPECT_EQ(handle_geocode({}, cache).body, error_body("Type at least two characters."));
  // A text that is too short is refused before the service is asked.
  EXPECT_TRUE(seen().empty());

  const HttpResponse first = geocode("  Stra\xC3\x9F" "e 1 ");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_TRUE(first.extra_headers.empty());
  // The stub answers with the path it was asked for. The body therefore shows that the text was
  // trimmed and sent with its capital S, not in the lower-case form used to find it in the cache.
  EXPECT_EQ(first.body, R"([{"path": "/geo?format=json&limit=1&q=Stra%C3%9Fe%201"}])");
  // Lower-casing, not case folding: "STRASSE" is another search.
  EXPECT_EQ(geocode("STRA\xC3\x9F" "E 1").body, first.body);
  // A different search from the one before, because lower-casing leaves the sharp s alone and does
  // not turn it into "ss". It causes the second request in the log.
  geocode("strasse 1");
  EXPECT_EQ(seen(), (std::vector<std::string>{"/geo?format=json&limit=1&q=Stra%C3%9Fe%201",
                                              "/geo?format=json&limit=1&q=strasse%201"}));

  // 250 characters are cut to 200 before the request and the key.
  std::string long_text;
  for (int k = 0; k < 250; ++k) long_text += k < 200 ? "\xC3\xA9" : "x";
  geocode(long_text);
  // 400 bytes are 200 two-byte letters, so the "yy" lies beyond the cut and this search equals the
  // one before it. The log therefore grows by one entry for the two calls.
  geocode(long_text.substr(0, 400) + "yy");
  const auto paths = seen();
  ASSERT_EQ(paths.size(), 3u);
  std::string encoded;
  for (int k = 0; k < 200; ++k) encoded += "%C3%A9";
  EXPECT_EQ(paths[2], "/geo?format=json&limit=1&q=" + encoded);
}

TEST_F(Lookup, ReplyAgesThroughTheClock) {
  // Both answers are stored at second 0. Weather stays fresh for 900 seconds and a place for
  // 604,800, which is seven days, each up to but not including that second.
  geocode("Bern");
  weather({{"lat", "46.95"}, {"lon", "7.45"}});
  time.seconds = 899;
  geocode("bern");
  weather({{"lat", "46.95"}, {"lon", "7.45"}});
  EXPECT_EQ(seen().size(), 2u);
  time.seconds = 900;
  weather({{"lat", "46.95"}, {"lon", "7.45"}});
  geocode("BERN");
  // At second 900 the weather is asked for again and the place is not, so the count goes from 2 to
  // 3. The place follows at second 604,800 and makes it 4.
  EXPECT_EQ(seen().size(), 3u);
  time.seconds = 604'799;
  geocode("Bern");
  EXPECT_EQ(seen().size(), 3u);
  time.seconds = 604'800;
  geocode("Bern");
  EXPECT_EQ(seen().size(), 4u);
  // A clock that reads earlier than the stored time keeps the entry fresh.
  time.seconds = -5'000'000;
  geocode("Bern");
  weather({{"lat", "46.95"}, {"lon", "7.45"}});
  EXPECT_EQ(seen().size(), 4u);
}

TEST_F(Lookup, WeatherRoundsCoordinatesAndChecksThem) {
  const std::string query =
      "&hourly=wind_speed_10m,wind_speed_120m,wind_direction_10m,wind_direction_120m,wind_gusts_10m,"
      "cloud_cover,precipitation_probability,temperature_2m&wind_speed_unit=ms&forecast_days=2&timezone=auto";
  // Coordinates are rounded to two decimals before they are used for the request and the cache:
  // 47.3769 and 8.5417 become 47.38 and 8.54. The second call has the same rounded values and
  // takes the first "lat" of two, so it is answered from the cache; five calls make four requests.
  EXPECT_EQ(weather({{"lat", "47.3769"}, {"lon", "8.5417"}}).status, 200);
  EXPECT_EQ(weather({{"lat", "47.38"}, {"lon", "8.54"}, {"lat", "0"}}).status, 200);
  EXPECT_EQ(weather({{"lat", "47.37"}, {"lon", "8.54"}}).status, 200);
  EXPECT_EQ(weather({{"lat", "85.004"}, {"lon", "-180"}}).status, 200);
  EXPECT_EQ(weather({{"lat", "-0.001"}, {"lon", "1e1"}}).status, 200);
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "/wx?latitude=47.38&longitude=8.54" + query,
                        "/wx?latitude=47.37&longitude=8.54" + query,
                        "/wx?latitude=85.00&longitude=-180.00" + query,
                        "/wx?latitude=-0.00&longitude=10.00" + query,
                    }));
  const std::string bad = error_body("Bad coordinates.");
  // The range is checked after rounding. 85.004 above became 85.00 and was accepted, while
  // -85.005001 becomes -85.01 and 180.006 becomes 180.01, and both are out. A leading blank, an
  // empty value, a name in capitals and the words for NaN and infinity are refused too.
  const QueryPairs refused[] = {
      {{"lat", "90"}, {"lon", "8"}},        {{"lat", "abc"}, {"lon", "8"}},
      {{"lat", "47"}},                      {{"lat", "47"}, {"lon", "180.006"}},
      {{"lat", "-85.005001"}, {"lon", "8"}}, {{"lat", "nan"}, {"lon", "8"}},
      {{"lat", "47"}, {"lon", "-inf"}},     {{"lat", " 47"}, {"lon", "8"}},
      {{"lat", "47"}, {"lon", ""}},         {{"LAT", "47"}, {"lon", "8"}},
  };
  for (const auto& query_pairs : refused) {
    const HttpResponse reply = weather(query_pairs);
    EXPECT_EQ(reply.status, 400) << query_pairs.front().second;
    EXPECT_EQ(reply.body, bad) << query_pairs.front().second;
  }
  EXPECT_EQ(seen().size(), 4u);
}

TEST_F(Lookup, UnreachableServicesAnswer502AndCacheNothing) {
  struct Case {
    std::string geocoder;
    std::string weather;
  };
  // The same place and the same coordinates are used for each failing address. If one failure were
  // cached, the two look-ups after the loop could not succeed.
  const Case cases[] = {
      {base + "/missing", base + "/missing"},      // HTTP 404
      {base + "/geo-text", base + "/wx-text"},     // 200 but no JSON
      {base + "/geo-object", base + "/wx-text"},   // JSON, but no list of places
      {"http://127.0.0.1:1/geo", "http://127.0.0.1:1/wx"},  // nobody listening
      {"", ""},                                    // empty base: no address at all
  };
  for (const auto& c : cases) {
    services(c.geocoder, c.weather);
    const HttpResponse place = geocode("Lucerne");
    EXPECT_EQ(place.status, 502) << c.geocoder;
    EXPECT_EQ(place.body, error_body("The place search did not answer - check the internet connection, then search again."));
    const HttpResponse forecast = weather({{"lat", "47.05"}, {"lon", "8.31"}});
    EXPECT_EQ(forecast.status, 502) << c.weather;
    EXPECT_EQ(forecast.body, error_body("The weather service is not reachable right now."));
  }
  services(base + "/geo", base + "/wx");
  EXPECT_EQ(geocode("Lucerne").status, 200);
  EXPECT_EQ(weather({{"lat", "47.05"}, {"lon", "8.31"}}).status, 200);
  const auto paths = seen();
  ASSERT_FALSE(paths.empty());
  // Counts the requests to the working address. The failing ones went to paths such as
  // "/geo-text", which do not begin with "/geo?", so exactly one is expected.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("/geo?"); }), 1);
}

// Marker brackets that a service writes as JSON escapes reach the page as the
// quotation marks, from the service and from the cache alike.
TEST_F(Lookup, MarkerBracketsInAnswersAreDecodedThenTurned) {
  services(base + "/geo-marked", base + "/wx-marked");
  const std::string open = "\xE2\x80\xB9", close = "\xE2\x80\xBA";
  // The first round is answered by the stub and the second from the cache, with the same checks
  // for both; the count after the loop shows that no further request was sent.
  for (int round = 0; round < 2; ++round) {
    const HttpResponse place = geocode("Hill");
    ASSERT_EQ(place.status, 200) << place.body;
    const auto places = parse_json(place.body);
    ASSERT_TRUE(places && places->is_list() && places->items.size() == 1) << place.body;
    const JsonValue& first = places->items[0];
    EXPECT_EQ(first.find("display_name")->text, "Hill " + open + "fix:yaw" + close);
    EXPECT_EQ(first.find("lat")->text, "47.1");
    // The brackets are turned in an object's key as well as in its values.
    ASSERT_TRUE(first.find(open + "k" + close)) << place.body;

    const HttpResponse forecast = weather({{"lat", "47.05"}, {"lon", "8.31"}});
    ASSERT_EQ(forecast.status, 200) << forecast.body;
    const auto hours = parse_json(forecast.body);
    ASSERT_TRUE(hours) << forecast.body;
    EXPECT_EQ(hours->find("timezone")->text, "Europe/" + open + "pick:x:a=1" + close);
    EXPECT_EQ(to_json_compact(*hours->find("hourly")), R"({"wind_speed_10m":[3.5,12.25]})");
    for (const std::string& body : {place.body, forecast.body}) {
      EXPECT_EQ(body.find("\xE2\x9F\xA8"), std::string::npos) << body;
      // The five letters cover both escapes, 27e8 and 27e9, and lowering the text first covers
      // escapes written in capitals.
      EXPECT_EQ(to_lower_ascii(body).find("\\u27e"), std::string::npos) << body;
    }
  }
  EXPECT_EQ(seen().size(), 2u) << "the second round is answered from the cache";
}

// Repeats a few look-ups through a real server process, to cover what the direct calls leave out:
// the query decoding, the status line and the addresses taken from the environment at the start.
TEST(LookupRoutes, OverHttpWithTheServiceAddressesFromTheEnvironment) {
  LoopbackServer stub;
  ASSERT_FALSE(stub.port().empty());
  const std::string base = "http://127.0.0.1:" + stub.port();
  ServerProcess server({"--port", "0", "--no-browser"},
                       {"QV_GEOCODER_URL=" + base + "/geo", "QV_OPENMETEO_URL=" + base + "/wx-text"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const Wire place = get_reply(server.port(), "/api/geocode?q=Z%C3%BCrich+HB");
  EXPECT_EQ(place.status_line, "HTTP/1.1 200 OK");
  // The "+" in the query is read as a blank and goes out to the service as "%20".
  EXPECT_EQ(place.body, R"([{"path": "/geo?format=json&limit=1&q=Z%C3%BCrich%20HB"}])");
  const Wire short_text = get_reply(server.port(), "/api/geocode?q=+x+");
  EXPECT_EQ(short_text.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(short_text.body, error_body("Type at least two characters."));
  const Wire bad = get_reply(server.port(), "/api/weather?lat=91&lon=8");
  EXPECT_EQ(bad.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bad.body, error_body("Bad coordinates."));
  // This address answers with text that is no JSON, which gives the same 502 as no answer.
  const Wire down = get_reply(server.port(), "/api/weather?lat=47&lon=8");
  EXPECT_EQ(down.status_line, "HTTP/1.1 502 Error");
  EXPECT_EQ(down.body, error_body("The weather service is not reachable right now."));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Plan and export through the running program with curl

class PlanRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started().running) << server.started().err; }

  // A request fixture with changes laid over it (top-level keys and params).
  std::string request(const std::string& fixture, const JsonEntries& top, const JsonEntries& params = {}) {
    // Top-level keys are laid over the fixture first and the params after them, key by key, so the
    // rest of the fixture stays as it is. The params are skipped if the fixture has none. The
    // values are cloned because the caller's entries are const.
    auto parsed = parse_json(read_file(source_path("tests/data/requests/" + fixture)));
    EXPECT_TRUE(parsed) << fixture;
    JsonValue value = parsed ? std::move(*parsed) : JsonValue::object();
    for (const auto& [key, v] : top) json_set_key(value, key, clone_json_value(v));
    if (JsonValue* p = value.find("params"))
      for (const auto& [key, v] : params) json_set_key(*p, key, clone_json_value(v));
    return to_json_compact(value);
  }
  // curl POST of a body from a file; returns the curl run, the body in `out_file`.
  CommandResult post_file(const std::string& path, const std::string& body, const std::string& out_file,
                          const std::string& head_file = "/dev/null") {
    // The counter gives each call its own body file. It is atomic because the parallel test calls
    // this from three threads.
    const std::string body_file = dir + "/body" + std::to_string(counter++) + ".json";
    write_file(body_file, body);
    // --data-binary sends the file's bytes unchanged. The reply's headers and body go to separate
    // files, so a zip can be examined directly.
    return curl({"-X", "POST", "--data-binary", "@" + body_file, "-D", head_file, "-o", out_file,
                 server.auth()[0], server.auth()[1], server.address() + path});
  }

  ServerProcess server{{"--port", "0", "--no-browser"}};
  std::string dir = temp_dir();
  std::atomic<int> counter{0};
};

TEST_F(PlanRoutes, PlanThenExportGivesTheNamedBundle) {
  const std::string answer_file = dir + "/answer.json";
  ASSERT_EQ(post_file("/api/plan", request("grid.json", {}), answer_file).exit_code, 0);
  const auto answer = parse_json(read_file(answer_file));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->find("error"), nullptr) << read_file(answer_file).substr(0, 200);
  EXPECT_EQ(answer->find("type")->text, "grid");
  // The number of missions in the plan decides how many KMZ files the export of the same request
  // must contain.
  const std::size_t missions = answer->find("missions")->items.size();
  ASSERT_GE(missions, 1u);

  const std::string zip = dir + "/export.zip";
  const std::string head = dir + "/head.txt";
  ASSERT_EQ(post_file("/api/export", request("grid.json", {{"name", json_string(" Field 7/North ")}}), zip, head)
                .exit_code,
            0);
  const std::string head_text = read_file(head);
  EXPECT_NE(head_text.find("\r\nContent-Type: application/zip\r\n"), std::string::npos) << head_text;
  EXPECT_NE(head_text.find("\r\nContent-Disposition: attachment; filename=_Field_7_North_.zip\r\n"),
            std::string::npos)
      << head_text;
  // The names in archive order: missions, overview, summary, options. The name " Field 7/North "
  // becomes the base "_Field_7_North_", and the next part adds an underscore of its own, so the
  // first file is "_Field_7_North__mission_01.kmz". Numbers below 10 get a leading zero.
  std::string expected;
  for (std::size_t k = 1; k <= missions; ++k)
    expected += "_Field_7_North__mission_" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".kmz\n";
  expected += "_Field_7_North__overview.kml\n_Field_7_North__summary.txt\n_Field_7_North__webodm_options.json\n";
  // unzip -Z1 prints the bare names, one on each line, in the order of the archive; the test with
  // -tq below checks the contents against their checksums.
  const auto listing = run_command({"unzip", "-Z1", zip});
  EXPECT_EQ(listing.out, expected);
  EXPECT_EQ(run_command({"unzip", "-tq", zip}).exit_code, 0);
  // An area map's summary carries the coverage figures.
  const auto summary = run_command({"unzip", "-p", zip, "_Field_7_North__summary.txt"});
  EXPECT_NE(summary.out.find("Coverage"), std::string::npos) << summary.out;
}

TEST_F(PlanRoutes, ExportNamesAndMissionTypesOtherThanAreaMaps) {
  const std::string zip = dir + "/orbit.zip";
  const std::string head = dir + "/head.txt";
  ASSERT_EQ(post_file("/api/export", request("orbit.json", {{"name", json_string("Z\xC3\xBCrich Nord")}}), zip, head)
                .exit_code,
            0);
  EXPECT_NE(read_file(head).find("\r\nContent-Disposition: attachment; filename=Z_rich_Nord.zip; "
                                 "filename*=UTF-8''Z%C3%BCrich_Nord.zip\r\n"),
            std::string::npos);
  const auto report = run_oracle("export_zip_check.py", {zip});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  const auto parsed = parse_json(report.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_json_compact(*parsed->find("entries")),
            "[\"Z\u00fcrich_Nord_mission_01.kmz\",\"Z\u00fcrich_Nord_overview.kml\","
            "\"Z\u00fcrich_Nord_summary.txt\",\"Z\u00fcrich_Nord_webodm_options.json\"]");
  EXPECT_EQ(parsed->find("bad")->kind, JsonKind::Null);
  // An orbit is no area map, so its summary must not carry the coverage figures checked in the
  // test above.
  EXPECT_EQ(parsed->find("summary")->text.find("Coverage"), std::string::npos);

  // A name that is no text, and one with nothing to keep.
  for (const auto& [name, base] : {std::pair{JsonValue::num(7), std::string("survey")},
                                   std::pair{json_string(""), std::string("survey")},
                                   std::pair{json_string("***"), std::string("_")}}) {
    ASSERT_EQ(post_file("/api/export", request("orbit.json", {{"name", clone_json_value(name)}}), zip, head)
                  .exit_code,
              0);
    // The line end is part of the text searched for, which shows that no filename* follows when
    // the name is plain ASCII.
    EXPECT_NE(read_file(head).find("filename=" + base + ".zip\r\n"), std::string::npos) << base;
  }
}

// The pilot reads the summary on site: the forecast rating the page shows
// as a caution or a do-not-fly comes first under its warnings, built from
// the page's own forms only. Anything else leaves the summary as it was.
TEST_F(PlanRoutes, ExportSummaryStartsItsWarningsWithTheForecastsRating) {
  // Exports the orbit with the given keys laid over it and returns the text of the summary. If
  // there is none, a marker text comes back, so that the comparisons fail instead of a null
  // pointer being followed.
  auto summary_of = [&](const JsonEntries& top) {
    const std::string zip = dir + "/forecast" + std::to_string(counter++) + ".zip";
    EXPECT_EQ(post_file("/api/export", request("orbit.json", top), zip).exit_code, 0);
    const auto report = run_oracle("export_zip_check.py", {zip});
    EXPECT_EQ(report.exit_code, 0) << report.err;
    const auto parsed = parse_json(report.out);
    const JsonValue* summary = parsed ? parsed->find("summary") : nullptr;
    return summary != nullptr ? summary->text.str() : std::string("(no summary)");
  };
  const std::string plain = summary_of({});
  const auto block = plain.find("\nWarnings:\n");
  ASSERT_NE(block, std::string::npos) << plain;
  // The fixture must have warnings of its own. With a "none" line in the block, putting a line in
  // front of it would not give the text the program should write.
  ASSERT_EQ(plain.find("\n  none", block), std::string::npos) << "the orbit has warnings of its own";
  // The plain summary with `line` as the first warning.
  auto first_warning = [&](const std::string& line) {
    // The heading with its two line ends is 11 characters long, so this position is the start of
    // the first warning, and the rest of the summary follows unchanged.
    return plain.substr(0, block + 11) + "  ! " + line + "\n" + plain.substr(block + 11);
  };
  struct Case {
    const char* forecast;  // JSON of the request's "forecast"
    std::string first;     // the first warning; empty: the summary is unchanged
  };
  // Figures are written with one decimal for wind and gusts, so 14 becomes "14.0" and 16.24
  // becomes "16.2", and the rain chance as a whole number. A figure that is text, far too large or
  // negative is dropped while the rating stays. The line is left out altogether unless the rating
  // is exactly "bad" or "warn" and the hour has exactly the form of the page.
  const Case cases[] = {
      {R"({"rating":"bad","dark":false,"hour":"2026-12-15 14:00","wind":14,"gust":16.24,"rain":20})",
       "Forecast for 2026-12-15 14:00: do not fly - wind 14.0 m/s at 120 m, gusts 16.2 m/s, rain chance 20 %; "
       "wait for a calmer hour or fly another day."},
      {R"({"rating":"warn","dark":false,"hour":"2026-12-15 09:00","wind":9.5,"gust":11,"rain":35})",
       "Forecast for 2026-12-15 09:00: caution - wind 9.5 m/s at 120 m, gusts 11.0 m/s, rain chance 35 %; "
       "check the wind on site and keep a larger battery reserve."},
      {R"({"rating":"warn","dark":true,"hour":"2026-12-15 19:00","wind":3,"gust":4,"rain":0})",
       "Forecast for 2026-12-15 19:00: caution, after dusk - wind 3.0 m/s at 120 m, gusts 4.0 m/s, rain chance 0 %; "
       "night flying rules apply - fly in daylight or follow them."},
      // Figures that are no plain numbers in range are left out, never copied.
      {R"({"rating":"bad","hour":"2026-12-15 14:00","wind":"⟨fix:wind⟩ 14","gust":1e9,"rain":-5})",
       "Forecast for 2026-12-15 14:00: do not fly; wait for a calmer hour or fly another day."},
      {"null", ""},
      {R"("do not fly")", ""},
      {R"({"rating":"ok","hour":"2026-12-15 14:00","wind":3})", ""},
      {R"({"rating":"No-go","hour":"2026-12-15 14:00","wind":14})", ""},
      {R"({"rating":"bad","wind":14})", ""},
      {R"({"rating":"bad","hour":"⟨fix:wind⟩ 14:00","wind":14})", ""},
      {R"({"rating":"bad","hour":"2026-12-15 14:00 and more","wind":14})", ""},
  };
  for (const Case& c : cases) {
    const auto forecast = parse_json(c.forecast);
    ASSERT_TRUE(forecast) << c.forecast;
    // The whole summary is compared and not just the new line, so a forecast must not change
    // anything else in it.
    EXPECT_EQ(summary_of({{"forecast", clone_json_value(*forecast)}}), c.first.empty() ? plain : first_warning(c.first))
        << c.forecast;
  }
}

// The pilot's own slider range, kept in the settings, widens a size the
// server would refuse otherwise.
TEST_F(PlanRoutes, ThePilotsSliderRangeInTheSettingsWidensASize) {
  // One body is planned twice, before and after the settings change, so the difference in the
  // answers comes from the settings alone.
  const std::string ring = request("orbit.json", {}, {{"orbit_distance", JsonValue::num(300)}});
  const std::string answer_file = dir + "/ring.json";
  ASSERT_EQ(post_file("/api/plan", ring, answer_file).exit_code, 0);
  EXPECT_EQ(read_file(answer_file),
            "{\"error\":\"Distance from surface is 300 m, outside its range of Auto \u2013 80 m - set it within that "
            "range, or widen the range first in App settings \u2192 Slider ranges.\"}");
  ASSERT_EQ(post_file("/api/settings", R"({"cfg":{"limits":{"orbit_distance":[0,400]}}})", dir + "/saved.json")
                .exit_code,
            0);
  // The range was saved as 0 to 400 and covers the 300 m. The server is not restarted in between,
  // so planning reads the settings as they are now.
  ASSERT_EQ(post_file("/api/plan", ring, answer_file).exit_code, 0);
  const auto answer = parse_json(read_file(answer_file));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("error"), nullptr) << read_file(answer_file).substr(0, 300);
}

// A slider range of the settings that is no number refuses every plan,
// naming it, rather than being passed over.
TEST_F(PlanRoutes, ASliderRangeOfTheSettingsThatIsNoNumberIsSaid) {
  // The upper end is the text "Infinity", which the settings route stores without complaint; the
  // refusal comes when a plan is asked for.
  ASSERT_EQ(post_file("/api/settings", R"({"cfg":{"limits":{"orbit_distance":[0,"Infinity"]}}})", dir + "/saved.json")
                .exit_code,
            0);
  const std::string answer_file = dir + "/ring.json";
  ASSERT_EQ(post_file("/api/plan", request("orbit.json", {}), answer_file).exit_code, 0);
  EXPECT_EQ(read_file(answer_file),
            "{\"error\":\"The slider range of orbit_distance in App settings is not a number - set it again in App "
            "settings \u2192 Slider ranges.\"}");
}

// A detail zone's altitude factor from a file, through the plan route, the
// export route and the command line's export: the KMZ, read with Python's
// zipfile, holds no waypoint at or below the launch point, and each zone
// flies at the area's 80 m times the factor held to the editor's 0.3 - 1.5
// (0 is the editor's empty field, the area's height; 120 m is the limit).
TEST_F(PlanRoutes, AZonesAltitudeFactorNeverPutsAWaypointAtOrBelowHome) {
  struct Case {
    const char* factor;
    double height;
  };
  // With the area at 80 m: -1 and 0.01 are raised to 0.3 and give 24 m, 1.5 gives 120 m, and 100
  // is lowered to 1.5 and gives 120 m as well. 0 stands apart and means the area's own 80 m.
  const Case cases[] = {{"-1", 24}, {"0", 80}, {"0.01", 24}, {"0.3", 24}, {"1.5", 120}, {"100", 120}};
  for (const Case& c : cases) {
    // The zones travel as a JSON text inside the params and not as a nested list, which is why
    // they are wrapped with json_string below. zones_only leaves the area itself out, so that one
    // expected height holds for all waypoints.
    const std::string zones = std::string(R"([{"name":"A","polygon":[[47.4,8.55],[47.4,8.5535],[47.4018,8.5535],)"
                                          R"([47.4018,8.55]],"alt_mult":)") + c.factor + "}]";
    const std::string body =
        request("grid.json", {{"name", json_string("Zone")}},
                {{"zones", json_string(zones)}, {"zones_only", JsonValue::boolean(true)}});
    const std::string answer_file = dir + "/answer.json";
    ASSERT_EQ(post_file("/api/plan", body, answer_file).exit_code, 0);
    const auto answer = parse_json(read_file(answer_file));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->find("error"), nullptr) << c.factor << read_file(answer_file).substr(0, 300);

    const std::string zip = dir + "/export.zip";
    ASSERT_EQ(post_file("/api/export", body, zip).exit_code, 0);
    const std::string request_file = dir + "/request.json";
    write_file(request_file, body);
    // The same body goes through the command line's export, so both ways to a file are held to the
    // same heights. It has to succeed without printing anything to standard output.
    const auto exported = run_command({program_path(), "export", request_file, dir + "/cli.zip"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    ASSERT_EQ(exported.out, "") << c.factor;
    for (const std::string& file : {zip, dir + "/cli.zip"}) {
      const auto oracle = run_oracle("kmz_heights.py", {file});
      ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
      const auto report = parse_json(oracle.out);
      ASSERT_TRUE(report) << oracle.out;
      std::size_t heights = 0;
      for (const JsonValue& kmz : report->find("heights")->items)
        for (const JsonValue& height : kmz.items) {
          ++heights;
          EXPECT_GT(height.number, 0.0) << c.factor << " " << file;
          EXPECT_NEAR(height.number, c.height, 0.05) << c.factor << " " << file;
        }
      // The comparisons sit in loops over what the script found. Without this count, an archive
      // with no waypoints would pass.
      EXPECT_GT(heights, 0u) << c.factor << " " << file;
    }
  }
}

TEST_F(PlanRoutes, TerrainPreviewDecidesTerrainFollowing) {
  const JsonEntries follow = {{"terrain_follow", JsonValue::boolean(true)}};
  const std::string off_file = dir + "/off.json";
  // The reference is a plan with terrain following asked for but without the preview key. The
  // cases differ from it in that one key.
  ASSERT_EQ(post_file("/api/plan", request("grid.json", {}, follow), off_file).exit_code, 0);
  const std::string off = read_file(off_file);
  ASSERT_EQ(off.find("\"error\""), std::string::npos) << off.substr(0, 200);
  const std::pair<JsonValue, bool> cases[] = {
      {JsonValue::num(0), false},       {JsonValue::null(), false},
      {json_string("false"), true},     {JsonValue::boolean(true), true},
  };
  for (const auto& [value, on] : cases) {
    const std::string out = dir + "/case.json";
    ASSERT_EQ(post_file("/api/plan", request("grid.json", {{"terrain_preview", clone_json_value(value)}}, follow), out)
                  .exit_code,
              0);
    // The answers are compared as bytes, which relies on planning the same request twice giving
    // the same text. The text "false" counts as on, as in the direct test of the flag.
    if (on) EXPECT_NE(read_file(out), off) << to_json_compact(value);
    else EXPECT_EQ(read_file(out), off) << to_json_compact(value);
  }
}

TEST_F(PlanRoutes, TwoExportsAndAPlanInParallelAllComplete) {
  std::vector<std::string> outputs = {dir + "/a.zip", dir + "/b.zip", dir + "/plan.json"};
  std::vector<std::string> bodies = {request("grid.json", {{"name", json_string("a")}}),
                                     request("facade.json", {{"name", json_string("b")}}),
                                     request("grid.json", {})};
  // Each thread writes only its own element and the vectors keep their size while the threads run,
  // so no lock is needed. The start value -1 marks a client that never finished.
  std::vector<int> codes(3, -1);
  std::vector<std::thread> clients;
  for (int k = 0; k < 3; ++k)
    clients.emplace_back([&, k] { codes[k] = post_file(k < 2 ? "/api/export" : "/api/plan", bodies[k], outputs[k]).exit_code; });
  // The results are read only after the join, which also keeps the vectors alive for as long as
  // the threads refer to them.
  for (auto& c : clients) c.join();
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
  for (int k = 0; k < 2; ++k) EXPECT_EQ(run_command({"unzip", "-tq", outputs[k]}).exit_code, 0) << outputs[k];
  const auto plan = parse_json(read_file(outputs[2]));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->find("type")->text, "grid");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Two servers of two home folders writing at once into one store folder

struct Write {
  std::string target;  // the file the reply says was written
  std::string stored;  // its content, as the server writes it
  // Taken just before the request is sent and just after its answer is in, so the actual write
  // lies between the two.
  std::chrono::steady_clock::time_point start, end;
};

// The content at rest must be a write that nothing overtook: no other write
// of that file started after it was answered.
bool is_last_write(const std::vector<Write>& writes, const std::string& target, const std::string& content) {
  // Two writes that overlap may have landed in either order, so only one that started after this
  // one was answered counts as later. If this write ended at second 5, another begun at 6
  // overtakes it and one begun at 4 does not. Several writes can have the same content, so a
  // single one that was not overtaken is enough.
  for (const auto& w : writes) {
    if (w.target != target || w.stored != content) continue;
    const bool overtaken = std::any_of(writes.begin(), writes.end(), [&](const Write& other) {
      return other.target == target && other.start > w.end;
    });
    if (!overtaken) return true;
  }
  return false;
}

// One home folder is served by one server; two users' servers may still
// share a store folder (a shared drive), and each serves its own many pages.
TEST(SharedStore, TwoServersWritingAtOnceNeverShowHalfFiles) {
  const std::string home = temp_dir();
  ServerProcess first({"--port", "0", "--no-browser"}, {}, home);
  ServerProcess second({"--port", "0", "--no-browser"});
  ASSERT_TRUE(first.started().running && second.started().running) << second.started().err;
  const fs::path apps[] = {first.app_folder(), second.app_folder()};
  // Both servers switch between these two folders, so files in each are written by both processes.
  const std::string folders[] = {home + "/store-a", home + "/store-b"};
  for (const std::uint16_t port : {first.port(), second.port()})
    ASSERT_NE(post_request(port, "/api/store/dir", "{\"dir\":" + json_text(folders[0]) + "}").body.find("\"dir\""),
              std::string::npos);

  std::mutex lock;
  std::vector<Write> writes;
  std::atomic<bool> running{true};
  std::atomic<int> bad_reads{0}, reads{0}, failed_writes{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);

  const auto writer = [&](std::uint16_t port, int id) {
    const fs::path& app = apps[port == first.port() ? 0 : 1];
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
      // The padding varies from 0 to 19,999 letters, and the letter depends on the writer. For
      // writer 1 in round 1 it is (7919 + 104729) % 20000 = 12,648 letters "b". With such
      // different lengths, a file cut short or mixed from two writes would hardly read as JSON.
      const std::string pad(static_cast<std::size_t>((id * 7919 + n * 104729) % 20000), 'a' + id % 26);
      const std::string value = "{\"w\":" + std::to_string(id) + ",\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}";
      Write w;
      w.start = std::chrono::steady_clock::now();
      std::string reply;
      // The rounds take turns: the settings, the choice of folder, then an item. Rounds 2, 5, 8
      // and 11 write p2, p1, p0 and p3, so the items cover four names.
      switch (n % 3) {
        case 0:
          reply = post_request(port, "/api/settings", "{\"cfg\":" + value + "}").body;
          w.target = (app / "settings.json").string();
          w.stored = value;
          if (reply != R"({"ok":true})") ++failed_writes;
          break;
        case 1: {
          const std::string& folder = folders[(id + n) % 2];
          reply = post_request(port, "/api/store/dir", "{\"dir\":" + json_text(folder) + "}").body;
          w.target = (app / "store_dir.txt").string();
          w.stored = folder;
          if (reply.find("\"error\"") != std::string::npos) ++failed_writes;
          break;
        }
        default: {
          const std::string name = "p" + std::to_string(n % 4);
          reply = post_request(port, "/api/store/save", "{\"name\":\"" + name + "\",\"data\":" + value + "}").body;
          const auto parsed = parse_json(reply);
          // The folder has to come from the reply. Other threads of the same server change the
          // choice all the time, so the writer cannot know beforehand where its item will go.
          const JsonValue* dir = parsed ? parsed->find("dir") : nullptr;
          if (!dir) {
            ++failed_writes;
            // Continues the for loop and not the switch, so a save without a known target is
            // counted as failed and not recorded.
            continue;
          }
          w.target = dir->text + "/" + name + ".json";
          w.stored = value;
        }
      }
      w.end = std::chrono::steady_clock::now();
      // Held only while the record is added, after the end time was taken, so that waiting for
      // this lock does not lengthen the recorded write.
      std::lock_guard guard(lock);
      writes.push_back(std::move(w));
    }
  };
  // Readers look at the files themselves: each is whole whenever it is there.
  const auto reader = [&] {
    while (running.load()) {
      std::vector<fs::path> files;
      for (const auto& app : apps) files.insert(files.end(), {app / "settings.json", app / "store_dir.txt"});
      for (const auto& folder : folders)
        for (int k = 0; k < 4; ++k) files.push_back(fs::path(folder) / "Projects" / ("p" + std::to_string(k) + ".json"));
      for (const auto& file : files) {
        // Read straight from disk, past the servers and their locks, which is where a half-written
        // file could be seen.
        const auto bytes = read_whole_file(file);
        if (!bytes) {
          // Only files not written yet may be missing.
          if (bytes.error() != ENOENT) ++bad_reads;
          continue;
        }
        ++reads;
        // The record of the folder is a bare path and must equal one of the two choices exactly;
        // the other files must parse as complete JSON.
        const bool whole = file.filename() == "store_dir.txt" ? (*bytes == folders[0] || *bytes == folders[1])
                                                                : parse_json(*bytes).has_value();
        if (!whole) ++bad_reads;
      }
    }
  };
  std::vector<std::thread> threads;
  // Sixteen writers for each server, with ids from 0 to 31, and then two readers. The joins below
  // rely on the writers coming first in the vector.
  for (int id = 0; id < 32; ++id) threads.emplace_back(writer, id < 16 ? first.port() : second.port(), id);
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader);
  for (int id = 0; id < 32; ++id) threads[static_cast<std::size_t>(id)].join();
  // The readers run until this flag drops, so it must change after the writers are joined and
  // before the readers are; joining the readers first would wait for ever.
  running = false;
  for (std::size_t r = 32; r < threads.size(); ++r) threads[r].join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  // Shows that the readers really met files while the writers were at work, since no bad reads
  // among hardly any reads would prove little.
  EXPECT_GT(reads.load(), 1000);
  std::set<std::string> targets;
  for (const auto& w : writes) targets.insert(w.target);
  // Twelve files are possible: four items in each of the two folders, and the settings and the
  // folder record of each server. Which item goes to which folder depends on timing, so only eight
  // are required.
  EXPECT_GE(targets.size(), 8u);
  for (const auto& target : targets) {
    const auto content = read_whole_file(target);
    ASSERT_TRUE(content) << target;
    // At rest each file must hold exactly one of the recorded contents, and that write must not be
    // older than another one that began after it was answered.
    EXPECT_TRUE(is_last_write(writes, target, *content)) << target << " holds " << content->substr(0, 40);
  }
  // No temporary file is left anywhere.
  for (const std::string& folder : {home, second.home()})
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
