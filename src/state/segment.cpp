/*
 * Orders, advances and windows sequence numbers held as a (High, Low) pair. Low carries into High
 * after 0xF0000000, so distances are counted in that base, not as plain 64-bit differences.
 */
#include "state/segment.h"

#include <cstdint>

int SeqCompare(const SeqNo &a, const SeqNo &b) {
    if (a.High != b.High) return a.High > b.High ? 1 : -1;
    if (a.Low == b.Low) return 0;
    return a.Low > b.Low ? 1 : -1;
}

void SeqIncrement(SeqNo *s) {
    if (s->Low < ZORV_SEQ_LOW_MAX) {
        ++s->Low;
    } else {
        s->Low = 0;
        ++s->High;
    }
}

bool SeqInWindow(const SeqNo &s, const SeqNo &base, uint32_t window) {
    // Counting visits 0xF0000001 values of Low per value of High.
    constexpr uint64_t kLowSpan = uint64_t{ZORV_SEQ_LOW_MAX} + 1;
    // Counting never yields such a Low, so the FIN number is in no window.
    if (s.Low > ZORV_SEQ_LOW_MAX || base.Low > ZORV_SEQ_LOW_MAX) return false;
    uint64_t distance;
    if (s.High == base.High) {
        if (s.Low < base.Low) return false;
        distance = s.Low - base.Low;
    } else if (s.High == base.High + 1u) {
        // One carry lies between them: from Low 0xF0000000 to Low 0 of the next High is 0xF0000001
        // - 0xF0000000 + 0 = 1.
        distance = kLowSpan - base.Low + s.Low;
    } else {
        return false;
    }
    return distance < window;
}
