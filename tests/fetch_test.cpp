/*
 * Tests that fetching over curl, percent-encoding and the choice of the app data folder behave as
 * callers see them. The fetch tests start either the real curl against a local server or a Python
 * script that PATH finds first under the name curl. That script takes its answer from files and
 * leaves its arguments in another, so one test can set the outcome of a run and inspect the
 * command line behind it. PATH, APPDATA and HOME belong to the whole process, so tests that change
 * them hold an EnvGuard made beforehand. The stored app folder is process-wide too, and the test
 * that sets it does so in a child process.
 */
#include "fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/server_process.h"
#include "support/support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

using qvtest::EnvGuard;
using qvtest::split_nul;

// A program named curl, first on PATH for the life of the object.
class FakeCurl {
 public:
  // Members are initialised in declaration order, so the guard on PATH exists before the body
  // below changes the variable.
  explicit FakeCurl(const std::string& script) : path_guard_({"PATH"}), dir_(qvtest::temp_dir()) {
    // The file needs the execute bit set on the next line, or the search through PATH would pass
    // over it.
    qvtest::write_file(dir_ + "/curl", script);
    ::chmod((dir_ + "/curl").c_str(), 0755);
    // The old search path stays behind the new folder, so other programs are still found. The
    // pointer is used up while the new string is built, before setenv replaces the value it points
    // to.
    const char* old_path = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str(), 1);
  }
  const std::string& dir() const { return dir_; }

 private:
  // Must stay declared before dir_, because that order is also the order of construction.
  EnvGuard path_guard_;
  std::string dir_;
};

// Records its arguments (NUL-separated) and answers with the output files of its folder.
// The exit code file may also say "kill" (die by SIGKILL) or "flood" (write without end).
constexpr const char* kRecordingCurl = R"(#!/usr/bin/python3
import os, sys
d = os.path.dirname(os.path.abspath(sys.argv[0]))
with open(d + '/args', 'wb') as f:
    f.write(b'\0'.join(os.fsencode(a) for a in sys.argv[1:]))
code = open(d + '/code').read().strip()
if code == 'flood':
    block = b'x' * (1 << 20)
    while True:
        sys.stdout.buffer.write(block)
sys.stdout.buffer.write(open(d + '/stdout', 'rb').read())
sys.stderr.buffer.write(open(d + '/stderr', 'rb').read())
sys.stdout.flush()
sys.stderr.flush()
if code == 'kill':
    os.kill(os.getpid(), 9)
sys.exit(int(code))
)";

// Talks to the script through files in dir(): stdout, stderr and code go in, args comes out. A new
// run overwrites args, so only the last command line can be read back.
class RecordingCurl : public FakeCurl {
 public:
  // The base class has already made the folder and the script when answer() writes into it. Until
  // a test says otherwise, a run succeeds with an empty body and status 200.
  RecordingCurl() : FakeCurl(kRecordingCurl) { answer("\n__HTTP__200", "", "0"); }
  // Sets what later runs print and how they end. Removing args last makes args() speak only of
  // runs started after this call.
  void answer(const std::string& out, const std::string& err, const std::string& code) {
    qvtest::write_file(dir() + "/stdout", out);
    qvtest::write_file(dir() + "/stderr", err);
    qvtest::write_file(dir() + "/code", code);
    fs::remove(dir() + "/args");
  }
  // The arguments of the last run, or nothing when curl was not started.
  std::optional<std::vector<std::string>> args() const {
    // The script writes args before it looks at the code file, so killed and flooding runs leave
    // their arguments too. A missing file therefore means that no run got that far.
    if (!fs::exists(dir() + "/args")) return std::nullopt;
    // NUL cannot occur inside an argument, so spaces and line feeds survive, as in the -w text
    // that begins with a line feed.
    return split_nul(qvtest::read_file(dir() + "/args"));
  }
};

// ---------------------------------------------------------------------------
// Against the real curl and a loopback HTTP server

