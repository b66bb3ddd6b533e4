// The load-driver privilege per process and the unload request.
#include "platform/kernel/privilege.h"
#include "platform/kernel/process.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"

namespace {

// One test grants and revokes the privilege and asks for it from inside each process, since the
// answer depends on the current process and on the mode passed. The other loads a driver and
// requests the unload of its service and of an unknown one.
class PrivilegeTest : public veska::test::MachineTest {};

TEST_F(PrivilegeTest, LoadDriverPrivilegeIsPerProcess) {
    PEPROCESS admin = sim::process::create("admin");
    PEPROCESS user = sim::process::create("user");
    const LUID load = RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE);
    sim::process::setPrivilege(admin, SE_LOAD_DRIVER_PRIVILEGE, true);
    sim::process::runInProcess(admin, [&] { EXPECT_TRUE(SeSinglePrivilegeCheck(load, UserMode)); });
    sim::process::runInProcess(user, [&] {
        EXPECT_FALSE(SeSinglePrivilegeCheck(load, UserMode));
        // KernelMode passes although this process was never granted the privilege.
        EXPECT_TRUE(SeSinglePrivilegeCheck(load, KernelMode));
    });
    sim::process::setPrivilege(admin, SE_LOAD_DRIVER_PRIVILEGE, false);
    sim::process::runInProcess(admin, [&] { EXPECT_FALSE(SeSinglePrivilegeCheck(load, UserMode)); });
    sim::process::exitProcess(admin);
    sim::process::exitProcess(user);
}

NTSTATUS EmptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

TEST_F(PrivilegeTest, UnloadRequestIsRecordedAndAnswersWhetherTheServiceIsKnown) {
    // The name differs in case from the last component of the registry path below, so the match
    // must ignore case.
    PDRIVER_OBJECT driver = sim::io::loadDriver("VESKA-2_01", &EmptyEntry);
    UNICODE_STRING known, unknown;
    RtlInitUnicodeString(&known, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska-2_01");
    RtlInitUnicodeString(&unknown, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nothing");
    EXPECT_EQ(ZwUnloadDriver(&known), STATUS_SUCCESS);
    EXPECT_EQ(ZwUnloadDriver(&unknown), STATUS_OBJECT_NAME_NOT_FOUND);
    // The refused request is recorded as well, hence two entries, and the text is kept as passed,
    // in lower case, not as the driver's name is spelled.
    const std::vector<std::string> requests = sim::process::unloadRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\veska-2_01");
    // The request did not remove the driver, so the test still unloads it.
    sim::io::unloadDriver(driver);
}

} // namespace
