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
inline LONG SaturatingAdd(LONG a, LONG b) {
    const LONGLONG sum = static_cast<LONGLONG>(a) + b;
    if (sum > INT_MAX)
        return INT_MAX;
    if (sum < INT_MIN)
        return INT_MIN;
    return static_cast<LONG>(sum);
}

// Magnitude for the meters: x < 0 ? ~x : x (0x80000000 gives 0x7FFFFFFF).
inline LONG PeakMagnitude(LONG x) {
    return x ^ (x >> 31);
}

// Peak byte of `count` samples at a stride: the largest magnitude shifted right by 24 bits, 0..127.
inline UCHAR PeakOfSamples(const LONG* samples, ULONG stride, ULONG count) {
    LONG peak = 0;
    for (ULONG i = 0; i < count; ++i) {
        const LONG m = PeakMagnitude(samples[static_cast<SIZE_T>(i) * stride]);
        peak = m > peak ? m : peak;
    }
    return static_cast<UCHAR>(peak >> 24);
}

inline void ZeroSamples(LONG* samples, ULONG stride, ULONG count) {
    if (stride == 1) {
        RtlZeroMemory(samples, static_cast<SIZE_T>(count) * sizeof(LONG));
        return;
    }
    for (ULONG i = 0; i < count; ++i)
        samples[static_cast<SIZE_T>(i) * stride] = 0;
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
        LONG* d = dst[di].address + static_cast<SIZE_T>(dOff) * ds;
        const LONG* s = src[si].address + static_cast<SIZE_T>(sOff) * ss;
        for (ULONG i = 0; i < k; ++i) {
            LONG& out = d[static_cast<SIZE_T>(i) * ds];
            const LONG in = s[static_cast<SIZE_T>(i) * ss];
            out = Add ? SaturatingAdd(out, in) : in;
        }
        dOff += k, sOff += k, moved += k;
    }
    return moved;
}
