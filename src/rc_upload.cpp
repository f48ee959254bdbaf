// Mission upload with verified slot backups, and the backup store the restore
// reads. A slot is only overwritten once a faithful copy of its old file is
// safely on disk, or when what it holds is left by a failed upload (a wreck, a
// whole file whose write was never confirmed, or no file at all) whose mission
// the slot's newest backup already holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "fetch.h"
#include "out.h"
#include "rc.h"
#include "util.h"
#include "zip.h"

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// (stamp, counter) of a backup name; the plain name has counter 0.
std::optional<std::pair<std::string, std::uint64_t>> backup_key(std::string_view name) {
  if (!name.ends_with(".kmz") || name.size() < 19) return std::nullopt;
  const std::string_view stamp = name.substr(0, 15);
  if (!all_digits(stamp.substr(0, 8)) || stamp[8] != '-' || !all_digits(stamp.substr(9, 6))) return std::nullopt;
  std::string_view rest = name.substr(15, name.size() - 19);
  if (rest.empty()) return std::pair{std::string(stamp), std::uint64_t{0}};
  if (rest.front() != '-') return std::nullopt;
  rest.remove_prefix(1);
  if (!all_digits(rest) || rest.front() == '0') return std::nullopt;
  std::uint64_t counter = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), counter);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return std::pair{std::string(stamp), counter};
}

std::string backup_failure() { return "could not copy the mission from the RC"; }

// Far above any mission file; only bounds what a damaged one may unpack to.
constexpr std::uint64_t kKmzEntryCap = std::uint64_t{64} << 20;

std::string_view package_of_device_path(std::string_view path) {
  // /sdcard/Android/data/<package>/files/...
  constexpr std::string_view kData = "/sdcard/Android/data/";
  if (!path.starts_with(kData)) return {};
  path.remove_prefix(kData.size());
  return path.substr(0, path.find('/'));
}

std::string incomplete_slot_error(std::size_t size) {
  return "The mission file in this slot is not a complete KMZ (" + int_text(count_of(size)) +
         " bytes) - open it once in DJI Fly, or pick another slot.";
}

}  // namespace

std::expected<std::string, std::string> read_slot_file(const std::string& method,
                                                       const std::optional<std::string>& serial,
                                                       const RcSlot& slot) {
  if (method == "adb") {
    if (!is_safe_device_path(slot.path)) return std::unexpected(std::string("unsafe device path"));
    return run_adb({"exec-out", "cat", slot.path}, serial, kAdbTimeoutS);
  }
  auto folder = make_temp_dir("pull");
  if (!folder) return std::unexpected(folder.error());
  std::expected<std::string, std::string> result = std::unexpected(backup_failure());
  auto pulled = run_mtp_script("pull", {{"uuid", slot.uuid}, {"dest", folder->string()}});
  if (!pulled) {
    result = std::unexpected(pulled.error());
  } else if (auto names = list_dir_file_names(*folder); !names) {
    result = std::unexpected(names.error());
  } else {
    for (const auto& name : *names) {
      const auto dot = name.rfind('.');
      if (name == ".." || dot == std::string::npos || dot == 0 || to_lower_ascii(name.substr(dot + 1)) != "kmz")
        continue;
      auto bytes = read_whole_file(*folder / name);
      result = bytes ? std::expected<std::string, std::string>(std::move(*bytes))
                     : std::unexpected(system_error_text(bytes.error()));
      break;
    }
  }
  remove_temp_dir(*folder);
  return result;
}

std::string_view package_of_mtp_label(std::string_view label) {
  const auto at = label.rfind(" - ");
  return at == std::string_view::npos ? std::string_view() : label.substr(at + 3);
}

bool is_complete_kmz(std::string_view bytes) { return !bytes.empty() && read_zip(bytes, kKmzEntryCap).has_value(); }

