// Socket and Resolve on every OS: the steps of opening a socket, moves,
// batches and the mapping of OS errors to results, over the thin OS calls
// of udp_socket_os.h.
#include <algorithm>
#include <string>
#include <utility>

#include "PELUAPIs.h"
#include "udp_sockaddr.h"
#include "udp_socket_os.h"

namespace pelu::udp {

namespace {

// Bursts of a fast channel outrun a small default buffer; the OS caps the
// request at its own limit, so this is a wish, not a requirement.
constexpr int kSocketBufferBytes = 1 << 20;

// Everything not named here, kInterrupted included, becomes kFailed. That is why Send, SendTo and
// Receive loop until the error is something other than kInterrupted before they call this.
IoStatus StatusOf(os::Error error) {
    switch (error) {
        case os::Error::kNone:
            return IoStatus::kOk;
        case os::Error::kWouldBlock:
            return IoStatus::kWouldBlock;
        case os::Error::kRefused:
            return IoStatus::kRefused;
        default:
            return IoStatus::kFailed;
    }
}

// A socket with the buffers asked for, or the error that prevented it.
os::Error OpenRaw(int family, int *fd) {
    const os::Error error = os::Open(family, fd);
    // *fd is used only after a successful open. Until the caller wraps it in a Socket, nothing
    // closes it.
    if (error == os::Error::kNone) {
        // Best effort: a smaller buffer only means earlier drops.
        os::SetBufferBytes(*fd, kSocketBufferBytes);
    }
    return error;
}

// The result of a socket that could not be opened for family.
int OpenFailure(os::Error error) {
    // A family the system lacks is blamed on the address, since another address may still work;
    // other failures are blamed on the socket.
    return error == os::Error::kNoFamily ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
}

// Fallback for an OS without a batch receive. A refusal fills an entry just as a datagram does,
// while a would-block or failure ends the loop uncounted. With a datagram, a refusal and then
// nothing more, it returns 2; batch[2] has been written to but holds no result.
std::size_t ReceiveEach(Socket &socket, ReceivedDatagram *batch, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        ReceivedDatagram &d = batch[got];
        d.size = 0;
        d.status = socket.Receive(d.data, d.capacity, &d.size, &d.from);
        if (d.status != IoStatus::kOk && d.status != IoStatus::kRefused) {
            break;
        }
        ++got;
    }
    return got;
}

// A timeout and a failed wait both give 0, so the caller can't tell them apart here.
std::size_t WaitThenReceiveEach(Socket &socket, ReceivedDatagram *batch, std::size_t count,
                                int timeoutMs) {
    return socket.WaitReadable(timeoutMs) ? socket.ReceiveBatch(batch, count) : 0;
}

}  // namespace

namespace os {

// Linear search in which the first matching row wins. A code the table lacks, or an empty table,
// gives kOther, which StatusOf turns into kFailed.
Error ErrorFrom(int code, const ErrorCode *table, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (table[i].code == code) {
            return table[i].error;
        }
    }
    return Error::kOther;
}

}  // namespace os

int Resolve(const char *host, std::uint16_t port, bool passive, std::vector<Address> *out) {
    out->clear();
    // os::Start must succeed before getaddrinfo is called. *out is already cleared, so every
    // failure leaves it empty.
    if (host == nullptr || *host == '\0' || !os::Start()) {
        return PELU_ER_ADDRESS;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The service string is the port in decimal, such as "5000", so AI_NUMERICSERV spares a lookup
    // of service names.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(port);
    addrinfo *list = nullptr;
    if (::getaddrinfo(host, service.c_str(), &hints, &list) != 0 || list == nullptr) {
        return PELU_ER_ADDRESS;
    }
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addr == nullptr) {
            continue;
        }
        Address a = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
        bool seen = false;
        // The resolver may list one endpoint more than once. Keeping the first of each preserves
        // its order: A, B, A becomes A, B. The scan is quadratic, which is fine for the few
        // addresses a host has.
        for (const Address &b : *out) {
            seen = seen || b.SameEndpoint(a);
        }
        if (!seen) {
            out->push_back(a);
        }
    }
    ::freeaddrinfo(list);
    return out->empty() ? PELU_ER_ADDRESS : 0;
}

Socket::~Socket() {
    Close();
}

// The source is left with fd_ at -1, so its destructor closes nothing and the descriptor keeps
// exactly one owner.
Socket::Socket(Socket &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      receiveTimeoutMs_(std::exchange(other.receiveTimeoutMs_, -1)) {}

Socket &Socket::operator=(Socket &&other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        receiveTimeoutMs_ = std::exchange(other.receiveTimeoutMs_, -1);
    }
    return *this;
}

