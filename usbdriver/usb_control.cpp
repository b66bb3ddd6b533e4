// USB control layer.
//
// Model: every request here is a URB sent synchronously to the next lower driver (UsbCallSync) from
// passive level: Plug and Play's start and stop, device requests and kernel-link commands. The layer
// keeps what the configuration answered (descriptor copies, configuration handle, one private copy
// of each interface record and references to up to 30 of their pipes) in the stream engine; the
// isochronous cycle uses those pipes and is the one user of SubmitUrbAsync. URBs and descriptor
// buffers come from nonpaged pool (ENGINE_POOL_TAG) and are freed before the operation returns, except
// the descriptors and interface copies that the engine keeps until it closes.
#include "usbdriver/usb_control.h"

#include "platform/kernel/debug_print.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pool.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

// Audio Class 1 sampling-frequency control.
inline constexpr UCHAR AUDIO_SET_CUR = 0x01;
inline constexpr UCHAR AUDIO_GET_CUR = 0x81;
inline constexpr USHORT AUDIO_SAMPLING_FREQ_CONTROL = 0x0100; // control selector 1 in the high byte
inline constexpr ULONG AUDIO_RATE_BYTES = 3;                  // Hz, little-endian

// Attempts of each descriptor read at open, minus one.
inline constexpr ULONG DESCRIPTOR_RETRIES = 2;
// Interface numbers searched for the configuration's interfaces.
inline constexpr LONG MAX_INTERFACE_NUMBER = 256;

// URB function per descriptor recipient.
constexpr USHORT DESCRIPTOR_FUNCTIONS[] = {
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,    // USB_RECIPIENT_DEVICE
    URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, // USB_RECIPIENT_INTERFACE
    URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,  // USB_RECIPIENT_ENDPOINT
};

// Nonpaged and zeroed, so the builders and callers need to fill only the fields their request
// uses. The result is null when the pool is exhausted. The block goes back through
// FreeEngineBlock, which frees with the same tag.
PURB AllocUrb(SIZE_T bytes) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, bytes, ENGINE_POOL_TAG));
    if (urb != nullptr)
        RtlZeroMemory(urb, bytes);
    return urb;
}

// Takes null, so the cleanup paths can hand over blocks whose allocation failed or was not
// reached. It suits blocks allocated with ENGINE_POOL_TAG; the untagged rate block and the URB
// that USBD creates go through ExFreePool instead.
void FreeEngineBlock(PVOID p) {
    if (p != nullptr)
        ExFreePoolWithTag(p, ENGINE_POOL_TAG);
}

// This count is also the length of interfaceList, so the configuration descriptor has to stay in
// the engine for as long as the list does. With a null descriptor the loops over the list would
// run zero times, and FreeInterfaceCopies would release the list but not its records.
ULONG InterfaceCount(const StreamEngine* engine) {
    return engine->configDescriptor != nullptr ? engine->configDescriptor->bNumInterfaces : 0;
}

// Pipes a kept interface record really holds: its count, bounded by the record's own length.
ULONG PipesOf(const USBD_INTERFACE_INFORMATION* info) {
    // Size of the fixed part before the pipe array. A shorter record holds no pipe, and the early
    // return also keeps the unsigned subtraction below from wrapping.
    const SIZE_T head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    if (info->Length < head)
        return 0;
    const ULONG room = static_cast<ULONG>((info->Length - head) / sizeof(USBD_PIPE_INFORMATION));
    // The smaller of the two counts wins: a record that claims 4 pipes but has room for 2 counts
    // as 2, so no caller walks past the end of the copy.
    return info->NumberOfPipes < room ? info->NumberOfPipes : room;
}

