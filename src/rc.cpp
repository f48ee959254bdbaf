// The device layer over adb: the runner, device and package lookup, slot
// listing with previews and slot writing. The MTP bridge lives in rc_mtp.cpp.
#include "rc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "fetch.h"
#include "process.h"
#include "util.h"
#include "zip.h"

namespace {

// adb output beyond this is no answer we expect (a slot KMZ is a few hundred KB).
constexpr std::size_t kChildOutputCap = std::size_t{64} << 20;
// Handed to read_zip as the limit when add_slot_preview opens a slot's archive; 5 * 1024 * 1024.
constexpr std::uint64_t kPreviewEntryCap = 5'242'880;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The regular-file test is needed because a folder also passes access with X_OK. stat follows
// links, so a link to an executable counts as one.
bool is_regular_executable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece, so
// pieces[0] exists for every input. The pieces are views into text and must not outlive it.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

}  // namespace

// ---------------------------------------------------------------------------
// Runner

std::expected<ChildOutput, std::string> run_with_timeout(const ChildCommand& command,
                                                         std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.env_additions = command.env;
  options.timeout = limit;
  options.output_cap = kChildOutputCap;
  // run_process reports a time-out or an overflow as flags on a successful result, so both must be
  // tested below before the output is used.
  auto run = run_process(command.argv, options);
  if (!run) return std::unexpected("could not start the program: " + run.error());
  if (run->timed_out) return std::unexpected(std::string("the device did not answer in time"));
  if (run->output_capped)
    return std::unexpected(std::string("The device sent more than 64 MB of output - check the cable and try again."));
  // Both tests are needed: a child ended by a signal leaves exit_code at 0, so the exit code alone
  // would count it as a success.
  return ChildOutput{std::move(run->out), std::move(run->err), run->signal == 0 && run->exit_code == 0};
}

std::expected<ChildOutput, std::string> run_with_timeout(const ChildCommand& command, unsigned timeout_s) {
  // The seconds convert to milliseconds without loss, which selects the overload above rather than
  // this one.
  return run_with_timeout(command, std::chrono::seconds(timeout_s));
}

