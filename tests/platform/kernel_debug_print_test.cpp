// Debug output: the formats the drivers use (with the platform's integer widths and UTF-16 text), and
// the kernel log that keeps every message with its component and level.
#include "platform/kernel/kernel.h"
#include "platform/sim/kernel_log.h"
#include "tests/support/machine_test.h"

namespace {

using DebugPrintTest = veska::test::MachineTest;

// Returns a copy of the newest message. The placeholder for an empty log avoids calling back() on
// an empty vector and makes a missing message visible in the comparison.
std::string Last() {
    auto e = sim::kernel_log::entries();
    return e.empty() ? std::string("<none>") : e.back().text;
}

TEST_F(DebugPrintTest, Formats) {
    // The last character lies outside the 16-bit range, so it is two WCHARs here and four bytes in
    // the expected UTF-8.
    const WCHAR wide[] = u"K\u00fcche \U0001F3B5";
    WCHAR buffer[] = u"Parameters-and-more";
    // Length is 10 characters, or 20 bytes, while the buffer goes on. %wZ has to stop at Length
    // and print "Parameters", not run to the terminator.
    UNICODE_STRING name{static_cast<USHORT>(10 * sizeof(WCHAR)), sizeof buffer, buffer};
    const LONG negative = -5;
    // ULONG is 32 bits, so %lu has to give 4294967280 and %lx eight digits even where the host's
    // long is wider.
    const ULONG big = 0xFFFFFFF0u;
    const LONGLONG wide64 = -1234567890123LL;
    struct Case {
        std::string expected;
        std::string printed;
    };
    // Logs one message and reads it back at once, so each table row captures its own text before
    // the next row prints.
    auto print = [](auto... args) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, args...);
        return Last();
    };
    // The expected UTF-8 literals are split after \xbc because the following c is a hex digit and
    // would be taken into the escape. %.4ls stops after four characters of the wide text, and in
    // "%*d" the first 3 is the width and the second the value.
    const Case cases[] = {
        {"II AsyncInComplete ErrorPacket[3] - C0000005",
         print("II AsyncInComplete ErrorPacket[%d] - %X", 3, 0xC0000005u)},
        {"-5 4294967280 fffffff0", print("%ld %lu %lx", negative, big, big)},
        {"[   42] [42   ] [00042] [+7] [0x1f]",
         print("[%5d] [%-5d] [%05d] [%+d] [%#x]", 42, 42, 42, 7, 0x1f)},
        {"-1234567890123 -1234567890123 18", print("%lld %I64d %zu", wide64, wide64, sizeof(LONGLONG) + 10)},
        {"K\xc3\xbc"
         "che \xf0\x9f\x8e\xb5|K\xc3\xbc"
         "ch",
         print("%ws|%.4ls", wide, wide)},
        {"Parameters", print("%wZ", &name)},
        {"(null) (null)",
         print("%s %ws", static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr))},
        {"[  abc] [ab] x %", print("[%5s] [%.2s] %c %%", "abc", "abcdef", 'x')},
        {"00000000DEADBEEF", print("%p", reinterpret_cast<void*>(0xDEADBEEFull))},
        {"w=\xc3\xa9", print("w=%wc", static_cast<int>(u'\u00e9'))},
        {"*  3*", print("*%*d*", 3, 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.printed, c.expected);
}

TEST_F(DebugPrintTest, TheLogKeepsComponentLevelAndPieces) {
    // Empties the log first, so that the entry indexes and the full text below cover just these
    // four calls.
    sim::kernel_log::clear();
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "USB Common: ");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "I AsyncInComplete ErrorCount-%d", 2);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "\n");
    DbgPrint("plain %s\n", "message");
    const auto entries = sim::kernel_log::entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].component, DPFLTR_IHVAUDIO_ID);
    EXPECT_EQ(entries[0].level, DPFLTR_ERROR_LEVEL);
    EXPECT_EQ(entries[3].component, DPFLTR_DEFAULT_ID);
    // text() joins the entries without adding separators, so the three pieces read as one line.
    EXPECT_EQ(sim::kernel_log::text(), "USB Common: I AsyncInComplete ErrorCount-2\nplain message\n");
}

TEST_F(DebugPrintTest, LongMessagesAreCutAndOddFormatsSurvive) {
    std::string big(10'000, 'x');
    DbgPrint("%s", big.c_str());
    // The message of 10,000 characters is cut to 4096.
    EXPECT_EQ(Last().size(), 4096u);
    DbgPrint("100%");
    EXPECT_EQ(Last(), "100%");
    // No arguments are passed: unknown conversions must be copied through as text without fetching
    // any.
    DbgPrint("%q %Z!");
    EXPECT_EQ(Last(), "%q %Z!");
}

TEST(KernelLogTest, ANewMachineStartsAFreshLog) {
    {
        // The inner scope shuts the first machine down before the log is read and before the
        // second machine starts.
        sim::Machine m;
        DbgPrint("first machine\n");
    }
    EXPECT_EQ(sim::kernel_log::text(), "first machine\n"); // still readable after shutdown
    sim::Machine next;
    EXPECT_EQ(sim::kernel_log::text(), "");
}

} // namespace
