// The wave stream's sample conversions and ring copies (wave_sample_copy.h).
#include "wdmdriver/wave_sample_copy.h"

#include <atomic>
#include <cstring>

// Converts audio samples between the client's packed 2, 3 or 4 byte form and 4-byte ring slots,
// and moves them through a ring that may wrap. On the render side CopyToRenderRing asks for free
// regions, packs into them and then advances the write index. On the capture side
// CopyFromCaptureRing limits the request to whole frames, unpacks them and then advances the read
// index. In both directions the index moves only after the bytes are copied, so the other side
// never meets a half-written slot or overwrites an unread one.
void PackSamples(PUCHAR slots, const UCHAR* source, ULONG samples, ULONG bytesPerSample) {
    switch (bytesPerSample) {
    case 2:
        for (ULONG i = 0; i < samples; ++i, slots += WAVE_SLOT_BYTES, source += 2) {
            slots[0] = 0;
            slots[1] = 0;
            slots[2] = source[0];
            slots[3] = source[1];
        }
        break;
    case 3:
        for (ULONG i = 0; i < samples; ++i, slots += WAVE_SLOT_BYTES, source += 3) {
            slots[0] = 0;
            slots[1] = source[0];
            slots[2] = source[1];
            slots[3] = source[2];
        }
        break;
    case 4:
        std::memcpy(slots, source, static_cast<size_t>(samples) * WAVE_SLOT_BYTES);
        break;
    // Any other size writes nothing, so the slots keep their old contents.
    default:
        break;
    }
}

// The low bytes are cut off, not rounded. A slot of 0x12345678 lies in memory as 78 56 34 12;
// two-byte output takes 34 12, which is 0x1234, and three-byte output takes 56 34 12, which is
// 0x123456.
void UnpackSamples(PUCHAR destination, const UCHAR* slots, ULONG samples, ULONG bytesPerSample) {
    switch (bytesPerSample) {
    case 2:
        for (ULONG i = 0; i < samples; ++i, slots += WAVE_SLOT_BYTES, destination += 2) {
            destination[0] = slots[2];
            destination[1] = slots[3];
        }
        break;
    case 3:
        for (ULONG i = 0; i < samples; ++i, slots += WAVE_SLOT_BYTES, destination += 3) {
            destination[0] = slots[1];
            destination[1] = slots[2];
            destination[2] = slots[3];
        }
        break;
    case 4:
        std::memcpy(destination, slots, static_cast<size_t>(samples) * WAVE_SLOT_BYTES);
        break;
    default:
        break;
    }
}

ULONG CopyToRenderRing(WdmAudioRingBuffer* ring, const UCHAR* source, ULONG samples, ULONG bytesPerSample) {
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;
    // The grant can be smaller than the request, and it comes in two regions when it runs past the
    // end of the ring.
    const LONG granted =
        GetRingWriteRegions(ring, static_cast<LONG>(samples), &first, &firstCount, &second, &secondCount);
    if (granted <= 0)
        return 0;
    std::atomic_ref<LONG>(ring->writerBusy).store(1, std::memory_order_relaxed);
    PackSamples(first, source, static_cast<ULONG>(firstCount), bytesPerSample);
    // The second part starts where the first stopped in the source. With 100 samples granted, 60
    // of them in the first region and 3 bytes each, it reads from byte 180.
    if (secondCount > 0)
        PackSamples(second, source + static_cast<ULONG>(firstCount) * bytesPerSample,
                    static_cast<ULONG>(secondCount), bytesPerSample);
    std::atomic_ref<LONG>(ring->writerBusy).store(0, std::memory_order_relaxed);
    AdvanceWriteIndex(ring, granted);
    return static_cast<ULONG>(granted);
}

ULONG CopyFromCaptureRing(WdmAudioRingBuffer* ring, PUCHAR destination, ULONG frames, ULONG bytesPerSample) {
    // A channel count of zero or less is taken as 1, which keeps the divisions below defined.
    const LONG channels = ring->channels > 0 ? ring->channels : 1;
    // The division drops an incomplete frame: 7 stereo samples in the ring count as 3 frames.
    const LONG whole = GetRingFillCount(ring) / channels;
    const LONG take = static_cast<LONG>(frames) < whole ? static_cast<LONG>(frames) : whole;
    if (take <= 0)
        return 0;
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;
    const LONG granted =
        GetRingReadRegions(ring, take * channels, &first, &firstCount, &second, &secondCount);
    // A flush between the fill and the regions can leave less: only whole frames are taken.
    const LONG samples = granted - granted % channels;
    // The samples are split over the two regions: of 8 samples with 5 in the first region, 3 come
    // from the second.
    const LONG inFirst = samples < firstCount ? samples : firstCount;
    UnpackSamples(destination, first, static_cast<ULONG>(inFirst), bytesPerSample);
    if (samples > inFirst)
        UnpackSamples(destination + static_cast<ULONG>(inFirst) * bytesPerSample, second,
                      static_cast<ULONG>(samples - inFirst), bytesPerSample);
    // Only the samples unpacked are given back. If 5 stereo samples were granted, 4 are consumed
    // and the fifth stays in the ring for the next call.
    AdvanceReadIndex(ring, samples);
    return static_cast<ULONG>(samples / channels);
}
