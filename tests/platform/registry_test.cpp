// The registry's kernel calls: keys by path and relative to a handle, values of each information class
// with buffers of every interesting size, missing values, access rights, deleted keys, the IRQL rule.
#include "platform/kernel/kernel.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/registry.h"
#include "tests/support/machine_test.h"

#include <vector>

namespace veska::test {
namespace {

// Drives the Zw registry calls and compares the returned status, lengths and buffers with the
// expected ones. The fixture's open, set and query wrap plain strings into the structures the
// calls take, so a test reads as a sequence of steps on handles. Rights are fixed when a handle is
// opened, which is why a test may hold two handles to one key. sim::registry serves as a second
// way in, to look at or delete what the handles refer to.
constexpr const char16_t* kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

class RegistryTest : public MachineTest {
protected:
    // disposition is filled by the create path alone; ZwOpenKey has no such result. With a root
    // handle, path is taken relative to that key.
    NTSTATUS open(HANDLE* h, const char16_t* path, ACCESS_MASK access, bool create = false,
                  HANDLE root = nullptr, ULONG* disposition = nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root,
                                   nullptr);
        return create ? ZwCreateKey(h, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition)
                      : ZwOpenKey(h, access, &attributes);
    }
    // A null name makes an empty counted string, which addresses the key's default value. size is
    // in bytes, also for text.
    NTSTATUS set(HANDLE h, const char16_t* name, ULONG type, const void* data, ULONG size) {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        return ZwSetValueKey(h, &n, 0, type, const_cast<void*>(data), size);
    }
    // length is passed on apart from the buffer, so a test can claim less room than it really has.
    NTSTATUS query(HANDLE h, const char16_t* name, KEY_VALUE_INFORMATION_CLASS cls, void* buffer,
                   ULONG length, ULONG* result) {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        return ZwQueryValueKey(h, &n, cls, buffer, length, result);
    }
};

TEST_F(RegistryTest, KeysAreCreatedOneLevelAtATimeAndOpenedWithoutRegardToCase) {
    HANDLE h = nullptr;
    ULONG disposition = 0;
    std::u16string path = std::u16string(kServices) + u"\\veska";
    ASSERT_EQ(open(&h, path.c_str(), KEY_ALL_ACCESS, true, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // Creating a key that exists opens it, so the status is the same as before and the disposition
    // is what tells the two outcomes apart.
    ASSERT_EQ(open(&h, path.c_str(), KEY_READ, true, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(h);
    EXPECT_EQ(open(&h, u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\VESKA", KEY_READ),
              STATUS_SUCCESS);
    ZwClose(h);

    // Missing keys on the way are not created; relative paths need a root handle.
    EXPECT_EQ(open(&h, (path + u"\\a\\b").c_str(), KEY_ALL_ACCESS, true), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(open(&h, (path + u"\\missing").c_str(), KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(open(&h, u"relative", KEY_READ), STATUS_OBJECT_NAME_INVALID);

    HANDLE root = nullptr;
    ASSERT_EQ(open(&root, path.c_str(), KEY_READ), STATUS_SUCCESS);
    // What counts is the right of the root handle: it was opened with KEY_READ, so asking for
    // KEY_ALL_ACCESS on the new key does not help.
    EXPECT_EQ(open(&h, u"Parameters", KEY_ALL_ACCESS, true, root), STATUS_ACCESS_DENIED); // no create right
    ZwClose(root);
    ASSERT_EQ(open(&root, path.c_str(), KEY_ALL_ACCESS), STATUS_SUCCESS);
    ASSERT_EQ(open(&h, u"Parameters", KEY_ALL_ACCESS, true, root), STATUS_SUCCESS);
    ZwClose(h);
    ZwClose(root);
    EXPECT_TRUE(sim::registry::keyExists(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska\\Parameters"));
}

TEST_F(RegistryTest, ValuesRoundTripAndRespectTheHandlesRights) {
    HANDLE w = nullptr;
    // KEY_WRITE carries no right to query values, so this handle can set Level but not read it
    // back.
    ASSERT_EQ(open(&w, (std::u16string(kServices) + u"\\veska").c_str(), KEY_WRITE, true), STATUS_SUCCESS);
    ULONG dword = 0x12345678;
    EXPECT_EQ(set(w, u"Level", REG_DWORD, &dword, 4), STATUS_SUCCESS);
    UCHAR bytes[3] = {9, 8, 7};
    EXPECT_EQ(set(w, u"Blob", REG_BINARY, bytes, 3), STATUS_SUCCESS);
    EXPECT_EQ(set(w, nullptr, REG_SZ, u"default", 16), STATUS_SUCCESS);
    ULONG result = 0;
    UCHAR buffer[64];
    EXPECT_EQ(query(w, u"Level", KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_ACCESS_DENIED);

    HANDLE r = nullptr;
    ASSERT_EQ(open(&r, (std::u16string(kServices) + u"\\veska").c_str(), KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(set(r, u"Level", REG_DWORD, &dword, 4), STATUS_ACCESS_DENIED);
    ASSERT_EQ(query(r, u"level", KeyValuePartialInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    // partial stays pointed at buffer, so after a later query into the same buffer it shows the
    // new answer without another cast.
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->Type, REG_DWORD);
    EXPECT_EQ(partial->DataLength, 4u);
    EXPECT_EQ(std::memcmp(partial->Data, &dword, 4), 0);

    // Overwriting changes type and length.
    EXPECT_EQ(set(w, u"Level", REG_BINARY, bytes, 2), STATUS_SUCCESS);
    ASSERT_EQ(query(r, u"Level", KeyValuePartialInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    EXPECT_EQ(partial->Type, REG_BINARY);
    EXPECT_EQ(result, 14u);

    EXPECT_EQ(query(r, u"Nothing", KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Blob");
    // Deleting a value needs the right to set values, which the read handle lacks. The value is
    // therefore still there for the write handle to delete, once.
    EXPECT_EQ(ZwDeleteValueKey(r, &name), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteValueKey(w, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(w, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(query(r, u"Blob", KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);

    auto seen =
        sim::registry::getValue("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska", "");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->type, REG_SZ);
    EXPECT_EQ(seen->data.size(), 16u);

    ZwClose(w);
    ZwClose(r);
    // The second close returns the status and also records a violation, which the test takes away
    // as expected. The closed handle is then refused by a set as well.
    EXPECT_EQ(ZwClose(r), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(tookViolation({"ZwClose", "not an open kernel handle"}));
    EXPECT_EQ(set(r, u"Level", REG_DWORD, &dword, 4), STATUS_INVALID_HANDLE);
}

struct ShortCase {
    const char* name;
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
};

TEST_F(RegistryTest, ShortBuffersAnswerTheLengthNeeded) {
    // A 276-byte value named like the device configuration's.
    std::vector<UCHAR> data(276);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<UCHAR>(i);
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, (std::u16string(kServices) + u"\\veska").c_str(), KEY_ALL_ACCESS, true),
              STATUS_SUCCESS);
    ASSERT_EQ(set(h, u"MixeVESKA-210", REG_BINARY, data.data(), 276), STATUS_SUCCESS);

    // 13 characters take 26 bytes, so the name ends at 20 + 26 = 46; the data is aligned up to 48
    // and ends at 324. The partial form has no name and needs 12 + 276 = 288.
    const ULONG fullNeeded = 48 + 276; // fixed part 20, name 26, data at 48
    const ULONG partialNeeded = 12 + 276;
    // The rows sit at the limits. Below the fixed part the answer is STATUS_BUFFER_TOO_SMALL; from
    // there up to one byte short it is STATUS_BUFFER_OVERFLOW with a partial answer; from the
    // needed length on it is success. For the full class these limits are tried with 19, 20, 323
    // and 324 bytes.
    const ShortCase cases[] = {
        {"full, no room", KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {"full, below the fixed part", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
        {"full, fixed part only", KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
        {"full, one byte short", KeyValueFullInformation, fullNeeded - 1, STATUS_BUFFER_OVERFLOW},
        {"full, exact", KeyValueFullInformation, fullNeeded, STATUS_SUCCESS},
        {"full, the driver's scratch buffer", KeyValueFullInformation, 276 + 80, STATUS_SUCCESS},
        {"partial, below the fixed part", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
        {"partial, fixed part only", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
        {"partial, exact", KeyValuePartialInformation, partialNeeded, STATUS_SUCCESS},
        {"basic, fixed part only", KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW},
        {"basic, exact", KeyValueBasicInformation, 12 + 26, STATUS_SUCCESS},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight guard bytes follow the claimed length. They also keep buffer[0] valid to read when
        // the length is 0.
        std::vector<UCHAR> buffer(c.length + 8, 0xCC);
        ULONG result = 0;
        EXPECT_EQ(query(h, u"MixeVESKA-210", c.cls, buffer.data(), c.length, &result), c.status);
        ULONG needed = c.cls == KeyValueFullInformation      ? fullNeeded
                       : c.cls == KeyValuePartialInformation ? partialNeeded
                                                             : 12 + 26;
        // The length needed is reported whatever the status, so a caller can size its buffer from
        // a failed query.
        EXPECT_EQ(result, needed);
        for (std::size_t i = c.length; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCC) << "written past the buffer at " << i;
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer[0], 0xCC); // nothing written
        }
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            ULONG type = 0;
            std::memcpy(&type, buffer.data() + 4, 4);
            EXPECT_EQ(type, REG_BINARY); // the fixed part is there
        }
        if (c.status == STATUS_SUCCESS && c.cls == KeyValueFullInformation) {
            auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
            EXPECT_EQ(full->Type, REG_BINARY);
            EXPECT_EQ(full->DataLength, 276u);
            EXPECT_EQ(full->NameLength, 26u);
            EXPECT_EQ(full->DataOffset, 48u);
            // The name is not terminated, so it is built from a count: 26 bytes are 13 characters.
            EXPECT_EQ(std::u16string(full->Name, 13), u"MixeVESKA-210");
            EXPECT_EQ(std::memcmp(buffer.data() + full->DataOffset, data.data(), 276), 0);
        }
        if (c.status == STATUS_SUCCESS && c.cls == KeyValueBasicInformation) {
            auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
            EXPECT_EQ(basic->NameLength, 26u);
            EXPECT_EQ(std::u16string(basic->Name, 13), u"MixeVESKA-210");
        }
    }
    ZwClose(h);
}

TEST_F(RegistryTest, DeletedKeyAnswersKeyDeletedThroughOpenHandles) {
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, (std::u16string(kServices) + u"\\gone").c_str(), KEY_ALL_ACCESS, true),
              STATUS_SUCCESS);
    ULONG v = 1;
    ASSERT_EQ(set(h, u"x", REG_DWORD, &v, 4), STATUS_SUCCESS);
    EXPECT_TRUE(sim::registry::deleteKey("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\gone"));
    // The handle itself stays valid after the key is gone, so the answer is STATUS_KEY_DELETED and
    // not STATUS_INVALID_HANDLE, and the handle still has to be closed.
    EXPECT_EQ(set(h, u"x", REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    ULONG result = 0;
    UCHAR buffer[32];
    EXPECT_EQ(query(h, u"x", KeyValuePartialInformation, buffer, sizeof buffer, &result), STATUS_KEY_DELETED);
    ZwClose(h);
    HANDLE again = nullptr;
    EXPECT_EQ(open(&again, (std::u16string(kServices) + u"\\gone").c_str(), KEY_READ),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, CallsAbovePassiveLevelAreReported) {
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, (std::u16string(kServices) + u"\\irql").c_str(), KEY_ALL_ACCESS, true),
              STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    ULONG v = 1;
    set(h, u"x", REG_DWORD, &v, 4);
    // The IRQL goes back down before the handle is closed, since ZwClose also has to run at
    // PASSIVE_LEVEL. The status of the set is ignored; the recorded violation is what counts.
    KeLowerIrql(old);
    EXPECT_TRUE(tookViolation({"ZwSetValueKey", "PASSIVE_LEVEL"}));
    ZwClose(h);
}

TEST_F(RegistryTest, MalformedArgumentsAreRefused) {
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, (std::u16string(kServices) + u"\\args").c_str(), KEY_ALL_ACCESS, true),
              STATUS_SUCCESS);
    // A length of 3 bytes cuts a UTF-16 unit in half. The string is built by hand because set()
    // would count whole units.
    UNICODE_STRING odd{3, 4, const_cast<PWSTR>(u"ab")};
    ULONG v = 0;
    EXPECT_EQ(ZwSetValueKey(h, &odd, 0, REG_DWORD, &v, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(h, u"x", REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
    ULONG result = 0;
    // x was never stored, because the set above was refused. STATUS_INVALID_PARAMETER instead of a
    // missing name therefore shows that the arguments are checked before the value is looked up.
    EXPECT_EQ(query(h, u"x", static_cast<KEY_VALUE_INFORMATION_CLASS>(9), &v, 4, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(query(h, u"x", KeyValuePartialInformation, &v, 4, nullptr), STATUS_INVALID_PARAMETER);
    ZwClose(h);
}

} // namespace
} // namespace veska::test
