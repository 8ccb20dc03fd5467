// DbgPrint: the platform's printf-style debug output, into the run's log.
//
// Sizes follow the platform, not Linux: a bare or `l` integer is 32 bits,
// `ll`, `I64`, `I` and `z` are 64 (pointer-sized on x64). %p prints 16
// upper-case hex digits, %ws / %S a WCHAR string, %wZ a PUNICODE_STRING.
// One call's output is cut at kDbgPrintBytesMax, as the platform cuts it.
#include "platform/Kernel.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/WideText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kDbgPrintBytesMax = 512;

// Default also stands for `l` and `I32`, because both are 32 bits here, like a plain int.
enum class Size { Default, Char, Short, Long64, Wide };

struct Spec {
    std::string flags;  // "-+ #0" characters
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    Size size = Size::Default;
    char conversion = 0;
};

// Parses the part after '%'; returns the position after the conversion.
const char* parseSpec(const char* p, va_list& args, Spec& spec) {
    // strchr also finds the terminating zero of its set, so without the test for 0 this loop would
    // run past the end of the format.
    while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) {
        spec.flags += *p++;
    }
    // A '*' takes its int from args here, before the value itself is read, which is the order in
    // which the caller passed them.
    if (*p == '*') {
        spec.width = va_arg(args, int);
        ++p;
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            // The first digit replaces the -1 that means "none": "16" gives 1, then 1 * 10 + 6 =
            // 16.
            spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (*p - '0');
        }
    }
    if (*p == '.') {
        ++p;
        // A '.' with no digits after it means precision 0, as in C, not "none".
        spec.precision = 0;
        if (*p == '*') {
            spec.precision = va_arg(args, int);
            ++p;
        }
        for (; *p >= '0' && *p <= '9'; ++p) {
            spec.precision = spec.precision * 10 + (*p - '0');
        }
    }
    // Longer prefixes are tested before the shorter ones they begin with. If the single `I` came
    // first, "I64d" would leave '6' as the conversion.
    if (std::strncmp(p, "I64", 3) == 0) {
        spec.size = Size::Long64;
        p += 3;
    } else if (std::strncmp(p, "I32", 3) == 0) {
        p += 3;
    } else if (std::strncmp(p, "ll", 2) == 0) {
        spec.size = Size::Long64;
        p += 2;
    } else if (std::strncmp(p, "hh", 2) == 0) {
        spec.size = Size::Char;
        p += 2;
    } else if (*p == 'I' || *p == 'z') {
        spec.size = Size::Long64;
        ++p;
    } else if (*p == 'h') {
        spec.size = Size::Short;
        ++p;
    } else if (*p == 'l') {
        ++p; // 32 bits on the platform
    } else if (*p == 'w') {
        spec.size = Size::Wide;
        ++p;
    }
    // When the format ends inside a specification, the conversion is 0 and p stays on the
    // terminator, so that the loop in format() stops there.
    spec.conversion = *p;
    return *p == 0 ? p : p + 1;
}

// The conversion is passed as int: va_start after a parameter that undergoes
// default argument promotion (a char) is undefined behaviour.
std::string withSpec(const Spec& spec, const char* length, int conversion, ...) {
    // Builds a format for the host's vsnprintf from the parsed parts, with the host's own length
    // prefix. "%-8lx" has flags "-" and width 8, and with the prefix "ll" from formatInteger it
    // becomes "%-8llx".
    std::string format = "%" + spec.flags;
    if (spec.width >= 0) {
        format += std::to_string(spec.width);
    }
    if (spec.precision >= 0) {
        format += "." + std::to_string(spec.precision);
    }
    format += length;
    format += char(conversion);
    va_list args;
    va_start(args, conversion);
    va_list again;
    // The measuring call below uses up args, so the writing call needs its own copy, made before
    // it.
    va_copy(again, args);
    int bytes = std::vsnprintf(nullptr, 0, format.c_str(), args);
    va_end(args);
    // A formatting error gives a negative count and ends as empty text.
    std::string text(bytes < 0 ? 0 : size_t(bytes), '\0');
    if (bytes > 0) {
        // The size passed includes the terminator, which lands on the string's own closing zero.
        std::vsnprintf(text.data(), text.size() + 1, format.c_str(), again);
    }
    va_end(again);
    return text;
}

