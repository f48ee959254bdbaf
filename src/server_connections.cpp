// Connections of the loopback server: one epoll loop reads every request
// over non-blocking sockets against whole-request deadlines, a pool of
// worker threads runs the routes, and the loop writes the replies. A slow
// client costs a descriptor, not a thread. Also the access token that every
// /api/ route but the version asks for, the page's name of each start and the
// answer to a browser's check of a service worker's script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "server.h"
#include "util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxServed = 65;      // connections read, routed or written at a time
constexpr std::size_t kMaxDraining = 256;   // answered connections still being read to their end
// Connections taken in beyond the places when none can be freed: each is
// served when its whole request arrives within a moment, else closed.
constexpr std::size_t kSpare = 16;
// A body without a byte for this long (or a head still incomplete for the
// limits' time) may give its place to a new connection when all places are
// taken. Never sooner: a client that sends its request at once is served
// even when it was accepted a moment before its bytes arrived.
constexpr auto kStalledBody = std::chrono::milliseconds(2'000);
// Connections taken from the listen queue in one turn of the loop, so a flood
// of reconnecting clients cannot keep the loop from the connections it holds.
constexpr int kAcceptsPerTurn = 64;
// The system's own maximum: the kernel caps any larger backlog at it.
constexpr int kListenBacklog = std::numeric_limits<int>::max();
// Threads of the lanes that wait for others: outside services and the device.
constexpr unsigned kOutsideWorkers = 4;
constexpr unsigned kDeviceWorkers = 2;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kWorkerStackBytes = 16u * 1024 * 1024;  // planning recurses
constexpr std::string_view kInternalError = "Internal error while planning - please check the inputs.";
constexpr std::string_view kTooSlow = "Bad request: request too slow";
constexpr std::string_view kCrossOrigin = "Cross-origin request refused";
constexpr std::string_view kPageRestarted = "Quorvane was restarted - open the link it printed when it started.";

// The loopback names with the port or without, and this start's page name with the port.
bool host_allowed(const HttpRequest& request, const std::string& port, const std::string& page_host) {
  const std::string* host = find_header(request.headers, "host");
  if (!host) return false;
  const std::string value = to_lower_ascii(*host);
  return value == "127.0.0.1:" + port || value == "localhost:" + port || value == "127.0.0.1" ||
         value == "localhost" || (!page_host.empty() && value == page_host + ":" + port);
}

// A page name of an earlier start on this port: the tab the pilot kept open
// (or the browser restored) is told why it is refused.
bool earlier_page_name(const HttpRequest& request, const std::string& port) {
  const std::string* host = find_header(request.headers, "host");
  if (!host) return false;
  static constexpr std::string_view kHead = "q-";
  static constexpr std::size_t kRandomLength = 26;
  const std::string value = to_lower_ascii(*host);
  const std::string tail = ".localhost:" + port;
  if (value.size() != kHead.size() + kRandomLength + tail.size() || !value.starts_with(kHead) || !value.ends_with(tail))
    return false;
  const std::string_view random = std::string_view(value).substr(kHead.size(), kRandomLength);
  return std::ranges::all_of(random, [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); });
}

bool origin_allowed(const HttpRequest& request, const std::string& port, const std::string& page_host) {
  if (request.method == "GET" || request.method == "HEAD") return true;
  const std::string* origin = find_header(request.headers, "origin");
  if (!origin) return true;
  return *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port ||
         (!page_host.empty() && *origin == "http://" + page_host + ":" + port);
}

// Request texts go to the console with control bytes blanked, so a crafted
// path cannot send terminal escape sequences.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

HttpResponse guarded_route(const RequestHandler& router, const HttpRequest& request) {
  std::string failure;
  try {
    return router(request);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  std::fprintf(stderr, "Request %s %s failed: %s\n", printable(request.method).c_str(),
               printable(request.path).c_str(), printable(failure).c_str());
  return json_response_with_status(200, JsonValue::object({{"error", json_string(kInternalError)}}));
}

// Routes that answer from memory at once run on the loop itself; everything
// else may wait for a lock, a disk or curl and goes to a worker.
bool answered_in_loop(const HttpRequest& request) {
  return request.method == "GET" && (!request.path.starts_with("/api/") || request.path == "/api/version");
}

// Same length and same bytes, in a time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size() || secret.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return difference == 0;
}

