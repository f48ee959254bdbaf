// The five /api/rc/ routes and the platform-tools install. Device work runs
// under rc_lock; the upload plans under plan_lock first and lets it go before
// it touches the device, so planning never waits for a slow transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "fetch.h"
#include "planner.h"
#include "process.h"
#include "rc.h"
#include "util.h"
#include "zip.h"

// Each route turns its JSON body into a method and serial, lists the slots on the controller and
// hands the listing on to the slot functions. Upload and restore meet in the backup folders: an
// upload leaves stamped copies there, and a restore writes the newest one back. Failures travel as
// std::expected texts and become error replies. The install runs in a fixed order of download,
// checksum, unpacking into a staging folder and a swap, so a bad archive never reaches the folder
// in use. It shares this mutex with the device routes, since they run the adb it replaces.
std::mutex rc_lock;

namespace {

// 200 MiB (200 * 1,048,576 bytes), given to read_zip as its limit when the platform-tools archive
// is unpacked.
constexpr std::uint64_t kToolsEntryCap = 209'715'200;

}  // namespace

// This cannot fail: a body that is no object, or a member of the wrong kind, leaves the defaults
// of RcSelection in place.
RcSelection read_rc_selection(const JsonValue& value) {
  RcSelection selection;
  if (value.kind != JsonKind::Object) return selection;
  if (const JsonValue* method = value.find("method"); method && method->is_text()) selection.method = method->text;
  // An empty serial counts as none, so a serial that is set is never an empty string.
  if (const JsonValue* serial = value.find("serial"); serial && serial->is_text() && !serial->text.empty())
    selection.serial = serial->text;
  return selection;
}

HttpResponse handle_rc_status() {
  // Taken before find_adb, so the lookup cannot run while an install is exchanging the tools
  // folder.
  std::lock_guard guard(rc_lock);
  const bool adb = find_adb().has_value();
  JsonValue reply = JsonValue::object({{"adb", JsonValue::boolean(adb)},
                                       {"devices", JsonValue::list()},
                                       {"mtp", JsonValue::boolean(true)},
                                       {"local", JsonValue::boolean(false)},
                                       {"direct", JsonValue::boolean(false)}});
  // A failed device listing is no failed request: the reply keeps its empty device list and
  // carries the reason in adb_error.
  if (adb) {
    if (auto devices = adb_list_devices()) json_set_key(reply, "devices", std::move(*devices));
    else json_set_key(reply, "adb_error", JsonValue::str(devices.error()));
  }
  return json_response(reply);
}

namespace {

// What the device shows about the flight app when no slot was found.
std::string adb_diagnostics(const std::string& serial) {
  const std::string package = detect_fly_package(serial).value_or("dji.go.v5");
  const std::string base = "/sdcard/Android/data/" + package;
  const std::pair<std::string, std::string> sections[] = {
      {"Android / DJI apps", "getprop ro.build.version.release; pm list packages 2>/dev/null | grep -i dji"},
      {base + "/files", "ls -la " + base + "/files/ 2>&1 | head -40"},
      {"files changed in the last 3 h",
       "find " + base + " /sdcard/DJI -type f -mmin -180 2>/dev/null | grep -v -i -e cache -e log | head -60"},
      {"waypoint / mission paths", "find " + base + " /sdcard -maxdepth 6 -iname '*waypoint*' 2>/dev/null | head -30"},
      {".kmz / .kml files", "find /sdcard -iname '*.km[lz]' 2>/dev/null | head -30"},
  };
  std::string diag;
  for (const auto& [title, command] : sections) {
    std::string output;
    // The closing "true" makes the shell line end with status 0. Without it a grep that matches
    // nothing would end with 1, though an empty result is a normal answer here and is shown as
    // "(nothing)".
    if (auto out = run_adb({"shell", command + "; true"}, serial, kAdbTimeoutS)) {
      const std::string text = bytes_to_string_lossy(*out);
      output = std::string(trim_white_space(text));
      if (output.empty()) output = "(nothing)";
    } else {
      // An error fills only its own section, so the remaining commands still run and report.
      output = "error: " + out.error();
    }
    if (!diag.empty()) diag += "\n\n";
    diag += "## " + title + "\n" + output;
  }
  return diag;
}

}  // namespace

