// Store folder routes: projects and presets kept as one JSON file each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "fetch.h"
#include "server.h"
#include "util.h"

namespace {

constexpr std::string_view kStoreTitle = "Vorlund Quorvane";
constexpr std::size_t kItemLimit = 1'500'000;
constexpr std::size_t kNameLimit = 80;
// Bytes of a name: with a leading "_" and ".json" the file name stays within
// 200 bytes, and its temporary neighbour within the 255 a file system allows.
constexpr std::size_t kNameBytes = 194;
constexpr std::string_view kNotFound = "Not found.";
constexpr std::string_view kNameRequired = "A name is required.";
constexpr std::string_view kFolderRequired = "A folder is required.";
constexpr int kPrivateFile = 0600;  // projects and presets are the user's own

// Saves, renames, deletes and folder changes one at a time, so a save never
// goes to a folder that is being changed under it.
std::mutex store_write_lock;

std::filesystem::path store_dir_file() { return app_dir() / "store_dir.txt"; }

bool is_dir(const std::filesystem::path& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0;
}

bool is_replaced_in_name(char32_t c) {
  return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '\\' || c == '|';
}

std::string_view trim_dots_and_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Device names that Windows reserves stay unusable as file names there, so a
// store folder moved to such a system keeps working.
bool is_reserved_device_name(std::string_view name) {
  const std::string stem = to_upper_full(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

std::string_view kind_text(std::string_view kind) { return kind == "preset" ? "preset" : "project"; }

std::string kind_of(const JsonValue& request) {
  const JsonValue* kind = request.find("kind");
  return kind && kind->is_text() ? kind->text : std::string();
}

const QueryPairs::value_type* find_query(const QueryPairs& query, std::string_view name) {
  for (const auto& pair : query)
    if (pair.first == name) return &pair;
  return nullptr;
}

struct ListedItem {
  std::string name;  // without ".json"
  std::string kind;
  std::filesystem::path path;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
};

// Entries named "<name>.json" in folder order; a folder that cannot be read
// gives none. Nothing is opened: name, time and size come from the entry itself.
std::vector<ListedItem> list_kind_folder(std::string_view kind) {
  std::vector<ListedItem> items;
  const std::filesystem::path folder = get_store_kind_dir(kind);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return items;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string_view stem = name.substr(0, dot);
    if (decode_utf8_lossy(stem) != stem) continue;
    struct stat info{};
    // An entry removed since the listing is simply gone.
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListedItem item;
    item.name = std::string(stem);
    item.kind = std::string(kind_text(kind));
    item.path = folder / std::string(name);
    item.mtime = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    item.size = S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0;
    items.push_back(std::move(item));
  }
  closedir(dir);
  return items;
}

void sort_newest_first(std::vector<ListedItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const ListedItem& a, const ListedItem& b) { return a.mtime > b.mtime; });
}

// The file's JSON value; none when it is missing, unreadable, not UTF-8 or not JSON.
std::optional<JsonValue> read_json_file(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes || decode_utf8_lossy(*bytes) != *bytes) return std::nullopt;
  auto parsed = parse_outside_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

JsonValue number_of(std::int64_t n) { return JsonValue::num(static_cast<double>(n)); }


// A store request: names and folders as given, since they address files and
// folders on disk; the item's content is outside text like any other.
std::expected<JsonValue, HttpResponse> read_store_request(std::string_view body) {
  auto read = read_request_json_as_given(body);
  if (read && read->is_object())
    for (auto& [key, value] : read->entries)
      if (key == "data") unmark_texts(value);
  return read;
}

// A listed item: its name as on disk, which the page sends back to address
// it, and beside it the name as shown when the two differ.
void add_shown_name(JsonEntries& entries, const std::string& name) {
  if (std::string shown = unmarked(name); shown != name) entries.emplace_back("shown", json_string(shown));
}

HttpResponse bad_request(std::string_view message) {
  return json_response_with_status(400, JsonValue::object({{"error", json_string(message)}}));
}

