/*
 * Gives each peer a file of its own by claiming NAME.partial first and hard-linking it to NAME
 * once the stream is whole. CreatePartial hands back the descriptor and the final name, and that
 * same name goes to Complete later. Both work relative to the directory descriptor held from
 * constructor to destructor, so ok() has to be checked before either call.
 */
#include "peer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr size_t kMaxAddressChars = 64;
// Names already taken (by an earlier run, say) are skipped; this many at most.
constexpr unsigned kMaxNameTries = 10000;

bool Allowed(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '_' ||
           c == '-';
}

}  // namespace

std::string SanitisePeerAddress(const std::string &address) {
    std::string out;
    for (char c : address) {
        if (out.size() == kMaxAddressChars) break;
        // Upper-case hex digits of an IPv6 address are the same digits.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        out += Allowed(c) ? c : '_';
    }
    return out.empty() ? "unknown" : out;
}

std::string PartialName(const std::string &name) {
    return name + ".partial";
}

PeerFileDirectory::PeerFileDirectory(const std::string &path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

PeerFileDirectory::~PeerFileDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

int PeerFileDirectory::CreatePartial(unsigned number, const std::string &peerAddress,
                                     std::string *name) {
    const std::string address = SanitisePeerAddress(peerAddress);
    for (unsigned i = 0; i < kMaxNameTries; ++i) {
        char prefix[16];
        // The width is a minimum: number 7 gives "0007-", 12345 gives "12345-", and ten digits
        // still fit in 16 bytes.
        std::snprintf(prefix, sizeof prefix, "%04u-", number + i);
        const std::string candidate = prefix + address;
        struct stat st {};
        // O_EXCL below guards only the partial name, so a finished file is looked for here; a
        // dangling link counts as taken too.
        if (::fstatat(fd_, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        const int fd = ::openat(fd_, PartialName(candidate).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool PeerFileDirectory::Complete(const std::string &name) {
    // A link fails where the name exists, where a rename would replace it.
    const std::string partial = PartialName(name);
    if (::linkat(fd_, partial.c_str(), fd_, name.c_str(), 0) != 0) return false;
    // Both names share one inode by now, so a failed unlink returns false with the final name
    // already in place.
    return ::unlinkat(fd_, partial.c_str(), 0) == 0;
}
