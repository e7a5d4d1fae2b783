// What the channel library uses of the session library, in one place: the
// read and write calls with the library's own byte types, the fatal read
// errors, and the handshake poll interval.
#pragma once

#include <PELUAPIs.h>

#include <cstdint>

// The session mode with the fast values: 50 send-worker rounds a second,
// the short retransmission cycle and the high starting rate.
constexpr uint8_t ZORV_FAST_SESSION_MODE = 2;

// How long one receive-worker read waits for a packet.
constexpr unsigned int ZORV_READ_TIMEOUT_MS = 1000;
// Poll interval of the opening handshake when the session suggests none.
constexpr unsigned int ZORV_DEFAULT_POLL_MS = 100;

inline int SessionWrite(int32_t SID, const uint8_t *packet, int length, uint8_t ChID) {
    return PELU_Session_Write(SID, reinterpret_cast<const char *>(packet), length, ChID);
}

inline int SessionRead(int32_t SID, uint8_t *buffer, int size, uint8_t ChID) {
    return PELU_Session_Read(SID, reinterpret_cast<char *>(buffer), size, ZORV_READ_TIMEOUT_MS,
                             ChID);
}

// Takes a datagram the session already holds, without waiting: the result
// of a read with no time limit left, PELU_ER_READ_TIMEOUT when none is there.
inline int SessionReadNow(int32_t SID, uint8_t *buffer, int size, uint8_t ChID) {
    return PELU_Session_Read(SID, reinterpret_cast<char *>(buffer), size, 0, ChID);
}

// The read results that end a channel.
inline bool SessionIsFatalReadError(int result) {
    return result == PELU_ER_SESSION_CLOSE_BY_REMOTE ||
           result == PELU_ER_REMOTE_TIMEOUT_DISCONNECT || result == PELU_ER_CH_NOT_ON;
}

// Milliseconds between two polls of the opening handshake.
inline unsigned int SessionPollInterval(int32_t SID) {
    const unsigned int interval = RT(SID, ZORV_QUERY_GUARD);
    return interval == 0 ? ZORV_DEFAULT_POLL_MS : interval;
}
