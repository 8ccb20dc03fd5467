/*
 * Prints a failed assertion's expression and place to stderr, then aborts the process.
 */
#include "platform/Kernel.h"

#include <cstdio>
#include <cstdlib>

extern "C" void txq7AssertionFailed(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "assertion failed: %s at %s:%d\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}
