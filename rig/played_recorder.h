// Writes what a device plays to a WAV file as it plays. A thread of the recorder's takes the frames
// from the device's PlayedAudioTap and appends them to the file, outside the bus's frame and the
// device lock, and shows each batch to an observer (the rig's check of what was played). The file
// stops growing at the format's limit (just under 4 GiB); what plays after that is still observed.
// On the simulated clock the rig calls keepUp() before each step of the clock, so that the tap never
// runs over and a run's file and checks come out the same every time.
#pragma once

#include "device/played_audio_tap.h"
#include "device/veska_device.h"
#include "device/wav_file.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

class PlayedRecorder {
public:
    using Observer = std::function<void(const vdev::StereoFrame* frames, std::size_t count)>;

    // Opens the file (bits 24 or 32 per sample) and attaches to the device's tap.
    PlayedRecorder(vdev::VeskaDevice& device, const std::string& path, std::uint32_t bits);
    ~PlayedRecorder(); // finish()
    PlayedRecorder(const PlayedRecorder&) = delete;
    PlayedRecorder& operator=(const PlayedRecorder&) = delete;

    bool opened() const { return opened_; }
    // Every frame taken from now on goes to observer (null: none). Returns after the previous one saw
    // its last frame.
    void observe(Observer observer);
    // Runs fn where the observer runs (between two of its batches).
    void whileObserving(const std::function<void()>& fn);
    // Returns once every frame the device played so far has been written and observed.
    void flush();
    // Returns once the tap is at most half full.
    void keepUp();

    struct Outcome {
        std::uint64_t frames = 0;  // written to the file
        std::uint64_t dropped = 0; // the tap had no room: the file has a gap there
        bool full = false;         // the file reached the format's limit; later frames not written
        bool failed = false;       // a write failed
        std::uint32_t rate = 0;    // Hz, of the newest frames (the file's rate)
    };
    // Detaches from the device, writes what is left and closes the file (once; later calls answer the
    // same).
    Outcome finish();

private:
    void run(); // the recorder's thread

    vdev::VeskaDevice& device_;
    vdev::PlayedAudioTap tap_;
    vdev::WavWriter file_;
    bool opened_ = false;
    std::vector<vdev::StereoFrame> batch_; // the thread's

    std::mutex mutex_;                // guards everything below; the thread holds it while it shows a batch
    std::condition_variable changed_; // a batch taken, the tap drained, or stop asked
    Observer observer_;
    bool busy_ = false; // the thread holds frames taken but not yet written and observed
    bool stop_ = false;
    bool finished_ = false;
    Outcome outcome_;
    std::thread thread_;
};

} // namespace rig
