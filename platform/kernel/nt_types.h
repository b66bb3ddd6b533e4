// Basic types of the kernel platform with the widths the drivers expect (64-bit build, LLP64 widths:
// LONG and ULONG are 32-bit, pointer-sized integers are 64-bit), status codes and small records.
// Kernel code includes this through kernel.h; it uses freestanding headers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using VOID = void;
using PVOID = void*;
using CHAR = char;
using PCHAR = char*;
using PCSTR = const char*;
using UCHAR = std::uint8_t;
using PUCHAR = std::uint8_t*;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using PUSHORT = std::uint16_t*;
using LONG = std::int32_t;
using PLONG = std::int32_t*;
using ULONG = std::uint32_t;
using PULONG = std::uint32_t*;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using PULONG_PTR = std::uintptr_t*;
using SIZE_T = std::size_t;
using BOOLEAN = std::uint8_t;
using PBOOLEAN = std::uint8_t*;
using WCHAR = char16_t;
using PWCHAR = char16_t*;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;
using NTSTATUS = std::int32_t;
using KIRQL = std::uint8_t;
using PKIRQL = std::uint8_t*;
using KPRIORITY = std::int32_t;
using ACCESS_MASK = std::uint32_t;

// BOOLEAN is one byte, so assigning a wider integer keeps its low eight bits: 0x100 becomes 0
// (FALSE). Values such as 2 are true yet unequal to TRUE, so test for nonzero rather than
// comparing with TRUE.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Handles are distinct pointer-sized types.
struct HANDLE_TAG;
using HANDLE = HANDLE_TAG*;
using PHANDLE = HANDLE*;

// Both views share the same eight bytes. On a little-endian machine QuadPart equals HighPart *
// 2^32 + LowPart; a QuadPart of -1 reads back as LowPart 0xFFFFFFFF and HighPart -1, so the sign
// sits in HighPart alone.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes, so this also proves that there is no padding.
// IsEqualGUID depends on that, because memcmp would compare padding bytes too.
static_assert(sizeof(GUID) == 16);

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}

// A counted string: both lengths are in bytes, so three characters give a Length of 6, and Length
// / sizeof(WCHAR) is the character count. Buffer need not end in a null, so code must stop at
// Length. The 16-bit fields limit a string to 32767 whole characters.
struct UNICODE_STRING {
    USHORT Length;        // bytes, without a terminating null
    USHORT MaximumLength; // bytes of Buffer
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

enum KPROCESSOR_MODE : CHAR { KernelMode = 0, UserMode = 1 };

// ---- status values -------------------------------------------------------------------------------
constexpr bool NT_SUCCESS(NTSTATUS s) {
    // Tests the sign bit, so STATUS_PENDING and STATUS_TIMEOUT count as success; a caller that
    // must tell them apart compares the value itself.
    return s >= 0;
}
// The top two bits are the severity, and 3 means error. The cast to unsigned makes the shift bring
// in zeros. STATUS_BUFFER_OVERFLOW (0x80000005) yields 2, so it is neither NT_SUCCESS nor
// NT_ERROR.
constexpr bool NT_ERROR(NTSTATUS s) {
    return (static_cast<ULONG>(s) >> 30) == 3;
}

// Codes from 0x80000000 up do not fit a signed 32-bit value, so they are written unsigned and
// converted here with the bits kept: 0xC0000001 becomes -1073741823.
constexpr NTSTATUS NtStatus(ULONG v) {
    return static_cast<NTSTATUS>(v);
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// Equal to STATUS_SUCCESS, so one switch cannot have a case for both.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatus(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatus(0xC0000016);
inline constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NtStatus(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = NtStatus(0xC0000043);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatus(0xC0000056);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = NtStatus(0xC0000061);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NtStatus(0xC000009C);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatus(0xC000009D);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NtStatus(0xC00000A3);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = NtStatus(0xC00000C0);
inline constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = NtStatus(0xC0000182);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = NtStatus(0xC0000206);
inline constexpr NTSTATUS STATUS_NOT_FOUND = NtStatus(0xC0000225);
inline constexpr NTSTATUS STATUS_NO_MATCH = NtStatus(0xC0000272);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = NtStatus(0xC00002B6);

// ---- memory helpers ------------------------------------------------------------------------------
inline void RtlZeroMemory(void* d, SIZE_T n) {
    std::memset(d, 0, n);
}
// The length comes before the fill value, the reverse of memset; both are integers, so swapped
// arguments still compile.
inline void RtlFillMemory(void* d, SIZE_T n, UCHAR v) {
    std::memset(d, v, n);
}
// The ranges must not overlap, as for memcpy; RtlMoveMemory handles overlapping ones.
inline void RtlCopyMemory(void* d, const void* s, SIZE_T n) {
    std::memcpy(d, s, n);
}
inline void RtlMoveMemory(void* d, const void* s, SIZE_T n) {
    std::memmove(d, s, n);
}
// Answers how many leading bytes match, not an ordering as memcmp does: {1, 2, 3} against {1, 2,
// 4} gives 2. The ranges are equal when the result is n, and an n of 0 gives 0.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
    const auto* pa = static_cast<const UCHAR*>(a);
    const auto* pb = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && pa[i] == pb[i])
        ++i;
    return i;
}

// Steps back from a field to the record that holds it. The char pointer makes the subtraction
// count bytes: a Buffer field at offset 8 and address 0x1008 gives a UNICODE_STRING at 0x1000.
// Null is not checked for.
#define CONTAINING_RECORD(address, type, field)                                                              \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// ---- I/O control codes ---------------------------------------------------------------------------
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;
// Packs the method into bits 0-1, the function into bits 2-13, the access into bits 14-15 and the
// device type from bit 16 up. CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x220000
// | 0x2000 = 0x222000. Nothing is masked, so a function above 0xFFF would spill into the access
// bits.
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// Must stay a power of two: mdl.cpp uses the size minus one as a mask to split an address into
// page and offset.
inline constexpr SIZE_T PAGE_SIZE = 4096;
