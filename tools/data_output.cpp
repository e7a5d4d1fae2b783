#include "data_output.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

int SeparateDataFromStandardOutput() {
    // Whatever stdio holds for descriptor 1 belongs to the data still.
    std::fflush(stdout);
#ifdef _WIN32
    const int data = _dup(_fileno(stdout));
    if (data < 0) return -1;
    _setmode(data, _O_BINARY);
    if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
        _close(data);
        return -1;
    }
#else
    const int data = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    const int dupError = errno;
    // Descriptor 1 must not stay free even without data to keep: a file
    // opened later would get it, and the library's messages with it.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (data >= 0) ::close(data);
        return -1;
    }
    if (data < 0) errno = dupError;
#endif
    return data;
}

bool WriteFully(int fd, const char *buf, std::size_t n) {
    while (n > 0) {
#ifdef _WIN32
        const int w = _write(fd, buf, static_cast<unsigned>(n));
#else
        const ssize_t w = ::write(fd, buf, n);
#endif
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
