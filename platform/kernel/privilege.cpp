// Privileges of processes and the driver unload request. A user process holds the privileges the
// simulation granted it (sim::process::setPrivilege); ZwUnloadDriver only records what it is asked, for
// the driver loader, and answers whether a loaded driver has that service key.
#include "platform/kernel/privilege.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"

namespace {

// Folds only the letters a to z, one unit for one unit, so texts of different length can't match:
// "Foo" equals "FOO", while letters outside ASCII must be identical.
bool SameTextIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - u'a' + u'A');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// The process checked is the current one, so a thread attached to another process is judged by
// that process's privileges.
BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE accessMode) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        platform::VerifierFail("SeSinglePrivilegeCheck", "called at IRQL %u (APC_LEVEL at most)",
                               KeGetCurrentIrql());
    if (accessMode == KernelMode)
        return TRUE;
    // The set is searched by LowPart alone, so without this test {10, 1} would pass as privilege
    // 10. Negative values from RtlConvertLongToLuid carry HighPart -1 and end here too.
    if (privilegeValue.HighPart != 0)
        return FALSE;
    PEPROCESS process = PsGetCurrentProcess();
    platform::process::ProcessState* s = platform::process::StateOf(process, "SeSinglePrivilegeCheck");
    if (!s)
        return FALSE;
    std::lock_guard lock(s->lock);
    return s->privileges.count(static_cast<long>(privilegeValue.LowPart)) ? TRUE : FALSE;
}

NTSTATUS ZwUnloadDriver(PUNICODE_STRING driverServiceName) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail("ZwUnloadDriver", "called at IRQL %u (PASSIVE_LEVEL only)",
                               KeGetCurrentIrql());
    if (!driverServiceName || !driverServiceName->Buffer)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Length counts bytes, so 12 bytes make 6 units; the copy needs no terminator.
    const std::u16string key(driverServiceName->Buffer, driverServiceName->Length / sizeof(WCHAR));
    // Recorded before the search, so a request that matches no driver is listed as well.
    platform::process::NoteUnloadRequest(platform::utf16::ToUtf8(key.data(), key.size()));
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (PDRIVER_OBJECT driver : platform::io::LiveDrivers()) {
        // A driver without a Platform record can't match and is skipped.
        if (driver->Platform && SameTextIgnoringCase(driver->Platform->serviceKey, key))
            status = STATUS_SUCCESS;
    }
    return status;
}
