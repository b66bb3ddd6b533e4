// Cost of the stream engine's completion work per millisecond of audio, beside a reference kernel that
// does the same data work in as few passes as it can; the run ends with the engine's ratio to it.
//
// The engine is driven through its real completion routines: a lower device of the benchmark takes each
// resubmitted transfer, and the benchmark completes it again as the bus would (at DISPATCH_LEVEL, with
// the packet's frames at the device's 44/45 cadence at 44.1 kHz), so AsyncInComplete and
// AsyncOutComplete run whole: decision, unpack and delivery, mix and pack, the rebuild of the URB, the
// resubmission, the notifications and the ASIO period event, which a thread of the benchmark waits on.
// Every client is active: MME and MMEDOLBY render rings and the ASIO host's output halves as playback
// sources, the ASIO input halves and the Windows capture buffer and ring on capture, loop-back routing in
// both directions. The host answers every delivered period with its output half (the output-ready
// request's body). One iteration is packetsPerOutUrb milliseconds: that many IN completions and one OUT
// completion; ns_per_ms is CPU nanoseconds per millisecond of audio. The single-direction variants keep
// the loop-back rings the other side would feed or drain balanced by moving their indices.
//
// The reference kernel starts from the same rings and buffers and does the same data work: unpack the
// packet, deliver each period (peaks, the ASIO halves with the loop-back and the marked input, the
// Windows buffer and ring), mix the three sources with saturation (loop-back targets written), measure
// the playback peaks, pack in whole words. It is driven the same way: its two transfers go to a lower
// device of its own and come back through completion routines that do the work and resubmit, and each
// period sets an event a thread waits on. So the I/O manager's round trips and the host's wake-ups,
// the system's costs for any driver of the stream, weigh on both sides alike. Before the measurements
// both run side by side over the same input, and the run stops unless every packed transfer,
// delivered period and peak agrees.
//
// The ratio is measured in turns (MeasureInTurns), so that other work on the machine weighs on both
// sides alike. The machine's IRP trace, kept for the tests, is off.
//
// wdmdriver's side is not measured: its render rings are refilled by moving their write index over a
// pattern already in place, and its capture ring is drained by moving its read index.
#include "platform/kernel/kernel.h"
#include "platform/sim/io.h"
#include "platform/sim/machine.h"
#include "usbdriver/capture_path.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/playback_path.h"
#include "usbdriver/sample_math.h"
#include "usbdriver/stream_engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

enum Directions : int { kBoth = 0, kCaptureOnly = 1, kPlaybackOnly = 2 };

constexpr ULONG kRingSamples = 16384; // wdmdriver's rings
constexpr ULONG kHostFrames = 1024;   // the host's halves hold the largest period

// A lower device that keeps the last transfer sent of each direction, as a bus with it in flight.
struct BusStub {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PIRP held[2] = {}; // [DIRECTION_PLAYBACK], [DIRECTION_CAPTURE]

    static PURB UrbOf(PIRP irp) {
        return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        auto* bus = *static_cast<BusStub**>(device->DeviceExtension);
        const bool in = (UrbOf(irp)->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        IoMarkIrpPending(irp);
        bus->held[in ? DIRECTION_CAPTURE : DIRECTION_PLAYBACK] = irp;
        return STATUS_PENDING;
    }
    explicit BusStub(const char* name) {
        driver = sim::io::loadDriver(name, [](PDRIVER_OBJECT d, PUNICODE_STRING) {
            d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
            return STATUS_SUCCESS;
        });
        device = sim::io::createDevice(driver, sizeof(BusStub*));
        *static_cast<BusStub**>(device->DeviceExtension) = this;
    }
    ~BusStub() {
        IoDeleteDevice(device);
        sim::io::unloadDriver(driver);
    }
    // Completes the held transfer of a direction with success, as the bus does after its packets.
    void complete(ULONG direction, ULONG inBytes) {
        PIRP irp = held[direction];
        held[direction] = nullptr;
        URB_ISOCH_TRANSFER& iso = UrbOf(irp)->UrbIsochronousTransfer;
        iso.Hdr.Status = USBD_STATUS_SUCCESS;
        iso.ErrorCount = 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
            iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        if (direction == DIRECTION_CAPTURE)
            iso.IsoPacket[0].Length = inBytes;
        irp->IoStatus.Status = STATUS_SUCCESS;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(irql);
    }
};

// The sample data both sides start from: render rings, the host's output halves, the device's packets.
struct Material {
    std::vector<LONG> render[2];     // MME and MMEDOLBY, stereo interleaved, the ring's whole storage
    std::vector<LONG> hostOut[2][2]; // [channel][half]
    std::vector<UCHAR> wire;         // a second of IN packets
    explicit Material(ULONG rate, ULONG bytesPerSample) {
        for (ULONG k = 0; k < 2; ++k) {
            render[k].resize(kRingSamples);
            for (size_t i = 0; i < kRingSamples; ++i)
                render[k][i] = static_cast<LONG>(((i + 7 * k) * 2654435761u) & 0x7FFFFF00) - 0x40000000;
        }
        for (ULONG ch = 0; ch < 2; ++ch)
            for (ULONG h = 0; h < 2; ++h) {
                hostOut[ch][h].resize(kHostFrames);
                for (ULONG i = 0; i < kHostFrames; ++i)
                    hostOut[ch][h][i] = static_cast<LONG>((i * 40503u + ch * 977u + h * 31u) << 12) >> 1;
            }
        wire.resize(static_cast<size_t>(rate) * 2 * bytesPerSample);
        for (size_t i = 0; i < wire.size(); ++i)
            wire[i] = static_cast<UCHAR>(i * 37 + (i >> 7));
    }
};

// Frames the device sends in millisecond ms (44 or 45 at 44.1 kHz).
ULONG FramesInMs(ULONG rate, std::uint64_t ms) {
    return static_cast<ULONG>(rate * (ms + 1) / 1000 - rate * ms / 1000);
}

// A running digest of what a side produced, compared between the engine and the reference.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<const UCHAR*>(p)[i]) * 1099511628211ull;
    }
};

