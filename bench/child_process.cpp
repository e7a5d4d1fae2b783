/*
 * Starts a program with posix_spawn, giving it this process's environment plus extra entries, and
 * reads one line from a descriptor within a time limit.
 */
#include "child_process.h"

#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include "measure.h"

extern char **environ;

pid_t SpawnSelf(const std::string &selfPath, const std::vector<std::string> &args,
                const std::vector<std::string> &extraEnv) {
    // The arrays borrow the strings' storage, so the strings must stay unchanged until posix_spawn
    // has returned.
    std::vector<char *> argv{const_cast<char *>(selfPath.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const std::string &e : extraEnv) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, selfPath.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) {
        return -1;
    }
    return child;
}

bool ReadLine(int fd, std::string *line, int timeoutMs) {
    char c;
    const auto deadline = BenchClock::now() + std::chrono::milliseconds(timeoutMs);
    while (BenchClock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        // Reading one byte at a time leaves whatever follows the newline in fd for the next call.
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}
