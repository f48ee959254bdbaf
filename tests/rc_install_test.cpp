// The platform-tools install: entry-name rules, unpacking into a staging
// folder, the checksum, and the download through a real curl against a
// loopback HTTPS stub and through a fake curl that records its arguments.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fetch.h"
#include "rc.h"
#include "support/server_process.h"
#include "support/support.h"
#include "zip.h"

namespace {

// Each test works in a fresh folder of its own: the app folder and the temporary folder both lie
// under root_, and APPDATA and TMPDIR point the code under test at them.
class RcInstall : public ::testing::Test {
 protected:
  // The settings of every test here go back at its end.
  qvtest::EnvGuard env_;

  void SetUp() override {
    root_ = qvtest::temp_dir();
    env_.set("APPDATA", (root_ + "/appdata"));
    env_.set("TMPDIR", (root_ + "/tmp"));
    env_.set("PATH", "/usr/bin:/bin");
    // leftovers() walks this folder and app_ with an iterator that throws when a folder is
    // missing, so both are made before any test body runs.
    std::filesystem::create_directories(root_ + "/tmp");
    app_ = root_ + "/appdata/Vorlund Quorvane";
    std::filesystem::create_directories(app_);
  }

  // A ZIP with exactly these entry names, written by Python.
  std::string archive(const std::vector<std::string>& names) {
    // The counter gives every call its own file, archive1.zip and then archive2.zip, so an archive
    // handed out earlier in a test is never overwritten.
    const std::string path = root_ + "/archive" + std::to_string(++archives_) + ".zip";
    std::vector<std::string> args = {path};
    args.insert(args.end(), names.begin(), names.end());
    const auto run = qvtest::run_oracle("tools_archive.py", args);
    // ASSERT needs a function that returns void, so a failed script is only recorded here and the
    // path still goes back to the caller.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return path;
  }

  // The text "old adb" is a marker: old_tools_intact() looks for it to tell that a refused install
  // replaced nothing.
  void install_old_tools() {
    std::filesystem::create_directories(app_ + "/platform-tools");
    qvtest::write_file(app_ + "/platform-tools/adb", "old adb");
    ::chmod((app_ + "/platform-tools/adb").c_str(), 0755);
  }

  bool old_tools_intact() {
    return qvtest::read_file(app_ + "/platform-tools/adb") == "old adb" && leftovers() == 0;
  }

  // Staging and download folders that were not cleaned away.
  std::size_t leftovers() {
    // Counts by name, directly inside the two folders. The archives the tests build lie in root_
    // itself and are not counted.
    std::size_t n = 0;
    for (const auto& dir : {app_, root_ + "/tmp"})
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".platform-tools-") || name.starts_with("qv_")) ++n;
      }
    return n;
  }

  static unsigned mode_of(const std::string& path) {
    struct stat info {};
    // The mask drops the file type bits, and a file that is missing gives 0, which matches none of
    // the modes expected below.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  }

  std::string root_, app_;
  int archives_ = 0;
};

// One folder entry, two programs and two plain files: the mode test expects 0755 for the programs
// and 0644 for the rest.
const std::vector<std::string> kGoodTools = {"platform-tools/", "platform-tools/adb", "platform-tools/fastboot",
                                             "platform-tools/lib64/libc++.so", "platform-tools/NOTICE.txt"};

TEST(RcInstallNames, EntryNameRules) {
  for (const char* good : {"platform-tools/adb", "platform-tools/", "a/b.c/d", "platform-tools/lib64/libc++.so"})
    EXPECT_TRUE(is_safe_archive_entry_name(good)) << good;
  // The length 3 is needed for the name with a NUL inside, as the text would otherwise end at "a"
  // and be a good name. "x..y" has no part that is just "..", yet it is refused too.
  const std::vector<std::string> refused = {"", "/etc/passwd", "../x", "platform-tools/../../x", "a/./b", "a//b", ".",
                                           "..", "a\\b", "C:/x", "a:b", std::string("a\0b", 3), "/", "x..y"};
  for (const auto& bad : refused)
    EXPECT_FALSE(is_safe_archive_entry_name(bad)) << bad;
}

