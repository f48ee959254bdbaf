// End to end: the real server with the fake adb first on PATH and fixture MTP
// folders, driven over HTTP through status, slots, upload and restore.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "json.h"
#include "rc.h"
#include "support/fake_device.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

using qvtest::FakeDevice;

JsonValue body_json(const qvtest::Wire& wire) {
  auto parsed = parse_json(wire.body);
  EXPECT_TRUE(parsed) << wire.status_line << " " << wire.body;
  return parsed ? std::move(*parsed) : JsonValue();
}

std::size_t placemarks(const std::string& kmz_path) {
  const auto run = qvtest::run_oracle("kmz_placemarks.py", {kmz_path});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? std::stoul(run.out) : 0;
}

// A POST that may take long: planning and device work under a loaded machine.
qvtest::Wire post(std::uint16_t port, std::string_view path, std::string_view body) {
  return qvtest::post_request(port, path, body, {}, 180'000);
}

// The area-map request of the tests with an "rc" member added.
std::string upload_body(const std::string& rc) {
  std::string request = qvtest::read_file(qvtest::source_path("tests/data/area_grid_request.json"));
  const auto close = request.rfind('}');
  return request.substr(0, close) + ", \"rc\": " + rc + "}";
}

TEST(RcEndToEnd, UploadAndRestoreOverAdbAndMtp) {
  FakeDevice device;
  const std::string mtp_root = device.root() + "/mtp";
  ASSERT_EQ(qvtest::run_command({"python3", qvtest::source_path("tests/fake_device/make_device.py"), "mtp", mtp_root}).exit_code, 0);
  qvtest::ServerProcess server({"--no-browser", "--port", "0"}, {"QV_MTP_ROOTS=" + mtp_root + "/DJI RC Pro"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  ASSERT_EQ(server.token().size(), 64u) << server.started().out;
  const auto port = server.port();

  const JsonValue status = body_json(qvtest::split_reply(qvtest::round_trip(
      port, "GET /api/rc/status HTTP/1.1\r\nHost: 127.0.0.1:" + qvtest::decimal(port) + "\r\n" + qvtest::auth_line(port) + "\r\n",
      false, 180'000)));
  EXPECT_TRUE(status.find("adb")->flag);
  ASSERT_EQ(status.find("devices")->items.size(), 2u);

  const std::string adb = R"({"method":"adb","serial":"R5CT1234567"})";
  const JsonValue slots = body_json(post(port, "/api/rc/slots", adb));
  EXPECT_EQ(slots.find("device")->text, "DJI RC Pro");
  ASSERT_EQ(slots.find("slots")->items.size(), 4u);

  const std::string request = qvtest::read_file(qvtest::source_path("tests/data/area_grid_request.json"));
  const JsonValue plan = body_json(post(port, "/api/plan", request));
  const std::size_t waypoints = static_cast<std::size_t>(plan.find("missions")->items[0].find("waypoints")->number);

  // Upload mission 1 into slot A.
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  const std::string old_bytes = qvtest::read_file(slot_file);
  device.clear_log();
  const JsonValue uploaded = body_json(post(
      port, "/api/rc/upload",
      upload_body(std::string(R"({"method":"adb","serial":"R5CT1234567","assign":[")") + qvtest::kSlotA + "\"]}")));
  ASSERT_TRUE(uploaded.find("results")) << to_json_compact(uploaded);
  const JsonValue& first = uploaded.find("results")->items[0];
  ASSERT_TRUE(first.find("ok")->flag) << to_json_compact(first);
  EXPECT_TRUE(first.find("msg")->text.starts_with("uploaded (")) << first.find("msg")->text;
  EXPECT_TRUE(uploaded.find("restarted")->flag);
  const std::string backup_folder = server.app_folder() + "/rc_backups/" + qvtest::kSlotA;
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(backup_folder))
    if (e.path().extension() == ".kmz") backups.push_back(e.path().string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(qvtest::read_file(backups[0]), old_bytes);
  EXPECT_EQ(placemarks(slot_file), waypoints);

  // Stop, read, push, size check, read back, relaunch, in that order, after the listing.
  std::vector<std::string> steps;
  for (const auto& call : device.calls()) {
    const auto words = qvtest::call_words(call);
    if (words.empty()) continue;
    if (words[0] == "push") steps.push_back("push");
    else if (words[0] == "exec-out" && words.back() == qvtest::slot_device_path(qvtest::kSlotA)) steps.push_back("read");
    else if (words[0] == "shell" && words.size() > 2 && words[1] == "am") steps.push_back("stop");
    else if (words[0] == "shell" && words.size() > 2 && words[1] == "monkey") steps.push_back("relaunch");
    else if (words[0] == "shell" && words.size() == 2 && words[1].starts_with("stat -c %s")) steps.push_back("size");
  }
  // The listing reads slot A once for its preview before the backup read.
  EXPECT_EQ(steps, (std::vector<std::string>{"read", "stop", "read", "push", "size", "read", "stop", "relaunch"}));

  const JsonValue restored = body_json(post(
      port, "/api/rc/restore", std::string(R"({"method":"adb","serial":"R5CT1234567","uuid":")") + qvtest::kSlotA + "\"}"));
  EXPECT_EQ(restored.find("file")->text, std::filesystem::path(backups[0]).filename().string());
  EXPECT_EQ(qvtest::read_file(slot_file), old_bytes);

  // The same over MTP.
  const std::string mtp_file = mtp_root + "/DJI RC Pro/Internal shared storage/Android/data/dji.go.v6/files/waypoint/" +
                               qvtest::kSlotA + "/" + qvtest::kSlotA + ".kmz";
  const std::string mtp_old = qvtest::read_file(mtp_file);
  device.clear_log();
  const JsonValue mtp_slots = body_json(post(port, "/api/rc/slots", R"({"method":"mtp"})"));
  EXPECT_EQ(mtp_slots.find("device")->text, "DJI RC Pro - dji.go.v6");
  const JsonValue mtp_upload = body_json(post(
      port, "/api/rc/upload", upload_body(std::string(R"({"method":"mtp","assign":[")") + qvtest::kSlotA + "\"]}")));
  ASSERT_TRUE(mtp_upload.find("results")) << to_json_compact(mtp_upload);
  ASSERT_TRUE(mtp_upload.find("results")->items[0].find("ok")->flag) << to_json_compact(mtp_upload);
  EXPECT_FALSE(mtp_upload.find("restarted")->flag);
  EXPECT_EQ(placemarks(mtp_file), waypoints);
  const JsonValue mtp_restored =
      body_json(post(port, "/api/rc/restore", std::string(R"({"uuid":")") + qvtest::kSlotA + "\"}"));
  ASSERT_TRUE(mtp_restored.find("file")) << to_json_compact(mtp_restored);
  EXPECT_EQ(qvtest::read_file(mtp_file), mtp_old);
  EXPECT_EQ(device.call_count(), 0u);
}

// A Restore that cannot keep the mission it replaces still writes the backup
// back, and every reply it gives says so with the cause it had: a full app
// folder (a small disk of its own, in a mount namespace, filled after the
// upload), or a read from the device that failed. A push that then fails
// answers its error with what is true of the slot: it may still hold the mission.
TEST(RcEndToEnd, EveryReplyOfARestoreSaysTheReplacedFileWasNotKeptAndWhy) {
  if (qvtest::run_command({"/usr/bin/unshare", "--mount", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "needs a mount namespace";
  FakeDevice device;
  const std::string home = qvtest::temp_dir();
  std::filesystem::create_directories(home + "/appdata");
  qvtest::ServerProcess server({"--no-browser", "--port", "0"}, {}, home,
                               // The mount tool comes from the system; the program keeps the PATH of its own.
                               {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                R"((PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount -t tmpfs -o size=2m tmpfs "$1") && shift && exec "$@")",
                                "sh", home + "/appdata"});
  ASSERT_TRUE(server.started().running) << server.started().err;
  const auto port = server.port();
  const std::string slot_file = device.device_file(qvtest::slot_device_path(qvtest::kSlotA));
  const std::string old_bytes = qvtest::read_file(slot_file);
  const JsonValue uploaded = body_json(post(
      port, "/api/rc/upload",
      upload_body(std::string(R"({"method":"adb","serial":"R5CT1234567","assign":[")") + qvtest::kSlotA + "\"]}")));
  ASSERT_TRUE(uploaded.find("results")) << to_json_compact(uploaded);
  ASSERT_TRUE(uploaded.find("results")->items[0].find("ok")->flag) << to_json_compact(uploaded);
  const std::string uploaded_bytes = qvtest::read_file(slot_file);
  ASSERT_NE(uploaded_bytes, old_bytes);

  // The server's own view of its app folder's disk.
  const std::string filler = "/proc/" + std::to_string(server.pid()) + "/root" + home + "/appdata/filler";
  const auto fill = [&] {
    FILE* file = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(file, nullptr) << filler;
    const std::string block(64 * 1024, '\0');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
  };
  // What each cause says, for a write that went through and for one that failed.
  const std::string backups = std::string(" in rc_backups/") + qvtest::kSlotA + "/replaced (No space left on device)";
  const std::string free_space = "free space in the app folder " + server.app_folder();
  const std::string unread = ": reading it from the controller failed (it could not be read whole from the device)";
  const std::string cable = "check the controller's cable and connection";
  const auto gone = [](const std::string& cause, const std::string& advice) {
    return "The mission the restore replaced could not be kept" + cause + " - it is gone from the controller; " +
           advice + " before the next restore or upload.";
  };
  const auto maybe_kept = [](const std::string& cause, const std::string& advice) {
    return "The mission in the slot could not be kept" + cause +
           ", and the restore's write failed - the slot may still hold that mission, or part of the restored one; " +
           advice + ", then check the slot on the controller before the next restore or upload.";
  };
  enum class Slot { restored, cut, replaced_whole };  // what the slot holds after the restore
  struct Row {
    const char* name;
    bool disk_full;
    const char* switches;
    Slot slot;
    const char* error;  // how the error begins, when the push fails
    std::string warning;
  };
  const Row rows[] = {
      {"full disk", true, "", Slot::restored, "", gone(backups, free_space)},
      {"full disk, push cut midway", true, "push-kill=300", Slot::cut, "adb failed", maybe_kept(backups, free_space)},
      {"full disk, the controller leaves at the push", true, "fail-push", Slot::replaced_whole,
       "adb: error: failed to copy '", maybe_kept(backups, free_space)},
      {"read error", false, "cat-error-till-push", Slot::restored, "", gone(unread, cable)},
      {"read error, push refused", false, "cat-error\nfail-push", Slot::replaced_whole, "adb: error: failed to copy '",
       maybe_kept(unread, cable)},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(filler);
    if (row.disk_full) fill();
    qvtest::write_file(slot_file, uploaded_bytes);
    device.set_switches(row.switches);
    const JsonValue restored = body_json(post(
        port, "/api/rc/restore", std::string(R"({"method":"adb","serial":"R5CT1234567","uuid":")") + qvtest::kSlotA + "\"}"));
    device.set_switches("");
    ASSERT_TRUE(restored.find("warning")) << row.name << ": " << to_json_compact(restored);
    EXPECT_EQ(restored.find("warning")->text, row.warning) << row.name;
    if (row.slot == Slot::restored) {
      ASSERT_TRUE(restored.find("file")) << row.name << ": " << to_json_compact(restored);
      EXPECT_EQ(qvtest::read_file(slot_file), old_bytes) << row.name;
      continue;
    }
    ASSERT_TRUE(restored.find("error")) << row.name << ": " << to_json_compact(restored);
    EXPECT_TRUE(restored.find("error")->text.starts_with(row.error)) << row.name << ": " << restored.find("error")->text;
    // A slot that still holds the replaced mission byte for byte is never said to have lost it.
    const std::string left = qvtest::read_file(slot_file);
    EXPECT_EQ(left == uploaded_bytes, row.slot == Slot::replaced_whole) << row.name;
    EXPECT_NE(left, old_bytes) << row.name;
    EXPECT_EQ(restored.find("warning")->text.find("gone from the controller"), std::string::npos) << row.name;
  }
  std::filesystem::remove(filler);
}

}  // namespace
