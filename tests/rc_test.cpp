// The device layer against the scripted fake adb and the real MTP script on
// fixture folders.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rc.h"
#include "support/fake_device.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using qvtest::FakeDevice;

// A missing value and one of another kind both give "(none)", so a test fails with a readable text
// instead of following a null pointer.
std::string text_of(const JsonValue* value) { return value && value->is_text() ? value->text.str() : "(none)"; }
// Gives -1 for a missing value or one that is not a number; no test here expects -1 as a real
// value.
double number_of(const JsonValue* value) { return value && value->kind == JsonKind::Number ? value->number : -1; }

void make_executable(const std::string& path, const std::string& text) {
  qvtest::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// ---------------------------------------------------------------------------
// Runner

// The limits are what these tests time: a child that outlived its limit would
// take a minute, far beyond the bound a loaded machine needs.
TEST(RcRunner, TimeOutKillsTheWholeGroup) {
  const std::string dir = qvtest::temp_dir();
  const std::string pid_file = dir + "/pid";
  const auto start = std::chrono::steady_clock::now();
  // The shell starts one sleep in the background, writes down its process id, and then waits in a
  // second sleep. Killing only the shell would leave the background one running.
  auto run = run_with_timeout(ChildCommand{{"/bin/sh", "-c", "sleep 60 & echo $! > '" + pid_file + "'; sleep 60"}, {}},
                              1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "the device did not answer in time");
  // The bound lies between the limit of 1 s and the 60 s of the sleeps: wide enough for a slow
  // machine, yet too short for a run that waited for the child.
  EXPECT_LT(took, 20s);
  const pid_t grandchild = std::stoi(qvtest::read_file(pid_file));
  EXPECT_TRUE(qvtest::wait_for_exit(grandchild));
}

TEST(RcRunner, ChildKeepingThePipeOpenDoesNotHangPastTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  // The shell ends at once with 0, but the background sleep has inherited its output pipe, so the
  // end of the output does not come for 60 s. This counts as a time-out, although the exit code
  // was good and some output had arrived.
  auto run = run_with_timeout(ChildCommand{{"/bin/sh", "-c", "sleep 60 & echo started; exit 0"}, {}}, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "the device did not answer in time");
}

TEST(RcRunner, ResultsAndStartFailures) {
  auto ok = run_with_timeout(ChildCommand{{"/bin/sh", "-c", "echo out; echo err >&2; exit 0"}, {}}, 5u);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out\n");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_TRUE(ok->success);
  // A non-zero exit code is still a result, with success false. An error is what a time-out gives,
  // or a program that cannot be started, as in the last case here.
  auto failed = run_with_timeout(ChildCommand{{"/bin/sh", "-c", "exit 3"}, {}}, 5u);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  // The child's own environment carries the variables; ours stays as it was.
  auto env = run_with_timeout(ChildCommand{{"/bin/sh", "-c", "printf %s \"$QV_MODE\""}, {"QV_MODE=list"}}, 5u);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "list");
  EXPECT_EQ(std::getenv("QV_MODE"), nullptr);
  auto missing = run_with_timeout(ChildCommand{{"/nonexistent/program"}, {}}, 5u);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not start the program: ")) << missing.error();
}

TEST(RcRunner, LinesAndLossyText) {
  // The literal is split because "\xFFb" would read the b as another hex digit. The byte FF cannot
  // occur in UTF-8 and becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(bytes_to_string_lossy(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  LineReader reader{"first  \r\nsecond\n"};
  EXPECT_EQ(next_trimmed_line(reader), "first");
  EXPECT_EQ(next_trimmed_line(reader), "second");
  // The newline after "second" ends that line and does not begin an empty one, so the reader is at
  // its end.
  EXPECT_EQ(next_trimmed_line(reader), std::nullopt);
  // Only blanks at the end of a line are cut: "  b " keeps its two leading ones. An empty line
  // inside the text stays, and a last line without a newline counts.
  EXPECT_EQ(trimmed_lines("a\n\n  b \nlast"), (std::vector<std::string>{"a", "", "  b", "last"}));
}