TEST(CurlGet, RealCurlAgainstLoopbackServer) {
  qvtest::LoopbackServer server;
  // Without a port the addresses below would be meaningless, so the test ends here.
  ASSERT_FALSE(server.port().empty());
  const std::string local = "http://127.0.0.1:" + server.port();
  struct Case {
    std::string url;
    bool ok;
    std::string expected;  // the body, or the start of the message
  };
  const Case cases[] = {
      // Ill-formed bytes become U+FFFD; the body keeps its final line feed.
      {local + "/ok", true, "caf\xC3\xA9 \xEF\xBF\xBD end\n"},
      {"http://localhost:" + server.port() + "/ok", true, "caf\xC3\xA9 \xEF\xBF\xBD end\n"},
      {local + "/query?q=" + percent_encode("a b,c|\xC3\xA9"), true, "q=a%20b%2Cc%7C%C3%A9"},
      {local + "/empty", true, ""},
      {local + "/missing", false, "The service answered with HTTP 404."},
      // A redirect may only lead to HTTPS, also from a loopback address.
      {local + "/redirect-http", false, "Network request failed: curl: (1) "},
      // Plain HTTP to any other host is refused by curl itself.
      {"http://127.0.0.2:" + server.port() + "/ok", false, "Network request failed: curl: (1) "},
      {"http://localhost.invalid:" + server.port() + "/ok", false, "Network request failed: curl: (1) "},
  };
  // The assertions that end the test come before the result is used. The text after << is
  // evaluated only on failure, so error() is read only when there is no body, and the body only
  // when there is one.
  for (const auto& c : cases) {
    const FetchResult result = curl_get(c.url);
    if (c.ok) {
      ASSERT_TRUE(result) << c.url << ": " << result.error();
      EXPECT_EQ(*result, c.expected) << c.url;
    } else {
      ASSERT_FALSE(result) << c.url << ": " << *result;
      // Only the start is compared, because the wording after curl's exit code is curl's own and
      // may differ between installations.
      EXPECT_THAT(result.error(), StartsWith(c.expected)) << c.url;
    }
  }
}

// ---------------------------------------------------------------------------
// Against a recording fake curl

TEST(CurlGet, PassesTheFixedArgumentsInOrder) {
  RecordingCurl curl;
  const std::string url = "https://api.example.org/search?q=a%20b&x=1";
  ASSERT_TRUE(curl_get(url));
  // The address is HTTPS, so --proto allows nothing else. The address comes last, after the
  // options.
  const std::vector<std::string> expected = {
      "-sS", "-L", "--max-redirs", "3", "--proto-redir", "=https", "--proto", "=https",
      "--max-time", "25", "-A", "Vorlund-Quorvane/1.0 (+https://quorvane.vorlund.example)",
      "-w", "\n__HTTP__%{http_code}", url};
  // An empty optional never equals a vector, so this also fails if curl was not started.
  EXPECT_EQ(curl.args(), expected);
}

TEST(CurlGet, PlainHttpOnlyForTheExactLoopbackHost) {
  RecordingCurl curl;
  struct Case {
    const char* url;
    const char* protocols;
  };
  const Case cases[] = {
      {"http://127.0.0.1", "=http,https"},
      {"http://127.0.0.1:8080/v1/lookup", "=http,https"},
      {"http://localhost/x", "=http,https"},
      {"http://localhost:9/x", "=http,https"},
      {"http://localhost?q=1", "=http,https"},
      {"http://localhost#top", "=http,https"},
      {"http://localhost.example.net/", "=https"},
      {"http://127.0.0.10/", "=https"},
      {"http://127.0.0.2/", "=https"},
      {"http://LOCALHOST/", "=https"},
      {"http://localhost@elsewhere.example/", "=https"},
      {"http://127.0.0.1:80@elsewhere.example/", "=https"},
      {"https://localhost/", "=https"},
      {"https://example.org/", "=https"},
  };
  for (const auto& c : cases) {
    // Clears the recorded arguments, so each case is judged by its own run.
    curl.answer("\n__HTTP__200", "", "0");
    ASSERT_TRUE(curl_get(c.url)) << c.url;
    const auto args = curl.args();
    // Two single flags, six options with a value and the address make 2 + 12 + 1 = 15. The check
    // also protects the fixed indexes 6 and 7 below, which hold --proto and its value.
    ASSERT_TRUE(args && args->size() == 15) << c.url;
    EXPECT_EQ((*args)[6], "--proto") << c.url;
    EXPECT_EQ((*args)[7], c.protocols) << c.url;
    EXPECT_EQ(args->back(), c.url);
  }
}

