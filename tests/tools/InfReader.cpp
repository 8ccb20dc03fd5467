/*
 * InfFile::parse reads the text in two passes. The first splits each line into raw fields, grouped
 * by section name in lower case, with the quotes still on. The second collects [Strings], replaces
 * %name% in the other sections and removes the quotes; it has to wait for the whole text because
 * [Strings] may come after the lines that use it. Faults in the text go to mErrors with their line
 * number and parsing goes on. The lookups ignore the case of section names and keys.
 */
#include "InfReader.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace txq7test {

namespace {

std::string lower(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Carriage returns count as blanks, since getline leaves them on lines that end in CR LF.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One field of a line as written, with its quotes still on, so that %name%
// inside quotes is replaced too and a "," or ";" inside them stays text.
struct RawLine {
    std::string key;
    std::vector<std::string> fields;
    bool hasKey = false;
    bool unclosedQuote = false;
};

RawLine split(const std::string& line) {
    RawLine raw;
    std::string field;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            // A doubled quote flips the state twice, so the text after it is still inside: in
            // "a""b;c" the semicolon stays text.
            quoted = !quoted;
            field += c;
        } else if (!quoted && c == ';') {
            // An unquoted semicolon starts a comment, and the rest of the line is dropped.
            break;
        } else if (!quoted && c == '=' && !raw.hasKey) {
            // Only the first equals sign splits off a key: A = B = C gives key A and the field B =
            // C.
            raw.key = trim(field);
            raw.hasKey = true;
            field.clear();
        } else if (!quoted && c == ',') {
            raw.fields.push_back(trim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    raw.unclosedQuote = quoted;
    raw.fields.push_back(trim(field));
    // A line with nothing after the key gets no fields at all. Empty fields between commas are
    // kept, so later values hold their position.
    if (raw.fields.size() == 1 && raw.fields[0].empty()) {
        raw.fields.clear();
    }
    return raw;
}

// Removes the quotes of a field and doubled quotes inside them.
std::string unquote(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '"') {
            // Quotes pair from the left: "say ""hi""" becomes say "hi".
            if (i + 1 < field.size() && field[i + 1] == '"') {
                text += '"';
                ++i;
            }
            continue;
        }
        text += field[i];
    }
    return text;
}

} // namespace

InfFile InfFile::parse(const std::string& text) {
    InfFile inf;
    std::map<std::string, std::vector<std::pair<RawLine, int>>> raw;
    std::istringstream lines(text);
    std::string line;
    std::string current;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines count too, so the numbers match those in an editor.
        ++number;
        const std::string content = trim(line);
        if (content.empty() || content[0] == ';') {
            continue;
        }
        if (content[0] == '[') {
            const size_t close = content.find(']');
            if (close == std::string::npos) {
                inf.mErrors.push_back("line " + std::to_string(number) + ": section name without ']'");
                continue;
            }
            const std::string name = trim(content.substr(1, close - 1));
            current = lower(name);
            // A repeated section is reported, but its lines still join those of the first one.
            if (raw.count(current) != 0) {
                inf.mErrors.push_back("line " + std::to_string(number) + ": section [" + name + "] again");
            }
            // Creates the entry even if no line follows, so hasSection finds an empty section.
            raw[current];
            inf.mOrder.push_back(name);
            continue;
        }
        if (current.empty()) {
            inf.mErrors.push_back("line " + std::to_string(number) + ": outside any section");
            continue;
        }
        RawLine parsed = split(content);
        if (parsed.unclosedQuote) {
            inf.mErrors.push_back("line " + std::to_string(number) + ": unclosed quote");
        }
        // A line with an unclosed quote is kept as well as reported.
        raw[current].push_back({parsed, number});
    }

    std::map<std::string, std::string> strings;
    for (const auto& [entry, at] : raw["strings"]) {
        // When a key occurs twice, the later string replaces the earlier one.
        strings[lower(entry.key)] = entry.fields.empty() ? "" : unquote(entry.fields[0]);
    }
    // %name% from [Strings]; %% is a percent sign, and a %number% is a
    // directory ID that Windows fills in at install time, so it stays.
    auto substitute = [&](const std::string& field, int at) {
        std::string result;
        for (size_t i = 0; i < field.size(); ++i) {
            // A percent sign without a partner finds no end and stays as text.
            const size_t end = field[i] == '%' ? field.find('%', i + 1) : std::string::npos;
            if (end == std::string::npos) {
                result += field[i];
                continue;
            }
            const std::string name = field.substr(i + 1, end - i - 1);
            const bool dirid = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
            if (name.empty()) {
                result += '%';
            } else if (dirid) {
                result += "%" + name + "%";
            } else if (strings.count(lower(name)) != 0) {
                result += strings[lower(name)];
            } else {
                // The unknown name is left out of the result and reported with the line that used
                // it.
                inf.mErrors.push_back("line " + std::to_string(at) + ": %" + name + "% is not in [Strings]");
            }
            // Jumps to the closing percent sign, and the loop's own step then moves past it.
            i = end;
        }
        return unquote(result);
    };
    for (auto& [name, entries] : raw) {
        std::vector<InfLine>& section = inf.mSections[name];
        for (const auto& [entry, at] : entries) {
            // [Strings] itself is not substituted: its keys stay as written and its values only
            // lose their quotes.
            InfLine parsed{name == "strings" ? entry.key : substitute(entry.key, at), {}, at};
            for (const std::string& field : entry.fields) {
                parsed.values.push_back(name == "strings" ? unquote(field) : substitute(field, at));
            }
            section.push_back(parsed);
        }
    }
    return inf;
}

bool InfFile::hasSection(const std::string& name) const { return mSections.count(lower(name)) != 0; }

const std::vector<InfLine>& InfFile::section(const std::string& name) const {
    // A missing section gives this shared empty list, so callers can loop without a check.
    // Otherwise the reference points into the InfFile and lasts no longer than it does.
    static const std::vector<InfLine> kNone;
    const auto found = mSections.find(lower(name));
    return found == mSections.end() ? kNone : found->second;
}

std::optional<std::vector<std::string>> InfFile::values(const std::string& sectionName,
                                                        const std::string& key) const {
    // The first line with the key wins; further ones can be read only through section.
    for (const InfLine& line : section(sectionName)) {
        if (lower(line.key) == lower(key)) {
            return line.values;
        }
    }
    // No value means that the key is missing, while an empty list means that it is there without
    // fields.
    return std::nullopt;
}

// Gives the first field only, and an empty text both for a missing key and for one without fields.
std::string InfFile::value(const std::string& sectionName, const std::string& key) const {
    const auto found = values(sectionName, key);
    return found && !found->empty() ? found->front() : "";
}

// Names in file order and as written, with a repeated section listed each time.
std::vector<std::string> InfFile::sectionNames() const { return mOrder; }

} // namespace txq7test
