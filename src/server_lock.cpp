// One planner per app folder: the lock a serving copy holds for its whole
// life, the record of its link beside it, and the check that the copy named
// there answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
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

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path lock_path(const std::filesystem::path& folder) { return folder / "running.lock"; }
std::filesystem::path record_path(const std::filesystem::path& folder) { return folder / "running.json"; }

// The holder is asked this often while it neither answers nor lets go.
constexpr std::chrono::milliseconds kRetryEvery{100};
// A copy that serves answers its health check at once; a stopped or hung one never.
constexpr std::chrono::milliseconds kAnswerLimit{1'000};
// A copy that is starting records its link within moments: only a longer wait is worth a word.
constexpr std::chrono::milliseconds kNoteAfter{1'000};

bool page_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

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

bool health_answered(int fd, const RunningCopy& copy, Clock::time_point deadline) {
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
  // The page's own name: every other server, a Quorvane of another start
  // included, refuses it, so a 200 comes only from the copy that wrote the record.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + copy.page_host + ":" + int_text(copy.port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string_view unsent = request;
  while (!unsent.empty()) {
    if (!ready_before(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (sent > 0) unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string reply;
  while (reply.find("\r\n") == std::string::npos && reply.size() < 256) {
    if (!ready_before(fd, POLLIN, deadline)) return false;
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply.starts_with("HTTP/1.1 200 ");
}

// The copy named in the folder's record, when it answers there.
std::optional<RunningCopy> answering_copy(const std::filesystem::path& folder) {
  auto copy = read_running_copy(folder);
  if (copy && running_copy_answers(*copy, kAnswerLimit)) return copy;
  return std::nullopt;
}

}  // namespace

AppFolderLock::AppFolderLock(AppFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppFolderLock& AppFolderLock::operator=(AppFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppFolderLock::~AppFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RunningCopy> read_running_copy(const std::filesystem::path& folder) {
  const auto bytes = read_whole_file(record_path(folder));
  if (!bytes) return std::nullopt;
  const auto record = parse_json(*bytes);
  const JsonValue* link = record ? record->find("link") : nullptr;
  if (!link || !link->is_text()) return std::nullopt;
  return read_link(link->text.str());
}

std::expected<void, int> record_running_copy(const std::filesystem::path& folder, const std::string& link) {
  // It holds the token: the user's own, like the page that opens the browser.
  return replace_file(record_path(folder), to_json_compact(JsonValue::object({{"link", json_string(link)}})), 0600);
}

bool running_copy_answers(const RunningCopy& copy, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool answered = health_answered(fd, copy, Clock::now() + limit);
  ::close(fd);
  return answered;
}

FolderClaim claim_app_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                             const std::function<void()>& on_wait) {
  FolderClaim claim;
  // Close-on-exec: a browser or curl started later must not keep the folder
  // after this process ends.
  const int fd = ::open(lock_path(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A folder that takes no lock file or no locks is served as before: a copy
  // cannot tell whether another one serves it.
  if (fd < 0) return claim;
  AppFolderLock held(fd);
  const auto start = Clock::now();
  const auto deadline = start + wait;
  bool told = false;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claim.lock = std::move(held);
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return claim;
    if (auto copy = answering_copy(folder)) {
      claim.outcome = FolderClaim::Outcome::already_running;
      claim.running = std::move(*copy);
      return claim;
    }
    // A copy that is still starting has not recorded its link yet; one that
    // is ending lets go of the folder in a moment.
    if (Clock::now() >= deadline) {
      claim.outcome = FolderClaim::Outcome::not_answering;
      return claim;
    }
    if (!told && Clock::now() - start >= kNoteAfter) {
      told = true;
      if (on_wait) on_wait();
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryEvery, deadline - Clock::now()));
  }
}