TEST(RcRunner, TemporaryFoldersArePrivateAndFresh) {
  auto a = make_temp_dir("push");
  auto b = make_temp_dir("push");
  ASSERT_TRUE(a && b);
  // The same label twice must not give the same folder, or two pushes could share their files.
  EXPECT_NE(*a, *b);
  struct stat info {};
  ASSERT_EQ(::stat(a->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(a->filename().string().starts_with("qv_push_"));
  remove_temp_dir(*a);
  remove_temp_dir(*b);
  EXPECT_FALSE(std::filesystem::exists(*a));
}

// ---------------------------------------------------------------------------
// Finding adb and running it

TEST(RcAdb, FindAdbLookupOrder) {
  const std::string dir = qvtest::temp_dir();
  const std::string app = dir + "/app", first = dir + "/first", second = dir + "/second", folder = dir + "/folder";
  for (const auto& d : {app + "/platform-tools", first, second, folder + "/adb"}) std::filesystem::create_directories(d);
  // Of all the entries made here this is the only one that counts as adb, so finding it proves
  // that the others were passed over.
  make_executable(second + "/adb", "#!/bin/sh\n");
  qvtest::write_file(first + "/adb", "not executable");
  // A folder named adb and a file without the execute bit do not count; an empty entry is skipped.
  EXPECT_EQ(find_adb_in(app, folder + "::" + first + ":" + second), std::filesystem::path(second + "/adb"));
  EXPECT_EQ(find_adb_in(app, std::nullopt), std::nullopt);
  EXPECT_EQ(find_adb_in(app, folder), std::nullopt);
  // Until now the app's platform-tools folder was empty and the search went on to the path. Once
  // adb is there, it wins over the one in the search path.
  make_executable(app + "/platform-tools/adb", "#!/bin/sh\n");
  EXPECT_EQ(find_adb_in(app, second), std::filesystem::path(app + "/platform-tools/adb"));
}

TEST(RcAdb, NotInstalledComesBeforeTheSerialCheck) {
  FakeDevice device;
  // A search path of nothing, so an adb the machine has installed is not found either.
  device.set_env("PATH", qvtest::temp_dir());
  // The last two serials break the serial rule, so they would give "Invalid device id." if that
  // check came first.
  for (const char* serial : {"R5CT1234567", "-bad", "a b"}) {
    auto out = run_adb({"devices"}, std::string(serial), 5);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "ADB is not installed - press 'Install ADB tools'.");
  }
}

TEST(RcAdb, SerialRule) {
  FakeDevice device;
  for (const char* good : {"R5CT1234567", "emulator-5554", "192.168.1.20:5555", "a_b.c"}) {
    device.clear_log();
    (void)run_adb({"shell", "true"}, std::string(good), 10);
    ASSERT_EQ(device.call_count(), 1u) << good;
    // The serial is the second word of the call, after the option that introduces it, and arrives
    // unchanged.
    EXPECT_EQ(device.calls()[0][1], good);
  }
  device.clear_log();
  // Refused are an empty serial, a leading dash that adb would read as an option, blanks, slashes,
  // shell signs and letters outside ASCII.
  for (const char* bad : {"", "-s", "a b", "a/b", "a;reboot", "x$(id)", "\xC3\xA9"}) {
    auto out = run_adb({"shell", "true"}, std::string(bad), 10);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Invalid device id.") << bad;
  }
  // The check comes before the start of adb, so not one of the refused serials has reached it.
  EXPECT_EQ(device.call_count(), 0u);
}

TEST(RcAdb, FailureTexts) {
  FakeDevice device;
  struct Case {
    const char* switches;
    const char* serial;
    const char* error;
  };
  // The error text is what adb wrote, whether on standard error or standard output, and the fixed
  // "adb failed" when it wrote nothing. Output beyond 64 MB is an error of its own.
  const Case cases[] = {
      {"", "NOPE", "adb: device 'NOPE' not found"},
      {"offline", qvtest::kSerial, "adb: device offline"},
      {"stdout-fail", qvtest::kSerial, "error: device still authorizing"},
      {"silent-fail", qvtest::kSerial, "adb failed"},
      {"flood", qvtest::kSerial, "The device sent more than 64 MB of output - check the cable and try again."},
  };
  for (const auto& c : cases) {
    device.set_switches(c.switches);
    auto out = run_adb({"shell", "true"}, std::string(c.serial), 10);
    ASSERT_FALSE(out) << c.switches;
    EXPECT_EQ(out.error(), c.error) << c.switches;
  }
  device.set_switches("");
  // Exit code 0 with a complaint on standard error still succeeds with standard output.
  auto ok = run_adb({"shell", "echo fine; echo warn >&2"}, std::string(qvtest::kSerial), 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine\n");
}

TEST(RcAdb, HangsEndAtTheLimit) {
  FakeDevice device;
  for (const char* switches : {"hang=shell", "hold-pipe"}) {
    device.set_switches(switches);
    const auto start = std::chrono::steady_clock::now();
    // The last argument is the limit in seconds.
    auto out = run_adb({"shell", "true"}, std::string(qvtest::kSerial), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << switches;  // the fake hangs 30 s and more
    ASSERT_FALSE(out) << switches;
    EXPECT_EQ(out.error(), "the device did not answer in time");
  }
}

// ---------------------------------------------------------------------------
// Devices and the package

TEST(RcDevices, ParsesDeviceLists) {
  EXPECT_TRUE(parse_adb_devices("List of devices attached\n\n").items.empty());
  // Fields may be split by a tab or by blanks, and lines may end in CR LF. Underscores in the
  // model become blanks, a missing model becomes an empty text, and "lonely" is dropped because it
  // has no state.
  const JsonValue devices = parse_adb_devices(
      "List of devices attached\r\n"
      "R5CT1234567\tdevice usb:1-1 product:rm330 model:DJI_RC_Pro device:rm330\r\n"
      "emulator-5554  unauthorized usb:2-1 transport_id:2\r\n"
      "lonely\r\n\r\n");
  ASSERT_EQ(devices.items.size(), 2u);
  EXPECT_EQ(to_json_compact(devices.items[0]), R"({"serial":"R5CT1234567","state":"device","model":"DJI RC Pro"})");
  EXPECT_EQ(to_json_compact(devices.items[1]), R"({"serial":"emulator-5554","state":"unauthorized","model":""})");

  FakeDevice device;
  auto listed = adb_list_devices();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(text_of(listed->items[1].find("state")), "unauthorized");
}

TEST(RcDevices, PackageChoice) {
  struct Case {
    const char* output;
    const char* package;
  };
  // dji.go.v5 wins even when printed second, then another dji.go package, then other DJI packages;
  // with no usable name the answer is dji.go.v5. A line with a bad character is dropped whole and
  // not cut: otherwise "dji.go.v5 x" would win in the last case, where dji.pilot_2.app is
  // expected. "dji" has no dot and "9dji.a" starts with a digit, so neither counts.
  const Case cases[] = {
      {"package:dji.go.v6\npackage:dji.go.v5\n", "dji.go.v5"},
      {"package:dji.go.v6\r\n", "dji.go.v6"},
      {"package:com.dji.industry\npackage:dji.go.v4\n", "dji.go.v4"},
      {"package:com.dji.industry\n", "com.dji.industry"},
      {"", "dji.go.v5"},
      {"package:dji.go.v5;reboot\npackage:dji.$(touch x).y\npackage:dji\npackage:9dji.a\n", "dji.go.v5"},
      {"package:dji.go.v5 x\npackage:dji.pilot_2.app\n", "dji.pilot_2.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_fly_package(c.output), c.package) << c.output;
}

TEST(RcDevices, PackageIsCachedButFailuresAreNot) {
  FakeDevice device;
  // The failure has to come first: once a package is cached, the device is not asked again and the
  // offline state would not show.
  device.set_switches("offline");
  auto failed = detect_fly_package(qvtest::kSerial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "adb: device offline");
  device.set_switches("");
  device.clear_log();
  auto first = detect_fly_package(qvtest::kSerial);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "dji.go.v5");
  EXPECT_EQ(device.call_count(), 1u);
  // The device now reports another package, but the answer stays the cached one and the call count
  // stays at 1.
  device.set_packages("package:dji.go.v6\n");
  auto second = detect_fly_package(qvtest::kSerial);
  EXPECT_EQ(second, first);
  EXPECT_EQ(device.call_count(), 1u);
}

TEST(RcDevices, HostilePackageNeverReachesTheDevice) {
  FakeDevice device;
  // Both names hold shell text that would create a file called PWNED if a shell ever ran it.
  device.set_packages("package:dji.evil;touch PWNED\npackage:dji.x$(touch PWNED)\n");
  ASSERT_TRUE(stop_fly_app(qvtest::kSerial, false));
  const auto calls = device.calls();
  // One call looks for the package and one stops the app. Both hostile names are dropped, so the
  // stop goes to the default dji.go.v5.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(qvtest::call_words(calls[1]), (std::vector<std::string>{"shell", "am", "force-stop", "dji.go.v5"}));
  EXPECT_FALSE(std::filesystem::exists(device.state() + "/PWNED"));
}

// ---------------------------------------------------------------------------
// Slot listing over adb

TEST(RcSlots, AdbListingOrderPreviewsAndTraps) {
  FakeDevice device;
  auto listing = list_rc_slots("adb", std::string(qvtest::kSerial));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->device, "DJI RC Pro");
  ASSERT_EQ(listing->slots.size(), 4u);
  const std::string order[] = {qvtest::kSlotA, qvtest::kSlotB, qvtest::kSlotC, qvtest::kSlotNotZip};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(listing->slots[i].uuid, order[i]);

  const RcSlot& a = listing->slots[0];
  EXPECT_EQ(a.path, qvtest::slot_device_path(qvtest::kSlotA));  // the v5 copy, printed first
  EXPECT_EQ(a.mtime, 1700000300);
  // The expected size is taken from the fake's own file, so the test does not depend on how well
  // the archive was compressed.
  EXPECT_EQ(a.size, static_cast<std::int64_t>(std::filesystem::file_size(device.device_file(a.path))));
  EXPECT_EQ(number_of(a.info.find("waypoints")), 12);
  EXPECT_DOUBLE_EQ(number_of(a.info.find("lon")), 8.54321);
  EXPECT_DOUBLE_EQ(number_of(a.info.find("lat")), 47.37654);
  const JsonValue& b = listing->slots[1].info;  // a .kml entry with altitudes
  EXPECT_EQ(number_of(b.find("waypoints")), 5);
  EXPECT_DOUBLE_EQ(number_of(b.find("lon")), 8.5);
  EXPECT_DOUBLE_EQ(number_of(b.find("lat")), 47.3);
  // This slot's file is not a ZIP, so it gets no preview. It stays in the list with the four basic
  // fields only, and joining the keys checks their order as well.
  const JsonValue& not_zip = listing->slots[3].info;
  ASSERT_EQ(not_zip.entries.size(), 4u);
  EXPECT_EQ(not_zip.entries[0].first + not_zip.entries[1].first + not_zip.entries[2].first + not_zip.entries[3].first,
            "uuidmtimesizepath");

  // devices, package, search, then one read per slot; no trap name in any command.
  const auto calls = device.calls();
  ASSERT_EQ(calls.size(), 3u + 4u);
  for (const auto& call : calls)
    for (const auto& word : call)
      for (const char* trap : {"with blank", "UPPER", "PWNED", "cache/x"}) EXPECT_EQ(word.find(trap), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(device.state() + "/PWNED"));
}

TEST(RcSlots, AdbListingErrors) {
  FakeDevice device;
  auto none = list_rc_slots("adb", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No device selected.");
  // A missing serial is noticed before adb is started at all.
  EXPECT_EQ(device.call_count(), 0u);
  device.set_switches("offline");
  auto offline = list_rc_slots("adb", std::string(qvtest::kSerial));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "adb: device offline");
}

TEST(RcSlots, PreviewOfWaylines) {
  const std::string dir = qvtest::temp_dir();
  // Builds a mission of 12 waypoints with negative coordinates, to see that the signs survive.
  const auto built = qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "kmz",
                                          "12", "-0.5", "-33.25", dir + "/m.kmz"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  JsonValue info = JsonValue::object();
  // The preview adds its fields to an object the caller already has; here that object is empty, so
  // the text shows just the added ones.
  add_slot_preview(info, qvtest::read_file(dir + "/m.kmz"));
  EXPECT_EQ(to_json_compact(info), R"({"waypoints":12,"lon":-0.5,"lat":-33.25})");
}

TEST(RcSlots, DevicePathRule) {
  const std::string good = qvtest::slot_device_path("abc-1");
  EXPECT_TRUE(is_safe_device_path(good));
  // A folder between waypoint and the slot's own folder is allowed, as long as the file carries
  // the name of the folder it lies in.
  EXPECT_TRUE(is_safe_device_path("/sdcard/Android/data/dji.go.v6/files/waypoint/sub/abc/abc.kmz"));
  // Each path breaks one part of the rule: blank, backslash, "..", ".", an empty part, a file name
  // unlike its folder, the case of the extension, a folder other than waypoint, an empty part in
  // the package name, no slot folder, no leading slash, and another root.
  for (const char* bad : {
           "/sdcard/Android/data/dji.go.v5/files/waypoint/a b/a b.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint/a\\b/a\\b.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint/../abc/abc.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint/./abc/abc.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint//abc/abc.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint/abc/other.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint/abc/abc.KMZ",
           "/sdcard/Android/data/dji.go.v5/files/cache/abc/abc.kmz",
           "/sdcard/Android/data/dji..v5/files/waypoint/abc/abc.kmz",
           "/sdcard/Android/data/dji.go.v5/files/waypoint/abc.kmz",
           "sdcard/Android/data/dji.go.v5/files/waypoint/abc/abc.kmz",
           "/data/Android/data/dji.go.v5/files/waypoint/abc/abc.kmz",
       })
    EXPECT_FALSE(is_safe_device_path(bad)) << bad;
}

// ---------------------------------------------------------------------------
// Writing a slot over adb and the flight app

TEST(RcWrite, StopIsOneCallRelaunchTwo) {
  FakeDevice device;
  // Looking up the package first puts it in the cache, so the counts below hold only the calls
  // that stop and start the app.
  ASSERT_TRUE(detect_fly_package(qvtest::kSerial));
  device.clear_log();
  ASSERT_TRUE(stop_fly_app(qvtest::kSerial, false));
  EXPECT_EQ(device.call_count(), 1u);
  device.clear_log();
  ASSERT_TRUE(stop_fly_app(qvtest::kSerial, true));
  const auto calls = device.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The launch is done by monkey, which sends a single event to the package's launcher entry.
  EXPECT_EQ(qvtest::call_words(calls[1]),
            (std::vector<std::string>{"shell", "monkey", "-p", "dji.go.v5", "-c", "android.intent.category.LAUNCHER", "1"}));
  device.set_switches("fail-monkey");
  auto failed = stop_fly_app(qvtest::kSerial, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "** No activities found to run, monkey aborted.");
}

TEST(RcWrite, AdbPushChecksTheSizeAndCleansUp) {
  FakeDevice device;
  RcSlot slot;
  slot.uuid = qvtest::kSlotC;
  slot.path = qvtest::slot_device_path(qvtest::kSlotC);
  const std::string kmz(3000, 'k');

  ASSERT_TRUE(push_kmz_to_slot("adb", std::string(qvtest::kSerial), slot, kmz));
  EXPECT_EQ(qvtest::read_file(device.device_file(slot.path)), kmz);
  const auto calls = device.calls();
  // A push takes three steps: copy, ask for the size, read the file back. The package is not
  // looked up, since slot.path already names the whole target.
  ASSERT_EQ(calls.size(), 3u);
  const auto push = qvtest::call_words(calls[0]);
  ASSERT_EQ(push.size(), 3u);
  EXPECT_EQ(push[0], "push");
  // The word before this one is the local temporary file, whose name changes from run to run, so
  // it is not compared.
  EXPECT_EQ(push[2], slot.path);
  // The device's shell splits its command again, so the path is put in double quotes and the whole
  // command goes as one word.
  EXPECT_EQ(qvtest::call_words(calls[1]),
            (std::vector<std::string>{"shell", "stat -c %s \"" + slot.path + "\""}));
  // Then the file is read back whole.
  EXPECT_EQ(qvtest::call_words(calls[2]), (std::vector<std::string>{"exec-out", "cat", slot.path}));
  EXPECT_EQ(device.temp_entries(), 0u);

  struct Case {
    const char* switches;
    std::string error;  // empty: success
  };
  // With "crlf" the push still has to succeed. Half of 3000 bytes is 1500, which the size check
  // catches; "push-garble" passes the size check, and only reading the file back finds it.
  const Case cases[] = {
      {"crlf", ""},
      {"lie-size", "size check failed (3001 vs 3000 bytes)"},
      {"push-keep=half", "size check failed (1500 vs 3000 bytes)"},
      {"push-garble", std::string(mismatch_after_push_error())},
      {"fail-push", "adb: error: failed to copy '"},
      {"offline", "adb: device offline"},
  };
  for (const auto& c : cases) {
    device.set_switches(c.switches);
    auto pushed = push_kmz_to_slot("adb", std::string(qvtest::kSerial), slot, kmz);
    if (c.error.empty()) {
      EXPECT_TRUE(pushed) << c.switches << ": " << pushed.error();
    } else {
      ASSERT_FALSE(pushed) << c.switches;
      // Only the start is compared, since the message for a failed copy goes on with the name of a
      // temporary file.
      EXPECT_TRUE(pushed.error().starts_with(c.error)) << pushed.error();
    }
    // The local copy must be gone after each outcome, not just after a success.
    EXPECT_EQ(device.temp_entries(), 0u) << c.switches;
  }
}

TEST(RcWrite, UnsafePathsAreNeverWritten) {
  FakeDevice device;
  for (const std::string& path : {std::string("/sdcard/Android/data/dji.go.v5/files/waypoint/a b/a b.kmz"),
                                  std::string("/sdcard/Android/data/dji.go.v5/files/waypoint/a\\b/a\\b.kmz"),
                                  std::string("/sdcard/Android/data/dji.go.v5/files/waypoint/../../x/x.kmz")}) {
    RcSlot slot;
    // The uuid is harmless, so the path alone has to cause the refusal.
    slot.uuid = "x";
    slot.path = path;
    auto pushed = push_kmz_to_slot("adb", std::string(qvtest::kSerial), slot, "data");
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), "unsafe device path");
  }
  // Neither adb nor a temporary folder was used, so the path is checked before any other work.
  EXPECT_EQ(device.call_count(), 0u);
  EXPECT_EQ(device.temp_entries(), 0u);
}

TEST(RcWrite, BackupFolderAndStamps) {
  FakeDevice device;
  EXPECT_EQ(rc_backup_dir("abc"), std::filesystem::path(device.app_folder()) / "rc_backups" / "abc");
  // Every field is padded with zeros, which makes the stamps sort by time as plain text.
  EXPECT_EQ(utc_stamp_for(civil_to_unix_seconds(2025, 3, 7, 4, 5, 6)), "20250307-040506");
  // 8 digits of date, a dash and 6 digits of time make 15 characters.
  EXPECT_EQ(utc_stamp_text().size(), 15u);
}

TEST(RcWrite, DateFormulaAndStampAgreeWithTheCLibrary) {
  for (std::int64_t day = 3652; day <= 47846; ++day) {  // 1980-01-01 to 2100-12-31
    // Moves the time of day along with the date, so that hours, minutes and seconds are covered
    // too: day 3652 gives 28920188 % 86400 = 62588, which is 17:23:08.
    const std::int64_t seconds = day * 86400 + (day * 7919) % 86400;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    // The longer of the two formats needs 19 characters and the closing zero, so 32 is enough.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    ASSERT_EQ(utc_stamp_for(seconds), text) << day;
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_EQ(mtp_date_to_unix(text), seconds) << text;
    ASSERT_EQ(static_cast<std::int64_t>(timegm(&tm)), seconds);
  }
  // This is one second before the first date of the loop and already gives 0, as do an empty text
  // and a date without a time.
  EXPECT_EQ(mtp_date_to_unix("1979-12-31T23:59:59"), 0);
  EXPECT_EQ(mtp_date_to_unix(""), 0);
  EXPECT_EQ(mtp_date_to_unix("2024-01-02"), 0);
}

// ---------------------------------------------------------------------------
// MTP

class RcMtp : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures_ = device_.root() + "/mtp";
    const auto built = qvtest::run_command(
        {"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", fixtures_});
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with
    // half-built fixtures.
    ASSERT_EQ(built.exit_code, 0) << built.err;
    phone_ = fixtures_ + "/Phone One";
    rc_ = fixtures_ + "/DJI RC Pro";
    v6_ = rc_ + "/Internal shared storage/Android/data/dji.go.v6/files/waypoint";
  }
  // Takes device folders separated by colons; the script looks at them in place of real mounts.
  void roots(const std::string& value) { device_.set_env("QV_MTP_ROOTS", value); }

  FakeDevice device_;
  std::string fixtures_, phone_, rc_, v6_;
};

