// Text from outside (a device file, a packets file, a command line) quoted in
// a message: bounded, so a 5 MB bad line gives a short error line, and with
// control and non-ASCII bytes escaped, so nothing raw reaches the terminal
// and a NUL cannot cut the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// How many characters of outside input a message quotes at most.
inline constexpr size_t kQuotedInputCharsMax = 60;

// The text with bytes below 0x20, 0x7F and above as \xNN.
std::string printableText(std::string_view text);

// 'text' as a message quotes it: at most kQuotedInputCharsMax characters of
// it, printable, with "..." before the closing quote when it was cut.
std::string quotedInput(std::string_view text);

// The same without the quotes, for a name taken from the input (a device's
// "Bus ... ID" line runs to about 100 characters).
std::string shortenedInput(std::string_view text, size_t charsMax = kQuotedInputCharsMax);

} // namespace sim
