// System power transitions as the power manager drives them: sleep asks every started stack (children
// before parents) whether it can go to the sleeping state, then tells each of them in the same order;
// resume tells every stack, parents before children, that the machine works again. Runs on the Plug and
// Play thread (sim::power), so that no Plug and Play request runs meanwhile.
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/power_manager.h"

#include <algorithm>

namespace platform::power {
namespace {

// Started stacks, parents before children.
std::vector<PDEVICE_OBJECT> PoweredStacks() {
    std::vector<PDEVICE_OBJECT> out;
    for (platform::pnp::DevNode* n : platform::pnp::AllNodes()) {
        using platform::pnp::NodeState;
        const bool running = n->state == NodeState::Started || n->state == NodeState::StopPending ||
                             n->state == NodeState::RemovePending;
        if (running && n->driver != nullptr && !n->removeSent)
            out.push_back(n->pdo);
    }
    return out;
}

} // namespace

NTSTATUS Sleep(SYSTEM_POWER_STATE state) {
    if (SystemState() != PowerSystemWorking || state <= PowerSystemWorking || state >= PowerSystemMaximum)
        return STATUS_INVALID_DEVICE_STATE;
    std::vector<PDEVICE_OBJECT> stacks = PoweredStacks();
    std::reverse(stacks.begin(), stacks.end());
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        const NTSTATUS status = SendSystemPower(stacks[i], IRP_MN_QUERY_POWER, state);
        if (!NT_SUCCESS(status)) {
            for (std::size_t k = i; k-- > 0;)
                SendSystemPower(stacks[k], IRP_MN_SET_POWER, PowerSystemWorking);
            return status;
        }
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (PDEVICE_OBJECT pdo : stacks) {
        const NTSTATUS status = SendSystemPower(pdo, IRP_MN_SET_POWER, state);
        if (!NT_SUCCESS(status) && NT_SUCCESS(result))
            result = status; // a set-power may not be refused; the machine sleeps all the same
    }
    SetSystemState(state);
    return result;
}

NTSTATUS Resume() {
    if (SystemState() == PowerSystemWorking)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS result = STATUS_SUCCESS;
    SetSystemState(PowerSystemWorking);
    for (PDEVICE_OBJECT pdo : PoweredStacks()) {
        const NTSTATUS status = SendSystemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking);
        if (!NT_SUCCESS(status) && NT_SUCCESS(result))
            result = status;
    }
    return result;
}

} // namespace platform::power
