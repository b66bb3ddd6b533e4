// Cost of the stream engine's completion work per millisecond of audio, at each rate, with every
// client active: MME, MMEDOLBY and ASIO playback sources, the ASIO host's input halves and output
// writes, the Windows capture buffer and ring, loop-back routing in both directions, the kernel link's
// notifications and the ASIO period event.
//
// One iteration is what the completions do for packetsPerOutUrb milliseconds: that many IN completions
// (unpack and dispatch of a 1 ms packet under inputLock, the host's output write for each delivered
// period) and one OUT completion (mix and pack under outputLock, render notifications). The counter
// ns_per_ms is CPU nanoseconds per millisecond of audio. wdmdriver's side is not measured: its render
// rings are refilled by moving their write index over a pattern already in place, and its capture
// ring is drained by moving its read index.
#include "common/wdm_ring_buffer.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/machine.h"
#include "usbdriver/capture_path.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/playback_path.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/stream_engine_record.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

void CountCall(ULONG, ULONG, PVOID context) {
    ++*static_cast<std::uint64_t*>(context);
}

struct EngineRig {
    static constexpr ULONG BUFFER_SIZE = 64;

    std::vector<std::uint64_t> audio = std::vector<std::uint64_t>(AUDIO_BUFFER_SIZE / 8 + 1, 0);
    std::unique_ptr<DeviceCore> core = std::make_unique<DeviceCore>();
    std::unique_ptr<StreamEngine> engine = std::make_unique<StreamEngine>();
    IsoStream inStream{}, outStream{};
    KEVENT periodEvent{};
    std::uint64_t notifications = 0;

    // wdmdriver's rings and buffers, the ASIO host's buffers.
    std::vector<LONG> renderStorage[2], captureStorage;
    WdmAudioRingBuffer render[2]{}, capture{};
    std::vector<LONG> wdmCapture = std::vector<LONG>(2 * 4096);
    std::vector<LONG> asioIn[2][2], asioOut[2][2];

    // The IN and OUT transfers.
    std::vector<std::uint64_t> inUrb = std::vector<std::uint64_t>(GET_ISO_URB_SIZE(1) / 8 + 1);
    std::vector<std::uint64_t> outUrb = std::vector<std::uint64_t>(GET_ISO_URB_SIZE(3) / 8 + 1);
    IsoTransfer in{}, out{};
    ULONG inFrames = 0;

    explicit EngineRig(ULONG rate) {
        StreamEngine* e = engine.get();
        auto* buffer = reinterpret_cast<PUCHAR>(audio.data());
        auto* status = reinterpret_cast<DeviceStatusBlock*>(buffer + STATUS_BLOCK_OFFSET);
        core->audioBuffer = buffer;
        core->statusBlock = status;
        core->engine = e;
        InitStreamEngine(e, nullptr, nullptr, core.get());
        DeviceConfig cfg{};
        cfg.sampleRate = rate;
        cfg.bufferSize = BUFFER_SIZE;
        cfg.bufferCount = 4;
        if (SetUpEngineBuffers(e, buffer, status, &cfg) != STATUS_SUCCESS)
            return;
        ComputeStreamGeometry(e);
        e->inStream = &inStream;
        e->outStream = &outStream;
        e->mixPending = 1;
        e->preRollCount = e->preRollPeriods + 1; // past the ASIO pre-roll

        // Playback sources: two render rings holding a pattern, and the ASIO host's output buffers.
        for (ULONG k = 0; k < 2; ++k) {
            renderStorage[k].resize(16384);
            for (size_t i = 0; i < renderStorage[k].size(); ++i)
                renderStorage[k][i] = static_cast<LONG>((i * 2654435761u) & 0x7FFFFF00) - 0x40000000;
            InitRingBuffer(&render[k], 4, 16384, renderStorage[k].data(), 2, 4);
            e->clientRings[k][0][0] = e->clientRings[k][0][1] = &render[k];
            e->channelMask[k][0] = 3;
        }
        for (ULONG ch = 0; ch < 2; ++ch) {
            for (ULONG half = 0; half < 2; ++half) {
                asioOut[ch][half].assign(BUFFER_SIZE, 0x01000000 * static_cast<LONG>(ch + 1));
                asioIn[ch][half].assign(BUFFER_SIZE, 0);
                e->clientBuffers[ASIO][0][ch][half] = {asioOut[ch][half].data(), 1, BUFFER_SIZE};
                e->clientBuffers[ASIO][1][ch][half] = {asioIn[ch][half].data(), 1, BUFFER_SIZE};
            }
        }
        e->channelMask[ASIO][0] = 3;

        // Capture clients: ASIO input, the Windows capture buffer and ring.
        e->channelMask[ASIO][1] = 3;
        e->channelMask[MME][1] = 3;
        e->clientBuffers[MME][1][0][0] = {wdmCapture.data(), 2, 4096};
        e->clientBuffers[MME][1][1][0] = {wdmCapture.data() + 1, 2, 4096};
        captureStorage.resize(16384);
        InitRingBuffer(&capture, 4, 16384, captureStorage.data(), 2, 4);
        e->clientRings[MME][1][0] = e->clientRings[MME][1][1] = &capture;

        // Loop-back: MME left into ASIO capture left (plus physical input 1), ASIO right into MME
        // capture right (plus physical input 0).
        e->config.routing[RoutingIndex(MME, 0)] = {1, 0, ASIO, 0, 0, 0, -1};
        e->config.routing[RoutingIndex(ASIO, 1)] = {1, 0, MME, 0, 1, 0, -1};
        e->config.routing[RoutingIndex(ASIO, 0)] = {0, 1, 0, 0, 0, 0, 1};
        e->config.routing[RoutingIndex(MME, 1)] = {0, 1, 0, 0, 0, 0, 0};

        // Notifications and the period event.
        for (ULONG pin : {0u, 6u})
            SetLinkNotifyCallback(core.get(), 0, 0, pin, CountCall, &notifications);
        for (ULONG pin : {2u, 6u})
            SetLinkNotifyCallback(core.get(), 1, 0, pin, CountCall, &notifications);
        KeInitializeEvent(&periodEvent, SynchronizationEvent, FALSE);
        core->asioPeriodEvent = &periodEvent;

        // One IN packet of f frames per millisecond, and the OUT transfer.
        inFrames = rate / 1000;
        in.urb = reinterpret_cast<PURB>(inUrb.data());
        in.buffer = e->transferBuffers[DIRECTION_CAPTURE][0];
        in.length = e->inPacketBytes;
        in.urb->UrbIsochronousTransfer.NumberOfPackets = 1;
        for (ULONG i = 0; i < inFrames * 2 * e->captureBytesPerSample; ++i)
            in.buffer[i] = static_cast<UCHAR>(i * 37);
        out.urb = reinterpret_cast<PURB>(outUrb.data());
        out.buffer = e->transferBuffers[DIRECTION_PLAYBACK][0];
        out.length = e->outUrbBytes;
        out.urb->UrbIsochronousTransfer.NumberOfPackets = e->packetsPerOutUrb;
    }