std::optional<std::filesystem::path> find_adb_in(const std::filesystem::path& app_folder,
                                                 const std::optional<std::string>& path_variable) {
  // The copy in the application folder wins over PATH, so an adb installed elsewhere is used only
  // when this one is absent or not executable.
  const auto bundled = app_folder / "platform-tools" / "adb";
  if (is_regular_executable(bundled)) return bundled;
  if (!path_variable) return std::nullopt;
  for (const auto entry : split_on(*path_variable, ':')) {
    // An empty entry would mean the working folder: never a place to run adb from.
    if (entry.empty()) continue;
    const auto candidate = std::filesystem::path(entry) / "adb";
    if (is_regular_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_adb() {
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and a std::string cannot be built from null; nullopt
  // then means that only the bundled copy is tried.
  return find_adb_in(app_dir(), path ? std::optional<std::string>(path) : std::nullopt);
}

bool is_valid_serial(std::string_view serial) {
  // The serial follows "-s" on adb's command line, so a leading '-' could be read as another
  // option. Inside the text a dash is fine: "emulator-5554" passes.
  if (serial.empty() || serial.front() == '-') return false;
  return std::ranges::all_of(serial, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Returns adb's standard output as raw bytes, which the binary reads with "exec-out" rely on;
// callers that want text decode it themselves. Without a serial no "-s" is passed and adb picks
// the device itself.
std::expected<std::string, std::string> run_adb(const std::vector<std::string>& args,
                                                const std::optional<std::string>& serial,
                                                unsigned timeout_s) {
  const auto adb = find_adb();
  if (!adb) return std::unexpected(std::string("ADB is not installed - press 'Install ADB tools'."));
  ChildCommand command;
  command.argv.push_back(adb->string());
  if (serial) {
    if (!is_valid_serial(*serial)) return std::unexpected(std::string("Invalid device id."));
    command.argv.push_back("-s");
    command.argv.push_back(*serial);
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto run = run_with_timeout(command, timeout_s);
  if (!run) return std::unexpected(run.error());
  if (run->success) return std::move(run->out);
  // On failure the message comes from standard error, or from standard output when standard error
  // is empty. The decoded text must stay in a named variable because trimmed is a view into it.
  const std::string text = bytes_to_string_lossy(!run->err.empty() ? run->err : run->out);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("adb failed"));
  return std::unexpected(std::string(trimmed));
}

std::filesystem::path staging_parent() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  // temp_directory_path fails, for example, when TMPDIR names a folder that does not exist.
  if (error) base = "/tmp";
  return base;
}

std::expected<std::filesystem::path, std::string> make_temp_dir(std::string_view tag) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
  // and after the call it holds the real folder name.
  std::string pattern = (staging_parent() / ("qv_" + std::string(tag) + "_XXXXXX")).string();
  // mkdtemp picks a name nobody holds yet and makes it private to us.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error_text(errno));
  return std::filesystem::path(pattern);
}

void remove_temp_dir(const std::filesystem::path& dir) {
  // Cleanup is best effort: the error_code overload keeps remove_all from throwing, so a folder
  // that cannot be deleted does not replace the result of the work done in it.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string bytes_to_string_lossy(std::string_view bytes) { return unmarked(decode_utf8_lossy(bytes)); }

// Takes over fd and closes it on success and on failure, so the caller must not close it again.
// The first error is the one reported.
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes, bool sync) {
  int error = 0;
  while (!bytes.empty() && error == 0) {
    // write may accept only part of the bytes; the loop drops what was written and goes on with
    // the rest. An interrupted call wrote nothing and is repeated.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) error = errno;
    else bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (error == 0 && sync && ::fsync(fd) != 0) error = errno;
  // Some file systems report a failed write only at close, so this result counts too, unless an
  // earlier error is already held.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(system_error_text(error));
  return {};
}

std::optional<std::string> next_trimmed_line(LineReader& reader) {
  // A text that ends in a newline yields no extra empty line, because pos then equals the text
  // size. A last line without a newline is still returned.
  if (reader.pos >= reader.text.size()) return std::nullopt;
  const auto end = reader.text.find('\n', reader.pos);
  std::string_view line = reader.text.substr(reader.pos, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - reader.pos);
  reader.pos = end == std::string_view::npos ? reader.text.size() : end + 1;
  // Trailing white space only: the leading part of a line is data.
  const std::string_view trimmed = trim_white_space(line);
  // trimmed must be a view into line for this subtraction to hold. For "  ab \r" trimmed is "ab"
  // and lead is 2, so the first 4 characters are returned: the indent stays and the end goes.
  const std::size_t lead = trimmed.empty() ? line.size() : static_cast<std::size_t>(trimmed.data() - line.data());
  return std::string(line.substr(0, lead + trimmed.size()));
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  // The reader only refers to text, but each line is returned as its own string, so the result
  // does not depend on text staying alive.
  LineReader reader{text};
  while (auto line = next_trimmed_line(reader)) lines.push_back(std::move(*line));
  return lines;
}

std::string_view no_device_error() { return "No device selected."; }
std::string_view adb_missing_after_install_error() { return "ADB was downloaded but not found."; }

// ---------------------------------------------------------------------------
// Devices and the flight-app package

namespace {

// Unlike split_on, runs of separators count as one and no empty word is produced. '\r' is a
// separator so that a CRLF line end does not stick to the last word. The words are views into
// line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

// Pairs of device serial and flight-app package, so the device is asked once rather than at every
// listing or stop. Hold lock for each access to entries.
struct PackageCache {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> entries;
};

PackageCache& fly_package_cache() {
  // A local static is created at the first call, and the language makes that creation thread-safe.
  static PackageCache cache;
  return cache;
}

// The order matters: choose_fly_package takes the first one that is installed, and falls back to
// entry 0 when the device reports no usable name.
constexpr std::string_view kFlyPackages[] = {"dji.go.v5", "dji.go.v6", "dji.go.v4"};

}  // namespace

JsonValue parse_adb_devices(std::string_view output) {
  JsonValue devices = JsonValue::list();
  const std::string text = bytes_to_string_lossy(output);
  const auto lines = trimmed_lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = words_of(lines[i]);
    // Blank lines end here. The state is passed on as adb prints it, so "offline" and
    // "unauthorized" devices are listed too.
    if (words.size() < 2) continue;
    std::string model;
    // The fields after serial and state are key:value pairs, so the model is found by its key
    // rather than its position. "model:AB_12" becomes "AB 12"; without such a field the model
    // stays empty.
    for (std::size_t w = 2; w < words.size(); ++w) {
      if (!words[w].starts_with("model:")) continue;
      model = std::string(words[w].substr(6));
      std::ranges::replace(model, '_', ' ');
      break;
    }
    devices.items.push_back(JsonValue::object({{"serial", json_string(words[0])},
                                               {"state", json_string(words[1])},
                                               {"model", JsonValue::str(std::move(model))}}));
  }
  return devices;
}

std::expected<JsonValue, std::string> adb_list_devices() {
  auto out = run_adb({"devices", "-l"}, std::nullopt, kAdbTimeoutS);
  if (!out) return std::unexpected(out.error());
  return parse_adb_devices(*out);
}

// Accepted names go unquoted into shell commands and into device paths, so the allowed characters
// leave out spaces, quotes, slashes and shell operators.
bool is_safe_package_name(std::string_view name) {
  // ^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$
  const auto parts = split_on(name, '.');
  // At least one dot is required. A doubled, leading or trailing dot produces an empty part, which
  // the loop rejects.
  if (parts.size() < 2) return false;
  for (const auto part : parts) {
    if (part.empty() || !((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) return false;
    if (!std::ranges::all_of(part, [](char c) { return is_ascii_alnum(c) || c == '_'; })) return false;
  }
  return true;
}

std::string choose_fly_package(std::string_view pm_output) {
  std::vector<std::string> candidates;
  for (const auto& line : trimmed_lines(bytes_to_string_lossy(pm_output))) {
    if (!line.starts_with("package:")) continue;
    // Skips the 8 characters of "package:".
    const std::string_view name = trim_white_space(std::string_view(line).substr(8));
    if (is_safe_package_name(name)) candidates.emplace_back(name);
  }
  // The outer loop runs over the preference list, so its order decides, not the order in which the
  // device printed the packages.
  for (const auto preferred : kFlyPackages)
    if (std::ranges::find(candidates, preferred) != candidates.end()) return std::string(preferred);
  // The result is never empty: another matching package is used next, and with no candidate at all
  // the first preferred name stands in.
  return candidates.empty() ? std::string(kFlyPackages[0]) : candidates.front();
}

std::expected<std::string, std::string> detect_fly_package(const std::string& serial) {
  auto& cache = fly_package_cache();
  {
    // The lock covers only the lookup and is released before adb runs, so a slow device does not
    // block callers asking about another one. Two threads may therefore both query the same device
    // and both add an entry; the lookup then returns the first.
    std::lock_guard guard(cache.lock);
    for (const auto& [known, package] : cache.entries)
      if (known == serial) return package;
  }
  // grep exits with 1 when nothing matches, which run_adb would report as a failure. The closing
  // "true" makes an empty list a normal answer.
  auto out = run_adb({"shell", "pm list packages 2>/dev/null | grep -i dji; true"}, serial, kAdbTimeoutS);
  if (!out) return std::unexpected(out.error());
  std::string package = choose_fly_package(*out);
  std::lock_guard guard(cache.lock);
  // Reached only after a successful query, so a failure is not remembered and the next call asks
  // the device again.
  cache.entries.emplace_back(serial, package);
  return package;
}

void forget_fly_packages() {
  // After this the next detect_fly_package call for each device queries it again, which is needed
  // to notice a flight app installed or removed since.
  auto& cache = fly_package_cache();
  std::lock_guard guard(cache.lock);
  cache.entries.clear();
}

// ---------------------------------------------------------------------------
// Slot listing

bool is_valid_slot_id(std::string_view id) {
  // An id becomes a folder and file name, so neither '.' nor '/' is allowed: it can then be
  // neither ".." nor more than one path step.
  if (id.empty() || id.size() > 80) return false;
  return std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_safe_device_path(std::string_view path) {
  // The path is later placed inside a double-quoted shell command, so quotes, '$', backquotes,
  // backslashes and spaces must not get through.
  const bool allowed_characters = std::ranges::all_of(path, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
  if (!allowed_characters || !path.starts_with('/')) return false;
  // The leading slash is dropped first, as it would otherwise yield an empty first part.
  // "/sdcard/Android/data/dji.go.v5/files/waypoint/A1/A1.kmz" gives exactly 8 parts, the minimum.
  const auto parts = split_on(path.substr(1), '/');
  // sdcard Android data <package> files waypoint ... <id> <id>.kmz
  if (parts.size() < 8) return false;
  if (parts[0] != "sdcard" || parts[1] != "Android" || parts[2] != "data" || parts[4] != "files" ||
      parts[5] != "waypoint")
    return false;
  if (!is_safe_package_name(parts[3])) return false;
  for (const auto part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  // The file must be named after its folder. The length test of id plus 4 leaves no room between
  // the two: folder "A1" accepts "A1.kmz" but not "A1x.kmz".
  const std::string_view id = parts[parts.size() - 2];
  return parts.back().size() == id.size() + 4 && parts.back().starts_with(id) && parts.back().ends_with(".kmz");
}

std::int64_t civil_to_unix_seconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                   std::int64_t minute, std::int64_t second) {
  // Years are counted from March, so the leap day falls at the end of a year and the month formula
  // needs no leap case. January and February become months 10 and 11 of the year before.
  const std::int64_t y = month < 3 ? year - 1 : year;
  const std::int64_t m = month < 3 ? month + 9 : month - 3;
  // Integer division rounds toward zero, so 399 is subtracted for negative years to round down: y
  // = -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - 400 * era;
  // A 400-year era has 146,097 days. For 1970-01-01, y is 1969, m is 10, era 4 and yoe 369:
  // 584,388 + 0 + 134,685 + 92 - 3 + 306 = 719,468, so the result below is 0.
  const std::int64_t days = 146097 * era + day - 1 + 365 * yoe + yoe / 4 - yoe / 100 + (153 * m + 2) / 5;
  // Day 0 of this count is 1 March of year 0; 1970-01-01 is day 719,468.
  return (days - 719'468) * 86'400 + 3600 * hour + 60 * minute + second;
}

// Expects the form "2024-05-06T07:08:09", which splits into six pieces at '-', 'T' and ':'.
// Returns 0 when there is no usable date.
std::int64_t mtp_date_to_unix(std::string_view date) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= date.size(); ++i) {
    // The loop runs one step past the text so that the last piece, which no separator follows, is
    // also stored. The size test must come first, as date[i] is out of range there.
    if (i == date.size() || date[i] == '-' || date[i] == 'T' || date[i] == ':') {
      pieces.push_back(date.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 6) return 0;
  std::int64_t v[6];
  for (int i = 0; i < 6; ++i) v[i] = parse_whole_number(pieces[static_cast<std::size_t>(i)]).value_or(0);
  // A year that could not be read is 0 and ends here as well. With a time of 0, sort_slots places
  // the slot after those with a real date.
  if (v[0] <= 1979) return 0;
  return civil_to_unix_seconds(v[0], v[1], v[2], v[3], v[4], v[5]);
}

namespace {

// Copies the slot's fields as they are now, so call it once uuid, mtime, size and path are set;
// later changes to them do not show in the result. The numbers become doubles, exact up to 2^53.
JsonValue slot_info(const RcSlot& slot) {
  return JsonValue::object({{"uuid", json_string(slot.uuid)},
                            {"mtime", JsonValue::num(static_cast<double>(slot.mtime))},
                            {"size", JsonValue::num(static_cast<double>(slot.size))},
                            {"path", json_string(slot.path)}});
}

void sort_slots(std::vector<RcSlot>& slots) {
  // Newest first. The stable sort keeps slots with equal times in the order in which they were
  // listed.
  std::ranges::stable_sort(slots, [](const RcSlot& a, const RcSlot& b) { return a.mtime > b.mtime; });
}

// The preview's decimal: optional '-', digits, optional '.' and digits.
std::optional<double> preview_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  // JSON has no way to write infinity or NaN, so a value that is not finite counts as no number.
  if (!parse_double(text, value) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<std::string> scan_packages(const std::string& detected) {
  std::vector<std::string> packages;
  auto add = [&](std::string_view name) {
    if (is_safe_package_name(name) && std::ranges::find(packages, name) == packages.end())
      packages.emplace_back(name);
  };
  // The detected package goes first because list_adb_slots keeps the first slot found for an id.
  // The usual names follow, and one equal to the detected package is not added twice.
  add(detected);
  for (const auto name : kFlyPackages) add(name);
  return packages;
}

}  // namespace

// Reads the script's line forms "DEVICE|name", "EMPTY|id" and "SLOT|id|date|size", and ignores
// other lines. Date and size may be missing; a bad id drops the whole line.
SlotListing parse_mtp_listing(const std::vector<std::string>& lines) {
  SlotListing listing;
  for (const auto& line : lines) {
    if (line.starts_with("DEVICE|")) {
      listing.device = line.substr(7);
      continue;
    }
    if (line.starts_with("EMPTY|")) {
      if (std::string id = line.substr(6); is_valid_slot_id(id)) listing.empty_folders.push_back(std::move(id));
      continue;
    }
    if (!line.starts_with("SLOT|")) continue;
    const auto fields = split_on(std::string_view(line).substr(5), '|');
    RcSlot slot;
    slot.uuid = std::string(fields[0]);
    if (!is_valid_slot_id(slot.uuid)) continue;
    slot.mtime = fields.size() > 1 ? mtp_date_to_unix(fields[1]) : 0;
    if (fields.size() > 2) {
      double size = 0;
      // The size is read as a decimal, its fraction cut off, and the value then limited to the
      // 64-bit range, since converting a larger double directly would be undefined.
      if (parse_double(trim_white_space(fields[2]), size)) slot.size = saturate_to_int64(std::trunc(size));
    }
    // This listing carries no device path, so the id stands in for one. push_over_mtp addresses
    // the slot by uuid and does not use this field.
    slot.path = slot.uuid;
    slot.info = slot_info(slot);
    listing.slots.push_back(std::move(slot));
  }
  sort_slots(listing.slots);
  return listing;
}

// The preview is optional: when the archive or its content cannot be read, info simply keeps the
// keys it already has.
void add_slot_preview(JsonValue& info, std::string_view kmz) {
  const auto entries = read_zip(kmz, kPreviewEntryCap);
  if (!entries) return;
  const ZipEntry* chosen = nullptr;
  // The waylines file is preferred wherever it stands in the archive; only when there is none does
  // the second search take the first .kml file.
  for (const auto& entry : *entries)
    if (entry.name.ends_with("waylines.wpml")) {
      chosen = &entry;
      break;
    }
  if (!chosen)
    for (const auto& entry : *entries)
      if (entry.name.ends_with(".kml")) {
        chosen = &entry;
        break;
      }
  if (!chosen) return;
  const std::string text = bytes_to_string_lossy(chosen->data);
  std::size_t count = 0;
  // 11 is the length of "<Placemark>", so each search starts just after the last match.
  for (auto at = text.find("<Placemark>"); at != std::string::npos; at = text.find("<Placemark>", at + 11)) ++count;
  // Set before the coordinates are looked for, so the count is kept even when the position cannot
  // be read.
  json_set_key(info, "waypoints", JsonValue::num(static_cast<double>(count)));

  const auto open = text.find("<coordinates>");
  if (open == std::string::npos) return;
  // 13 is the length of "<coordinates>". The loop then skips white space by whole UTF-8
  // characters; next is a copy, so pos does not move past the first character that is not white
  // space.
  std::size_t pos = open + 13;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_utf8_char(text, next))) break;
    pos = next;
  }
  std::size_t end = pos;
  // Takes only the first point: for "8.5,47.3,100 8.6,47.4,100" the run stops at the space and is
  // "8.5,47.3,100".
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ',' || text[end] == '.' ||
                               text[end] == '-'))
    ++end;
  const std::string_view run = std::string_view(text).substr(pos, end - pos);
  const auto comma = run.find(',');
  if (comma == std::string_view::npos) return;
  // KML writes longitude first, then latitude and an optional altitude. "8.5,47.3,100" gives lon
  // 8.5 and lat 47.3; without a second comma find returns npos and the latitude runs to the end.
  const std::string_view rest = run.substr(comma + 1);
  const auto lon = preview_number(run.substr(0, comma));
  const auto lat = preview_number(rest.substr(0, rest.find(',')));
  // Both keys are set or neither, so a reader never finds half a position.
  if (!lon || !lat) return;
  json_set_key(info, "lon", JsonValue::num(*lon));
  json_set_key(info, "lat", JsonValue::num(*lat));
}

namespace {

std::expected<SlotListing, std::string> list_adb_slots(const std::optional<std::string>& serial) {
  if (!serial) return std::unexpected(std::string(no_device_error()));
  // Used only for the display name, which stays "RC" when the serial is not in the list or has no
  // model. A failure to list devices still ends the whole call.
  auto devices = adb_list_devices();
  if (!devices) return std::unexpected(devices.error());
  SlotListing listing;
  listing.device = "RC";
  for (const auto& device : devices->items) {
    const JsonValue* found = device.find("serial");
    if (!found || found->text != *serial) continue;
    if (const JsonValue* model = device.find("model"); model && model->is_text() && !model->text.empty())
      listing.device = model->text;
    break;
  }
  auto package = detect_fly_package(*serial);
  if (!package) return std::unexpected(package.error());

  const auto packages = scan_packages(*package);
  // The same folders in two forms: with a closing slash for the prefix test on the answers, so
  // that "dji.go.v5" does not match "dji.go.v50", and without it for the shell loop.
  std::vector<std::string> folders;
  std::string folder_list;
  for (const auto& name : packages) {
    folders.push_back("/sdcard/Android/data/" + name + "/files/");
    if (!folder_list.empty()) folder_list += ' ';
    folder_list += "/sdcard/Android/data/" + name + "/files";
  }
  // scan_packages lets through only checked names, so the folder list needs no quoting. Missing
  // folders are skipped, and the closing "true" keeps the last test or find from turning the
  // answer into a failure.
  const std::string command = "for d in " + folder_list +
                              "; do [ -d \"$d\" ] && find \"$d\" -name \"*.kmz\" -type f -exec stat -c \"%Y %s %n\" "
                              "{} \\; 2>/dev/null; done; true";
  auto out = run_adb({"shell", command}, serial, kAdbTimeoutS);
  if (!out) return std::unexpected(out.error());

  for (const auto& raw : trimmed_lines(bytes_to_string_lossy(*out))) {
    const std::string_view line = trim_white_space(raw);
    const auto fields = split_on(line, ' ');
    // stat prints time, size and path. A path with a space splits into more than three fields and
    // is dropped here.
    if (fields.size() != 3) continue;
    const auto mtime = parse_whole_number(fields[0]);
    const auto size = parse_whole_number(fields[1]);
    if (!mtime || !size) continue;
    const std::string_view path = fields[2];
    // The path comes from the device and is later put into further commands, so it is checked
    // before it is stored.
    if (!is_safe_device_path(path)) continue;
    if (std::ranges::none_of(folders, [&](const std::string& f) { return path.starts_with(f); })) continue;
    const auto pieces = split_on(path, '/');
    RcSlot slot;
    slot.uuid = std::string(pieces[pieces.size() - 2]);
    // The same id can exist under several packages; the first one seen is kept. The folders are
    // searched in scan_packages order, so the detected package wins.
    if (std::ranges::any_of(listing.slots, [&](const RcSlot& s) { return s.uuid == slot.uuid; })) continue;
    slot.path = std::string(path);
    slot.mtime = *mtime;
    slot.size = *size;
    listing.slots.push_back(std::move(slot));
  }
  for (auto& slot : listing.slots) {
    slot.info = slot_info(slot);
    // exec-out passes the file's bytes through without terminal conversion, which would damage a
    // zip. Each slot costs one adb call, and a failed read leaves the slot listed without a
    // preview.
    if (auto bytes = run_adb({"exec-out", "cat", slot.path}, serial, kAdbTimeoutS)) add_slot_preview(slot.info, *bytes);
  }
  sort_slots(listing.slots);
  return listing;
}

std::expected<SlotListing, std::string> list_mtp_slots() {
  auto lines = run_mtp_script("list", {});
  if (!lines) return std::unexpected(lines.error());
  // Checked before parsing, because parse_mtp_listing ignores this line and would return an empty
  // listing instead of an error.
  for (const auto& line : *lines)
    if (line.starts_with("NOTFOUND")) return std::unexpected(mtp_not_found_message(*lines));
  return parse_mtp_listing(*lines);
}

}  // namespace

std::expected<SlotListing, std::string> list_rc_slots(std::string_view method,
                                                      const std::optional<std::string>& serial) {
  // Every method other than "adb" goes to the MTP bridge, which does not use the serial.
  if (method == "adb") return list_adb_slots(serial);
  return list_mtp_slots();
}

// ---------------------------------------------------------------------------
// Slot writing and the flight app

std::expected<void, std::string> stop_fly_app(const std::string& serial, bool relaunch) {
  auto package = detect_fly_package(serial);
  if (!package) return std::unexpected(package.error());
  // A failed stop returns here, so the app is not started again in that case.
  if (auto stopped = run_adb({"shell", "am", "force-stop", *package}, serial, kAdbTimeoutS); !stopped)
    return std::unexpected(stopped.error());
  if (!relaunch) return {};
  // monkey with the launcher category and a count of 1 opens the app without the name of its start
  // activity being known.
  if (auto started = run_adb({"shell", "monkey", "-p", *package, "-c", "android.intent.category.LAUNCHER", "1"},
                             serial, kAdbTimeoutS);
      !started)
    return std::unexpected(started.error());
  return {};
}

namespace {

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail if the name exists, even as a link, so an existing file is not
  // overwritten. Mode 0600 keeps the copy readable by the owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  return write_and_close(fd, bytes);
}

// Sends the file, compares its size on the device, then reads it back and compares the bytes. The
// size check comes first because it is cheap and its message tells both numbers.
std::expected<void, std::string> push_over_adb(const std::optional<std::string>& serial, const RcSlot& slot,
                                               std::string_view kmz, const std::filesystem::path& folder) {
  // Takes the text after the last '/'. push_kmz_to_slot has checked the path by then, so the slash
  // is there and the name is a plain "<id>.kmz".
  const auto local = folder / slot.path.substr(slot.path.rfind('/') + 1);
  if (auto written = write_new_file(local, kmz); !written) return written;
  if (auto pushed = run_adb({"push", local.string(), slot.path}, serial, kAdbPushTimeoutS); !pushed)
    return std::unexpected(pushed.error());
  auto answer = run_adb({"shell", "stat -c %s \"" + slot.path + "\""}, serial, kAdbTimeoutS);
  if (!answer) return std::unexpected(answer.error());
  const std::string text = bytes_to_string_lossy(*answer);
  const std::string_view reported = trim_white_space(text);
  const std::string local_size = int_text(count_of(kmz.size()));
  // Compared as text, so an answer that is not a number, such as an error message, also fails and
  // appears in the message.
  if (reported != local_size)
    return std::unexpected("size check failed (" + std::string(reported) + " vs " + local_size + " bytes)");
  // A file of the right size can still hold other bytes: read it back whole.
  auto held = run_adb({"exec-out", "cat", slot.path}, serial, kAdbTimeoutS);
  if (!held) return std::unexpected(held.error());
  // Compares the raw bytes; decoding either side first could hide a difference.
  if (*held != kmz) return std::unexpected(std::string(mismatch_after_push_error()));
  return {};
}

std::expected<void, std::string> push_over_mtp(const RcSlot& slot, std::string_view kmz,
                                               const std::filesystem::path& folder) {
  const auto local = folder / (slot.uuid + ".kmz");
  if (auto written = write_new_file(local, kmz); !written) return written;
  auto lines = run_mtp_script("push", {{"uuid", slot.uuid}, {"file", local.string()}});
  if (!lines) return std::unexpected(lines.error());
  for (const auto& line : *lines)
    if (line.starts_with("NOTFOUND")) return std::unexpected(mtp_not_found_message(*lines));
  // Done only when the script read the slot's file back and found these bytes.
  if (std::ranges::find(*lines, "MISMATCH") != lines->end())
    return std::unexpected(std::string(mismatch_after_push_error()));
  // Silence is not success: a script that ended without "OK" leaves the result unknown, and that
  // is reported as an error.
  if (std::ranges::find(*lines, "OK") == lines->end())
    return std::unexpected(
        std::string("The mission could not be confirmed on the remote controller - check the cable and try again."));
  return {};
}

}  // namespace

std::string_view mismatch_after_push_error() {
  return "The mission on the remote controller does not match what was sent - press Restore, check the cable and "
         "try again.";
}

std::expected<void, std::string> push_kmz_to_slot(std::string_view method, const std::optional<std::string>& serial,
                                                  const RcSlot& slot, std::string_view kmz) {
  const bool adb = method == "adb";
  // Each route checks the field it will use, the path for adb and the id for MTP, before a folder
  // is made or the device is touched.
  if (adb && !is_safe_device_path(slot.path)) return std::unexpected(std::string("unsafe device path"));
  if (!adb && !is_valid_slot_id(slot.uuid)) return std::unexpected(std::string("invalid slot"));
  auto folder = make_temp_dir(adb ? "push" : "mtpush");
  if (!folder) return std::unexpected(folder.error());
  auto result = adb ? push_over_adb(serial, slot, kmz, *folder) : push_over_mtp(slot, kmz, *folder);
  // Runs after both success and failure; the result is held until the staging folder is gone,
  // since both push functions read the local file from it.
  remove_temp_dir(*folder);
  return result;
}

// Expects an id that is_valid_slot_id accepts; joining an absolute path would drop the folders on
// the left. Only builds the path and creates nothing.
std::filesystem::path rc_backup_dir(std::string_view slot_id) { return app_dir() / "rc_backups" / slot_id; }

// Gives "YYYYMMDD-HHMMSS" in UTC, so for four-digit years the order of the text is the order in
// time. 0 gives "19700101-000000".
std::string utc_stamp_for(std::int64_t unix_seconds) {
  // Rounds down for times before 1970 as well: -1 gives day -1 and second 86,399, the last second
  // of 1969-12-31.
  const std::int64_t days = (unix_seconds >= 0 ? unix_seconds : unix_seconds - 86'399) / 86'400;
  const std::int64_t second_of_day = unix_seconds - days * 86'400;
  // Civil date of a day count (1970-01-01 is day 0).
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // The divisions take out the leap days before dividing by 365. For 1970-01-01, z is 719,468, era
  // 4 and doe 135,080, so yoe is (135,080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. In the same example doy is 306, so mp is 10, day is 306 - 306 +
  // 1 = 1 and month is 1; January and February belong to the next civil year, which gives 369 +
  // 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const std::int64_t fields[6] = {year, month, day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60};
  std::string stamp;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) stamp += '-';
    std::string digits = int_text(fields[i]);
    // Pads with zeros to a fixed width, without which the stamps would neither line up nor sort by
    // time.
    const std::size_t width = i == 0 ? 4 : 2;
    if (digits.size() < width) stamp.append(width - digits.size(), '0');
    stamp += digits;
  }
  return stamp;
}

std::string utc_stamp_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 is treated as 1970-01-01.
  return utc_stamp_for(seconds < 0 ? 0 : seconds);
}

// Looks at this folder only, not below it. The names come in no set order, so a caller that needs
// one must sort them.
std::expected<std::vector<std::string>, std::string> list_dir_file_names(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return std::unexpected(error.message());
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    // A name that changes in decoding is not valid UTF-8. It is left out, because the changed text
    // would no longer open the file.
    if (decode_utf8_lossy(name) == name) names.push_back(std::move(name));
  }
  return names;
}
