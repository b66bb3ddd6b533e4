// An aggregating object for the tests: a count of its own, its own IUnknown, and every other interface
// asked of the inner object it holds (through that object's non-delegating unknown).
#pragma once

#include "platform/com/unknown.h"

namespace comtest {

class AggregatingOuter final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        if (inner != nullptr)
            return inner->QueryInterface(iid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }

    ULONG refs = 1;
    IUnknown* inner = nullptr; // the inner object's non-delegating unknown
};

} // namespace comtest
