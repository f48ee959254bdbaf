// Upload with verified backups, restore, the remote-controller routes, the
// platform-tools install and the two locks, over the scripted fake device.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <numbers>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

#include "planner.h"
#include "rc.h"
#include "server.h"
#include "support/fake_device.h"
#include "support/fixtures.h"
#include "support/server_process.h"
#include "support/support.h"
#include "zip.h"

namespace {

using namespace std::chrono_literals;
using qvtest::FakeDevice;

// Parses a reply or request body. Text that is not JSON is recorded as a failure together with the
// text itself, and the caller goes on with a default JsonValue, so later checks in the same test
// may fail as a consequence.
JsonValue parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : JsonValue();
}

// The orbit request: 1 mission by default, 2 with 8 battery minutes, 3 with 5.
std::string orbit_request(int battery_minutes = 0, const std::string& extra = "") {
  // battery_minutes of 0 leaves the member out altogether, so the planner's own default applies;
  // orbit_request(8) adds `, "battery_minutes": 8` inside params.
  std::string params = R"("mission_type": "orbit", "obj_height": 25, "obj_diameter": 30, "orbit_rings": 2)";
  if (battery_minutes > 0) params += ", \"battery_minutes\": " + std::to_string(battery_minutes);
  // extra is pasted between the closing brace of params and that of the request, so it must bring
  // its own leading comma, as in `, "rc": {...}`. Nothing here checks that the result is valid
  // JSON.
  return R"({"poi": [47.3769, 8.5417], "takeoff": [47.3762, 8.5405], "params": {)" + params + "}" + extra + "}";
}

// Plans the orbit request with the given battery minutes. The error text is read only when the
// check fails, because gtest evaluates what is streamed after a check only then.
Plan plan_of(int battery_minutes) {
  auto plan = plan_from_request(parse(orbit_request(battery_minutes)), true);
  EXPECT_TRUE(plan) << plan.error();
  return std::move(plan).value();  // without it the test ends here
}

// (placemarks, droneEnumValue) of a mission KMZ, read by Python.
std::pair<std::size_t, std::string> kmz_facts(const std::string& bytes) {
  // The bytes go through a file because the script takes a path. It prints the count, a blank and
  // the enum value, so output such as "12 77" becomes {12, "77"}.
  const std::string file = qvtest::temp_dir() + "/m.kmz";
  qvtest::write_file(file, bytes);
  const auto run = qvtest::run_oracle("kmz_placemarks.py", {file});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto blank = run.out.find(' ');
  // Output without a blank, as from a script that failed, gives {0, ""}; the caller's comparison
  // then fails instead of std::stoul throwing on an empty text.
  if (blank == std::string::npos) return {0, ""};
  return {std::stoul(run.out.substr(0, blank)), std::string(trim_white_space(run.out.substr(blank + 1)))};
}

// Reduces the fake adb's call log to one word per call, in call order, so that a test can compare
// sequences or count a kind of call. Words of adb itself that are not translated below, such as
// "push", stay as they are.
std::vector<std::string> verbs(const FakeDevice& device) {
  std::vector<std::string> out;
  for (const auto& call : device.calls()) {
    const auto words = qvtest::call_words(call);
    std::string verb = words.empty() ? "" : words[0];
    if (verb == "shell" && words.size() > 1) {
      // Some shell commands arrive split into words ("am", "monkey") and others as one long word
      // that holds its arguments, hence the mix of == and starts_with. A shell command that fits
      // none of the cases counts as "search", so the listing's lookups end up there.
      const std::string& command = words[1];
      verb = command == "am" ? "stop" : command == "monkey" ? "relaunch"
             : command.starts_with("stat -c %s") ? "size" : command.starts_with("pm ") ? "package" : "search";
    } else if (verb == "exec-out") {
      verb = "read";
    }
    out.push_back(verb);
  }
  return out;
}

// Builds an upload over adb to the fake remote controller. Entry i of the assignment names the
// slot of mission i + 1; an entry without a value or with an empty text skips that mission. The
// other members keep their defaults, under which DJI Fly is restarted after the upload.
UploadRequest adb_upload(std::vector<std::optional<std::string>> assignment) {
  UploadRequest request;
  request.method = "adb";
  request.serial = qvtest::kSerial;
  request.assignment = std::move(assignment);
  return request;
}

// The message of the i-th result, or an empty text when the result has none. The reply must have a
// results list longer than i, since neither is checked here.
std::string msg_of(const JsonValue& reply, std::size_t i) {
  const JsonValue* msg = reply.find("results")->items[i].find("msg");
  return msg ? msg->text.str() : "";
}

// The mission files of a slot's backup folder (or of a folder below it), sorted.
std::vector<std::string> backups_of(const FakeDevice& device, const std::string& id, const std::string& below = "") {
  // The error code keeps a missing folder from throwing: the iterator is then at its end and the
  // list comes back empty. The .json side files and the "replaced" folder are left out by the
  // extension check.
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(device.app_folder() + "/rc_backups/" + id + below, error))
    if (e.path().extension() == ".kmz") names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to make comparisons with fixed lists
  // possible.
  std::ranges::sort(names);
  return names;
}

// The body of a restore request. The id is pasted in without escaping, so it has to be free of
// quotes and backslashes. The serial is sent for MTP as well.
std::string restore_body(const std::string& method, const std::string& id) {
  return R"({"method":")" + method + R"(","serial":")" + qvtest::kSerial + R"(","uuid":")" + id + "\"}";
}

// Whether every push in the log is followed by a relaunch of DJI Fly.
bool relaunched_after_each_push(const FakeDevice& device) {
  // Searching backwards finds the last push, and the range before it in reverse order is what came
  // after it in time. A relaunch there follows every earlier push too. For push, relaunch, push
  // that range is empty and the answer is false; a log without a push gives true if it has a
  // relaunch at all.
  const auto order = verbs(device);
  const auto last_push = std::ranges::find(order.rbegin(), order.rend(), "push");
  return std::find(order.rbegin(), last_push, "relaunch") != last_push;
}

// ---------------------------------------------------------------------------
// Upload

TEST(RcUpload, AssignmentsBackupsAndTheOrderOfDeviceWork) {
  FakeDevice device;
  const Plan plan = plan_of(5);
  // Later lines index results and missions, so a wrong count has to end the test here.
  ASSERT_EQ(plan.missions.size(), 3u);
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  // Read before the upload, because the push overwrites this file; the backup is compared with
  // these bytes below.
  const std::string old_bytes = qvtest::read_file(slot_file);

  // The three entries cover a real slot, an empty text and no value. The last two have to give the
  // same "skipped" message, and skipping them must not stop the first mission from being uploaded.
  auto reply = upload_missions_to_rc(plan, adb_upload({qvtest::kSlotA, std::string(), std::nullopt}));
  ASSERT_TRUE(reply) << reply.error();
  const auto& results = reply->find("results")->items;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(to_json_compact(results[1]), R"({"mission":2,"ok":false,"msg":"no slot assigned - skipped"})");
  EXPECT_EQ(to_json_compact(results[2]), R"({"mission":3,"ok":false,"msg":"no slot assigned - skipped"})");
  EXPECT_EQ(reply->find("restarted")->flag, true);
  EXPECT_EQ(reply->find("need_manual_restart")->flag, false);

  const std::string new_bytes = qvtest::read_file(slot_file);
  const auto backups = backups_of(device, qvtest::kSlotA);
  ASSERT_EQ(backups.size(), 1u);
  // No backup existed before, so the name is the plain time stamp, eight digits for the date and
  // six for the time, without a counter.
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(\d{8}-\d{6}\.kmz)"))) << backups[0];
  EXPECT_EQ(qvtest::read_file(device.app_folder() + "/rc_backups/" + qvtest::kSlotA + "/" + backups[0]), old_bytes);
  // The size in the message is a whole number of KB rounded down, so a file of 5000 bytes is
  // reported as 4 KB. The result also names the backup relative to the app folder.
  EXPECT_EQ(to_json_compact(results[0]),
            std::string(R"({"mission":1,"uuid":")") + qvtest::kSlotA + R"(","ok":true,"msg":"uploaded ()" +
                std::to_string(new_bytes.size() / 1024) + " KB), backup rc_backups/" + qvtest::kSlotA + "/" +
                backups[0] + R"("})");
  EXPECT_EQ(kmz_facts(new_bytes).first, plan.missions[0].waypoints.size());

  const auto order = verbs(device);
  // The order that protects the old mission: DJI Fly is stopped, the old file is read for the
  // backup, the new one is pushed, its size and then its bytes are checked, and the app is stopped
  // and started again. A read after the push would back up the new mission instead.
  const std::vector<std::string> tail = {"stop", "read", "push", "size", "read", "stop", "relaunch"};
  // Guards the iterator arithmetic below, which needs at least seven calls. Only the tail is
  // compared, because the calls of the slot listing come first.
  ASSERT_GE(order.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<long>(tail.size()), order.end()), tail);
}

