// The user's registry as programs use it: keys created along their whole path, values read with the
// sizes and types the calls answer, rights of a handle, writes that fail or are counted for the test,
// and values that survive a reboot of the machine through the registry's file.
#include "platform/sim/process.h"
#include "platform/sim/registry.h"
#include "platform/win32/registry.h"
#include "tests/support/machine_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Makes the registry calls of a user program and checks them against the simulated registry
// beneath, where kPath names the key for the Win32 calls and kKey names the same key for the sim
// API. The fixture gives each test a registry file of its own and a process to run in; the file
// must be named before the machine starts. save does one complete store, and reboot restarts the
// machine on the same file, which is how values are shown to outlast it.
constexpr const char16_t* kPath = u"Software\\ORVANTIS\\VESKA-2\\v10";
// The same key as kPath with the user's root in front, in the narrow text the sim API takes.
const std::string kKey = std::string(sim::registry::kCurrentUser) + "\\Software\\ORVANTIS\\VESKA-2\\v10";

class UserRegistryTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        // The process id and the test's name keep test programs running side by side from sharing
        // a file.
        path_ = ::testing::TempDir() + "user-registry-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        // A leftover file of the same name would bring old values into a test that expects none.
        std::remove(path_.c_str());
        sim::registry::setFile(path_);
        MachineTest::SetUp();
        enter();
    }
    void TearDown() override {
        // The process has to end before the machine it runs on is taken down.
        leave();
        MachineTest::TearDown();
        sim::registry::setFile("");
        std::remove(path_.c_str());
        // Removing a file that does not exist merely fails, and the result is ignored, so this
        // needs no check.
        std::remove((path_ + ".tmp").c_str());
    }
    void enter() {
        process_ = sim::process::create("panel");
        current_.emplace(process_);
    }
    // Undoes enter in reverse: the thread stops running as the process before the process is
    // ended.
    void leave() {
        current_.reset();
        sim::process::exitProcess(process_);
    }
    // Calls the base class's SetUp and not this fixture's own, which would delete the file the
    // values must come back from. Handles opened before the call belong to the ended process, so a
    // test must open its keys again.
    void reboot() {
        leave();
        shutDownMachine();
        // Checked between the two runs, so that violations of the first are reported before the
        // second machine starts.
        EXPECT_TRUE(takeViolations().empty());
        MachineTest::SetUp();
        enter();
    }

    // What a program stores the way the panel does: create the key, set, close.
    static LSTATUS save(const char16_t* name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyW(HKEY_CURRENT_USER, kPath, &key);
        // On failure there is no handle to close, so the status goes straight back.
        if (status != ERROR_SUCCESS)
            return status;
        status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        // The key is closed even when the set failed, and the caller gets the status of the set,
        // not of the close.
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        return status;
    }

    PEPROCESS process_ = nullptr;
    // Optional so that reboot can end the scope and begin a new one within a single test.
    std::optional<sim::process::ScopedCurrent> current_;
    std::string path_;
};

