// Reading a --html page's figures back as its script reads them, for the
// tests of the page and of what the machine tells it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace txq7sim {

// The JSON a page carries in #run-data.
inline nlohmann::json pageData(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"run-data\">";
    const size_t from = page.find(open);
    EXPECT_NE(from, std::string::npos);
    if (from == std::string::npos) {
        return nlohmann::json::object();
    }
    const size_t start = from + open.size();
    return nlohmann::json::parse(page.substr(start, page.find("</script>", start) - start));
}

// The section whose name starts with prefix; a test failure when none does.
inline const nlohmann::json& sectionNamed(const nlohmann::json& data, const std::string& prefix) {
    for (const nlohmann::json& section : data["sections"]) {
        if (section["name"].get<std::string>().starts_with(prefix)) {
            return section;
        }
    }
    ADD_FAILURE() << "no section " << prefix;
    static const nlohmann::json none = nlohmann::json::object();
    return none;
}

} // namespace txq7sim
