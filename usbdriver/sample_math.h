// Sample arithmetic of the stream engine. Samples are 32-bit signed, aligned to the most significant
// byte. Sources and destinations are runs of samples at a stride (interleaved buffers, ring regions);
// a ring's contents are one or two runs, where it wraps its end. Any IRQL; nothing here allocates.
#pragma once

#include "platform/kernel/nt_types.h"

#include <climits>

// A run of `count` samples, sample i at address[i * stride].
struct SampleRun {
    LONG* address;
    ULONG stride;
    ULONG count;
};

// Wherever two sources meet: a positive overflow gives 0x7FFFFFFF, a negative one 0x80000000.
// Branch-free, so that the mixing loops vectorise.
inline LONG SaturatingAdd(LONG a, LONG b) {
    const LONG sum = static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b));
    const LONG overflow = ((a ^ sum) & (b ^ sum)) >> 31; // -1 when both operands' sign differs from the sum's
    const LONG limit = (a >> 31) ^ INT_MAX;              // INT_MIN for negative operands, else INT_MAX
    return (sum & ~overflow) | (limit & overflow);
}

// Magnitude for the meters: x < 0 ? ~x : x (0x80000000 gives 0x7FFFFFFF).
inline LONG PeakMagnitude(LONG x) {
    return x ^ (x >> 31);
}

template <ULONG Stride>
inline LONG LargestMagnitude(const LONG* samples, ULONG stride, ULONG count) {
    const SIZE_T step = Stride != 0 ? Stride : stride;
    LONG peak = 0;
    for (ULONG i = 0; i < count; ++i) {
        const LONG m = PeakMagnitude(samples[i * step]);
        peak = m > peak ? m : peak;
    }
    return peak;
}

// Peak byte of `count` samples at a stride: the largest magnitude shifted right by 24 bits, 0..127.
inline UCHAR PeakOfSamples(const LONG* samples, ULONG stride, ULONG count) {
    LONG peak;
    if (stride == 1)
        peak = LargestMagnitude<1>(samples, 1, count);
    else if (stride == 2)
        peak = LargestMagnitude<2>(samples, 2, count);
    else
        peak = LargestMagnitude<0>(samples, stride, count);
    return static_cast<UCHAR>(peak >> 24);
}

// The largest magnitudes of both channels of `count` interleaved stereo frames, in one pass, folded
// into *left and *right.
inline void LargestMagnitudesOfFrames(const LONG* frames, ULONG count, LONG* left, LONG* right) {
    LONG l = *left, r = *right;
    for (ULONG i = 0; i < count; ++i) {
        const LONG a = PeakMagnitude(frames[2 * i]);
        const LONG b = PeakMagnitude(frames[2 * i + 1]);
        l = a > l ? a : l;
        r = b > r ? b : r;
    }
    *left = l;
    *right = r;
}

// Interleaves `count` frames of two channels, each a run at its stride, into d: d[2i] the left sample,
// d[2i + 1] the right.
inline void InterleaveFrames(LONG* d, const LONG* left, ULONG ls, const LONG* right, ULONG rs, ULONG count) {
    if (ls == 1 && rs == 1) {
        for (ULONG i = 0; i < count; ++i) {
            d[2 * i] = left[i];
            d[2 * i + 1] = right[i];
        }
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        d[2 * i] = left[static_cast<SIZE_T>(i) * ls];
        d[2 * i + 1] = right[static_cast<SIZE_T>(i) * rs];
    }
}

inline void ZeroSamples(LONG* samples, ULONG stride, ULONG count) {
    if (stride == 1) {
        RtlZeroMemory(samples, static_cast<SIZE_T>(count) * sizeof(LONG));
        return;
    }
    for (ULONG i = 0; i < count; ++i)
        samples[static_cast<SIZE_T>(i) * stride] = 0;
}

// k samples from s to d at the given strides (0: the run-time stride), copying or adding.
template <bool Add, ULONG DS, ULONG SS>
inline void MoveRun(LONG* d, ULONG ds, const LONG* s, ULONG ss, ULONG k) {
    const SIZE_T dstep = DS != 0 ? DS : ds;
    const SIZE_T sstep = SS != 0 ? SS : ss;
    for (ULONG i = 0; i < k; ++i) {
        LONG& out = d[i * dstep];
        const LONG in = s[i * sstep];
        out = Add ? SaturatingAdd(out, in) : in;
    }
}

template <bool Add>
inline void MoveRunAnyStride(LONG* d, ULONG ds, const LONG* s, ULONG ss, ULONG k) {
    if (ds == 1 && ss == 1)
        MoveRun<Add, 1, 1>(d, ds, s, ss, k);
    else if (ds == 2 && ss == 2)
        MoveRun<Add, 2, 2>(d, ds, s, ss, k);
    else if (ds == 2 && ss == 1)
        MoveRun<Add, 2, 1>(d, ds, s, ss, k);
    else if (ds == 1 && ss == 2)
        MoveRun<Add, 1, 2>(d, ds, s, ss, k);
    else
        MoveRun<Add, 0, 0>(d, ds, s, ss, k);
}

// Lays `count` samples of the source runs, in order, into the destination runs: copying, or adding with
// saturation onto what the destination holds. Runs beyond `count` are not touched; a shortfall of either
// side ends the transfer there. Returns the samples moved.
template <bool Add>
inline ULONG MoveSamples(const SampleRun* dst, ULONG dstRuns, const SampleRun* src, ULONG srcRuns,
                         ULONG count) {
    ULONG moved = 0, di = 0, si = 0, dOff = 0, sOff = 0;
    while (moved < count && di < dstRuns && si < srcRuns) {
        const ULONG dLeft = dst[di].count - dOff;
        const ULONG sLeft = src[si].count - sOff;
        if (dLeft == 0) {
            ++di, dOff = 0;
            continue;
        }
        if (sLeft == 0) {
            ++si, sOff = 0;
            continue;
        }
        ULONG k = dLeft < sLeft ? dLeft : sLeft;
        k = k < count - moved ? k : count - moved;
        const ULONG ds = dst[di].stride, ss = src[si].stride;
        MoveRunAnyStride<Add>(dst[di].address + static_cast<SIZE_T>(dOff) * ds, ds,
                              src[si].address + static_cast<SIZE_T>(sOff) * ss, ss, k);
        dOff += k, sOff += k, moved += k;
    }
    return moved;
}
