// The scripted fake device of the remote-controller tests: a temporary folder
// with the fake adb first on PATH (its state folder built by make_device.py),
// a private app folder and temporary folder, and helpers for its call log
// and switches. One at a time: while it lives it sets PATH, APPDATA, TMPDIR
// and XDG_RUNTIME_DIR for the whole process, and puts them back when it ends,
// as it does with every variable a test sets through it and with the MTP
// push's pause before it reads a slot back again. PATH holds the fakes and
// links to the few ordinary programs they and the MTP script run, so a real
// adb, jmtpfs or fusermount on the machine never takes part.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "rc.h"
#include "support/support.h"

namespace qvtest {

inline constexpr const char* kSlotA = "0a1b2c3d-aaaa-4bbb-8ccc-000000000001";
inline constexpr const char* kSlotB = "0a1b2c3d-aaaa-4bbb-8ccc-000000000002";
inline constexpr const char* kSlotC = "0a1b2c3d-aaaa-4bbb-8ccc-000000000003";
inline constexpr const char* kSlotNotZip = "0a1b2c3d-aaaa-4bbb-8ccc-00000000000f";
inline constexpr const char* kSerial = "R5CT1234567";

// What the fake adb, its device shell, the MTP script, the fake jmtpfs and
// the fixture builder (python3) run.
inline constexpr const char* kDeviceTools[] = {
    "python3", "sh", "cat", "cmp", "cp", "date", "find", "grep", "head", "id", "ln",
    "ls", "mkdir", "mv", "rm", "sleep", "sort", "stat", "touch", "tr",
};

// A folder of links to these programs as the machine has them in /usr/bin or
// /bin, so a test's PATH holds them and nothing else the machine has installed.
inline std::string tools_folder(const std::string& root, std::span<const char* const> programs) {
  const std::string folder = root + "/tools";
  std::filesystem::create_directories(folder);
  for (const char* program : programs) {
    if (std::filesystem::is_symlink(folder + "/" + program)) continue;  // linked by an earlier call
    for (const char* dir : {"/usr/bin/", "/bin/"})
      if (::access((std::string(dir) + program).c_str(), X_OK) == 0) {
        std::filesystem::create_symlink(std::string(dir) + program, folder + "/" + program);
        break;
      }
  }
  return folder;
}

inline std::string device_tools_folder(const std::string& root) {
  return tools_folder(root, kDeviceTools);
}

inline std::string slot_device_path(const std::string& id, const std::string& package = "dji.go.v5") {
  return "/sdcard/Android/data/" + package + "/files/waypoint/" + id + "/" + id + ".kmz";
}

class FakeDevice {
 public:
  FakeDevice() {
    root_ = temp_dir();
    bin_ = root_ + "/bin";
    state_ = bin_ + "/state";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::create_symlink(source_path("tests/fake_device/adb"), bin_ + "/adb");
    // Debian's Python, as for the oracles: not whichever one PATH names first.
    const auto built = run_command({"/usr/bin/python3", source_path("tests/fake_device/make_device.py"), "adb", state_});
    // Without its state no device test means anything: the test ends here.
    if (built.exit_code != 0) throw std::runtime_error("the fake device was not built: " + built.err);
    set_env("PATH", bin_ + ":" + device_tools_folder(root_));
    set_env("APPDATA", root_ + "/appdata");
    set_env("TMPDIR", root_ + "/tmp");
    set_env("XDG_RUNTIME_DIR", root_ + "/run");
    set_env("QV_MTP_ROOTS", std::nullopt);
    forget_fly_packages();  // a new device: the package is asked for again
    // Its files show what was written at once: a push that reads back other
    // bytes looks again without waiting.
    pause_ = set_mtp_confirm_pause(std::chrono::milliseconds(0));
  }
  ~FakeDevice() { set_mtp_confirm_pause(pause_); }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Sets (or removes) a variable for the life of the device; every one goes
  // back as it was when the device ends.
  void set_env(const std::string& name, std::optional<std::string> value) { env_.set(name, std::move(value)); }

  const std::string& root() const { return root_; }
  const std::string& bin() const { return bin_; }
  const std::string& state() const { return state_; }
  std::string app_folder() const { return root_ + "/appdata/Vorlund Quorvane"; }
  std::string device_file(const std::string& device_path) const { return state_ + "/device" + device_path; }

  // Puts tests/fake_device/<fake> first on PATH as `name`.
  void add_fake(const std::string& fake, const std::string& name) const {
    std::filesystem::create_symlink(source_path("tests/fake_device/" + fake), bin_ + "/" + name);
  }

  void set_switches(const std::string& lines) const { write_file(state_ + "/switches", lines); }
  void set_packages(const std::string& lines) const { write_file(state_ + "/packages", lines); }

  // Every call so far: the arguments after the program name.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = read_file(state_ + "/log");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      auto parsed = parse_json(text.substr(start, end - start));
      std::vector<std::string> args;
      if (parsed)
        for (const auto& item : parsed->items) args.push_back(item.text);
      out.push_back(std::move(args));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::size_t call_count() const { return calls().size(); }

  // Waits until the device has been called at least `n` times, woken by the
  // writes to its log; the limit only ends a test that failed.
  bool wait_for_calls(std::size_t n, int limit_ms = 60'000) const {
    return wait_for_change(state_, [&] { return call_count() >= n; }, limit_ms);
  }
  // Waits until `done()` holds, asking again after each call the device logs.
  bool wait_until(const std::function<bool()>& done, int limit_ms = 60'000) const {
    return wait_for_change(state_, done, limit_ms);
  }
  void clear_log() const { write_file(state_ + "/log", ""); }

  // Folders of the program left in the private temporary folder.
  std::size_t temp_entries() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/tmp"))
      if (e.path().filename().string().starts_with("qv_")) ++n;
    return n;
  }

 private:
  EnvGuard env_;
  std::string root_, bin_, state_;
  std::chrono::milliseconds pause_{};
};

// The verb of a logged call ("-s SERIAL" skipped) and the rest.
inline std::vector<std::string> call_words(const std::vector<std::string>& call) {
  if (call.size() >= 2 && call[0] == "-s") return {call.begin() + 2, call.end()};
  return call;
}

}  // namespace qvtest
