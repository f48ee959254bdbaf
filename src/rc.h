// Remote-controller transfer: the adb runner, the MTP bridge (an embedded sh
// script run as a child), device and flight-app lookup, slot listing with
// previews, slot writing, backups, upload, restore, the platform-tools install
// and the five /api/rc/ routes. Every device access happens in a child process
// bounded by a time-out; the routes serialise device work with rc_lock and
// take plan_lock only while planning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"
#include "json.h"
#include "out.h"
#include "plan.h"

// ---------------------------------------------------------------------------
// Child processes and the adb runner

struct ChildOutput {
  std::string out;
  std::string err;
  bool success = false;  // exit code 0
};

struct ChildCommand {
  std::vector<std::string> argv;  // program path first
  std::vector<std::string> env;   // "NAME=value" added to the child's own environment
};

inline constexpr unsigned kAdbTimeoutS = 90;
inline constexpr unsigned kAdbPushTimeoutS = 120;
inline constexpr unsigned kMtpTimeoutS = 180;

// Runs the child with stdin from /dev/null; kills its whole process group at the limit.
std::expected<ChildOutput, std::string> run_with_timeout(const ChildCommand& command,
                                                         std::chrono::milliseconds limit);
std::expected<ChildOutput, std::string> run_with_timeout(const ChildCommand& command, unsigned timeout_s);

// <app folder>/platform-tools/adb, else the first "adb" on PATH; regular
// executable files only.
std::optional<std::filesystem::path> find_adb();
std::optional<std::filesystem::path> find_adb_in(const std::filesystem::path& app_folder,
                                                 const std::optional<std::string>& path_variable);

// Letters, digits, '-', '.', ':' and '_'; not empty, not starting with '-'.
bool is_valid_serial(std::string_view serial);

// adb's standard output, or one text for the user.
std::expected<std::string, std::string> run_adb(const std::vector<std::string>& args,
                                                const std::optional<std::string>& serial,
                                                unsigned timeout_s);

// Where make_temp_dir makes its folders: the temporary folder ($TMPDIR), else /tmp.
std::filesystem::path staging_parent();
// A fresh private folder "qv_{tag}_XXXXXX" in the temporary folder.
std::expected<std::filesystem::path, std::string> make_temp_dir(std::string_view tag);
// Removes a folder made by make_temp_dir with its contents; errors are ignored.
void remove_temp_dir(const std::filesystem::path& dir);

std::string bytes_to_string_lossy(std::string_view bytes);

// Writes every byte to an open file, optionally syncs it, and closes it in
// every case; the error is the system's message.
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes, bool sync = false);

struct LineReader {
  std::string_view text;
  std::size_t pos = 0;
};
// The next line without trailing white space; a "\r" before "\n" is dropped.
std::optional<std::string> next_trimmed_line(LineReader& reader);
std::vector<std::string> trimmed_lines(std::string_view text);

std::string_view no_device_error();
std::string_view adb_missing_after_install_error();

// ---------------------------------------------------------------------------
// MTP bridge

// Runs the script in `mode` ("list", "pull", "push") with QV_{KEY} variables.
// The result is its output lines, or the first "ERROR|" text, or the tail of
// its error output.
std::expected<std::vector<std::string>, std::string> run_mtp_script(
    std::string_view mode, const std::vector<std::pair<std::string, std::string>>& params,
    std::chrono::milliseconds limit = std::chrono::seconds(kMtpTimeoutS));

// How long a push waits before it reads the slot's file back again when the
// bytes did not match yet (the device may show them late); 500 ms unless
// changed. Returns the pause it replaces. Tests shorten it.
std::chrono::milliseconds set_mtp_confirm_pause(std::chrono::milliseconds pause);

// Lines or error of a finished script run (exit code, output).
std::expected<std::vector<std::string>, std::string> read_mtp_output(const ChildOutput& output);

// The "not found" message of a NOTFOUND answer, with its DIAG lines.
std::string mtp_not_found_message(const std::vector<std::string>& lines);

// ---------------------------------------------------------------------------
// Devices and the flight-app package

// {"serial", "state", "model"} per device line after adb's header.
JsonValue parse_adb_devices(std::string_view output);
std::expected<JsonValue, std::string> adb_list_devices();