void CountCall(ULONG, ULONG, PVOID context) {
    ++*static_cast<std::uint64_t*>(context);
}

// The ASIO host's thread, woken by the period event. Both sides signal one: the wake is the system's
// cost, the same for any driver that tells the host of a period.
struct PeriodWaiter {
    KEVENT event{};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> wakes{0};
    std::thread thread;
    PeriodWaiter() {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        thread = std::thread([this] {
            while (!stop.load()) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                wakes++;
            }
        });
    }
    ~PeriodWaiter() {
        stop = true;
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        thread.join();
    }
};

struct EngineRig;
void PeriodDelivered(ULONG, ULONG, PVOID context);

// ---- the engine, driven through its completion routines -------------------------------------------

struct EngineRig {
    ULONG rate, size, count;
    Directions dirs;
    Material material;
    BusStub bus{"enginebus"};
    std::vector<std::uint64_t> audio = std::vector<std::uint64_t>(AUDIO_BUFFER_SIZE / 8 + 1, 0);
    std::unique_ptr<DeviceCore> core = std::make_unique<DeviceCore>();
    std::unique_ptr<StreamEngine> engine = std::make_unique<StreamEngine>();
    USBD_PIPE_INFORMATION pipes[2] = {};
    IsoStream streams[2] = {};
    PeriodWaiter host;
    std::uint64_t renderCalls = 0, captureCalls = 0, lastCaptureCalls = 0;
    WdmAudioRingBuffer render[2]{}, capture{};
    std::vector<LONG> renderStorage[2], captureStorage = std::vector<LONG>(kRingSamples);
    std::vector<LONG> wdmCapture = std::vector<LONG>(2 * 4096);
    std::vector<LONG> asioIn[2][2], asioOut[2][2];
    std::uint64_t ms = 0;
    ULONG hostHalf = 0;
    Digest digest;
    bool digesting = false;