std::optional<std::string> newest_backup_name(const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::pair<std::string, std::uint64_t> best_key;
  for (const auto& name : names) {
    const auto key = backup_key(name);
    if (!key) continue;
    if (!best || *key > best_key) {
      best = name;
      best_key = *key;
    }
  }
  return best;
}

std::expected<std::filesystem::path, std::string> write_stamped_file(const std::filesystem::path& folder,
                                                                     std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // One stamp per file: a second ticking over mid-search must not mix two.
  const std::string stamp = utc_stamp_text();
  std::filesystem::path target = folder / (stamp + ".kmz");
  for (std::uint64_t k = 1; std::filesystem::exists(target, error) || error; ++k) {
    if (error) return std::unexpected(error.message());
    target = folder / (stamp + "-" + int_text(count_of(k)) + ".kmz");
  }
  // Flushed and renamed into place: a backup is whole or absent, never half.
  if (auto written = replace_file(target, bytes, 0600); !written) return std::unexpected(system_error_text(written.error()));
  return target;
}

std::filesystem::path backup_origin_path(const std::filesystem::path& backup) {
  return std::filesystem::path(backup).replace_extension(".json");
}

namespace {

// The side file as an object; a missing or unreadable one starts empty.
JsonValue read_side_file(const std::filesystem::path& backup) {
  auto text = read_whole_file(backup_origin_path(backup));
  if (!text) return JsonValue::object();
  auto parsed = parse_outside_json(*text);
  if (!parsed || parsed->kind != JsonKind::Object) return JsonValue::object();
  return std::move(*parsed);
}

std::expected<void, std::string> write_side_file(const std::filesystem::path& backup, const JsonValue& side) {
  if (auto written = replace_file(backup_origin_path(backup), to_json_compact(side), 0600); !written)
    return std::unexpected(system_error_text(written.error()));
  return {};
}

JsonValue upload_record(std::string_view sha256, bool confirmed) {
  return JsonValue::object({{"sha256", json_string(sha256)}, {"confirmed", JsonValue::boolean(confirmed)}});
}

}  // namespace

std::optional<BackupOrigin> read_backup_origin(const std::filesystem::path& backup) {
  const JsonValue side = read_side_file(backup);
  BackupOrigin origin;
  for (auto [key, field] : {std::pair{"method", &origin.method}, {"package", &origin.package}, {"path", &origin.path}})
    if (const JsonValue* value = side.find(key); value && value->is_text()) *field = value->text;
  if (origin.method != "adb" && origin.method != "mtp") return std::nullopt;
  return origin;
}

std::optional<std::filesystem::path> newest_backup_of(std::string_view slot_id) {
  const auto folder = rc_backup_dir(slot_id);
  const auto names = list_dir_file_names(folder);
  if (!names) return std::nullopt;
  const auto newest = newest_backup_name(*names);
  if (!newest) return std::nullopt;
  return folder / *newest;
}

std::vector<UploadRecord> read_upload_records(const std::filesystem::path& backup) {
  std::vector<UploadRecord> records;
  const JsonValue side = read_side_file(backup);
  const JsonValue* uploads = side.find("uploads");
  if (!uploads || uploads->kind != JsonKind::List) return records;
  for (const auto& item : uploads->items) {
    const JsonValue* sha = item.find("sha256");
    if (!sha || !sha->is_text()) continue;
    const JsonValue* confirmed = item.find("confirmed");
    records.push_back(UploadRecord{sha->text.str(), confirmed && confirmed->is_flag() && confirmed->flag});
  }
  return records;
}

std::expected<void, std::string> add_upload_record(const std::filesystem::path& backup, std::string_view sha256) {
  JsonValue side = read_side_file(backup);
  JsonValue uploads = JsonValue::list();
  if (const JsonValue* known = side.find("uploads"); known && known->kind == JsonKind::List)
    uploads = clone_json_value(*known);
  uploads.items.push_back(upload_record(sha256, false));
  json_set_key(side, "uploads", std::move(uploads));
  return write_side_file(backup, side);
}