// pipes / pipeCount from every interface copy, in list order, at most ENGINE_MAX_PIPES.
void RebuildPipeList(StreamEngine* engine) {
    // Every slot is cleared first, because the new set may be shorter than the last and leftover
    // entries could point into records that have been freed.
    for (PUSBD_PIPE_INFORMATION& pipe : engine->pipes)
        pipe = nullptr;
    ULONG count = 0;
    const ULONG interfaces = engine->interfaceList != nullptr ? InterfaceCount(engine) : 0;
    for (ULONG i = 0; i < interfaces; ++i) {
        PUSBD_INTERFACE_INFORMATION info = engine->interfaceList[i];
        if (info == nullptr)
            continue;
        const ULONG pipes = PipesOf(info);
        // The entries are pointers into the interface copies, not copies themselves, so this list
        // must be rebuilt whenever a record is replaced. Pipes beyond ENGINE_MAX_PIPES are left
        // out without an error.
        for (ULONG p = 0; p < pipes && count < ENGINE_MAX_PIPES; ++p)
            engine->pipes[count++] = &info->Pipes[p];
    }
    engine->pipeCount = count;
}

// Also serves an engine that has no list. The pipe pointers are cleared along with the copies
// because they point into them. The configuration descriptor must still be in place, since it
// supplies the number of records to free.
void FreeInterfaceCopies(StreamEngine* engine) {
    if (engine->interfaceList != nullptr) {
        const ULONG interfaces = InterfaceCount(engine);
        for (ULONG i = 0; i < interfaces; ++i) {
            FreeEngineBlock(engine->interfaceList[i]);
            engine->interfaceList[i] = nullptr;
        }
        FreeEngineBlock(engine->interfaceList);
        engine->interfaceList = nullptr;
    }
    for (PUSBD_PIPE_INFORMATION& pipe : engine->pipes)
        pipe = nullptr;
    engine->pipeCount = 0;
}

// A private copy of an interface record of `length` bytes.
PUSBD_INTERFACE_INFORMATION CopyInterface(const USBD_INTERFACE_INFORMATION* info, SIZE_T length) {
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, length, ENGINE_POOL_TAG));
    if (copy != nullptr) {
        RtlCopyMemory(copy, info, length);
        // Length is set to the size really allocated, whatever the source record said, because
        // PipesOf later uses it as the bound for reading pipes.
        copy->Length = static_cast<USHORT>(length);
    }
    return copy;
}

// One class request carrying the sampling frequency: SET_CUR to an endpoint or GET_CUR from the
// interface. The URB and its data come from `pool` (the rate request is untagged).
NTSTATUS RateRequest(StreamEngine* engine, USHORT function, ULONG flags, UCHAR request, USHORT index,
                     UCHAR* bytes, ULONG* transferred, bool untagged) {
    constexpr SIZE_T urbBytes = sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    // URB and data share one allocation, with the data offset rounded up to a multiple of 8: an
    // URB of 100 bytes would put the data at 104 and make the block 112 bytes, while one of 104
    // would need no padding.
    constexpr SIZE_T dataOffset = (urbBytes + 7) & ~SIZE_T{7};
    constexpr SIZE_T total = dataOffset + 8;
    auto* block = static_cast<PUCHAR>(untagged ? ExAllocatePool(NonPagedPool, total)
                                               : ExAllocatePoolWithTag(NonPagedPool, total, ENGINE_POOL_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (block != nullptr) {
        RtlZeroMemory(block, total);
        auto* urb = reinterpret_cast<PURB>(block);
        PUCHAR data = block + dataOffset;
        // The caller's bytes live on its stack, so the transfer works on this nonpaged copy. For a
        // GET_CUR the copied bytes are mere placeholders that the answer overwrites.
        RtlCopyMemory(data, bytes, AUDIO_RATE_BYTES);
        UsbBuildVendorRequest(urb, function, static_cast<USHORT>(urbBytes), flags, 0, request,
                              AUDIO_SAMPLING_FREQ_CONTROL, index, data, nullptr, AUDIO_RATE_BYTES, nullptr);
        status = UsbCallSync(engine, urb);
        // The caller's bytes and count change only on success, so a caller that looks at the count
        // after a failure must have initialised it.
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(bytes, data, AUDIO_RATE_BYTES);
            *transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
        }
        // The release has to mirror the allocation above: a block from the untagged call carries
        // no ENGINE_POOL_TAG, so freeing it with that tag would be a mismatch.
        if (untagged)
            ExFreePool(block);
        else
            ExFreePoolWithTag(block, ENGINE_POOL_TAG);
    }
    return status;
}

} // namespace

