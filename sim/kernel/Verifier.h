// The verifier: records every misuse of the platform by the code under test,
// like the platform's own driver verifier. It never stops a run (except for
// the one fatal check, running out of IRP stack locations): the owner of the
// run (the test fixture, or txq7sim) reads the records at the end and fails
// on any.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct VerifierRecord {
    std::string check;   // short name of the check, e.g. "pool.double-free"
    std::string message; // what was misused and where it was allocated, armed or taken
};

class Verifier {
public:
    // Records one misuse. Thread-safe; callable at any simulated IRQL.
    void record(std::string check, std::string message);

    // Records the misuse and ends the process: used only where going on would
    // corrupt the simulation itself (an IRP that ran out of stack locations).
    [[noreturn]] void fatal(std::string check, std::string message);

    std::vector<VerifierRecord> records() const;
    size_t count() const;
    bool clean() const { return count() == 0; }

    // True when at least one record of this check exists; tests that plant a
    // misuse use it, then clear() so the fixture does not fail them.
    bool has(const std::string& check) const;
    void clear();

    // Removes the first record of this check; false when there is none. A
    // test that plants a misuse consumes the record it expects.
    bool consume(const std::string& check);

    // Declares something the test leaves behind on purpose (a pool block, an
    // IRP, a timer it keeps set): the end-of-run leak checks skip it.
    void allowLeak(const void* p);
    bool isLeakAllowed(const void* p) const;

    // One line per record, for failure messages and txq7sim's verdict.
    std::string report() const;

private:
    mutable std::mutex mMutex;
    std::vector<VerifierRecord> mRecords;
    std::vector<const void*> mAllowedLeaks;
};

} // namespace sim