TEST(CurlGet, RefusesOtherAddressesBeforeStartingCurl) {
  RecordingCurl curl;
  // The prefix is matched exactly, so upper case, a leading space or a missing slash is refused.
  // Text that begins with a dash would be taken by curl as an option instead of an address.
  const char* const urls[] = {"", "ftp://example.org/", "-K/etc/passwd", "--config=x",
                              "HTTPS://example.org/", " https://example.org/", "file:///etc/passwd",
                              "http:/localhost/"};
  for (const char* url : urls) {
    const FetchResult result = curl_get(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(),
              "Network request failed: the service address must start with http:// or https://. "
              "Correct the address and try again.");
    // Nothing in this loop removes args, so once one address starts curl, the later cases fail
    // here as well.
    EXPECT_FALSE(curl.args()) << url << " reached curl";
  }
}

TEST(RunCurl, MapsExitCodeAndOutputToBodyOrMessage) {
  RecordingCurl curl;
  struct Case {
    std::string out, err, code;
    bool ok;
    std::string expected;
  };
  // The marker includes the line feed before it: in "line\n\n__HTTP__200" the first line feed
  // belongs to the body and the second to the marker, and "__HTTP__200" alone has no marker.
  // Success means 200 to 299; a status that cannot be read counts as 0. The value 4294967496 is
  // 2^32 + 200, so a reader that wrapped around would take it for 200 and report success. A run
  // ended by SIGKILL gives 128 + 9 = 137, used only when curl left no error text.
  const Case cases[] = {
      {"body\n__HTTP__200", "", "0", true, "body"},
      {"line\n\n__HTTP__200", "", "0", true, "line\n"},
      {"\n__HTTP__204", "", "0", true, ""},
      {"{\"a\":1}\n__HTTP__299", "", "0", true, "{\"a\":1}"},
      {"not found\n__HTTP__404", "", "0", false, "The service answered with HTTP 404."},
      {"moved\n__HTTP__199", "", "0", false, "The service answered with HTTP 199."},
      {"moved\n__HTTP__300", "", "0", false, "The service answered with HTTP 300."},
      // Only the last marker splits, so a body holding the marker text comes back whole.
      {"a\n__HTTP__404\nb\n__HTTP__200", "", "0", true, "a\n__HTTP__404\nb"},
      {"no marker at all", "", "0", false, "The service answered with HTTP 0."},
      {"__HTTP__200", "", "0", false, "The service answered with HTTP 0."},
      {"", "", "0", false, "The service answered with HTTP 0."},
      // The status text is trimmed and read as an unsigned 32-bit number.
      {"b\n__HTTP__ 201 \r\n", "", "0", true, "b"},
      {"b\n__HTTP__\xC2\xA0" "202\xE2\x80\x83", "", "0", true, "b"},
      {"b\n__HTTP__+200", "", "0", true, "b"},
      {"b\n__HTTP__0000200", "", "0", true, "b"},
      {"b\n__HTTP__++200", "", "0", false, "The service answered with HTTP 0."},
      {"b\n__HTTP__-200", "", "0", false, "The service answered with HTTP 0."},
      {"b\n__HTTP__2 00", "", "0", false, "The service answered with HTTP 0."},
      {"b\n__HTTP__200x", "", "0", false, "The service answered with HTTP 0."},
      {"b\n__HTTP__4294967295", "", "0", false, "The service answered with HTTP 4294967295."},
      {"b\n__HTTP__4294967496", "", "0", false, "The service answered with HTTP 0."},
      // Output is decoded leniently; the body is not trimmed.
      {" caf\xC3\xA9\xFF\xC3 \n__HTTP__200", "", "0", true, " caf\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD "},
      // A non-zero exit reports curl's error output, trimmed and decoded, whatever the output.
      {"body\n__HTTP__200", "curl: (6) Could not resolve host: x\n", "6", false,
       "Network request failed: curl: (6) Could not resolve host: x"},
      {"", "\xE2\x80\x83 bad \xFF byte \n\t", "35", false, "Network request failed: bad \xEF\xBF\xBD byte"},
      {"", " \n\t", "7", false, "Network request failed: curl exit code 7"},
      {"", "", "255", false, "Network request failed: curl exit code 255"},
      // Ended by a signal: counted the way shells count it.
      {"partial", "", "kill", false, "Network request failed: curl exit code 137"},
      {"partial", "curl: stopped\n", "kill", false, "Network request failed: curl: stopped"},
  };
  for (const auto& c : cases) {
    curl.answer(c.out, c.err, c.code);
    const FetchResult result = curl_get("https://example.org/x");
    if (c.ok) {
      ASSERT_TRUE(result) << c.out << ": " << result.error();
      EXPECT_EQ(*result, c.expected) << c.out;
    } else {
      ASSERT_FALSE(result) << c.out << ": " << *result;
      EXPECT_EQ(result.error(), c.expected) << c.out;
    }
  }
}