// Sends one URB down the stack and returns once it has completed, so the caller may read the
// answer in the URB and free it straight away. It has to run at PASSIVE_LEVEL because it builds a
// synchronous request and may wait. The URB remains the caller's on every path.
NTSTATUS UsbCallSync(StreamEngine* engine, PURB urb) {
    NTSTATUS status = STATUS_SUCCESS;
    if (LoadAcquire(engine->firmwareUpdate) != 0) {
        DbgPrint("UsbCallSync ERROR FIRMWARE UPDATE IS RUNNING !!!!\n");
        status = STATUS_UNSUCCESSFUL;
    } else if (urb == nullptr) {
        DbgPrint("UsbCallSync pUrb not valid\n");
        status = STATUS_UNSUCCESSFUL;
    } else {
        // The event and the status block sit on this stack frame and are written when the request
        // completes. That is why the wait below has no timeout and is not alertable: returning
        // early would let the completion write into a dead frame.
        KEVENT done;
        IO_STATUS_BLOCK ioStatus = {};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The TRUE argument makes this an internal device control request, the kind USB drivers
        // accept URBs through. The I/O manager frees this IRP on completion, so nothing here does.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, engine->lowerDevice, nullptr,
                                                 0, nullptr, 0, TRUE, &done, &ioStatus);
        if (irp == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The USB stack takes the URB from Argument1 of the next stack location, not from the
            // input or output buffer, which is why both buffers are passed as null with length 0.
            IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
            status = IoCallDriver(engine->lowerDevice, irp);
            // Without STATUS_PENDING the returned value is already the final result. With it, the
            // real result is in ioStatus, and only after the event has been signalled.
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                status = ioStatus.Status;
            }
        }
    }
    return status;
}

// Sends an IRP that the caller owns and may reuse, so the stack location is filled in by hand for
// each submission. The transfer's outcome reaches the completion routine; the value returned here
// is just the lower driver's immediate answer. The firmwareUpdate check in UsbCallSync does not
// apply on this path.
NTSTATUS SubmitUrbAsync(StreamEngine* engine, PIRP irp, IsoTransfer* transfer,
                        PIO_COMPLETION_ROUTINE completion) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.Others.Argument1 = transfer->urb;
    // Parameters is a union, but Argument1 overlays the output length rather than IoControlCode,
    // so both assignments hold.
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // The three TRUE values request the routine on success, error and cancellation alike, so the
    // transfer is handed back however it ends.
    IoSetCompletionRoutine(irp, completion, transfer, TRUE, TRUE, TRUE);
    return IoCallDriver(engine->lowerDevice, irp);
}

