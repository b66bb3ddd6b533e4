// A program's exclusive stream through a wave endpoint (wave_stream_client.h).
#include "platform/audio/wave_stream_client.h"

#include "platform/audio/internal/endpoint_controls.h"
#include "platform/audio/internal/endpoint_gain.h"
#include "platform/audio/ks_calls.h"
#include "platform/win32/device_io.h"
#include "platform/win32/handles.h"
#include "platform/win32/heap.h"
#include "platform/win32/ks_user.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

#include <cstring>

namespace audio {
namespace {

// A buffer's block: the OVERLAPPED record, its stream header, then the data, each on a 64-byte boundary.
constexpr std::size_t kHeaderAt = 64;
// The data starts at a fixed offset behind the two records; the assertion below stops the build if
// either record outgrows its slot and would overlap the next.
constexpr std::size_t kDataAt = 128;
static_assert(sizeof(OVERLAPPED) <= kHeaderAt && kHeaderAt + sizeof(KSSTREAM_HEADER) <= kDataAt);

} // namespace

DWORD WaveStreamClient::open(const WaveEndpoint& endpoint, const WaveFormat& format, ULONG framesPerBuffer,
                             ULONG buffers, Transfer transfer) {
    // Lets a client be opened again: an earlier stream is stopped and released before the
    // arguments are even checked.
    close();
    // The product is taken in 64 bits so that large arguments cannot wrap past the limit of
    // 0x10000000 bytes (256 MiB) a buffer. A container under 4 bits gives a frame of 0 bytes and
    // is refused too.
    if (framesPerBuffer == 0 || buffers == 0 || !transfer || format.frameBytes() == 0 ||
        static_cast<std::uint64_t>(framesPerBuffer) * format.frameBytes() > 0x10000000u)
        return ERROR_INVALID_PARAMETER;
    filter_ = OpenWaveFilter(endpoint);
    if (filter_ == INVALID_HANDLE_VALUE) {
        // close() takes any non-null filter_ for an open handle, so the failure value must not
        // stay here.
        filter_ = nullptr;
        return GetLastError();
    }
    const std::vector<std::uint8_t> ksFormat = KsWaveFormat(format);
    auto* connect = static_cast<std::uint8_t*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(KSPIN_CONNECT) + ksFormat.size()));
    if (connect == nullptr) {
        close();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    KSPIN_CONNECT head{};
    head.Interface.Set = KSINTERFACESETID_Standard;
    head.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    head.Medium.Set = KSMEDIUMSETID_Standard;
    head.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    head.PinId = endpoint.pin;
    std::memcpy(connect, &head, sizeof head);
    // The data format has to follow KSPIN_CONNECT without a gap, as pin creation expects one
    // contiguous block.
    std::memcpy(connect + sizeof head, ksFormat.data(), ksFormat.size());
    HANDLE pin = nullptr;
    DWORD error = KsCreatePin(filter_, reinterpret_cast<const KSPIN_CONNECT*>(connect),
                              GENERIC_READ | GENERIC_WRITE, &pin);
    HeapFree(GetProcessHeap(), 0, connect);
    if (error != ERROR_SUCCESS) {
        close();
        return error;
    }
    pin_ = pin;
    format_ = format;
    capture_ = endpoint.capture;
    endpointId_ = platform::audio::EndpointId(endpoint.filterPath, endpoint.pin);
    // With 480 frames of 16-bit stereo this is 480 * 4 = 1920 bytes.
    bufferBytes_ = framesPerBuffer * format.frameBytes();
    transfer_ = std::move(transfer);
    state_ = KSSTATE_STOP;
    failed_ = ERROR_SUCCESS;
    buffersDone_ = 0;
    buffers_.resize(buffers);
    for (Buffer& b : buffers_) {
        b.block =
            static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kDataAt + bufferBytes_));
        // A manual-reset event, as overlapped requests need: it stays signalled after completion,
        // however often the result is asked for.
        b.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (b.block == nullptr || b.event == nullptr) {
            // Some buffers may be half built at this point; freeBuffers() tests each handle and
            // block on its own.
            close();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        b.overlapped = reinterpret_cast<OVERLAPPED*>(b.block);
        b.header = reinterpret_cast<KSSTREAM_HEADER*>(b.block + kHeaderAt);
        b.data = b.block + kDataAt;
    }
    return ERROR_SUCCESS;
}