HttpResponse handle_rc_slots(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  const RcSelection selection = read_rc_selection(request);
  // Taken after the body is parsed, so a malformed request is answered without waiting for the
  // device.
  std::lock_guard guard(rc_lock);
  auto listing = list_rc_slots(selection.method, selection.serial);
  if (!listing) return error_response(listing.error());
  JsonValue slots = JsonValue::list();
  // Only info is moved out. restorable_backups still reads the uuid and path of these slots, and
  // the device label, further down.
  for (auto& slot : listing->slots) slots.items.push_back(std::move(slot.info));
  JsonValue diag;
  if (selection.method == "adb" && slots.items.empty()) diag = JsonValue::str(adb_diagnostics(*selection.serial));
  // Slots whose backup Restore can write, also those whose file is gone.
  JsonValue backups = JsonValue::list();
  // Any method other than "adb" is treated as "mtp", as in handle_rc_restore and
  // upload_missions_to_rc.
  const std::string method = selection.method == "adb" ? "adb" : "mtp";
  // When the backups cannot be determined the list stays empty and the slots are still returned.
  if (auto ids = restorable_backups(method, selection.serial, *listing))
    for (auto& id : *ids) backups.items.push_back(JsonValue::str(std::move(id)));
  return json_response(JsonValue::object({{"device", JsonValue::str(std::move(listing->device))},
                                          {"slots", std::move(slots)},
                                          {"diag", std::move(diag)},
                                          {"backups", std::move(backups)}}));
}

// The overload below takes the planning steps as an argument, so a caller can plan with others
// than the default ones.
HttpResponse handle_rc_upload(std::string_view body) { return handle_rc_upload(body, default_planning_steps()); }

HttpResponse handle_rc_upload(std::string_view body, const PlanningSteps& steps) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  JsonValue rc = JsonValue::object();
  if (const JsonValue* member = request.find("rc")) rc = clone_json_value(*member);
  const RcSelection selection = read_rc_selection(rc);
  UploadRequest upload;
  upload.method = selection.method;
  upload.serial = selection.serial;
  // An absent or empty rc keeps the defaults of UploadRequest. Once rc has any member, a missing
  // restart or use_template counts as true: {"method":"adb"} asks for both.
  if (rc.kind == JsonKind::Object && !rc.entries.empty()) {
    // Entries are matched to missions by position, so an item that is not text is kept as an empty
    // place. With ["a", null, "b"] the second mission is skipped and the third still goes to slot
    // b.
    if (const JsonValue* assign = rc.find("assign"); assign && assign->kind == JsonKind::List)
      for (const auto& item : assign->items)
        upload.assignment.push_back(item.is_text() ? std::optional<std::string>(item.text) : std::nullopt);
    const JsonValue* restart = rc.find("restart");
    upload.restart = !restart || json_truthy(*restart);
    const JsonValue* use_template = rc.find("use_template");
    upload.use_template = !use_template || json_truthy(*use_template);
  }
  std::optional<std::string> template_text;
  if (const JsonValue* text = request.find("template"); text && text->is_text()) template_text = text->text;
  // A bad template is answered before any lock, so it never waits for a device.
  auto decoded = decode_mission_template(template_text);
  if (!decoded) return error_response(decoded.error());
  upload.request_template = std::move(*decoded);

  // Declared outside the block so that the plan outlives the planning lock. The empty error is
  // only a placeholder until plan_from_request assigns the result.
  std::expected<Plan, std::string> plan = std::unexpected(std::string());
  {
    const PlanLockHold planning;
    plan = plan_from_request(steps, request, true);
  }
  if (!plan) return error_response(plan.error());
  std::lock_guard guard(rc_lock);
  // An error here means the upload as a whole could not go ahead, for example because the slots
  // could not be listed. A mission that fails by itself is an entry with ok false in a normal
  // reply.
  auto reply = upload_missions_to_rc(*plan, upload);
  if (!reply) return error_response(reply.error());
  return json_response(*reply);
}

