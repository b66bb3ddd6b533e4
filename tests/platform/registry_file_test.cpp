// The registry's file: what one machine stores, the next machine of a later run reads; the file is
// current after every change; damaged lines cost only themselves; names survive the escaping.
#include "platform/kernel/kernel.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/registry.h"
#include "tests/support/machine_test.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace veska::test {
namespace {

// Checks that registry contents come back after a simulated restart. The fixture names a file
// before the machine boots; a test then changes the registry, calls reboot() to stop and start the
// machine, and looks at what the new machine loaded. Values go in through the kernel calls with
// UTF-16 names or through sim::registry with narrow ones, and both views have to agree on one
// store.
constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska";

class RegistryFileTest : public MachineTest {
protected:
    // The file is named before MachineTest::SetUp boots the machine, so the boot already works
    // with it. The process id and test name keep tests that run side by side apart, and a leftover
    // file is removed so that the first boot finds nothing.
    void SetUp() override {
        path_ = ::testing::TempDir() + "registry-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::remove(path_.c_str());
        sim::registry::setFile(path_);
        MachineTest::SetUp();
    }
    // The machine stops before the file is dropped and deleted, so nothing the shutdown does can
    // bring the file back.
    void TearDown() override {
        MachineTest::TearDown();
        sim::registry::setFile("");
        std::remove(path_.c_str());
        std::remove((path_ + ".tmp").c_str());
    }
    // Calls the base SetUp and not the fixture's own, which would delete the file that the second
    // boot has to read. Violations are taken between the two machines, so those of the first are
    // not charged to the second.
    void reboot() {
        shutDownMachine();
        EXPECT_TRUE(takeViolations().empty());
        MachineTest::SetUp();
    }
    std::string fileText() {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

// Writes a value the way a driver does: create the key, set, close.
void DriverWrites(const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    // ASSERT_EQ leaves only this helper when it fails; the test that called it goes on.
    ASSERT_EQ(ZwCreateKey(&h, KEY_WRITE, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    EXPECT_EQ(ZwSetValueKey(h, &value, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
    ZwClose(h);
}

TEST_F(RegistryFileTest, ValuesSurviveARestart) {
    UCHAR config[276];
    for (int i = 0; i < 276; ++i)
        config[i] = static_cast<UCHAR>(255 - i);
    DriverWrites(u"MixeVESKA-210", REG_BINARY, config, sizeof config);
    DriverWrites(u"with space and %@ signs", REG_DWORD, "\x01\x00\x00\x00", 4);
    DriverWrites(u"\u00e9t\u00e9 \u6f22", REG_SZ, u"x", 4);
    // A null pointer with size 0 is a valid empty value; it must come back as present with no
    // data, not as missing.
    DriverWrites(u"empty", REG_BINARY, nullptr, 0);
    sim::registry::setString("\\Registry\\Machine\\Software\\Seeded Key", "", "default value");

    // The file is current before the machine stops.
    EXPECT_NE(fileText().find("MixeVESKA-210"), std::string::npos);

    reboot();
    auto v = sim::registry::getValue(kKey, "MixeVESKA-210");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, REG_BINARY);
    ASSERT_EQ(v->data.size(), 276u);
    EXPECT_EQ(std::memcmp(v->data.data(), config, 276), 0);
    ASSERT_TRUE(sim::registry::getValue(kKey, "with space and %@ signs").has_value());
    EXPECT_EQ(sim::registry::getValue(kKey, "with space and %@ signs")->type, REG_DWORD);
    EXPECT_TRUE(sim::registry::getValue(kKey, "\u00e9t\u00e9 \u6f22").has_value());
    EXPECT_TRUE(sim::registry::getValue(kKey, "mixeveska-210").has_value()); // ASCII case does not matter
    ASSERT_TRUE(sim::registry::getValue(kKey, "empty").has_value());
    EXPECT_TRUE(sim::registry::getValue(kKey, "empty")->data.empty());
    EXPECT_TRUE(sim::registry::getValue("\\Registry\\Machine\\Software\\Seeded Key", "").has_value());

    // What the driver reads back after the restart.
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &attributes), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"MixeVESKA-210");
    // Room to spare: 20 fixed bytes and a 26-byte name end at 46, the data starts at 48 and 48 +
    // 276 = 324, below the 356 given.
    UCHAR scratch[276 + 80];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValueFullInformation, scratch, sizeof scratch, &result),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(scratch);
    EXPECT_EQ(std::memcmp(scratch + full->DataOffset, config, 276), 0);
    ZwClose(h);
}

TEST_F(RegistryFileTest, WithoutAFileEveryBootStartsEmpty) {
    sim::registry::setFile("");
    sim::registry::setDword(kKey, "x", 1);
    reboot();
    EXPECT_FALSE(sim::registry::getValue(kKey, "x").has_value());
    EXPECT_TRUE(sim::registry::keyExists("\\Registry\\Machine\\System\\CurrentControlSet\\Services"));
}

TEST_F(RegistryFileTest, DeletesAndClearReachTheFile) {
    sim::registry::setDword(kKey, "keep", 1);
    sim::registry::setDword(kKey, "drop", 2);
    EXPECT_TRUE(sim::registry::deleteValue(kKey, "drop"));
    reboot();
    EXPECT_TRUE(sim::registry::getValue(kKey, "keep").has_value());
    EXPECT_FALSE(sim::registry::getValue(kKey, "drop").has_value());
    sim::registry::clear();
    // This second restart shows that clear() was saved too; otherwise the key holding keep would
    // be read back.
    reboot();
    EXPECT_FALSE(sim::registry::keyExists(kKey));
}

TEST_F(RegistryFileTest, DamagedLinesAreSkipped) {
    // The machine is stopped first so that the running registry cannot overwrite the handmade
    // file. The inner block closes the stream, so the text is written out before the next boot
    // reads it.
    shutDownMachine();
    {
        std::ofstream out(path_, std::ios::trunc);
        // A value line belongs to the key line above it and holds a name, a type number and the
        // data in hex. The value four stands after the three bad lines, so finding it proves that
        // reading went on and still knew its key.
        out << "veska-registry 1\n"
            << "key \\Registry\\Machine\\Software\\Good\n"
            << "value one 4 01000000\n"
            << "value two 4 0100zz00\n" // bad hex
            << "value three x 01\n"     // bad type
            << "garbage line\n"
            << "value four 3 -\n";
    }
    MachineTest::SetUp();
    EXPECT_TRUE(sim::registry::getValue("\\Registry\\Machine\\Software\\Good", "one").has_value());
    EXPECT_FALSE(sim::registry::getValue("\\Registry\\Machine\\Software\\Good", "two").has_value());
    EXPECT_FALSE(sim::registry::getValue("\\Registry\\Machine\\Software\\Good", "three").has_value());
    EXPECT_TRUE(sim::registry::getValue("\\Registry\\Machine\\Software\\Good", "four").has_value());
    // The base keys are there even though the file did not list them.
    EXPECT_TRUE(sim::registry::keyExists("\\Registry\\Machine\\System\\CurrentControlSet\\Enum"));
}

TEST_F(RegistryFileTest, NamingAFileWhileRunningKeepsTheCurrentRegistry) {
    sim::registry::setFile("");
    sim::registry::setDword(kKey, "before", 7);
    std::string other = path_ + ".other";
    std::remove(other.c_str());
    sim::registry::setFile(other); // does not exist yet: the running registry goes into it
    reboot();
    EXPECT_TRUE(sim::registry::getValue(kKey, "before").has_value());
    // Switching back before the delete keeps a later save from creating the other file again.
    sim::registry::setFile(path_);
    std::remove(other.c_str());
}

} // namespace
} // namespace veska::test
