// The COM kit's rules, on the test server loaded into a process: what DllGetClassObject and the class
// factory answer, aggregation, the counts behind DllCanUnloadNow, and a module of its own per process.
#include "tests/platform_com/aggregating_outer.h"
#include "tests/platform_com/com_fixture.h"

#include "platform/com/class_factory.h"

#include <algorithm>
#include <functional>

namespace comtest {
namespace {

using GetClassObjectEntry = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowEntry = HRESULT (*)();

// The server is loaded into the test's process before the test body runs and freed once in
// TearDown, so a test that loads the image again must free that extra load itself. The entries are
// looked up by name as a client would do it, and the pointers are valid only while the image stays
// loaded.
class KitTest : public ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        server_ = LoadLibraryA(kServerImage);
        ASSERT_NE(server_, nullptr);
        getClassObject_ = Hook<GetClassObjectEntry>(server_, "DllGetClassObject");
        canUnloadNow_ = Hook<CanUnloadNowEntry>(server_, "DllCanUnloadNow");
        objects_ = Hook<ObjectsHook>(server_, "TestServerObjects");
        ASSERT_TRUE(getClassObject_ && canUnloadNow_ && objects_);
        // Drains the texts that the load itself wrote, so the first DebugTexts() in a test returns
        // just what that test caused.
        DebugTexts();
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, and server_ is still null when the
        // load was what failed.
        if (server_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(server_));
        }
        ComTest::TearDown();
    }

    // Hands out a reference that the caller must release; until then the factory counts in
    // objects_() and keeps canUnloadNow_() at S_FALSE. A failure is only recorded by the EXPECT
    // and the null pointer is returned, so a test has to check it before use.
    IClassFactory* factory() {
        IClassFactory* f = nullptr;
        EXPECT_EQ(getClassObject_(CLSID_TestThing, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
        return f;
    }

    HMODULE server_ = nullptr;
    GetClassObjectEntry getClassObject_ = nullptr;
    CanUnloadNowEntry canUnloadNow_ = nullptr;
    ObjectsHook objects_ = nullptr;
};

using Outer = AggregatingOuter;

TEST_F(KitTest, DllGetClassObjectAnswersByClassAndInterface) {
    const GUID unknownClass = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const struct {
        const char* name;
        const CLSID& clsid;
        const IID& iid;
        bool nullOut;
        HRESULT answer;
    } table[] = {
        {"no out pointer", CLSID_TestThing, IID_IClassFactory, true, E_POINTER},
        {"an interface a factory lacks", CLSID_TestThing, IID_ITestThing, false, E_NOINTERFACE},
        {"a class not in the table", unknownClass, IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"the factory of the first class", CLSID_TestThing, IID_IClassFactory, false, S_OK},
        {"the factory of the second class as IUnknown", CLSID_TestOther, IID_IUnknown, false, S_OK},
    };
    for (const auto& row : table) {
        // A recognisable non-null value, so a failing call that leaves the out pointer untouched
        // is caught by the null check below.
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(getClassObject_(row.clsid, row.iid, row.nullOut ? nullptr : &out), row.answer) << row.name;
        if (row.nullOut)
            continue;
        if (row.answer != S_OK) {
            EXPECT_EQ(out, nullptr) << row.name;
            continue;
        }
        // The cast is also applied to the row that asked for IUnknown. The comparison of again
        // with f below shows that both interfaces of a factory are the same pointer.
        auto* f = static_cast<IClassFactory*>(out);
        IUnknown* again = nullptr;
        EXPECT_EQ(f->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK) << row.name;
        EXPECT_EQ(again, f) << row.name;
        // The first call gave one reference and the query a second, so the releases must answer 1
        // and then 0, the latter destroying the factory.
        EXPECT_EQ(again->Release(), 1u) << row.name;
        EXPECT_EQ(f->Release(), 0u) << row.name;
    }
    // Factories are counted as objects, so a factory leaked by a row would show here as a count
    // above zero.
    EXPECT_EQ(objects_(), 0);
}

// One factory is kept through the failing rows, so the live count must return to exactly 1 after
// each of them. Success is tried last, on the same factory, to show that the failures did not
// spoil it.
TEST_F(KitTest, TheFactoryCreatesOrLeavesNothingBehind) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    auto failCreation = Hook<FailCreationHook>(server_, "TestServerFailCreation");
    Outer outer;
    const struct {
        const char* name;
        IUnknown* outer;
        const IID& iid;
        int failure;
        HRESULT answer;
        bool destroyed; // an object was made and destroyed again
    } table[] = {
        {"aggregated, asking for another interface than IUnknown", &outer, IID_ITestThing, 0,
         CLASS_E_NOAGGREGATION, false},
        {"the create function is out of memory", nullptr, IID_ITestThing, 1, E_OUTOFMEMORY, false},
        {"the constructor reports a failure", nullptr, IID_ITestThing, 2, E_FAIL, true},
        {"an interface the object lacks", nullptr, IID_IClassFactory, 0, E_NOINTERFACE, true},
    };
    for (const auto& row : table) {
        // The mode stays in the server's static until it is changed, so each row sets its own,
        // including the rows that need 0.
        failCreation(row.failure);
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(f->CreateInstance(row.outer, row.iid, &out), row.answer) << row.name;
        EXPECT_EQ(out, nullptr) << row.name;
        // Reading the texts also drains them, so a row sees only its own. An object that was made
        // and given up writes one line from its destructor; a creation refused before construction
        // writes none.
        const std::vector<std::string> said = DebugTexts();
        EXPECT_EQ(said.size(), row.destroyed ? 1u : 0u) << row.name;
        EXPECT_EQ(objects_(), 1) << row.name << ": only the factory lives";
    }
    // Makes the creations below independent of the mode that the last row happened to use.
    failCreation(0);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_ITestThing, nullptr), E_POINTER);

    ITestThing* thing = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ITestThing, reinterpret_cast<void**>(&thing)), S_OK);
    EXPECT_EQ(thing->value(), 42);
    // The factory and the new object: 1 + 1 = 2.
    EXPECT_EQ(objects_(), 2);
    // The factory goes first to show that the object does not need it to stay alive.
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(thing->Release(), 0u);
    // The destructor of the test object takes and returns a reference. If that brought the count
    // to zero a second time, the text would appear twice.
    EXPECT_EQ(DebugTexts(), std::vector<std::string>{"test thing destroyed\n"}) << "destroyed exactly once";
    EXPECT_EQ(objects_(), 0);
}

