// A small reader of setup information (INF) files, for checking the INF that
// tools/make-inf writes without a Windows tool: sections in order, each line
// as a key (possibly empty) and its comma-separated values, comments and
// quotes handled as Windows reads them, and %name% replaced from [Strings].
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace txq7test {

struct InfLine {
    std::string key;                 // empty for a line without "="
    std::vector<std::string> values; // trimmed, quotes removed, %name% replaced
    int number;                      // line number in the file, from 1
};

class InfFile {
public:
    // Reads INF text. Problems (a line outside any section, an unclosed
    // quote or section name, a %name% that [Strings] lacks, a section
    // given twice) go to errors().
    static InfFile parse(const std::string& text);

    const std::vector<std::string>& errors() const { return mErrors; }
    // Section and key names compare without regard to case, as on Windows.
    bool hasSection(const std::string& name) const;
    // The lines of a section; empty when there is none.
    const std::vector<InfLine>& section(const std::string& name) const;
    // The values of the first line with this key in the section, if any.
    std::optional<std::vector<std::string>> values(const std::string& section, const std::string& key) const;
    // Its first value alone, or "" when the key or the value is missing.
    std::string value(const std::string& section, const std::string& key) const;
    std::vector<std::string> sectionNames() const;

private:
    std::map<std::string, std::vector<InfLine>> mSections; // by lower-case name
    std::vector<std::string> mOrder;                       // names as written
    std::vector<std::string> mErrors;
};

} // namespace txq7test
