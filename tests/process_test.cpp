/*
 * Starts real child programs through run_process and checks how they were launched, what they
 * wrote and how they ended. A result that tests false carries only an error text, meaning the
 * program never started; otherwise it holds the output, exit code, signal and the flags for
 * time-out and capping. That is why the tests assert on the result before reading its fields. The
 * children are small Python or shell scripts and system tools, so the checks depend on Linux
 * behaviour such as /proc and signal numbers.
 */
#include "process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/support.h"

namespace {

using ::testing::HasSubstr;

const char* const kPython = "/usr/bin/python3";

using qvtest::split_nul;

// State letter of a process from /proc ('Z' for a zombie), or 0 once it is gone.
char process_state(const std::string& pid) {
  // The program name sits in parentheses and may itself contain spaces or ')', so the search runs
  // from the end: in "42 (a) b) Z 1" the last ')' is followed by a space and then the state, two
  // characters on. Text without a ')' gives 0.
  const std::string stat = qvtest::read_file("/proc/" + pid + "/stat");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

TEST(Process, ArgumentsArriveUnchangedWithoutAShell) {
  // A shell would split, drop, expand or run several of these; the empty string also shows that no
  // argument is lost.
  const std::vector<std::string> given = {"two words", "", "$HOME", "*", "'\"quoted\"'", "line\nbreak",
                                          "caf\xC3\xA9", "-x", "; echo injected"};
  // The script joins its arguments with NUL, the one byte an argument cannot contain; a newline
  // separator would break on "line\nbreak". os.fsencode turns them back into the raw bytes, so the
  // UTF-8 one compares equal.
  std::vector<std::string> argv = {kPython, "-c",
                                   "import sys,os; sys.stdout.buffer.write(b'\\0'.join("
                                   "os.fsencode(a) for a in sys.argv[1:]))"};
  argv.insert(argv.end(), given.begin(), given.end());
  const auto run = run_process(argv);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(split_nul(run->out), given);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->signal, 0);
}

TEST(Process, StandardInputIsDevNull) {
  const auto run = run_process({kPython, "-c",
                                "import os,sys; print(os.readlink('/proc/self/fd/0')); "
                                "print(len(sys.stdin.buffer.read()))"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "/dev/null\n0\n");
}

TEST(Process, EnvironmentAdditionsReplaceAndExtendTheInheritedOnes) {
  qvtest::EnvGuard env;
  env.set("QV_PROCESS_TEST_A", "inherited");
  env.set("QV_PROCESS_TEST_AB", "kept");
  ProcessOptions options;
  // One name is a prefix of the other, so replacing A must compare the whole name and leave AB
  // alone. The value "x=y" must survive its second '='.
  options.env_additions = {"QV_PROCESS_TEST_A=added", "QV_PROCESS_TEST_NEW=x=y"};
  const auto run = run_process({"env"}, options);
  ASSERT_TRUE(run) << run.error();
  std::vector<std::string> ours;
  for (std::size_t pos = 0; pos < run->out.size();) {
    const auto end = run->out.find('\n', pos);
    const std::string line = run->out.substr(pos, end - pos);
    if (line.rfind("QV_PROCESS_TEST_", 0) == 0) ours.push_back(line);
    // With no final newline, end is npos and end + 1 would wrap to 0, restarting the loop for
    // ever.
    pos = end == std::string::npos ? run->out.size() : end + 1;
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"QV_PROCESS_TEST_A=added", "QV_PROCESS_TEST_AB=kept",
                                            "QV_PROCESS_TEST_NEW=x=y"}));
  EXPECT_THAT(run->out, HasSubstr("PATH="));
}

// A child that fills one pipe while we wait on the other would hang without polling both.
TEST(Process, DrainsLargeInterleavedOutputOnBothStreams) {
  // Each round writes more to stderr than to stdout, and the totals of 2,560,000 and 1,920,000
  // bytes far exceed what a pipe holds.
  const auto run = run_process({kPython, "-c",
                                "import sys\n"
                                "for i in range(64):\n"
                                "    sys.stderr.buffer.write(b'e' * 40000); sys.stderr.flush()\n"
                                "    sys.stdout.buffer.write(b'o' * 30000); sys.stdout.flush()\n"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, std::string(64 * 30000, 'o'));
  EXPECT_EQ(run->err, std::string(64 * 40000, 'e'));
  EXPECT_FALSE(run->output_capped);
}

TEST(Process, ReportsExitCodeAndSignal) {
  const auto exited = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_EQ(exited->signal, 0);
  EXPECT_EQ(exited->out, "out\n");
  EXPECT_EQ(exited->err, "err\n");

  const auto signalled = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(signalled) << signalled.error();
  EXPECT_EQ(signalled->signal, 15);
  EXPECT_FALSE(signalled->timed_out);
}

TEST(Process, StartFailuresCarryTheSystemDescription) {
  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/not-executable", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  };
  // The bare name is looked up on PATH while the other two are explicit paths; the last case has
  // no program at all.
  const Case cases[] = {
      {{"qv-no-such-program-anywhere"}, "No such file or directory"},
      {{dir + "/missing"}, "No such file or directory"},
      {{dir + "/not-executable"}, "Permission denied"},
      {{}, "Invalid argument"},
  };
  for (const auto& c : cases) {
    const auto run = run_process(c.argv);
    ASSERT_FALSE(run) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(run.error(), c.message);
  }
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
  ProcessOptions options;
  // Long enough for a loaded machine to start the shell and print the pid.
  options.timeout = std::chrono::milliseconds(2000);
  // The background sleep holds the output pipe open; only killing the group ends it.
  const auto run = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->signal, 9);
  const std::string grandchild = run->out.substr(0, run->out.find('\n'));
  // std::stoi throws on an empty string, so the pid must be there first.
  ASSERT_FALSE(grandchild.empty());
  // SIGKILL is delivered asynchronously: wait for the grandchild to end.
  EXPECT_TRUE(qvtest::wait_for_exit(std::stoi(grandchild))) << "grandchild state " << process_state(grandchild);
}

TEST(Process, TimeOutAlsoCoversAChildThatClosedItsOutput) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // Closing both streams ends the pipes at once while the process lives on, so the deadline must
  // also cover the wait for exit.
  const auto run = run_process({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->signal, 9);

  options.timeout = std::chrono::seconds(20);  // a loaded machine must not turn this into a time-out
  const auto quick = run_process({"/bin/sh", "-c", "exec >&- 2>&-; exit 4"}, options);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_code, 4);
}

TEST(Process, OutputPastTheCapKillsTheChild) {
  ProcessOptions options;
  options.output_cap = 1000;
  // Exactly 1000 bytes is still within the cap; only output beyond it counts as capped.
  const auto exact = run_process({kPython, "-c", "import sys; sys.stderr.write('e' * 1000)"}, options);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_FALSE(exact->output_capped);
  EXPECT_EQ(exact->err.size(), 1000u);

  // `yes` never stops on its own.
  const auto flood = run_process({"yes", "flood"}, options);
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_TRUE(flood->output_capped);
  EXPECT_EQ(flood->out.size(), 1000u);
  EXPECT_EQ(flood->out.substr(0, 12), "flood\nflood\n");
  EXPECT_EQ(flood->signal, 9);
}

}  // namespace
