#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "leftovers.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the last change of a file or folder (not of what a link points to).
void age_by(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const timespec stamp{std::chrono::system_clock::to_time_t(when), 0};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A staging folder as a device transfer leaves it: a file, a subfolder, and a
// link to a file outside that must survive the clean-up.
void make_staging(const fs::path& folder, const fs::path& outside, std::chrono::seconds age) {
  fs::create_directory(folder);
  qvtest::write_file(folder / "mission.kmz", "kmz");
  fs::create_directory(folder / "wpmz");
  qvtest::write_file(folder / "wpmz" / "waylines.wpml", "wpml");
  fs::create_symlink(outside, folder / "link");
  age_by(folder / "wpmz", age);
  age_by(folder, age);
}

struct Entry {
  const char* name;
  bool stale;   // older than the leftover age
  bool folder;  // else a plain file
  bool removed;
};

TEST(Leftovers, OnlyThisUsersOldStagingFoldersLeaveTheTemporaryFolder) {
  const fs::path temp = qvtest::temp_dir();
  const fs::path elsewhere = qvtest::temp_dir();
  const fs::path outside = elsewhere / "keep.txt";
  qvtest::write_file(outside, "outside");
  const Entry entries[] = {
      {"qv_push_Ab12Cd", true, true, true},    {"qv_mtpush_x1y2z3", true, true, true},
      {"qv_pull_aaaaaa", true, true, true},    {"qv_pt_Zz9Yy8", true, true, true},
      {"qv_push_Fresh1", false, true, false},  // a push in progress
      {"qv_push_abc12", true, true, false},    // not a name make_temp_dir gives
      {"qv_pushx_abcdef", true, true, false},  {"other_abcdef", true, true, false},
      {"qv_push_File01", true, false, false},  // a file, not a folder
  };
  for (const Entry& e : entries) {
    if (e.folder)
      make_staging(temp / e.name, outside, e.stale ? 2h : 0s);
    else
      qvtest::write_file(temp / e.name, "file");
    age_by(temp / e.name, e.stale ? std::chrono::seconds(2h) : 0s);
  }
  // A mount folder is only ever removed empty: a mount left in it keeps its files.
  fs::create_directory(temp / "qv_mtp_Empty1");
  age_by(temp / "qv_mtp_Empty1", 2h);
  fs::create_directory(temp / "qv_mtp_Full01");
  qvtest::write_file(temp / "qv_mtp_Full01" / "on-device.kmz", "device");
  age_by(temp / "qv_mtp_Full01", 2h);
  // A link named like a staging folder is not followed.
  fs::create_directory_symlink(elsewhere, temp / "qv_push_Link01");
  age_by(temp / "qv_push_Link01", 2h);

  // Another user's folders are never touched: here every folder is this
  // user's, so for any other owner nothing goes.
  remove_stale_staging_folders(temp, kLeftoverAge, ::geteuid() + 1);
  for (const Entry& e : entries) EXPECT_TRUE(fs::exists(temp / e.name)) << e.name;
  EXPECT_TRUE(fs::exists(temp / "qv_mtp_Empty1"));

  remove_stale_staging_folders(temp, kLeftoverAge, ::geteuid());
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(temp / e.name)), !e.removed) << e.name;
  EXPECT_FALSE(fs::exists(temp / "qv_mtp_Empty1"));
  EXPECT_EQ(qvtest::read_file(temp / "qv_mtp_Full01" / "on-device.kmz"), "device");
  EXPECT_TRUE(fs::is_symlink(temp / "qv_push_Link01"));
  EXPECT_EQ(qvtest::read_file(outside), "outside");
}

TEST(Leftovers, AnExportRemovesAnEarlierExportsOldTemporaryFiles) {
  const std::string dir = qvtest::temp_dir();
  const Entry entries[] = {
      {"out.zip.tmp-Ab12Cd", true, false, true},    // the target's own
      {"field.zip.tmp-Zz99Yy", true, false, true},  // another export's
      {"out.zip.tmp-Fr3sh1", false, false, false},  // an export writing now
      {"notes.txt.tmp-Ab12Cd", true, false, false},  // not an export's
      {"out.zip.tmp-Ab12", true, false, false},      // not a temporary name
  };
  for (const Entry& e : entries) {
    qvtest::write_file(dir + "/" + e.name, "partial");
    age_by(dir + "/" + e.name, e.stale ? std::chrono::seconds(2h) : 0s);
  }
  const std::string script = "cd \"$1\" && shift && exec \"$@\"";
  const auto run = qvtest::run_command({"sh", "-c", script, "sh", dir, qvtest::program_path(), "export",
                                        qvtest::source_path("tests/data/requests/orbit.json"), "out.zip"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(dir + "/out.zip"));
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir + "/" + e.name), !e.removed) << e.name;
}

// The server clears its own leftovers before it says it is running, in the
// temporary folder it is given and in the app folder (a platform-tools
// install killed midway).
TEST(Leftovers, TheServerClearsOldStagingFoldersAtStart) {
  const fs::path temp = qvtest::temp_dir();
  const fs::path outside = fs::path(qvtest::temp_dir()) / "keep.txt";
  qvtest::write_file(outside, "outside");
  make_staging(temp / "qv_push_Old123", outside, 2h);
  make_staging(temp / "qv_push_New123", outside, 0s);
  const std::string home = qvtest::temp_dir();
  const fs::path app_folder = fs::path(home) / "appdata" / "Vorlund Quorvane";
  fs::create_directories(app_folder);
  const Entry in_app_folder[] = {
      {".platform-tools-Ab12Cd", true, true, true},
      {".platform-tools-Fresh1", false, true, false},  // an install in progress
      {".platform-tools-Ab12", true, true, false},     // not a name mkdtemp gives
      {"platform-tools-Ab12Cd", true, true, false},
      {".platform-tools-File01", true, false, false},  // a file, not a folder
  };
  for (const Entry& e : in_app_folder) {
    if (e.folder)
      make_staging(app_folder / e.name, outside, e.stale ? 2h : 0s);
    else
      qvtest::write_file(app_folder / e.name, "file");
    age_by(app_folder / e.name, e.stale ? std::chrono::seconds(2h) : 0s);
  }
  qvtest::ServerProcess server({"--port", "0", "--no-browser"}, {"TMPDIR=" + temp.string()}, home);
  ASSERT_TRUE(server.started().running) << server.started().err;
  EXPECT_FALSE(fs::exists(temp / "qv_push_Old123"));
  EXPECT_TRUE(fs::exists(temp / "qv_push_New123" / "mission.kmz"));
  for (const Entry& e : in_app_folder) EXPECT_EQ(fs::exists(app_folder / e.name), !e.removed) << e.name;
  EXPECT_EQ(qvtest::read_file(outside), "outside");
}

}  // namespace
