// The UTF-16 helpers, the formatter's table of formats and the shared string.
#include "platform/win32/shared_string.h"
#include "platform/win32/wide_format.h"
#include "platform/win32/wide_strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compares the UTF-16 helpers, the wide formatters and the shared string with literal expected
// results. Format leads into the table of formats: it passes its variable arguments to wvsprintfW,
// checks that the returned count equals the length up to the terminator, and hands the text back.
// Its buffer has one unit more than kWsprintfMaxUnits, because a result that fills the bound still
// needs its terminator. The bounded calls and CSharedString are called directly, and the tests
// share no state.
std::u16string Format(LPCWSTR format, ...) {
    char16_t buffer[kWsprintfMaxUnits + 1];
    va_list args;
    va_start(args, format);
    const int n = wvsprintfW(buffer, format, args);
    va_end(args);
    EXPECT_EQ(n, static_cast<int>(std::u16string(buffer).size()));
    return buffer;
}

TEST(WideStrings, LengthCompareAndBoundedCopy) {
    EXPECT_EQ(lstrlenW(u"IDB_BAK_REV_A"), 13);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrcmpW(u"abc", u"abc"), 0);
    EXPECT_LT(lstrcmpW(u"ab", u"abc"), 0);
    EXPECT_GT(lstrcmpW(u"b", u"abc"), 0);
    EXPECT_NE(lstrcmpW(u"ABC", u"abc"), 0); // exact units, no case folding
    EXPECT_LT(lstrcmpW(nullptr, u"a"), 0);
    EXPECT_EQ(lstrcmpW(nullptr, u""), 0);
    // As a signed 16-bit value 0xFFFF would be -1 and sort before u'a'; unsigned it is 65535 and
    // sorts after it.
    EXPECT_GT(lstrcmpW(u"\xFFFF", u"a"), 0); // units compare unsigned

    char16_t buf[6];
    std::fill(std::begin(buf), std::end(buf), u'#');
    // The count includes the terminator: with 6, five units are copied and the sixth slot takes
    // the zero.
    EXPECT_EQ(lstrcpynW(buf, u"VESKA-2 Class", 6), buf);
    EXPECT_EQ(std::u16string(buf), u"VESKA");
    EXPECT_EQ(std::u16string(lstrcpynW(buf, u"ok", 6)), u"ok");
    EXPECT_EQ(std::u16string(lstrcpynW(buf, nullptr, 6)), u"");
    // With no room even for a terminator the answer is null instead of the buffer.
    EXPECT_EQ(lstrcpynW(buf, u"x", 0), nullptr);
    // A cut that would split a surrogate pair drops the pair's first half.
    EXPECT_EQ(std::u16string(lstrcpynW(buf, u"abcd\xD83D\xDE00", 6)), u"abcd");
}

