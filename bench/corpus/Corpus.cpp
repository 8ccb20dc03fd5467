#include "bench/corpus/Corpus.h"

namespace txq7bench {

namespace {

// splitmix64: small, fast, and fully specified here, so a seed gives the
// same stream everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : mState(seed) {}
    uint64_t next() {
        uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough for test data in [0, bound).
    uint32_t below(uint32_t bound) { return uint32_t(next() % bound); }
    bool oneIn(uint32_t n) { return below(n) == 0; }
    uint8_t dataByte() { return uint8_t(below(0x80)); }

private:
    uint64_t mState;
};

constexpr uint8_t kTimingClock = 0xF8;
constexpr uint8_t kActiveSensing = 0xFE;

// One note message: the status when it changes (or now and then again,
// as a sender that does not use running status throughout), key and
// velocity, with a real-time byte at a random place in about one message
// of eight.
void appendNote(std::vector<uint8_t>& out, Random& random, uint8_t& running) {
    std::vector<uint8_t> message;
    if (running == 0 || random.oneIn(16)) {
        const uint8_t status = uint8_t((random.oneIn(4) ? 0x80 : 0x90) | random.below(16));
        if (status != running || random.oneIn(2)) {
            message.push_back(status);
        }
        running = status;
    }
    message.push_back(random.dataByte());
    // Half of the note-ons end a note (velocity 0, under the same status).
    message.push_back(random.oneIn(2) ? 0 : uint8_t(1 + random.below(0x7F)));
    if (random.oneIn(8)) {
        const size_t at = random.below(uint32_t(message.size() + 1));
        message.insert(message.begin() + ptrdiff_t(at), random.oneIn(2) ? kTimingClock : kActiveSensing);
    }
    out.insert(out.end(), message.begin(), message.end());
}

// A run of 1 to 16 control changes or pitch bends under one status.
void appendControllers(std::vector<uint8_t>& out, Random& random) {
    const uint8_t channel = uint8_t(random.below(16));
    const bool bend = random.oneIn(3);
    out.push_back(uint8_t((bend ? 0xE0 : 0xB0) | channel));
    const uint8_t controller = random.dataByte();
    for (uint32_t i = 0, n = 1 + random.below(16); i < n; ++i) {
        out.push_back(bend ? random.dataByte() : controller);
        out.push_back(random.dataByte());
    }
}

void appendSysEx(std::vector<uint8_t>& out, Random& random) {
    out.push_back(0xF0);
    for (uint32_t i = 0, n = 1 + random.below(kSysExDataBytesMax); i < n; ++i) {
        out.push_back(random.dataByte());
    }
    out.push_back(0xF7);
}

} // namespace

std::optional<CorpusKind> corpusKindFromName(std::string_view name) {
    for (CorpusKind kind : {CorpusKind::Notes, CorpusKind::Controllers, CorpusKind::SysEx}) {
        if (name == corpusKindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

const char* corpusKindName(CorpusKind kind) {
    switch (kind) {
    case CorpusKind::Notes: return "notes";
    case CorpusKind::Controllers: return "controllers";
    case CorpusKind::SysEx: return "sysex";
    }
    return "?";
}

std::vector<uint8_t> makeCorpus(CorpusKind kind, size_t bytes, uint64_t seed) {
    Random random(seed);
    std::vector<uint8_t> out;
    out.reserve(bytes + kSysExDataBytesMax + 2);
    std::vector<uint8_t> message;
    uint8_t running = 0;
    for (;;) {
        message.clear();
        switch (kind) {
        case CorpusKind::Notes: appendNote(message, random, running); break;
        case CorpusKind::Controllers: appendControllers(message, random); break;
        case CorpusKind::SysEx: appendSysEx(message, random); break;
        }
        if (out.size() + message.size() > bytes) {
            break;
        }
        out.insert(out.end(), message.begin(), message.end());
    }
    return out;
}

} // namespace txq7bench
