#include "ToolProcess.h"

#include <sys/wait.h>

#include <cstdlib>

#include "formats/FileBytes.h"

namespace txq7sim {

std::string shellQuoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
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

Outcome runTool(const std::vector<std::string>& arguments, const std::filesystem::path& dir) {
    std::string command = shellQuoted(TXQ7SIM_PATH);
    for (const std::string& argument : arguments) {
        command += " " + shellQuoted(argument);
    }
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    int raw = std::system((command + " </dev/null >" + shellQuoted(out) + " 2>" + shellQuoted(err)).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(out), readText(err)};
}

} // namespace txq7sim
