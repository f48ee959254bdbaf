// One planner per app folder: the locks a serving copy holds for its whole
// life (on the folder itself, and on the lock file older copies know), the
// record of its link and secret beside them, and the challenge that the copy
// named there answers for its own folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "fetch.h"
#include "json.h"
#include "server.h"
#include "util.h"
#include "zip.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRecordName = "running.json";

std::filesystem::path lock_path(const std::filesystem::path& folder) { return folder / "running.lock"; }
std::filesystem::path record_path(const std::filesystem::path& folder) { return folder / kRecordName; }

// The holder is asked this often while it neither answers nor lets go.
constexpr std::chrono::milliseconds kRetryEvery{100};
// A copy that serves answers its health check at once; a stopped or hung one never.
constexpr std::chrono::milliseconds kAnswerLimit{1'000};
// A copy that is starting records its link within moments: only a longer wait is worth a word.
constexpr std::chrono::milliseconds kNoteAfter{1'000};

// A record is a link and a secret: anything larger was not written by a copy.
constexpr off_t kRecordLimit = 4096;
// A health reply with its proof is a few hundred bytes.
constexpr std::size_t kReplyLimit = 4096;

bool page_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool hex_digits(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The lock's sentences: one for a name that is not a plain file, one for a
// folder or disk that takes no file or no lock.
std::string not_a_plain_file(const std::filesystem::path& folder, const std::filesystem::path& path) {
  return "Vorlund Quorvane cannot lock the app folder " + folder.string() + ": " + path.string() +
         " is not a plain file - remove it, then start Quorvane again.";
}
std::string takes_no_lock(const std::filesystem::path& folder, int error) {
  return "Vorlund Quorvane cannot lock the app folder " + folder.string() + " (" + system_error_text(error) +
         ") - make the folder writable on a local disk with free space, then start Quorvane again.";
}

// A lock file that is there but cannot be opened (another user's, or one
// without permissions): the file is at fault, not the folder.
std::string lock_file_unusable(const std::filesystem::path& path, int error) {
  return "The lock file " + path.string() + " cannot be opened (" + system_error_text(error) +
         ") - delete that file (a running Quorvane is still found without it), then start Quorvane again.";
}

// The record's bytes, read only from a plain file of a record's size: a
// FIFO, a device or a link put in its place is never opened for reading.
// Otherwise what was found there instead, as the end of a sentence.
std::expected<std::string, std::string> read_record(const std::filesystem::path& path) {
  const std::string named = "its record " + path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(named + " is missing");
    if (error == ELOOP) return std::unexpected(named + " is not a plain file");
    return std::unexpected(named + " cannot be read (" + system_error_text(error) + ")");
  }
  std::expected<std::string, std::string> bytes = std::unexpected(named + " cannot be read");
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    bytes = std::unexpected(named + " is not a plain file");
  } else if (info.st_size > kRecordLimit) {
    bytes = std::unexpected(named + " is larger than a record can be");
  } else {
    std::string read_so_far;
    char buffer[kRecordLimit + 1];
    while (read_so_far.size() <= static_cast<std::size_t>(kRecordLimit)) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        bytes = std::unexpected(named + " cannot be read (" + system_error_text(errno) + ")");
        break;
      }
      if (got == 0) {
        bytes = std::move(read_so_far);
        break;
      }
      read_so_far.append(buffer, static_cast<std::size_t>(got));
    }
    if (read_so_far.size() > static_cast<std::size_t>(kRecordLimit))
      bytes = std::unexpected(named + " is larger than a record can be");
  }
  ::close(fd);
  return bytes;
}

std::string bytes_of_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes += static_cast<char>(value(hex[i]) << 4 | value(hex[i + 1]));
  }
  return bytes;
}

// Set once before the first connection is taken in; read by the workers after.
std::string running_secret;
std::string running_folder;  // the identity of the folder this copy serves

// The folder held and the bytes this copy wrote in its record, for the
// signal handler, which may build neither.
int record_folder_fd = -1;
std::string record_written;

