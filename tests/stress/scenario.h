// One random scenario over a fresh loopback pair: open channels on both
// ends, stream data both ways, inject at most one fault, destroy everything.
#pragma once

#include <cstdint>

// Runs one scenario; every decision comes from seed. The library is
// initialised and stays so throughout.
void RunScenario(uint64_t seed);
// Prints what the scenarios did (counts of scenarios, faults, bytes).
void PrintScenarioCounts();