// Reads exactly `length` bytes, making up to retries + 1 attempts (retries 2 gives three). On
// success the caller owns the buffer and frees it with ENGINE_POOL_TAG; on failure *descriptor is
// null.
NTSTATUS UsbGetDescriptor(StreamEngine* engine, ULONG recipient, UCHAR type, UCHAR index, USHORT languageId,
                          ULONG retries, ULONG length, PVOID* descriptor) {
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR buffer = nullptr;
    PURB urb = nullptr;
    *descriptor = nullptr;
    // The recipient indexes DESCRIPTOR_FUNCTIONS, so a value past the last recipient must be
    // refused before the table is read.
    if (recipient > USB_RECIPIENT_ENDPOINT || length == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        constexpr SIZE_T urbBytes = sizeof(URB_CONTROL_DESCRIPTOR_REQUEST);
        buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, ENGINE_POOL_TAG));
        urb = AllocUrb(urbBytes);
        // The starting status doubles as the loop's gate: the data error lets the first attempt
        // run, while a failed allocation keeps the loop from touching null blocks. The same test
        // ends the retries early when UsbCallSync itself runs out of resources.
        status =
            buffer != nullptr && urb != nullptr ? STATUS_DEVICE_DATA_ERROR : STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG attempt = 0; status != STATUS_INSUFFICIENT_RESOURCES && attempt <= retries; ++attempt) {
            // Buffer and URB are prepared afresh for each attempt: the zeroing keeps an earlier
            // answer from passing the type check, and the completed URB has its requested length
            // replaced by the transferred one.
            RtlZeroMemory(buffer, length);
            UsbBuildGetDescriptorRequest(urb, static_cast<USHORT>(urbBytes), DESCRIPTOR_FUNCTIONS[recipient],
                                         type, index, languageId, buffer, nullptr, length, nullptr);
            status = UsbCallSync(engine, urb);
            // TransferBufferLength now holds the bytes received, and byte 1 of a descriptor is its
            // type. A request for 18 bytes answered with 8 therefore counts as a data error and is
            // tried again, even though the transfer succeeded.
            if (NT_SUCCESS(status) && (urb->UrbControlDescriptorRequest.TransferBufferLength != length ||
                                       length < 2 || buffer[1] != type))
                status = STATUS_DEVICE_DATA_ERROR;
            if (NT_SUCCESS(status))
                break;
        }
    }
    if (NT_SUCCESS(status)) {
        *descriptor = buffer;
    } else {
        FreeEngineBlock(buffer);
    }
    FreeEngineBlock(urb);
    return status;
}

// Three reads: the device descriptor, the fixed head of the configuration descriptor, then the
// whole configuration at the length the head gives. The engine receives both pointers together
// once all have succeeded. They are overwritten without being freed, so the engine must hold no
// descriptors on entry.
NTSTATUS UsbReadDescriptors(StreamEngine* engine) {
    PVOID device = nullptr;
    PVOID head = nullptr;
    PVOID whole = nullptr;
    NTSTATUS status = UsbGetDescriptor(engine, USB_RECIPIENT_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                       DESCRIPTOR_RETRIES, sizeof(USB_DEVICE_DESCRIPTOR), &device);
    if (NT_SUCCESS(status))
        status = UsbGetDescriptor(engine, USB_RECIPIENT_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                  DESCRIPTOR_RETRIES, sizeof(USB_CONFIGURATION_DESCRIPTOR), &head);
    if (NT_SUCCESS(status)) {
        const USHORT total = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(head)->wTotalLength;
        // The total includes the head itself, so a smaller value cannot be genuine, and later
        // parsing would read past so small a buffer.
        if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
            status = STATUS_DEVICE_DATA_ERROR;
        else
            status = UsbGetDescriptor(engine, USB_RECIPIENT_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                      DESCRIPTOR_RETRIES, total, &whole);
    }
    FreeEngineBlock(head);
    if (NT_SUCCESS(status)) {
        engine->deviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(device);
        engine->configDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole);
    } else {
        // The whole configuration needs no release here: it is the last read, and UsbGetDescriptor
        // leaves its result null when it fails.
        FreeEngineBlock(device);
    }
    return status;
}