TEST(RcUpload, RefusedIdsTouchNothing) {
  FakeDevice device;
  const Plan plan = plan_of(5);
  ASSERT_EQ(plan.missions.size(), 3u);
  // All ids but the last are refused for their form: too long, a dot, a space, letters outside
  // ASCII and a path that climbs out of the folder. "no-such-slot" is well formed and fails later,
  // when it is looked up among the listed slots.
  const std::vector<std::vector<std::optional<std::string>>> rounds = {
      {std::string(81, 'a'), "a.b", "a b"},
      {"\xC3\xA9t\xC3\xA9", "../x", "no-such-slot"},
  };
  for (const auto& assignment : rounds) {
    // Each round starts with an empty log so that the counts below belong to one upload.
    device.clear_log();
    auto reply = upload_missions_to_rc(plan, adb_upload(assignment));
    ASSERT_TRUE(reply);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(msg_of(*reply, i), *assignment[i] == "no-such-slot" ? "slot not found on RC" : "invalid slot")
          << *assignment[i];
    // The listing reads its four previews; nothing else is read or written.
    const auto order = verbs(device);
    // The four reads appear in the first round too, where no id is well formed, so one listing
    // runs per upload whatever the ids are.
    EXPECT_EQ(std::ranges::count(order, "read"), 4);
    EXPECT_EQ(std::ranges::count(order, "push"), 0);
  }
  // Not even the parent folder of the backups is created for an upload in which no mission gets as
  // far as a slot.
  EXPECT_FALSE(std::filesystem::exists(device.app_folder() + "/rc_backups"));
  // A plan of two missions with one entry: the second is skipped.
  auto two = upload_missions_to_rc(plan_of(8), adb_upload({std::string("no-such-slot")}));
  ASSERT_EQ(two->find("results")->items.size(), 2u);
  EXPECT_EQ(msg_of(*two, 1), "no slot assigned - skipped");
  // Without a serial the whole request is refused with one error, not with a result per mission.
  auto no_serial = upload_missions_to_rc(plan, UploadRequest{"adb", std::nullopt, {}, true, true, {}});
  EXPECT_EQ(no_serial.error(), "No device selected.");
}

TEST(RcUpload, TwoMissionsIntoOneSlotWithinOneSecond) {
  FakeDevice device;
  const Plan plan = plan_of(8);
  ASSERT_EQ(plan.missions.size(), 2u);
  // Plain names of the next twenty minutes are taken, so the counter has to
  // step in however long a loaded machine takes to get to the upload.
  const std::string folder = device.app_folder() + "/rc_backups/" + qvtest::kSlotA;
  std::filesystem::create_directories(folder);
  // Seconds since the epoch, the unit in which utc_stamp_for is called below.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Occupies 1200 names, one per second from now on. They hold the text "taken", which is not a
  // KMZ, so overwriting one would also show in the count of the files with a counter.
  for (int s = 0; s < 1200; ++s) qvtest::write_file(folder + "/" + utc_stamp_for(now + s) + ".kmz", "taken");

  // The second mission goes into the slot that the first has just filled, so its backup has to
  // hold the first mission, not the device's original file.
  auto reply = upload_missions_to_rc(plan, adb_upload({qvtest::kSlotA, qvtest::kSlotA}));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->find("results")->items[1].find("ok")->flag) << msg_of(*reply, 1);
  // Both backups carry a counter (-1, or -1 and -2 when they share a second),
  // and neither replaced the other.
  std::vector<std::string> counted;
  // Demands a counter at the end of the name, which leaves out the 1200 plain names written above.
  for (const auto& name : backups_of(device, qvtest::kSlotA))
    if (std::regex_match(name, std::regex(R"(\d{8}-\d{6}-\d+\.kmz)"))) counted.push_back(name);
  ASSERT_EQ(counted.size(), 2u);
  // One backup holds the device's old file, the other the first mission; the slot ends with the second.
  const auto first = kmz_facts(qvtest::read_file(folder + "/" + counted[0]));
  const auto second = kmz_facts(qvtest::read_file(folder + "/" + counted[1]));
  // A multiset compares the two placemark counts without regard to which file holds which. 12 is
  // the count of slot A's original mission, the other is the first mission's waypoint count.
  std::multiset<std::size_t> held = {first.first, second.first};
  EXPECT_EQ(held, (std::multiset<std::size_t>{12, plan.missions[0].waypoints.size()}));
  EXPECT_EQ(kmz_facts(qvtest::read_file(device.device_file(qvtest::slot_device_path(qvtest::kSlotA)))).first,
            plan.missions[1].waypoints.size());
}

TEST(RcUpload, UnfaithfulReadsLeaveTheSlotAlone) {
  FakeDevice device;
  const Plan plan = plan_of(0);
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  const std::string old_bytes = qvtest::read_file(slot_file);
  // One switch cuts the data read from the device short, the other makes the read report an error.
  // Both hit the copy that is taken before the push, so the upload has to stop while the slot
  // still holds its mission.
  for (const char* switches : {"short-read", "cat-error"}) {
    device.set_switches(switches);
    device.clear_log();
    auto reply = upload_missions_to_rc(plan, adb_upload({qvtest::kSlotA}));
    ASSERT_TRUE(reply) << switches;
    EXPECT_EQ(msg_of(*reply, 0), "could not copy the mission from the RC") << switches;
    EXPECT_EQ(qvtest::read_file(slot_file), old_bytes);
    // An unchanged file alone would not prove this, since a push of the same bytes would look
    // alike; the log shows that no push was tried.
    for (const auto& verb : verbs(device)) EXPECT_NE(verb, "push") << switches;
  }
  // The attempts leave no folder for the slot either, so no later look at the backups finds one
  // for it.
  EXPECT_FALSE(std::filesystem::exists(device.app_folder() + "/rc_backups/" + qvtest::kSlotA));
}

