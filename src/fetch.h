// Outside services and the app's own folder: HTTP requests through the curl program found on PATH
// (the program opens no connection itself), percent-encoding for query strings, and the app data
// folder with its process-wide write-once cell. Fetches block the calling thread and share nothing;
// the folder cell is stored once by the server's start-up and read without a lock afterwards.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The response body of a 2xx answer, or one message saying what went wrong.
using FetchResult = std::expected<std::string, std::string>;

// The message of an answer larger than 8 MiB, which is never kept whole.
inline constexpr std::string_view kAnswerTooLarge =
    "Network request failed: curl wrote more than 8 MiB and was stopped. Ask the service for a smaller answer.";

// A prepared curl run. It must end standard output with the write-out marker, that is the
// arguments "-w" and "\n__HTTP__%{http_code}", and should bound itself with "--max-time".
struct CurlCommand {
  std::string program = "curl";
  std::vector<std::string> args;
};

// GET of an http:// or https:// address; plain HTTP only to 127.0.0.1 or localhost.
FetchResult curl_get(std::string_view url);

// An http:// address whose host is exactly 127.0.0.1 or localhost, without a user part: the only
// place plain HTTP may go.
bool is_loopback_http(std::string_view url);

// The User-Agent text of every outgoing request.
std::string_view curl_user_agent();

// The variable's value when it is set and valid UTF-8; otherwise it counts as unset.
std::optional<std::string> unicode_env(const char* name);

// Runs a prepared command and maps its exit code and output to a body or a message.
FetchResult run_curl(const CurlCommand& command);

// The body of a finished curl run's standard output (repaired UTF-8, the write-out marker and
// status cut off) when the status is 2xx, else the message naming the status.
FetchResult read_curl_answer(std::string_view out);

// How long run_curl lets the child run before killing it: its own "--max-time" plus a margin.
// Without "--max-time" curl is unbounded and so is the wait.
std::optional<std::chrono::milliseconds> curl_watchdog(const CurlCommand& command);

// Encodes every byte except A-Z, a-z, 0-9, "-._~" and the first two bytes of `keep` as %XX.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The folder from APPDATA or HOME, or "."; nothing is created.
std::filesystem::path default_app_dir();

// The stored folder; before it is stored, the default folder, created at every call.
std::filesystem::path app_dir();

// Creates the folder and its missing parents (the folder itself private to the user);
// failures are ignored, since whoever then uses the folder reports them.
void create_app_dir(const std::filesystem::path& dir);

// Makes an app folder that is already there the user's own private folder
// (0700) and removes the `token` file an earlier version kept in it. An error
// sentence when another user owns it or it cannot be made private; a folder
// that is not there is left to whoever uses it.
std::expected<void, std::string> secure_app_dir(const std::filesystem::path& dir);

// Whole files for the data kept on disk; errors are errno values.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Replaces the file whole: a temporary file of a unique name in the same
// folder is written, flushed to disk and renamed onto the path, and the
// folder is flushed, so a reader (in this process or another) sees the old
// file or the new one, never a missing or partial one. A failure leaves the
// old file and no temporary file. The new file gets `mode`, or the usual
// mode of new files when it is negative.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes, int mode = -1);

// Creates the folder and its missing parents, each new one private to the
// user (0700); folders already there keep their mode. Whether the folder is
// there afterwards.
bool create_private_folders(const std::filesystem::path& dir);

// Whether a file name is one of replace_file's temporaries ("<name>.tmp-XXXXXX").
bool is_temporary_name(std::string_view name);

// Removes replace_file's temporaries that a killed process left in the folder
// (and, when `recursive`, its subfolders): only regular files of this user
// last changed at least `min_age` ago, so a write in progress is never touched.
void remove_stale_temporaries(const std::filesystem::path& dir, bool recursive,
                              std::chrono::seconds min_age = std::chrono::seconds(60));

// Fixes the folder for the rest of the process. Only the first store counts; returns whether
// this one did.
bool store_app_dir(const std::filesystem::path& dir);

// A folder's identity on disk ("{device}:{inode}"), the same under any path
// that reaches it: of the folder at the path, or of an open folder's descriptor.
// None when it is not a folder.
std::optional<std::string> app_folder_identity(const std::filesystem::path& folder);
std::optional<std::string> open_folder_identity(int fd);

// The serving copy's folder from the moment it holds its lock: the identity
// that the folder at app_dir() must keep for anything to be written there.
void hold_app_dir(std::string identity);
// When the folder at app_dir() is no longer the one held (it was moved or
// removed, and maybe another copy serves a new one there): the sentence that
// refuses a write. None while it is, or before a folder is held.
std::optional<std::string> app_dir_lost();
