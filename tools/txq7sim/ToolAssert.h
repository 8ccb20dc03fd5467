// Programmer errors in the simulator's own code: always checked, in every
// build, through the simulation's assertion handler (prints and aborts).
#pragma once

extern "C" void txq7AssertionFailed(const char* expression, const char* file, int line);

#define TXQ7SIM_ASSERT(e) ((e) ? (void)0 : txq7AssertionFailed(#e, __FILE__, __LINE__))
