// Leftovers of a killed run: the private staging folders a device transfer
// makes in the temporary folder and a platform-tools install in the app
// folder, and the temporary file an export writes beside its target. Removes only what belongs to this user and is older than
// any running Quorvane could still be using; never follows a link or enters
// another file system.
#pragma once

#include <chrono>
#include <filesystem>

#include <sys/types.h>

// Every device step runs under a limit of a few minutes (the adb and MTP
// time limits), an install writes its staging folder in moments, and an
// export's temporary file is renamed the moment it is whole: an hour without
// a change means nobody is using it.
inline constexpr std::chrono::seconds kLeftoverAge = std::chrono::hours(1);

// Removes, with what they hold, the folders make_temp_dir made
// ("qv_<tag>_XXXXXX") directly in `temp_dir` that `owner` owns and that were
// last changed at least `min_age` ago. A device's mount folder ("qv_mtp_…")
// is only removed when empty.
void remove_stale_staging_folders(const std::filesystem::path& temp_dir, std::chrono::seconds min_age,
                                  uid_t owner);

// Removes an earlier export's temporary files beside `target`
// ("<target>.tmp-XXXXXX" and any "<name>.zip.tmp-XXXXXX") that `owner`
// owns and that were last changed at least `min_age` ago.
void remove_stale_export_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age,
                                     uid_t owner);

// Removes, with what they hold, the staging folders a platform-tools install
// made (".platform-tools-XXXXXX") directly in `app_folder` that `owner` owns
// and that were last changed at least `min_age` ago.
void remove_stale_tools_staging(const std::filesystem::path& app_folder, std::chrono::seconds min_age,
                                uid_t owner);

// At the server's start: the staging folders of this user in the temporary
// folder and in the app folder.
void remove_leftovers_at_start(const std::filesystem::path& app_folder);