void Socket::Close() {
    if (fd_ >= 0) {
        os::Close(fd_);
        fd_ = -1;
        // The cached wait belongs to the closed descriptor. If it were kept, a later socket in
        // this object could skip SetReceiveWait for the same timeout.
        receiveTimeoutMs_ = -1;
    }
}

int Socket::OpenBound(const Address &local, Socket *out) {
    int fd = -1;
    const os::Error error = OpenRaw(FamilyOf(local), &fd);
    if (error != os::Error::kNone) {
        return OpenFailure(error);
    }
    // From here s owns fd, so each early return closes it. *out is replaced only on success, and
    // whatever socket it held is closed by the move.
    Socket s(fd);
    if (FamilyOf(local) == AF_INET6) {
        // A specific IPv6 address never takes IPv4 traffic anyway; this keeps
        // "::" given explicitly IPv6-only, as the caller asked for IPv6.
        (void)os::SetV6Only(fd, true);
    }
    if (os::Bind(fd, local) != os::Error::kNone) {
        return PELU_ER_ADDRESS;
    }
    *out = std::move(s);
    return 0;
}

int Socket::OpenBoundAny(std::uint16_t port, Socket *out) {
    int fd6 = -1;
    if (OpenRaw(AF_INET6, &fd6) == os::Error::kNone) {
        Socket s(fd6);
        sockaddr_in6 any{};  // all zero: the IPv6 any address
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        // The option has to be set before the bind, as it decides whether the bound port also
        // takes IPv4. If it can't be cleared, the IPv6 socket is given up for plain IPv4.
        if (os::SetV6Only(fd6, false) == os::Error::kNone) {
            const os::Error error =
                os::Bind(fd6, FromSockaddr(reinterpret_cast<const sockaddr *>(&any), sizeof any));
            if (error == os::Error::kNone) {
                *out = std::move(s);
                return 0;
            }
            // Only a taken address ends the attempt. After other bind errors s goes out of scope,
            // closing the IPv6 socket before the IPv4 one is opened.
            if (error == os::Error::kAddressTaken) {
                return PELU_ER_ADDRESS;  // IPv4 would not fare better
            }
        }
    }
    // No usable IPv6 here: every IPv4 address instead.
    int fd4 = -1;
    if (OpenRaw(AF_INET, &fd4) != os::Error::kNone) {
        return PELU_ER_SOCKET;
    }
    Socket s(fd4);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (os::Bind(fd4, FromSockaddr(reinterpret_cast<const sockaddr *>(&any), sizeof any)) !=
        os::Error::kNone) {
        return PELU_ER_ADDRESS;
    }
    *out = std::move(s);
    return 0;
}

int Socket::OpenConnected(const Address &remote, Socket *out) {
    int fd = -1;
    const os::Error error = OpenRaw(FamilyOf(remote), &fd);
    if (error != os::Error::kNone) {
        return OpenFailure(error);
    }
    Socket s(fd);
    const os::Error connected = os::Connect(fd, remote);
    if (connected != os::Error::kNone) {
        // kNoFamily can also come from the connect, and counts as an address problem just as it
        // does in OpenFailure.
        const bool unreachable =
            connected == os::Error::kUnreachable || connected == os::Error::kNoFamily;
        return unreachable ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    *out = std::move(s);
    return 0;
}

int Socket::Connect(const Address &remote) {
    return os::Connect(fd_, remote) == os::Error::kNone ? 0 : PELU_ER_SOCKET;
}

std::uint16_t Socket::LocalPort() const {
    Address local;
    return os::LocalAddress(fd_, &local) == os::Error::kNone ? local.Port() : 0;
}

IoStatus Socket::Send(const void *data, std::size_t size) {
    // Starting at kInterrupted makes the loop run at least once; a call cut short by a signal is
    // simply repeated.
    os::Error error = os::Error::kInterrupted;
    while (error == os::Error::kInterrupted) {
        error = os::Send(fd_, data, size);
    }
    return StatusOf(error);
}

IoStatus Socket::SendTo(const void *data, std::size_t size, const Address &to) {
    os::Error error = os::Error::kInterrupted;
    while (error == os::Error::kInterrupted) {
        error = os::SendTo(fd_, data, size, to);
    }
    return StatusOf(error);
}

bool Socket::ReportRefusalsPerPeer() {
    return os::ReportRefusalsPerPeer(fd_);
}

bool Socket::CoalesceReceives() {
    return os::CoalesceReceives(fd_);
}

bool Socket::TakeRefusal(Address *to) {
    return os::TakeRefusal(fd_, to);
}

std::size_t Socket::SendBatch(SendDatagram *batch, std::size_t count) {
    std::size_t sent = 0;
    std::size_t next = 0;
    // Each pass advances next, retries after an interruption, or stops. Take 5 entries where
    // SendMany first sends 2, then refuses entry 2, then sends 2: next goes 2, 3, 5, and sent ends
    // at 4 with entry 2 marked kRefused.
    while (next < count) {
        os::Error error = os::Error::kNone;
        const long n = os::SendMany(fd_, batch + next, count - next, &error);
        if (n > 0) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                batch[next + i].status = IoStatus::kOk;
            }
            sent += static_cast<std::size_t>(n);
            next += static_cast<std::size_t>(n);
            continue;
        }
        if (error == os::Error::kInterrupted) {
            continue;
        }
        SendDatagram &d = batch[next];
        // With no batch call, one entry is sent by itself and the loop tries SendMany again for
        // the next.
        if (n == os::kNoBatchCall) {
            d.status = d.to == nullptr ? Send(d.data, d.size) : SendTo(d.data, d.size, *d.to);
        } else {
            // The batch call refused its first entry: that one did not go.
            d.status = StatusOf(error);
        }
        if (d.status == IoStatus::kWouldBlock) {
            // No room: what follows would fare no better now.
            for (std::size_t i = next; i < count; ++i) {
                batch[i].status = IoStatus::kWouldBlock;
            }
            break;
        }
        sent += d.status == IoStatus::kOk ? 1 : 0;
        ++next;
    }
    return sent;
}