namespace {

// What a restore replaces is kept apart from the upload backups, so the newest
// upload backup stays the slot before the last upload and a second Restore
// writes the same mission again. Nothing here can stop the write-back: a file
// that could not be kept is said in the reply, with why and what to do about it.
struct NotKept {
  std::string cause;   // ends "could not be kept"
  std::string advice;  // what to mend before the next restore or upload
};

std::optional<NotKept> keep_replaced_file(const std::string& method, const std::optional<std::string>& serial,
                                          const RcSlot& slot) {
  // Returns nothing when the copy was kept. Otherwise the caller gets a reason to report and
  // carries on with the write.
  auto bytes = read_slot_file(method, serial, slot);
  std::string unread;
  // A read can succeed and still hand over an error text or part of the file, so the length must
  // equal the listed size: 3200 bytes from a slot listed with 5000 are not kept as a copy.
  if (!bytes) unread = bytes.error();
  else if (static_cast<std::int64_t>(bytes->size()) != slot.size) unread = "it could not be read whole from the device";
  if (!unread.empty())
    return NotKept{": reading it from the controller failed (" + unread + ")",
                   "check the controller's cable and connection"};
  // newest_backup_name accepts only stamped .kmz names, so a restore looking through the slot's
  // folder passes over the name "replaced".
  auto kept = write_stamped_file(rc_backup_dir(slot.uuid) / "replaced", *bytes);
  if (kept) return std::nullopt;
  const std::string& why = kept.error();
  // write_stamped_file reports its failure as text, so a full disk (ENOSPC) or a used-up quota
  // (EDQUOT) is recognised by comparing wording. The comparison depends on both sides using the
  // same system_error_text.
  const bool full = why == system_error_text(ENOSPC) || why == system_error_text(EDQUOT);
  const std::string folder = app_dir().string();
  return NotKept{" in rc_backups/" + slot.uuid + "/replaced (" + why + ")",
                 full ? "free space in the app folder " + folder : "make the app folder " + folder + " writable"};
}

// Only a write that went through has taken the mission from the slot; one
// that failed may have left it whole, or cut the restored file short.
std::string not_kept_text(const NotKept& not_kept, bool written) {
  // The cause brings its own leading colon or space and has no full stop, so it reads on from
  // "could not be kept" in both sentences.
  if (written)
    return "The mission the restore replaced could not be kept" + not_kept.cause +
           " - it is gone from the controller; " + not_kept.advice + " before the next restore or upload.";
  return "The mission in the slot could not be kept" + not_kept.cause +
         ", and the restore's write failed - the slot may still hold that mission, or part of the restored one; " +
         not_kept.advice + ", then check the slot on the controller before the next restore or upload.";
}

}  // namespace

HttpResponse handle_rc_restore(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  const RcSelection selection = read_rc_selection(request);
  const JsonValue* uuid = request.find("uuid");
  const std::string id = uuid && uuid->is_text() ? uuid->text : std::string();
  std::lock_guard guard(rc_lock);
  // Checked before the id becomes part of a folder path below.
  if (!is_valid_slot_id(id)) return error_response("invalid slot");
  const std::string method = selection.method == "adb" ? "adb" : "mtp";
  const auto folder = rc_backup_dir(id);
  const auto names = list_dir_file_names(folder);
  // The newest is chosen by stamp, then by counter as a number: with equal stamps "-10" wins over
  // "-9", and a name without a counter counts as 0.
  const auto newest = names ? newest_backup_name(*names) : std::optional<std::string>();
  if (!newest) return error_response("no backup for this slot");
  // Read before the device is asked for anything, so an unreadable backup ends the request with
  // the flight app still running and the slot untouched.
  auto bytes = read_whole_file(folder / *newest);
  if (!bytes) return error_response(system_error_text(bytes.error()));

  auto listing = list_rc_slots(method, selection.serial);
  if (!listing) return error_response(listing.error());
  // The last argument marks a restore: when the backup's recorded origin cannot be matched, the
  // search fails rather than falling back to the listed slot. The target found may be a slot whose
  // folder is there but whose file is gone.
  auto target = find_slot_target(method, selection.serial, id, *listing, true);
  if (!target) return error_response(target.error());

  // A default std::expected<void> holds success, so over mtp, where no app is stopped, the write
  // below goes ahead.
  std::expected<void, std::string> written;
  std::optional<NotKept> not_kept;
  if (method == "adb") written = stop_fly_app(*selection.serial, false);
  if (written) {
    // The copy is made after the app is stopped and before the push, the last moment at which the
    // old mission is sure to be there. A slot without a file has nothing to keep.
    if (target->has_file) not_kept = keep_replaced_file(method, selection.serial, target->slot);
    written = push_kmz_to_slot(method, selection.serial, target->slot, *bytes);
  }
  // DJI Fly is started again whatever happened above.
  std::expected<void, std::string> restarted;
  // Over mtp this stays at its default success, so no restart warning is added.
  if (method == "adb") restarted = stop_fly_app(*selection.serial, true);
  // A mission that could not be kept is said in every reply, a failed
  // write's too: the push may have begun to replace it.
  std::string warning = not_kept ? not_kept_text(*not_kept, written.has_value()) : std::string();
  if (written && !restarted) {
    if (!warning.empty()) warning += ' ';
    warning += "DJI Fly could not be restarted: " + restarted.error() + " - start it by hand.";
  }
  // The reply names either the restored backup or the error; a warning can accompany both.
  JsonValue reply = written ? JsonValue::object({{"file", json_string(*newest)}})
                            : JsonValue::object({{"error", json_string(written.error())}});
  if (!warning.empty()) json_set_key(reply, "warning", JsonValue::str(std::move(warning)));
  return json_response(reply);
}