// Brings every size to 64 bits so that one "ll" format serves them all. The va_list comes by
// reference because the caller goes on reading after the argument taken here.
std::string formatInteger(const Spec& spec, va_list& args) {
    bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
    long long value = 0;
    if (spec.size == Size::Long64) {
        value = va_arg(args, long long);
    } else {
        // A char or short is promoted to int when passed through "...", so it is fetched as int
        // and narrowed afterwards.
        int raw = va_arg(args, int);
        if (spec.size == Size::Short) {
            value = isSigned ? static_cast<long long>(static_cast<short>(raw)) : static_cast<unsigned short>(raw);
        } else if (spec.size == Size::Char) {
            value = isSigned ? static_cast<long long>(static_cast<signed char>(raw)) : static_cast<unsigned char>(raw);
        } else {
            // The unsigned step keeps the upper half zero: -1 with %x prints "ffffffff", while
            // plain sign extension would print sixteen digits.
            value = isSigned ? static_cast<long long>(raw) : static_cast<long long>(static_cast<unsigned>(raw));
        }
    }
    return withSpec(spec, "ll", spec.conversion, value);
}

// Turns each kind of string into UTF-8 first and then applies flags, width and precision with the
// host's %s, so these count UTF-8 bytes.
std::string formatString(const Spec& spec, va_list& args) {
    std::string text;
    bool wide = spec.size == Size::Wide || spec.conversion == 'S';
    if (spec.conversion == 'Z') {
        if (wide) {
            auto* pString = va_arg(args, PCUNICODE_STRING);
            text = pString == nullptr ? "(null)" : sim::toUtf8(pString);
        } else {
            // An ANSI_STRING: two USHORT lengths, then the buffer.
            struct Counted {
                USHORT Length;
                USHORT MaximumLength;
                PCHAR Buffer;
            };
            auto* pString = va_arg(args, const Counted*);
            // Length is a count of bytes, and the buffer need not end in a zero, so the text is
            // taken by length.
            text = pString == nullptr || pString->Buffer == nullptr ? "(null)"
                                                                     : std::string(pString->Buffer, pString->Length);
        }
    } else if (wide) {
        auto* pText = va_arg(args, PCWSTR);
        size_t characters = 0;
        while (pText != nullptr && pText[characters] != 0) {
            ++characters;
        }
        text = pText == nullptr ? "(null)" : sim::toUtf8(pText, characters);
    } else {
        const char* pText = va_arg(args, const char*);
        text = pText == nullptr ? "(null)" : pText;
    }
    return withSpec(spec, "", 's', text.c_str());
}

// Copies plain text and hands each specification to parseSpec, then to the formatter for its
// conversion. Arguments are read strictly from left to right, so each case must take exactly the
// argument its conversion stands for.
std::string format(const char* pFormat, va_list& args) {
    std::string out;
    for (const char* p = pFormat; *p != 0;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        Spec spec;
        const char* pStart = p;
        p = parseSpec(p + 1, args, spec);
        switch (spec.conversion) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
            out += formatInteger(spec, args);
            break;
        case 'c':
        case 'C': {
            int c = va_arg(args, int);
            out += spec.size == Size::Wide || spec.conversion == 'C' ? sim::toUtf8(std::u16string(1, char16_t(c)))
                                                                     : std::string(1, static_cast<char>(c));
            break;
        }
        case 's': case 'S': case 'Z':
            out += formatString(spec, args);
            break;
        case 'p': {
            // Sixteen digits and the terminator need 17 bytes.
            char text[24];
            std::snprintf(text, sizeof text, "%016llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
            out += text;
            break;
        }
        default:
            // Copies from the '%' up to where parsing stopped. No value is read from args for it,
            // only what a '*' has already taken.
            out.append(pStart, p); // not a conversion the platform knows: kept as written
            break;
        }
    }
    return out;
}

} // namespace

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = format(Format, args);
    va_end(args);
    // The limit applies to the finished UTF-8 text, not to the format or to single arguments.
    if (text.size() > kDbgPrintBytesMax) {
        text.resize(kDbgPrintBytesMax);
    }
    sim::Kernel* pKernel = sim::Kernel::currentOrNull();
    // With no kernel running there is no log to write to, so the text goes to stderr.
    if (pKernel == nullptr) {
        std::fputs(text.c_str(), stderr);
    } else {
        pKernel->log().write(text);
    }
    return STATUS_SUCCESS;
}