    ~EngineRig() {
        core->asioPeriodEvent = nullptr;
        engine->inStream = engine->outStream = nullptr;
        TearDownEngineBuffers(engine.get());
    }

    // One IN completion: unpack and dispatch; the host answers every delivered period.
    void completeIn() {
        StreamEngine* e = engine.get();
        in.urb->UrbIsochronousTransfer.IsoPacket[0] = {0, inFrames * 2 * e->captureBytesPerSample, 0};
        KIRQL irql;
        KeAcquireSpinLock(&e->inputLock, &irql);
        UnpackInputPackets(e, &in);
        const ULONG periods = DispatchInput(e);
        KeReleaseSpinLock(&e->inputLock, irql);
        AdvanceReadIndex(&capture, GetRingFillCount(&capture)); // wdmdriver drains its ring
        for (ULONG p = 0; p < periods; ++p)
            AsioWriteOutput(e, e->inputHalf, 1);
    }

    // One OUT completion: mix and pack under outputLock, then the render notifications.
    void completeOut() {
        StreamEngine* e = engine.get();
        const ULONG frames = e->samplesPerOutUrb;
        for (WdmAudioRingBuffer& ring : render) { // wdmdriver refills its rings
            const LONG want = 2 * static_cast<LONG>(frames);
            if (GetRingFillCount(&ring) < want)
                AdvanceWriteIndex(&ring, want);
        }
        KIRQL irql;
        KeAcquireSpinLock(&e->outputLock, &irql);
        RenderOutputTransfer(e, &out, frames);
        KeReleaseSpinLock(&e->outputLock, irql);
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        NotifyRenderDone(e);
        KeLowerIrql(irql);
    }
};

void ReportPerMs(benchmark::State& state, double msPerIteration) {
    state.counters["ns_per_ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * msPerIteration / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Both directions: packetsPerOutUrb IN completions and one OUT completion per iteration.
void BM_CaptureAndPlayback(benchmark::State& state) {
    EngineRig rig(static_cast<ULONG>(state.range(0)));
    const ULONG packets = rig.engine->packetsPerOutUrb;
    for (auto _ : state) {
        for (ULONG p = 0; p < packets; ++p)
            rig.completeIn();
        rig.completeOut();
    }
    benchmark::DoNotOptimize(rig.notifications);
    ReportPerMs(state, packets);
}

void BM_CaptureOnly(benchmark::State& state) {
    EngineRig rig(static_cast<ULONG>(state.range(0)));
    for (auto _ : state)
        rig.completeIn();
    ReportPerMs(state, 1);
}

void BM_PlaybackOnly(benchmark::State& state) {
    EngineRig rig(static_cast<ULONG>(state.range(0)));
    for (auto _ : state) {
        // Keep the ASIO ring fed over what it holds (the host's write is measured with capture).
        StreamEngine* e = rig.engine.get();
        const LONG want = 2 * static_cast<LONG>(e->samplesPerOutUrb);
        if (GetRingFillCount(&e->asioOutRing) < want)
            AdvanceWriteIndex(&e->asioOutRing, want);
        rig.completeOut();
    }
    ReportPerMs(state, rig.engine->packetsPerOutUrb);
}

BENCHMARK(BM_CaptureAndPlayback)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_CaptureOnly)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_PlaybackOnly)->Arg(44100)->Arg(48000)->Arg(96000);

} // namespace

int main(int argc, char** argv) {
    sim::Machine machine;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
