// The kernel-link client path: the client driver loaded on usbdriver's child drives the kernel link as
// the audio adapter does (its render and capture rings attached, its buffers and notifications
// registered, the streams started through the link), and the rig feeds its render ring and empties
// its capture ring from the simulation side, once per millisecond.
#include "rig/client_path.h"

#include "rig/simulated_pc.h"

#if __has_include("rig/link_client/link_client.h")
#include "rig/link_client/link_client.h"
#define RIG_HAVE_LINK_CLIENT 1
#endif

namespace rig {
namespace {

class KernelLinkPath final : public ClientPath {
public:
    KernelLinkPath(SimulatedPc& pc, unsigned port) : pc_(pc), port_(port) {}

    std::string name() const override { return "kernel-link"; }
    NTSTATUS setRate(std::uint32_t rate) override;
    bool start(std::uint32_t captureBits, std::string* error) override;
    void pump(bool steady) override;
    void beforeSleep() override;
    void afterResume() override;
    void deviceGone() override { gone_ = true; }
    void stop() override;
    const SignalStream* signal() const override { return signal_ ? &*signal_ : nullptr; }

private:
    SimulatedPc& pc_;
    const unsigned port_;
    bool gone_ = false;
    bool running_ = false;
    std::optional<SignalStream> signal_;
};

#ifndef RIG_HAVE_LINK_CLIENT
NTSTATUS KernelLinkPath::setRate(std::uint32_t) {
    return STATUS_NOT_IMPLEMENTED;
}
bool KernelLinkPath::start(std::uint32_t, std::string* error) {
    *error = "the kernel-link client is not built";
    return false;
}
void KernelLinkPath::pump(bool) {}
void KernelLinkPath::beforeSleep() {}
void KernelLinkPath::afterResume() {}
void KernelLinkPath::stop() {}
#endif

} // namespace

std::unique_ptr<ClientPath> makeKernelLinkPath(SimulatedPc& pc, unsigned port) {
    return std::make_unique<KernelLinkPath>(pc, port);
}

} // namespace rig
