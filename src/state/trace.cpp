/*
 * Drops each message unformatted, though callers still evaluate the arguments they pass.
 */
#include "state/trace.h"

void TraceLog(int, const char *, ...) {}