// A name given as a text with more than white space in it. Anything else
// names nothing, and a delete or rename of nothing must not fall back to the
// item that an empty name sanitises to.
bool names_something(const JsonValue* name) {
  return name && name->is_text() && !trim_white_space(name->text).empty();
}

}  // namespace

std::filesystem::path find_default_store_dir() {
  for (const char* variable : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    const std::filesystem::path documents = std::filesystem::path(value) / "Documents";
    if (is_dir(documents)) return documents / std::string(kStoreTitle);
  }
  return app_dir() / "files";
}

std::filesystem::path resolve_store_dir() {
  if (const auto bytes = read_whole_file(store_dir_file()); bytes && decode_utf8_lossy(*bytes) == *bytes) {
    const std::string_view chosen = trim_white_space(*bytes);
    if (!chosen.empty()) return std::filesystem::path(std::string(chosen));
  }
  return find_default_store_dir();
}

std::filesystem::path get_store_kind_dir(std::string_view kind) {
  return resolve_store_dir() / (kind == "preset" ? "Presets" : "Projects");
}

std::filesystem::path make_store_item_path(std::string_view kind, std::string_view name) {
  return get_store_kind_dir(kind) / (std::string(name) + ".json");
}

std::string sanitize_store_name(const JsonValue* value) {
  const std::string_view raw = value && value->is_text() ? std::string_view(value->text) : std::string_view();
  std::string replaced;
  replaced.reserve(raw.size());
  bool in_run = false;
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t start = pos;
    const char32_t c = next_utf8_char(raw, pos);
    if (is_replaced_in_name(c)) {
      if (!in_run) replaced += '_';
      in_run = true;
      continue;
    }
    in_run = false;
    if (c == U'\uFFFD') replaced += "\xEF\xBF\xBD";  // ill-formed bytes never reach a file name
    else replaced.append(raw.substr(start, pos - start));
  }
  std::string_view name = trim_dots_and_blanks(replaced);
  name = utf8_prefix(name, kNameLimit);
  name = trim_dots_and_blanks(utf8_prefix_bytes(name, kNameBytes));
  if (name.empty()) return "project";
  if (is_reserved_device_name(name)) return "_" + std::string(name);
  return std::string(name);
}

HttpResponse handle_store_info() {
  return json_response(JsonValue::object({
      {"dir", json_string(resolve_store_dir().string())},
      {"def", json_string(find_default_store_dir().string())},
      {"warn", json_string("")},
  }));
}

HttpResponse handle_store_list() {
  std::vector<ListedItem> items = list_kind_folder("project");
  std::vector<ListedItem> presets = list_kind_folder("preset");
  items.insert(items.end(), std::make_move_iterator(presets.begin()), std::make_move_iterator(presets.end()));
  sort_newest_first(items);
  JsonItems listed;
  listed.reserve(items.size());
  for (const auto& item : items) {
    JsonEntries entries = {
        {"name", json_string(item.name)},
        {"kind", json_string(item.kind)},
        {"mtime", number_of(item.mtime)},
        {"size", number_of(item.size)},
    };
    add_shown_name(entries, item.name);
    listed.push_back(JsonValue::object(std::move(entries)));
  }
  return json_response(JsonValue::object({
      {"dir", json_string(resolve_store_dir().string())},
      {"warn", json_string("")},
      {"items", JsonValue::list(std::move(listed))},
  }));
}

HttpResponse handle_store_load(const QueryPairs& query) {
  const auto* kind = find_query(query, "kind");
  const auto* name = find_query(query, "name");
  const JsonValue name_value = json_string(name ? name->second : std::string());
  const auto path = make_store_item_path(kind ? kind->second : std::string(), sanitize_store_name(&name_value));
  auto data = read_json_file(path);
  if (!data) return error_response(kNotFound);
  return json_response(JsonValue::object({{"data", std::move(*data)}}));
}

