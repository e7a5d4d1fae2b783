// A thin wrapper over the operating system's datagram sockets: every OS call
// of the UDP sessions lives behind this header. udp_socket.cpp implements it
// for every OS over the calls of udp_socket_os.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelu::udp {

// An IPv4 or IPv6 endpoint, stored as the OS's socket address bytes.
class Address {
  public:
    // Same family, address and port (IPv6 scope included, flow label not).
    bool SameEndpoint(const Address &other) const;
    // The port, and whether the family is IPv6.
    std::uint16_t Port() const;
    bool IsIPv6() const;
    // "127.0.0.1:5000" or "[::1]:5000" (IPv6 groups written out), for logs.
    std::string ToString() const;
    // Family, address and port in a fixed form (kCanonicalSize bytes), for
    // cookies: the same endpoint always gives the same bytes.
    static constexpr std::size_t kCanonicalSize = 19;
    void Canonical(std::uint8_t *out) const;
    // The endpoint Canonical wrote (IPv4-mapped IPv6 as IPv4). False for
    // bytes no endpoint gives.
    static bool FromCanonical(const std::uint8_t *in, Address *out);
    // The same endpoint as an IPv6 socket bound to both families names it
    // (IPv4 mapped in) when `like` is IPv6, else unchanged.
    Address InFamilyOf(const Address &like) const;
    // IPv4-mapped IPv6 as plain IPv4; other endpoints unchanged.
    Address Unmapped() const;

    std::array<unsigned char, 128> bytes{};  // a sockaddr_storage
    std::uint32_t size = 0;                  // bytes in use
};

// Resolves host (a name or a numeric address) and port to the addresses of
// both families, in the resolver's order. passive: for binding. Returns 0 or
// PELU_ER_ADDRESS.
int Resolve(const char *host, std::uint16_t port, bool passive, std::vector<Address> *out);

enum class IoStatus {
    kOk,
    kWouldBlock,  // nothing to read, or no room to send (EAGAIN, ENOBUFS)
    kRefused,     // the peer's port was closed (ICMP port unreachable)
    kFailed,      // anything else
};

// One entry of a batch read: where the datagram goes, and what came.
struct ReceivedDatagram {
    std::uint8_t *data = nullptr;
    std::size_t capacity = 0;
    // kOk: a datagram of size bytes (as Receive reports it) from `from`,
    // or, when runSize > 0, a run of datagrams the OS joined: runSize bytes
    // each, the last one possibly shorter (see ForEachDatagram).
    // kRefused: no datagram, the peer's port was reported closed here.
    IoStatus status = IoStatus::kOk;
    std::size_t size = 0;
    std::size_t runSize = 0;
    Address from;
};

// What one entry holds at most once receives are coalesced: a UDP payload's
// bound.
inline constexpr std::size_t kMaxCoalesced = 65536;

// Calls f(data, size) for each datagram of a received entry, in order.
template <class F>
void ForEachDatagram(const ReceivedDatagram &d, F &&f) {
    if (d.runSize == 0 || d.size <= d.runSize) {
        f(d.data, d.size);
        return;
    }
    for (std::size_t at = 0; at < d.size; at += d.runSize) {
        f(d.data + at, d.size - at < d.runSize ? d.size - at : d.runSize);
    }
}

// One entry of a batch send: what goes where, and how it went.
struct SendDatagram {
    const void *data = nullptr;
    std::size_t size = 0;
    const Address *to = nullptr;  // nullptr: the connected peer
    // Set by SendBatch: kOk when the datagram went out, else why it did not.
    IoStatus status = IoStatus::kOk;
};

// A non-blocking datagram socket. Move-only; the destructor closes it.
// Sends and receives may run on different threads at the same time; closing
// must not overlap any other call.
class Socket {
  public:
    Socket() = default;
    ~Socket();
    Socket(Socket &&other) noexcept;
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Bound to `local`. Returns 0, PELU_ER_SOCKET or PELU_ER_ADDRESS (bind).
    static int OpenBound(const Address &local, Socket *out);
    // Bound to every local address on port: IPv6 any with IPv4 mapped in,
    // or IPv4 any where IPv6 is unavailable. Same returns as OpenBound.
    static int OpenBoundAny(std::uint16_t port, Socket *out);
    // Connected to `remote` from an ephemeral local port. Returns 0,
    // PELU_ER_SOCKET, or PELU_ER_ADDRESS when no route leads there.
    static int OpenConnected(const Address &remote, Socket *out);

    // Whether the socket is open; Close closes it (twice is harmless).
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Only datagrams from `remote` reach the socket afterwards. 0 or
    // PELU_ER_SOCKET.
    int Connect(const Address &remote);
    // The bound port, or 0 when unknown.
    std::uint16_t LocalPort() const;

    // One datagram, without waiting: on a connected socket / to `to`.
    IoStatus Send(const void *data, std::size_t size);
    IoStatus SendTo(const void *data, std::size_t size, const Address &to);
    // The entries in order, without waiting: one system call per up to 64
    // where the OS has one for it, else one send each. Sets every entry's
    // status: an entry that fails (kRefused, kFailed) is passed over and the
    // rest still go; at kWouldBlock the batch stops, and that entry and all
    // after it stay unsent, marked kWouldBlock. Returns the entries sent.
    // Like Send, it may run alongside receives.
    std::size_t SendBatch(SendDatagram *batch, std::size_t count);
    // One datagram into buf, cut to capacity. *size is its length before the
    // cut where the OS reports that, else the bytes stored.
    IoStatus Receive(void *buf, std::size_t capacity, std::size_t *size, Address *from);
    // Up to count datagrams (and refusals) in arrival order, without waiting:
    // one system call where the OS has one for it, else one Receive each.
    // Returns the entries filled; it stops early at a would-block or a
    // failure, which fill none.
    std::size_t ReceiveBatch(ReceivedDatagram *batch, std::size_t count);
    // The same after waiting up to timeoutMs for the first entry; 0 when
    // none came. Where the OS can, the wait and the read are one system
    // call. Only one thread may use it on a socket.
    std::size_t WaitReceiveBatch(ReceivedDatagram *batch, std::size_t count, int timeoutMs);

    // Waits up to timeoutMs for any of the sockets to have a datagram (or a
    // pending error) and sets ready[i]. Returns false when the wait failed.
    static bool WaitReadable(const Socket *const *sockets, std::size_t count, int timeoutMs,
                             bool *ready);
    bool WaitReadable(int timeoutMs) const;

    // An unconnected socket serving many peers: asks the OS to report a
    // closed port of any of them (ICMP port unreachable) with the address it
    // concerns; receives then give kRefused for it, as on a connected
    // socket. False where the OS cannot (then nothing is reported).
    bool ReportRefusalsPerPeer();
    // Lets the OS join a run of equal datagrams from one sender into one
    // entry of the batch receives, which saves its work per datagram; every
    // entry's capacity must be kMaxCoalesced from then on. False where the
    // OS cannot (receives stay one datagram an entry).
    bool CoalesceReceives();
    // After a receive gave kRefused there: the next address reported
    // closed, without waiting. False when none is queued.
    bool TakeRefusal(Address *to);

  private:
    explicit Socket(int fd) : fd_(fd) {}
    // One batch call (waiting as WaitReceiveBatch set it up), or one Receive
    // per entry where the OS has no batch call.
    std::size_t ReceiveMany(ReceivedDatagram *batch, std::size_t count, bool wait);
    int fd_ = -1;
    // The receive wait WaitReceiveBatch last set; -1: none, every receive
    // returns at once.
    int receiveTimeoutMs_ = -1;
};

}  // namespace pelu::udp