// A slot file that is not a whole KMZ: refused while the slot has no backup;
// replaced without a backup of it when an earlier upload left it so.
TEST(RcUpload, IncompleteSlotFiles) {
  FakeDevice device;
  const Plan plan = plan_of(0);
  const std::string mtp_root = device.root() + "/mtp";
  ASSERT_EQ(qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", mtp_root}).exit_code, 0);
  // The MTP side works on an ordinary folder tree built by the script above; this variable names
  // the root in which the bridge looks for the device.
  device.set_env("QV_MTP_ROOTS", mtp_root + "/DJI RC Pro");
  const std::string mtp_waypoint = mtp_root + "/DJI RC Pro/Internal shared storage/Android/data/dji.go.v6/files/waypoint";
  // One slot per transfer method. file is where the slot's mission lies on the machine that runs
  // the test, so that it can be damaged and inspected directly.
  struct Case {
    const char* method;
    const char* slot;
    std::string file;
  };
  const Case cases[] = {
      {"adb", qvtest::kSlotA, device.device_file(qvtest::slot_device_path(qvtest::kSlotA))},
      {"mtp", qvtest::kSlotB, mtp_waypoint + "/" + qvtest::kSlotB + "/" + qvtest::kSlotB + ".kmz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string good = qvtest::read_file(c.file);
    // The head of a KMZ without its end, as a cut transfer leaves it.
    const std::string broken = good.substr(0, good.size() / 2);
    // Damages the slot's file behind the bridge's back, before any backup of the slot exists.
    qvtest::write_file(c.file, broken);
    UploadRequest request = adb_upload({std::string(c.slot)});
    request.method = c.method;

    auto refused = upload_missions_to_rc(plan, request);
    ASSERT_TRUE(refused);
    // The message gives the size of the damaged file in bytes, and the file is left as found:
    // replacing it now would lose the slot's content with nothing to go back to.
    EXPECT_EQ(msg_of(*refused, 0), "The mission file in this slot is not a complete KMZ (" +
                                       std::to_string(broken.size()) +
                                       " bytes) - open it once in DJI Fly, or pick another slot.");
    EXPECT_EQ(qvtest::read_file(c.file), broken);
    EXPECT_FALSE(std::filesystem::exists(device.app_folder() + "/rc_backups/" + c.slot));

    // The slot's earlier backup holds the mission from before the failed upload.
    const std::string folder = device.app_folder() + "/rc_backups/" + c.slot;
    std::filesystem::create_directories(folder);
    // This planted backup is the one thing that differs between the refused upload and the next,
    // accepted one. It has no side file, so nothing records where it came from, yet Restore takes
    // it because the slot is listed.
    qvtest::write_file(folder + "/20250101-000000.kmz", good);
    auto replaced = upload_missions_to_rc(plan, request);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->find("results")->items[0].find("ok")->flag);
    EXPECT_TRUE(std::regex_match(msg_of(*replaced, 0),
                                 std::regex(R"(uploaded \(\d+ KB\) - The slot held an incomplete mission file, so no )"
                                            R"(backup was made of it; Restore brings back the mission from before the )"
                                            R"(failed upload\.)")))
        << msg_of(*replaced, 0);
    EXPECT_EQ(kmz_facts(qvtest::read_file(c.file)).first, plan.missions[0].waypoints.size());
    // The broken file must not turn up here. With today's stamp it would be the newest backup, and
    // Restore would write it back in place of the good mission.
    EXPECT_EQ(backups_of(device, c.slot), std::vector<std::string>{"20250101-000000.kmz"});
    const JsonValue restored = parse(handle_rc_restore(restore_body(c.method, c.slot)).body);
    EXPECT_EQ(to_json_compact(restored), R"({"file":"20250101-000000.kmz"})");
    EXPECT_EQ(qvtest::read_file(c.file), good);
  }
}

// Two templates compete for the drone that is written into the mission: the one in the slot's
// present file and the one sent with the request. The two carry different drone numbers, 88 and
// 77, so the uploaded file shows which was used.
TEST(RcUpload, SlotTemplatePassesTheSameChecksAsARequestTemplate) {
  FakeDevice device;
  const Plan plan = plan_of(0);
  const std::string maker = qvtest::source_path("tests/fake_device/make_device.py");
  const std::string dir = qvtest::temp_dir();
  ASSERT_EQ(qvtest::run_command({"python3", maker, "template", "77", "http://www.dji.com/wpmz/1.0.6", dir + "/r.kmz"}).exit_code, 0);
  // Goes through base64 because that is the form in which the decoder takes a template.
  auto request_template = decode_mission_template(qvtest::to_base64(qvtest::read_file(dir + "/r.kmz")));
  ASSERT_TRUE(request_template);
  ASSERT_TRUE(request_template->drone_info);

  // Describes the slot's file (namespace and whether it is broken), whether the slot may serve as
  // template, and the drone number the uploaded mission must then carry.
  struct Case {
    const char* ns;
    bool broken;
    bool use_template;
    const char* expected_enum;
  };
  const Case cases[] = {
      {"http://www.dji.com/wpmz/1.0.6", false, true, "88"},   // the slot's own drone
      {"http://www.dji.com/wpmz/1.0.6", false, false, "77"},  // switched off
      {"http://evil.example/", true, true, "77"},             // nothing usable in the slot
  };
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotC));
  for (const auto& c : cases) {
    // Each round overwrites slot C's file, which the previous round had replaced with an uploaded
    // mission.
    std::vector<std::string> args = {"python3", maker, "template", "88", c.ns, slot_file};
    if (c.broken) args.push_back("broken");
    ASSERT_EQ(qvtest::run_command(args).exit_code, 0);
    UploadRequest request = adb_upload({qvtest::kSlotC});
    request.use_template = c.use_template;
    // The request's template is needed in every round, so each request gets a clone and the
    // original stays whole.
    request.request_template = clone_mission_template(*request_template);
    auto reply = upload_missions_to_rc(plan, request);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->find("results")->items[0].find("ok")->flag) << msg_of(*reply, 0);
    // In the third row an unusable slot file does not fail the upload; the request's template
    // takes over and the number is 77.
    EXPECT_EQ(kmz_facts(qvtest::read_file(slot_file)).second, c.expected_enum) << c.ns << c.use_template;
  }
}

// ---------------------------------------------------------------------------
// Restore

TEST(RcRestore, NewestBackupNames) {
  // The later stamp wins and names of another form are passed over.
  EXPECT_EQ(newest_backup_name({"20250301-120000.kmz", "20250302-080000.kmz", "notes.txt"}), "20250302-080000.kmz");
  // With equal stamps a counter means a later backup, because it is added only when the plain name
  // is already taken.
  EXPECT_EQ(newest_backup_name({"20250302-080000-1.kmz", "20250302-080000.kmz"}), "20250302-080000-1.kmz");
  // Counters are compared as numbers. As text, "-2" would come after "-10" and the older backup
  // would be chosen.
  EXPECT_EQ(newest_backup_name({"20250302-080000-2.kmz", "20250302-080000-10.kmz"}), "20250302-080000-10.kmz");
  // Each of the stray names fails the pattern in its own way: a further extension, no stamp, a
  // counter with a leading zero, an empty counter, a date of seven digits, an extension in
  // capitals, a temporary name. Most carry a stamp far in the future, so accepting one would show
  // at once.
  EXPECT_EQ(newest_backup_name({"20250301-120000.kmz", "29991231-235959.kmz.tmp", "zzz.kmz", "29991231-235959-01.kmz",
                                "29991231-235959-.kmz", "2999123-235959.kmz", "29991231-235959.KMZ", ".qv_write_abc"}),
            "20250301-120000.kmz");
  // No usable name gives no value, which lets the caller tell "no backup" from a file.
  EXPECT_EQ(newest_backup_name({"readme.txt"}), std::nullopt);
}

TEST(RcRestore, WritesBackTheNewestBackupAndKeepsWhatItReplacesApart) {
  FakeDevice device;
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotB));
  const std::string current = qvtest::read_file(slot_file);
  const std::string folder = device.app_folder() + "/rc_backups/" + qvtest::kSlotB;
  std::filesystem::create_directories(folder);
  // Short texts are enough, as Restore writes back the backup's bytes as they are. The blank after
  // \x04 also ends the hex escape; a letter such as "f" directly behind it would be read as a
  // further digit.
  qvtest::write_file(folder + "/20250301-100000.kmz", "PK\x03\x04 first of March");
  qvtest::write_file(folder + "/20250302-100000.kmz", "PK\x03\x04 second of March");
  // Ends in .kmz but has no stamp. Sorted by name it would come last, so choosing by plain text
  // order would pick it.
  qvtest::write_file(folder + "/zz-stray.kmz", "stray");
  const std::string body = restore_body("adb", qvtest::kSlotB);

  const JsonValue reply = parse(handle_rc_restore(body).body);
  EXPECT_EQ(to_json_compact(reply), R"({"file":"20250302-100000.kmz"})");
  EXPECT_EQ(qvtest::read_file(slot_file), "PK\x03\x04 second of March");
  // What the slot held is kept below the slot's folder, not among the upload backups.
  const auto kept = backups_of(device, qvtest::kSlotB, "/replaced");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(qvtest::read_file(folder + "/replaced/" + kept[0]), current);
  // The upload backups are the same as before the Restore. Had the replaced file joined them, its
  // present-day stamp would make it the newest, and the next Restore would undo this one.
  EXPECT_EQ(backups_of(device, qvtest::kSlotB),
            (std::vector<std::string>{"20250301-100000.kmz", "20250302-100000.kmz", "zz-stray.kmz"}));
  const auto order = verbs(device);
  // Restore follows the same sequence as an upload, including the read of the old file before the
  // push and the size and byte checks after it.
  const std::vector<std::string> tail = {"stop", "read", "push", "size", "read", "stop", "relaunch"};
  EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<long>(tail.size()), order.end()), tail);

  // A second Restore writes the same backup; the flight app that will not
  // start again is a warning once the slot is written.
  device.set_switches("fail-monkey");
  const JsonValue warned = parse(handle_rc_restore(body).body);
  EXPECT_EQ(to_json_compact(warned),
            R"({"file":"20250302-100000.kmz","warning":"DJI Fly could not be restarted: ** No activities found to run, monkey aborted. - start it by hand."})");
  EXPECT_EQ(qvtest::read_file(slot_file), "PK\x03\x04 second of March");
}

