// The trace hook. Callers pass a level (0 errors .. 3 one line per packet)
// and a printf format. The library's own version discards everything
// (state/trace.cpp); the tests link one that hands each formatted message to
// a sink they install (tests/support/trace_capture.h).
#pragma once

#if defined(__GNUC__)
#define ZORV_PRINTF_CHECK(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZORV_PRINTF_CHECK(fmt, args)
#endif

void TraceLog(int level, const char *format, ...) ZORV_PRINTF_CHECK(2, 3);
