// UTF-16 strings and the bounded formatter: the names and identifiers the drivers build, every
// conversion with its flags, cut output, and the counted-string helpers.
#include "platform/kernel/rtl_string.h"

#include "platform/sim/pool.h"
#include "tests/support/machine_test.h"

#include <string>

namespace veska::test {
namespace {

// Runs the string routines on small fixed buffers and compares the status and the text they leave.
// The formatter tests move from exact-fit names through a table of conversions to sizes that cut
// or refuse the output. The counted-string tests follow Length and MaximumLength, both in bytes,
// through copying and appending. Str turns a terminated buffer into a std::u16string so that
// EXPECT_EQ compares text and not addresses. The duplicate test alone uses the machine fixture,
// because its copy comes from the simulated pool.
std::u16string Str(const char16_t* s) {
    return s;
}

TEST(RtlStringCchPrintfW, BuildsTheDriversNamesAndIds) {
    WCHAR name[14];
    EXPECT_EQ(RtlStringCchPrintfW(name, 14, u"%ls%d%d", u"MixeVESKA-2", 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(Str(name), u"MixeVESKA-210");
    EXPECT_EQ(RtlUtf16Length(name), 13u);

    WCHAR id[64];
    EXPECT_EQ(RtlStringCchPrintfW(id, 64, u"%ws\\%ws_%02d", u"ORVANTIS", u"VESKA-2", 1), STATUS_SUCCESS);
    EXPECT_EQ(Str(id), u"ORVANTIS\\VESKA-2_01");
    EXPECT_EQ(RtlStringCchPrintfW(id, 64, u"%ws%02d", u"ORVANTIS\\VESKA-2_", 1), STATUS_SUCCESS);
    EXPECT_EQ(Str(id), u"ORVANTIS\\VESKA-2_01");
    EXPECT_EQ(RtlStringCchPrintfW(id, 64, u"%04d", 1), STATUS_SUCCESS);
    EXPECT_EQ(Str(id), u"0001");
}

struct FormatCase {
    const char16_t* expected;
    NTSTATUS status;
};

TEST(RtlStringCchPrintfW, Conversions) {
    WCHAR out[64];
    // 12 bytes are the six characters; the count, not a terminator, ends a %wZ argument.
    UNICODE_STRING us{12, 12, const_cast<PWSTR>(u"abcdef")};
    // Member order matters: a braced list is evaluated from left to right, so the call in status
    // fills out before got copies it. All rows share out, and the copy keeps each result from
    // being lost to the next row.
    struct {
        const char* what;
        NTSTATUS status;
        std::u16string got;
        const char16_t* expected;
    } cases[] = {
        {"%d negative", RtlStringCchPrintfW(out, 64, u"%d", -42), out, u"-42"},
        {"%i", RtlStringCchPrintfW(out, 64, u"%i", 7), out, u"7"},
        {"%u", RtlStringCchPrintfW(out, 64, u"%u", 4000000000u), out, u"4000000000"},
        {"%x", RtlStringCchPrintfW(out, 64, u"%x", 0xBEEFu), out, u"beef"},
        {"%08X", RtlStringCchPrintfW(out, 64, u"%08X", 0xC0000023u), out, u"C0000023"},
        {"%5d", RtlStringCchPrintfW(out, 64, u"[%5d]", 42), out, u"[   42]"},
        {"%-5d", RtlStringCchPrintfW(out, 64, u"[%-5d]", 42), out, u"[42   ]"},
        {"%05d negative", RtlStringCchPrintfW(out, 64, u"%05d", -42), out, u"-0042"},
        {"%+d", RtlStringCchPrintfW(out, 64, u"%+d", 5), out, u"+5"},
        {"%ld is 32-bit", RtlStringCchPrintfW(out, 64, u"%ld", static_cast<LONG>(-1)), out, u"-1"},
        {"%lld", RtlStringCchPrintfW(out, 64, u"%lld", -9000000000LL), out, u"-9000000000"},
        {"%I64x", RtlStringCchPrintfW(out, 64, u"%I64x", 0x123456789ULL), out, u"123456789"},
        {"%zu", RtlStringCchPrintfW(out, 64, u"%zu", static_cast<SIZE_T>(12)), out, u"12"},
        {"%s is wide", RtlStringCchPrintfW(out, 64, u"%s", u"wide"), out, u"wide"},
        {"%hs is narrow", RtlStringCchPrintfW(out, 64, u"%hs", "narrow"), out, u"narrow"},
        {"%S is narrow", RtlStringCchPrintfW(out, 64, u"%S", "narrow"), out, u"narrow"},
        {"%.3ls", RtlStringCchPrintfW(out, 64, u"%.3ls", u"abcdef"), out, u"abc"},
        {"%6ls", RtlStringCchPrintfW(out, 64, u"%6ls", u"ab"), out, u"    ab"},
        {"%wZ", RtlStringCchPrintfW(out, 64, u"%wZ", &us), out, u"abcdef"},
        {"null string", RtlStringCchPrintfW(out, 64, u"%ls", static_cast<PCWSTR>(nullptr)), out, u"(null)"},
        {"%c", RtlStringCchPrintfW(out, 64, u"%c%c", u'\u00e9', 'x'), out, u"\u00e9x"},
        {"%%", RtlStringCchPrintfW(out, 64, u"100%%"), out, u"100%"},
        {"%*d", RtlStringCchPrintfW(out, 64, u"%*d", 4, 7), out, u"   7"},
        {"%p", RtlStringCchPrintfW(out, 64, u"%p", reinterpret_cast<void*>(0xABC)), out, u"0000000000000ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(RtlStringCchPrintfW, OutputIsBoundedAndAlwaysTerminated) {
    WCHAR out[8];
    std::fill(std::begin(out), std::end(out), u'#');
    // A size of 5 leaves room for four characters and the terminator, so the 13-character name is
    // cut to Mixe and reported as overflow.
    EXPECT_EQ(RtlStringCchPrintfW(out, 5, u"%ls%d%d", u"MixeVESKA-2", 1, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Str(out), u"Mixe");
    EXPECT_EQ(out[5], u'#'); // nothing beyond the given size
    EXPECT_EQ(RtlStringCchPrintfW(out, 1, u"x"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out[0], 0);
    // The full text would be 00001; two digits and the terminator fit, so padding is cut like
    // other output.
    EXPECT_EQ(RtlStringCchPrintfW(out, 3, u"%05d", 1), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Str(out), u"00");
    // With size 0 there is no place even for the terminator, so this is a bad argument and not a
    // cut.
    EXPECT_EQ(RtlStringCchPrintfW(out, 0, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfW(out, 8, u"%q"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfW(out, 8, u"abc%"), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(RtlStringCchCopyW(out, 8, u"short"), STATUS_SUCCESS);
    EXPECT_EQ(Str(out), u"short");
    EXPECT_EQ(RtlStringCchCopyW(out, 4, u"longer"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Str(out), u"lon");
    SIZE_T n = 99;
    // The limit counts the terminator: abc needs 4, and with 3 no terminator is found within the
    // limit.
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &n), STATUS_INVALID_PARAMETER);
}

TEST(UnicodeString, InitCopyCompareAppend) {
    UNICODE_STRING a;
    RtlInitUnicodeString(&a, u"Veska");
    EXPECT_EQ(a.Length, 10);
    EXPECT_EQ(a.MaximumLength, 12);
    RtlInitUnicodeString(&a, nullptr);
    EXPECT_EQ(a.Length, 0);
    EXPECT_EQ(a.Buffer, nullptr);

    WCHAR storage[8];
    UNICODE_STRING dst{0, sizeof storage, storage};
    UNICODE_STRING src;
    RtlInitUnicodeString(&src, u"abc");
    RtlCopyUnicodeString(&dst, &src);
    EXPECT_EQ(dst.Length, 6);
    // storage starts uninitialised, so reading it as a terminated string relies on the copy adding
    // a terminator when there is room.
    EXPECT_EQ(Str(storage), u"abc");
    // 6 + 8 = 14 bytes, and the terminator fills the 16 of storage. The next append would need 18
    // and leaves dst as it was.
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"defg"), STATUS_SUCCESS);
    EXPECT_EQ(dst.Length, 14);
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"xy"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dst.Length, 14);
    RtlInitUnicodeString(&src, u"a longer string than fits");
    RtlCopyUnicodeString(&dst, &src); // cut to the buffer
    // All 16 bytes hold text and no terminator fits, so storage must not be read with Str here.
    EXPECT_EQ(dst.Length, sizeof storage);

    UNICODE_STRING x, y, z;
    RtlInitUnicodeString(&x, u"Driver");
    RtlInitUnicodeString(&y, u"DRIVER");
    RtlInitUnicodeString(&z, u"Drive");
    EXPECT_FALSE(RtlEqualUnicodeString(&x, &y, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&x, &y, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&x, &z, TRUE));
}

class DuplicateStringTest : public MachineTest {};

TEST_F(DuplicateStringTest, DuplicateIsPoolMemoryThatFreeReleases) {
    UNICODE_STRING src;
    RtlInitUnicodeString(&src, u"\\??\\link");
    UNICODE_STRING copy;
    ASSERT_EQ(RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &src, &copy),
              STATUS_SUCCESS);
    EXPECT_NE(copy.Buffer, src.Buffer);
    EXPECT_EQ(Str(copy.Buffer), u"\\??\\link");
    // The flag adds a terminator: 2 bytes beyond Length, counted in MaximumLength.
    EXPECT_EQ(copy.MaximumLength, src.Length + 2);
    EXPECT_NE(sim::pool::report().find("Strg"), std::string::npos);
    RtlFreeUnicodeString(&copy);
    EXPECT_EQ(copy.Buffer, nullptr);
    // Allocations with the tag Strg are made to fail from here on; the fault is cleared at the end
    // so that it does not reach later tests.
    sim::pool::failTag("Strg");
    EXPECT_EQ(RtlDuplicateUnicodeString(0, &src, &copy), STATUS_NO_MEMORY);
    sim::pool::clearFaults();
}

} // namespace
} // namespace veska::test