TEST(RcRestore, FailedWritesStillStartTheFlightApp) {
  FakeDevice device;
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotB));
  const std::string folder = device.app_folder() + "/rc_backups/" + qvtest::kSlotB;
  std::filesystem::create_directories(folder);
  qvtest::write_file(folder + "/20250301-100000.kmz", "PK\x03\x04 the backup");
  // switches makes one step of the device work fail, and pushed tells whether the write is reached
  // before that happens.
  struct Case {
    const char* switches;
    std::string error;  // how it begins
    bool pushed;
  };
  // The first three rows fail during or after the push, the last one already when DJI Fly is to be
  // stopped. In that last case nothing may be written, since the app could still be using the
  // slot.
  const Case cases[] = {
      {"fail-push", "adb: error: failed to copy '", true},
      {"push-garble", std::string(mismatch_after_push_error()), true},
      {"push-kill=3", "adb failed", true},
      {"fail-am", "Exception occurred while executing 'force-stop':", false},
  };
  for (const auto& c : cases) {
    device.set_switches(c.switches);
    device.clear_log();
    const JsonValue reply = parse(handle_rc_restore(restore_body("adb", qvtest::kSlotB)).body);
    ASSERT_TRUE(reply.find("error")) << c.switches;
    EXPECT_TRUE(reply.find("error")->text.starts_with(c.error)) << c.switches << ": " << reply.find("error")->text;
    // Exactly one push in the first three rows: a Restore over adb does not repeat a failed write
    // by itself.
    EXPECT_EQ(std::ranges::count(verbs(device), "push"), c.pushed ? 1 : 0) << c.switches;
    // Once the push was tried, DJI Fly has been stopped, so it has to be started again even though
    // the write failed. In the row without a push this is not asked.
    if (c.pushed) {
      EXPECT_TRUE(relaunched_after_each_push(device)) << c.switches;
    }
  }
  device.set_switches("");
  // With the faults switched off the same request succeeds, without a warning, over whatever the
  // failed writes left in the slot.
  EXPECT_EQ(handle_rc_restore(restore_body("adb", qvtest::kSlotB)).body, R"({"file":"20250301-100000.kmz"})");
  EXPECT_EQ(qvtest::read_file(slot_file), "PK\x03\x04 the backup");
}

// A backup goes back into the slot it came from, or nowhere.
TEST(RcRestore, FollowsTheBackupsOrigin) {
  FakeDevice device;
  // Slot A exists under two flight apps, dji.go.v5 and dji.go.v6, with the same id. The upload
  // goes to the v5 one and its backup records that path.
  const std::string v5_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  const std::string v6_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA, "dji.go.v6"));
  const std::string v6_old = qvtest::read_file(v6_file);
  auto reply = upload_missions_to_rc(plan_of(0), adb_upload({qvtest::kSlotA}));
  ASSERT_TRUE(reply && reply->find("results")->items[0].find("ok")->flag);

  // The slot's folder is gone; the other app's slot of that id is listed in its place.
  std::filesystem::remove_all(std::filesystem::path(v5_file).parent_path());
  device.clear_log();
  // A slot of this id is still listed, but it is the other app's. Restore compares it with the
  // recorded origin and refuses; matching by id alone would overwrite a mission that was never
  // backed up.
  EXPECT_EQ(handle_rc_restore(restore_body("adb", qvtest::kSlotA)).body, R"({"error":"slot not found on RC"})");
  EXPECT_EQ(qvtest::read_file(v6_file), v6_old);
  EXPECT_EQ(std::ranges::count(verbs(device), "push"), 0);
}

// Slot A under both flight apps: a push into the detected app's slot that
// leaves no file must not let the other app's slot of that id take its place.
TEST(RcUpload, SameIdUnderTwoFlightApps) {
  FakeDevice device;
  const std::string v5_path = qvtest::slot_device_path(qvtest::kSlotA);
  const std::string v5_file = device.device_file(v5_path);
  const std::string v6_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA, "dji.go.v6"));
  const std::string v5_old = qvtest::read_file(v5_file);
  const std::string v6_old = qvtest::read_file(v6_file);
  const Plan plan = plan_of(0);
  // Returns the ok flag and message of the single mission. A refused request counts as a failure
  // and gives {false, ""}, so that the checks that follow can still run.
  const auto upload = [&] {
    auto reply = upload_missions_to_rc(plan, adb_upload({qvtest::kSlotA}));
    EXPECT_TRUE(reply) << reply.error();
    return reply ? std::pair{reply->find("results")->items[0].find("ok")->flag, msg_of(*reply, 0)}
                 : std::pair{false, std::string()};
  };

  // This switch makes the push fail and leaves no file, so after the first upload the v5 slot is
  // gone from the listing while its backup exists.
  device.set_switches("push-vanish");
  EXPECT_FALSE(upload().first);
  EXPECT_FALSE(std::filesystem::exists(v5_file));
  // The listing now shows the other app's slot under that id.
  auto listing = list_rc_slots("adb", qvtest::kSerial);
  ASSERT_TRUE(listing);
  const auto shown = std::ranges::find_if(listing->slots, [](const RcSlot& s) { return s.uuid == qvtest::kSlotA; });
  ASSERT_NE(shown, listing->slots.end());
  EXPECT_EQ(shown->path, qvtest::slot_device_path(qvtest::kSlotA, "dji.go.v6"));

  EXPECT_FALSE(upload().first);  // the same bad cable
  // The retry may not be redirected to the slot now listed under the id; v6 keeps its own mission.
  EXPECT_EQ(qvtest::read_file(v6_file), v6_old);
  device.set_switches("");
  const auto [ok, msg] = upload();
  EXPECT_TRUE(ok) << msg;
  // With the old file missing there is nothing to copy, so the upload goes on without a backup and
  // says so. The backup made before the first failed push still holds the original mission.
  EXPECT_TRUE(std::regex_match(msg, std::regex(R"(uploaded \(\d+ KB\) - The slot's mission file was gone, so there was )"
                                               R"(nothing to back up; Restore brings back the mission from before the )"
                                               R"(failed upload\.)")))
      << msg;
  EXPECT_EQ(kmz_facts(qvtest::read_file(v5_file)).first, plan.missions[0].waypoints.size());
  EXPECT_EQ(qvtest::read_file(v6_file), v6_old);
  // Two rounds, because what the first Restore replaces must not become the backup that the second
  // one picks.
  for (int round = 1; round <= 2; ++round) {
    const JsonValue restored = parse(handle_rc_restore(restore_body("adb", qvtest::kSlotA)).body);
    EXPECT_TRUE(restored.find("file")) << to_json_compact(restored);
    EXPECT_EQ(qvtest::read_file(v5_file), v5_old) << "restore " << round;
  }
  EXPECT_EQ(qvtest::read_file(v6_file), v6_old);
  // Four attempts to write a mission or more have run by now, yet the one backup is the copy taken
  // before the first push.
  EXPECT_EQ(backups_of(device, qvtest::kSlotA).size(), 1u);
  // Every write went to the detected app's slot.
  for (const auto& call : device.calls()) {
    const auto words = qvtest::call_words(call);
    if (!words.empty() && words[0] == "push") {
      // The last word of a push is its target on the device. Checking all pushes in the log, those
      // of the failed uploads and of the restores included, proves that v6 was not even tried.
      EXPECT_EQ(words.back(), v5_path);
    }
  }
}

// Side files written before uploads were recorded keep working, and a record
// is added beside the origin without losing it.
TEST(RcBackups, UploadRecordsBesideOldSideFiles) {
  FakeDevice device;
  const std::string folder = device.app_folder() + "/rc_backups/" + qvtest::kSlotB;
  std::filesystem::create_directories(folder);
  const std::filesystem::path with_origin = folder + "/20250101-000000.kmz";
  const std::filesystem::path without = folder + "/20240101-000000.kmz";
  // The content does not matter here: the calls below work on the side file, which has the
  // backup's name with .json in place of .kmz.
  qvtest::write_file(with_origin.string(), "PK");
  qvtest::write_file(without.string(), "PK");
  const std::string path = qvtest::slot_device_path(qvtest::kSlotB);
  // A side file in the older form: method, package and path, but no list of uploads. The other
  // backup has no side file at all. Both have to read as "no records", not as an error.
  qvtest::write_file(folder + "/20250101-000000.json",
                     R"({"method":"adb","package":"dji.go.v5","path":")" + path + "\"}");
  EXPECT_TRUE(read_upload_records(with_origin).empty());
  EXPECT_TRUE(read_upload_records(without).empty());

  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_TRUE(add_upload_record(with_origin, a));
  ASSERT_TRUE(add_upload_record(with_origin, b));
  // Confirming marks the record that is already there and adds none, which is why two records are
  // expected below: a open, b confirmed.
  ASSERT_TRUE(confirm_upload_record(with_origin, b));
  ASSERT_TRUE(add_upload_record(without, a));
  const auto origin = read_backup_origin(with_origin);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->path, path);
  EXPECT_FALSE(read_backup_origin(without));  // a record names no origin
  const auto records = read_upload_records(with_origin);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(is_unconfirmed_upload(records, a));
  EXPECT_FALSE(is_unconfirmed_upload(records, b));
  // A digest without a record is not an unconfirmed upload. A file with such bytes came from
  // elsewhere and is not to be taken for a leftover of a failed transfer.
  EXPECT_FALSE(is_unconfirmed_upload(records, std::string(64, 'c')));
  // The newest record of a digest decides: the same bytes sent again and confirmed.
  ASSERT_TRUE(add_upload_record(with_origin, a));
  // The list now reads a open, b confirmed, a confirmed. The earlier open record of a remains, but
  // the last one of that digest decides.
  ASSERT_TRUE(confirm_upload_record(with_origin, a));
  EXPECT_FALSE(is_unconfirmed_upload(read_upload_records(with_origin), a));
  const JsonValue side = parse(qvtest::read_file(folder + "/20250101-000000.json"));
  EXPECT_EQ(side.find("method")->text, "adb");
  // All three records were kept, and the method from the old side file is still beside them.
  EXPECT_EQ(side.find("uploads")->items.size(), 3u);
}

