// The test server image (contract in test_server.h).
#include "tests/platform_com/test_server.h"

#include "platform/com/kit_module.h"
#include "platform/win32/windows.h"

#include <new>

// The C linkage keeps the names unmangled, so GetProcAddress finds them as written, and the
// visibility attribute exports them even if the image is built with hidden symbols.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One instance exists per process that loads the image. Its lifetime marks the attach and detach
// in the debug output, and it starts with no failure set and a value of 0.
struct ServerState {
    ServerState() { OutputDebugStringA("test server attached\n"); }
    ~ServerState() { OutputDebugStringA("test server detached\n"); }
    int failure = 0;
    LONG value = 0;
};
const comkit::ProcessStatic<ServerState> g_state{};

// Calls through ITestThing go to the owner, while the NonDelegating methods serve the object's own
// unknown. This split lets an aggregated object share its owner's identity and count.
class TestThing final : public ITestThing, public CUnknown {
public:
    // Mode 1 returns before anything is built, so no destructor text follows. Mode 2 returns a
    // complete object together with a failed hr, and the caller then has to destroy it.
    static CUnknown* Create(IUnknown* outer, HRESULT* hr) {
        const int failure = g_state->failure;
        if (failure == 1)
            return nullptr;
        auto* thing = new (std::nothrow) TestThing(outer, hr);
        if (failure == 2)
            *hr = E_FAIL;
        return thing;
    }
    TestThing(IUnknown* outer, HRESULT* hr) : CUnknown("test thing", outer, hr) {}
    // A reference taken and given back during destruction must not destroy the object again.
    ~TestThing() override {
        NonDelegatingAddRef();
        NonDelegatingRelease();
        OutputDebugStringA("test thing destroyed\n");
    }

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (iid == IID_ITestThing)
            return GetInterface(static_cast<ITestThing*>(this), object);
        // Interfaces not known here, IUnknown among them, are left to the base class.
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return GetOwner()->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return GetOwner()->AddRef(); }
    ULONG Release() override { return GetOwner()->Release(); }
    LONG value() override { return 42; }
};

void OtherInit(BOOL loading, const CLSID*) {
    OutputDebugStringA(loading ? "other class loading\n" : "other class unloading\n");
}

} // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Test thing", &CLSID_TestThing, &TestThing::Create, nullptr},
    {u"Test other", &CLSID_TestOther, &TestThing::Create, &OtherInit},
};
// Must match the number of entries in g_Templates, since an array's length is not visible to code
// that only sees its declaration.
const int g_cTemplates = 2;

// The mode stays set until the next call, and it affects both classes because they share one
// create function.
TEST_EXPORT void TestServerFailCreation(int mode) {
    g_state->failure = mode;
}
TEST_EXPORT void TestServerSetValue(LONG value) {
    g_state->value = value;
}
TEST_EXPORT LONG TestServerValue() {
    return g_state->value;
}
TEST_EXPORT LONG TestServerObjects() {
    return CBaseObject::ObjectsActive();
}