    EngineRig(ULONG r, ULONG s, ULONG c, Directions d)
        : rate(r), size(s), count(c), dirs(d), material(r, r == 96000 ? 2 : 3) {
        StreamEngine* e = engine.get();
        auto* buffer = reinterpret_cast<PUCHAR>(audio.data());
        auto* status = reinterpret_cast<DeviceStatusBlock*>(buffer + STATUS_BLOCK_OFFSET);
        core->audioBuffer = buffer;
        core->statusBlock = status;
        core->engine = e;
        InitStreamEngine(e, nullptr, bus.device, core.get());
        DeviceConfig cfg{};
        cfg.sampleRate = rate;
        cfg.bufferSize = size;
        cfg.bufferCount = count;
        if (SetUpEngineBuffers(e, buffer, status, &cfg) != STATUS_SUCCESS)
            std::abort();
        ComputeStreamGeometry(e);

        // Playback sources: two render rings, and the ASIO host's output halves.
        for (ULONG k = 0; k < 2; ++k) {
            renderStorage[k] = material.render[k];
            InitRingBuffer(&render[k], 4, kRingSamples, renderStorage[k].data(), 2, 4);
            AdvanceWriteIndex(&render[k], kRingSamples / 2);
            e->clientRings[k][0][0] = e->clientRings[k][0][1] = &render[k];
            e->channelMask[k][0] = 3;
        }
        for (ULONG ch = 0; ch < 2; ++ch)
            for (ULONG h = 0; h < 2; ++h) {
                asioOut[ch][h] = material.hostOut[ch][h];
                asioIn[ch][h].assign(kHostFrames, 0);
                e->clientBuffers[ASIO][0][ch][h] = {asioOut[ch][h].data(), 1, size};
                e->clientBuffers[ASIO][1][ch][h] = {asioIn[ch][h].data(), 1, size};
            }
        e->channelMask[ASIO][0] = 3;
        // Capture clients: ASIO input, the Windows capture buffer and ring.
        e->channelMask[ASIO][1] = 3;
        e->channelMask[MME][1] = 3;
        e->clientBuffers[MME][1][0][0] = {wdmCapture.data(), 2, 4096};
        e->clientBuffers[MME][1][1][0] = {wdmCapture.data() + 1, 2, 4096};
        InitRingBuffer(&capture, 4, kRingSamples, captureStorage.data(), 2, 4);
        e->clientRings[MME][1][0] = e->clientRings[MME][1][1] = &capture;
        // Loop-back: MME left into ASIO capture left (plus physical input 1), ASIO right into MME
        // capture right (plus physical input 0).
        e->config.routing[RoutingIndex(MME, 0)] = {1, 0, ASIO, 0, 0, 0, -1};
        e->config.routing[RoutingIndex(ASIO, 1)] = {1, 0, MME, 0, 1, 0, -1};
        e->config.routing[RoutingIndex(ASIO, 0)] = {0, 1, 0, 0, 0, 0, 1};
        e->config.routing[RoutingIndex(MME, 1)] = {0, 1, 0, 0, 0, 0, 0};
        // Notifications, and the period event with a thread waiting on it.
        for (ULONG pin : {0u, 6u})
            SetLinkNotifyCallback(core.get(), 0, 0, pin, CountCall, &renderCalls);
        SetLinkNotifyCallback(core.get(), 1, 0, 2, PeriodDelivered, this);
        core->asioPeriodEvent = &host.event;

        // The streams, one transfer each, past the start (the first OUT transfer is silent) and the
        // pre-roll; the bus stub holds both.
        for (ULONG direction : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) {
            IsoStream& st = streams[direction];
            st.engine = e;
            st.direction = direction;
            pipes[direction].PipeHandle =
                reinterpret_cast<USBD_PIPE_HANDLE>(std::uintptr_t{0x1000} + direction);
            st.pipe = &pipes[direction];
            KeInitializeEvent(&st.drained, NotificationEvent, FALSE);
            if (SubmitIsoTransfer(e, direction, &st, 0) != STATUS_SUCCESS)
                std::abort();
        }
        std::memcpy(e->transferBuffers[DIRECTION_CAPTURE][0], material.wire.data(),
                    std::min<size_t>(material.wire.size(), TRANSFER_BUFFER_BYTES));
        e->inStream = &streams[DIRECTION_CAPTURE];
        e->outStream = &streams[DIRECTION_PLAYBACK];
        e->streaming = 1;
        e->mixPending = 1;
        e->preRollCount = e->preRollPeriods + 1;
    }

    ~EngineRig() {
        core->asioPeriodEvent = nullptr;
        StreamEngine* e = engine.get();
        for (ULONG direction : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) {
            IsoTransfer* t = streams[direction].transfers[0];
            ExFreePoolWithTag(t->urb, STREAM_POOL_TAG);
            ExFreePoolWithTag(t, STREAM_POOL_TAG);
            IoFreeIrp(e->irps[direction][0]);
            e->irps[direction][0] = nullptr;
        }
        e->inStream = e->outStream = nullptr;
        TearDownEngineBuffers(e);
    }

    // One IN completion: a packet of the device's frames for this millisecond; the host answers each
    // delivered period with its output half; wdmdriver drains its capture ring.
    void completeIn() {
        StreamEngine* e = engine.get();
        const ULONG frames = FramesInMs(rate, ms++);
        PUCHAR buffer = e->transferBuffers[DIRECTION_CAPTURE][0];
        const ULONG bytes = frames * 2 * e->captureBytesPerSample;
        std::memcpy(buffer, material.wire.data() + (ms % 500) * bytes, bytes); // the bus writes the packet
        bus.complete(DIRECTION_CAPTURE, bytes);
        for (; lastCaptureCalls < captureCalls; ++lastCaptureCalls) {
            AsioWriteOutput(e, hostHalf, 1);
            hostHalf ^= 1;
        }
        if (digesting) {
            std::vector<LONG> out(static_cast<size_t>(GetRingFillCount(&capture)));
            ReadRingBuffer(&capture, out.data(), static_cast<LONG>(out.size()));
            digest.add(out.data(), out.size() * sizeof(LONG));
        } else {
            AdvanceReadIndex(&capture, GetRingFillCount(&capture));
        }
        if (dirs == kCaptureOnly) { // what the playback side would have fed
            for (WdmAudioRingBuffer* ring : {e->loopbackRings[ASIO][0], e->loopbackRings[MME][1]})
                if (GetRingFillCount(ring) < static_cast<LONG>(size))
                    AdvanceWriteIndex(ring, static_cast<LONG>(frames));
        }
    }