// Calls run_curl directly, without the address check and fixed options of curl_get. The recorded
// arguments must equal post.args, so nothing may be added, dropped or reordered.
TEST(RunCurl, RunsAPreparedCommandAsGiven) {
  RecordingCurl curl;
  curl.answer("{\"elements\":[]}\n__HTTP__200", "", "0");
  CurlCommand post;
  post.args = {"-sS", "--max-time", "60", "--data-binary", "data=[out:json];way(1,2,3,4);out;",
               "-w", "\n__HTTP__%{http_code}", "https://overpass.example/api"};
  const FetchResult result = run_curl(post);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "{\"elements\":[]}");
  EXPECT_EQ(curl.args(), post.args);
}

TEST(RunCurl, MissingCurlIsReportedWithTheSystemReason) {
  // With a fresh folder as the whole of PATH, the search finds no curl, and the text in brackets
  // is the system's message for that error.
  EnvGuard guard({"PATH"});
  ::setenv("PATH", qvtest::temp_dir().c_str(), 1);
  const FetchResult result = curl_get("https://example.org/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Could not start curl (No such file or directory). Windows 10/11 include curl.exe; on other "
            "systems install curl.");
}

TEST(RunCurl, AnswersAreKeptUpToEightMebibytes) {
  // 8 shifted left by 20 bits is 8 * 1048576 = 8388608 bytes.
  constexpr std::size_t kCap = std::size_t{8} << 20;
  const std::string too_large =
      "Network request failed: curl wrote more than 8 MiB and was stopped. Ask the service for a smaller answer.";
  struct Case {
    std::string what;
    std::size_t body;  // bytes before the status line; 0 with "flood"
    std::string code;
    bool kept;
  };
  // The cap counts the body alone. The status line adds 12 bytes, so the first case writes 8388620
  // bytes and must still be kept, while one more byte is refused. The flood never finishes by
  // itself, so that case returns only if the reader gives up at the limit.
  const Case cases[] = {
      {"exactly the cap", kCap, "0", true},
      {"one byte more", kCap + 1, "0", false},
      {"far more", 3 * kCap, "0", false},
      {"without end", 0, "flood", false},
  };
  RecordingCurl curl;
  for (const auto& c : cases) {
    curl.answer(std::string(c.body, 'x') + "\n__HTTP__200", "", c.code);
    const FetchResult result = curl_get("https://example.org/");
    ASSERT_EQ(result.has_value(), c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(result->size(), c.body) << c.what;
    } else {
      EXPECT_EQ(result.error(), too_large) << c.what;
    }
  }
  // The expected sentence is written out above, so a change to the constant alone shows up here.
  EXPECT_EQ(kAnswerTooLarge, too_large);
}

