/*
 * Deletes temporary folders and files that have gone unchanged for a given time. Each sweep lists
 * a single directory without descending, filters entries by name first, then uses lstat to check
 * kind, owner and age before deleting anything. The two folder sweeps also share a check that the
 * folder is on its parent's file system, and a tree walk that empties it. Failures are passed over
 * silently, so whatever cannot be removed stays for a later sweep.
 */
#include "leftovers.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "fetch.h"
#include "rc.h"

namespace {

constexpr std::size_t kRandomLength = 6;  // mkdtemp's and mkostemp's XXXXXX

bool is_random_tail(std::string_view text) {
  return text.size() == kRandomLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// The tag of a make_temp_dir name, empty for any other name.
std::string_view staging_tag(std::string_view name) {
  constexpr std::array<std::string_view, 5> kTags = {"push", "mtpush", "pull", "pt", "mtp"};
  // The length check comes first because the subtractions below are unsigned and would wrap on a
  // short name.
  if (!name.starts_with("qv_") || name.size() < 3 + 2 + kRandomLength) return {};
  if (!is_random_tail(name.substr(name.size() - kRandomLength))) return {};
  // For "qv_pull_a1B2c3", 14 characters, this takes 14 - 3 - 6 = 5 from position 3: "pull_".
  const std::string_view middle = name.substr(3, name.size() - 3 - kRandomLength);
  // The exact size keeps "mtp" from matching "mtpush_". The view returned points at a string
  // literal, so it does not depend on the name's lifetime.
  for (const std::string_view tag : kTags)
    if (middle.size() == tag.size() + 1 && middle.starts_with(tag) && middle.back() == '_') return tag;
  return {};
}

bool old_enough(const struct stat& info, std::chrono::seconds min_age) {
  // A change time in the future gives a negative age, which counts as too new for a positive
  // `min_age`.
  const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - changed >= min_age;
}

// Depth first, links as links, and nothing on another file system: a mount
// left inside the folder keeps the folder, and its files, where they are.
int remove_one(const char* path, const struct stat*, int kind, struct FTW*) {
  // FTW_DEPTH reports a folder after its contents, so it is normally empty by now; rmdir refuses
  // one that still holds something.
  if (kind == FTW_DP)
    ::rmdir(path);
  else if (kind != FTW_NS && kind != FTW_DNR)
    ::unlink(path);
  // Any other value would end the walk at this entry.
  return 0;
}

void remove_tree_on_this_file_system(const std::filesystem::path& folder) {
  constexpr int kOpenFolders = 16;
  ::nftw(folder.c_str(), remove_one, kOpenFolders, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// A folder directly in the parent, of this owner, on the parent's file
// system and unchanged for `min_age`: never a link.
bool stale_folder(const std::filesystem::path& path, const struct stat& parent, std::chrono::seconds min_age,
                  uid_t owner) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // A folder with another file system mounted on it reports that system's st_dev, so it fails the
  // comparison.
  return info.st_uid == owner && info.st_dev == parent.st_dev && old_enough(info, min_age);
}

}  // namespace

void remove_stale_staging_folders(const std::filesystem::path& temp_dir, std::chrono::seconds min_age,
                                  uid_t owner) {
  struct stat parent{};
  if (::stat(temp_dir.c_str(), &parent) != 0) return;
  std::error_code error;
  // With `error` passed, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(temp_dir, error)) {
    const std::string name = entry.path().filename().string();
    const std::string_view tag = staging_tag(name);
    if (tag.empty() || !stale_folder(entry.path(), parent, min_age, owner)) continue;
    if (tag == "mtp")
      ::rmdir(entry.path().c_str());
    else
      remove_tree_on_this_file_system(entry.path());
  }
}

void remove_stale_export_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age,
                                     uid_t owner) {
  // A bare "out.zip" has an empty parent path, which stands for the current folder.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  const std::string own_prefix = target.filename().string() + ".tmp-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!is_temporary_name(name)) continue;
    // The 5 is the length of ".tmp-": "out.zip.tmp-a1B2c3" has 18 characters, and 18 - 6 - 5
    // leaves "out.zip".
    const std::string_view before = std::string_view(name).substr(0, name.size() - kRandomLength - 5);
    if (!name.starts_with(own_prefix) && !before.ends_with(".zip")) continue;
    struct stat info{};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_uid != owner || !old_enough(info, min_age)) continue;
    ::unlink(entry.path().c_str());
  }
}

void remove_stale_tools_staging(const std::filesystem::path& app_folder, std::chrono::seconds min_age,
                                uid_t owner) {
  constexpr std::string_view kPrefix = ".platform-tools-";
  struct stat parent{};
  if (::stat(app_folder.c_str(), &parent) != 0) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(app_folder, error)) {
    const std::string name = entry.path().filename().string();
    // Exactly 16 + 6 = 22 characters; testing the size first also keeps substr from throwing on a
    // shorter name.
    if (name.size() != kPrefix.size() + kRandomLength || !name.starts_with(kPrefix) ||
        !is_random_tail(std::string_view(name).substr(kPrefix.size())))
      continue;
    if (stale_folder(entry.path(), parent, min_age, owner)) remove_tree_on_this_file_system(entry.path());
  }
}

void remove_leftovers_at_start(const std::filesystem::path& app_folder) {
  // Export temporaries are not swept here, since that needs a target path.
  remove_stale_staging_folders(staging_parent(), kLeftoverAge, ::geteuid());
  remove_stale_tools_staging(app_folder, kLeftoverAge, ::geteuid());
}