std::expected<void, std::string> confirm_upload_record(const std::filesystem::path& backup, std::string_view sha256) {
  JsonValue side = read_side_file(backup);
  JsonValue* uploads = side.find("uploads");
  if (!uploads || uploads->kind != JsonKind::List) return {};
  for (std::size_t i = uploads->items.size(); i-- > 0;) {
    JsonValue& item = uploads->items[i];
    const JsonValue* sha = item.find("sha256");
    const JsonValue* confirmed = item.find("confirmed");
    if (!sha || !sha->is_text() || sha->text != sha256) continue;
    if (confirmed && confirmed->is_flag() && confirmed->flag) return {};
    item = upload_record(sha256, true);
    return write_side_file(backup, side);
  }
  return {};
}

bool is_unconfirmed_upload(const std::vector<UploadRecord>& records, std::string_view sha256) {
  for (auto record = records.rbegin(); record != records.rend(); ++record)
    if (record->sha256 == sha256) return !record->confirmed;
  return false;
}

std::expected<SlotBackup, std::string> back_up_slot(const std::string& method, const std::optional<std::string>& serial,
                                                    const RcSlot& slot, std::string_view device) {
  auto bytes = read_slot_file(method, serial, slot);
  if (!bytes) return std::unexpected(bytes.error());
  // adb's exec-out can end well while handing over the device's error text,
  // and a cut cable can hand over part of the file.
  if (static_cast<std::int64_t>(bytes->size()) != slot.size) return std::unexpected(backup_failure());
  const auto newest = newest_backup_of(slot.uuid);
  if (!is_complete_kmz(*bytes)) {
    // What a failed upload left: the slot's newest backup is the mission to
    // keep, and one of this file would take its place for Restore.
    if (newest) return SlotBackup{std::nullopt, std::move(*bytes), *newest, BackupSkip::Incomplete};
    return std::unexpected(incomplete_slot_error(bytes->size()));
  }
  // A whole file that an upload sent but never saw confirmed is that upload's
  // mission, not the pilot's: the newest backup stays the one from before it.
  if (newest && is_unconfirmed_upload(read_upload_records(*newest), sha256_hex(*bytes)))
    return SlotBackup{std::nullopt, std::move(*bytes), *newest, BackupSkip::Unconfirmed};
  auto target = write_stamped_file(rc_backup_dir(slot.uuid), *bytes);
  if (!target) return std::unexpected(target.error());
  const std::string_view package = method == "adb" ? package_of_device_path(slot.path) : package_of_mtp_label(device);
  const JsonValue origin = JsonValue::object(
      {{"method", json_string(method)}, {"package", json_string(package)}, {"path", json_string(slot.path)}});
  if (auto written = write_side_file(*target, origin); !written) return std::unexpected(written.error());
  return SlotBackup{*target, std::move(*bytes), *target, BackupSkip::None};
}

