// The batch calls of udp_socket_os.h on Linux: recvmmsg and sendmmsg, which
// save a system call per datagram, with runs of equal datagrams to one peer
// sent as one segmentation offload (UDP_SEGMENT) and received as one
// (UDP_GRO), which saves the stack's work per datagram; and the error queue
// (IP_RECVERR) that tells which peer of an unconnected socket has a closed
// port.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "udp_socket_os.h"
#include "udp_socket_posix.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // older headers lack it; the kernel has had it since 4.18
#endif
#ifndef UDP_GRO
#define UDP_GRO 104  // likewise, since 5.0
#endif

namespace pelu::udp::os {

namespace {

// Datagrams one offloaded send carries at most (the kernel's bound), and
// their bytes at most (one IP packet's worth before segmentation).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Cleared for good when the kernel cannot segment in software for a route
// (EIO: no checksum offload on the way); sends then go one datagram each.
std::atomic<bool> gSegmentation{true};

bool SameDestination(const SendDatagram &a, const SendDatagram &b) {
    if (a.to == nullptr || b.to == nullptr) {
        return a.to == b.to;
    }
    return a.to->size == b.to->size &&
           std::memcmp(a.to->bytes.data(), b.to->bytes.data(), a.to->size) == 0;
}

// How many datagrams from `first` go as one offloaded send: a run to one
// destination, every one the size of the first but the last, which may be
// shorter.
std::size_t RunFrom(const SendDatagram *batch, std::size_t first, std::size_t count) {
    const std::size_t size = batch[first].size;
    std::size_t n = 1;
    std::size_t bytes = size;
    while (first + n < count && n < kMaxSegments && batch[first + n - 1].size == size) {
        const SendDatagram &next = batch[first + n];
        if (next.size > size || next.size == 0 || bytes + next.size > kMaxSegmentedBytes ||
            !SameDestination(batch[first], next)) {
            break;
        }
        bytes += next.size;
        ++n;
    }
    return n;
}

// One sendmmsg of up to count datagrams, grouped into offloaded runs when
// segment is set. Returns the datagrams sent (the runs that went), or -1
// with *error for the first run, whose size is then in *firstRun.
long SendGrouped(int fd, const SendDatagram *batch, std::size_t count, bool segment,
                 std::size_t *firstRun, Error *error) {
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    // One control block per message, for the segment size.
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t runEnd[kMaxBatch];
    std::size_t runs = 0;
    for (std::size_t i = 0; i < count; ++runs) {
        const std::size_t n = segment ? RunFrom(batch, i, count) : 1;
        for (std::size_t k = 0; k < n; ++k) {
            iov[i + k] = iovec{const_cast<void *>(batch[i + k].data), batch[i + k].size};
        }
        msghdr &h = msgs[runs].msg_hdr;
        msgs[runs] = mmsghdr{};
        if (batch[i].to != nullptr) {
            // sendmmsg only reads the name.
            h.msg_name = const_cast<unsigned char *>(batch[i].to->bytes.data());
            h.msg_namelen = LengthOf(*batch[i].to);
        }
        h.msg_iov = &iov[i];
        h.msg_iovlen = n;
        if (n > 1) {
            h.msg_control = control[runs];
            h.msg_controllen = sizeof control[runs];
            cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(batch[i].size);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        i += n;
        runEnd[runs] = i;
    }
    const int n = ::sendmmsg(fd, msgs, static_cast<unsigned int>(runs), kSendFlags);
    if (n > 0) {
        return static_cast<long>(runEnd[n - 1]);
    }
    *firstRun = runEnd[0];
    *error = n < 0 ? ErrorOf(errno) : Error::kWouldBlock;
    return -1;
}

// The segment size of a coalesced receive, or 0.
std::size_t RunSizeOf(msghdr *h) {
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

long ReceiveMany(int fd, ReceivedDatagram *batch, std::size_t count, bool wait, Error *error) {
    count = std::min(count, kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    // Room for the segment size of a coalesced run.
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = iovec{batch[i].data, batch[i].capacity};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        msgs[i].msg_hdr.msg_name = batch[i].from.bytes.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch[i].from.bytes.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Waiting, the socket blocks (SetReceiveWait) up to its receive timeout.
    const int flags = wait ? (kReceiveFlags & ~MSG_DONTWAIT) | MSG_WAITFORONE : kReceiveFlags;
    const int n = ::recvmmsg(fd, msgs, static_cast<unsigned int>(count), flags, nullptr);
    if (n < 0) {
        *error = ErrorOf(errno);
        return -1;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        batch[i].size = msgs[i].msg_len;
        batch[i].runSize = RunSizeOf(&msgs[i].msg_hdr);
        batch[i].from.size = std::min<std::uint32_t>(
            msgs[i].msg_hdr.msg_namelen, static_cast<std::uint32_t>(batch[i].from.bytes.size()));
    }
    return n;
}

bool CoalesceReceives(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool WaitsInReceiveMany() {
    return true;
}

bool SetReceiveWait(int fd, int timeoutMs) {
    // Every other receive passes MSG_DONTWAIT, so only the waiting batch
    // call blocks, for at most the timeout.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) >= 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

long SendMany(int fd, const SendDatagram *batch, std::size_t count, Error *error) {
    count = std::min(count, kMaxBatch);
    std::size_t firstRun = 1;
    const bool segment = gSegmentation.load(std::memory_order_relaxed);
    long sent = SendGrouped(fd, batch, count, segment, &firstRun, error);
    if (sent < 0 && segment && firstRun > 1 && *error != Error::kWouldBlock) {
        // The run was refused as a whole (a path that cannot take it, a
        // route without checksum offload): its datagrams go one by one.
        if (errno == EIO) {
            gSegmentation.store(false, std::memory_order_relaxed);
        }
        sent = SendGrouped(fd, batch, firstRun, false, &firstRun, error);
    }
    // An error met after the first run is lost; the caller's next call
    // starts at that datagram and meets it again.
    return sent;
}

bool ReportRefusalsPerPeer(int fd) {
    const int on = 1;
    // An IPv6 socket that takes IPv4 too needs both: the IPv4 option
    // reports errors about mapped peers.
    const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
    return v4 || v6;
}

bool TakeRefusal(int fd, Address *to) {
    for (;;) {
        Address dest;
        char control[512];
        unsigned char ignored[1];
        iovec iov{ignored, sizeof ignored};
        msghdr msg{};
        msg.msg_name = dest.bytes.data();
        msg.msg_namelen = static_cast<socklen_t>(dest.bytes.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return false;  // the queue is empty
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool report = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            sock_extended_err err{};
            if (report) {
                std::memcpy(&err, CMSG_DATA(c), sizeof err);
            }
            if (report && err.ee_errno == ECONNREFUSED && msg.msg_namelen > 0) {
                dest.size = static_cast<std::uint32_t>(msg.msg_namelen);
                *to = dest;
                return true;
            }
        }
        // Another kind of report (a route, a size): not a closed port.
    }
}

}  // namespace pelu::udp::os
