// Group 1, device: version and channel queries, the child driver's unload, and commands that only
// answer success.
#include "platform/kernel/privilege.h"
#include "platform/kernel/rtl_string.h"
#include "usbdriver/device_requests.h"

namespace {

// The service key of the driver that 1/9 asks the system to unload.
constexpr WCHAR CHILD_DRIVER_SERVICE[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VESKA-2_01";

NTSTATUS UnloadChildDriver() {
    if (!SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), UserMode))
        return STATUS_PRIVILEGE_NOT_HELD;
    UNICODE_STRING service;
    RtlInitUnicodeString(&service, CHILD_DRIVER_SERVICE);
    ZwUnloadDriver(&service); // its own result is not reported
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HandleDeviceGroup(DeviceCore* /*core*/, DeviceRequest* request) {
    NTSTATUS status = STATUS_SUCCESS;
    switch (request->command) {
    case REQ_CHECK_INTERFACE:
    case REQ_GET_DRIVER_VERSION:
        SetRequestU32(*request, REQ_AT_VERSION_MAJOR, INTERFACE_VERSION_MAJOR);
        SetRequestU32(*request, REQ_AT_VERSION_MINOR, INTERFACE_VERSION_MINOR);
        break;
    case REQ_GET_CHANNEL_COUNTS:
        SetRequestU32(*request, REQ_AT_OUTPUT_COUNT, DEVICE_OUTPUT_CHANNELS);
        SetRequestU32(*request, REQ_AT_INPUT_COUNT, DEVICE_INPUT_CHANNELS);
        break;
    case REQ_UNLOAD_CHILD_DRIVER:
        status = UnloadChildDriver();
        break;
    case REQ_GET_DEVICE_BYTE:
        SetRequestU32(*request, REQ_AT_DEVICE_BYTE, 0);
        break;
    case REQ_DEVICE_BLOCK_QUERY:
        SetRequestU32(*request, REQ_AT_BLOCK_QUERY, 0);
        break;
    case REQ_DEVICE_NOP4:
    case REQ_DEVICE_NOP5:
    case REQ_DEVICE_NOP10:
    case REQ_DEVICE_NOP12:
    case REQ_DEVICE_NOP13:
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    return status;
}