// Builds the input for USBD's configuration request: one entry per interface at alternate 0,
// closed by an extra zeroed entry that marks the end. The entries point into `config`, which must
// outlive the list. The caller frees the list with ENGINE_POOL_TAG.
PUSBD_INTERFACE_LIST_ENTRY UsbBuildInterfaceList(PUSB_CONFIGURATION_DESCRIPTOR config) {
    const ULONG count = config->bNumInterfaces;
    const SIZE_T bytes = (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list =
        static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, bytes, ENGINE_POOL_TAG));
    if (list != nullptr) {
        RtlZeroMemory(list, bytes);
        ULONG found = 0;
        // Interface numbers may have gaps, so the search goes by number until enough are found.
        // With two interfaces numbered 0 and 3, number 0 fills entry 0, 1 and 2 find nothing, 3
        // fills entry 1 and the loop stops.
        for (LONG number = 0; found < count && number <= MAX_INTERFACE_NUMBER; ++number) {
            PUSB_INTERFACE_DESCRIPTOR d =
                USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
            if (d != nullptr)
                list[found++].InterfaceDescriptor = d;
        }
        // A short list would end at its first empty entry and silently configure fewer interfaces
        // than the descriptor declares, so it is refused.
        if (found < count) {
            ExFreePoolWithTag(list, ENGINE_POOL_TAG);
            list = nullptr;
        }
    }
    return list;
}