TEST_F(RcMtp, ScriptListsTheSecondDeviceNewestV6First) {
  // The phone comes first but has no waypoint folder, so the script has to go on to the second
  // device.
  roots(phone_ + ":" + rc_);
  auto lines = run_mtp_script("list", {});
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ((*lines)[0], "DEVICE|DJI RC Pro - dji.go.v6");
  // Notes on what was missing on the phone must not appear once a device with missions was found.
  for (const auto& line : *lines) EXPECT_FALSE(line.starts_with("DIAG|")) << line;

  auto listing = list_rc_slots("mtp", std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->device, "DJI RC Pro - dji.go.v6");
  ASSERT_EQ(listing->slots.size(), 2u);  // not "nokmz", not the stray file
  EXPECT_EQ(listing->slots[0].uuid, qvtest::kSlotA);
  // Over MTP the path of a slot is just its uuid; the script finds the folder itself.
  EXPECT_EQ(listing->slots[0].path, qvtest::kSlotA);
  EXPECT_EQ(listing->slots[0].mtime, 1700000300);  // printed in UTC, read as UTC
  const std::string kmz_a = v6_ + "/" + qvtest::kSlotA + "/" + qvtest::kSlotA + ".kmz";
  EXPECT_EQ(listing->slots[0].size, static_cast<std::int64_t>(std::filesystem::file_size(kmz_a)));
  EXPECT_EQ(listing->slots[1].uuid, qvtest::kSlotB);
  // Listing over MTP must work without starting adb.
  EXPECT_EQ(device_.call_count(), 0u);
}