TEST(RunCurl, WatchdogGivesCurlFifteenSecondsBeyondItsOwnLimit) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<std::string> args;
    std::optional<milliseconds> watchdog;
  };
  // The limit is curl's own plus 15 seconds, in milliseconds: 2.5 s gives 2500 + 15000 = 17500.
  // When the option is repeated the last one counts, so 5 and then 60 give 75000. There is no
  // watchdog if the limit is absent, zero, unreadable or, like 1e300 seconds, too large to express
  // in milliseconds.
  const Case cases[] = {
      {{"--max-time", "25", "https://x"}, milliseconds(40'000)},
      {{"-m", "2.5", "https://x"}, milliseconds(17'500)},
      {{"--max-time", "5", "--max-time", "60"}, milliseconds(75'000)},
      {{"--max-time", "0"}, std::nullopt},  // curl's "no limit"
      {{"--max-time", "soon"}, std::nullopt},
      {{"--max-time"}, std::nullopt},
      {{"https://x"}, std::nullopt},
      {{"--max-time", "1e300"}, std::nullopt},
  };
  for (const auto& c : cases) {
    CurlCommand command;
    command.args = c.args;
    EXPECT_EQ(curl_watchdog(command), c.watchdog) << c.args[0];
  }
}

// Eight fetches at once: each child reports the pipes it holds besides its own standard
// streams. A pipe end created by one thread and inherited by a sibling's child shows up here
// (and would also delay the first thread's end of output until the sibling exits).
TEST(CurlGet, ConcurrentFetchesInheritNoSiblingPipes) {
  // Answers through standard output alone, so children running together share no files. The body
  // is the address, a bar and the sorted pipe names; sorting makes the text independent of
  // descriptor order. Descriptors 0 to 2 are left out because the fetch itself connects them.
  FakeCurl curl(R"(#!/usr/bin/python3
import os, sys, time
def pipes():
    found = []
    for fd in os.listdir('/proc/self/fd'):
        if int(fd) <= 2:
            continue
        try:
            target = os.readlink('/proc/self/fd/' + fd)
        except OSError:
            continue
        if target.startswith('pipe:'):
            found.append(target)
    return ' '.join(sorted(found))
time.sleep(float(os.environ.get('QV_FAKE_SLEEP', '0')))
sys.stdout.write(sys.argv[-1] + '|' + pipes() + '\n__HTTP__200')
)");
  // A run with no siblings shows which pipes a child gets from the test's own surroundings, for
  // example from the program that started the tests.
  const FetchResult alone = curl_get("https://example.org/alone");
  ASSERT_TRUE(alone) << alone.error();
  const std::string inherited_anyway = alone->substr(alone->find('|') + 1);

  // The delay keeps each child running while the others are started, so the pipes of several
  // fetches are open at the same time. The variable is set before any thread exists, since
  // changing the environment while other threads read it is not thread-safe.
  EnvGuard sleep_guard({"QV_FAKE_SLEEP"});
  ::setenv("QV_FAKE_SLEEP", "0.4", 1);
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes an element of its own and the vector never moves; no
  // lock is needed.
  std::vector<FetchResult> results(kThreads);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop variable changes while the threads run.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i, &results] { results[i] = curl_get("https://example.org/" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
    // A pipe has the same name in every process that holds it, so a sibling's pipe would appear as
    // an extra name after the bar.
    EXPECT_EQ(*results[i], "https://example.org/" + std::to_string(i) + "|" + inherited_anyway);
  }
}

// ---------------------------------------------------------------------------
// Percent-encoding

TEST(PercentEncode, KeepsUnreservedAndChosenBytes) {
  struct Case {
    std::string text, keep, expected;
  };
  // The second field names bytes to leave as they are, and a third one is ignored: with ",|/" the
  // slash still becomes %2F. The NUL cases pass a length, since a plain literal would end at the
  // NUL, and the byte is encoded whether or not a byte to keep is given.
  const Case cases[] = {
      {"a b,c|d", "", "a%20b%2Cc%7Cd"},
      {"a b,c|d", ",|", "a%20b,c|d"},
      {"a b,c|d/e", ",|/", "a%20b,c|d%2Fe"},  // only the first two count
      {"caf\xC3\xA9", "", "caf%C3%A9"},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {std::string("x\0y", 3), "", "x%00y"},
      {std::string("x\0y", 3), ",", "x%00y"},
      {"", ",", ""},
      {"%+&=?#", "", "%25%2B%26%3D%3F%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.expected) << c.text;
}

// Writes two digits per byte, so spaces, NULs and line feeds cannot disturb the line format sent
// to the oracle.
std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // A dash stands for empty text, which would otherwise leave a field of the line missing.
  if (bytes.empty()) return "-";
  std::string hex;
  for (const char c : bytes) {
    // The cast matters where char is signed: byte C3 would be negative and index outside the
    // table. As unsigned it gives 12 and 3, so "c3".
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return hex;
}

TEST(PercentEncode, AgreesWithPythonQuoteOnRandomBytes) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing case
  // number can be reproduced.
  std::mt19937 rng(20261214);
  const std::string punctuation = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  std::vector<std::string> ours;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    std::string text(rng() % 40, '\0');
    // The printable half runs from 32 to 32 + 94 = 126, that is from space to tilde.
    for (char& c : text) {
      // Half full-range bytes, half printable ASCII, so both paths get exercised.
      c = static_cast<char>(rng() % 2 ? rng() % 256 : 32 + rng() % 95);
    }
    std::string keep;
    for (unsigned k = rng() % 4; k > 0; --k) keep.push_back(punctuation[rng() % punctuation.size()]);
    ours.push_back(percent_encode(text, keep));
    // The encoder received up to three bytes to keep, but the oracle is given two. They agree only
    // if the encoder ignores the third.
    input += to_hex(text) + " " + to_hex(keep.substr(0, 2)) + "\n";
  }
  const auto oracle = qvtest::run_oracle("percent_quote.py", {}, input);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::vector<std::string> theirs;
  // Splits the output into one entry per line. Empty lines are kept, because an empty text encodes
  // to an empty line and the entries must stay in step with ours.
  for (std::size_t pos = 0; pos < oracle.out.size();) {
    const auto end = oracle.out.find('\n', pos);
    theirs.push_back(oracle.out.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

// ---------------------------------------------------------------------------
// App data folder

TEST(AppDir, DefaultFolderFromAppdataThenHome) {
  EnvGuard guard;
  using Env = std::optional<std::string>;
  struct Case {
    Env appdata, home;
    std::string expected;
  };
  // APPDATA wins when it is set and valid UTF-8, then HOME under a dotted name, then the current
  // folder. A trailing slash must not be doubled, and an empty APPDATA gives a relative path.
  const Case cases[] = {
      {"/data/roaming", "/home/pilot", "/data/roaming/Vorlund Quorvane"},
      {"/data/roaming", std::nullopt, "/data/roaming/Vorlund Quorvane"},
      {"/data/roaming/", "/home/pilot", "/data/roaming/Vorlund Quorvane"},
      {"", "/home/pilot", "Vorlund Quorvane"},  // empty counts as set
      {std::nullopt, "/home/pilot", "/home/pilot/.vorlund-quorvane"},
      {std::nullopt, "/home/pil\xC3\xB6t", "/home/pil\xC3\xB6t/.vorlund-quorvane"},
      {"/data/r\xFF", "/home/pilot", "/home/pilot/.vorlund-quorvane"},  // not UTF-8: as if unset
      {std::nullopt, "/home/p\xC3", "."},
      {std::nullopt, std::nullopt, "."},
  };
  // Both variables are set for each case, so no value is left over from the one before.
  for (const auto& c : cases) {
    guard.set("APPDATA", c.appdata);
    guard.set("HOME", c.home);
    // Compared as text, because two path objects are equal even if one has a doubled separator.
    EXPECT_EQ(default_app_dir().string(), c.expected)
        << "APPDATA=" << c.appdata.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

TEST(AppDir, CommandLineModeCreatesTheFolderAtEveryCall) {
  EnvGuard guard({"APPDATA", "HOME"});
  const std::string base = qvtest::temp_dir();
  ::setenv("APPDATA", (base + "/missing/parent").c_str(), 1);
  const fs::path expected = base + "/missing/parent/Vorlund Quorvane";

  // Relies on no folder having been stored in this process, since a stored one would win over
  // APPDATA. The missing parents have to be created as well.
  EXPECT_EQ(app_dir(), expected);
  ASSERT_TRUE(fs::is_directory(expected));
  struct stat info{};
  ASSERT_EQ(::stat(expected.c_str(), &info), 0);
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Shows that the folder is made again by the second call, not just remembered from the first.
  fs::remove_all(expected);
  EXPECT_EQ(app_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  // A file in the way: the path still comes back, the caller meets the error when using it.
  fs::remove_all(expected);
  qvtest::write_file(expected.string(), "not a folder");
  EXPECT_EQ(app_dir(), expected);
  EXPECT_TRUE(fs::is_regular_file(expected));

  ::unsetenv("APPDATA");
  ::unsetenv("HOME");
  EXPECT_EQ(app_dir(), fs::path("."));
}

// Storing is once per process, so this runs in a child of its own.
TEST(AppDir, StoredFolderWinsOverEnvironmentAndLaterStores) {
  // In this style the child runs the test program afresh instead of continuing from a fork, so it
  // starts with no stored folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this line again for itself, so its base may differ from the parent's; the
  // checks use only the child's own.
  const std::string base = qvtest::temp_dir();
  // The first store must succeed and the second be refused. After that, neither a new APPDATA nor
  // removing the folder changes the answer, and unlike command line mode app_dir() does not create
  // the folder again. The outcomes are gathered into the exit code, because that is what the
  // parent checks; 0 means that they all held.
  EXPECT_EXIT(
      {
        ::setenv("APPDATA", base.c_str(), 1);
        const fs::path fixed = default_app_dir();
        create_app_dir(fixed);
        const bool first = store_app_dir(fixed);
        const bool second = store_app_dir(base + "/other");
        ::setenv("APPDATA", (base + "/elsewhere").c_str(), 1);
        const bool same = app_dir() == fixed;
        fs::remove_all(fixed);
        const bool same_after_removal = app_dir() == fixed && !fs::exists(fixed);
        const bool nothing_else_made = !fs::exists(base + "/elsewhere");
        std::exit(first && !second && same && same_after_removal && nothing_else_made ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
