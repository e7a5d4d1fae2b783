// With --json, stdout is a stream of JSON lines that scripts parse line by
// line: nothing else the process writes may land in it.
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Points a descriptor at a fresh unnamed file until Take, which gives the
// old one back and returns what was written meanwhile.
class Capture {
  public:
    explicit Capture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        char path[] = "/tmp/zorv-report-test-XXXXXX";
        file_ = mkstemp(path);
        if (file_ >= 0) unlink(path);
        saved_ = dup(fd_);
        ok_ = file_ >= 0 && saved_ >= 0 && dup2(file_, fd_) >= 0;
    }
    ~Capture() { Take(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    bool ok() const { return ok_; }

    std::string Take() {
        std::fflush(nullptr);
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
        std::string text;
        if (file_ >= 0) {
            lseek(file_, 0, SEEK_SET);
            char buf[4096];
            for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) {
                text.append(buf, static_cast<std::size_t>(n));
            }
            close(file_);
            file_ = -1;
        }
        return text;
    }

  private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
    bool ok_ = false;
};

TEST(BenchJsonStream, HoldsOnlyTheResultsWhateverElseWritesToStdout) {
    Result r;
    r.scenario = "channels";
    r.impl = "zorv";
    r.channels = 128;
    r.goodput_MBps = 301.5;

    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    ASSERT_TRUE(out.ok() && err.ok());
    {
        Reporter rep(true, "");
        rep.Add(r);
        // The library reports some failures on stdout through stdio ...
        std::fputs("__Send_HEARTBIT failed[-22] index[3]!!!!!!\n", stdout);
        std::fflush(stdout);
        // ... and a child process inherits descriptor 1 and writes to it.
        const char child[] = "child line\n";
        ASSERT_EQ(write(STDOUT_FILENO, child, sizeof child - 1),
                  static_cast<ssize_t>(sizeof child - 1));
        std::fputs("table row\n", rep.text());
        rep.Add(r);
    }
    // Once the reporter is gone, stdout is the original again.
    std::fputs("after the results\n", stdout);
    const std::string json = out.Take();
    const std::string rest = err.Take();

    const std::string line = ToJson(r) + "\n";
    EXPECT_EQ(json, line + line + "after the results\n");
    EXPECT_EQ(rest, "__Send_HEARTBIT failed[-22] index[3]!!!!!!\nchild line\ntable row\n");
}

TEST(BenchJsonStream, WithoutJsonTablesAndEverythingElseStayOnStdout) {
    Result r;
    r.scenario = "bulk";
    Capture out(STDOUT_FILENO);
    ASSERT_TRUE(out.ok());
    {
        Reporter rep(false, "");
        rep.Add(r);
        std::fputs("table row\n", rep.text());
        std::fputs("library line\n", stdout);
    }
    EXPECT_EQ(out.Take(), "table row\nlibrary line\n");
}

}  // namespace
