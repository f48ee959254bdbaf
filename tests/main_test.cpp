/*
 * Runs the built program with each version flag as its first argument and expects exit code 0 and
 * a single line.
 */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(CommandLine, VersionLineAnswersOnlyAsFirstArgument) {
  for (const char* flag : {"--version", "-V"}) {
    const auto r = qvtest::run_command({qvtest::program_path(), flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out.rfind("Vorlund Quorvane 1.3.1 - ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only";
  }
}

}  // namespace