TEST_F(RcMtp, NotFoundTexts) {
  roots(phone_ + ":" + fixtures_ + "/no such device");
  auto diagnosed = list_rc_slots("mtp", std::nullopt);
  ASSERT_FALSE(diagnosed);
  // One note for each storage or device that was looked at, in the order of the roots, joined by a
  // middle dot.
  EXPECT_EQ(diagnosed.error(),
            "File transfer (MTP) found the device but no DJI Fly waypoint folder: "
            "Phone One/Internal shared storage/Android/data: no dji.go.* folder (open DJI Fly once) \u00B7 "
            "Phone One/SD card: no Android folder \u00B7 "
            "no such device: cannot open (unlock the RC / choose File transfer).");
  roots("");
  // With no device to look at there are no notes to show, so the text tells the user how to make
  // one visible.
  auto nothing = list_rc_slots("mtp", std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(),
            "No RC / phone visible via file transfer (MTP). Unlock the RC and choose 'File transfer' in the USB "
            "prompt (looks in Internal shared storage/Android/data/dji.go.*/files/waypoint).");
}

TEST_F(RcMtp, PullCopiesOrSaysWhatIsMissing) {
  roots(rc_);
  const std::string dest = qvtest::temp_dir();
  auto pulled = run_mtp_script("pull", {{"uuid", qvtest::kSlotB}, {"dest", dest}});
  ASSERT_TRUE(pulled) << pulled.error();
  // The last line "OK" is the script's sign that the copy is complete.
  EXPECT_EQ(pulled->back(), "OK");
  const std::string name = std::string(qvtest::kSlotB) + ".kmz";
  EXPECT_EQ(qvtest::read_file(dest + "/" + name), qvtest::read_file(v6_ + "/" + qvtest::kSlotB + "/" + name));
  // Two cases are told apart: here the slot's folder exists but holds no mission, while below the
  // folder itself is missing.
  auto no_kmz = run_mtp_script("pull", {{"uuid", "nokmz"}, {"dest", dest}});
  ASSERT_FALSE(no_kmz);
  EXPECT_EQ(no_kmz.error(), "kmz not found");
  auto no_slot = run_mtp_script("pull", {{"uuid", "absent"}, {"dest", dest}});
  ASSERT_FALSE(no_slot);
  EXPECT_EQ(no_slot.error(), "mission slot not found");
}