namespace {

enum class FolderState { Absent, Empty, File };

struct FolderProbe {
  FolderState state = FolderState::Absent;
  std::int64_t size = 0;
};

// For each device path, in order: whether its slot folder is there and the
// size of its file, with one device command for all of them.
std::expected<std::vector<FolderProbe>, std::string> probe_adb_slots(const std::optional<std::string>& serial,
                                                                     const std::vector<std::string>& paths) {
  std::vector<FolderProbe> probes(paths.size());
  if (paths.empty()) return probes;
  std::string list;
  for (const auto& path : paths) {
    // Paths pass the device-path rule, so they stand unquoted in the loop's word list.
    if (!is_safe_device_path(path)) return std::unexpected(std::string("unsafe device path"));
    list += " " + path;
  }
  auto out = run_adb({"shell", "for f in" + list +
                                   "; do if [ -f \"$f\" ]; then echo \"F $(stat -c %s \"$f\")\"; "
                                   "elif [ -d \"${f%/*}\" ]; then echo E; else echo A; fi; done; true"},
                     serial, kAdbTimeoutS);
  if (!out) return std::unexpected(out.error());
  const auto lines = trimmed_lines(bytes_to_string_lossy(*out));
  for (std::size_t i = 0; i < probes.size() && i < lines.size(); ++i) {
    const std::string_view line = trim_white_space(lines[i]);
    if (line == "E") probes[i].state = FolderState::Empty;
    else if (line.starts_with("F "))
      if (const auto size = parse_whole_number(line.substr(2))) probes[i] = FolderProbe{FolderState::File, *size};
  }
  return probes;
}

// The device path over adb of the slot a backup came from.
std::optional<std::string> origin_device_path(const BackupOrigin& origin, const std::string& id) {
  const std::string path = origin.method == "adb"
                               ? origin.path
                               : "/sdcard/Android/data/" + origin.package + "/files/waypoint/" + id + "/" + id + ".kmz";
  if (!is_safe_device_path(path) || !path.ends_with("/" + id + "/" + id + ".kmz")) return std::nullopt;
  return path;
}

const RcSlot* listed_slot(const SlotListing& listing, const std::string& id) {
  const auto found = std::ranges::find_if(listing.slots, [&](const RcSlot& s) { return s.uuid == id; });
  return found == listing.slots.end() ? nullptr : &*found;
}

// The recorded device path to ask the device about: the backup came from a
// slot of this id other than the listed one.
std::optional<std::string> path_to_probe(const std::string& method, const std::string& id,
                                         const std::optional<BackupOrigin>& origin, const SlotListing& listing) {
  if (method != "adb" || !origin) return std::nullopt;
  const auto path = origin_device_path(*origin, id);
  const RcSlot* listed = listed_slot(listing, id);
  if (!path || (listed && listed->path == *path)) return std::nullopt;
  return path;
}

// `probe`: the state of the path of path_to_probe, asked only when there is one.
template <typename Probe>
std::expected<SlotTarget, std::string> decide_slot_target(const std::string& method, const std::string& id,
                                                          const std::optional<BackupOrigin>& origin,
                                                          const SlotListing& listing, bool restore, Probe probe) {
  const RcSlot* listed = listed_slot(listing, id);
  const auto not_found = [] { return std::unexpected(std::string("slot not found on RC")); };
  // Without a recorded origin (or, for an upload, one that names no slot here)
  // the listed slot is the one the pilot picked: it is backed up before it is written.
  const auto listed_or_not_found = [&]() -> std::expected<SlotTarget, std::string> {
    if (!listed) return not_found();
    return SlotTarget{*listed, true};
  };
  if (!origin) return listed_or_not_found();
  RcSlot recorded;
  recorded.uuid = id;

  if (method != "adb") {
    // The bridge writes into the slot of that id in the first flight-app folder it finds.
    if (origin->package.empty() || origin->package != package_of_mtp_label(listing.device))
      return restore ? not_found() : listed_or_not_found();
    if (listed) return SlotTarget{*listed, true};
    if (std::ranges::find(listing.empty_folders, id) == listing.empty_folders.end()) return not_found();
    recorded.path = id;
    return SlotTarget{std::move(recorded), false};
  }

  const auto path = origin_device_path(*origin, id);
  if (!path) return restore ? not_found() : listed_or_not_found();
  if (listed && listed->path == *path) return SlotTarget{*listed, true};
  // The listing shows another app's slot of this id, or none.
  const std::expected<FolderProbe, std::string> state = probe(*path);
  if (!state) return std::unexpected(state.error());
  recorded.path = *path;
  switch (state->state) {
    case FolderState::Empty:
      return SlotTarget{std::move(recorded), false};
    case FolderState::File:
      if (listed && !restore) return SlotTarget{*listed, true};
      recorded.size = state->size;
      return SlotTarget{std::move(recorded), true};
    case FolderState::Absent:
      break;
  }
  return restore ? not_found() : listed_or_not_found();
}

std::optional<BackupOrigin> newest_origin_of(const std::string& id) {
  const auto newest = newest_backup_of(id);
  return newest ? read_backup_origin(*newest) : std::nullopt;
}

}  // namespace