TEST(WideFormat, TableOfFormats) {
    struct Case {
        std::u16string got;
        std::u16string want;
    };
    const char16_t kind[] = u"ASIO";
    const char16_t running[] = u"is running !";
    // Each got is computed while the array is built, so Format's length check runs for every row
    // before the first comparison. The short integer forms truncate: 70000 - 65536 = 4464 for %hd
    // and 300 - 256 = 44 for %hhu. 5.25 is exact in binary, so one decimal is a tie and goes to
    // the even digit, 5.2.
    const Case cases[] = {
        {Format(u"%s Disable", u"ORVANTIS VESKA-2 v1.0"), u"ORVANTIS VESKA-2 v1.0 Disable"},
        {Format(u"VESKA-2 v%d.%d ", 1, 12), u"VESKA-2 v1.12 "},
        {Format(u"%ws %ws %ws", kind, running, u"Please"), u"ASIO is running ! Please"},
        {Format(u"%ws %ws %ws", u"", running, u"x"), u" is running ! x"},
        {Format(u"%ws", u"only"), u"only"},
        {Format(u"%02d", 7), u"07"},
        {Format(u"%02d", 123), u"123"},
        {Format(u"%ddB", -60), u"-60dB"},
        {Format(u"+%.1fdB", 5.25), u"+5.2dB"},
        {Format(u"%.1fdB", -0.04), u"-0.0dB"},
        {Format(u"Port: %s   Serial number: %s\n", u"1", u"0001"), u"Port: 1   Serial number: 0001\n"},
        {Format(u"%i|%u|%X|%x|%o", -5, 4000000000u, 0xBEEFu, 0xBEEFu, 8u), u"-5|4000000000|BEEF|beef|10"},
        {Format(u"%c%C%hc", u'\x20AC', 'b', 'c'), u"\x20AC"
                                                  u"bc"},
        {Format(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abcdef"), u"[   ab][ab   ][ab]"},
        {Format(u"[%*d][%-*d][%.*s]", 4, 7, 3, 7, 1, u"xyz"), u"[   7][7  ][x]"},
        {Format(u"%hs|%S|%ls", "utf8 \xC3\xA9", "narrow", u"wide"), u"utf8 \x00E9|narrow|wide"},
        {Format(u"%s|%hs", static_cast<LPCWSTR>(nullptr), static_cast<const char*>(nullptr)),
         u"(null)|(null)"},
        {Format(u"%I64d|%lld|%ld|%hd|%hhu", std::int64_t{-1} << 40, 1LL, 70000, 70000, 300),
         u"-1099511627776|1|70000|4464|44"},
        {Format(u"%+d|% d|%#x|%08.3f", 3, 3, 255u, 3.14159), u"+3| 3|0xff|0003.142"},
        {Format(u"%p", reinterpret_cast<void*>(std::uintptr_t{0xABC})), u"0000000000000ABC"},
        {Format(u"100%% %q %"), u"100% %q %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, OutputIsBounded) {
    char16_t small[8];
    // The whole text, abcdef-42, has nine units. Eight slots hold seven and the terminator, and
    // the answer counts what was written, not what was wanted.
    EXPECT_EQ(wnsprintfW(small, 8, u"%s-%d", u"abcdef", 42), 7);
    EXPECT_EQ(std::u16string(small), u"abcdef-");
    EXPECT_EQ(wnsprintfW(small, 1, u"abc"), 0);
    EXPECT_EQ(small[0], u'\0');
    EXPECT_EQ(wnsprintfW(nullptr, 8, u"abc"), 0);
    // Never half a surrogate pair at the cut.
    EXPECT_EQ(wnsprintfW(small, 5, u"abc%s", u"\xD83D\xDE00"), 3);
    // wsprintfW stops at its own bound whatever the width asks.
    std::vector<char16_t> big(kWsprintfMaxUnits + 1, u'#');
    // The number asks for 5000 columns, and the answer is the bound itself. The buffer was filled
    // with u'#', so the zero checked next must come from the call.
    EXPECT_EQ(wsprintfW(big.data(), u"%5000d", 1), kWsprintfMaxUnits);
    EXPECT_EQ(big[kWsprintfMaxUnits], u'\0');
}

TEST(SharedString, CopiesShareUntilChanged) {
    CSharedString a(u"Mixer");
    CSharedString b = a;
    EXPECT_EQ(a.useCount(), 2);
    EXPECT_EQ(a.c_str(), b.c_str());
    // Appending to a shared string gives b a buffer of its own; a keeps the old text and its count
    // falls from 2 to 1.
    b += u" 2";
    EXPECT_EQ(a, u"Mixer");
    EXPECT_EQ(b, u"Mixer 2");
    EXPECT_EQ(a.useCount(), 1);

    CSharedString empty;
    EXPECT_EQ(lstrlenW(empty), 0);
    EXPECT_EQ(empty.useCount(), 0);
    EXPECT_TRUE(CSharedString(nullptr).empty());

    CSharedString self(u"ab");
    self += self; // appending itself
    // The source points into the string's own buffer, so it must stay readable while the append
    // grows it: abab plus bab gives ababbab.
    self += self.c_str() + 1;
    EXPECT_EQ(self, u"ababbab");
    EXPECT_EQ(self.find(u'b', 2), 3);
    EXPECT_EQ(self.find(u"bab"), 1);
    EXPECT_EQ(self.find(u"zz"), -1);
    EXPECT_EQ(self.substr(2, 3), u"abb");
    // A length past the end is clipped: from index 5 of 7 only two units remain. A start past the
    // end, as with 9, gives an empty string.
    EXPECT_EQ(self.substr(5, 100), u"ab");
    EXPECT_TRUE(self.substr(9).empty());
    EXPECT_EQ(CSharedString::format(u"%ws v%d.%d", u"VESKA-2", 1, 0), u"VESKA-2 v1.0");
    EXPECT_LT(CSharedString(u"a").compare(u"b"), 0);

    CSharedString filled(u"old");
    const CSharedString keep = filled;
    // keep still shares this text, so the writable buffer must be a separate one. Room for 63
    // units plus the terminator is why the copy below may use 64.
    LPWSTR room = filled.buffer(63);
    lstrcpynW(room, u"written in place", 64);
    filled.commit();
    EXPECT_EQ(filled, u"written in place");
    EXPECT_EQ(keep, u"old");
    filled.buffer(4);
    // With a length, commit cuts the text there; without one, as above, it ends at the terminator.
    filled.commit(2);
    EXPECT_EQ(filled, u"wr");
}

TEST(SharedString, CopiesLiveOnManyThreads) {
    const CSharedString base(u"shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&base] {
            for (int i = 0; i < 2000; ++i) {
                CSharedString mine = base;
                CSharedString other(mine);
                other += u'!';
                ASSERT_EQ(mine, base);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Each of the 8000 rounds adds two owners and drops them again. A lost update of the count
    // would leave something other than 1 here.
    EXPECT_EQ(base.useCount(), 1);
}

} // namespace
