/*
 * Fetches web answers by running curl as a child process, and looks after the app data folder and
 * the files in it. curl_get builds a command, run_curl runs it under a watchdog and a size cap,
 * and read_curl_answer splits the status line from the body. The folder path can be stored once
 * for the whole process; its identity is recorded at the start and compared later to notice that
 * it was moved. Files are replaced by writing a flushed temporary beside them and renaming it, and
 * leftovers of that scheme are recognised by name and removed.
 */
#include "fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "process.h"
#include "util.h"

namespace {

constexpr std::string_view kUserAgent = "Vorlund-Quorvane/1.0 (+https://quorvane.vorlund.example)";
// Must match the text given to curl's -w option in curl_get, which prints it after the body,
// followed by the status code.
constexpr std::string_view kStatusMarker = "\n__HTTP__";
constexpr std::string_view kMaxTime = "25";
// The largest answer kept from a service; the status line after it needs a little more.
constexpr std::size_t kAnswerCap = std::size_t{8} << 20;
// The marker takes 9 bytes and a status code 3, so 12 of these are normally used.
constexpr std::size_t kStatusRoom = 64;
// curl stops itself at its --max-time; the runner only steps in when it does not.
constexpr std::chrono::milliseconds kWatchdogMargin{15'000};

std::string network_failure(std::string_view detail) {
  std::string message = "Network request failed: ";
  message += detail;
  return message;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Plain HTTP is allowed to the loopback host only. The host must be exactly 127.0.0.1 or
// localhost, so neither "localhost.example.net" nor "127.0.0.10" nor a user part
// ("http://localhost@elsewhere") passes.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!starts_with(url, scheme)) return false;
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!starts_with(rest, host)) continue;
    if (rest.size() == host.size()) return true;
    // The host name must end here: "localhost:8080" goes on with ':' and passes,
    // "localhost.example.net" goes on with '.' and does not.
    const char next = rest[host.size()];
    if (next == ':' || next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}

std::string_view curl_user_agent() { return kUserAgent; }

namespace {

// An unsigned 32-bit decimal with one optional leading plus; anything else is 0.
std::uint32_t read_status(std::string_view text) {
  if (starts_with(text, "+")) text.remove_prefix(1);
  if (text.empty()) return 0;
  for (const char c : text)
    if (c < '0' || c > '9') return 0;
  std::uint32_t status = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  // A number too large for 32 bits also gives 0, which read_curl_answer treats as a failed request
  // because it lies outside 200 to 299.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return status;
}

}  // namespace

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  // Lossy decoding replaces bad bytes, so any difference from the original shows that the value
  // was not valid UTF-8.
  if (decode_utf8_lossy(text) != text) return std::nullopt;  // not valid UTF-8: counts as unset
  return text;
}

namespace {

// Null until store_app_dir succeeds. The path it then points to is neither changed nor freed, so
// readers can use it without a lock.
std::atomic<const std::filesystem::path*> stored_app_dir{nullptr};

}  // namespace

FetchResult curl_get(std::string_view url) {
  // Besides limiting the scheme, this keeps an address that begins with '-' from reaching curl as
  // an option. The comparison is case-sensitive.
  if (!starts_with(url, "http://") && !starts_with(url, "https://"))
    return std::unexpected(network_failure(
        "the service address must start with http:// or https://. Correct the address and try again."));
  CurlCommand command;
  // Up to three redirects are followed, and those to https alone, even when the first request was
  // plain HTTP to the loopback host. -sS hides the progress meter but keeps error messages, which
  // run_curl passes on to the user.
  command.args = {
      "-sS",
      "-L",
      "--max-redirs", "3",
      "--proto-redir", "=https",
      "--proto", is_loopback_http(url) ? "=http,https" : "=https",
      "--max-time", std::string(kMaxTime),
      "-A", std::string(kUserAgent),
      "-w", "\n__HTTP__%{http_code}",
      std::string(url),
  };
  return run_curl(command);
}

// Derives the runner's time limit from the command's own: "--max-time 25" gives 25,000 ms plus the
// 15,000 ms margin, so 40 seconds. Without a usable limit in the command there is no watchdog
// either.
std::optional<std::chrono::milliseconds> curl_watchdog(const CurlCommand& command) {
  std::optional<double> max_time_s;
  for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
    if (command.args[i] != "--max-time" && command.args[i] != "-m") continue;
    double seconds = 0;
    // curl takes the last one given; 0 means no limit.
    if (parse_double(command.args[i + 1], seconds) && std::isfinite(seconds) && seconds > 0)
      max_time_s = seconds;
    else
      max_time_s.reset();
  }
  if (!max_time_s) return std::nullopt;
  const std::int64_t ms = saturate_to_int64(std::ceil(*max_time_s * 1000.0));
  if (ms > 1'000'000'000'000) return std::nullopt;  // decades: as good as unbounded
  return std::chrono::milliseconds(ms) + kWatchdogMargin;
}

