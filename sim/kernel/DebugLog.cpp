/*
 * Gathers debug text into lines and answers queries about them. write() keeps an unfinished line
 * in mPartial and moves it to mLines when its line end arrives. The readers return copies or
 * counts taken under the same mutex, so their results stay valid while other threads write. Lines
 * to be echoed are collected under the lock and printed after its release.
 */
#include "sim/kernel/DebugLog.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Unset, empty and "0" all mean no echo; the constructor asks once, so later changes have no
// effect.
bool echoWanted() {
    const char* pValue = std::getenv("TXQ7_LOG");
    return pValue != nullptr && *pValue != 0 && std::strcmp(pValue, "0") != 0;
}

} // namespace

DebugLog::DebugLog(Kernel& kernel) : mKernel(kernel), mEcho(echoWanted()) {}

void DebugLog::write(std::string_view text) {
    std::vector<std::string> complete;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
            // With "x" held over, writing "ab\ncd" logs the line "xab" and leaves "cd" open.
            mPartial.append(text.substr(0, end));
            mLines.push_back(std::move(mPartial));
            // A moved-from string has unspecified contents, so it is cleared before it is used
            // again.
            mPartial.clear();
            if (mEcho) {
                complete.push_back(mLines.back());
            }
            text.remove_prefix(end + 1);
        }
        mPartial.append(text);
    }
    if (!complete.empty()) {
        // The clock counts units of 100 ns, 10,000 to the millisecond: 25,000 units print as 2.5
        // ms.
        double ms = static_cast<double>(mKernel.scheduler().now100ns()) / 10'000.0;
        for (const std::string& line : complete) {
            std::fprintf(stderr, "[%12.4f ms] %s\n", ms, line.c_str());
        }
    }
}

std::vector<std::string> DebugLog::lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

size_t DebugLog::lineCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines.size();
}

std::vector<std::string> DebugLog::linesSince(size_t first) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // A mark with no new lines after it, or one taken before clear(), can lie at or past the end.
    if (first >= mLines.size()) {
        return {};
    }
    return std::vector<std::string>(mLines.begin() + static_cast<std::ptrdiff_t>(first), mLines.end());
}

size_t DebugLog::count(std::string_view line) const {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    size_t matches = 0;
    for (const std::string& logged : mLines) {
        matches += logged == line ? 1 : 0;
    }
    return matches;
}

std::string DebugLog::partial() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPartial;
}

void DebugLog::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
    mPartial.clear();
}

void DebugLog::checkLeaks() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEcho && !mPartial.empty()) {
        std::fprintf(stderr, "[end of run, no line end] %s\n", mPartial.c_str());
    }
}

} // namespace sim