TEST_F(UserRegistryTest, ValuesSurviveARebootOfTheMachine) {
    std::array<BYTE, 312> mixer{};
    // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. The pattern repeats only after
    // 256 bytes, so a shifted or shortened read does not match.
    for (std::size_t i = 0; i < mixer.size(); ++i)
        mixer[i] = static_cast<BYTE>(i * 7);
    const std::int32_t winX = -20;
    ASSERT_EQ(save(u"Mixer", REG_BINARY, mixer.data(), mixer.size()), ERROR_SUCCESS);
    ASSERT_EQ(save(u"WinX", REG_BINARY, &winX, sizeof winX), ERROR_SUCCESS);
    // Three units and the terminator make 4 units, or 8 bytes; the size is in bytes, not
    // characters.
    ASSERT_EQ(save(u"Title", REG_SZ, u"v10", 8), ERROR_SUCCESS);

    reboot();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, kPath, &key), ERROR_SUCCESS);
    std::array<BYTE, 312> read{};
    // size goes in as the room in the buffer and comes out as the stored size.
    DWORD type = 0, size = read.size();
    EXPECT_EQ(RegQueryValueExW(key, u"Mixer", nullptr, &type, read.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 312u);
    EXPECT_EQ(read, mixer);
    std::int32_t x = 0;
    // size still holds 312 from the last answer, which would claim far more room than x has.
    size = sizeof x;
    EXPECT_EQ(RegQueryValueExW(key, u"winx", nullptr, &type, reinterpret_cast<BYTE*>(&x), &size),
              ERROR_SUCCESS)
        << "value names ignore case";
    EXPECT_EQ(x, -20);
    char16_t title[8] = {};
    size = sizeof title;
    EXPECT_EQ(RegQueryValueExW(key, u"Title", nullptr, &type, reinterpret_cast<BYTE*>(title), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 8u) << "text is answered as stored, terminator included";
    EXPECT_EQ(std::u16string(title), u"v10");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The machine's side sees the same values where the sim API names the user's key.
    EXPECT_EQ(sim::registry::getValue(kKey, "WinX")->data.size(), 4u);
}

TEST_F(UserRegistryTest, QueriesAnswerTheStoredSizeAndTypeAndFillOnlyWhatFits) {
    struct Case {
        const char* what;
        DWORD storedType;
        DWORD storedSize;
        LSTATUS answer;
        bool written; // the buffer received the data
    };
    // The buffer has 312 bytes in each row. A value of 311 leaves the last byte untouched, 313
    // does not fit and copies nothing at all, and an empty value succeeds without writing.
    const Case cases[] = {
        {"one byte short", REG_BINARY, 311, ERROR_SUCCESS, true},
        {"exact", REG_BINARY, 312, ERROR_SUCCESS, true},
        {"one byte long", REG_BINARY, 313, ERROR_MORE_DATA, false},
        {"another type", REG_DWORD, 4, ERROR_SUCCESS, true},
        {"empty", REG_BINARY, 0, ERROR_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stored through the sim API, which takes any pairing of type and size; it also creates
        // the key on the first row, so the open below can succeed.
        sim::registry::setValue(kKey, "Mixer", {c.storedType, std::vector<std::uint8_t>(c.storedSize, 0x5A)});
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, kPath, &key), ERROR_SUCCESS);
        // The fill differs from the stored 0x5A, so each byte shows whether the query wrote it.
        std::vector<BYTE> buffer(312, 0x11);
        DWORD type = 0, size = 312;
        EXPECT_EQ(RegQueryValueExW(key, u"Mixer", nullptr, &type, buffer.data(), &size), c.answer);
        EXPECT_EQ(type, c.storedType);
        // This holds for ERROR_MORE_DATA too: the answer 313 tells a caller how much room to
        // bring.
        EXPECT_EQ(size, c.storedSize) << "the size answered is the stored one";
        const std::size_t filled = c.written ? c.storedSize : 0;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], i < filled ? 0x5A : 0x11) << "byte " << i;
        // Without a buffer, only the size and type.
        type = 0;
        // A size of 0 is no error here: with no buffer to fill, even the 313-byte value answers
        // ERROR_SUCCESS.
        size = 0;
        EXPECT_EQ(RegQueryValueExW(key, u"Mixer", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.storedSize);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, kPath, &key), ERROR_SUCCESS);
    DWORD size = 4;
    BYTE four[4];
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, four, &size), ERROR_FILE_NOT_FOUND);
    // A buffer without a size is refused, since the call could not know how much room there is.
    EXPECT_EQ(RegQueryValueExW(key, u"Mixer", nullptr, nullptr, four, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(UserRegistryTest, OpeningFindsOnlyExistingKeysAndCreatingMakesTheWholePath) {
    // Starts as a non-null value so that the check below proves a failed open sets the handle to
    // null.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, kPath, &key), ERROR_FILE_NOT_FOUND) << "the first run";
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(sim::registry::keyExists(kKey));

    DWORD disposition = 0;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(sim::registry::keyExists(kKey));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The same call on the existing key succeeds as well; only the disposition tells the two
    // outcomes apart.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A handle has the rights it was opened with.
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kPath, 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(readOnly, u"Revision", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    HKEY below = nullptr;
    // Creating a key below a handle needs write rights on that handle, just as setting a value
    // does.
    EXPECT_EQ(RegCreateKeyW(readOnly, u"below", &below), ERROR_ACCESS_DENIED);
    HKEY writeOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kPath, 0, KEY_SET_VALUE, &writeOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(writeOnly, u"Revision", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    DWORD size = 4;
    // KEY_SET_VALUE does not include reading, so even a query for the size alone is denied.
    EXPECT_EQ(RegQueryValueExW(writeOnly, u"Revision", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    // Four bytes are announced but no data is given, so the call is refused although the handle
    // may write.
    EXPECT_EQ(RegSetValueExW(writeOnly, u"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

    // A key deleted under an open handle.
    ASSERT_TRUE(sim::registry::deleteKey(kKey));
    // This handle could write a moment ago, so the error comes from the deletion and not from its
    // rights. The handle itself stays open and must still be closed, as the next calls do.
    EXPECT_EQ(RegSetValueExW(writeOnly, u"Revision", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(writeOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE) << "closed twice";
    EXPECT_EQ(RegOpenKeyW(reinterpret_cast<HKEY>(0x1234), u"", &key), ERROR_INVALID_HANDLE);
}

TEST_F(UserRegistryTest, WritesAreCountedAndFailWhenTheTestSaysSo) {
    const BYTE data[4] = {1, 2, 3, 4};
    ASSERT_EQ(save(u"Mixer", REG_BINARY, data, 4), ERROR_SUCCESS);
    ASSERT_EQ(save(u"Mixer", REG_BINARY, data, 4), ERROR_SUCCESS) << "an unchanged value is written again";
    EXPECT_EQ(sim::registry::programWrites(kKey, "Mixer"), 2u);
    EXPECT_EQ(sim::registry::programWrites(kKey, "WinX"), 0u);

    // Stays in force for the calls that follow until it is set back to 0 below.
    sim::registry::failProgramWrites(ERROR_ACCESS_DENIED);
    const BYTE other[4] = {9, 9, 9, 9};
    // save first calls RegCreateKeyW, which still succeeds because the key exists; the denial
    // comes from the set. That is why the write count below rises from 2 to 3.
    EXPECT_EQ(save(u"Mixer", REG_BINARY, other, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(sim::registry::programWrites(kKey, "MIXER"), 3u) << "failed writes count";
    // The refused write left the earlier bytes 1, 2, 3, 4 in place.
    EXPECT_EQ(sim::registry::getValue(kKey, "Mixer")->data, std::vector<std::uint8_t>(data, data + 4));
    HKEY key = nullptr;
    // Unlike the key that save uses, this one does not exist yet, so the call would have to create
    // it and is denied.
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Elsewhere", &key), ERROR_ACCESS_DENIED)
        << "creating a key is a write";
    EXPECT_EQ(key, nullptr);
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, kPath, &key), ERROR_SUCCESS) << "opening still works";
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    sim::registry::failProgramWrites(0);
    // The same data that was refused above is now stored, so the earlier failure left nothing
    // behind that blocks later writes.
    EXPECT_EQ(save(u"Mixer", REG_BINARY, other, 4), ERROR_SUCCESS);
    EXPECT_EQ(sim::registry::getValue(kKey, "Mixer")->data, std::vector<std::uint8_t>(other, other + 4));
}

} // namespace