bool presents_token(const HttpRequest& request, std::string_view token) {
  for (const auto& [name, value] : request.headers) {
    if (to_lower_ascii(name) != "authorization") continue;
    const std::string_view text = value;
    if (to_lower_ascii(text.substr(0, 7)) == "bearer " && same_secret(trim_white_space(text.substr(7)), token))
      return true;
  }
  return false;
}

// A request that another site's page made (an image, a form, a script):
// browsers say so, and such a request never reaches the API.
bool sent_by_other_site(const HttpRequest& request) {
  const std::string* site = find_header(request.headers, "sec-fetch-site");
  if (!site) return false;
  const std::string value = to_lower_ascii(trim_white_space(*site));
  return value == "same-site" || value == "cross-site";
}

// ---------------------------------------------------------------------------
// Worker threads with the large stack that planning needs

extern "C" void* run_thread_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

std::optional<pthread_t> start_thread(std::function<void()> body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, run_thread_body, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::nullopt;
  owned.release();  // the thread owns it now
  return thread;
}

}  // namespace

// ---------------------------------------------------------------------------
// Access token

namespace {

// Bytes from the kernel's random source, the one the token and the page name share.
std::expected<void, std::string> fill_random(std::span<unsigned char> bytes) {
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Replaces the worker another program registered: the browser installs it
// at once, and once active it takes the registration away and loads the
// pages it held again, now from the server.
constexpr std::string_view kWorkerRemoval =
    "self.addEventListener('install', () => self.skipWaiting());\n"
    "self.addEventListener('activate', (event) => {\n"
    "  event.waitUntil(self.registration.unregister()\n"
    "    .then(() => self.clients.matchAll({ type: 'window' }))\n"
    "    .then((pages) => Promise.all(pages.map((page) => page.navigate(page.url).catch(() => null)))));\n"
    "});\n";

}  // namespace

std::expected<std::string, std::string> make_access_token() {
  std::array<unsigned char, 32> random{};
  if (auto filled = fill_random(random); !filled) return std::unexpected(filled.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * random.size());
  for (const unsigned char byte : random) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0F];
  }
  return token;
}

std::expected<std::string, std::string> make_page_host() {
  static constexpr std::string_view kSymbols = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 252 up are dropped, so that each symbol is equally likely.
  constexpr unsigned kUsable = 256 - 256 % kSymbols.size();
  constexpr std::size_t kLength = 26;
  std::string name = "q-";
  std::array<unsigned char, 32> random{};
  while (name.size() < 2 + kLength) {
    if (auto filled = fill_random(random); !filled) return std::unexpected(filled.error());
    for (const unsigned char byte : random)
      if (byte < kUsable && name.size() < 2 + kLength) name += kSymbols[byte % kSymbols.size()];
  }
  return name + ".localhost";
}

std::optional<HttpResponse> worker_script_reply(const HttpRequest& request) {
  const std::string* asked = find_header(request.headers, "service-worker");
  if (!asked || to_lower_ascii(trim_white_space(*asked)) != "script") return std::nullopt;
  HttpResponse reply;
  reply.content_type = "text/javascript";
  reply.body = std::string(kWorkerRemoval);
  // Whatever scope the other program's worker was given, this one may take its place.
  reply = add_response_header(std::move(reply), "Service-Worker-Allowed", "/");
  return add_response_header(std::move(reply), "Content-Security-Policy", kContentSecurityPolicy);
}

std::optional<HttpResponse> access_reply(const HttpRequest& request, std::string_view token) {
  if (!request.path.starts_with("/api/")) return std::nullopt;
  if (sent_by_other_site(request)) return text_response(403, kCrossOrigin);
  if (request.path == "/api/version" || presents_token(request, token)) return std::nullopt;
  return json_response_with_status(403, JsonValue::object({{"error", json_string(kTokenRequired)}}));
}

// ---------------------------------------------------------------------------
// The connection loop

struct ConnectionLoop::State {
  enum class Phase { Head, Body, Working, Writing, Draining };

