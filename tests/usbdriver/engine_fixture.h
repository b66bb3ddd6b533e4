// A stream engine laid over a test-owned audio buffer, on a booted machine, without a bus: the tests
// build transfers and URBs by hand and call the engine's routines with the side's lock held, as the
// completion routines do. TearDown frees the engine's buffers before the machine checks that the pool
// is back to zero.
#pragma once

#include "common/wdm_ring_buffer.h"
#include "platform/kernel/kernel.h"
#include "tests/support/machine_test.h"
#include "usbdriver/capture_path.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/playback_path.h"
#include "usbdriver/sample_math.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/stream_engine_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace veska::test {

struct EngineSettings {
    ULONG rate = 44100;
    ULONG bufferSize = 256;
    ULONG bufferCount = 4;
};

// One isochronous transfer built by hand: its URB (room for `packets` descriptors) and the engine's
// payload buffer of that direction and index.
struct HandTransfer {
    std::vector<std::uint64_t> urbStorage;
    IsoTransfer transfer{};

    HandTransfer(StreamEngine* engine, ULONG direction, ULONG index, ULONG packets = 1)
        : urbStorage((GET_ISO_URB_SIZE(packets) + 7) / 8) {
        transfer.index = index;
        transfer.urb = reinterpret_cast<PURB>(urbStorage.data());
        transfer.buffer = engine->transferBuffers[direction][index];
        transfer.length = TRANSFER_BUFFER_BYTES;
        transfer.urb->UrbIsochronousTransfer.NumberOfPackets = packets;
    }
    URB_ISOCH_TRANSFER& iso() { return transfer.urb->UrbIsochronousTransfer; }
};

// A ring of 32-bit samples owned by the test (wdmdriver's render and capture rings, for example).
struct SampleRing {
    std::vector<LONG> storage;
    WdmAudioRingBuffer ring{};

    SampleRing(LONG count, LONG channels) : storage(static_cast<size_t>(count)) {
        InitRingBuffer(&ring, sizeof(LONG), count, storage.data(), channels, 4);
    }
    // Appends samples (interleaved as the ring's channels) and publishes them.
    void push(const std::vector<LONG>& samples) {
        ASSERT_EQ(WriteRingBuffer(&ring, samples.data(), static_cast<LONG>(samples.size())),
                  static_cast<LONG>(samples.size()));
    }
    std::vector<LONG> drain() {
        std::vector<LONG> out(static_cast<size_t>(GetRingFillCount(&ring)));
        ReadRingBuffer(&ring, out.data(), static_cast<LONG>(out.size()));
        return out;
    }
};

class EngineTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        audio_.assign(AUDIO_BUFFER_SIZE / sizeof(std::uint64_t) + 1, 0);
        core_ = std::make_unique<DeviceCore>();
        engine_ = std::make_unique<StreamEngine>();
        core_->audioBuffer = audioBuffer();
        core_->audioBufferSize = AUDIO_BUFFER_SIZE;
        core_->statusBlock = status();
        core_->engine = engine_.get();
        InitStreamEngine(engine_.get(), nullptr, nullptr, core_.get());
    }

    void TearDown() override {
        engine_->inStream = nullptr;
        engine_->outStream = nullptr;
        TearDownEngineBuffers(engine_.get());
        MachineTest::TearDown();
    }

    // Opens the engine's buffers with these settings and computes the geometry.
    void open(const EngineSettings& s = {}) {
        DeviceConfig cfg{};
        cfg.sampleRate = s.rate;
        cfg.bufferSize = s.bufferSize;
        cfg.bufferCount = s.bufferCount;
        ASSERT_EQ(SetUpEngineBuffers(engine_.get(), audioBuffer(), status(), &cfg), STATUS_SUCCESS);
        ComputeStreamGeometry(engine_.get());
    }

    // Marks both streams as running (the peaks are measured only then).
    void markStreaming() {
        engine_->inStream = &inStream_;
        engine_->outStream = &outStream_;
    }

    PUCHAR audioBuffer() { return reinterpret_cast<PUCHAR>(audio_.data()); }
    DeviceStatusBlock* status() {
        return reinterpret_cast<DeviceStatusBlock*>(audioBuffer() + STATUS_BLOCK_OFFSET);
    }
    StreamEngine* engine() { return engine_.get(); }
    DeviceCore* core() { return core_.get(); }
    RoutingEntry& routing(ULONG kind, ULONG ch) { return engine_->config.routing[RoutingIndex(kind, ch)]; }

    // Runs f with the lock held, at DISPATCH_LEVEL, as a completion routine does.
    template <class F>
    void underLock(KSPIN_LOCK* lock, F&& f) {
        KIRQL irql;
        KeAcquireSpinLock(lock, &irql);
        f();
        KeReleaseSpinLock(lock, irql);
    }

    // One IN completion: a packet of the given wire bytes, unpacked and dispatched under inputLock.
    // Returns the periods delivered.
    ULONG completeIn(const std::vector<UCHAR>& wire) {
        HandTransfer t(engine(), DIRECTION_CAPTURE, 0);
        std::memcpy(t.transfer.buffer, wire.data(), wire.size());
        t.iso().IsoPacket[0].Offset = 0;
        t.iso().IsoPacket[0].Length = static_cast<ULONG>(wire.size());
        ULONG periods = 0;
        underLock(&engine_->inputLock, [&] {
            EXPECT_EQ(UnpackInputPackets(engine(), &t.transfer), STATUS_SUCCESS);
            periods = DispatchInput(engine());
        });
        return periods;
    }

    // One OUT completion's audio into OUT transfer 0 under outputLock; returns the transfer's bytes.
    std::vector<UCHAR> completeOut(ULONG frames) {
        HandTransfer t(engine(), DIRECTION_PLAYBACK, 0, engine_->packetsPerOutUrb);
        underLock(&engine_->outputLock, [&] { RenderOutputTransfer(engine(), &t.transfer, frames); });
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        NotifyRenderDone(engine());
        KeLowerIrql(irql);
        const ULONG bytes = frames * 2 * engine_->playbackBytesPerSample;
        return std::vector<UCHAR>(t.transfer.buffer, t.transfer.buffer + bytes);
    }

    std::vector<std::uint64_t> audio_;
    std::unique_ptr<DeviceCore> core_;
    std::unique_ptr<StreamEngine> engine_;
    IsoStream inStream_{};
    IsoStream outStream_{};
};

// Interleaved stereo frames of a ramp: left (i + 1) << shift, right -(i + 1) << shift, for frames
// from..from + frames - 1 (exact at 24 bits on the wire for shifts of 8 and more).
inline std::vector<LONG> Ramp(ULONG frames, ULONG from = 0, ULONG shift = 8) {
    std::vector<LONG> out;
    for (ULONG i = from; i < from + frames; ++i) {
        out.push_back(static_cast<LONG>((i + 1) << shift));
        out.push_back(-static_cast<LONG>((i + 1) << shift));
    }
    return out;
}

// Wire frames of the given samples (24 or 16 bits from the top of each 32-bit value), interleaved.
inline std::vector<UCHAR> WireFrames(const std::vector<LONG>& interleaved, ULONG bytesPerSample) {
    std::vector<UCHAR> out;
    for (LONG s : interleaved) {
        const auto v = static_cast<ULONG>(s);
        for (ULONG k = 0; k < bytesPerSample; ++k)
            out.push_back(static_cast<UCHAR>(v >> (8 * (4 - bytesPerSample + k))));
    }
    return out;
}

// Decodes wire frames back into MSB-aligned 32-bit samples.
inline std::vector<LONG> FromWire(const std::vector<UCHAR>& wire, ULONG bytesPerSample) {
    std::vector<LONG> out;
    for (size_t i = 0; i + bytesPerSample <= wire.size(); i += bytesPerSample) {
        ULONG v = 0;
        for (ULONG k = 0; k < bytesPerSample; ++k)
            v |= static_cast<ULONG>(wire[i + k]) << (8 * (4 - bytesPerSample + k));
        out.push_back(static_cast<LONG>(v));
    }
    return out;
}

} // namespace veska::test
