/*
 * Escapes and bounds outside text; the cut comes before the escaping, so the limit counts input
 * characters: 60 NUL bytes give 240 characters plus the dots.
 */
#include "sim/usb/InputText.h"

#include <cstdio>

namespace sim {

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, 0xE9 would be negative and print as \xFFFFFFE9 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string shortenedInput(std::string_view text, size_t charsMax) {
    if (text.size() <= charsMax) {
        return printableText(text);
    }
    return printableText(text.substr(0, charsMax)) + "...";
}

std::string quotedInput(std::string_view text) { return "'" + shortenedInput(text) + "'"; }

} // namespace sim
