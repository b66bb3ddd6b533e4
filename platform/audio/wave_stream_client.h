// WaveStreamClient: one exclusive stream of a program through a wave endpoint, as the system's audio
// engine runs it for the program. It opens the endpoint's filter, creates the pin with the program's
// format (the pin takes one stream at a time, so the stream has it to itself), and keeps a number of
// equal buffers queued on it: render buffers filled by the program's callback before they are queued,
// capture buffers handed to the callback when they come back, each then queued again.
//
// Every buffer passes through the endpoint's controls (core_audio.h): render buffers after the
// callback filled them, capture buffers before it takes them; at 0 dB and not muted the samples stay
// bit for bit.
//
// States follow the pin's: open leaves it in STOP. run() from STOP steps to PAUSE, queues every
// buffer and steps to RUN; pause() holds the queue (render audio already queued plays on at the next
// run()); stop() sets STOP, where the driver gives back every queued buffer unplayed, and waits for
// them. service() takes the buffers that have come back, in the order they were queued; call it often
// enough that the queue never runs dry (a program's period). A request that fails (the device is
// gone) makes service() answer its error; the stream then only closes.
//
// Threads: one program thread at a time, in the program's process (every buffer, request and record is
// the process's own memory). The callback runs inside run() and service().
#pragma once

#include "platform/audio/wave_endpoints.h"
#include "platform/audio/wave_format_block.h"
#include "platform/portcls/ks_requests.h"
#include "platform/win32/device_io.h" // OVERLAPPED
#include "platform/win32/win_types.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace audio {

class WaveStreamClient {
public:
    // Render: fill `bytes` (whole frames) at data. Capture: take `bytes` captured at data.
    using Transfer = std::function<void(std::uint8_t* data, ULONG bytes)>;

    WaveStreamClient() = default;
    ~WaveStreamClient() { close(); }
    WaveStreamClient(const WaveStreamClient&) = delete;
    WaveStreamClient& operator=(const WaveStreamClient&) = delete;

    // Opens the stream with `buffers` buffers of framesPerBuffer frames each (both at least 1, a buffer
    // at most 256 MiB). ERROR_SUCCESS, or the error of the first step that failed, with nothing left
    // open: ERROR_INVALID_PARAMETER for no buffers, no callback or a buffer too large; the filter's
    // open; the pin's creation (a format the pin refuses, a pin that already streams for someone);
    // ERROR_NOT_ENOUGH_MEMORY.
    DWORD open(const WaveEndpoint& endpoint, const WaveFormat& format, ULONG framesPerBuffer, ULONG buffers,
               Transfer transfer);
    DWORD run();
    DWORD pause();
    DWORD stop();
    DWORD service();
    // The pin's KSAUDIO_POSITION (bytes played or captured; bytes supplied).
    DWORD position(KSAUDIO_POSITION* position) const;
    // STOP (when the device still answers), then the pin and the filter are closed and the buffers
    // freed. Harmless when not open.
    void close();

    bool isOpen() const { return pin_ != nullptr; }
    const WaveFormat& format() const { return format_; }
    ULONG bufferBytes() const { return bufferBytes_; }
    // Buffers the driver has given back done since open (played, or captured).
    std::uint64_t buffersDone() const { return buffersDone_; }

private:
    // One buffer's request: its record, its header and its data, in one block of the process heap.
    struct Buffer {
        std::uint8_t* block = nullptr;
        OVERLAPPED* overlapped = nullptr;
        KSSTREAM_HEADER* header = nullptr;
        std::uint8_t* data = nullptr;
        HANDLE event = nullptr;
    };

    DWORD setState(KSSTATE state);
    DWORD queue(Buffer& buffer);
    // The oldest queued buffer's result: ERROR_SUCCESS when done, ERROR_IO_INCOMPLETE while queued.
    DWORD result(Buffer& buffer, DWORD* bytes);
    void waitForQueued();
    void freeBuffers();

    HANDLE filter_ = nullptr;
    HANDLE pin_ = nullptr;
    WaveFormat format_{};
    bool capture_ = false;
    ULONG bufferBytes_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    DWORD failed_ = ERROR_SUCCESS; // the first request that failed; the stream only closes then
    std::vector<Buffer> buffers_;
    std::deque<std::size_t> queued_; // indices of buffers_ with a request out, oldest first
    std::uint64_t buffersDone_ = 0;
    Transfer transfer_;
    std::u16string endpointId_; // whose level, mute and meter the buffers pass through
};

} // namespace audio