std::expected<SlotTarget, std::string> find_slot_target(const std::string& method,
                                                        const std::optional<std::string>& serial,
                                                        const std::string& id, const SlotListing& listing,
                                                        bool restore) {
  return decide_slot_target(method, id, newest_origin_of(id), listing, restore,
                            [&](const std::string& path) -> std::expected<FolderProbe, std::string> {
                              auto probes = probe_adb_slots(serial, {path});
                              if (!probes) return std::unexpected(probes.error());
                              return probes->front();
                            });
}

std::expected<std::vector<std::string>, std::string> restorable_backups(const std::string& method,
                                                                        const std::optional<std::string>& serial,
                                                                        const SlotListing& listing) {
  std::vector<std::string> ids;
  const auto folders = list_dir_file_names(app_dir() / "rc_backups");
  if (!folders) return ids;
  std::vector<std::pair<std::string, std::optional<BackupOrigin>>> candidates;
  std::vector<std::string> paths;
  for (const auto& id : *folders) {
    if (!is_valid_slot_id(id) || !newest_backup_of(id)) continue;
    auto origin = newest_origin_of(id);
    if (auto path = path_to_probe(method, id, origin, listing)) paths.push_back(std::move(*path));
    candidates.emplace_back(id, std::move(origin));
  }
  auto probes = probe_adb_slots(serial, paths);
  if (!probes) return std::unexpected(probes.error());
  for (const auto& [id, origin] : candidates) {
    const auto target = decide_slot_target(method, id, origin, listing, true, [&](const std::string& path) {
      const auto at = std::ranges::find(paths, path);
      return std::expected<FolderProbe, std::string>(at == paths.end() ? FolderProbe{}
                                                                      : (*probes)[static_cast<std::size_t>(at - paths.begin())]);
    });
    if (target) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

namespace {

MissionTemplate slot_template(std::string_view kmz, const MissionTemplate& request_template) {
  auto found = read_template_kmz(kmz);
  if (found) {
    // Pieces from the device pass the checks of a template sent by the page.
    MissionTemplate checked = validate_mission_template(std::move(*found));
    if (checked.ns || checked.drone_info || checked.payload_info) return checked;
  }
  return clone_mission_template(request_template);
}

std::string relative_backup_path(const std::filesystem::path& path) {
  const std::filesystem::path base = app_dir();
  const auto relative = path.lexically_relative(base);
  const std::string text = relative.empty() || relative.string().starts_with("..") ? path.string() : relative.string();
  return text;
}

JsonValue result_entry(std::size_t n, const std::optional<std::string>& id, bool ok, std::string msg) {
  JsonValue entry = JsonValue::object({{"mission", JsonValue::num(static_cast<double>(n))}});
  if (id) json_set_key(entry, "uuid", json_string(*id));
  json_set_key(entry, "ok", JsonValue::boolean(ok));
  json_set_key(entry, "msg", JsonValue::str(std::move(msg)));
  return entry;
}

}  // namespace

namespace {

std::string skipped_backup_text(BackupSkip skipped) {
  switch (skipped) {
    case BackupSkip::Incomplete:
      return "The slot held an incomplete mission file, so no backup was made of it; Restore brings back the "
             "mission from before the failed upload.";
    case BackupSkip::Unconfirmed:
      return "The slot held the file of an earlier upload that was never confirmed, so no backup was made of it; "
             "Restore brings back the mission from before that upload.";
    case BackupSkip::Missing:
      return "The slot's mission file was gone, so there was nothing to back up; Restore brings back the mission "
             "from before the failed upload.";
    case BackupSkip::None:
      break;
  }
  return {};
}

}  // namespace

std::expected<JsonValue, std::string> upload_missions_to_rc(const Plan& plan, const UploadRequest& request) {
  const std::string method = request.method == "adb" ? "adb" : "mtp";
  if (method == "adb" && !request.serial) return std::unexpected(std::string(no_device_error()));
  auto listing = list_rc_slots(method, request.serial);
  if (!listing) return std::unexpected(listing.error());
  if (method == "adb")
    if (auto stopped = stop_fly_app(*request.serial, false); !stopped) return std::unexpected(stopped.error());

  // One slot per id for the whole upload: a later mission for the same id
  // goes where the first one went.
  std::vector<std::pair<std::string, SlotTarget>> targets;
  JsonValue results = JsonValue::list();
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const std::size_t n = i + 1;
    const std::optional<std::string> id =
        i < request.assignment.size() && request.assignment[i] && !request.assignment[i]->empty()
            ? request.assignment[i]
            : std::nullopt;
    if (!id) {
      results.items.push_back(result_entry(n, std::nullopt, false, "no slot assigned - skipped"));
      continue;
    }
    auto outcome = [&]() -> std::expected<std::string, std::string> {
      if (!is_valid_slot_id(*id)) return std::unexpected(std::string("invalid slot"));
      auto known = std::ranges::find_if(targets, [&](const auto& t) { return t.first == *id; });
      if (known == targets.end()) {
        auto found = find_slot_target(method, request.serial, *id, *listing, false);
        if (!found) return std::unexpected(found.error());
        targets.emplace_back(*id, std::move(*found));
        known = targets.end() - 1;
      }
      SlotTarget& target = known->second;
      std::expected<SlotBackup, std::string> backup = std::unexpected(std::string());
      if (target.has_file) {
        backup = back_up_slot(method, request.serial, target.slot, listing->device);
      } else {
        // Only a slot chosen by its backup's origin comes without a file, so
        // that backup is there.
        const auto newest = newest_backup_of(*id);
        if (!newest) return std::unexpected(std::string("slot not found on RC"));
        backup = SlotBackup{std::nullopt, std::string(), *newest, BackupSkip::Missing};
      }
      if (!backup) return std::unexpected(backup.error());
      const MissionTemplate chosen = request.use_template ? slot_template(backup->bytes, request.request_template)
                                                          : clone_mission_template(request.request_template);
      auto kmz = build_mission_kmz(plan, plan.missions[i], chosen, mission_clock_ms());
      if (!kmz) return std::unexpected(kmz.error());
      // Recorded before the write: whatever the device ends up holding, a
      // retry knows these bytes as this upload's and not as the pilot's mission.
      const std::string digest = sha256_hex(*kmz);
      if (auto recorded = add_upload_record(backup->mission, digest); !recorded)
        return std::unexpected(recorded.error());
      if (auto pushed = push_kmz_to_slot(method, request.serial, target.slot, *kmz); !pushed)
        return std::unexpected(pushed.error());
      // The write stands even when this note cannot be made: a later upload
      // then keeps no backup of it, and Restore brings back the mission before it.
      (void)confirm_upload_record(backup->mission, digest);
      // The slot now holds this file: a later mission for it backs up this one.
      target.slot.size = static_cast<std::int64_t>(kmz->size());
      target.has_file = true;
      const std::string uploaded = "uploaded (" + int_text(count_of(kmz->size() / 1024)) + " KB)";
      if (!backup->path) return uploaded + " - " + skipped_backup_text(backup->skipped);
      std::string backup_text = relative_backup_path(*backup->path);
      std::ranges::replace(backup_text, '\\', '/');
      return uploaded + ", backup " + backup_text;
    }();
    results.items.push_back(outcome ? result_entry(n, id, true, std::move(*outcome))
                                    : result_entry(n, id, false, std::move(outcome.error())));
  }
  bool restarted = false;
  if (request.restart && method == "adb") restarted = stop_fly_app(*request.serial, true).has_value();
  return JsonValue::object({{"results", std::move(results)},
                            {"restarted", JsonValue::boolean(restarted)},
                            {"need_manual_restart", JsonValue::boolean(false)}});
}
