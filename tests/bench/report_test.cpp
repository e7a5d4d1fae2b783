// With --json, stdout is a stream of JSON lines that scripts parse line by
// line: nothing else the process writes may land in it.
#include "report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(BenchJsonStream, HoldsOnlyTheResultsWhateverElseWritesToStdout) {
    Result r;
    r.scenario = "channels";
    r.impl = "zorv";
    r.channels = 128;
    r.goodput_MBps = 301.5;

    // GoogleTest's capture points descriptors 1 and 2 at files of its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Reporter rep(true, "");
        rep.Add(r);
        // The library reports some failures on stdout through stdio ...
        std::fputs("__Send_HEARTBIT failed[-22] index[3]!!!!!!\n", stdout);
        std::fflush(stdout);
        // ... and a child process inherits descriptor 1 and writes to it.
        const char child[] = "child line\n";
        EXPECT_EQ(write(STDOUT_FILENO, child, sizeof child - 1),
                  static_cast<ssize_t>(sizeof child - 1));
        std::fputs("table row\n", rep.text());
        rep.Add(r);
    }
    // Once the reporter is gone, stdout is the original again.
    std::fputs("after the results\n", stdout);
    const std::string json = testing::internal::GetCapturedStdout();
    const std::string rest = testing::internal::GetCapturedStderr();

    const std::string line = ToJson(r) + "\n";
    EXPECT_EQ(json, line + line + "after the results\n");
    EXPECT_EQ(rest, "__Send_HEARTBIT failed[-22] index[3]!!!!!!\nchild line\ntable row\n");
}

TEST(BenchJsonStream, WithoutJsonTablesAndEverythingElseStayOnStdout) {
    Result r;
    r.scenario = "bulk";
    testing::internal::CaptureStdout();
    {
        Reporter rep(false, "");
        rep.Add(r);
        std::fputs("table row\n", rep.text());
        std::fputs("library line\n", stdout);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "table row\nlibrary line\n");
}

}  // namespace
