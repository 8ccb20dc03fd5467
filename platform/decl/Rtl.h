// Runtime library: counted Unicode strings and debug output.
//
// A UNICODE_STRING's Length and MaximumLength count bytes, not characters,
// and Buffer need not be terminated.
#pragma once

#include "platform/decl/Types.h"

typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

static_assert(sizeof(UNICODE_STRING) == 16, "x64 layout");
static_assert(offsetof(UNICODE_STRING, Buffer) == 8, "x64 layout");

extern "C" {

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive);

// Kernel debug output. Formats: %d %i %u %x %X with widths, zero padding and
// the l/ll/I64 size prefixes, %c %s %p, %ws (a WCHAR string) and %wZ (a
// PUNICODE_STRING). No format attribute: %ws and %wZ are not printf's.
ULONG DbgPrint(PCSTR Format, ...);

} // extern "C"
