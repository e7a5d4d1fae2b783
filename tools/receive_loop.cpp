/*
 * Moves a stream from steps.read to steps.write until the end, an error or a failed write, and
 * reports how it ended; timeouts only slow the loop down.
 */
#include "receive_loop.h"

#include <ZORVAPIs.h>

#include <algorithm>
#include <cerrno>
#include <vector>

ReceiveOutcome ReceiveStream(const ReceiveSteps &steps, size_t bufferSize) {
    std::vector<char> buf(bufferSize);
    ReceiveOutcome outcome;
    uint32_t idlePause = kFirstIdlePauseMs;
    for (;;) {
        const int r = steps.read(buf.data(), static_cast<uint32_t>(buf.size()));
        if (r > 0) {
            if (!steps.write(buf.data(), static_cast<size_t>(r))) {
                outcome.writeError = errno;
                outcome.result = 0;
                return outcome;
            }
            outcome.bytes += static_cast<uint64_t>(r);
            idlePause = kFirstIdlePauseMs;
        } else if (r == ZORV_ER_TIMEOUT) {
            steps.pause(idlePause);
            // Successive empty reads pause 5, 10, 20, 40, 80 and then 100 ms, as 160 is capped.
            idlePause = std::min(idlePause * 2, kMaxIdlePauseMs);
        } else {
            outcome.result = r;
            return outcome;
        }
        steps.progress(outcome.bytes);
    }
}