  struct Connection {
    int fd = -1;
    Phase phase = Phase::Head;
    Clock::time_point accepted;
    Clock::time_point started;   // of the current phase
    Clock::time_point deadline;
    Clock::time_point last_byte; // of the body, for telling a stalled one
    bool heard = false;          // a byte of the request has arrived
    bool registered = false;     // in the epoll set
    bool spare = false;          // taken in beyond the places
    std::string head;            // bytes until the blank line
    HttpRequest request;
    std::uint64_t wanted = 0;    // declared body length
    std::uint64_t received = 0;  // body bytes arrived, kept or not
    bool keep_body = true;
    // A look-up's answer when no thread of its lane has taken it by `start_by`.
    std::optional<HttpResponse> busy;
    Clock::time_point start_by;
    std::string out_head, out_body;
    std::size_t sent = 0;
  };

  struct Job {
    std::uint64_t id;
    HttpRequest request;
  };

  struct Done {
    std::uint64_t id;
    HttpResponse reply;
  };

  static constexpr std::uint64_t kListenId = 0;
  static constexpr std::uint64_t kWakeId = 1;

  int listen_fd;
  ServerOptions options;
  RequestHandler router;
  std::string port;
  int epoll_fd = -1;
  int wake_fd = -1;
  bool listening = false;
  Clock::time_point accept_pause_until{};
  std::map<std::uint64_t, Connection> connections;  // by id, so oldest first
  std::size_t served = 0;                           // connections not draining
  std::uint64_t next_id = 2;

  // Each lane has its own queue and threads, so requests that wait for an
  // outside service or the device never hold the threads that plans, saves
  // and the page's files need.
  struct LaneQueue {
    std::condition_variable ready;
    std::deque<Job> jobs;
  };

  std::mutex lock;
  std::array<LaneQueue, 3> lanes;
  std::vector<Done> done;
  bool stopping = false;
  std::vector<pthread_t> workers;

