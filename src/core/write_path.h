// The write path: staging the application's bytes and cutting them into
// DATA segments of at most 1280 bytes.
#pragma once

#include <cstdint>

// Turns the staged bytes, if any, into one segment with the next SendSeq at
// the tail of sendList (ZORV_MSG_URGENT_DATA while gbUrgentMode is set).
// Returns false when the segment could not be allocated: the bytes then stay
// staged and SendSeq does not move, so nothing is lost and no gap appears.
// Caller holds ghDataMutex.
bool FlushWriteBuf(int32_t id);
