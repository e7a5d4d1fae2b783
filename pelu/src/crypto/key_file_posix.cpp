// Key file I/O with POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/crypto_init.h"
#include "crypto/key_file_io.h"

namespace pelu::crypto {

// Creates, opens and removes key files through file descriptors. Creation must make the file
// itself, writes until all bytes are out, and removes the file again if writing, syncing or
// closing fails. Opening checks the descriptor's type and, for secrets, its mode before wrapping
// it in a stdio stream for the caller to close.
int KeyFileIo_Create(const char *path, const char *data, std::size_t len, bool secret) {
    const mode_t mode = secret ? 0600 : 0644;
    // O_EXCL with O_CREAT also refuses a dangling symbolic link.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno == EEXIST ? CRYPTO_ER_KEYFILE_EXISTS : CRYPTO_ER_KEYFILE_IO;
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
    // The calls stand left of && so that they run even after a failed write; otherwise the
    // descriptor would leak.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path);
        return CRYPTO_ER_KEYFILE_IO;
    }
    return 0;
}

int KeyFileIo_OpenRead(const char *path, bool secret, std::FILE **file) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return CRYPTO_ER_KEYFILE_IO;
    }
    // The checks look at the file that was opened, not at the path again.
    struct stat st {};
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = CRYPTO_ER_KEYFILE_IO;
    } else if (!S_ISREG(st.st_mode)) {
        rc = CRYPTO_ER_KEYFILE_FORMAT;
    } else if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        rc = CRYPTO_ER_KEYFILE_MODE;
    } else if ((*file = fdopen(fd, "rb")) == nullptr) {
        rc = CRYPTO_ER_KEYFILE_IO;
    }
    if (rc != 0) {
        // Once fdopen succeeds the stream owns fd, so it is closed here only on failure.
        close(fd);
    }
    return rc;
}

void KeyFileIo_Remove(const char *path) {
    unlink(path);
}

}  // namespace pelu::crypto
