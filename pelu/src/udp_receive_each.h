// Socket::ReceiveBatch for an OS without a batch receive call: one Receive
// per entry; and WaitReceiveBatch as a wait, then a batch. Included only by the socket layer files.
#pragma once

#include <cstddef>

#include "udp_socket.h"

namespace pelu::udp {

inline std::size_t ReceiveEach(Socket &socket, ReceivedDatagram *batch, std::size_t count) {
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

inline std::size_t WaitThenReceiveEach(Socket &socket, ReceivedDatagram *batch, std::size_t count,
                                       int timeoutMs) {
    return socket.WaitReadable(timeoutMs) ? socket.ReceiveBatch(batch, count) : 0;
}

}  // namespace pelu::udp
