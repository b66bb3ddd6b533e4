// Reading the machine's registry from a program: keys under the predefined keys, subkeys in order,
// values converted to 8-bit text with their sizes, access rights, keys deleted under an open handle,
// and key handles in the process's handle table.
#include "tests/platform_com/com_fixture.h"

#include "platform/sim/registry.h"

#include <cstring>

namespace comtest {
namespace {

// The registry's own full path of the key that the tests open as SOFTWARE\ASIO under
// HKEY_LOCAL_MACHINE. The different case of Software is harmless because names are folded.
const std::string kAsio = "\\Registry\\Machine\\Software\\ASIO";

// Each test starts from the same small tree. "Second" is written before "first", so an enumeration
// that followed the order of creation would not pass for one in name order.
class RegistryReadTest : public ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        sim::registry::setString(kAsio + "\\Second", "CLSID", "{2}");
        sim::registry::setString(kAsio + "\\first", "CLSID", "{1}");
        // The empty value name stands for the key's default value, which a query reaches with
        // either a null or an empty name.
        sim::registry::setString(kAsio + "\\first", "", "default text");
        sim::registry::setDword(kAsio + "\\first", "Number", 0x01020304);
        // The bytes are three 16-bit units: 'a', a zero and 'b'. The final terminators are left
        // out on purpose, so the query has to supply both of them.
        sim::registry::setValue(kAsio + "\\first", "List", {REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0}});
        // Three characters that take five bytes as 8-bit text, so a size worked out from the
        // number of characters would be too small.
        sim::registry::setString(kAsio + "\\first", "Wide", "\xc3\xa9t\xc3\xa9"); // two-byte characters
    }
};

