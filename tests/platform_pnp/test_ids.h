// What the test driver images and the tests agree on: hardware ids, interface classes, and the names
// the drivers log requests by.
#pragma once

#include "platform/kernel/io.h"
#include "tests/platform_pnp/test_log.h"

#include <cstdio>

namespace pnptest {

inline constexpr const char16_t* kBusHardwareId = u"TEST\\BUS_0001";
inline constexpr const char16_t* kChildDeviceId = u"TESTCHILD\\DEV_01";
inline constexpr const char16_t* kChildInstanceId = u"0001";

// The bus's device interface, the child driver's (registered with reference string "wave"), and the
// direct-call interface the child PDO answers to IRP_MN_QUERY_INTERFACE.
inline constexpr GUID kBusInterface = {
    0x1a2b3c4d, 0x0001, 0x4e5f, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
// Differs from kBusInterface in the second field (2 for 1) and in the last byte (8 for 7);
// kLinkInterface follows with 3 and 9. A further interface needs values of its own, since a GUID
// is compared whole.
inline constexpr GUID kChildInterface = {
    0x1a2b3c4d, 0x0002, 0x4e5f, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08}};
inline constexpr GUID kLinkInterface = {
    0x1a2b3c4d, 0x0003, 0x4e5f, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x09}};

// Looks the code up by position, so the result is a string literal that needs no freeing and stays
// valid for the life of the image.
inline const char* PnpMinorName(UCHAR minor) {
    // The order is the numeric order of the IRP_MN_ codes, START_DEVICE being 0. The "0x0E" entry
    // holds the place of a code without a name: dropping it would shift READ_CONFIG from 0x0F and
    // every name after it.
    static const char* const names[] = {"START_DEVICE",
                                        "QUERY_REMOVE_DEVICE",
                                        "REMOVE_DEVICE",
                                        "CANCEL_REMOVE_DEVICE",
                                        "STOP_DEVICE",
                                        "QUERY_STOP_DEVICE",
                                        "CANCEL_STOP_DEVICE",
                                        "QUERY_DEVICE_RELATIONS",
                                        "QUERY_INTERFACE",
                                        "QUERY_CAPABILITIES",
                                        "QUERY_RESOURCES",
                                        "QUERY_RESOURCE_REQUIREMENTS",
                                        "QUERY_DEVICE_TEXT",
                                        "FILTER_RESOURCE_REQUIREMENTS",
                                        "0x0E",
                                        "READ_CONFIG",
                                        "WRITE_CONFIG",
                                        "EJECT",
                                        "SET_LOCK",
                                        "QUERY_ID",
                                        "QUERY_PNP_DEVICE_STATE",
                                        "QUERY_BUS_INFORMATION",
                                        "DEVICE_USAGE_NOTIFICATION",
                                        "SURPRISE_REMOVAL",
                                        "QUERY_LEGACY_BUS_INFORMATION"};
    // The table has 25 entries, so 0x18 gives QUERY_LEGACY_BUS_INFORMATION and 0x19 is the first
    // code to give "other".
    return minor < sizeof(names) / sizeof(names[0]) ? names[minor] : "other";
}

// "who: MINOR" for Plug and Play requests, with the relation or id type where there is one.
inline void LogPnp(const char* who, PIRP irp) {
    // Reads the caller's own stack location, so log before the request is completed or passed
    // down; afterwards the IRP may be gone.
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // A longer line is cut to 95 characters and still terminated, because snprintf is given the
    // size.
    char text[96];
    if (s->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS)
        std::snprintf(text, sizeof text, "%s: %s %d", who, PnpMinorName(s->MinorFunction),
                      static_cast<int>(s->Parameters.QueryDeviceRelations.Type));
    else if (s->MinorFunction == IRP_MN_QUERY_ID)
        std::snprintf(text, sizeof text, "%s: %s %d", who, PnpMinorName(s->MinorFunction),
                      static_cast<int>(s->Parameters.QueryId.IdType));
    else
        std::snprintf(text, sizeof text, "%s: %s", who, PnpMinorName(s->MinorFunction));
    // PnpTestLog makes its own string of the text, so the buffer may go with this frame.
    PnpTestLog(text);
}

// "who: SET_POWER S3" / "who: QUERY_POWER D2" / "who: WAIT_WAKE", with " irql2" when above PASSIVE_LEVEL.
inline void LogPower(const char* who, PIRP irp) {
    // The same rule as in LogPnp: the request must still belong to the caller.
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Indexed by the power minor codes, WAIT_WAKE being 0 and QUERY_POWER 3.
    static const char* const minors[] = {"WAIT_WAKE", "POWER_SEQUENCE", "SET_POWER", "QUERY_POWER"};
    const char* minor = s->MinorFunction < 4 ? minors[s->MinorFunction] : "other";
    char text[96];
    const KIRQL irql = KeGetCurrentIrql();
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
        // State is a union, and Type tells which member of it is valid.
        const bool system = s->Parameters.Power.Type == SystemPowerState;
        // Both enumerations start with an unspecified value at 0, so the number is one above the
        // state's name: PowerSystemSleeping3 is 4 and logs S3, PowerDeviceD0 is 1 and logs D0.
        const int state = system ? static_cast<int>(s->Parameters.Power.State.SystemState) - 1
                                 : static_cast<int>(s->Parameters.Power.State.DeviceState) - 1;
        std::snprintf(text, sizeof text, "%s: %s %c%d%s", who, minor, system ? 'S' : 'D', state,
                      irql > PASSIVE_LEVEL ? " irql2" : "");
    } else {
        // Without a power state to read, the line is the bare name, whatever the IRQL.
        std::snprintf(text, sizeof text, "%s: %s", who, minor);
    }
    PnpTestLog(text);
}

} // namespace pnptest
