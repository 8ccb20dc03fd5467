/*
 * Turns UTF-16 text into UTF-8 and counted strings into standard ones. The overloads for strings
 * and counted strings pass a pointer and a character count to one loop, which joins surrogate
 * pairs and has each code point encoded. Bad surrogates are replaced, so the conversion does not
 * fail on them.
 */
#include "sim/kernel/WideText.h"

namespace sim {

namespace {

// Writes one to four bytes, six bits in each byte after the first. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

} // namespace

std::string toUtf8(const char16_t* pText, size_t characters) {
    std::string out;
    out.reserve(characters);
    for (size_t i = 0; i < characters; ++i) {
        uint32_t unit = pText[i];
        // The bound is tested before the next unit is read, so a high surrogate at the end counts
        // as lone.
        bool pair = unit >= 0xD800 && unit < 0xDC00 && i + 1 < characters && pText[i + 1] >= 0xDC00 &&
                    pText[i + 1] < 0xE000;
        if (pair) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (pText[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            unit = 0xFFFD; // a lone surrogate
        }
        appendUtf8(out, unit);
    }
    return out;
}

std::string toUtf8(const std::u16string& text) { return toUtf8(text.data(), text.size()); }

std::string toUtf8(PCUNICODE_STRING pString) {
    if (pString == nullptr || pString->Buffer == nullptr) {
        return {};
    }
    // Length counts bytes, so 10 bytes are 5 characters.
    return toUtf8(pString->Buffer, pString->Length / sizeof(WCHAR));
}

std::u16string toU16(PCUNICODE_STRING pString) {
    if (pString == nullptr || pString->Buffer == nullptr) {
        return {};
    }
    return std::u16string(pString->Buffer, pString->Length / sizeof(WCHAR));
}

} // namespace sim
