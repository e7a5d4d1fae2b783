/*
 * Formats each message into a fixed buffer and passes it to the current sink; text beyond 255
 * characters is cut, and without a sink nothing is formatted.
 */
#include "support/trace_capture.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "state/trace.h"

namespace {
std::atomic<TraceSink> gTraceSink{nullptr};
}

void TraceLog(int level, const char *format, ...) {
    TraceSink sink = gTraceSink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    sink(level, message);
}

void TraceSetSink(TraceSink sink) {
    gTraceSink.store(sink, std::memory_order_release);
}