// state_ follows only changes the pin accepted, so after a failure it still names the previous
// state. Callers make sure pin_ is open.
DWORD WaveStreamClient::setState(KSSTATE state) {
    const KSPROPERTY request =
        KsRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    KSSTATE value = state;
    const DWORD error = KsProperty(pin_, &request, sizeof request, &value, sizeof value);
    if (error == ERROR_SUCCESS)
        state_ = state;
    return error;
}

// Submits one buffer, which must be an element of buffers_ because its index is computed from its
// address. For playback the callback fills the data first and the endpoint's controls are then
// applied to it, all before the driver sees the buffer.
DWORD WaveStreamClient::queue(Buffer& b) {
    if (!capture_) {
        transfer_(b.data, bufferBytes_);
        platform::audio::ApplyEndpointControls(endpointId_, format_.bits / 8, b.data, bufferBytes_);
    }
    // A buffer is used again and again, so the results of its last pass are cleared from both
    // records.
    std::memset(b.overlapped, 0, sizeof *b.overlapped);
    b.overlapped->hEvent = b.event;
    std::memset(b.header, 0, sizeof *b.header);
    b.header->Size = sizeof(KSSTREAM_HEADER);
    b.header->FrameExtent = bufferBytes_;
    b.header->DataUsed = capture_ ? 0 : bufferBytes_;
    b.header->Data = b.data;
    DWORD bytes = 0;
    if (!DeviceIoControl(pin_, capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM, nullptr, 0, b.header,
                         sizeof(KSSTREAM_HEADER), &bytes, b.overlapped)) {
        const DWORD error = GetLastError();
        // Pending is the normal outcome. A request that finishes at once is queued just the same,
        // and service() collects it like the others; a refused one never enters queued_, so
        // nothing waits for it.
        if (error != ERROR_IO_PENDING)
            return error;
    }
    queued_.push_back(static_cast<std::size_t>(&b - buffers_.data()));
    return ERROR_SUCCESS;
}

