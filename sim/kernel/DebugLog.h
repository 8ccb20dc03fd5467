// The kernel debug log: everything DbgPrint writes, read by tests line by
// line. Text splits only at line ends, so a DbgPrint without one joins the
// text of the next, as in a real debugger's output. With TXQ7_LOG set (to
// anything but 0) every complete line is echoed to stderr with the
// simulated time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Kernel;

class DebugLog {
public:
    explicit DebugLog(Kernel& kernel);

    // Appends text as DbgPrint produced it.
    void write(std::string_view text);

    // The complete lines so far, without their line ends.
    std::vector<std::string> lines() const;
    size_t lineCount() const;
    // Lines from index `first` on: take lineCount() as a mark, act, then read
    // what the action logged.
    std::vector<std::string> linesSince(size_t first) const;
    // How many complete lines equal `line`; a trailing "\n" in the argument
    // is ignored, so the system's texts can be passed as they are written.
    size_t count(std::string_view line) const;
    bool contains(std::string_view line) const { return count(line) != 0; }
    // The text after the last line end, which no line holds yet.
    std::string partial() const;
    void clear();

    // The log holds nothing of the code under test; the rest of a line still
    // open at the end is echoed when echoing is on.
    void checkLeaks();

private:
    Kernel& mKernel;
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
    std::string mPartial;
    bool mEcho;
};

} // namespace sim