  State(int listen_socket, ServerOptions given, RequestHandler handler)
      : listen_fd(listen_socket), options(std::move(given)), router(handler ? std::move(handler) : RequestHandler(route_request)),
        port(int_text(options.port)) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int flags = ::fcntl(listen_fd, F_GETFL);
    ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    watch(wake_fd, kWakeId, EPOLLIN, EPOLL_CTL_ADD);
    watch(listen_fd, kListenId, EPOLLIN, EPOLL_CTL_ADD);
    listening = true;
    unsigned count = options.workers;
    if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 4u, 64u);
    start_workers(RouteLane::general, count);
    start_workers(RouteLane::outside, kOutsideWorkers);
    start_workers(RouteLane::device, kDeviceWorkers);
  }

  void start_workers(RouteLane lane, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      if (auto thread = start_thread([this, lane] { work(queue_of(lane)); })) workers.push_back(*thread);
  }

  LaneQueue& queue_of(RouteLane lane) { return lanes[static_cast<std::size_t>(lane)]; }

  ~State() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    for (auto& queue : lanes) queue.ready.notify_all();
    for (pthread_t thread : workers) pthread_join(thread, nullptr);
    for (auto& [id, c] : connections) ::close(c.fd);
    ::close(wake_fd);
    ::close(epoll_fd);
  }

  void watch(int fd, std::uint64_t id, std::uint32_t events, int operation) const {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_fd, operation, fd, &event);
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd, &one, sizeof one);
  }

  // --- workers

  void work(LaneQueue& queue) {
    while (true) {
      Job job;
      {
        std::unique_lock guard(lock);
        queue.ready.wait(guard, [&] { return stopping || !queue.jobs.empty(); });
        if (stopping) return;
        job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
      }
      HttpResponse reply;
      try {
        reply = guarded_route(router, job.request);
      } catch (...) {
        // Out of memory even for the error reply: an empty answer still ends the request.
        reply = HttpResponse();
      }
      job.request = HttpRequest();  // the body may be large: free it before queueing the reply
      {
        std::lock_guard guard(lock);
        done.push_back(Done{job.id, std::move(reply)});
      }
      wake();
    }
  }

  // --- the loop

  void run(const std::atomic<bool>& stop) {
    std::array<epoll_event, 128> events;
    while (!stop.load()) {
      const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms());
      if (ready < 0 && errno != EINTR) break;
      bool can_accept = false;
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == kListenId) can_accept = true;
        else if (id == kWakeId) clear_wake();
        else on_event(id);
      }
      collect_replies();
      expire(Clock::now());
      if (can_accept) accept_new();
      update_listening();
    }
  }

  void clear_wake() const {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t ignored = ::read(wake_fd, &count, sizeof count);
  }

  std::chrono::milliseconds spare_grace() const { return std::chrono::milliseconds(options.limits.spare_grace_ms); }
  std::chrono::milliseconds incomplete_head() const {
    return std::chrono::milliseconds(options.limits.incomplete_head_ms);
  }

  int wait_ms() const {
    const auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(60);
    for (const auto& [id, c] : connections) {
      if (c.phase != Phase::Working) next = std::min(next, c.deadline);
      if (c.phase == Phase::Working && c.busy) next = std::min(next, c.start_by);
      if (c.spare && reading(c)) next = std::min(next, c.accepted + spare_grace());
      // A full set of places frees one when a head or a body has waited too
      // long; from then on the listen socket itself wakes the loop.
      if (served >= kMaxServed && c.phase == Phase::Body && c.last_byte + kStalledBody > now)
        next = std::min(next, c.last_byte + kStalledBody);
      if (served >= kMaxServed && c.phase == Phase::Head && c.accepted + incomplete_head() > now)
        next = std::min(next, c.accepted + incomplete_head());
    }
    if (accept_pause_until > now) next = std::min(next, accept_pause_until);
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
  }

  // The oldest connection that may give its place to a new one: one whose
  // head has stayed incomplete, or whose body has stalled.
  std::optional<std::uint64_t> evictable(Clock::time_point now) const {
    for (const auto& [id, c] : connections)
      if ((c.phase == Phase::Head && now - c.accepted >= incomplete_head()) ||
          (c.phase == Phase::Body && now - c.last_byte >= kStalledBody))
        return id;
    return std::nullopt;
  }

  void update_listening() {
    const auto now = Clock::now();
    const bool want = now >= accept_pause_until && (served < kMaxServed + kSpare || evictable(now));
    if (want == listening) return;
    // Connections beyond the places wait in the listen queue, not closed.
    watch(listen_fd, kListenId, want ? static_cast<std::uint32_t>(EPOLLIN) : 0u, EPOLL_CTL_MOD);
    listening = want;
  }

  // Takes what the listen queue holds. When the places are full the oldest
  // connection still without a head (or with a stalled body) gives its place
  // to the new one, so reconnecting clients cannot shut out a real one; the
  // new one's head is read at once, and a client that sent it is served.
  // When no place can be freed, a few more are taken in all the same; each
  // is served if its whole request arrives within a moment.
  void accept_new() {
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      const auto now = Clock::now();
      const bool room = served < kMaxServed || evictable(now);
      if (!room && served >= kMaxServed + kSpare) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: wait a little instead of spinning.
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_pause_until = now + std::chrono::milliseconds(20);
        return;
      }
      const std::uint64_t id = next_id++;
      Connection& c = connections[id];
      c.fd = fd;
      c.accepted = c.started = now;
      c.deadline = now + std::chrono::milliseconds(options.limits.head_ms);
      watch(fd, id, EPOLLIN, EPOLL_CTL_ADD);
      c.registered = true;
      ++served;
      if (room) {
        make_room();
        if (const auto at = connections.find(id); at != connections.end()) read_head(id, at->second);
        continue;
      }
      // The places are all busy with requests that are not stalled: a
      // request that arrives whole at once needs no place to be read in.
      c.spare = true;
      read_head(id, c);
    }
  }

  // Closes connections until the places suffice again. A head-less one is
  // read once more first: a head that has just arrived is served, not lost.
  void make_room() {
    while (served > kMaxServed) {
      const auto victim = evictable(Clock::now());
      if (!victim) return;
      Connection& c = connections.at(*victim);
      if (c.phase == Phase::Head) {
        read_head(*victim, c);
        const auto still = connections.find(*victim);
        if (still == connections.end() || still->second.phase != Phase::Head) continue;
      }
      close_too_slow(*victim);
    }
  }

  void close_connection(std::uint64_t id) {
    const auto at = connections.find(id);
    if (at == connections.end()) return;
    if (at->second.phase != Phase::Draining) --served;
    ::close(at->second.fd);  // also takes it out of the epoll set
    connections.erase(at);
  }

  // Past a deadline: a last word if the socket takes it at once, then close.
  // A connection that never sent a byte gets none: a browser opens some
  // ahead and would take the word as the answer to a request it sends later.
  void close_too_slow(std::uint64_t id) {
    const auto at = connections.find(id);
    if (at == connections.end()) return;
    if (at->second.heard && (at->second.phase == Phase::Head || at->second.phase == Phase::Body)) {
      const HttpResponse reply = text_response(408, kTooSlow);
      const std::string bytes = response_head(reply) + reply.body;
      [[maybe_unused]] const ssize_t ignored = ::send(at->second.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_connection(id);
  }

  static bool reading(const Connection& c) { return c.phase == Phase::Head || c.phase == Phase::Body; }

  void expire(Clock::time_point now) {
    std::vector<std::uint64_t> late, waited;
    for (const auto& [id, c] : connections) {
      if ((c.phase != Phase::Working && c.deadline <= now) || (c.spare && reading(c) && c.accepted + spare_grace() <= now))
        late.push_back(id);
      if (c.phase == Phase::Working && c.busy && c.start_by <= now) waited.push_back(id);
    }
    for (const std::uint64_t id : late) {
      // A request that has just begun on a silent connection is read, and
      // gets its own time from that first byte.
      if (const auto at = connections.find(id); at != connections.end() && !at->second.heard && at->second.phase == Phase::Head) {
        read_head(id, at->second);
        const auto still = connections.find(id);
        if (still == connections.end() || still->second.heard) continue;
      }
      close_too_slow(id);
    }
    for (const std::uint64_t id : waited) answer_busy(id);
  }

  // A look-up still queued when its time to start has passed is answered
  // now; one that a worker has taken goes on.
  void answer_busy(std::uint64_t id) {
    const auto at = connections.find(id);
    if (at == connections.end() || !at->second.busy) return;
    HttpResponse reply = std::move(*at->second.busy);
    at->second.busy.reset();
    bool taken_back = false;
    {
      std::lock_guard guard(lock);
      auto& jobs = queue_of(RouteLane::outside).jobs;
      const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
      if (job != jobs.end()) {
        jobs.erase(job);
        taken_back = true;
      }
    }
    if (taken_back) start_write(id, at->second, std::move(reply));
  }

  void on_event(std::uint64_t id) {
    const auto at = connections.find(id);
    if (at == connections.end()) return;
    Connection& c = at->second;
    switch (c.phase) {
      case Phase::Head: read_head(id, c); break;
      case Phase::Body: read_body(id, c); break;
      case Phase::Writing: write_more(id, c); break;
      case Phase::Draining: drain(id, c); break;
      case Phase::Working: break;
    }
  }

  // One read of up to `room` bytes into `into`: the count, 0 at the end, -1
  // when nothing is there now, -2 on a failure.
  static ssize_t read_some(int fd, char* into, std::size_t room) {
    while (true) {
      const ssize_t got = ::recv(fd, into, room, 0);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
  }

  void read_head(std::uint64_t id, Connection& c) {
    while (true) {
      const std::size_t old_size = c.head.size();
      c.head.resize(old_size + kReadChunk);
      const ssize_t got = read_some(c.fd, c.head.data() + old_size, kReadChunk);
      c.head.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got == -1) return;
      if (got <= 0) return close_connection(id);  // gone before a whole head: nothing to answer
      if (!c.heard) {
        // The time for the head runs from its first byte, not from the connection.
        c.heard = true;
        c.deadline = Clock::now() + std::chrono::milliseconds(options.limits.head_ms);
      }
      // The blank line may straddle two reads.
      const std::size_t from = old_size >= 3 ? old_size - 3 : 0;
      if (const auto end = find_head_end(std::string_view(c.head).substr(from))) return on_head(id, c, from + *end);
      if (c.head.size() >= kHeadLimit) return refuse(id, c, 400, "Bad request: header too large");
    }
  }

  void refuse(std::uint64_t id, Connection& c, std::uint16_t status, std::string_view message) {
    start_write(id, c, text_response(status, message));
  }

  void on_head(std::uint64_t id, Connection& c, std::size_t end) {
    auto request = parse_request_head(std::string_view(c.head).substr(0, end));
    if (!request) return refuse(id, c, 400, "Bad request: " + request.error());
    const auto length = request_content_length(request->headers);
    if (!length) return refuse(id, c, 400, "Bad request: " + length.error());
    // Refusals need no body, so they do not wait for one.
    if (!host_allowed(*request, port, options.page_host)) {
      const bool earlier = earlier_page_name(*request, port);
      // A worker another program left at an earlier start's name would
      // otherwise answer that old tab or bookmark for good. The removing
      // script is safe to give whoever asks with such a name: it is fixed
      // text holding nothing of this start, no route runs for it, and a
      // browser runs it only as that name's own worker, where all it can do
      // is take that name's registration away and load its pages again,
      // which then hear the sentence below.
      if (earlier)
        if (auto reply = worker_script_reply(*request)) return start_write(id, c, std::move(*reply));
      return refuse(id, c, 403, earlier ? kPageRestarted : "Forbidden host");
    }
    // Before the other checks: the browser's update of a worker left on this
    // address may ask for any path, an /api/ one included, without the token.
    if (auto reply = worker_script_reply(*request)) return start_write(id, c, std::move(*reply));
    if (!origin_allowed(*request, port, options.page_host)) return refuse(id, c, 403, kCrossOrigin);
    if (auto reply = access_reply(*request, options.token)) return start_write(id, c, std::move(*reply));

    c.request = std::move(*request);
    c.wanted = *length;
    // A body above its route's limit is counted as it arrives, never kept.
    c.keep_body = c.wanted <= route_body_limit(c.request.method, c.request.path);
    const std::string_view early = std::string_view(c.head).substr(end + 4);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), c.wanted));
    if (c.keep_body) {
      c.request.body.reserve(static_cast<std::size_t>(c.wanted));
      c.request.body.assign(early.substr(0, take));
    }
    c.received = take;
    c.head = std::string();
    if (c.received >= c.wanted) return dispatch(id, c);
    c.phase = Phase::Body;
    c.started = c.last_byte = Clock::now();
    body_deadline(c);
  }

  // The body gets a fixed allowance and then as much time as its bytes take
  // at the slowest rate allowed, so stalling is caught early, not at the end.
  void body_deadline(Connection& c) const {
    const auto earned = std::chrono::milliseconds(c.received * 1000 / std::max<std::uint64_t>(1, options.limits.body_bytes_per_s));
    c.deadline = c.started + std::chrono::milliseconds(options.limits.body_min_ms) + earned;
  }

  void read_body(std::uint64_t id, Connection& c) {
    static thread_local std::array<char, 65536> scratch;
    while (c.received < c.wanted) {
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(c.wanted - c.received, scratch.size()));
      char* into = scratch.data();
      if (c.keep_body) {
        c.request.body.resize(static_cast<std::size_t>(c.received) + room);
        into = c.request.body.data() + c.received;
      }
      const ssize_t got = read_some(c.fd, into, room);
      if (c.keep_body) c.request.body.resize(static_cast<std::size_t>(c.received) + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got == -1) break;
      if (got == -2) return close_connection(id);
      if (got == 0) return refuse(id, c, 400, "Bad request: truncated body");
      c.received += static_cast<std::uint64_t>(got);
      c.last_byte = Clock::now();
    }
    body_deadline(c);
    if (c.received >= c.wanted) dispatch(id, c);
  }

  void dispatch(std::uint64_t id, Connection& c) {
    c.request.content_length = c.wanted;
    if (answered_in_loop(c.request)) return start_write(id, c, guarded_route(router, c.request));
    // Nothing to watch while a worker has it; a client that hangs up meanwhile
    // is noticed when the reply is written.
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.registered = false;
    c.phase = Phase::Working;
    const RouteLane lane = route_lane(c.request.method, c.request.path);
    // Look-ups never wait long for a thread: the page is told at once instead.
    if (lane == RouteLane::outside) {
      c.busy = route_busy_reply(c.request);
      c.start_by = Clock::now() + kLookupStartLimit;
    }
    LaneQueue& queue = queue_of(lane);
    {
      std::lock_guard guard(lock);
      queue.jobs.push_back(Job{id, std::move(c.request)});
    }
    c.request = HttpRequest();
    queue.ready.notify_one();
  }

  void collect_replies() {
    std::vector<Done> finished;
    {
      std::lock_guard guard(lock);
      finished.swap(done);
    }
    for (auto& item : finished) {
      const auto at = connections.find(item.id);
      if (at != connections.end()) start_write(item.id, at->second, std::move(item.reply));
    }
  }

  void start_write(std::uint64_t id, Connection& c, HttpResponse reply) {
    c.busy.reset();
    c.out_head = response_head(reply);
    c.out_body = std::move(reply.body);
    c.sent = 0;
    c.head = std::string();
    c.request = HttpRequest();
    c.phase = Phase::Writing;
    c.started = Clock::now();
    c.deadline = c.started + std::chrono::milliseconds(options.limits.reply_min_ms);
    if (!c.registered) {
      watch(c.fd, id, EPOLLOUT, EPOLL_CTL_ADD);
      c.registered = true;
    } else {
      watch(c.fd, id, EPOLLOUT, EPOLL_CTL_MOD);
    }
    write_more(id, c);
  }

  void write_more(std::uint64_t id, Connection& c) {
    const std::size_t total = c.out_head.size() + c.out_body.size();
    while (c.sent < total) {
      // Head and body leave together, so the body never waits for the
      // client's delayed acknowledgement of the head.
      iovec parts[2];
      int count = 0;
      if (c.sent < c.out_head.size()) parts[count++] = {c.out_head.data() + c.sent, c.out_head.size() - c.sent};
      const std::size_t body_from = c.sent > c.out_head.size() ? c.sent - c.out_head.size() : 0;
      if (body_from < c.out_body.size()) parts[count++] = {c.out_body.data() + body_from, c.out_body.size() - body_from};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t put = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto earned = std::chrono::milliseconds(c.sent * 1000 / std::max<std::uint64_t>(1, options.limits.body_bytes_per_s));
        c.deadline = c.started + std::chrono::milliseconds(options.limits.reply_min_ms) + earned;
        return;
      }
      if (put <= 0) return close_connection(id);  // the client hung up: nothing more to do
      c.sent += static_cast<std::size_t>(put);
    }
    start_drain(id, c);
  }

  // After the reply: stop sending and read what the client still sends for a
  // short while, so closing with unread bytes does not reset the connection
  // and destroy the reply before the client has read it.
  void start_drain(std::uint64_t id, Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.out_head = std::string();
    c.out_body = std::string();
    c.phase = Phase::Draining;
    --served;
    c.deadline = Clock::now() + std::chrono::milliseconds(options.limits.drain_ms);
    watch(c.fd, id, EPOLLIN, EPOLL_CTL_MOD);
    std::size_t draining = 0;
    for (const auto& [other, d] : connections) draining += d.phase == Phase::Draining ? 1 : 0;
    if (draining > kMaxDraining)
      for (const auto& [other, d] : connections)
        if (d.phase == Phase::Draining) {
          close_connection(other);
          break;
        }
    if (connections.contains(id)) drain(id, connections.at(id));
  }

  void drain(std::uint64_t id, Connection& c) {
    static thread_local std::array<char, 16384> sink;
    while (true) {
      const ssize_t got = read_some(c.fd, sink.data(), sink.size());
      if (got == -1) return;
      if (got <= 0) return close_connection(id);
    }
  }
};

ConnectionLoop::ConnectionLoop(int listen_socket, ServerOptions options, RequestHandler router)
    : state_(std::make_unique<State>(listen_socket, std::move(options), std::move(router))) {}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::run() { state_->run(stop_); }

void ConnectionLoop::stop() {
  stop_.store(true);
  state_->wake();
}

// ---------------------------------------------------------------------------
// Port search

std::expected<Listener, std::string> listen_on_free_port(std::uint16_t start_port) {
  const unsigned last = std::min(65535u, static_cast<unsigned>(start_port) + 19u);
  for (unsigned port = start_port; port <= last; ++port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, kListenBacklog) == 0) {
      // Port 0 lets the system choose; every later check needs the real one.
      socklen_t size = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
      return Listener{fd, ntohs(address.sin_port)};
    }
    close(fd);
  }
  return std::unexpected("No free port between " + int_text(start_port) + " and " +
                         int_text(static_cast<std::uint16_t>(last)));
}