    // A period delivered (the capture notification, inside the IN completion): the halves it filled.
    void periodDelivered() {
        ++captureCalls;
        if (!digesting)
            return;
        const DeviceStatusBlock* status = core->statusBlock;
        const ULONG half = status->asioHalf & 1;
        for (ULONG ch = 0; ch < 2; ++ch)
            digest.add(asioIn[ch][half].data(), size * sizeof(LONG));
        digest.add(&status->peak[2], 2);
    }

    // One OUT completion: wdmdriver refills its rings, the bus completes the transfer, the engine mixes
    // and packs the next one into it and resubmits.
    void completeOut() {
        StreamEngine* e = engine.get();
        for (WdmAudioRingBuffer& ring : render) {
            const LONG want = 2 * static_cast<LONG>(e->samplesPerOutUrb + 1);
            if (GetRingFillCount(&ring) < want)
                AdvanceWriteIndex(&ring, 2 * want);
        }
        if (dirs == kPlaybackOnly) { // what the capture side and the host would have taken and fed
            for (WdmAudioRingBuffer* ring : {e->loopbackRings[ASIO][0], e->loopbackRings[MME][1]})
                AdvanceReadIndex(ring, GetRingFillCount(ring));
            const LONG want = 2 * static_cast<LONG>(e->samplesPerOutUrb + 1);
            if (GetRingFillCount(&e->asioOutRing) < want)
                AdvanceWriteIndex(&e->asioOutRing, 2 * want);
        }
        bus.complete(DIRECTION_PLAYBACK, 0);
        if (digesting) {
            const URB_ISOCH_TRANSFER& iso =
                BusStub::UrbOf(bus.held[DIRECTION_PLAYBACK])->UrbIsochronousTransfer;
            digest.add(e->transferBuffers[DIRECTION_PLAYBACK][0], iso.TransferBufferLength);
            digest.add(&core->statusBlock->peak[0], 2);
        }
    }

    // packetsPerOutUrb milliseconds of audio.
    void step() {
        const ULONG packets = engine->packetsPerOutUrb;
        if (dirs != kPlaybackOnly)
            for (ULONG p = 0; p < packets; ++p)
                completeIn();
        else
            ms += packets;
        if (dirs != kCaptureOnly)
            completeOut();
    }
};

void PeriodDelivered(ULONG, ULONG, PVOID context) {
    static_cast<EngineRig*>(context)->periodDelivered();
}

// ---- the reference kernel ---------------------------------------------------------------------------
//
// The same work with none of the engine's generality: the routing of this configuration written out,
// a period delivered in one pass over its frames, a transfer mixed, fed back, measured and packed in
// one pass (cut where a ring region ends), whole words where bytes are packed. It keeps its own copies
// of the rings and buffers, laid out as the engine's.

struct ReferenceKernel {
    ULONG rate, size, count, bytes; // bytes: wire bytes per capture sample
    ULONG frames, packets;          // per OUT transfer, without the extra frame
    Material& material;
    std::vector<LONG> renderStorage[2];
    WdmAudioRingBuffer render[2]{};
    std::vector<LONG> asioRingStorage = std::vector<LONG>(ASIO_OUT_RING_ELEMENTS);
    WdmAudioRingBuffer asioRing{};
    std::vector<LONG> loopStorage[2]; // ASIO capture left, MME capture right
    WdmAudioRingBuffer loop[2]{};
    std::vector<LONG> input = std::vector<LONG>(2 * 2048); // unpacked frames not yet a period
    ULONG inputFill = 0;
    std::vector<LONG> asioIn[2][2];
    std::vector<LONG> wdmCapture = std::vector<LONG>(2 * 1024);
    std::vector<LONG> captureStorage = std::vector<LONG>(kRingSamples);
    WdmAudioRingBuffer capture{};
    std::vector<UCHAR> outBuffer = std::vector<UCHAR>(TRANSFER_BUFFER_BYTES);
    std::vector<LONG> silence = std::vector<LONG>(2 * 1024, 0);
    BusStub bus{"referencebus"};
    PIRP irps[2] = {};                  // [DIRECTION_PLAYBACK], [DIRECTION_CAPTURE]
    std::vector<std::uint64_t> urbs[2]; // their URBs
    std::vector<UCHAR> inBuffer = std::vector<UCHAR>(TRANSFER_BUFFER_BYTES);
    PeriodWaiter host;
    UCHAR peaks[4] = {};
    ULONG inputHalf = 0, asioHalf = 0, hostHalf = 0, packetCounter = 0;
    std::uint64_t ms = 0;
    Digest digest;
    bool digesting = false;

