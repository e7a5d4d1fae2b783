// The trace hook. Callers pass a level (0 errors .. 3 one line per packet)
// and a printf format. By default it discards everything; a test or a
// debugging build may install a sink to see the messages.
#pragma once

#if defined(__GNUC__)
#define ZORV_PRINTF_CHECK(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZORV_PRINTF_CHECK(fmt, args)
#endif

using TraceSink = void (*)(int level, const char *message);

void TraceLog(int level, const char *format, ...) ZORV_PRINTF_CHECK(2, 3);

// Installs the sink that receives every formatted message (nullptr: discard).
void TraceSetSink(TraceSink sink);