TEST(RcRestore, Refusals) {
  FakeDevice device;
  struct Case {
    std::string body;
    const char* error;
  };
  // Four ids are refused for their form, the last of these because it is a number and not a text.
  // The fifth is well formed but has no backup.
  const Case cases[] = {
      {R"({"method":"adb","serial":"R5CT1234567","uuid":""})", "invalid slot"},
      {R"({"method":"adb","serial":"R5CT1234567","uuid":")" + std::string(81, 'a') + "\"}", "invalid slot"},
      {R"({"method":"adb","serial":"R5CT1234567","uuid":"../x"})", "invalid slot"},
      {R"({"method":"adb","serial":"R5CT1234567","uuid":5})", "invalid slot"},
      {R"({"method":"adb","serial":"R5CT1234567","uuid":"never-backed-up"})", "no backup for this slot"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_rc_restore(c.body).body, R"({"error":")" + std::string(c.error) + "\"}") << c.body;
  const std::string folder = device.app_folder() + "/rc_backups/gone";
  std::filesystem::create_directories(folder);
  qvtest::write_file(folder + "/notes.txt", "stray names do not count");
  // A folder alone is not a backup; it takes a file whose name fits the pattern.
  EXPECT_EQ(handle_rc_restore(R"({"method":"adb","serial":"R5CT1234567","uuid":"gone"})").body,
            R"({"error":"no backup for this slot"})");
  // Now a backup exists and the request gets one step further, to the listing, where the slot is
  // not found. The backup is thus looked up before the device is asked.
  qvtest::write_file(folder + "/20250101-000000.kmz", "PK\x03\x04");
  EXPECT_EQ(handle_rc_restore(R"({"method":"adb","serial":"R5CT1234567","uuid":"gone"})").body,
            R"({"error":"slot not found on RC"})");
  // Only the listing ran: nothing was stopped, read beyond the previews or written.
  const auto order = verbs(device);
  // The log has not been cleared since the start, so these four preview reads belong to all seven
  // requests together: only the last one listed the slots.
  EXPECT_EQ(std::ranges::count(order, "read"), 4);
  EXPECT_EQ(std::ranges::count(order, "push") + std::ranges::count(order, "stop"), 0);
}

// ---------------------------------------------------------------------------
// A write that goes wrong during an upload, then one Restore

// One way a write into a slot goes wrong: switches of the fake adb, or
// NAME=value settings of the fake copy on the MTP mount.
struct WriteFault {
  const char* id;
  const char* method;
  const char* switches;
  std::vector<std::string> copy_fault;
  std::string first_msg;     // how the first upload's message begins
  bool first_ok = false;     // only a fault that the script's own second copy heals
  bool slot_kept = false;    // the failed write never touched the slot's file
  bool lands_whole = false;  // the whole new file lands; only its confirmation fails
};

// Settings for a mount on which the file cannot be renamed into place, so it is written straight
// over the slot's file. It has to stand before the fault table: objects of one source file are
// initialised in order, and the table's rows copy this list.
const std::vector<std::string> kInPlace = {"FAKE_MTP_NO_RENAME=1", "FAKE_MTP_FAULT_ON=kmz"};

// Adds the kind of fault to a copy of the common settings; in_place_with("half") gives three
// settings, the last being FAKE_MTP_FAULT=half.
std::vector<std::string> in_place_with(const char* fault) {
  std::vector<std::string> settings = kInPlace;
  settings.push_back(std::string("FAKE_MTP_FAULT=") + fault);
  return settings;
}

// Flags left out at the end of a row are false. In the rows that copy and then rename, a failed
// copy leaves the slot's old file in place (slot_kept); over adb and without rename the slot
// itself is hit. push-kill=100000000 is far more than the mission's size, so the connection breaks
// after the whole file has arrived.
const WriteFault kWriteFaults[] = {
    {"AdbKilledAt0Bytes", "adb", "push-kill=0", {}, "adb failed"},
    {"AdbKilledAt100Bytes", "adb", "push-kill=100", {}, "adb failed"},
    {"AdbReportsSuccessWith0Bytes", "adb", "push-keep=0", {}, "size check failed (0 vs "},
    {"AdbShortFile", "adb", "push-keep=half", {}, "size check failed ("},
    {"AdbSameSizeOtherBytes", "adb", "push-garble", {}, std::string(mismatch_after_push_error())},
    {"AdbDeviceRemovesTheHalfWrittenFile", "adb", "push-vanish", {}, "adb: error: failed to copy '"},
    {"MtpCopyAlwaysFails", "mtp", "", {"FAKE_MTP_FAULT=fail"}, "cp: error writing '", false, true},
    {"MtpCopyFailsHalfWay", "mtp", "", {"FAKE_MTP_FAULT=half"}, "cp: error writing '", false, true},
    {"MtpCopyFailsOnlyTheFirstTime", "mtp", "", {"FAKE_MTP_FAULT=once-half"}, "uploaded (", true},
    {"MtpCopyLandsOtherBytes", "mtp", "", {"FAKE_MTP_FAULT=garble"}, std::string(mismatch_after_push_error()), false,
     true},
    {"MtpNoRenameCopyInPlaceFailsHalfWay", "mtp", "", in_place_with("half"), "cp: error writing '"},
    {"MtpNoRenameDeviceRemovesTheFileWrittenInPlace", "mtp", "", in_place_with("vanish"), "cp: error writing '"},
    // The slot ends up with a whole file of the new mission, yet the upload is not confirmed.
    {"AdbSizeCheckFailsAfterAWholeWrite", "adb", "lie-size", {}, "size check failed (", false, false, true},
    {"AdbReadBackFailsAfterAWholeWrite", "adb", "readback-fail", {}, "error: closed", false, false, true},
    {"AdbCableCutRightAfterAWholeWrite", "adb", "push-kill=100000000", {}, "adb failed", false, false, true},
    {"MtpReadBackFailsAfterAWholeWrite", "mtp", "", {"FAKE_MTP_FAULT=readback"}, std::string(mismatch_after_push_error()),
     false, false, true},
    {"MtpNoRenameReadBackFailsAfterAWholeWrite", "mtp", "", in_place_with("readback"),
     std::string(mismatch_after_push_error()), false, false, true},
    {"MtpCableCutRightAfterAWholeWrite", "mtp", "", {"FAKE_MTP_FAULT=cut-after-move"}, "MTP transfer failed", false, false,
     true},
    // The script answers neither OK nor MISMATCH: a stray note ran into its answer line.
    {"MtpAnswerIsNeitherOkNorMismatch", "mtp", "", {"FAKE_MTP_FAULT=notice"},
     "The mission could not be confirmed on the remote controller - check the cable and try again.", false, false, true},
};

// Test names show the row's id, not its bytes.
void PrintTo(const WriteFault& fault, std::ostream* out) { *out << fault.id; }

// Adds nothing to the gtest base; it gives the parameterised test its name and the type of its
// rows.
class RcWriteFaults : public ::testing::TestWithParam<WriteFault> {};

