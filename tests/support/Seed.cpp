/*
 * Reads the seed from the environment on each call, falling back to a constant.
 */
#include "support/Seed.h"

#include <cstdlib>

namespace txq7test {

uint64_t testSeed() {
    const char* text = std::getenv("TXQ7_SEED");
    if (text != nullptr && *text != '\0') {
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; text without a number
        // gives 0.
        return std::strtoull(text, nullptr, 0);
    }
    return 0x7C0A0001u;
}

std::string seedTrace() {
    return "reproduce with TXQ7_SEED=" + std::to_string(testSeed());
}

} // namespace txq7test
