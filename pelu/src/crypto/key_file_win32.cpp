// Key file I/O with the Windows C runtime. Windows has no mode bits: a new
// file takes the access rules of its folder (a user's profile folders are
// private to that user), so the private-key check has nothing to look at.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "crypto/crypto_init.h"
#include "crypto/key_file_io.h"

namespace pelu::crypto {

int KeyFileIo_Create(const char *path, const char *data, std::size_t len, bool secret) {
    (void)secret;
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return errno == EEXIST ? CRYPTO_ER_KEYFILE_EXISTS : CRYPTO_ER_KEYFILE_IO;
    }
    bool ok = _write(fd, data, static_cast<unsigned int>(len)) == static_cast<int>(len);
    ok = _commit(fd) == 0 && ok;
    ok = _close(fd) == 0 && ok;
    if (!ok) {
        _unlink(path);
        return CRYPTO_ER_KEYFILE_IO;
    }
    return 0;
}

int KeyFileIo_OpenRead(const char *path, bool secret, std::FILE **file) {
    (void)secret;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        return CRYPTO_ER_KEYFILE_IO;
    }
    struct _stat st {};
    int rc = 0;
    if (_fstat(_fileno(f), &st) != 0) {
        rc = CRYPTO_ER_KEYFILE_IO;
    } else if ((st.st_mode & _S_IFREG) == 0) {
        rc = CRYPTO_ER_KEYFILE_FORMAT;
    }
    if (rc != 0) {
        std::fclose(f);
        return rc;
    }
    *file = f;
    return 0;
}

void KeyFileIo_Remove(const char *path) {
    _unlink(path);
}

}  // namespace pelu::crypto
