// Counted Unicode strings and debug output as the driver uses them: string
// lengths count bytes, appends refuse what does not fit and leave the string
// as it was, numbers convert in every base the platform accepts, DbgPrint
// formats with the platform's sizes (a bare or `l` integer is 32 bits), and
// the debug log splits only at line ends. Tables of {input, expected}.
#include "support/KernelFixture.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/WideText.h"

#include <functional>

using namespace txq7test;

namespace {

// A counted string over a buffer of 16 characters, whose maximum may be set lower than the real
// size. The '#' filling shows whether a call wrote past that maximum. maximumBytes must not exceed
// 32, and the struct must not be copied, since string.Buffer would still point into the first
// object.
struct Counted {
    WCHAR buffer[16];
    UNICODE_STRING string;
    explicit Counted(USHORT maximumBytes) {
        for (WCHAR& c : buffer) {
            c = u'#';
        }
        string.Buffer = buffer;
        string.Length = 0;
        string.MaximumLength = maximumBytes;
    }
};

using DebugOutput = KernelTest;

} // namespace

TEST(UnicodeStrings, InitCountsBytesAndLeavesRoomForTheTerminator) {
    struct Case {
        PCWSTR text;
        USHORT length;
    };
    // Fourteen characters of two bytes give Length 28, and MaximumLength 30 with the terminator.
    const Case kCases[] = {{TXQ7_W(""), 0}, {TXQ7_W("A"), 2}, {TXQ7_W("CORVELLAN_TXQ7"), 28}};
    for (const Case& c : kCases) {
        UNICODE_STRING string;
        RtlInitUnicodeString(&string, c.text);
        EXPECT_EQ(string.Length, c.length);
        EXPECT_EQ(string.MaximumLength, c.length + 2);
        EXPECT_EQ(string.Buffer, c.text);
    }
    // A null source gives MaximumLength 0 rather than 2: there is no terminator to count, unlike
    // with an empty text.
    UNICODE_STRING empty;
    RtlInitUnicodeString(&empty, nullptr);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.MaximumLength, 0);
    EXPECT_EQ(empty.Buffer, nullptr);
}

TEST(UnicodeStrings, AppendRefusesWhatDoesNotFitAndKeepsTheString) {
    Counted name(16); // eight characters
    ASSERT_EQ(RtlAppendUnicodeToString(&name.string, TXQ7_W("TXQ7")), STATUS_SUCCESS);
    EXPECT_EQ(name.string.Length, 8);
    EXPECT_EQ(name.buffer[4], 0); // terminated, there was room
    // The string holds 8 bytes and the five new characters need 10; 18 exceeds the maximum of 16,
    // so nothing is appended, not even a part.
    EXPECT_EQ(RtlAppendUnicodeToString(&name.string, TXQ7_W("_PORT")), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(sim::toUtf8(&name.string), "TXQ7");

    // The conversion writes from the start of its destination, so the number needs a string of its
    // own before it can be appended to the name.
    Counted digits(16);
    ASSERT_EQ(RtlIntegerToUnicodeString(8, 10, &digits.string), STATUS_SUCCESS);
    ASSERT_EQ(RtlAppendUnicodeStringToString(&name.string, &digits.string), STATUS_SUCCESS);
    EXPECT_EQ(sim::toUtf8(&name.string), "TXQ78");
    // Three characters take the length from 10 to 16 bytes, exactly the maximum. An append needs
    // room for the text but not for a terminator.
    ASSERT_EQ(RtlAppendUnicodeToString(&name.string, TXQ7_W("abc")), STATUS_SUCCESS);
    EXPECT_EQ(name.string.Length, 16); // full: no terminator written past the end
    // Index 8 is the first character past the 16-byte maximum, yet still inside the real buffer,
    // so a stray terminator would show here.
    EXPECT_EQ(name.buffer[8], u'#');
    EXPECT_EQ(RtlAppendUnicodeStringToString(&name.string, &digits.string), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(sim::toUtf8(&name.string), "TXQ78abc");
}

TEST(UnicodeStrings, IntegerConvertsInEveryBaseThePlatformAccepts) {
    struct Case {
        ULONG value;
        ULONG base;
        USHORT maximumBytes;
        NTSTATUS status;
        const char* text;
    };
    const Case kCases[] = {
        {0, 10, 32, STATUS_SUCCESS, "0"},
        {1, 0, 32, STATUS_SUCCESS, "1"}, // base 0 means 10
        {4294967295u, 10, 32, STATUS_SUCCESS, "4294967295"},
        {255, 16, 32, STATUS_SUCCESS, "FF"},
        {8, 8, 32, STATUS_SUCCESS, "10"},
        {5, 2, 32, STATUS_SUCCESS, "101"},
        {5, 3, 32, STATUS_INVALID_PARAMETER, ""},
        {123, 10, 8, STATUS_SUCCESS, "123"},     // three digits and the terminator
        {1234, 10, 8, STATUS_BUFFER_OVERFLOW, ""}, // no room for the terminator
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " in " << c.maximumBytes << " bytes");
        Counted out(c.maximumBytes);
        // Unlike the append, the conversion insists on room for its terminator: 123 needs 6 + 2 =
        // 8 bytes and fits in 8, while 1234 needs 10 and fails.
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &out.string), c.status);
        EXPECT_EQ(sim::toUtf8(&out.string), c.text);
        // Length counts bytes, so it is twice the number of characters; after a failed conversion
        // it is still the 0 that Counted set.
        EXPECT_EQ(out.string.Length, 2 * std::string(c.text).size());
    }
}