TEST_F(RegistryReadTest, KeysOpenByRelativePathsUnderThePredefinedKeys) {
    const struct {
        const char* name;
        HKEY base;
        const char* subKey;
        LSTATUS answer;
    } table[] = {
        {"the list", HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", ERROR_SUCCESS},
        {"an entry, names folded", HKEY_LOCAL_MACHINE, "software\\asio\\FIRST", ERROR_SUCCESS},
        {"the machine key itself", HKEY_LOCAL_MACHINE, nullptr, ERROR_SUCCESS},
        {"a missing key", HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", ERROR_FILE_NOT_FOUND},
        {"the class entries' root", HKEY_CLASSES_ROOT, "CLSID", ERROR_SUCCESS},
        {"a key that is not open", reinterpret_cast<HKEY>(0x4448), "x", ERROR_INVALID_HANDLE},
    };
    for (const auto& row : table) {
        // A non-null start value shows that a failed open sets the key to null.
        HKEY key = reinterpret_cast<HKEY>(0x1);
        EXPECT_EQ(RegOpenKeyExA(row.base, row.subKey, 0, KEY_READ, &key), row.answer) << row.name;
        if (row.answer == ERROR_SUCCESS) {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << row.name;
        } else {
            EXPECT_EQ(key, nullptr) << row.name;
        }
    }
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    // Opened keys are handles of the process, so zero here means that the loop's closes gave back
    // what its opens took.
    EXPECT_EQ(sim::process::handleCount(process_), 0u);
}

TEST_F(RegistryReadTest, SubkeysEnumerateInNameOrder) {
    HKEY list = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &list), ERROR_SUCCESS);
    char name[16];
    // The count is the buffer size on the way in and the name's length without terminator on the
    // way out. It has to be set again before each call, or the next name would be measured against
    // the last one's length.
    DWORD chars = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(list, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), "first");
    EXPECT_EQ(chars, 5u);
    chars = sizeof name;
    // Filled in advance, so the checks below show that the class name, its length and the time are
    // really written, as empty and zero.
    char className[4] = "xyz";
    DWORD classChars = sizeof className;
    FILETIME written{7, 7};
    ASSERT_EQ(RegEnumKeyExA(list, 1, name, &chars, nullptr, className, &classChars, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), "Second");
    EXPECT_EQ(std::string(className), "");
    EXPECT_EQ(classChars, 0u);
    EXPECT_EQ(written.dwLowDateTime, 0u);
    chars = sizeof name;
    // The two subkeys have the indexes 0 and 1, so index 2 is the first past the end. This error
    // is how a caller's loop knows to stop.
    EXPECT_EQ(RegEnumKeyExA(list, 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    chars = 6; // "Second" needs 7 with its terminator
    // The old text must survive the failed call, which shows that a name that does not fit is not
    // written in part.
    std::strcpy(name, "keep");
    EXPECT_EQ(RegEnumKeyExA(list, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(name), "keep");
    EXPECT_EQ(RegCloseKey(list), ERROR_SUCCESS);
}

// Each value is read in three steps: its size without a buffer, a buffer one byte too short, and
// one with room to spare. The expected bytes are the 8-bit form, so the sizes include the
// terminators of that form.
TEST_F(RegistryReadTest, ValuesComeWithTheirTypesAndSizes) {
    HKEY entry = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\first", 0, KEY_READ, &entry), ERROR_SUCCESS);
    // The row "number" differs in case from the stored "Number", so value names are folded as
    // well. Its bytes 4, 3, 2, 1 are 0x01020304 in little-endian order, passed on without
    // conversion.
    const struct {
        const char* name;
        const char* value;
        ULONG type;
        std::vector<BYTE> data;
    } table[] = {
        {"a text", "CLSID", REG_SZ, {'{', '1', '}', 0}},
        {"the default value",
         nullptr,
         REG_SZ,
         {'d', 'e', 'f', 'a', 'u', 'l', 't', ' ', 't', 'e', 'x', 't', 0}},
        {"the default value by an empty name",
         "",
         REG_SZ,
         {'d', 'e', 'f', 'a', 'u', 'l', 't', ' ', 't', 'e', 'x', 't', 0}},
        {"a number, as stored", "number", REG_DWORD, {4, 3, 2, 1}},
        {"a list, terminated twice", "List", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
        {"two-byte characters", "Wide", REG_SZ, {0xC3, 0xA9, 't', 0xC3, 0xA9, 0}},
    };
    for (const auto& row : table) {
        DWORD type = 0;
        DWORD size = 0;
        ASSERT_EQ(RegQueryValueExA(entry, row.value, nullptr, &type, nullptr, &size), ERROR_SUCCESS)
            << row.name;
        EXPECT_EQ(type, row.type) << row.name;
        EXPECT_EQ(size, row.data.size()) << row.name;
        // Two bytes more than needed, filled with a marker that is the first byte of none of the
        // expected values, so a write at the start is noticed.
        std::vector<BYTE> data(size + 2, 0xEE);
        // One byte short: for "{1}" the size is 4 and the call is given 3. It must report the 4
        // again, so that a caller can enlarge its buffer and retry.
        DWORD small = size - 1;
        EXPECT_EQ(RegQueryValueExA(entry, row.value, nullptr, nullptr, data.data(), &small), ERROR_MORE_DATA)
            << row.name;
        EXPECT_EQ(small, size) << row.name;
        EXPECT_EQ(data[0], 0xEE) << row.name << ": nothing written";
        DWORD room = static_cast<DWORD>(data.size());
        ASSERT_EQ(RegQueryValueExA(entry, row.value, nullptr, nullptr, data.data(), &room), ERROR_SUCCESS)
            << row.name;
        // The capacity passed in was size + 2, so the call must replace it with the number of
        // bytes actually written.
        EXPECT_EQ(room, size) << row.name;
        EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + size), row.data) << row.name;
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(entry, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    BYTE byte = 0;
    // A buffer without a size cannot be bounded, so the call is refused before anything is
    // written.
    EXPECT_EQ(RegQueryValueExA(entry, "CLSID", nullptr, nullptr, &byte, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(entry), ERROR_SUCCESS);
}

TEST_F(RegistryReadTest, RightsDeletionAndClosing) {
    HKEY enumerateOnly = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\first", 0, KEY_ENUMERATE_SUB_KEYS, &enumerateOnly),
        ERROR_SUCCESS);
    DWORD size = 0;
    // Rights are fixed when the key is opened and checked at each use. This handle may enumerate
    // but not query, and the next one the opposite.
    EXPECT_EQ(RegQueryValueExA(enumerateOnly, "CLSID", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    HKEY queryOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_QUERY_VALUE, &queryOnly),
              ERROR_SUCCESS);
    char name[16];
    DWORD chars = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(queryOnly, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(sim::process::handleCount(process_), 2u) << "key handles are handles of the process";

    // The key is deleted while enumerateOnly is still open on it. The handle stays in the table
    // and can be closed once, but it no longer leads to a key.
    sim::registry::deleteKey(kAsio + "\\first");
    HKEY below = nullptr;
    // The null path reopens the key of the handle itself, so the error comes from the deleted key
    // and not from a missing subkey.
    EXPECT_EQ(RegOpenKeyExA(enumerateOnly, nullptr, 0, KEY_READ, &below), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(enumerateOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(enumerateOnly), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "predefined keys need no closing";
    // queryOnly is left open: the process's exit closes it.
}

} // namespace
} // namespace comtest