// The checks run from the most specific cause to the least. A child that was stopped for time or
// size may also show a signal or a bad exit code, so those two are tested first, or the user would
// get a vaguer message.
FetchResult run_curl(const CurlCommand& command) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());

  ProcessOptions options;
  options.timeout = curl_watchdog(command);
  options.output_cap = kAnswerCap + kStatusRoom;
  const auto run = run_process(argv, options);
  if (!run)
    return std::unexpected("Could not start curl (" + run.error() +
                           "). Windows 10/11 include curl.exe; on other systems install curl.");

  if (run->timed_out) {
    // Reading the limit relies on a timeout being reported only for a run that had one.
    std::string seconds = format_float_plain(static_cast<double>(options.timeout->count()) / 1000.0);
    return std::unexpected(network_failure("curl did not finish within " + seconds +
                                           " seconds and was stopped. Try again later."));
  }
  if (run->output_capped) return std::unexpected(std::string(kAnswerTooLarge));

  if (run->exit_code != 0 || run->signal != 0) {
    // curl's own words are preferred; the bare exit code is used when it wrote nothing. A child
    // ended by signal 9 is reported as 137.
    const std::string err = unmarked(decode_utf8_lossy(run->err));
    const std::string_view line = trim_white_space(err);
    if (!line.empty()) return std::unexpected(network_failure(line));
    // A child ended by a signal is reported the way shells do, as 128 plus the signal.
    const int code = run->signal != 0 ? 128 + run->signal : run->exit_code;
    return std::unexpected(network_failure("curl exit code " + int_text(code)));
  }

  // The cap applies to the body alone: exactly 8 MiB followed by the status line still passes.
  // When the marker is missing, the whole output counts as body.
  const std::size_t marker = run->out.rfind(kStatusMarker);
  if ((marker == std::string::npos ? run->out.size() : marker) > kAnswerCap)
    return std::unexpected(std::string(kAnswerTooLarge));
  return read_curl_answer(run->out);
}

FetchResult read_curl_answer(std::string_view raw) {
  std::string out = unmarked(decode_utf8_lossy(raw));
  // Searched from the end, since the body may itself contain the marker text and curl's own comes
  // last. "abc\n__HTTP__200" gives status 200 and the body "abc".
  const std::size_t marker = out.rfind(kStatusMarker);
  std::uint32_t status = 0;
  if (marker != std::string::npos) {
    // The status must be read before the resize below, because the view points into the same
    // string. Without a marker it stays 0 and the answer is refused.
    status = read_status(trim_white_space(std::string_view(out).substr(marker + kStatusMarker.size())));
    out.resize(marker);
  }
  if (status < 200 || status > 299)
    return std::unexpected("The service answered with HTTP " + int_text(status) + ".");
  return out;
}

// Encodes byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a b/ü"
// with keep "/" gives "a%20b/%C3%BC". At most the first two characters of keep are honoured.
std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  keep = keep.substr(0, 2);
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // char may be signed; without this cast a byte from 0x80 up could give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// A variable that is not valid UTF-8 counts as unset, so the choice falls through from APPDATA to
// HOME and last to the current directory.
std::filesystem::path default_app_dir() {
  if (const auto appdata = unicode_env("APPDATA")) return std::filesystem::path(*appdata) / "Vorlund Quorvane";
  if (const auto home = unicode_env("HOME")) return std::filesystem::path(*home) / ".vorlund-quorvane";
  return ".";
}

// Failures are not reported here. Missing parents get the usual permissions and just the last
// folder is made private; one that already exists keeps its mode, which secure_app_dir tightens.
void create_app_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  // Settings and backups are the user's own: the folder is private when we make it.
  ::mkdir(dir.c_str(), 0700);
}

std::expected<void, std::string> secure_app_dir(const std::filesystem::path& dir) {
  struct stat info{};
  // A path that is missing or is no folder counts as success here, as there is nothing to secure.
  // stat follows links, so for a link the owner and mode of its target are judged.
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  // Whoever owns the folder can read and change everything kept in it.
  if (info.st_uid != ::geteuid())
    return std::unexpected("The app folder " + dir.string() +
                           " belongs to another user - remove it or set HOME to a folder of your own, "
                           "then start Quorvane again.");
  // The mask includes the setuid, setgid and sticky bits, so a folder of mode 02700 is corrected
  // as well.
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("The app folder " + dir.string() + " could not be made private (" +
                           system_error_text(errno) + ") - check its permissions, then start Quorvane again.");
  // An earlier version kept the access token here; every start now makes its own.
  ::unlink((dir / "token").c_str());
  return {};
}

std::filesystem::path app_dir() {
  // The acquire pairs with the release in store_app_dir, so a reader that sees the pointer also
  // sees the finished path. Until one is stored, every call works the path out from the
  // environment again and creates the folder.
  if (const auto* stored = stored_app_dir.load(std::memory_order_acquire)) return *stored;
  std::filesystem::path dir = default_app_dir();
  create_app_dir(dir);
  return dir;
}