// A package name that can never change a device shell line.
bool is_safe_package_name(std::string_view name);
// Chooses among "package:" lines; "dji.go.v5" when nothing usable is there.
std::string choose_fly_package(std::string_view pm_output);
// Asked once per serial and kept for the life of the process; failures are not kept.
std::expected<std::string, std::string> detect_fly_package(const std::string& serial);
// Forgets every kept package, as a new process starts (the tests' fake
// devices each start so).
void forget_fly_packages();

// ---------------------------------------------------------------------------
// Slot listing

struct RcSlot {
  std::string uuid;
  std::string path;  // the device path (adb) or the slot id again (MTP)
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  JsonValue info;
};

struct SlotListing {
  std::string device;
  std::vector<RcSlot> slots;
  // MTP: slot folders that hold no KMZ (a failed write may have left one so).
  std::vector<std::string> empty_folders;
};

// 1 to 80 ASCII letters, digits, '-' and '_'.
bool is_valid_slot_id(std::string_view id);

// /sdcard/Android/data/<package>/files/waypoint/.../<id>/<id>.kmz with safe
// segments only.
bool is_safe_device_path(std::string_view path);

// Seconds since 1970 of a UTC civil date and time (no range checks).
std::int64_t civil_to_unix_seconds(std::int64_t year, std::int64_t month, std::int64_t day,
                                   std::int64_t hour, std::int64_t minute, std::int64_t second);
// "YYYY-MM-DDTHH:MM:SS" read as UTC; 0 when it cannot be read or lies before 1980.
std::int64_t mtp_date_to_unix(std::string_view date);

SlotListing parse_mtp_listing(const std::vector<std::string>& lines);
// Adds "waypoints", "lon", "lat" of a slot KMZ to its info when they can be read.
void add_slot_preview(JsonValue& info, std::string_view kmz);

std::expected<SlotListing, std::string> list_rc_slots(std::string_view method,
                                                      const std::optional<std::string>& serial);

// ---------------------------------------------------------------------------
// Slot writing, backups and the flight app

std::expected<void, std::string> stop_fly_app(const std::string& serial, bool relaunch);
// Writes the slot's file and reads it back: done only when the device holds
// exactly these bytes.
std::expected<void, std::string> push_kmz_to_slot(std::string_view method,
                                                  const std::optional<std::string>& serial,
                                                  const RcSlot& slot, std::string_view kmz);
std::string_view mismatch_after_push_error();

// The slot's current file as the device hands it over, not yet checked.
std::expected<std::string, std::string> read_slot_file(const std::string& method,
                                                       const std::optional<std::string>& serial,
                                                       const RcSlot& slot);
// The flight app's package of an MTP device label "<device> - <package>".
std::string_view package_of_mtp_label(std::string_view label);
// A mission file whose ZIP directory and every entry (with its checksum) read.
bool is_complete_kmz(std::string_view bytes);