IoStatus Socket::Receive(void *buf, std::size_t capacity, std::size_t *size, Address *from) {
    os::Error error = os::Error::kInterrupted;
    while (error == os::Error::kInterrupted) {
        error = os::ReceiveFrom(fd_, buf, capacity, size, from);
    }
    return StatusOf(error);
}

std::size_t Socket::ReceiveMany(ReceivedDatagram *batch, std::size_t count, bool wait) {
    os::Error error = os::Error::kNone;
    const long n = os::ReceiveMany(fd_, batch, count, wait, &error);
    if (n == os::kNoBatchCall) {
        return ReceiveEach(*this, batch, count);
    }
    if (n > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            batch[i].status = IoStatus::kOk;
        }
        return static_cast<std::size_t>(n);
    }
    // A signal or a timeout reads as nothing; the caller comes back. An
    // error met after the first datagram stays pending for the next call.
    if (n < 0 && count > 0 && StatusOf(error) == IoStatus::kRefused) {
        batch[0].status = IoStatus::kRefused;
        batch[0].size = 0;
        return 1;
    }
    return 0;
}

std::size_t Socket::ReceiveBatch(ReceivedDatagram *batch, std::size_t count) {
    return ReceiveMany(batch, count, false);
}

std::size_t Socket::WaitReceiveBatch(ReceivedDatagram *batch, std::size_t count, int timeoutMs) {
    if (!os::WaitsInReceiveMany()) {
        return WaitThenReceiveEach(*this, batch, count, timeoutMs);
    }
    // Zero or negative timeouts never reach SetReceiveWait, so receiveTimeoutMs_ holds either -1
    // or a positive wait.
    if (timeoutMs <= 0) {
        return ReceiveBatch(batch, count);
    }
    // The wait stays set on the socket, so repeated calls with one timeout set it only once. The
    // cache is updated after success only, so a failed attempt is tried again next time.
    if (timeoutMs != receiveTimeoutMs_) {
        // The wait inside the batch call saves a wait call before it.
        if (!os::SetReceiveWait(fd_, timeoutMs)) {
            return WaitThenReceiveEach(*this, batch, count, timeoutMs);
        }
        receiveTimeoutMs_ = timeoutMs;
    }
    return ReceiveMany(batch, count, true);
}

bool Socket::WaitReadable(const Socket *const *sockets, std::size_t count, int timeoutMs,
                          bool *ready) {
    // The descriptor array has a fixed size. A larger count fails before any ready flag is
    // written.
    if (count > os::kMaxWait) {
        return false;
    }
    int fds[os::kMaxWait] = {};
    for (std::size_t i = 0; i < count; ++i) {
        fds[i] = sockets[i]->fd_;
        ready[i] = false;
    }
    return os::WaitReadable(fds, count, timeoutMs, ready);
}

bool Socket::WaitReadable(int timeoutMs) const {
    const Socket *self = this;
    bool ready = false;
    // Both parts are needed: the call returning true says the wait worked, and ready says this
    // socket has something to read.
    return WaitReadable(&self, 1, timeoutMs, &ready) && ready;
}

}  // namespace pelu::udp
