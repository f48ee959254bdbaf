// Mission upload with verified slot backups, and the backup store the restore
// reads. A slot is only overwritten once a faithful copy of its old file is
// safely on disk, or when its file is the wreck of a failed upload whose
// mission the slot's newest backup already holds.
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

bool has_upload_backup(std::string_view slot_id) {
  const auto names = list_dir_file_names(rc_backup_dir(slot_id));
  return names && newest_backup_name(*names).has_value();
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

std::optional<BackupOrigin> read_backup_origin(const std::filesystem::path& backup) {
  auto text = read_whole_file(backup_origin_path(backup));
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || parsed->kind != JsonKind::Object) return std::nullopt;
  BackupOrigin origin;
  for (auto [key, field] : {std::pair{"method", &origin.method}, {"package", &origin.package}, {"path", &origin.path}})
    if (const JsonValue* value = parsed->find(key); value && value->is_text()) *field = value->text;
  if (origin.method != "adb" && origin.method != "mtp") return std::nullopt;
  return origin;
}

std::expected<SlotBackup, std::string> back_up_slot(const std::string& method, const std::optional<std::string>& serial,
                                                    const RcSlot& slot, std::string_view device) {
  auto bytes = read_slot_file(method, serial, slot);
  if (!bytes) return std::unexpected(bytes.error());
  // adb's exec-out can end well while handing over the device's error text,
  // and a cut cable can hand over part of the file.
  if (static_cast<std::int64_t>(bytes->size()) != slot.size) return std::unexpected(backup_failure());
  if (!is_complete_kmz(*bytes)) {
    // What a failed upload left: the slot's newest backup is the mission to
    // keep, and one of this file would take its place for Restore.
    if (has_upload_backup(slot.uuid)) return SlotBackup{std::nullopt, std::move(*bytes)};
    return std::unexpected(incomplete_slot_error(bytes->size()));
  }
  auto target = write_stamped_file(rc_backup_dir(slot.uuid), *bytes);
  if (!target) return std::unexpected(target.error());
  const std::string_view package = method == "adb" ? package_of_device_path(slot.path) : package_of_mtp_label(device);
  const JsonValue origin = JsonValue::object(
      {{"method", json_string(method)}, {"package", json_string(package)}, {"path", json_string(slot.path)}});
  if (auto written = replace_file(backup_origin_path(*target), to_json_compact(origin), 0600); !written)
    return std::unexpected(system_error_text(written.error()));
  return SlotBackup{std::move(*target), std::move(*bytes)};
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

std::expected<JsonValue, std::string> upload_missions_to_rc(const Plan& plan, const UploadRequest& request) {
  const std::string method = request.method == "adb" ? "adb" : "mtp";
  if (method == "adb" && !request.serial) return std::unexpected(std::string(no_device_error()));
  auto listing = list_rc_slots(method, request.serial);
  if (!listing) return std::unexpected(listing.error());
  if (method == "adb")
    if (auto stopped = stop_fly_app(*request.serial, false); !stopped) return std::unexpected(stopped.error());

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
      const auto slot = std::ranges::find_if(listing->slots, [&](const RcSlot& s) { return s.uuid == *id; });
      if (slot == listing->slots.end()) return std::unexpected(std::string("slot not found on RC"));
      auto backup = back_up_slot(method, request.serial, *slot, listing->device);
      if (!backup) return std::unexpected(backup.error());
      const MissionTemplate chosen = request.use_template ? slot_template(backup->bytes, request.request_template)
                                                          : clone_mission_template(request.request_template);
      auto kmz = build_mission_kmz(plan, plan.missions[i], chosen, mission_clock_ms());
      if (!kmz) return std::unexpected(kmz.error());
      if (auto pushed = push_kmz_to_slot(method, request.serial, *slot, *kmz); !pushed)
        return std::unexpected(pushed.error());
      // The slot now holds this file: a later mission for it backs up this one.
      slot->size = static_cast<std::int64_t>(kmz->size());
      const std::string uploaded = "uploaded (" + int_text(count_of(kmz->size() / 1024)) + " KB)";
      if (!backup->path)
        return uploaded +
               " - The slot held an incomplete mission file, so no backup was made of it; Restore brings back the "
               "mission from before the failed upload.";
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