TEST_F(KitTest, AnAggregatedObjectsInterfacesCountOnTheirOwner) {
    IClassFactory* f = factory();
    Outer outer;
    // An aggregated object may only be asked for IUnknown. What comes back is its private unknown,
    // with a count of its own, and the owner keeps it in inner to control the object's lifetime.
    ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    f->Release();
    ASSERT_NE(outer.inner, nullptr);
    EXPECT_NE(outer.inner, static_cast<IUnknown*>(&outer)) << "the inner object's own unknown";

    ITestThing* thing = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&thing)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "the interface handed out counts on the owner";
    thing->AddRef();
    EXPECT_EQ(outer.refs, 3u);
    IUnknown* owner = nullptr;
    ASSERT_EQ(thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&owner)), S_OK);
    EXPECT_EQ(owner, static_cast<IUnknown*>(&outer)) << "the interface's IUnknown is the owner's";
    // The owner's count went from 1 to 2 with the query, 3 with AddRef and 4 with the IUnknown
    // query. These three releases bring it back to 1, whichever of the two pointers they go
    // through.
    owner->Release();
    thing->Release();
    thing->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_TRUE(DebugTexts().empty()) << "the inner object lives while its unknown is held";

    IUnknown* sameInner = nullptr;
    // Queries on the private unknown stay with the inner object: its count goes from 1 to 2, then
    // the two releases answer 1 and 0, and the last one destroys it.
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&sameInner)), S_OK);
    EXPECT_EQ(sameInner, outer.inner);
    EXPECT_EQ(sameInner->Release(), 1u);
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(DebugTexts(), std::vector<std::string>{"test thing destroyed\n"});
}

TEST_F(KitTest, ObjectsFactoriesAndLocksKeepTheServerLoaded) {
    EXPECT_EQ(canUnloadNow_(), S_OK);
    IClassFactory* f = factory();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a factory counts";
    ITestThing* thing = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ITestThing, reinterpret_cast<void**>(&thing)), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    f->Release();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "an object counts";
    // The factory and the object are now both gone, so the lock alone must hold the server.
    thing->Release();
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a server lock counts";
    // The lock belongs to the module and not to the factory that took it, so a new factory can
    // undo it. That factory has to be released before the last check because it would count too.
    f = factory();
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

TEST_F(KitTest, EachProcessHasAModuleOfItsOwn) {
    auto setValue = Hook<SetValueHook>(server_, "TestServerSetValue");
    auto value = Hook<ValueHook>(server_, "TestServerValue");
    setValue(5);
    IClassFactory* f = factory();
    EXPECT_EQ(DebugTexts(), std::vector<std::string>{}) << "attached before the test began";

    PEPROCESS other = sim::process::create("other client");
    // The body runs as the other process, which has not loaded the image yet, so its LoadLibraryA
    // is a first load with its own attach.
    sim::process::runInProcess(other, [&] {
        HMODULE there = LoadLibraryA(kServerImage);
        // Both processes see the same handle and the same code. That is why the hooks looked up in
        // the first process can be called here; the state they reach depends on the calling
        // process.
        ASSERT_EQ(there, server_) << "the same image";
        EXPECT_EQ(value(), 0) << "a static of its own";
        setValue(9);
        EXPECT_EQ(canUnloadNow_(), S_OK) << "the first process's factory is not this module's";
        // This is the other process's only load, so its module detaches here while the first
        // process's load stays.
        EXPECT_TRUE(FreeLibrary(there));
    });
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"test server attached\n", "other class loading\n",
                                                      "other class unloading\n", "test server detached\n"}));
    // The 9 stored by the other process did not reach this one, and the factory still held here
    // keeps this module busy.
    EXPECT_EQ(value(), 5);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    f->Release();
    sim::process::exitProcess(other);
}

} // namespace
} // namespace comtest