TEST(UnicodeStrings, CopyCutsToTheDestinationAndCompareCanIgnoreCase) {
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, TXQ7_W("Corvellan"));
    // Eight bytes hold four characters. The copy has no status to return, so a caller learns of
    // the cut by comparing lengths.
    Counted shortCopy(8);
    RtlCopyUnicodeString(&shortCopy.string, &source);
    EXPECT_EQ(sim::toUtf8(&shortCopy.string), "Corv");

    UNICODE_STRING upper;
    RtlInitUnicodeString(&upper, TXQ7_W("CORVELLAN"));
    EXPECT_FALSE(RtlEqualUnicodeString(&source, &upper, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&source, &upper, TRUE));
    // The texts first differ at the second character, where lower-case 'o' has the higher code
    // than 'O'.
    EXPECT_GT(RtlCompareUnicodeString(&source, &upper, FALSE), 0);
    // All four characters of the short copy match, so the lengths decide: a prefix sorts before
    // the longer string.
    EXPECT_LT(RtlCompareUnicodeString(&shortCopy.string, &source, FALSE), 0);
}

TEST_F(DebugOutput, DbgPrintFormatsWithThePlatformsSizes) {
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, TXQ7_W("CORVELLAN_TXQ71"));
    // The buffer goes on with _TXQ71 after these nine characters, so output that ran to the
    // terminator instead of Length would show it.
    counted.Length = 18; // nine characters: a counted string needs no terminator
    struct Case {
        const char* expected;
        // A call rather than a format and its values, since the rows pass different numbers and
        // types of arguments.
        std::function<void()> print;
    };
    const Case kCases[] = {
        {"7 -3 4294967295 ff 000000AB", [] { DbgPrint("%d %d %u %x %08X\n", 7, -3, 0xFFFFFFFFu, 255u, 0xABu); }},
        {"-1 4294967295", [] { DbgPrint("%ld %lu\n", LONG(-1), ULONG(0xFFFFFFFF)); }},
        {"-5 18446744073709551615 123456789012",
         [] { DbgPrint("%lld %llu %I64d\n", LONGLONG(-5), ULONGLONG(~0ull), LONGLONG(123456789012)); }},
        {"00000000DEADBEEF", [] { DbgPrint("%p\n", reinterpret_cast<void*>(0xDEADBEEFull)); }},
        {"USB::sendAndWait (null)", [] { DbgPrint("%s %s\n", "USB::sendAndWait", static_cast<const char*>(nullptr)); }},
        {"wide CORVELLAN", [&] { DbgPrint("%ws %wZ\n", TXQ7_W("wide"), &counted); }},
        {"[   42] [42   ] [0042] x 100%", [] { DbgPrint("[%5d] [%-5d] [%04d] %c 100%%\n", 42, 42, 42, 'x'); }},
    };
    runMain([&] {
        for (const Case& c : kCases) {
            // The rows share one run and one log, so the mark separates the lines of this row from
            // those before it.
            size_t mark = kernel().log().lineCount();
            c.print();
            auto lines = kernel().log().linesSince(mark);
            // ASSERT, because the next line reads lines[0]; an output without its line end would
            // give no line at all.
            ASSERT_EQ(lines.size(), 1u) << c.expected;
            EXPECT_EQ(lines[0], c.expected);
        }
    });
}

TEST_F(DebugOutput, DebugLogSplitsOnlyAtLineEnds) {
    runMain([&] {
        // Text without a line end waits as the partial line until a later call completes it, so
        // these two calls make one line. In the next call the doubled line end yields an empty
        // line of its own.
        DbgPrint("USB::");
        DbgPrint("sendAndWait second wait\n");
        DbgPrint("first\nsecond\n\n");
        DbgPrint("no end yet");
        sim::DebugLog& log = kernel().log();
        std::vector<std::string> expected = {"USB::sendAndWait second wait", "first", "second", ""};
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(log.partial(), "no end yet");
        // The query carries the line end although the stored lines do not; it still matches the
        // one line.
        EXPECT_EQ(log.count("USB::sendAndWait second wait\n"), 1u);
        // A search looks at finished lines, so text in the partial line is not found until its
        // line end arrives.
        EXPECT_FALSE(log.contains("no end yet"));
        DbgPrint(", now it ends\n");
        EXPECT_TRUE(log.contains("no end yet, now it ends"));
        EXPECT_EQ(log.partial(), "");
        // One call gives at most 512 bytes, as on the platform: the cut text
        // loses its line end too.
        DbgPrint("%s\n", std::string(600, 'x').c_str());
        // 600 characters and a line end are cut to 512 characters. The line end falls in the lost
        // part, so the text stays partial.
        EXPECT_EQ(log.partial(), std::string(512, 'x'));
    });
}
