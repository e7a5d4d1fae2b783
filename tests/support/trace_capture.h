// The test version of the library's trace hook (state/trace.h): it formats
// each message and hands it to the sink installed here.
#pragma once

using TraceSink = void (*)(int level, const char *message);

// Installs the sink that receives every formatted message (nullptr: discard).
void TraceSetSink(TraceSink sink);
