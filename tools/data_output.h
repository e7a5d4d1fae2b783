// Standard output belongs to the stream alone. The channel library prints a
// few messages of its own to standard output (debug mode, a malformed packet,
// a failed heartbeat), which would end up inside the received data; so the
// data gets a descriptor of its own and standard output is pointed at
// standard error before the library starts.
#pragma once

// Duplicates standard output for the data, then points descriptor 1 at
// standard error. Returns the data descriptor, or -1 (errno set) when there
// is none: standard output was closed (descriptor 1 then still goes to
// standard error), or standard error cannot take its place.
int SeparateDataFromStandardOutput();

#include <cstddef>

// Writes all n bytes of buf to descriptor fd, again after an interrupted
// write; false, errno set, on failure.
bool WriteFully(int fd, const char *buf, std::size_t n);