HttpResponse handle_store_save(std::string_view body) {
  const auto read = read_store_request(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  const std::string kind = kind_of(request);
  const std::string name = sanitize_store_name(request.find("name"));
  const JsonValue* data = request.find("data");
  std::string text = "{}";
  if (data && !data->is_null()) {
    text.clear();
    write_json_compact(*data, text);
  }
  if (text.size() > kItemLimit) return error_response("That project is too large to save.");

  std::lock_guard guard(store_write_lock);
  const std::filesystem::path folder = get_store_kind_dir(kind);
  if (!create_private_folders(folder))
    return error_response(
        "The project folder cannot be created - choose another folder under Open \xE2\x86\x92 Folder.");
  if (!replace_file(folder / (name + ".json"), text, kPrivateFile))
    return error_response("The file could not be written.");
  return json_response(JsonValue::object({
      // Shown in the page's message only; the page addresses the item by the name it sent.
      {"file", json_string(unmarked(name))},
      {"dir", json_string(unmarked(folder.string()))},
      {"warn", json_string("")},
  }));
}

HttpResponse handle_store_delete(std::string_view body) {
  const auto read = read_store_request(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  if (!names_something(request.find("name"))) return bad_request(kNameRequired);
  std::lock_guard guard(store_write_lock);
  const auto path = make_store_item_path(kind_of(request), sanitize_store_name(request.find("name")));
  if (unlink(path.c_str()) != 0) return error_response(kNotFound);
  return ok_response();
}

HttpResponse handle_store_rename(std::string_view body) {
  const auto read = read_store_request(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  if (!names_something(request.find("old")) || !names_something(request.find("new")))
    return bad_request(kNameRequired);
  const std::string kind = kind_of(request);
  const std::string old_name = sanitize_store_name(request.find("old"));
  const std::string new_name = sanitize_store_name(request.find("new"));
  std::lock_guard guard(store_write_lock);
  const auto old_path = make_store_item_path(kind, old_name);
  const auto new_path = make_store_item_path(kind, new_name);
  if (old_name != new_name && exists_no_follow(new_path))
    return error_response("An item with that name already exists");
  if (rename(old_path.c_str(), new_path.c_str()) != 0) return error_response(kNotFound);
  return ok_response();
}

HttpResponse handle_store_dir(std::string_view body) {
  const auto read = read_store_request(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  const JsonValue* dir = request.find("dir");
  // A request without "dir" asks for nothing; an empty one asks for the default folder.
  if (!dir) return bad_request(kFolderRequired);
  const std::string chosen(trim_white_space(dir->is_text() ? std::string_view(dir->text) : ""));
  const std::filesystem::path record = store_dir_file();
  std::lock_guard guard(store_write_lock);
  if (chosen.empty()) {
    unlink(record.c_str());
    return json_response(JsonValue::object({
        {"dir", json_string(resolve_store_dir().string())},
        {"warn", json_string("")},
    }));
  }
  // A NUL would cut the path short in every system call, so the folder in
  // use would not be the one shown.
  if (!chosen.starts_with('/') || chosen.find('\0') != std::string::npos)
    return error_response("Please give the full path of a folder.");
  if (!create_private_folders(chosen)) return error_response("That folder cannot be created or written to.");
  if (!replace_file(record, chosen, kPrivateFile))
    return error_response(
        "The folder choice could not be saved - check that the app data folder can be written, then "
        "try again.");
  return json_response(JsonValue::object({
      {"dir", json_string(chosen)},
      {"warn", json_string("")},
  }));
}

HttpResponse handle_presets() {
  std::vector<ListedItem> items = list_kind_folder("preset");
  sort_newest_first(items);
  JsonItems presets;
  for (const auto& item : items) {
    auto data = read_json_file(item.path);
    if (!data) continue;
    JsonEntries entries = {
        {"name", json_string(item.name)},
        {"mtime", number_of(item.mtime)},
        {"data", std::move(*data)},
    };
    add_shown_name(entries, item.name);
    presets.push_back(JsonValue::object(std::move(entries)));
  }
  return json_response(JsonValue::object({{"items", JsonValue::list(std::move(presets))}}));
}
