// Mission upload with verified slot backups, and the backup store the restore
// reads. A slot is only overwritten once a faithful copy of its old file is
// safely on disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "fetch.h"
#include "out.h"
#include "rc.h"
#include "util.h"

namespace {

constexpr std::string_view kZipSignature = "PK\x03\x04";

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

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

// The slot's current file as the device hands it over, not yet checked.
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
                     : std::unexpected(system_message(bytes.error()));
      break;
    }
  }
  remove_temp_dir(*folder);
  return result;
}

}  // namespace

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

std::expected<SlotBackup, std::string> back_up_slot(
    const std::string& method, const std::optional<std::string>& serial, const RcSlot& slot) {
  auto bytes = read_slot_file(method, serial, slot);
  if (!bytes) return std::unexpected(bytes.error());
  // adb's exec-out can end well while handing over the device's error text.
  if (bytes->empty() || static_cast<std::int64_t>(bytes->size()) != slot.size || !bytes->starts_with(kZipSignature))
    return std::unexpected(backup_failure());
  const auto folder = rc_backup_dir(slot.uuid);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // One stamp per backup: a second ticking over mid-search must not mix two.
  const std::string stamp = utc_stamp_text();
  std::filesystem::path target = folder / (stamp + ".kmz");
  for (std::uint64_t k = 1; std::filesystem::exists(target, error) || error; ++k) {
    if (error) return std::unexpected(error.message());
    target = folder / (stamp + "-" + int_text(count_of(k)) + ".kmz");
  }
  // Flushed and renamed into place: a backup is whole or absent, never half.
  if (auto written = replace_file(target, *bytes, 0600); !written) return std::unexpected(system_message(written.error()));
  return SlotBackup{target, std::move(*bytes)};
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
      auto backup = back_up_slot(method, request.serial, *slot);
      if (!backup) return std::unexpected(backup.error());
      const MissionTemplate chosen = request.use_template ? slot_template(backup->bytes, request.request_template)
                                                          : clone_mission_template(request.request_template);
      auto kmz = build_mission_kmz(plan, plan.missions[i], chosen, mission_clock_ms());
      if (!kmz) return std::unexpected(kmz.error());
      if (auto pushed = push_kmz_to_slot(method, request.serial, *slot, *kmz); !pushed)
        return std::unexpected(pushed.error());
      // The slot now holds this file: a later mission for it backs up this one.
      slot->size = static_cast<std::int64_t>(kmz->size());
      std::string backup_text = relative_backup_path(backup->path);
      std::ranges::replace(backup_text, '\\', '/');
      return "uploaded (" + int_text(count_of(kmz->size() / 1024)) + " KB), backup " + backup_text;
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
