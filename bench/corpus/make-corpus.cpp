// Writes one benchmark corpus as a raw MIDI byte stream, for example for
//   txq7sim play --raw FILE --fast
// Usage: make-corpus notes|controllers|sysex FILE [--mib N] [--seed S]
#include "bench/corpus/Corpus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Gives back the exit status 2 so that main can return the call directly; status 1 is kept for
// file errors.
int usage() {
    std::fprintf(stderr, "usage: make-corpus notes|controllers|sysex FILE [--mib N] [--seed S]\n"
                         "  N: size in MiB (default 16), S: seed (default 1)\n");
    return 2;
}

// Accepts decimal text only when strtoull consumes it to the end: "16" passes, "16x" and "" fail.
// The value is overwritten even on failure, so callers must not use it then.
bool parseNumber(const char* text, unsigned long long& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const auto kind = txq7bench::corpusKindFromName(argv[1]);
    if (!kind) {
        std::fprintf(stderr, "make-corpus: unknown kind '%s'\n", argv[1]);
        return usage();
    }
    const char* path = argv[2];
    unsigned long long mib = txq7bench::kCorpusBytesDefault >> 20;
    unsigned long long seed = txq7bench::kCorpusSeedDefault;
    // Options come in name and value pairs. A trailing name fails the i + 1 test before its value
    // is read, and a repeated option keeps the last value.
    for (int i = 3; i < argc; i += 2) {
        unsigned long long* pValue = std::strcmp(argv[i], "--mib") == 0    ? &mib
                                     : std::strcmp(argv[i], "--seed") == 0 ? &seed
                                                                           : nullptr;
        if (pValue == nullptr || i + 1 >= argc || !parseNumber(argv[i + 1], *pValue)) {
            std::fprintf(stderr, "make-corpus: bad option '%s'\n", argv[i]);
            return usage();
        }
    }
    // The upper bound keeps the shift below at 2^30 bytes or less, which fits a 32-bit size_t.
    if (mib == 0 || mib > 1024) {
        std::fprintf(stderr, "make-corpus: --mib must be 1 to 1024\n");
        return 2;
    }
    const std::vector<uint8_t> bytes = txq7bench::makeCorpus(*kind, size_t(mib) << 20, seed);
    // Binary mode matters: text mode on Windows would expand each 0x0A data byte to two bytes.
    std::FILE* pFile = std::fopen(path, "wb");
    if (pFile == nullptr) {
        std::fprintf(stderr, "make-corpus: cannot write %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    // fclose comes first so the file is closed even after a short write; it also reports errors
    // from flushing buffered bytes.
    if (std::fclose(pFile) != 0 || !written) {
        std::fprintf(stderr, "make-corpus: writing %s failed\n", path);
        return 1;
    }
    std::printf("%s: %zu bytes of %s, whole messages (seed %llu)\n", path, bytes.size(), argv[1], seed);
    return 0;
}
