// Counted Unicode strings, as the platform's runtime library handles them:
// lengths in bytes, no terminator required, a terminator written only where
// the buffer has room for it.
#include "platform/Kernel.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"

#include <cstring>

namespace {

// The largest even value a USHORT holds, so a byte count capped here still covers whole
// characters.
constexpr USHORT kCountedBytesMax = 0xFFFE;

// Counts characters up to the terminator, so pText must not be null and must be terminated.
// Callers multiply by sizeof(WCHAR) to get bytes.
size_t wideLength(PCWSTR pText) {
    size_t characters = 0;
    while (pText[characters] != 0) {
        ++characters;
    }
    return characters;
}

// Writes a terminator after Length when MaximumLength leaves room for one.
void terminateIfRoom(PUNICODE_STRING pString) {
    if (pString->Length + sizeof(WCHAR) <= pString->MaximumLength) {
        pString->Buffer[pString->Length / sizeof(WCHAR)] = 0;
    }
}

// Shared by both append functions. The size is checked before anything is written, so a failed
// append leaves the destination unchanged. The terminator is not counted: with Length 6 and
// MaximumLength 10, appending 4 bytes succeeds and leaves no terminator, while 6 bytes fail.
NTSTATUS appendBytes(PUNICODE_STRING pDestination, const WCHAR* pSource, size_t bytes) {
    if (pDestination->Length + bytes > pDestination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // An empty source may have a null buffer, which must not reach memmove.
    if (bytes != 0) {
        // memmove, because a string may be appended to itself.
        std::memmove(reinterpret_cast<UCHAR*>(pDestination->Buffer) + pDestination->Length, pSource, bytes);
        pDestination->Length = static_cast<USHORT>(pDestination->Length + bytes);
    }
    terminateIfRoom(pDestination);
    return STATUS_SUCCESS;
}

// Folds ASCII letters only; other characters compare by their exact value even when case is
// ignored.
WCHAR upcase(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

} // namespace

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = wideLength(SourceString) * sizeof(WCHAR);
    // 40000 characters make 80000 bytes, which would wrap to 14464 in a USHORT. The clamp gives
    // Length 65532 and MaximumLength 65534 instead.
    if (bytes > kCountedBytesMax - sizeof(WCHAR)) {
        bytes = kCountedBytesMax - sizeof(WCHAR);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    // Nothing is copied: the string refers to the caller's text, which must outlive it.
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    return appendBytes(Destination, Source, wideLength(Source) * sizeof(WCHAR));
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return appendBytes(Destination, Source->Buffer, Source->Length);
}

extern "C" NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Base 2 needs the most digits, 32 for a full ULONG.
    WCHAR digits[33];
    size_t count = 0;
    do {
        ULONG digit = Value % Base;
        // Digits come out lowest first: 0xAB in base 16 gives 'B', then 'A', and the copy below
        // reverses them. The loop runs once even for 0, which yields "0".
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        Value /= Base;
    } while (Value != 0);
    // The digits and a terminator must fit.
    if ((count + 1) * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < count; ++i) {
        String->Buffer[i] = digits[count - 1 - i];
    }
    String->Buffer[count] = 0;
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // A source that is too long is cut without an error: 10 bytes into a MaximumLength of 6 copies
    // three characters and leaves no terminator.
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                            : DestinationString->MaximumLength;
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    terminateIfRoom(DestinationString);
}

extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        sim::Kernel::current().pool().free(UnicodeString->Buffer, 0, sim::BlockKind::UnicodeString,
                                           __builtin_return_address(0));
    }
    // Clearing the fields makes a second call on the same string skip the pool.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

extern "C" LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive) {
    size_t length1 = String1->Length / sizeof(WCHAR);
    size_t length2 = String2->Length / sizeof(WCHAR);
    size_t common = length1 < length2 ? length1 : length2;
    for (size_t i = 0; i < common; ++i) {
        WCHAR c1 = CaseInSensitive ? upcase(String1->Buffer[i]) : String1->Buffer[i];
        WCHAR c2 = CaseInSensitive ? upcase(String2->Buffer[i]) : String2->Buffer[i];
        if (c1 != c2) {
            // The first differing character decides, by its numeric value after any folding.
            return static_cast<LONG>(c1) - static_cast<LONG>(c2);
        }
    }
    // With equal common parts the shorter string sorts first: "ab" against "abc" gives -1.
    return static_cast<LONG>(length1) - static_cast<LONG>(length2);
}

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive) {
    // Folding never changes a length, so unequal lengths settle the answer without reading the
    // characters.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}