TEST(RcInstallNames, Sha256AgreesWithPython) {
  // SHA-256 works on blocks of 64 bytes and adds at least 9 bytes of padding: 55 bytes still fit
  // in one block (55 + 9 = 64), while 56 need a second. The list must match the one in the Python
  // text, in the same order.
  const std::vector<std::size_t> sizes = {0, 3, 55, 56, 63, 64, 65, 1000};
  const auto run = qvtest::run_command(
      {"python3", "-c",
       "import hashlib\nfor n in (0, 3, 55, 56, 63, 64, 65, 1000):\n"
       "    print(hashlib.sha256(bytes((i * 7 + 3) & 255 for i in range(n))).hexdigest())"});
  const auto expected = trimmed_lines(run.out);
  ASSERT_EQ(expected.size(), sizes.size()) << run.err;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::string data(sizes[k], '\0');
    // The same formula as in the Python text: the bytes run 3, 10, 17 and wrap after index 36,
    // which gives 255, to 6 at index 37.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + 3) & 255);
    EXPECT_EQ(sha256_hex(data), expected[k]) << sizes[k];
  }
}

TEST_F(RcInstall, UnpacksIntoPlaceWithModes) {
  // With older tools already in place, the test also covers replacing them.
  install_old_tools();
  auto installed = install_platform_tools_archive(qvtest::read_file(archive(kGoodTools)), app_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, std::filesystem::path(app_) / "platform-tools" / "adb");
  EXPECT_EQ(mode_of(app_ + "/platform-tools/adb"), 0755u);
  EXPECT_EQ(mode_of(app_ + "/platform-tools/fastboot"), 0755u);
  EXPECT_EQ(mode_of(app_ + "/platform-tools/NOTICE.txt"), 0644u);
  EXPECT_EQ(mode_of(app_ + "/platform-tools/lib64/libc++.so"), 0644u);
  // The archived adb prints its own entry name, so this shows that the new file runs and that the
  // marker file is gone.
  EXPECT_EQ(qvtest::run_command({app_ + "/platform-tools/adb"}).out, "platform-tools/adb\n");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(RcInstall, RefusedArchivesLeaveTheOldToolsAlone) {
  install_old_tools();
  for (const char* bad : {"../evil", "/tmp/evil", "platform-tools/../../evil", "C:evil", "platform-tools\\evil",
                          "platform-tools//adb", "platform-tools/./adb"}) {
    // The bad name comes after a complete set of good ones, so nothing but that one entry can be
    // the reason for the refusal.
    std::vector<std::string> names = kGoodTools;
    names.push_back(bad);
    auto installed = install_platform_tools_archive(qvtest::read_file(archive(names)), app_);
    ASSERT_FALSE(installed) << bad;
    EXPECT_EQ(installed.error(), "The downloaded archive contains an unsafe path.");
    EXPECT_TRUE(old_tools_intact()) << bad;
  }
  // Seen from app_, "../evil" would land here.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/appdata/evil"));
  // These names all pass the path rule, so the install gets as far as looking for
  // platform-tools/adb; adb.exe does not stand in for it.
  auto without_adb =
      install_platform_tools_archive(qvtest::read_file(archive({"platform-tools/fastboot", "platform-tools/adb.exe"})), app_);
  ASSERT_FALSE(without_adb);
  EXPECT_EQ(without_adb.error(), "ADB was downloaded but not found.");
  EXPECT_TRUE(old_tools_intact());
  auto broken = install_platform_tools_archive("not a zip archive", app_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(old_tools_intact());
}

TEST_F(RcInstall, DownloadsOverHttpsAndChecksTheHash) {
  const std::string dir = root_ + "/tls";
  std::filesystem::create_directories(dir);
  // The stub is reached by its IP address, so the certificate must name that address as a subject
  // alternative name for curl to accept it.
  const auto made = qvtest::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string tools = archive(kGoodTools);
  qvtest::LoopbackServer stub("https_stub.py", {dir + "/cert.pem", dir + "/key.pem", tools});
  ASSERT_FALSE(stub.port().empty());
  const std::string base = "https://127.0.0.1:" + stub.port();
  // The certificate is self-signed, so curl has to be told to trust it; without this every
  // download below would fail in the TLS handshake.
  env_.set("CURL_CA_BUNDLE", (dir + "/cert.pem"));
  const std::string hash = sha256_hex(qvtest::read_file(tools));

  env_.set("QV_PLATFORM_TOOLS_URL", (base + "/platform-tools.zip"));
  env_.set("QV_PLATFORM_TOOLS_SHA256", std::nullopt);
  EXPECT_EQ(handle_rc_install().body,
            R"({"error":"Download failed: Set QV_PLATFORM_TOOLS_SHA256 to the archive's SHA-256 when QV_PLATFORM_TOOLS_URL is set."})");

  env_.set("QV_PLATFORM_TOOLS_SHA256", std::string(64, '0'));
  EXPECT_EQ(handle_rc_install().body,
            R"({"error":"Download failed: The archive does not have the expected checksum - try again later, or install adb with 'apt install adb'."})");
  // The checksum is compared before anything is put in place, so a mismatch leaves no tools folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(app_ + "/platform-tools"));

  env_.set("QV_PLATFORM_TOOLS_SHA256", hash);
  // Both addresses must end in the same install, and the second round replaces the tools that the
  // first one put there.
  for (const char* path : {"/platform-tools.zip", "/moved"}) {
    env_.set("QV_PLATFORM_TOOLS_URL", (base + path));
    EXPECT_EQ(handle_rc_install().body, R"({"path":")" + app_ + R"(/platform-tools/adb"})") << path;
    EXPECT_EQ(find_adb(), std::filesystem::path(app_ + "/platform-tools/adb"));
    EXPECT_EQ(leftovers(), 0u);
  }

  struct Case {
    std::string url;
    std::string prefix;
  };
  // With --fail curl ends with 22 on an HTTP error, and with 1 when the address is not https. Only
  // the start is compared, because the rest is curl's own wording.
  const Case failures[] = {
      {base + "/missing", "{\"error\":\"Download failed: curl: (22) "},
      {"http://127.0.0.1:" + stub.port() + "/platform-tools.zip", "{\"error\":\"Download failed: curl: (1) "},
  };
  for (const auto& c : failures) {
    env_.set("QV_PLATFORM_TOOLS_URL", c.url);
    const std::string body = handle_rc_install().body;
    EXPECT_TRUE(body.starts_with(c.prefix)) << body;
    // The tools installed by the loop above must still run after each failed download.
    EXPECT_EQ(qvtest::run_command({app_ + "/platform-tools/adb"}).out, "platform-tools/adb\n");
  }
}

TEST_F(RcInstall, CurlArgumentsAndFailuresThroughAFakeCurl) {
  const std::string bin = root_ + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(qvtest::source_path("tests/fake_device/curl"), bin + "/curl");
  // The folder with the fake comes first, so it is found before the system's curl; the system
  // folders stay for the other programs.
  env_.set("PATH", (bin + ":/usr/bin:/bin"));
  env_.set("QV_PLATFORM_TOOLS_URL", std::nullopt);
  const std::string args_file = root_ + "/curl-args";
  env_.set("FAKE_CURL_ARGS", args_file);
  env_.set("FAKE_CURL_ARCHIVE", archive(kGoodTools));

  // The built-in address and hash: the fake's archive is not the official one.
  EXPECT_EQ(handle_rc_install().body,
            R"({"error":"Download failed: The archive does not have the expected checksum - try again later, or install adb with 'apt install adb'."})");
  std::vector<std::string> args;
  for (const auto& line : trimmed_lines(qvtest::read_file(args_file))) args.push_back(line);
  // 14 fixed arguments, then the output file and the address. The checks below index up to 15, so
  // a wrong count must stop the test here.
  ASSERT_EQ(args.size(), 16u);
  const std::vector<std::string> head = {"-sS", "-L", "--max-redirs", "3", "--proto", "=https", "--proto-redir",
                                         "=https", "--fail", "--max-time", "300", "-A", std::string(curl_user_agent()), "-o"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 14), head);
  // The download folder has a name that differs from run to run, so only its start and end are
  // compared. It begins with "qv_", which leftovers() counts.
  EXPECT_TRUE(args[14].starts_with(root_ + "/tmp/qv_pt_")) << args[14];
  EXPECT_TRUE(args[14].ends_with("/platform-tools.zip")) << args[14];
  EXPECT_EQ(args[15], "https://dl.google.com/android/repository/platform-tools_r35.0.2-linux.zip");
  EXPECT_EQ(leftovers(), 0u);

  env_.set("FAKE_CURL_FAIL", "curl: (6) Could not resolve host: dl.google.com");
  EXPECT_EQ(handle_rc_install().body, R"({"error":"Download failed: curl: (6) Could not resolve host: dl.google.com"})");
  // When curl fails without a message, a fixed text takes the place of curl's own.
  env_.set("FAKE_CURL_FAIL", "silent");
  EXPECT_EQ(handle_rc_install().body, R"({"error":"Download failed: network error"})");
  EXPECT_EQ(leftovers(), 0u);
  // The fake lies in bin below root_ and not in root_ itself, so no curl is found and the start
  // itself fails.
  env_.set("PATH", root_);
  EXPECT_EQ(handle_rc_install().body, R"({"error":"Download failed: Could not start curl (No such file or directory)."})");
}

}  // namespace
