/*
 * Collects misuse records in order of arrival, together with a separate list of addresses whose
 * leaks are excused. One mutex guards both lists, and queries return copies or plain values, so a
 * caller never holds a reference into them. The fatal path leaves the lists alone: it prints to
 * stderr and aborts.
 */
#include "sim/kernel/Verifier.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void Verifier::record(std::string check, std::string message) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back({std::move(check), std::move(message)});
}

void Verifier::fatal(std::string check, std::string message) {
    std::fprintf(stderr, "verifier: fatal: %s: %s\n", check.c_str(), message.c_str());
    // Flushed by hand, since abort need not write out buffered output.
    std::fflush(stderr);
    std::abort();
}

std::vector<VerifierRecord> Verifier::records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
}

size_t Verifier::count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
}

bool Verifier::has(const std::string& check) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const VerifierRecord& r : mRecords) {
        if (r.check == check) {
            return true;
        }
    }
    return false;
}

void Verifier::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
}

// Removes one record per call: with two records of the same check, the second stays until it is
// consumed too.
bool Verifier::consume(const std::string& check) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mRecords.begin(); it != mRecords.end(); ++it) {
        if (it->check == check) {
            mRecords.erase(it);
            return true;
        }
    }
    return false;
}

// Only the address is kept and compared, never followed, so it may dangle. clear() leaves this
// list as it is.
void Verifier::allowLeak(const void* p) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAllowedLeaks.push_back(p);
}

bool Verifier::isLeakAllowed(const void* p) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const void* allowed : mAllowedLeaks) {
        if (allowed == p) {
            return true;
        }
    }
    return false;
}

std::string Verifier::report() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string text;
    for (const VerifierRecord& r : mRecords) {
        text += "verifier: " + r.check + ": " + r.message + "\n";
    }
    return text;
}

} // namespace sim