TEST_F(RcMtp, PushIsDoneOnlyWhenTheBytesAreConfirmed) {
  roots(rc_);
  RcSlot slot;
  slot.uuid = slot.path = qvtest::kSlotA;
  const std::string folder = v6_ + "/" + qvtest::kSlotA;
  const std::string target = folder + "/" + qvtest::kSlotA + ".kmz";
  // Lists everything in the slot's folder, so that a temporary file left beside the mission shows
  // up as an extra name.
  const auto slot_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_TRUE(push_kmz_to_slot("mtp", std::nullopt, slot, "new mission bytes"));
  EXPECT_EQ(qvtest::read_file(target), "new mission bytes");
  EXPECT_EQ(slot_files(), std::vector<std::string>{std::string(qvtest::kSlotA) + ".kmz"});
  EXPECT_EQ(device_.temp_entries(), 0u);

  // A mount that cannot rename is written in place; a slot file there that
  // swallows what is written never reads back as the mission.
  device_.add_fake("cp", "cp");
  // One fake serves as both cp and mv, so it can refuse the rename as well as do the copying.
  device_.add_fake("cp", "mv");
  device_.set_env("FAKE_MTP_DEVICE", fixtures_);
  device_.set_env("FAKE_MTP_NO_RENAME", "1");
  // A link cannot be made over an existing file, so the mission is removed first. Whatever is
  // written to /dev/null is lost, and reading it gives nothing.
  std::filesystem::remove(target);
  std::filesystem::create_symlink("/dev/null", target);
  // It looks four times, with the usual pause before each look again (the
  // fake device's own pause is none), as sleep reads it.
  make_executable(device_.bin() + "/sleep", "#!/bin/sh\necho \"$*\" >> '" + device_.root() + "/pauses'\n");
  // The call returns the pause that was set before; it goes back below, so that later pushes are
  // not slowed down.
  const auto none = set_mtp_confirm_pause(500ms);
  auto lost = push_kmz_to_slot("mtp", std::nullopt, slot, "newer mission bytes");
  set_mtp_confirm_pause(none);
  std::filesystem::remove(device_.bin() + "/sleep");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), mismatch_after_push_error());
  // Four looks have three pauses between them, and 500 ms reaches sleep as "0.500".
  EXPECT_EQ(qvtest::read_file(device_.root() + "/pauses"), "0.500\n0.500\n0.500\n");
  EXPECT_EQ(slot_files(), std::vector<std::string>{std::string(qvtest::kSlotA) + ".kmz"});
  std::filesystem::remove(target);
  // An ordinary file takes the place of the link. The mount still cannot rename, so this shows
  // that writing in place succeeds when the bytes do arrive.
  qvtest::write_file(target, "old mission");
  ASSERT_TRUE(push_kmz_to_slot("mtp", std::nullopt, slot, "newer mission bytes"));
  EXPECT_EQ(qvtest::read_file(target), "newer mission bytes");

  // The device went away between listing and writing.
  roots(phone_);
  auto gone = push_kmz_to_slot("mtp", std::nullopt, slot, "x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("File transfer (MTP) found the device")) << gone.error();
  EXPECT_EQ(device_.temp_entries(), 0u);
}

