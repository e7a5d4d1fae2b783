// The operating system's socket calls under Socket, one thin wrapper each:
// the contract stated once. udp_socket_win32.cpp (Winsock) or
// udp_socket_posix.cpp implements it, with the batch calls in
// udp_socket_linux.cpp or, where the OS has none, udp_socket_unbatched.cpp;
// CMake picks the files. Everything else about sockets (opening steps, moves,
// batches, error mapping) lives in udp_socket.cpp, the same on every OS.
//
// The wrappers make each OS behave as POSIX sockets do where the two differ
// (udp_socket_win32.cpp lists how). Handles are ints, -1 for none. A failing
// call returns an Error, never a native code, and may be repeated after
// kInterrupted. Calls on one handle may overlap, except Close.
// Included only by the socket layer files.
#pragma once

#include <cstddef>

#include "udp_socket.h"

namespace pelu::udp::os {

enum class Error {
    kNone,
    kInterrupted,   // a signal came first
    kWouldBlock,    // nothing to read, or no room to send
    kRefused,       // the peer's port was reported closed
    kNoFamily,      // the address family is not supported here
    kUnreachable,   // no route there, or the address is not available
    kAddressTaken,  // the port is in use or may not be taken
    kOther,
};

// A native error code and what it means: each OS file lists its own, and
// ErrorFrom looks them up.
struct ErrorCode {
    int code;
    Error error;
};

// What code means in the table; kOther when it is not listed.
Error ErrorFrom(int code, const ErrorCode *table, std::size_t size);

template <std::size_t N>
Error ErrorFrom(int code, const ErrorCode (&table)[N]) {
    return ErrorFrom(code, table, N);
}

// Returned by the batch calls where the OS has none: the caller then goes
// one datagram at a time.
constexpr long kNoBatchCall = -2;
// The most datagrams one batch call handles.
constexpr std::size_t kMaxBatch = 64;
// The most handles WaitReadable takes.
constexpr std::size_t kMaxWait = 16;

// Readies the socket calls for this process, once and for good. False when
// they cannot be used.
bool Start();

// A non-blocking UDP socket of family that child processes do not inherit,
// in *fd. Unconnected, it reports no ICMP errors on receive.
Error Open(int family, int *fd);
void Close(int fd);
// Best effort: asks for send and receive buffers of bytes each.
void SetBufferBytes(int fd, int bytes);
// Whether an IPv6 socket refuses IPv4-mapped traffic.
Error SetV6Only(int fd, bool on);
Error Bind(int fd, const Address &local);
// Connected, receives report ICMP errors about the peer.
Error Connect(int fd, const Address &remote);
Error LocalAddress(int fd, Address *out);

// One datagram without waiting: to the connected peer, or to `to`.
Error Send(int fd, const void *data, std::size_t size);
Error SendTo(int fd, const void *data, std::size_t size, const Address &to);
// One datagram without waiting into buf, cut to capacity. *size is its
// length before the cut where the OS reports that, else the bytes stored.
// A pending ICMP error comes before any datagram.
Error ReceiveFrom(int fd, void *buf, std::size_t capacity, std::size_t *size, Address *from);

// Up to min(count, kMaxBatch) datagrams in one call, in arrival order; sets
// size, from and runSize of each entry as ReceiveFrom would (runSize 0),
// nothing else, unless CoalesceReceives is on. wait: the
// call blocks up to the time SetReceiveWait set for the first datagram.
// Returns how many came (0 at the timeout), -1 with *error, or kNoBatchCall.
long ReceiveMany(int fd, ReceivedDatagram *batch, std::size_t count, bool wait, Error *error);
// Lets the OS hand ReceiveMany a run of equal datagrams from one sender as
// one entry (runSize set): each buffer must then hold kMaxCoalesced bytes.
// False where the OS cannot.
bool CoalesceReceives(int fd);
// Whether ReceiveMany can wait; else WaitReadable comes before it.
bool WaitsInReceiveMany();
// Makes the waiting ReceiveMany calls block up to timeoutMs (> 0) while
// every other receive still returns at once. False when that failed.
bool SetReceiveWait(int fd, int timeoutMs);
// Sends up to min(count, kMaxBatch) datagrams in one call, in order, reading
// data, size and to of each entry. Returns how many went (at least one),
// -1 with *error for the first one, or kNoBatchCall.
long SendMany(int fd, const SendDatagram *batch, std::size_t count, Error *error);

// Unconnected sockets: ICMP "port unreachable" for any destination is
// reported on receive (as kRefused) and queued with the destination's
// address. False where the OS has no such report.
bool ReportRefusalsPerPeer(int fd);
// The next queued destination that was reported closed, without waiting.
bool TakeRefusal(int fd, Address *to);

// Waits up to timeoutMs (< 0: no limit) for any of count (<= kMaxWait)
// handles to have a datagram or a pending error, and sets ready[i]. True
// also when a signal ended the wait (nothing ready); false when it failed.
bool WaitReadable(const int *fds, std::size_t count, int timeoutMs, bool *ready);

}  // namespace pelu::udp::os
