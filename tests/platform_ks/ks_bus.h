// The bus the Kernel Streaming tests (and the KS request fuzzer) plug the test adapter's device into:
// a driver of the test's own whose child answers what a bus answers an audio adapter that needs
// nothing of it (start, stop, removal, power). The machine serves the KS test adapter image for the
// child's id. Not gtest code: the fuzzer links it too.
#pragma once

#include "platform/kernel/io.h"

#include <string>

namespace kstest {

class KsBus {
public:
    // Registers adapterImage for PCKS\AUDIO and loads the bus driver; the machine must be booted.
    explicit KsBus(const std::string& adapterImage);
    ~KsBus();
    KsBus(const KsBus&) = delete;
    KsBus& operator=(const KsBus&) = delete;

    // Reports the child: Plug and Play loads and starts the adapter on it. Waits.
    void plug();
    // The bus loses the child (surprise removal; the removal follows once its files are closed).
    void unplug();
    bool plugged() const { return child_ != nullptr; }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
};

} // namespace kstest
