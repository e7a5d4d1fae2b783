// The UDP scenarios' other process: this program again, started with a
// hidden command, that reports one line through a pipe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts selfPath with args (after argv[0]) and the environment plus
// extraEnv ("NAME=VALUE" entries). Returns the child's pid, or -1.
pid_t SpawnSelf(const std::string &selfPath, const std::vector<std::string> &args,
                const std::vector<std::string> &extraEnv);

// Reads one line (without its '\n') from fd, waiting up to timeoutMs.
bool ReadLine(int fd, std::string *line, int timeoutMs);
