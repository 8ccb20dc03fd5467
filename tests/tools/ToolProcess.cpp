/*
 * Runs programs for the tests in two ways: through the shell, returning when the program has
 * ended, or by fork and execv, which lets the test act while the tool runs. Both send the streams
 * to the files stdout and stderr in the caller's directory and read them back, so runs that
 * overlap need separate directories, and waitTool must get the directory that startTool got.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "formats/CaptureFile.h"
#include "formats/FileBytes.h"

namespace txq7sim {

std::string shellQuoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

std::string readText(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    readFileBytes(path, bytes, error);
    return std::string(bytes.begin(), bytes.end());
}

std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> buffer;
    // When popen fails the loop is skipped and the result stays empty.
    while (pipe && std::fgets(buffer.data(), int(buffer.size()), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& dir) {
    std::string command = shellQuoted(program);
    for (const std::string& argument : arguments) {
        command += " " + shellQuoted(argument);
    }
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    int raw = std::system((command + " </dev/null >" + shellQuoted(out) + " 2>" + shellQuoted(err)).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(out), readText(err)};
}

Outcome runTool(const std::vector<std::string>& arguments, const std::filesystem::path& dir) {
    return runProgram(TXQ7SIM_PATH, arguments, dir);
}

int startTool(const std::vector<std::string>& arguments, const std::filesystem::path& dir) {
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    std::vector<std::string> words = {TXQ7SIM_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into words, which must not change after this. Building the list before the
    // fork spares the child any allocation.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int outFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || outFile < 0 || errFile < 0 || dup2(in, 0) < 0 || dup2(outFile, 1) < 0 || dup2(errFile, 2) < 0) {
            // _exit leaves the exit handlers and stdio buffers inherited from the test process
            // alone. The parent sees a failed setup as status 127, not -1.
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

Outcome waitTool(int pid, const std::filesystem::path& dir) {
    int raw = 0;
    // A pid of -1 must not reach waitpid, where it means any child.
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) {
        return {-1, "", ""};
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText((dir / "stdout").string()),
            readText((dir / "stderr").string())};
}

std::pair<uint64_t, uint64_t> reportedMessages(const std::string& report, uint32_t port) {
    std::istringstream lines(report);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.find("messages sent") != std::string::npos) {
            inTable = true;
            continue;
        }
        std::istringstream fields(line);
        uint32_t number = 0;
        uint64_t sent = 0;
        uint64_t received = 0;
        // Rows count only below the heading. A line that does not begin with three numbers fails
        // the extraction and is passed over; for port 2 the row "2 20 19" gives {20, 19}.
        if (inTable && fields >> number >> sent >> received && number == port) {
            return {sent, received};
        }
    }
    // ADD_FAILURE does not end the test, so the caller still gets a pair.
    ADD_FAILURE() << "no row for port " << port << " in\n" << report;
    return {0, 0};
}

std::vector<uint8_t> oneNoteCapture(uint16_t bus, uint8_t address) {
    CapturedTransfer in;
    in.completeNs = 1000;
    in.endpoint = 0x81;
    in.requestedBytes = 64;
    // One USB-MIDI packet: 0x09 is cable 0 with the note-on code, then the three MIDI bytes.
    in.bytes = {0x09, 0x90, 0x3C, 0x64};
    CaptureOptions options;
    options.bus = bus;
    options.deviceAddress = address;
    return buildCapture(std::vector<CapturedTransfer>{in}, options);
}

} // namespace txq7sim