// The upload fails (the pilot retries at once, on the same bad cable, with the
// same mission and then with another); the cable is mended and Restore,
// pressed twice, brings back the slot's old file each time and starts DJI Fly
// again.
TEST_P(RcWriteFaults, UploadFailsThenOneRestoreBringsTheOldFileBack) {
  const WriteFault& fault = GetParam();
  FakeDevice device;
  qvtest::EnvGuard env;
  const std::string method = fault.method;
  const bool adb = method == "adb";
  // Over adb a slot of the detected app alone: no other app has one of its id.
  std::string slot_id = qvtest::kSlotC;
  std::string slot_file = device.device_file(qvtest::slot_device_path(slot_id));
  // For MTP the slot moves to a folder tree made by the script, and slot_id and slot_file are
  // redirected to it, so that the rest of the test is the same for both methods.
  if (!adb) {
    const std::string mtp_root = device.root() + "/mtp";
    ASSERT_EQ(qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", mtp_root}).exit_code, 0);
    env.set("QV_MTP_ROOTS", mtp_root + "/DJI RC Pro");
    env.set("FAKE_MTP_DEVICE", mtp_root);
    env.set("FAKE_MTP_DEVICE_LOG", device.root() + "/copies.log");
    // The one fake is registered under three program names, so that the faults can strike the
    // copy, the move into place and the comparison alike.
    for (const char* program : {"cp", "mv", "cmp"}) device.add_fake("cp", program);
    slot_id = qvtest::kSlotA;
    slot_file = mtp_root + "/DJI RC Pro/Internal shared storage/Android/data/dji.go.v6/files/waypoint/" + slot_id +
                "/" + slot_id + ".kmz";
  }
  // Compared by digest: a failure then reads as two short lines, not two files.
  const auto digest_of_slot = [&] { return sha256_hex(qvtest::read_file(slot_file)); };
  const std::string old_digest = digest_of_slot();
  // Switches the row's fault on or off. A setting is cut at its first '=': "FAKE_MTP_FAULT=half"
  // sets FAKE_MTP_FAULT to "half", and switching off unsets the variable instead of leaving it
  // empty. For adb rows the list is empty and the loop does nothing.
  const auto set_fault = [&](bool on) {
    if (adb) device.set_switches(on ? fault.switches : "");
    for (const auto& setting : fault.copy_fault) {
      const auto eq = setting.find('=');
      env.set(setting.substr(0, eq), on ? std::optional(setting.substr(eq + 1)) : std::nullopt);
    }
  };
  UploadRequest request = adb_upload({slot_id});
  request.method = method;
  const Plan plan = plan_of(0);
  // The other mission: the second flight of a plan cut in two.
  const Plan other = plan_of(8);
  UploadRequest other_request = request;
  // The first of the two missions is skipped and the second goes into the slot, so its outcome is
  // read from index 1.
  other_request.assignment = {std::nullopt, slot_id};
  const auto ok_of = [](const JsonValue& reply, std::size_t i) {
    return reply.find("results")->items[i].find("ok")->flag;
  };

  set_fault(true);
  auto first = upload_missions_to_rc(plan, request);
  // The request as a whole succeeds even when the transfer fails; the failure is found in the ok
  // flag of the mission's result.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ok_of(*first, 0), fault.first_ok) << msg_of(*first, 0);
  EXPECT_TRUE(msg_of(*first, 0).starts_with(fault.first_msg)) << msg_of(*first, 0);
  if (fault.slot_kept) {
    EXPECT_EQ(digest_of_slot(), old_digest);
  }
  // The slot now holds a valid new mission although the upload was reported as failed. This is the
  // tricky state for a retry, which finds a whole KMZ that is not the pilot's old mission.
  if (fault.lands_whole) {
    const std::string held = qvtest::read_file(slot_file);
    EXPECT_TRUE(is_complete_kmz(held));
    EXPECT_EQ(kmz_facts(held).first, plan.missions[0].waypoints.size());
  }
  if (!fault.first_ok) {
    // The retries run with the fault still on and have to fail again. Rows whose first upload
    // succeeded skip them, as there is nothing to retry.
    auto same = upload_missions_to_rc(plan, request);
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(ok_of(*same, 0)) << msg_of(*same, 0);
    auto different = upload_missions_to_rc(other, other_request);
    ASSERT_TRUE(different) << different.error();
    EXPECT_FALSE(ok_of(*different, 1)) << msg_of(*different, 1);
    // The other mission has replaced the first one in the slot, so two different unconfirmed files
    // have lain there by now.
    if (fault.lands_whole) {
      EXPECT_EQ(kmz_facts(qvtest::read_file(slot_file)).first, other.missions[1].waypoints.size());
    }
  }
  set_fault(false);
  // No backup holds anything but the slot's original mission.
  const auto backups = backups_of(device, slot_id);
  EXPECT_FALSE(backups.empty());
  for (const auto& name : backups)
    EXPECT_EQ(sha256_hex(qvtest::read_file(device.app_folder() + "/rc_backups/" + slot_id + "/" + name)), old_digest)
        << name;

  for (int round = 1; round <= 2; ++round) {
    // Each Restore has to show its own relaunch, not that of an earlier upload or round.
    device.clear_log();
    const JsonValue restored = parse(handle_rc_restore(restore_body(method, slot_id)).body);
    EXPECT_TRUE(restored.find("file")) << "restore " << round << ": " << to_json_compact(restored);
    EXPECT_EQ(digest_of_slot(), old_digest) << "restore " << round;
    // Asked for adb only, because the app is stopped and started through adb calls and the log
    // records just those.
    if (adb) {
      EXPECT_TRUE(relaunched_after_each_push(device)) << "restore " << round;
    }
  }
  // Nothing of the transfer is left beside the slot's file.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(slot_file).parent_path()))
    EXPECT_EQ(e.path(), std::filesystem::path(slot_file));
}

// gtest needs test names that are unique and made of letters, digits and underscores, so the row
// ids must keep to that.
INSTANTIATE_TEST_SUITE_P(Faults, RcWriteFaults, ::testing::ValuesIn(kWriteFaults),
                         [](const ::testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------------------
// Routes

TEST(RcRoutes, StatusWithAndWithoutAdb) {
  FakeDevice device;
  EXPECT_EQ(handle_rc_status().body,
            R"({"adb":true,"devices":[{"serial":"R5CT1234567","state":"device","model":"DJI RC Pro"},)"
            R"({"serial":"192.168.1.20:5555","state":"unauthorized","model":""}],"mtp":true,"local":false,"direct":false})");
  // A failing device query is reported inside a normal status reply: an empty list plus adb_error,
  // which is expected as the last member.
  device.set_switches("fail-devices");
  const JsonValue failed = parse(handle_rc_status().body);
  EXPECT_TRUE(failed.find("devices")->items.empty());
  EXPECT_EQ(failed.entries.back().first, "adb_error");
  EXPECT_TRUE(failed.entries.back().second.text.ends_with("cannot connect to daemon"));
  // With a PATH that holds no adb the status says "adb":false and carries no adb_error: a missing
  // program is not treated as a failed one.
  device.set_env("PATH", qvtest::temp_dir());
  EXPECT_EQ(handle_rc_status().body, R"({"adb":false,"devices":[],"mtp":true,"local":false,"direct":false})");
}

TEST(RcRoutes, SlotsOverEitherMethod) {
  FakeDevice device;
  const std::string fixtures = device.root() + "/mtp";
  ASSERT_EQ(qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", fixtures}).exit_code, 0);
  device.set_env("QV_MTP_ROOTS", fixtures + "/DJI RC Pro");
  // Only the exact word "adb" means adb.
  const JsonValue upper = parse(handle_rc_slots(R"({"method":"ADB","serial":"R5CT1234567"})").body);
  EXPECT_EQ(upper.find("device")->text, "DJI RC Pro - dji.go.v6");
  EXPECT_EQ(upper.find("slots")->items.size(), 2u);
  EXPECT_EQ(upper.find("diag")->kind, JsonKind::Null);
  // No adb call at all proves that the request in capitals was handled as MTP and did not merely
  // fall back to it.
  EXPECT_EQ(device.call_count(), 0u);

  const JsonValue adb = parse(handle_rc_slots(R"({"method":"adb","serial":"R5CT1234567"})").body);
  EXPECT_EQ(adb.find("device")->text, "DJI RC Pro");
  ASSERT_EQ(adb.find("slots")->items.size(), 4u);
  EXPECT_EQ(adb.find("slots")->items[0].find("waypoints")->number, 12);
  EXPECT_EQ(handle_rc_slots(R"({"method":"adb"})").body, R"({"error":"No device selected."})");

  // No slot anywhere: five sections of what the device shows.
  std::filesystem::remove_all(device.state() + "/device/sdcard/Android/data/dji.go.v5/files/waypoint");
  std::filesystem::remove_all(device.state() + "/device/sdcard/Android/data/dji.go.v6");
  const JsonValue empty = parse(handle_rc_slots(R"({"method":"adb","serial":"R5CT1234567"})").body);
  EXPECT_TRUE(empty.find("slots")->items.empty());
  const std::string diag = empty.find("diag")->text;
  EXPECT_TRUE(diag.starts_with("## Android / DJI apps\n14\npackage:dji.go.v6\npackage:dji.go.v5\n\n")) << diag;
  EXPECT_NE(diag.find("\n\n## /sdcard/Android/data/dji.go.v5/files\n"), std::string::npos);
  EXPECT_NE(diag.find("## files changed in the last 3 h\n(nothing)"), std::string::npos) << diag;
  EXPECT_NE(diag.find("## waypoint / mission paths\n"), std::string::npos);
  EXPECT_NE(diag.find("## .kmz / .kml files\n/sdcard/Android/data/dji.go.v5/files/cache/x/x.kmz"), std::string::npos);
  std::size_t sections = 0;
  // The first heading stands at the start of the text and the others follow a line break. The
  // search goes on one character past the last hit, which is the break itself from the second
  // heading on, so no heading is counted twice.
  for (auto at = diag.find("## "); at != std::string::npos; at = diag.find("\n## ", at + 1)) ++sections;
  EXPECT_EQ(sections, 5u);

  // The same over MTP: an empty waypoint folder gives no diagnostics.
  const std::string v6 = fixtures + "/DJI RC Pro/Internal shared storage/Android/data/dji.go.v6/files/waypoint";
  std::filesystem::remove_all(v6);
  std::filesystem::create_directories(v6);
  EXPECT_EQ(handle_rc_slots(R"({"method":"mtp"})").body,
            R"({"device":"DJI RC Pro - dji.go.v6","slots":[],"diag":null,"backups":[]})");
}

// Every slot with a backup that Restore can write is named, also one whose file is gone.
TEST(RcRoutes, SlotsNameEveryBackupRestoreCanWrite) {
  FakeDevice device;
  // Takes both lists of the reply: backups are plain texts, slots are objects with a uuid. Sorting
  // makes the result independent of the order in the reply.
  const auto ids_of = [](const JsonValue& list) {
    std::vector<std::string> ids;
    for (const auto& item : list.items) ids.push_back(item.is_text() ? item.text.str() : item.find("uuid")->text.str());
    std::ranges::sort(ids);
    return ids;
  };
  const Plan plan = plan_of(0);
  const std::string b_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotB));
  const std::string b_old = qvtest::read_file(b_file);
  // Leaves slot B without its file but with a backup whose side file names its origin.
  device.set_switches("push-vanish");
  auto failed = upload_missions_to_rc(plan, adb_upload({qvtest::kSlotB}));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->find("results")->items[0].find("ok")->flag);
  device.set_switches("");
  // Slot C is backed up, then deleted with its folder; an old backup without a
  // side file counts for a listed slot only.
  ASSERT_TRUE(upload_missions_to_rc(plan, adb_upload({qvtest::kSlotC})));
  std::filesystem::remove_all(std::filesystem::path(device.device_file(qvtest::slot_device_path(qvtest::kSlotC))).parent_path());
  // Two backups without a side file. One belongs to a slot that is listed though its file is no
  // zip, the other to an id the device does not know.
  for (const char* id : {qvtest::kSlotNotZip, "deleted-long-ago"}) {
    std::filesystem::create_directories(device.app_folder() + "/rc_backups/" + id);
    qvtest::write_file(device.app_folder() + "/rc_backups/" + id + "/20240101-000000.kmz", "PK");
  }

  const std::string adb = R"({"method":"adb","serial":"R5CT1234567"})";
  const JsonValue before = parse(handle_rc_slots(adb).body);
  EXPECT_EQ(ids_of(*before.find("slots")), (std::vector<std::string>{qvtest::kSlotA, qvtest::kSlotNotZip}));
  // B is named through its recorded origin, the non-zip slot because it is listed. C is missing
  // since its folder is gone, and "deleted-long-ago" since nothing tells where it belongs.
  EXPECT_EQ(ids_of(*before.find("backups")), (std::vector<std::string>{qvtest::kSlotB, qvtest::kSlotNotZip}));
  EXPECT_EQ(to_json_compact(parse(handle_rc_restore(restore_body("adb", qvtest::kSlotB)).body)).find("error"),
            std::string::npos);
  // Restore does what the list promised: B's file is back, and the next listing shows the slot
  // again.
  EXPECT_EQ(qvtest::read_file(b_file), b_old);
  const JsonValue after = parse(handle_rc_slots(adb).body);
  EXPECT_EQ(ids_of(*after.find("slots")), (std::vector<std::string>{qvtest::kSlotA, qvtest::kSlotB, qvtest::kSlotNotZip}));

  // Over MTP: a slot folder without its KMZ, from the bridge's own flight app.
  const std::string mtp_root = device.root() + "/mtp";
  ASSERT_EQ(qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", mtp_root}).exit_code, 0);
  device.set_env("QV_MTP_ROOTS", mtp_root + "/DJI RC Pro");
  const std::string a_file = mtp_root + "/DJI RC Pro/Internal shared storage/Android/data/dji.go.v6/files/waypoint/" +
                             qvtest::kSlotA + "/" + qvtest::kSlotA + ".kmz";
  const std::string a_old = qvtest::read_file(a_file);
  const std::string a_folder = device.app_folder() + "/rc_backups/" + qvtest::kSlotA;
  std::filesystem::create_directories(a_folder);
  qvtest::write_file(a_folder + "/20250101-000000.kmz", a_old);
  // For a backup made over MTP the recorded path is the slot's id and not a full device path.
  qvtest::write_file(a_folder + "/20250101-000000.json",
                     std::string(R"({"method":"mtp","package":"dji.go.v6","path":")") + qvtest::kSlotA + "\"}");
  // Only the file is removed; the slot's folder stays, which is what Restore needs to write into.
  std::filesystem::remove(a_file);
  const JsonValue mtp = parse(handle_rc_slots(R"({"method":"mtp"})").body);
  EXPECT_EQ(ids_of(*mtp.find("slots")), std::vector<std::string>{qvtest::kSlotB});
  // Not "nokmz": a folder without a file, but with no backup either.
  EXPECT_EQ(ids_of(*mtp.find("backups")), std::vector<std::string>{qvtest::kSlotA});
  EXPECT_EQ(handle_rc_restore(std::string(R"({"method":"mtp","uuid":")") + qvtest::kSlotA + "\"}").body,
            R"({"file":"20250101-000000.kmz"})");
  EXPECT_EQ(qvtest::read_file(a_file), a_old);
}

TEST(RcRoutes, UploadSwitchesAndMtpRestart) {
  FakeDevice device;
  struct Case {
    const char* restart;  // the member's text, or nullptr for none
    bool relaunch;
  };
  // The value counts by whether it is empty: 0, "" and null switch the restart off, while a
  // non-empty text switches it on, even "no". A missing member means on, unlike null.
  const Case cases[] = {{"0", false}, {"\"\"", false}, {"null", false}, {nullptr, true}, {"\"no\"", true}};
  for (const auto& c : cases) {
    device.clear_log();
    // The rc object is left open here so that the restart member can be added; the closing brace
    // comes with the call below.
    std::string rc = std::string(R"(, "rc": {"method": "adb", "serial": "R5CT1234567", "assign": [")") + qvtest::kSlotA + "\"]";
    if (c.restart) rc += std::string(", \"restart\": ") + c.restart;
    const JsonValue reply = parse(handle_rc_upload(orbit_request(0, rc + "}")).body);
    ASSERT_TRUE(reply.find("results")) << to_json_compact(reply);
    EXPECT_EQ(reply.find("restarted")->flag, c.relaunch) << (c.restart ? c.restart : "missing");
    const auto order = verbs(device);
    EXPECT_EQ(std::ranges::count(order, "relaunch"), c.relaunch ? 1 : 0) << (c.restart ? c.restart : "missing");
  }

  // No "rc" at all: MTP, every mission skipped; restart asked but never over adb.
  const std::string fixtures = device.root() + "/mtp";
  ASSERT_EQ(qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", fixtures}).exit_code, 0);
  device.set_env("QV_MTP_ROOTS", fixtures + "/DJI RC Pro");
  device.clear_log();
  // With every mission skipped nothing was written, so no restart by hand is asked for either.
  EXPECT_EQ(handle_rc_upload(orbit_request(8)).body,
            R"({"results":[{"mission":1,"ok":false,"msg":"no slot assigned - skipped"},)"
            R"({"mission":2,"ok":false,"msg":"no slot assigned - skipped"}],"restarted":false,"need_manual_restart":false})");
  const JsonValue mtp = parse(handle_rc_upload(
      orbit_request(0, std::string(R"(, "rc": {"method": "mtp", "restart": true, "assign": [")") + qvtest::kSlotA + "\"]}")).body);
  EXPECT_EQ(mtp.find("results")->items[0].find("ok")->flag, true) << to_json_compact(mtp);
  // Over MTP the bridge does not restart the app even when asked to, and the empty log shows that
  // it did not try adb on the side.
  EXPECT_EQ(mtp.find("restarted")->flag, false);
  EXPECT_EQ(device.call_count(), 0u);
}

TEST(RcRoutes, BadTemplateIsAnsweredWhileTheDeviceIsBusy) {
  FakeDevice device;
  // Plays a device that is busy with another request. Since the lock is held here, the upload can
  // answer only if it checks the template before it takes the lock.
  std::unique_lock busy(rc_lock);
  auto reply = std::async(std::launch::async, [] {
    return handle_rc_upload(orbit_request(0, R"(, "template": "***not base64***")")).body;
  });
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), R"({"error":"The template file could not be read."})");
}

// ---------------------------------------------------------------------------
// A launch site out of reach

// The orbit with its launch site `km` due south of the point of interest,
// measured on a sphere of the earth's mean radius.
std::string orbit_launched_from(double km) {
  constexpr double kMeanEarthRadiusKm = 6371.0088;
  // The launch site shares the longitude of the point of interest, so the whole distance lies in
  // the latitude. One km is about 0.008993 degrees: 1 km gives 47.3679 and 400 km about 43.7796.
  const double lat = 47.3769 - km / kMeanEarthRadiusKm * 180.0 / std::numbers::pi;
  std::string text = R"({"poi": [47.3769, 8.5417], "takeoff": [)";
  append_float_repr(text, lat);
  text += R"(, 8.5417], "params": {"mission_type": "orbit", "obj_height": 25, "obj_diameter": 30, "orbit_rings": 2},)";
  text += R"( "rc": {"method": "adb", "serial": "R5CT1234567", "assign": [")";
  text += qvtest::kSlotA;
  text += R"("]}})";
  return text;
}