    ReferenceKernel(ULONG r, ULONG s, ULONG c, Material& m)
        : rate(r), size(s), count(c), bytes(r == 96000 ? 2 : 3), frames((c <= 2 ? 3 : 2) * (r / 1000)),
          packets(c <= 2 ? 3 : 2), material(m) {
        for (ULONG k = 0; k < 2; ++k) {
            renderStorage[k] = material.render[k];
            InitRingBuffer(&render[k], 4, kRingSamples, renderStorage[k].data(), 2, 4);
            AdvanceWriteIndex(&render[k], kRingSamples / 2);
        }
        InitRingBuffer(&asioRing, 4, ASIO_OUT_RING_ELEMENTS, asioRingStorage.data(), 2, 4);
        for (ULONG i = 0; i < 2; ++i) {
            loopStorage[i].assign(LOOPBACK_RING_ELEMENTS, 0);
            InitRingBuffer(&loop[i], 4, LOOPBACK_RING_ELEMENTS, loopStorage[i].data(), 1, 4);
        }
        for (auto& ch : asioIn)
            for (auto& half : ch)
                half.assign(kHostFrames, 0);
        InitRingBuffer(&capture, 4, kRingSamples, captureStorage.data(), 2, 4);
        for (ULONG direction : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) {
            const ULONG n = direction == DIRECTION_CAPTURE ? 1 : packets;
            urbs[direction].assign(GET_ISO_URB_SIZE(n) / 8 + 1, 0);
            URB_ISOCH_TRANSFER& iso = reinterpret_cast<PURB>(urbs[direction].data())->UrbIsochronousTransfer;
            iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(n));
            iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            iso.TransferFlags = direction == DIRECTION_CAPTURE
                                    ? USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP
                                    : USBD_START_ISO_TRANSFER_ASAP;
            iso.TransferBuffer = direction == DIRECTION_CAPTURE ? inBuffer.data() : outBuffer.data();
            iso.TransferBufferLength = TRANSFER_BUFFER_BYTES;
            iso.NumberOfPackets = n;
            irps[direction] = IoAllocateIrp(static_cast<CHAR>(bus.device->StackSize + 1), FALSE);
            submit(direction);
        }
    }
    ~ReferenceKernel() {
        for (PIRP irp : irps)
            IoFreeIrp(irp);
    }

    // The transfer back to the bus, its completion routine set, as any driver of the stream does.
    void submit(ULONG direction) {
        PIRP irp = irps[direction];
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.Others.Argument1 = urbs[direction].data();
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        IoSetCompletionRoutine(irp, direction == DIRECTION_CAPTURE ? InDone : OutDone, this, TRUE, TRUE,
                               TRUE);
        IoCallDriver(bus.device, irp);
    }
    URB_ISOCH_TRANSFER& iso(ULONG direction) {
        return reinterpret_cast<PURB>(urbs[direction].data())->UrbIsochronousTransfer;
    }
    static NTSTATUS InDone(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* k = static_cast<ReferenceKernel*>(context);
        k->received(k->iso(DIRECTION_CAPTURE).IsoPacket[0].Length);
        k->submit(DIRECTION_CAPTURE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static NTSTATUS OutDone(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* k = static_cast<ReferenceKernel*>(context);
        k->iso(DIRECTION_PLAYBACK).TransferBufferLength = k->mixAndPack();
        k->submit(DIRECTION_PLAYBACK);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static LONG Magnitude(LONG x) { return x ^ (x >> 31); }

    // The host's output half into the ASIO ring, interleaved (its room tested once per period).
    void hostWrite() {
        if (GetRingFreeCount(&asioRing) < static_cast<LONG>(2 * size))
            ResetRingBuffer(&asioRing);
        PUCHAR a, b;
        LONG na, nb;
        GetRingWriteRegions(&asioRing, static_cast<LONG>(2 * size), &a, &na, &b, &nb);
        const LONG* l = material.hostOut[0][hostHalf].data();
        const LONG* r = material.hostOut[1][hostHalf].data();
        auto* d = reinterpret_cast<LONG*>(a);
        const ULONG first = static_cast<ULONG>(na) / 2;
        for (ULONG i = 0; i < first; ++i)
            d[2 * i] = l[i], d[2 * i + 1] = r[i];
        d = reinterpret_cast<LONG*>(b);
        for (ULONG i = first; i < size; ++i)
            d[2 * (i - first)] = l[i], d[2 * (i - first) + 1] = r[i];
        AdvanceWriteIndex(&asioRing, static_cast<LONG>(2 * size));
        hostHalf ^= 1;
    }

    // Loop-back samples of one channel for a period into out (zeros where the ring falls short).
    void takeLoop(WdmAudioRingBuffer& ring, LONG* out) {
        PUCHAR a, b;
        LONG na, nb;
        const LONG got = GetRingReadRegions(&ring, static_cast<LONG>(size), &a, &na, &b, &nb);
        std::memcpy(out, a, static_cast<size_t>(na) * 4);
        std::memcpy(out + na, b, static_cast<size_t>(nb) * 4);
        std::memset(out + got, 0, (size - static_cast<ULONG>(got)) * 4);
        std::memset(a, 0, static_cast<size_t>(na) * 4);
        if (nb != 0)
            std::memset(b, 0, static_cast<size_t>(nb) * 4);
        AdvanceReadIndex(&ring, got);
    }

    void deliverPeriod() {
        const LONG* in = input.data();
        LONG* aL = asioIn[0][inputHalf].data();
        LONG* aR = asioIn[1][inputHalf].data();
        takeLoop(loop[0], aL);
        takeLoop(loop[1], mmeLoop.data());
        LONG* wdm = wdmCapture.data();
        LONG peakL = 0, peakR = 0;
        for (ULONG i = 0; i < size; ++i) {
            const LONG l = in[2 * i], r = in[2 * i + 1];
            peakL = std::max(peakL, Magnitude(l));
            peakR = std::max(peakR, Magnitude(r));
            aL[i] = SaturatingAdd(aL[i], r);
            aR[i] = r;
            wdm[2 * i] = l;
            wdm[2 * i + 1] = SaturatingAdd(mmeLoop[i], l);
        }
        peaks[2] = static_cast<UCHAR>(peakL >> 24);
        peaks[3] = static_cast<UCHAR>(peakR >> 24);
        WriteRingBuffer(&capture, wdm, static_cast<LONG>(2 * size));
        if (digesting) {
            digest.add(aL, size * 4);
            digest.add(aR, size * 4);
            digest.add(&peaks[2], 2);
        }
        inputHalf ^= 1;
        KeSetEvent(&host.event, IO_NO_INCREMENT, FALSE);
        hostWrite();
        std::memmove(input.data(), input.data() + 2 * size, (inputFill - size) * 8);
        inputFill -= size;
    }
    std::vector<LONG> mmeLoop = std::vector<LONG>(1024);

    // An IN packet of `length` bytes in inBuffer: unpacked, every whole period delivered.
    void received(ULONG length) {
        const ULONG n = length / (2 * bytes);
        const UCHAR* wire = inBuffer.data();
        LONG* out = input.data() + 2 * inputFill;
        if (bytes == 3) {
            for (ULONG i = 0; i < 2 * n; ++i, wire += 3)
                out[i] = static_cast<LONG>((ULONG(wire[0]) << 8) | (ULONG(wire[1]) << 16) |
                                           (ULONG(wire[2]) << 24));
        } else {
            for (ULONG i = 0; i < 2 * n; ++i, wire += 2)
                out[i] = static_cast<LONG>((ULONG(wire[0]) << 16) | (ULONG(wire[1]) << 24));
        }
        inputFill += n;
        while (inputFill >= size)
            deliverPeriod();
    }

    // One IN completion: the bus writes a packet of the device's frames for this millisecond and
    // completes the transfer; wdmdriver drains its capture ring.
    void completeIn() {
        const ULONG n = FramesInMs(rate, ms++);
        std::memcpy(inBuffer.data(), material.wire.data() + (ms % 500) * n * 2 * bytes, n * 2 * bytes);
        bus.complete(DIRECTION_CAPTURE, n * 2 * bytes);
        if (digesting) {
            std::vector<LONG> got(static_cast<size_t>(GetRingFillCount(&capture)));
            ReadRingBuffer(&capture, got.data(), static_cast<LONG>(got.size()));
            digest.add(got.data(), got.size() * 4);
        } else {
            AdvanceReadIndex(&capture, GetRingFillCount(&capture));
        }
    }

    // One OUT completion: wdmdriver refills its rings, the bus completes the transfer, the completion
    // mixes and packs the next one.
    void completeOut() {
        for (WdmAudioRingBuffer& ring : render) {
            const LONG want = 2 * static_cast<LONG>(frames + 1);
            if (GetRingFillCount(&ring) < want)
                AdvanceWriteIndex(&ring, 2 * want);
        }
        bus.complete(DIRECTION_PLAYBACK, 0);
    }

    // Mixes and packs one OUT transfer into outBuffer; returns its length.
    ULONG mixAndPack() {
        packetCounter += packets;
        const ULONG n = frames + (rate == 44100 && packetCounter >= 10 ? 1 : 0);
        if (packetCounter >= 10)
            packetCounter -= 10;
        // The three sources' regions (a ring wraps at most once within a transfer).
        PUCHAR s[3][2];
        LONG c[3][2];
        WdmAudioRingBuffer* rings[3] = {&render[0], &render[1], &asioRing};
        for (ULONG k = 0; k < 3; ++k)
            GetRingReadRegions(rings[k], static_cast<LONG>(2 * n), &s[k][0], &c[k][0], &s[k][1], &c[k][1]);
        // The host's ring short of a transfer plays silence and is not taken from.
        const bool asioHeard = c[2][0] + c[2][1] == static_cast<LONG>(2 * n);
        if (!asioHeard) {
            s[2][0] = reinterpret_cast<PUCHAR>(silence.data());
            c[2][0] = static_cast<LONG>(2 * n);
        }
        PUCHAR la, lb, ra, rb;   // loop-back targets: ASIO capture left from MME left, MME capture right
        LONG nla, nlb, nra, nrb; //                    from ASIO right
        const bool loopL =
            GetRingWriteRegions(&loop[0], static_cast<LONG>(n), &la, &nla, &lb, &nlb) == LONG(n);
        const bool loopR =
            GetRingWriteRegions(&loop[1], static_cast<LONG>(n), &ra, &nra, &rb, &nrb) == LONG(n);
        UCHAR* out = outBuffer.data();
        LONG peak[2] = {};
        const ULONG peakFrames = static_cast<ULONG>(c[2][0]) / 2; // the last source's first region
        // The frames cut where any region ends (rings hold whole frames), and each piece mixed with
        // plain pointers in one pass: three sources, two loop-back targets, the peaks, the packing.
        ULONG cuts[8] = {0, n, peakFrames, ULONG(c[0][0]) / 2, ULONG(c[1][0]) / 2, ULONG(nla), ULONG(nra), n};
        std::sort(std::begin(cuts), std::end(cuts));
        for (ULONG piece = 0; piece + 1 < 8; ++piece) {
            const ULONG a = cuts[piece], b = std::min(cuts[piece + 1], n);
            if (a >= b)
                continue;
            const LONG* src[3];
            for (ULONG k = 0; k < 3; ++k)
                src[k] = 2 * a < ULONG(c[k][0]) ? reinterpret_cast<const LONG*>(s[k][0]) + 2 * a
                                                : reinterpret_cast<const LONG*>(s[k][1]) + (2 * a - c[k][0]);
            LONG* toL = loopL ? (a < ULONG(nla) ? reinterpret_cast<LONG*>(la) + a
                                                : reinterpret_cast<LONG*>(lb) + (a - nla))
                              : nullptr;
            LONG* toR = loopR ? (a < ULONG(nra) ? reinterpret_cast<LONG*>(ra) + a
                                                : reinterpret_cast<LONG*>(rb) + (a - nra))
                              : nullptr;
            const bool measured = a < peakFrames;
            for (ULONG i = 0; i < b - a; ++i) {
                const LONG l = SaturatingAdd(SaturatingAdd(src[0][2 * i], src[1][2 * i]), src[2][2 * i]);
                const LONG r =
                    SaturatingAdd(SaturatingAdd(src[0][2 * i + 1], src[1][2 * i + 1]), src[2][2 * i + 1]);
                if (toL)
                    toL[i] = src[0][2 * i];
                if (toR)
                    toR[i] = src[2][2 * i + 1];
                if (measured) {
                    peak[0] = std::max(peak[0], Magnitude(l));
                    peak[1] = std::max(peak[1], Magnitude(r));
                }
                // Whole words: the top three bytes of both samples in one 64-bit store.
                const std::uint64_t word =
                    (std::uint64_t(ULONG(l) >> 8)) | (std::uint64_t(ULONG(r) >> 8) << 24);
                std::memcpy(out + 6 * (a + i), &word, 8);
            }
        }
        peaks[0] = static_cast<UCHAR>(peak[0] >> 24);
        peaks[1] = static_cast<UCHAR>(peak[1] >> 24);
        if (loopL)
            AdvanceWriteIndex(&loop[0], static_cast<LONG>(n));
        else
            RequestRingFlush(&loop[0]);
        if (loopR)
            AdvanceWriteIndex(&loop[1], static_cast<LONG>(n));
        else
            RequestRingFlush(&loop[1]);
        for (WdmAudioRingBuffer* ring : rings)
            if (ring != &asioRing || asioHeard)
                AdvanceReadIndex(ring, static_cast<LONG>(2 * n));
        if (digesting) {
            digest.add(out, 6 * n);
            digest.add(&peaks[0], 2);
        }
        return 6 * n;
    }

    void step() {
        for (ULONG p = 0; p < packets; ++p)
            completeIn();
        completeOut();
    }
};

// ---- the benchmarks ---------------------------------------------------------------------------------

void Report(benchmark::State& state, double msPerIteration) {
    state.counters["ns_per_ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * msPerIteration / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Engine(benchmark::State& state) {
    EngineRig rig(static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)),
                  static_cast<ULONG>(state.range(2)), static_cast<Directions>(state.range(3)));
    for (auto _ : state)
        rig.step();
    benchmark::DoNotOptimize(rig.renderCalls);
    Report(state, rig.engine->packetsPerOutUrb);
}

void BM_Reference(benchmark::State& state) {
    Material material(static_cast<ULONG>(state.range(0)), state.range(0) == 96000 ? 2 : 3);
    ReferenceKernel ref(static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)),
                        static_cast<ULONG>(state.range(2)), material);
    for (auto _ : state)
        ref.step();
    benchmark::DoNotOptimize(ref.outBuffer.data());
    Report(state, ref.packets);
}