// ---------------------------------------------------------------------------
// Platform-tools install

bool is_safe_archive_entry_name(std::string_view name) {
  // Two dots anywhere, as in "x..y", are refused too.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  // The length 3 is given because the set ends in a NUL byte. Built from the plain literal, the
  // view would stop before it and names containing NUL would pass.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // Only one slash is dropped, so "a//" becomes "a/" and is refused below for its empty last part.
  if (name.ends_with('/')) name.remove_suffix(1);  // a folder entry
  std::size_t start = 0;
  while (true) {
    const auto end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Walks the name part by part: "a/b" is accepted after b, while "a//b" fails on its empty
    // middle part and "a/./b" on the dot.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// A folder that is ours alone, below the app folder; rmdir-free removal at the end.
struct StagingFolder {
  std::filesystem::path path;
  // Runs on every way out of the install once staging exists, and so also removes the old tools
  // folder that the exchange has put in here.
  ~StagingFolder() {
    if (!path.empty()) remove_temp_dir(path);
  }
};

std::expected<void, std::string> write_tools_file(const std::filesystem::path& root, std::string_view name,
                                                  std::string_view bytes) {
  // Folders one by one, refusing anything that is not a plain folder of ours.
  std::filesystem::path folder = root;
  // For "platform-tools/lib64/x" this is "platform-tools/lib64". A name without a slash gives an
  // empty parent, and the file goes straight into root.
  const std::string_view parent = name.substr(0, name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/'));
  std::size_t start = 0;
  while (start < parent.size()) {
    const auto end = parent.find('/', start);
    folder /= std::string(parent.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // EEXIST is the usual case from the second file of a folder on. It does not tell what kind of
    // thing exists, which the next check settles.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(system_error_text(errno));
    struct stat info {};
    // lstat does not follow links, so a symbolic link standing where a folder belongs is refused
    // even if it leads to a folder.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return std::unexpected(std::string("The downloaded archive contains an unsafe path."));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto path = root / std::string(name);
  // O_NOFOLLOW refuses a link as the last part of the path, which the folder loop does not look
  // at. With O_TRUNC a name that occurs twice ends up with the later content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  return write_and_close(fd, bytes);
}

}  // namespace

std::expected<std::filesystem::path, std::string> install_platform_tools_archive(
    std::string_view archive, const std::filesystem::path& app_folder) {
  auto entries = read_zip(archive, kToolsEntryCap);
  if (!entries) return std::unexpected(entries.error());
  // Every name is checked before the first byte is written.
  for (const auto& entry : *entries)
    if (!is_safe_archive_entry_name(entry.name))
      return std::unexpected(std::string("The downloaded archive contains an unsafe path."));

  // Staging lies inside the app folder so that the renames below stay within one file system; a
  // rename across two would fail. mkdtemp writes the real name over the X characters, so the
  // string has to be modifiable.
  std::string pattern = (app_folder / ".platform-tools-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error_text(errno));
  StagingFolder staging{pattern};
  for (const auto& entry : *entries) {
    // Folder entries need no work, as write_tools_file makes the parents of each file. A folder
    // with no files in it is therefore not created.
    if (entry.name.ends_with('/')) continue;
    if (auto written = write_tools_file(staging.path, entry.name, entry.data); !written) return std::unexpected(written.error());
  }
  const auto fresh = staging.path / "platform-tools";
  struct stat info {};
  // Checked while the old tools are still in place, so an archive without a regular adb file
  // changes nothing.
  if (::lstat((fresh / "adb").c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(std::string(adb_missing_after_install_error()));
  // The files were created with mode 0644 and could not be run. fastboot may be absent, so it is
  // looked at again rather than assumed.
  for (const char* program : {"adb", "fastboot"})
    if (::lstat((fresh / program).c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::chmod((fresh / program).c_str(), 0755);

  // The new folder takes the old one's place in one step; the old one leaves with the staging folder.
  const auto target = app_folder / "platform-tools";
  // The exchange needs both names to exist. On success the old folder sits at the staging path of
  // the new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // No old folder, or a file system without the exchange: move the old one aside first.
    const int error = errno;
    // ENOENT means there is no old folder, so a plain rename will do. EINVAL means the exchange is
    // not supported, so the old folder is moved into staging to free the name. errno is saved
    // first because later calls may overwrite it.
    if (error != ENOENT && error != EINVAL) return std::unexpected(system_error_text(error));
    if (error == EINVAL && ::rename(target.c_str(), (staging.path / "old").c_str()) != 0)
      return std::unexpected(system_error_text(errno));
    if (::rename(fresh.c_str(), target.c_str()) != 0) return std::unexpected(system_error_text(errno));
  }
  return target / "adb";
}

namespace {

// Gives back the whole archive as bytes. Once the folder exists, each outcome is stored in result
// instead of returned at once, so the single removal at the end covers them all.
std::expected<std::string, std::string> download_platform_tools(const std::string& url) {
  auto folder = make_temp_dir("pt");
  if (!folder) return std::unexpected(folder.error());
  const auto file = *folder / "platform-tools.zip";
  CurlCommand command;
  // HTTPS is required for the first address and for redirects alike, of which at most three are
  // followed. --fail turns an HTTP error into a failed run; otherwise its error page would be
  // saved as the archive. -sS hides the progress meter but keeps the error message that is read
  // below.
  command.args = {"-sS", "-L", "--max-redirs", "3", "--proto", "=https", "--proto-redir", "=https", "--fail",
                  "--max-time", "300", "-A", std::string(curl_user_agent()), "-o", file.string(), url};
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  ProcessOptions options;
  options.timeout = curl_watchdog(command);
  auto run = run_process(argv, options);
  // This text remains when curl fails without writing a reason, as it can when it is stopped on a
  // timeout.
  std::expected<std::string, std::string> result = std::unexpected(std::string("network error"));
  if (!run) {
    result = std::unexpected("Could not start curl (" + run.error() + ").");
  } else if (run->exit_code != 0 || run->signal != 0 || run->timed_out) {
    const std::string err = bytes_to_string_lossy(run->err);
    const std::string_view reason = trim_white_space(err);
    if (!reason.empty()) result = std::unexpected(std::string(reason));
  } else if (auto bytes = read_whole_file(file)) {
    result = std::move(*bytes);
  } else {
    result = std::unexpected(system_error_text(bytes.error()));
  }
  remove_temp_dir(*folder);
  return result;
}

}  // namespace

HttpResponse handle_rc_install() {
  // Held through the download too, so the other routes wait for it before any device work, and
  // none of them runs adb during the swap.
  std::lock_guard guard(rc_lock);
  const auto fail = [](std::string_view reason) { return error_response("Download failed: " + std::string(reason)); };
  std::string url(kPlatformToolsUrl);
  std::string expected_hash(kPlatformToolsSha256);
  if (auto override_url = unicode_env("QV_PLATFORM_TOOLS_URL")) {
    auto override_hash = unicode_env("QV_PLATFORM_TOOLS_SHA256");
    // A SHA-256 is 32 bytes, hence 64 hex digits. Only the length is checked here; a wrong
    // character simply makes the comparison below fail.
    if (!override_hash || override_hash->size() != 64)
      return fail("Set QV_PLATFORM_TOOLS_SHA256 to the archive's SHA-256 when QV_PLATFORM_TOOLS_URL is set.");
    url = std::move(*override_url);
    // The digests are compared character by character, so a hash given in capitals is lowered
    // first.
    expected_hash = to_lower_ascii(*override_hash);
  }
  auto archive = download_platform_tools(url);
  if (!archive) return fail(archive.error());
  // Nothing is unpacked until the digest matches.
  if (sha256_hex(*archive) != expected_hash)
    return fail("The archive does not have the expected checksum - try again later, or install adb with 'apt install adb'.");
  // Checked after the download, which takes a while: a folder moved meanwhile is another copy's.
  if (const auto lost = app_dir_lost()) return error_response(*lost);
  const auto app_folder = app_dir();
  auto installed = install_platform_tools_archive(*archive, app_folder);
  if (!installed) return fail(installed.error());
  // Looked up afresh instead of using the path the install returned, so the reply names the adb
  // that the status route's lookup would find.
  const auto adb = find_adb();
  if (!adb) return fail(adb_missing_after_install_error());
  return json_response(JsonValue::object({{"path", json_string(adb->string())}}));
}
