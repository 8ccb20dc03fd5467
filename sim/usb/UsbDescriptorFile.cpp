/*
 * Converts between descriptor text and the two byte vectors of a set. Loading reads the whole file
 * into memory and hands it to the parser, which consumes it line by line and reports the first
 * error with its line number; the loader then puts the path in front. Both lines must be present
 * exactly once, in either order, but their bytes are not checked against the USB layout. A failed
 * parse can leave the caller's set partly overwritten, since bytes go straight into it.
 */
#include "sim/usb/UsbDescriptorFile.h"

#include "sim/usb/InputText.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Counting '\r' as blank lets files with CRLF line ends parse, since lines are split at '\n' only.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Hex pairs, blanks allowed between (not inside) pairs.
bool parseHexBytes(std::string_view text, std::vector<uint8_t>& bytes, std::string& why) {
    bytes.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (isBlank(text[i])) {
            ++i;
            continue;
        }
        // A single character is left: "12 3" ends here, while "1 23" fails below because its first
        // pair is "1 ". Text with no pairs at all succeeds with no bytes.
        if (i + 1 >= text.size()) {
            why = "odd number of hex digits";
            return false;
        }
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            why = "not a hex byte: " + quotedInput(text.substr(i, 2));
            return false;
        }
        // For example "7c" gives 7 * 16 + 12 = 124.
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Returns false in every case, so a caller can report and leave in one statement.
bool fail(std::string* pError, size_t lineNumber, const std::string& why) {
    if (pError != nullptr) {
        *pError = "line " + std::to_string(lineNumber) + ": " + why;
    }
    return false;
}

} // namespace

bool parseUsbDescriptorText(std::string_view text, UsbDescriptorSet& set, std::string* pError) {
    bool haveDevice = false;
    bool haveConfig = false;
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // A last line without '\n' takes all the remaining text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return fail(pError, lineNumber, "expected 'device:' or 'config:'");
        }
        // Trimmed on its own, so "device : 12" is accepted too; the comparison is case-sensitive.
        const std::string_view key = trim(line.substr(0, colon));
        bool* pSeen = nullptr;
        std::vector<uint8_t>* pBytes = nullptr;
        if (key == "device") {
            pSeen = &haveDevice;
            pBytes = &set.device;
        } else if (key == "config") {
            pSeen = &haveConfig;
            pBytes = &set.config;
        } else {
            return fail(pError, lineNumber, "unknown key " + quotedInput(key));
        }
        // Tested before parsing, so a repeated line does not overwrite the bytes of the first.
        if (*pSeen) {
            return fail(pError, lineNumber, quotedInput(key) + " given twice");
        }
        std::string why;
        if (!parseHexBytes(line.substr(colon + 1), *pBytes, why)) {
            return fail(pError, lineNumber, why);
        }
        *pSeen = true;
    }
    // With both lines missing, 'device:' is the one named. The count is 0 only for text of no
    // length; a file of comments alone is reported as lacking 'device:'.
    if (!haveDevice || !haveConfig) {
        // A missing line has no line number: the file as a whole lacks it.
        if (pError != nullptr) {
            *pError = lineNumber == 0 ? "empty file: no 'device:' line"
                                      : haveDevice ? "no 'config:' line" : "no 'device:' line";
        }
        return false;
    }
    return true;
}

bool loadUsbDescriptorFile(const std::string& path, UsbDescriptorSet& set, std::string* pError) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (pError != nullptr) {
            *pError = "cannot open " + path;
        }
        return false;
    }
    std::stringstream content;
    // An empty file inserts nothing and sets the stream's fail bit, but str() still gives empty
    // text, which the parser reports.
    content << file.rdbuf();
    std::string why;
    if (!parseUsbDescriptorText(content.str(), set, &why)) {
        if (pError != nullptr) {
            *pError = path + ": " + why;
        }
        return false;
    }
    return true;
}

UsbDescriptorSet loadUsbDescriptorFileOrDie(const std::string& path) {
    UsbDescriptorSet set;
    std::string error;
    if (!loadUsbDescriptorFile(path, set, &error)) {
        std::fprintf(stderr, "descriptor file: %s\n", error.c_str());
        std::abort();
    }
    return set;
}

std::string formatUsbDescriptorText(const UsbDescriptorSet& set) {
    auto line = [](const char* key, const std::vector<uint8_t>& bytes) {
        std::string text = key;
        // Exactly a blank, two digits and the terminator.
        char pair[4];
        for (uint8_t byte : bytes) {
            std::snprintf(pair, sizeof pair, " %02x", byte);
            text += pair;
        }
        return text + "\n";
    };
    // Bytes 12 01 become "device: 12 01"; an empty vector gives just the key, which parses back to
    // an empty vector.
    return line("device:", set.device) + line("config:", set.config);
}

} // namespace sim