TEST(RcRoutes, ALaunchSiteOutOfReachIsRefusedBeforeAnyFileOrDevice) {
  FakeDevice device;
  const std::string kRefusalEnd = " km from the area - move \u2302 to where you will take off, or remove it.";
  // Within 10 km but too far for any ring to fit a 22 min battery with the way there and back at 10 m/s.
  const std::string kBatteryRefusalEnd =
      " min, and with it no mission fits into the 22 min battery budget; move \u2302 nearer the area.";
  // The distances fall into three groups: 1 and 6 km can be flown, 7 and 9.9 km fail on the
  // battery, and 10.1 km and more are refused for the distance itself.
  for (const double km : {1.0, 6.0, 7.0, 9.9, 10.1, 400.0, 5000.0}) {
    SCOPED_TRACE(km);
    const std::string request = orbit_launched_from(km);
    const auto plan = plan_from_request(parse(request), false);
    const HttpResponse exported = handle_export(request);
    // Whatever the log holds from before is dropped, so the count below speaks for the upload
    // alone.
    device.clear_log();
    const std::string uploaded = handle_rc_upload(request).body;
    // 6.6 km is where the way alone uses up the battery: 2 x 6600 m at 10 m/s is 1320 s, which is
    // 22 min. At 7 km it would be 1400 s, a little over 23 min.
    if (km < 6.6) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(exported.content_type, "application/zip");
      EXPECT_NE(parse(uploaded).find("results"), nullptr) << uploaded;
      EXPECT_GT(device.call_count(), 0u);
      continue;
    }
    ASSERT_FALSE(plan);
    const std::string& refusal = plan.error();
    ASSERT_TRUE(refusal.starts_with("The launch site is ")) << refusal;
    ASSERT_TRUE(refusal.ends_with(km < 10.0 ? kBatteryRefusalEnd : kRefusalEnd)) << refusal;
    // strtod starts right behind the fixed opening words and stops at the blank before "km", which
    // gives the distance named in the message.
    const double said = std::strtod(refusal.c_str() + std::string_view("The launch site is ").size(), nullptr);
    // The tolerance grows with the distance to allow for rounding in the text: 0.085 km at 7 km
    // and about 25 km at 5000 km.
    EXPECT_NEAR(said, km, 0.005 * km + 0.05) << refusal;
    EXPECT_NE(exported.content_type, "application/zip");
    EXPECT_EQ(exported.body, to_json_compact(JsonValue::object({{"error", json_string(refusal)}})));
    // Plan, export and upload give the same text, so the pilot reads the same reason wherever the
    // request is refused, and the device has not been touched.
    EXPECT_EQ(uploaded, exported.body);
    EXPECT_EQ(device.call_count(), 0u);
  }
}