std::filesystem::path rc_backup_dir(std::string_view slot_id);
std::string utc_stamp_text();
std::string utc_stamp_for(std::int64_t unix_seconds);
// The valid UTF-8 names of a folder in the file system's order, or the system's message.
std::expected<std::vector<std::string>, std::string> list_dir_file_names(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Upload, restore and install

// Only one route talks to a device at a time. Never held together with
// plan_lock: the upload plans first and lets plan_lock go before taking it.
extern std::mutex rc_lock;

// The newest of the backup names "YYYYMMDD-HHMMSS.kmz" and "YYYYMMDD-HHMMSS-k.kmz"
// (by stamp, then by counter; the plain name before "-1"); other names do not count.
std::optional<std::string> newest_backup_name(const std::vector<std::string>& names);

// Where a backup came from, kept in a side file beside it, so a restore writes
// into that very slot even when the slot's file is gone from the listing.
struct BackupOrigin {
  std::string method;   // "adb" or "mtp"
  std::string package;  // the flight app's package, when known
  std::string path;     // the device path (adb) or the slot id (MTP)
};
// "<backup name without .kmz>.json" beside the backup.
std::filesystem::path backup_origin_path(const std::filesystem::path& backup);
std::optional<BackupOrigin> read_backup_origin(const std::filesystem::path& backup);
// The slot's newest upload backup, when it has one.
std::optional<std::filesystem::path> newest_backup_of(std::string_view slot_id);

// What one upload sent to a slot (its SHA-256), kept in the side file of the
// backup that holds the slot's mission from before it; confirmed once the
// device was seen to hold exactly those bytes.
struct UploadRecord {
  std::string sha256;
  bool confirmed = false;
};
// The records in the backup's side file, oldest first; none for a side file
// written before uploads were recorded, or for no side file.
std::vector<UploadRecord> read_upload_records(const std::filesystem::path& backup);
// Appends an unconfirmed record, keeping the rest of the side file.
std::expected<void, std::string> add_upload_record(const std::filesystem::path& backup, std::string_view sha256);
// Marks the newest unconfirmed record of these bytes confirmed.
std::expected<void, std::string> confirm_upload_record(const std::filesystem::path& backup, std::string_view sha256);
// Whether bytes of this digest are what an upload sent whose write was never
// confirmed (the newest record of that digest decides).
bool is_unconfirmed_upload(const std::vector<UploadRecord>& records, std::string_view sha256);

// Why an upload made no backup of what its slot held.
enum class BackupSkip {
  None,
  Incomplete,   // not a whole KMZ: what a failed write left
  Unconfirmed,  // the whole file of an earlier upload that was never confirmed
  Missing,      // the slot's folder holds no mission file
};

struct SlotBackup {
  // None: nothing was kept, so the slot's newest backup is still the mission
  // from before the failed upload.
  std::optional<std::filesystem::path> path;
  std::string bytes;
  // The backup that holds the slot's mission from before this upload; its side
  // file records what this upload sends.
  std::filesystem::path mission;
  BackupSkip skipped = BackupSkip::None;
};
// Reads the slot's current file, checks that it is the whole file the listing
// announced and, when it is a complete KMZ that no unconfirmed upload sent,
// keeps it in the slot's backup folder with its origin. `device` is the
// listing's device label.
std::expected<SlotBackup, std::string> back_up_slot(const std::string& method,
                                                    const std::optional<std::string>& serial, const RcSlot& slot,
                                                    std::string_view device);
// Writes `bytes` as a new file "<stamp>[-k].kmz" in `folder`, made if missing.
std::expected<std::filesystem::path, std::string> write_stamped_file(const std::filesystem::path& folder,
                                                                     std::string_view bytes);

// The slot an upload or a restore of one id writes into. `has_file`: the
// slot holds a mission file of the listed size, so it is read before it is
// replaced.
struct SlotTarget {
  RcSlot slot;
  bool has_file = false;
};
// The listed slot of the id, unless the id's newest backup came from another
// slot of that id (another flight app's folder): that slot stays the id's slot
// while its folder is there and holds no mission file, and for a restore also
// when it holds one. Never another app's slot than the backup's.
std::expected<SlotTarget, std::string> find_slot_target(const std::string& method,
                                                        const std::optional<std::string>& serial,
                                                        const std::string& id, const SlotListing& listing,
                                                        bool restore);
// The ids of every slot with a backup that a restore can write on this device
// (listed or not), sorted; none when the backup store cannot be read.
std::expected<std::vector<std::string>, std::string> restorable_backups(const std::string& method,
                                                                        const std::optional<std::string>& serial,
                                                                        const SlotListing& listing);

struct UploadRequest {
  std::string method;
  std::optional<std::string> serial;
  std::vector<std::optional<std::string>> assignment;
  bool restart = true;
  bool use_template = true;
  MissionTemplate request_template;
};

std::expected<JsonValue, std::string> upload_missions_to_rc(const Plan& plan, const UploadRequest& request);

struct RcSelection {
  std::string method;
  std::optional<std::string> serial;
};
RcSelection read_rc_selection(const JsonValue& value);

// Platform-tools archive: where it comes from and what it must hash to.
inline constexpr std::string_view kPlatformToolsUrl =
    "https://dl.google.com/android/repository/platform-tools_r35.0.2-linux.zip";
inline constexpr std::string_view kPlatformToolsSha256 =
    "acfdcccb123a8718c46c46c059b2f621140194e5ec1ac9d81715be3d6ab6cd0a";

// Whether an archive entry name may be written below the app folder.
bool is_safe_archive_entry_name(std::string_view name);
// Unpacks the platform tools from the archive bytes into <app folder>/platform-tools.
std::expected<std::filesystem::path, std::string> install_platform_tools_archive(
    std::string_view archive, const std::filesystem::path& app_folder);

HttpResponse handle_rc_status();
HttpResponse handle_rc_slots(std::string_view body);
HttpResponse handle_rc_upload(std::string_view body);
// The same, planned through `steps` (the server's carry the pilot's own slider ranges).
struct PlanningSteps;
HttpResponse handle_rc_upload(std::string_view body, const PlanningSteps& steps);
HttpResponse handle_rc_restore(std::string_view body);
HttpResponse handle_rc_install();