// Polls without waiting; a request still in progress gives ERROR_IO_INCOMPLETE.
DWORD WaveStreamClient::result(Buffer& b, DWORD* bytes) {
    return GetOverlappedResult(pin_, b.overlapped, bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
}

// Starts from STOP or resumes from PAUSE, where the buffers are still queued and only the state
// changes. For playback a start calls the callback once per buffer before returning. An error
// while pausing or queueing is kept in failed_, which only a later successful open() clears.
DWORD WaveStreamClient::run() {
    if (pin_ == nullptr)
        return ERROR_INVALID_HANDLE;
    if (failed_ != ERROR_SUCCESS)
        return failed_;
    if (state_ == KSSTATE_RUN)
        return ERROR_SUCCESS;
    if (state_ == KSSTATE_STOP) {
        // Buffers are taken from PAUSE on: queue them all before the stream runs.
        DWORD error = setState(KSSTATE_PAUSE);
        for (std::size_t i = 0; error == ERROR_SUCCESS && i < buffers_.size(); ++i)
            error = queue(buffers_[i]);
        if (error != ERROR_SUCCESS) {
            failed_ = error;
            return error;
        }
    }
    return setState(KSSTATE_RUN);
}

DWORD WaveStreamClient::pause() {
    if (pin_ == nullptr)
        return ERROR_INVALID_HANDLE;
    if (failed_ != ERROR_SUCCESS)
        return failed_;
    return state_ == KSSTATE_RUN ? setState(KSSTATE_PAUSE) : ERROR_SUCCESS;
}

// Goes ahead even after a failure, so outstanding requests are always drained. Data in buffers
// still queued is dropped: captured data does not reach the callback and buffersDone_ does not
// grow.
DWORD WaveStreamClient::stop() {
    if (pin_ == nullptr)
        return ERROR_INVALID_HANDLE;
    const DWORD error = state_ == KSSTATE_STOP ? ERROR_SUCCESS : setState(KSSTATE_STOP);
    waitForQueued();
    return failed_ != ERROR_SUCCESS ? failed_ : error;
}

void WaveStreamClient::waitForQueued() {
    // STOP gives every queued buffer back; after a failed STOP (the device is gone) the requests are
    // cancelled, which ends them as well.
    if (!queued_.empty() && state_ != KSSTATE_STOP)
        CancelIo(pin_);
    for (std::size_t index : queued_) {
        DWORD bytes = 0;
        // Waits for the end of each request whatever its result, because the driver may use the
        // block and event until then.
        GetOverlappedResult(pin_, buffers_[index].overlapped, &bytes, TRUE);
    }
    queued_.clear();
}

// Handles finished buffers oldest first and returns without blocking at the first one still in
// progress. Each is sent again at the back: with three buffers the order 0, 1, 2 becomes 1, 2, 0.
// It has to be called often enough that the queue does not run dry.
DWORD WaveStreamClient::service() {
    if (pin_ == nullptr)
        return ERROR_INVALID_HANDLE;
    while (failed_ == ERROR_SUCCESS && !queued_.empty()) {
        Buffer& b = buffers_[queued_.front()];
        DWORD bytes = 0;
        const DWORD error = result(b, &bytes);
        if (error == ERROR_IO_INCOMPLETE)
            break;
        // Removed before the error test, since the request has ended either way and must not be
        // waited for later.
        queued_.pop_front();
        if (error != ERROR_SUCCESS) {
            failed_ = error;
            break;
        }
        ++buffersDone_;
        if (capture_) {
            // The length comes from the driver and is capped at the buffer: 1000 of 1920 bytes
            // passes on 1000, while 4000 would pass on 1920.
            const ULONG used = b.header->DataUsed < bufferBytes_ ? b.header->DataUsed : bufferBytes_;
            // Controls come before the callback here, the reverse of playback, so the client
            // receives samples already adjusted.
            platform::audio::ApplyEndpointControls(endpointId_, format_.bits / 8, b.data, used);
            transfer_(b.data, used);
        }
        const DWORD queuedAgain = queue(b);
        if (queuedAgain != ERROR_SUCCESS)
            failed_ = queuedAgain;
    }
    return failed_;
}

DWORD WaveStreamClient::position(KSAUDIO_POSITION* position) const {
    if (pin_ == nullptr)
        return ERROR_INVALID_HANDLE;
    const KSPROPERTY request = KsRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION);
    return KsGet(pin_, &request, sizeof request, position);
}

// The order matters: requests must end before their blocks are freed, and the pin is closed before
// its filter. After a failure the STOP request is skipped and waitForQueued() cancels instead.
// Calling it again does nothing further, as the handles are null by then.
void WaveStreamClient::close() {
    if (pin_ != nullptr) {
        if (state_ != KSSTATE_STOP && failed_ == ERROR_SUCCESS)
            setState(KSSTATE_STOP);
        waitForQueued();
        CloseHandle(pin_);
        pin_ = nullptr;
    }
    freeBuffers();
    if (filter_ != nullptr) {
        CloseHandle(filter_);
        filter_ = nullptr;
    }
    transfer_ = nullptr;
    state_ = KSSTATE_STOP;
}

void WaveStreamClient::freeBuffers() {
    for (Buffer& b : buffers_) {
        if (b.event != nullptr)
            CloseHandle(b.event);
        if (b.block != nullptr)
            HeapFree(GetProcessHeap(), 0, b.block);
    }
    buffers_.clear();
    // The queue holds indexes into buffers_, which mean nothing once that is empty.
    queued_.clear();
}

} // namespace audio
