// HidD_ and HidP_ calls over the HID class driver's control requests (platform/hid/hidclass.h). Live
// preparsed data blocks are kept in a table of the machine, each with its process, so that a block
// freed twice, or another process's, is refused and what a machine's programs leave is reported at
// shutdown.
#include "platform/win32/hid.h"

#include "platform/hid/hidclass.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/process.h"
#include "platform/win32/device_io.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/user_accounting.h"
#include "platform/win32/last_error.h"

#include <map>
#include <memory>
#include <mutex>

// Fetches a collection's description from the HID class driver by control request and serves
// capability queries from a stored copy. HidD_GetPreparsedData checks the reply and puts the block
// in g_blocks under the calling process; its address is what the program holds. HidP_GetCaps and
// HidD_FreePreparsedData look that address up through LiveBlock, with g_lock held, before using
// it. HidD_GetAttributes asks the driver anew on each call and leaves the table alone.
struct HIDP_PREPARSED_DATA {
    HID_PREPARSED_COLLECTION collection;
};

namespace {

std::mutex g_lock; // guards g_blocks
// The table owns the blocks, and erasing an entry destroys its block. Lookups compare addresses
// only, so a stale pointer from a program is not read.
std::map<const HIDP_PREPARSED_DATA*, std::pair<PEPROCESS, std::unique_ptr<HIDP_PREPARSED_DATA>>> g_blocks;

// The calling process's live block, or null (lock held).
const HIDP_PREPARSED_DATA* LiveBlock(PHIDP_PREPARSED_DATA data) {
    auto it = g_blocks.find(data);
    return it != g_blocks.end() && it->second.first == PsGetCurrentProcess() ? it->second.second.get()
                                                                             : nullptr;
}

// Drops leftovers without a report; counting them is the job of Shutdown.
void Boot() {
    std::lock_guard lock(g_lock);
    g_blocks.clear();
}

// The table is emptied and the lock released before the failure is raised, so the report runs
// without g_lock held.
void Shutdown() {
    std::size_t left = 0;
    {
        std::lock_guard lock(g_lock);
        left = g_blocks.size();
        g_blocks.clear();
    }
    if (left != 0)
        platform::VerifierFail("HidD_FreePreparsedData", "%zu preparsed data blocks not freed", left);
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"HID preparsed data", 511, &Boot, &Shutdown}); }
} g_hook;

} // namespace

std::size_t platform::win32::LivePreparsedData() {
    std::lock_guard lock(g_lock);
    return g_blocks.size();
}

void HidD_GetHidGuid(LPGUID hidGuid) {
    if (hidGuid != nullptr)
        *hidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    // The reply lands in a local record, and attributes is written only after the size check, so a
    // failed call leaves the caller's fields as they were.
    HID_COLLECTION_INFORMATION info{};
    DWORD got = 0;
    if (attributes == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (!DeviceIoControl(device, IOCTL_HID_GET_COLLECTION_INFORMATION, nullptr, 0, &info, sizeof info, &got,
                         nullptr))
        return FALSE;
    // A request that succeeds with a reply of another size still fails here, since some fields
    // might not have been filled.
    if (got != sizeof info)
        return platform::win32::FailWithError(ERROR_GEN_FAILURE);
    attributes->VendorID = info.VendorID;
    attributes->ProductID = info.ProductID;
    attributes->VersionNumber = info.VersionNumber;
    return TRUE;
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsedData) {
    if (preparsedData == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    auto block = std::make_unique<HIDP_PREPARSED_DATA>();
    // The request's output is the process's own memory (this thread's stack); the block keeps a copy.
    decltype(block->collection) received{};
    DWORD got = 0;
    if (!DeviceIoControl(device, IOCTL_HID_GET_COLLECTION_DESCRIPTOR, nullptr, 0, &received, sizeof received,
                         &got, nullptr))
        return FALSE;
    block->collection = received;
    // Size and magic must both match before the block enters the table. On failure the unique_ptr
    // frees it, and the caller's pointer is not written.
    if (got != sizeof block->collection || block->collection.Magic != kHidPreparsedMagic)
        return platform::win32::FailWithError(ERROR_GEN_FAILURE);
    // The raw address is taken first because the move below leaves block empty.
    HIDP_PREPARSED_DATA* const data = block.get();
    // Locked only now, so other threads can use the table while the device request is under way.
    std::lock_guard lock(g_lock);
    g_blocks.emplace(data, std::make_pair(PsGetCurrentProcess(), std::move(block)));
    *preparsedData = data;
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsedData) {
    // One lock spans the check and the erase, so when two threads free the same block one gets
    // TRUE and the other ERROR_INVALID_PARAMETER. Null fails too, as it is not a key in the table.
    std::lock_guard lock(g_lock);
    if (LiveBlock(preparsedData) == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    g_blocks.erase(preparsedData);
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsedData, PHIDP_CAPS caps) {
    // Held until the fields are copied, so a free on another thread cannot destroy the block
    // halfway through.
    std::lock_guard lock(g_lock);
    const HIDP_PREPARSED_DATA* block = LiveBlock(preparsedData);
    // A null caps gets the same status as a dead block. The result is a status code, and the last
    // error is not set here.
    if (block == nullptr || caps == nullptr)
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    // The record is cleared before the copy, which leaves Reserved zero.
    const HID_PREPARSED_COLLECTION& c = block->collection;
    *caps = HIDP_CAPS{};
    caps->Usage = c.Usage;
    caps->UsagePage = c.UsagePage;
    caps->InputReportByteLength = c.InputReportByteLength;
    caps->OutputReportByteLength = c.OutputReportByteLength;
    caps->FeatureReportByteLength = c.FeatureReportByteLength;
    caps->NumberLinkCollectionNodes = c.NumberLinkCollectionNodes;
    caps->NumberInputButtonCaps = c.NumberInputButtonCaps;
    caps->NumberInputValueCaps = c.NumberInputValueCaps;
    caps->NumberInputDataIndices = c.NumberInputDataIndices;
    caps->NumberOutputButtonCaps = c.NumberOutputButtonCaps;
    caps->NumberOutputValueCaps = c.NumberOutputValueCaps;
    caps->NumberOutputDataIndices = c.NumberOutputDataIndices;
    caps->NumberFeatureButtonCaps = c.NumberFeatureButtonCaps;
    caps->NumberFeatureValueCaps = c.NumberFeatureValueCaps;
    caps->NumberFeatureDataIndices = c.NumberFeatureDataIndices;
    return HIDP_STATUS_SUCCESS;
}