TEST_F(RcMtp, JmtpfsMountIsReleasedAfterAForcedTimeOut) {
  for (const char* tool : {"jmtpfs", "fusermount"}) device_.add_fake(tool, tool);
  const std::string log = device_.root() + "/mtp.log";
  const std::string storage = rc_ + "/Internal shared storage";
  device_.set_env("FAKE_MTP_LOG", log);
  device_.set_env("FAKE_MTP_STORAGE", storage);
  // The number of entries on the storage is taken before and after: clearing away a folder that
  // was still mounted would delete the device's own files.
  const auto files_before = std::distance(std::filesystem::recursive_directory_iterator(storage),
                                          std::filesystem::recursive_directory_iterator());

  // Mounted and walked, then unmounted and removed.
  auto listed = run_mtp_script("list", {});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->front(), "DEVICE|MTP device - dji.go.v6");

  device_.set_env("FAKE_JMTPFS_HANG", "1");
  // The time-out falls while the mount is in use, so the script must still get the chance to
  // release it before it ends.
  auto hung = run_mtp_script("list", {}, 1500ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "the device did not answer in time");

  std::vector<std::string> lines;
  for (const auto& line : trimmed_lines(qvtest::read_file(log))) lines.push_back(line);
  // Two runs with two lines each: the mounts are at 0 and 2, and each is followed by its unmount.
  ASSERT_EQ(lines.size(), 4u);
  for (int i : {0, 2}) {
    ASSERT_TRUE(lines[i].starts_with("jmtpfs ")) << lines[i];
    // The 7 skips "jmtpfs " and leaves the mount folder, which the unmount line must name again.
    const std::string folder = lines[i].substr(7);
    EXPECT_EQ(lines[i + 1], "fusermount -u -z " + folder);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(storage),
                          std::filesystem::recursive_directory_iterator()),
            files_before);
  EXPECT_EQ(device_.temp_entries(), 0u);
}