void Geometries(benchmark::internal::Benchmark* b, bool directions) {
    for (int rate : {44100, 48000, 96000})
        for (int size : {32, 256, 1024})
            for (int count : {2, 4, 10})
                for (int d : directions ? std::vector<int>{kBoth, kCaptureOnly, kPlaybackOnly}
                                        : std::vector<int>{kBoth})
                    b->Args({rate, size, count, d});
}

BENCHMARK(BM_Engine)->Apply([](benchmark::internal::Benchmark* b) { Geometries(b, true); });
BENCHMARK(BM_Reference)->Apply([](benchmark::internal::Benchmark* b) { Geometries(b, false); });

// The engine and the reference over the same input, step by step: their digests must agree.
bool SameWork(ULONG rate, ULONG size, ULONG count) {
    EngineRig rig(rate, size, count, kBoth);
    ReferenceKernel ref(rate, size, count, rig.material);
    rig.digesting = ref.digesting = true;
    for (int i = 0; i < 400; ++i) {
        rig.step();
        ref.step();
    }
    return rig.digest.h == ref.digest.h;
}

// The ratio, measured in turns: short blocks of steps of the engine and of the reference alternate on
// this thread, each timed on the thread's CPU clock; the ratio is the median of the blocks' ratios, so
// that other work on the machine weighs on both sides alike; the costs printed are each side's median.
double ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Turns {
    double engineNsPerMs, referenceNsPerMs, ratio;
};