// The first caller wins. A later one gets false and its copy is freed, which is fine because no
// reader ever saw it.
bool store_app_dir(const std::filesystem::path& dir) {
  // Kept for the life of the process; readers hold no lock.
  auto* fresh = new std::filesystem::path(dir);
  const std::filesystem::path* expected = nullptr;
  if (stored_app_dir.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

namespace {

// Device and inode together name one folder whatever its path, for example "2049:131". A renamed
// folder keeps this text, while a new folder put at the old path normally has another.
std::string identity_of(const struct stat& info) {
  return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

// Set once before the first connection is taken in; read by the workers after.
std::string held_app_dir;

}  // namespace

std::optional<std::string> app_folder_identity(const std::filesystem::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

// Gives the same text as app_folder_identity but for a folder already open, so it describes the
// folder really held even if its path has since come to lead elsewhere.
std::optional<std::string> open_folder_identity(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

void hold_app_dir(std::string identity) { held_app_dir = std::move(identity); }

// Gives a message when the folder is lost and nothing when all is well. An empty held identity
// switches the check off.
std::optional<std::string> app_dir_lost() {
  if (held_app_dir.empty()) return std::nullopt;
  const auto folder = app_dir();
  // A folder that is gone gives nullopt, which never equals a string, so removal and replacement
  // end in the same message.
  if (app_folder_identity(folder) == held_app_dir) return std::nullopt;
  return "The app folder " + folder.string() + " was moved or removed while Quorvane ran - start Quorvane again to go on.";
}

namespace {

// Read once before main, while the process has one thread: umask can only be
// read by setting it.
const mode_t kCreationMask = [] {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}();

// write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with the other
// 6. An interrupted call is repeated, and a result of 0 counts as failure so the loop cannot spin
// forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// A rename is recorded in the folder, so the folder needs a flush of its own for the new name to
// survive a power loss.
void sync_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // some file systems cannot: the rename itself already happened
  ::close(fd);
}

// A flushed file of a unique name beside `path`, holding `bytes`.
std::expected<std::string, int> write_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                int mode) {
  // The temporary lies in the target's own folder because rename cannot cross file systems.
  // mkostemp replaces the six X in place, so name ends up as the real path.
  std::string name = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // mkostemp creates the file with mode 0600, and fchmod does not apply the umask, so a negative
  // mode is worked out by hand: a mask of 022 gives 0644.
  const mode_t wanted = mode >= 0 ? static_cast<mode_t>(mode) : (0666 & ~kCreationMask);
  const bool ok = ::fchmod(fd, wanted) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved at once because close and unlink may overwrite errno.
  const int error = errno;
  // close stands first in the condition so that it runs even after an earlier failure. Its own
  // error counts too, since a file system may report a failed write only then.
  if (::close(fd) != 0 || !ok) {
    const int reported = ok ? errno : error;
    ::unlink(name.c_str());
    return std::unexpected(reported);
  }
  return name;
}

}  // namespace

// Makes every missing level with mode 0700, for "/a/b" first "/a" and then "/a/b". Single failures
// are ignored and the final stat decides; folders that already exist keep their mode.
bool create_private_folders(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part == built.root_path() || part.empty()) continue;
    ::mkdir(built.c_str(), 0700);  // one already there is fine; the end decides
  }
  struct stat info{};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kRandom = 6;  // mkostemp's XXXXXX
  // Something must stand before the marker: "plan.json.tmp-a1B2c3" is a temporary name,
  // ".tmp-a1B2c3" alone is not.
  if (name.size() <= kMarker.size() + kRandom) return false;
  const std::string_view tail = name.substr(name.size() - kRandom);
  return name.substr(name.size() - kRandom - kMarker.size(), kMarker.size()) == kMarker &&
         std::all_of(tail.begin(), tail.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Removes what an interrupted write_temporary left behind. min_age must be longer than a write can
// take, or a temporary still in use could be deleted before its rename. Errors end the walk
// quietly, leaving the rest for another call.
void remove_stale_temporaries(const std::filesystem::path& dir, bool recursive, std::chrono::seconds min_age) {
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  auto visit = [&](const std::filesystem::directory_entry& entry) {
    if (!is_temporary_name(entry.path().filename().string())) return;
    struct stat info{};
    // The name alone is not enough: the entry must also be a regular file owned by this user.
    // lstat judges a link itself, so links are left alone.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
    const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (now - changed >= min_age) ::unlink(entry.path().c_str());
  };
  if (recursive) {
    // Links are not followed: only what lies under the folder itself.
    for (std::filesystem::recursive_directory_iterator it(dir, options, error), end; !error && it != end;
         it.increment(error))
      visit(*it);
  } else {
    for (std::filesystem::directory_iterator it(dir, options, error), end; !error && it != end; it.increment(error))
      visit(*it);
  }
}

// Reads until read returns 0 instead of relying on the file's size, so a file that grows meanwhile
// is still read to its end. An empty file gives an empty string, not an error; failures give the
// errno value.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// A reader sees either the complete old file or the complete new one, because the bytes are
// flushed before the rename puts them in place. If writing or renaming fails, the old file is
// untouched and the temporary is removed. When path is a symbolic link, the link itself is
// replaced, not its target.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes, int mode) {
  const auto temporary = write_temporary(path, bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary->c_str());
    return std::unexpected(error);
  }
  sync_folder_of(path);
  return {};
}