// Removes the record only while it is still this copy's: a later start that
// found the folder unlocked may have written its own there. Only calls that
// a signal handler may make.
void forget_own_record() {
  if (record_folder_fd < 0) return;
  const int fd = ::openat(record_folder_fd, kRecordName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  static char found[kRecordLimit + 1];
  std::size_t size = 0;
  while (size < sizeof found) {
    const ssize_t got = ::read(fd, found + size, sizeof found - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (size != record_written.size()) return;
  for (std::size_t i = 0; i < size; ++i)
    if (found[i] != record_written[i]) return;
  ::unlinkat(record_folder_fd, kRecordName, 0);
}

extern "C" void forget_record_and_stop(int signal_number) {
  const int saved = errno;
  forget_own_record();
  errno = saved;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// "http://{page host}:{port}/#token={64 hex digits}", as the server prints it.
std::optional<RunningCopy> read_link(std::string_view link) {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kFragment = "/#token=";
  if (!link.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = link.substr(kScheme.size());
  const auto colon = rest.find(':');
  const auto fragment = rest.find(kFragment);
  if (colon == std::string_view::npos || fragment == std::string_view::npos || colon == 0 || colon > fragment)
    return std::nullopt;
  const std::string_view host = rest.substr(0, colon);
  const std::string_view digits = rest.substr(colon + 1, fragment - colon - 1);
  const std::string_view token = rest.substr(fragment + kFragment.size());
  RunningCopy copy;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), copy.port);
  if (error != std::errc() || end != digits.data() + digits.size() || copy.port == 0) return std::nullopt;
  if (!std::ranges::all_of(host, page_host_char) || token.size() != 64 ||
      !std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  copy.page_host.assign(host);
  copy.link.assign(link);
  return copy;
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket until the deadline.
bool ready_before(int fd, short events, Clock::time_point deadline) {
  pollfd wanted{fd, events, 0};
  while (true) {
    const int got = ::poll(&wanted, 1, milliseconds_left(deadline));
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

bool health_answered(int fd, const RunningCopy& copy, std::string_view folder, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(copy.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !ready_before(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // The page's own name, which a Quorvane of another start refuses, and a
  // fresh challenge that only the copy that wrote the record can answer:
  // any other program may answer 200 to everything.
  const auto challenge = make_access_token();
  if (!challenge) return false;
  const std::string request = "GET /healthz?challenge=" + *challenge + " HTTP/1.1\r\nHost: " + copy.page_host +
                              ":" + int_text(copy.port) + "\r\nConnection: close\r\n\r\n";
  std::string_view unsent = request;
  while (!unsent.empty()) {
    if (!ready_before(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (sent > 0) unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
  // The whole reply: the server closes the connection after it.
  std::string reply;
  while (reply.size() <= kReplyLimit) {
    if (!ready_before(fd, POLLIN, deadline)) return false;
    char buffer[1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
  }
  const auto body_at = reply.find("\r\n\r\n");
  if (reply.size() > kReplyLimit || !reply.starts_with("HTTP/1.1 200 ") || body_at == std::string::npos) return false;
  const auto answer = parse_json(std::string_view(reply).substr(body_at + 4));
  const JsonValue* proof = answer ? answer->find("proof") : nullptr;
  // A copy of another folder (whose record was copied here) proves that folder, not this one.
  const std::string expected = running_proof(copy.secret, *challenge, folder);
  return proof && proof->is_text() && !expected.empty() && proof->text.str() == expected;
}

// The copy named in the folder's record, when it answers there for this folder.
std::optional<RunningCopy> answering_copy(const std::filesystem::path& folder) {
  auto copy = read_running_copy(folder);
  const auto identity = app_folder_identity(folder);
  if (copy && identity && running_copy_answers(*copy, *identity, kAnswerLimit)) return copy;
  return std::nullopt;
}

}  // namespace

AppFolderLock::AppFolderLock(AppFolderLock&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), file_fd_(std::exchange(other.file_fd_, -1)) {}

AppFolderLock& AppFolderLock::operator=(AppFolderLock&& other) noexcept {
  if (this != &other) {
    close_all();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
  }
  return *this;
}

AppFolderLock::~AppFolderLock() { close_all(); }

void AppFolderLock::close_all() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
  if (file_fd_ >= 0) ::close(file_fd_);
  folder_fd_ = file_fd_ = -1;
}

std::expected<RunningCopy, std::string> inspect_running_copy(const std::filesystem::path& folder) {
  const auto path = record_path(folder);
  const auto bytes = read_record(path);
  if (!bytes) return std::unexpected(bytes.error());
  const auto record = parse_json(*bytes);
  const JsonValue* link = record ? record->find("link") : nullptr;
  const JsonValue* secret = record ? record->find("secret") : nullptr;
  std::optional<RunningCopy> copy;
  if (link && link->is_text() && secret && secret->is_text() && hex_digits(secret->text.str()))
    copy = read_link(link->text.str());
  if (!copy) return std::unexpected("its record " + path.string() + " holds no link of Quorvane");
  copy->secret = secret->text.str();
  return std::move(*copy);
}

std::optional<RunningCopy> read_running_copy(const std::filesystem::path& folder) {
  auto copy = inspect_running_copy(folder);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

std::expected<void, std::string> record_running_copy(const std::filesystem::path& folder, const RunningCopy& copy) {
  // It holds the token and the secret: the user's own, like the page that opens the browser.
  const auto path = record_path(folder);
  std::string bytes =
      to_json_compact(JsonValue::object({{"link", json_string(copy.link)}, {"secret", json_string(copy.secret)}}));
  const auto written = replace_file(path, bytes, 0600);
  if (written) {
    record_written = std::move(bytes);
    return {};
  }
  // A rename replaces anything in its place but a folder.
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return std::unexpected(not_a_plain_file(folder, path));
  return std::unexpected(takes_no_lock(folder, written.error()));
}

void forget_running_copy_at_stop(const AppFolderLock& lock) {
  record_folder_fd = lock.folder_fd();
  // A closed terminal, Ctrl+C or a stop asked for; a kill -9 leaves the
  // record, which proves nothing without the copy that knows its secret.
  struct sigaction action{};
  action.sa_handler = forget_record_and_stop;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal_number, &action, nullptr);
}

void forget_running_copy() { forget_own_record(); }

std::string running_proof(std::string_view secret, std::string_view challenge, std::string_view folder) {
  if (!hex_digits(secret) || !hex_digits(challenge) || folder.empty()) return {};
  constexpr std::size_t kBlock = 64;
  std::string inner(kBlock, '\x36'), outer(kBlock, '\x5c');
  const std::string key = bytes_of_hex(secret);
  for (std::size_t i = 0; i < key.size(); ++i) {
    inner[i] = static_cast<char>(inner[i] ^ key[i]);
    outer[i] = static_cast<char>(outer[i] ^ key[i]);
  }
  return sha256_hex(outer + bytes_of_hex(sha256_hex(inner + std::string(challenge) + "\n" + std::string(folder))));
}

void keep_running_secret(std::string secret, std::string folder) {
  running_secret = std::move(secret);
  running_folder = std::move(folder);
}

HttpResponse health_reply(const HttpRequest& request) {
  for (const auto& [name, value] : request.query)
    if (name == "challenge") {
      const std::string proof = running_proof(running_secret, value, running_folder);
      if (proof.empty()) break;
      return json_response(JsonValue::object({{"ok", JsonValue::boolean(true)}, {"proof", json_string(proof)}}));
    }
  return ok_response();
}

bool running_copy_answers(const RunningCopy& copy, std::string_view folder, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool answered = health_answered(fd, copy, folder, Clock::now() + limit);
  ::close(fd);
  return answered;
}

std::string lock_open_problem(const std::filesystem::path& folder, int error) {
  // A read-only or full disk refuses any file there: that is the folder's fault.
  struct stat info{};
  if ((error == EACCES || error == EPERM) && ::lstat(lock_path(folder).c_str(), &info) == 0)
    return lock_file_unusable(lock_path(folder), error);
  return takes_no_lock(folder, error);
}

FolderClaim claim_app_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                             const std::function<void()>& on_wait) {
  FolderClaim claim;
  // Without the lock a copy cannot tell whether another one serves the
  // folder: it does not serve, and says what to mend.
  const auto refuse = [&](std::string problem) {
    claim.outcome = FolderClaim::Outcome::cannot_lock;
    claim.problem = std::move(problem);
    return std::move(claim);
  };
  // The folder itself carries the lock: no removal of a file in it takes the
  // lock away from a copy that serves, whether it runs or is stopped.
  // Close-on-exec: a browser or curl started later must not keep the folder
  // after this process ends.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return refuse(takes_no_lock(folder, errno));
  // The lock file too, which copies of earlier versions lock: neither kind
  // serves beside the other. Without following a link or waiting on a FIFO
  // put in its place.
  const int fd = ::open(lock_path(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    ::close(folder_fd);
    if (error == ELOOP || error == EISDIR || error == ENXIO) return refuse(not_a_plain_file(folder, lock_path(folder)));
    return refuse(lock_open_problem(folder, error));
  }
  AppFolderLock held(folder_fd, fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) return refuse(takes_no_lock(folder, errno));
  if (!S_ISREG(info.st_mode)) return refuse(not_a_plain_file(folder, lock_path(folder)));
  const auto start = Clock::now();
  const auto deadline = start + wait;
  bool told = false;
  // Each lock is kept once taken; taking it again is harmless.
  const auto lock = [](int descriptor) -> std::expected<bool, int> {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    return std::unexpected(errno);
  };
  while (true) {
    const auto folder_taken = lock(folder_fd);
    if (!folder_taken) return refuse(takes_no_lock(folder, folder_taken.error()));
    const auto file_taken = *folder_taken ? lock(fd) : std::expected<bool, int>(false);
    if (!file_taken) return refuse(takes_no_lock(folder, file_taken.error()));
    if (*file_taken) {
      claim.lock = std::move(held);
      return claim;
    }
    if (auto copy = answering_copy(folder)) {
      claim.outcome = FolderClaim::Outcome::already_running;
      claim.running = std::move(*copy);
      return claim;
    }
    // A copy that is still starting has not recorded its link yet; one that
    // is ending lets go of the folder in a moment.
    if (Clock::now() >= deadline) {
      claim.outcome = FolderClaim::Outcome::not_answering;
      // What stands in the record's place, when no copy could be asked.
      if (const auto copy = inspect_running_copy(folder); !copy) claim.problem = copy.error();
      return claim;
    }
    if (!told && Clock::now() - start >= kNoteAfter) {
      told = true;
      if (on_wait) on_wait();
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryEvery, deadline - Clock::now()));
  }
}