NTSTATUS UsbSelectConfiguration(StreamEngine* engine) {
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = nullptr;
    PUSBD_INTERFACE_LIST_ENTRY list =
        engine->configDescriptor != nullptr ? UsbBuildInterfaceList(engine->configDescriptor) : nullptr;
    if (list != nullptr) {
        urb = USBD_CreateConfigurationRequestEx(engine->configDescriptor, list);
        // The list is input for building the request and can go whether or not that worked. The
        // URB is a separate block allocated by USBD.
        ExFreePoolWithTag(list, ENGINE_POOL_TAG);
    }
    if (urb != nullptr) {
        status = UsbCallSync(engine, urb);
        if (NT_SUCCESS(status)) {
            engine->configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
            const ULONG interfaces = InterfaceCount(engine);
            const SIZE_T listBytes = interfaces * sizeof(PUSBD_INTERFACE_INFORMATION);
            // Copies from an earlier selection go first, so configuring again does not leak them;
            // this also clears the pipe pointers into them.
            FreeInterfaceCopies(engine);
            // Asking for at least one byte keeps null meaning a failed allocation, even for a
            // configuration with no interfaces.
            engine->interfaceList = static_cast<PUSBD_INTERFACE_INFORMATION*>(
                ExAllocatePoolWithTag(NonPagedPool, listBytes ? listBytes : 1, ENGINE_POOL_TAG));
            bool copied = engine->interfaceList != nullptr;
            if (copied)
                RtlZeroMemory(engine->interfaceList, listBytes);
            // The answer's interface records follow one another, each Length bytes long.
            auto* at = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
            // The walk is bounded by the URB's own length. Each record's fixed part must fit
            // before its Length is read, and the full Length must fit before it is copied. A zero
            // Length would not advance, so it ends the walk too.
            const PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
            for (ULONG i = 0; copied && i < interfaces; ++i) {
                auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
                // Ending here is not an error: `copied` stays true and the remaining entries stay
                // null, which the readers of the list skip.
                if (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end || info->Length == 0 ||
                    at + info->Length > end)
                    break;
                engine->interfaceList[i] = CopyInterface(info, info->Length);
                copied = engine->interfaceList[i] != nullptr;
                at += info->Length;
            }
            if (copied) {
                RebuildPipeList(engine);
            } else {
                // One failed copy discards those already made, so the caller sees an error
                // together with an empty pipe list.
                FreeInterfaceCopies(engine);
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        ExFreePool(urb);
    }
    return status;
}

// Switches one interface to an alternate setting and swaps its record in the list, which replaces
// its pipes. It needs a selected configuration. Since the old pipe pointers die with the old
// record, no stream may be using them.
NTSTATUS UsbSelectInterface(StreamEngine* engine, UCHAR interfaceNumber, UCHAR alternate) {
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_INTERFACE_DESCRIPTOR d = nullptr;
    if (engine->configDescriptor == nullptr || engine->configHandle == nullptr) {
        status = STATUS_DEVICE_DOES_NOT_EXIST;
    } else {
        d = USBD_ParseConfigurationDescriptorEx(engine->configDescriptor, engine->configDescriptor,
                                                interfaceNumber, alternate, -1, -1, -1);
        if (d == nullptr)
            status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        // The URB carries one pipe entry per endpoint of the chosen alternate, so its size follows
        // from that descriptor.
        const SIZE_T urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(d->bNumEndpoints);
        PURB urb = AllocUrb(urbBytes);
        PUSBD_INTERFACE_INFORMATION record = nullptr;
        if (urb == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(urbBytes), engine->configHandle,
                                           interfaceNumber, alternate);
            urb->UrbSelectInterface.Interface.NumberOfPipes = d->bNumEndpoints;
            status = UsbCallSync(engine, urb);
            if (NT_SUCCESS(status)) {
                // The length passed is everything in the URB from the interface record onwards, so
                // the copy has room for all the pipes requested.
                record = CopyInterface(&urb->UrbSelectInterface.Interface,
                                       urbBytes - offsetof(URB_SELECT_INTERFACE, Interface));
            } else {
                // The interface stays listed, without pipes.
                const SIZE_T bytes = GET_USBD_INTERFACE_SIZE(0);
                // After a failed switch the old pipe handles can no longer be relied on, so an
                // empty record takes their place. It keeps the interface number, by which a later
                // call finds the entry to replace. The failure status is still returned.
                record = static_cast<PUSBD_INTERFACE_INFORMATION>(
                    ExAllocatePoolWithTag(NonPagedPool, bytes, ENGINE_POOL_TAG));
                if (record != nullptr) {
                    RtlZeroMemory(record, bytes);
                    record->Length = static_cast<USHORT>(bytes);
                    record->InterfaceNumber = interfaceNumber;
                    record->AlternateSetting = alternate;
                }
            }
            FreeEngineBlock(urb);
        }
        if (urb != nullptr && record == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (record != nullptr) {
            bool placed = false;
            const ULONG interfaces = engine->interfaceList != nullptr ? InterfaceCount(engine) : 0;
            for (ULONG i = 0; i < interfaces && !placed; ++i) {
                PUSBD_INTERFACE_INFORMATION old = engine->interfaceList[i];
                if (old != nullptr && old->InterfaceNumber == interfaceNumber) {
                    // The list takes ownership of the new record before the old one is freed.
                    // Until the rebuild below, engine->pipes still points into the freed record,
                    // so nothing may read it in between.
                    engine->interfaceList[i] = record;
                    FreeEngineBlock(old);
                    placed = true;
                }
            }
            if (!placed)
                FreeEngineBlock(record);
            RebuildPipeList(engine);
        }
    }
    return status;
}

NTSTATUS UsbSelectStreamingAlternates(StreamEngine* engine) {
    NTSTATUS status = STATUS_SUCCESS;
    // Selecting an alternate frees the records that the pipe pointers lead to, so running streams
    // must be stopped first.
    if (StreamsRunning(engine)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The wire width follows from the alternate: alternate 1 gives 2 bytes per sample (16-bit)
        // and alternate 2 gives 3 bytes (24-bit).
        engine->captureBytesPerSample = engine->captureAlt + 1u;
        engine->playbackBytesPerSample = engine->playbackAlt + 1u;
        status = UsbSelectInterface(engine, USB_PLAYBACK_INTERFACE, engine->playbackAlt);
        if (NT_SUCCESS(status))
            status = UsbSelectInterface(engine, USB_CAPTURE_INTERFACE, engine->captureAlt);
        if (!NT_SUCCESS(status)) {
            // Neither direction streams half-configured.
            UsbSelectInterface(engine, USB_PLAYBACK_INTERFACE, USB_IDLE_ALTERNATE);
            // The results of both idle selections are dropped so that the caller gets the error
            // that caused the fallback.
            UsbSelectInterface(engine, USB_CAPTURE_INTERFACE, USB_IDLE_ALTERNATE);
        }
    }
    return status;
}

// Selecting a null configuration descriptor puts the device in its unconfigured state. The
// engine's handle and copies are dropped even if the request fails, as it may when the device is
// gone. Call it before the descriptors are freed, because FreeInterfaceCopies takes its count from
// them.
NTSTATUS UsbUnconfigure(StreamEngine* engine) {
    constexpr SIZE_T urbBytes = GET_SELECT_CONFIGURATION_REQUEST_SIZE_NONE();
    PURB urb = AllocUrb(urbBytes);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != nullptr) {
        UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(urbBytes), nullptr);
        status = UsbCallSync(engine, urb);
        FreeEngineBlock(urb);
    }
    // With the handle null, UsbSelectInterface answers STATUS_DEVICE_DOES_NOT_EXIST until a
    // configuration is selected again.
    engine->configHandle = nullptr;
    FreeInterfaceCopies(engine);
    return status;
}