TEST(RcMtpLines, SlotLinesAndErrors) {
  // An id of 81 letters is refused.
  const std::string id81(81, 'a');
  // Four lines are dropped for their id: too long, with a blank, with a dot, and empty. A missing
  // date or size does not drop a slot but counts as 0.
  const auto listing = parse_mtp_listing({
      "DEVICE|Pad - dji.go.v5",
      "SLOT|" + id81 + "|2024-01-01T00:00:00|1",
      "SLOT|a b|2024-01-01T00:00:00|1",
      "SLOT|a.b|2024-01-01T00:00:00|1",
      "SLOT||2024-01-01T00:00:00|1",
      "SLOT|undated||2048",
      "SLOT|older|2023-06-01T12:00:00| 7 ",
      "SLOT|newer|2024-06-01T12:00:00|x",
      "SLOT|short",
      "unrelated",
  });
  EXPECT_EQ(listing.device, "Pad - dji.go.v5");
  ASSERT_EQ(listing.slots.size(), 4u);
  // The slots come back with the newest first, whatever the order of the lines.
  EXPECT_EQ(listing.slots[0].uuid, "newer");
  // The size "x" is not a number and becomes 0, while the blanks around " 7 " are ignored.
  EXPECT_EQ(listing.slots[0].size, 0);
  EXPECT_EQ(listing.slots[1].uuid, "older");
  EXPECT_EQ(listing.slots[1].size, 7);
  EXPECT_EQ(listing.slots[2].uuid, "undated");  // equal dates keep their order
  EXPECT_EQ(listing.slots[3].uuid, "short");
  EXPECT_EQ(listing.slots[2].size, 2048);
  EXPECT_EQ(listing.slots[2].mtime, 0);
  EXPECT_EQ(to_json_compact(listing.slots[2].info), R"({"uuid":"undated","mtime":0,"size":2048,"path":"undated"})");

  // An ERROR line means failure even though the script itself ended well; with nothing after the
  // bar, the fixed text is used.
  auto blank_error = read_mtp_output(ChildOutput{"DEVICE|x\nERROR|\n", "", true});
  ASSERT_FALSE(blank_error);
  EXPECT_EQ(blank_error.error(), "MTP transfer failed");
  auto first_error = read_mtp_output(ChildOutput{"ERROR|one\nERROR|two\n", "", true});
  EXPECT_EQ(first_error.error(), "one");
  std::string long_err(600, 'x');
  // The message is 1000 characters long and only its last 400 are kept, which is exactly the part
  // made of y.
  long_err += std::string(400, 'y');
  auto tail = read_mtp_output(ChildOutput{"", long_err, false});
  EXPECT_EQ(tail.error(), std::string(400, 'y'));
  // The script reported "OK" but ended badly, and that counts as a failure. Its error output is
  // only blanks, so the fixed text is used.
  auto silent = read_mtp_output(ChildOutput{"OK\n", " \n", false});
  EXPECT_EQ(silent.error(), "MTP transfer failed");
}

}  // namespace