TEST(RcRoutes, AWayOutAndBackLongerThanTheBatteryIsNamedInItsWarning) {
  const auto plan = plan_from_request(parse(orbit_launched_from(6.3)), false);
  ASSERT_TRUE(plan) << plan.error();
  // 2 x 6.3 km at 10 m/s: 21 min of the 22 min battery on the way alone. The
  // rings that no longer fit are said once, with the way, not each on its own.
  std::size_t named = 0;
  for (const std::string& w : plan->warnings) {
    EXPECT_EQ(w.find("one line/ring is too long"), std::string::npos) << w;
    EXPECT_FALSE(w.starts_with("Mission ")) << w;
    // Warnings about other matters may be present; only the ones about the battery budget are held
    // to the pattern and counted.
    if (w.find("battery budget") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(w, std::regex(R"(The launch site is 6\.3 km from the area - getting there and back )"
                                               R"(takes 21\.\d(–21\.\d)? min, and with it \d of \d missions exceed )"
                                               R"(the 22 min battery budget; take off nearer the area\.)")))
        << w;
    ++named;
  }
  // Exactly one: none would hide the reason, and one per mission would repeat it.
  EXPECT_EQ(named, 1u);
}

// ---------------------------------------------------------------------------
// Locks

// The device lock is not the plan lock: a plan is answered while a push is
// held on the device, however long that takes.
TEST(RcLocks, PlanningIsAnsweredDuringAHeldPush) {
  FakeDevice device;
  // The fake push waits until the file release-push appears, which keeps the device lock held for
  // as long as the test needs.
  device.set_switches("hold-push");
  const std::string plan_body = orbit_request(0);
  auto upload = std::async(std::launch::async, [&] {
    return handle_rc_upload(orbit_request(0, std::string(R"(, "rc": {"method": "adb", "serial": "R5CT1234567", "assign": [")") +
                                                 qvtest::kSlotA + "\"]}"))
        .body;
  });
  // The plan may not start earlier, because before the push has begun an answer would prove
  // nothing about the lock.
  const bool pushing = device.wait_until([&] { return std::ranges::count(verbs(device), "push") == 1; });
  std::future<std::string> plan;
  if (pushing) plan = std::async(std::launch::async, [&] { return handle_plan(plan_body).body; });
  // If the push did not start there is no plan to wait for, and the && keeps wait_for from being
  // called on an empty future.
  const bool answered = pushing && plan.wait_for(60s) == std::future_status::ready;
  // Released before the first ASSERT. A failed ASSERT leaves the function, and the destructor of
  // the upload's future waits for its task, which would hang on a push that is still held.
  qvtest::write_file(device.state() + "/release-push", "");
  ASSERT_TRUE(pushing) << "the push never started";
  ASSERT_TRUE(answered) << "the plan waited for the push";
  EXPECT_EQ(plan.get().find("\"error\""), std::string::npos);
  ASSERT_EQ(upload.wait_for(60s), std::future_status::ready);
  EXPECT_NE(upload.get().find(R"("ok":true)"), std::string::npos);
}

TEST(RcLocks, MixedRequestsNeverDeadlock) {
  FakeDevice device;
  const std::string folder = device.app_folder() + "/rc_backups/" + qvtest::kSlotB;
  std::filesystem::create_directories(folder);
  // The backup is a copy of the slot's present file, so each Restore has something to write from
  // the start, in whatever order the requests run.
  qvtest::write_file(folder + "/20250101-000000.kmz", qvtest::read_file(device.device_file(qvtest::slot_device_path(qvtest::kSlotB))));
  const std::string upload_body = orbit_request(
      0, std::string(R"(, "rc": {"method": "adb", "serial": "R5CT1234567", "restart": false, "assign": [")") + qvtest::kSlotB + "\"]}");
  const std::string restore_body = std::string(R"({"method":"adb","serial":"R5CT1234567","uuid":")") + qvtest::kSlotB + "\"}";
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 20; ++i) {
    // i is captured by value because the loop goes on while the task runs. The bodies are captured
    // by reference and are declared before replies, so they outlive the tasks.
    replies.push_back(std::async(std::launch::async, [&, i] {
      // Five requests of each kind: plans and exports, which do not need the device, mixed with
      // uploads and restores that compete for it and for the same slot.
      switch (i % 4) {
        // Twenty characters are enough to see whether the answer opens with an "error" member.
        case 0: return handle_plan(orbit_request(0)).body.substr(0, 20);
        case 1: return handle_export(orbit_request(0)).content_type;
        case 2: return handle_rc_upload(upload_body).body;
        default: return handle_rc_restore(restore_body).body;
      }
    }));
  }
  // Nothing here is timed: the limit only ends a run that deadlocked, and is
  // far beyond what the 20 requests take on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 20min;
  // One deadline is shared by all replies; a limit per reply could add up to twenty times as long.
  for (auto& reply : replies) ASSERT_EQ(reply.wait_until(deadline), std::future_status::ready);
  for (int i = 0; i < 20; ++i) {
    const std::string body = replies[static_cast<std::size_t>(i)].get();
    // An export is judged by its content type, because its body is a zip and not JSON; the other
    // kinds must not contain an "error" member.
    if (i % 4 == 1) EXPECT_EQ(body, "application/zip");
    else if (i % 4 == 0) EXPECT_EQ(body.find("\"error\""), std::string::npos) << body;
    else EXPECT_EQ(body.find("\"error\""), std::string::npos) << body;
  }
}

}  // namespace