Turns MeasureInTurns(ULONG rate, ULONG size, ULONG count) {
    EngineRig rig(rate, size, count, kBoth);
    ReferenceKernel ref(rate, size, count, rig.material);
    constexpr int kSteps = 32, kRounds = 1501, kWarmUp = 20;
    std::vector<double> engine, reference, ratios;
    // A block of steps of one side, in CPU nanoseconds.
    auto timed = [](auto& side) {
        const double start = ThreadCpuNs();
        for (int i = 0; i < kSteps; ++i)
            side.step();
        return ThreadCpuNs() - start;
    };
    for (int round = -kWarmUp; round < kRounds; ++round) {
        // The sides take turns going first, so that neither always finds the caches as the other left them.
        double e, r;
        if (round % 2 == 0) {
            e = timed(rig);
            r = timed(ref);
        } else {
            r = timed(ref);
            e = timed(rig);
        }
        if (round >= 0) {
            engine.push_back(e);
            reference.push_back(r);
            ratios.push_back(e / r);
        }
    }
    const double ms = static_cast<double>(kSteps) * ref.packets;
    return {Median(engine) / ms, Median(reference) / ms, Median(ratios)};
}

} // namespace

int main(int argc, char** argv) {
    sim::Machine machine;
    sim::io::setTraceLimit(0); // the machine's IRP trace is for the tests; the benchmark keeps none
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (ULONG rate : {44100u, 48000u, 96000u})
        for (ULONG size : {32u, 256u, 1024u})
            for (ULONG count : {2u, 4u, 10u})
                if (!SameWork(rate, size, count)) {
                    std::fprintf(
                        stderr,
                        "the reference kernel does other work than the engine at %u Hz, size %u, count %u\n",
                        rate, size, count);
                    return 1;
                }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nengine / reference, CPU per millisecond of audio (both directions, measured in turns):\n");
    double worst = 0;
    for (ULONG rate : {44100u, 48000u, 96000u})
        for (ULONG size : {32u, 256u, 1024u})
            for (ULONG count : {2u, 4u, 10u}) {
                const Turns r = MeasureInTurns(rate, size, count);
                const double ratio = r.ratio;
                worst = std::max(worst, ratio);
                std::printf("  %5u Hz  size %4u  count %2u   engine %6.0f ns/ms   reference %6.0f ns/ms   "
                            "ratio %.2f\n",
                            rate, size, count, r.engineNsPerMs, r.referenceNsPerMs, ratio);
            }
    std::printf("highest ratio: %.2f\n", worst);
    benchmark::Shutdown();
    return 0;
}
