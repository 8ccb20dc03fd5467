// Conversions between the platform's 16-bit strings and UTF-8, for the
// debug log and for tests that compare counted strings with literals.
#pragma once

#include "platform/Kernel.h"

#include <string>

namespace sim {

std::string toUtf8(const char16_t* pText, size_t characters);
std::string toUtf8(const std::u16string& text);
// The string's Length bytes (not up to a terminator), as UTF-8; "" for null.
std::string toUtf8(PCUNICODE_STRING pString);
// The characters of a counted string; Length must be even.
std::u16string toU16(PCUNICODE_STRING pString);

} // namespace sim
