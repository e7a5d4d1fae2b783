// udp_socket.h for systems without a socket implementation yet (Windows until
// a Winsock version exists): the library still builds and links, and every
// UDP call fails cleanly with PELU_ER_SOCKET or PELU_ER_ADDRESS.
#include "PELUAPIs.h"
#include "udp_socket.h"

namespace pelu::udp {

bool Address::SameEndpoint(const Address &) const {
    return false;
}
std::uint16_t Address::Port() const {
    return 0;
}

int Resolve(const char *, std::uint16_t, bool, std::vector<Address> *out) {
    out->clear();
    return PELU_ER_ADDRESS;
}

Socket::~Socket() = default;
Socket::Socket(Socket &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}
Socket &Socket::operator=(Socket &&other) noexcept {
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
}
void Socket::Close() {
    fd_ = -1;
}

int Socket::OpenBound(const Address &, Socket *) {
    return PELU_ER_SOCKET;
}
int Socket::OpenBoundAny(std::uint16_t, Socket *) {
    return PELU_ER_SOCKET;
}
int Socket::OpenConnected(const Address &, Socket *) {
    return PELU_ER_SOCKET;
}
int Socket::Connect(const Address &) {
    return PELU_ER_SOCKET;
}
std::uint16_t Socket::LocalPort() const {
    return 0;
}
IoStatus Socket::Send(const void *, std::size_t) {
    return IoStatus::kFailed;
}
IoStatus Socket::SendTo(const void *, std::size_t, const Address &) {
    return IoStatus::kFailed;
}
IoStatus Socket::Receive(void *, std::size_t, std::size_t *, Address *) {
    return IoStatus::kFailed;
}
bool Socket::WaitReadable(const Socket *const *, std::size_t, int, bool *) {
    return false;
}
bool Socket::WaitReadable(int) const {
    return false;
}

}  // namespace pelu::udp
