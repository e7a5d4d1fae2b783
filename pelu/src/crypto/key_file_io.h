// The OS calls behind key files: exclusive creation with a mode, and reading
// with the check that a private key is the owner's alone. One source file
// per OS (key_file_posix.cpp, key_file_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

namespace pelu::crypto {

// The most a key file may hold: a key line and some trailing white space.
inline constexpr std::size_t kKeyFileMaxSize = 128;

// Creates path exclusively (never through an existing file or link) and
// writes len bytes. secret: readable by the owner only. Returns 0,
// CRYPTO_ER_KEYFILE_EXISTS or CRYPTO_ER_KEYFILE_IO (the file is removed again).
int KeyFileIo_Create(const char *path, const char *data, std::size_t len, bool secret);

// Opens path for reading. secret: refuse a file that others may read or
// write (CRYPTO_ER_KEYFILE_MODE) where the OS has such modes. Anything but a
// regular file gives CRYPTO_ER_KEYFILE_FORMAT. Returns 0 with *file open,
// CRYPTO_ER_KEYFILE_IO, CRYPTO_ER_KEYFILE_MODE or CRYPTO_ER_KEYFILE_FORMAT.
int KeyFileIo_OpenRead(const char *path, bool secret, std::FILE **file);

// Removes a file this module created (on a failed write).
void KeyFileIo_Remove(const char *path);

}  // namespace pelu::crypto