// Clears a stalled endpoint and resets the host's side of the pipe in one request. The handle must
// come from the current selection, since a new configuration or alternate brings new handles.
NTSTATUS UsbResetPipe(StreamEngine* engine, USBD_PIPE_HANDLE pipe) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pipe != nullptr) {
        constexpr SIZE_T urbBytes = sizeof(URB_PIPE_REQUEST);
        PURB urb = AllocUrb(urbBytes);
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (urb != nullptr) {
            urb->UrbHeader.Length = static_cast<USHORT>(urbBytes);
            urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
            urb->UrbPipeRequest.PipeHandle = pipe;
            status = UsbCallSync(engine, urb);
            FreeEngineBlock(urb);
        }
    }
    return status;
}

// Every failure, a lack of memory included, is reported as STATUS_DEVICE_DATA_ERROR, and *rate is
// then left as it was.
NTSTATUS UsbGetCurrentRate(StreamEngine* engine, ULONG* rate) {
    UCHAR bytes[AUDIO_RATE_BYTES] = {};
    ULONG transferred = 0;
    NTSTATUS status =
        RateRequest(engine, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                    AUDIO_GET_CUR, 0, bytes, &transferred, false);
    // Short transfers are allowed by the flags, so an answer of fewer than 3 bytes succeeds as a
    // transfer and has to be caught by its count. A full answer of 80 BB 00 decodes to 0x00BB80,
    // which is 48000.
    if (!NT_SUCCESS(status) || transferred != AUDIO_RATE_BYTES) {
        status = STATUS_DEVICE_DATA_ERROR;
    } else {
        *rate = ULONG(bytes[0]) | (ULONG(bytes[1]) << 8) | (ULONG(bytes[2]) << 16);
    }
    return status;
}

NTSTATUS UsbSetSampleRate(StreamEngine* engine, ULONG rate) {
    if (!IsSupportedSampleRate(rate))
        return STATUS_INVALID_PARAMETER;
    // Low byte first: 96000 is 0x017700 and goes out as 00 77 01, a value that needs the third
    // byte.
    const UCHAR wire[AUDIO_RATE_BYTES] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                                          static_cast<UCHAR>(rate >> 16)};
    // Playback first; the capture endpoint only once the playback endpoint took the rate.
    NTSTATUS status = STATUS_SUCCESS;
    // RateRequest copies the transfer's data back over `bytes` on success, so each endpoint starts
    // from a fresh copy of `wire`. A failure at the playback endpoint returns before the capture
    // endpoint is addressed.
    for (UCHAR endpoint : {USB_PLAYBACK_ENDPOINT, USB_CAPTURE_ENDPOINT}) {
        UCHAR bytes[AUDIO_RATE_BYTES];
        ULONG transferred = 0;
        RtlCopyMemory(bytes, wire, sizeof(bytes));
        status = RateRequest(engine, URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_OUT, AUDIO_SET_CUR,
                             endpoint, bytes, &transferred, true);
        if (!NT_SUCCESS(status))
            return STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}
