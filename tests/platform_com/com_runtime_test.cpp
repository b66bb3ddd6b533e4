// The component object model's library: creation through the class entries, the servers a process
// keeps loaded and when they go, and class id strings.
#include "tests/platform_com/com_fixture.h"

#include "platform/sim/registry.h"

#include <functional>
#include <thread>

namespace comtest {
namespace {

// initialised_ counts the CoInitialize calls not yet balanced, and TearDown makes up the rest
// before the base ends the process. A test that calls CoInitialize or CoUninitialize directly must
// move the count itself.
class ComRuntimeTest : public ComTest {
protected:
    void TearDown() override {
        while (initialised_ > 0) {
            CoUninitialize();
            --initialised_;
        }
        ComTest::TearDown();
    }
    void initialise() {
        CoInitialize(nullptr);
        ++initialised_;
    }
    std::vector<std::string> servers() { return sim::com::loadedServers(process_); }

    int initialised_ = 0;
};

TEST_F(ComRuntimeTest, CreationFailsWithTheReasonItFinds) {
    // Starts as a junk address, so null afterwards shows that the failed call cleared the pointer.
    // The rows below do the same with out.
    ITestThing* thing = reinterpret_cast<ITestThing*>(0x1234);
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                               reinterpret_cast<void**>(&thing)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(thing, nullptr);
    // Without this every creation below would stop at CO_E_NOTINITIALIZED.
    initialise();

    const auto entry = [](const CLSID& clsid, const std::string& image) {
        sim::com::registerServer(Text(clsid), image, "test");
    };
    // A class id of its own, so that the rows can rewrite its entry without touching those the
    // fixture registered.
    const CLSID probe = {0x0BADC0DE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // The rows run in order on one registry, and an entry stays until a later row replaces or
    // removes it, so each arrange has to set up what its row relies on. The answers follow the
    // stages of creation: finding the entry, loading the image, finding the server's routine,
    // asking it for the class.
    const struct {
        const char* name;
        std::function<void()> arrange;
        DWORD context;
        const IID& iid;
        HRESULT answer;
    } table[] = {
        {"a context without in-process servers", [] {}, 0x4, IID_ITestThing, REGDB_E_CLASSNOTREG},
        {"no class entry", [&] { sim::com::unregisterServer(Text(probe)); }, CLSCTX_INPROC_SERVER,
         IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"a class entry without its image",
         [&] {
             sim::registry::setString("\\Registry\\Machine\\Software\\Classes\\CLSID\\" + Text(probe), "",
                                      "x");
         },
         CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"an image that does not exist", [&] { entry(probe, "libmissing.so"); }, CLSCTX_INPROC_SERVER,
         IID_IUnknown, CO_E_DLLNOTFOUND},
        {"an image outside the image folder", [&] { entry(probe, "/tmp/" + std::string(kServerImage)); },
         CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_DLLNOTFOUND},
        {"an image whose entry refuses the attach", [&] { entry(probe, "libcom_test_refuses.so"); },
         CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_DLLNOTFOUND},
        {"an image that is no server", [&] { entry(probe, "libcom_test_plain.so"); }, CLSCTX_INPROC_SERVER,
         IID_IUnknown, CO_E_ERRORINDLL},
        {"a server that does not serve the class", [&] { entry(probe, kServerImage); }, CLSCTX_INPROC_SERVER,
         IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const auto& row : table) {
        row.arrange();
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(CoCreateInstance(probe, nullptr, row.context, row.iid, &out), row.answer) << row.name;
        EXPECT_EQ(out, nullptr) << row.name;
    }
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, nullptr),
              E_POINTER);
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &out),
              E_NOINTERFACE)
        << "what the factory answers";
    // The test server was loaded by the calls that got as far as asking it for a class. No object
    // came of them, so it can be unloaded here.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(servers().empty());
    EXPECT_TRUE(sim::com::loadedModules(process_).empty()) << "the image that is no server went at once";
}

TEST_F(ComRuntimeTest, AServerStaysLoadedUntilItAllowsItsUnload) {
    // Called directly to see the results: the second call on the thread answers S_FALSE, even with
    // another threading model, but still needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    ++initialised_;
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    ++initialised_;
    ITestThing* first = nullptr;
    ITestThing* second = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                               reinterpret_cast<void**>(&first)),
              S_OK);
    // The second class lives in the same image, so no second load takes place.
    ASSERT_EQ(CoCreateInstance(CLSID_TestOther, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(first->value(), 42);
    EXPECT_EQ(servers(), std::vector<std::string>{sim::com::imagePath(kServerImage)}) << "loaded once";
    // DebugTexts empties the output as it reads, so each comparison covers only what was written
    // since the last one.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"test server attached\n", "other class loading\n"}));

    first->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(servers().size(), 1u) << "an object is still alive";
    second->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(servers().empty());
    EXPECT_TRUE(sim::com::loadedModules(process_).empty());
    // The objects went at their Release, before any unload; the image then closes in the reverse
    // order of its loading.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"test thing destroyed\n", "test thing destroyed\n",
                                                      "other class unloading\n", "test server detached\n"}));

    ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                               reinterpret_cast<void**>(&first)),
              S_OK);
    // The same two lines appear although only the first class was created, so they belong to
    // loading the image and not to creating objects.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"test server attached\n", "other class loading\n"}))
        << "loaded again";
    first->Release();
}

TEST_F(ComRuntimeTest, TheProcesssLastUninitialiseUnloadsWhatAllowsIt) {
    initialise();
    ITestThing* thing = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                               reinterpret_cast<void**>(&thing)),
              S_OK);
    // The second thread enters the process and initialises for itself. It releases the only
    // object, but its CoUninitialize is not the last of the process, so the server stays loaded.
    std::thread([&] {
        sim::process::ScopedCurrent in(process_);
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "each thread initialises on its own";
        thing->Release();
        CoUninitialize();
    }).join();
    EXPECT_EQ(servers().size(), 1u) << "this thread is still initialised";
    EXPECT_EQ(sim::com::live().initializedThreads, 1u);
    // The last one in the process, which unloads the server without CoFreeUnusedLibraries. The
    // count is lowered by hand so that TearDown does not uninitialise once more.
    CoUninitialize();
    --initialised_;
    EXPECT_TRUE(servers().empty());
    EXPECT_EQ(sim::com::live().initializedThreads, 0u);

    initialise();
    ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                               reinterpret_cast<void**>(&thing)),
              S_OK);
    CoUninitialize();
    --initialised_;
    EXPECT_EQ(servers().size(), 1u) << "a server with an object alive stays loaded";
    // The object outlived the last uninitialise, and its code had to stay loaded for this Release.
    // After it, CoFreeUnusedLibraries unloads the server even though no thread is initialised.
    thing->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(servers().empty());
}

TEST_F(ComRuntimeTest, ClassIdStringsReadAndWriteTheRegistryForm) {
    // Hex digits are read in either case. Refused are missing braces, a digit too few, a digit too
    // many, a plus in place of the last hyphen, a G among the digits and an empty text.
    const struct {
        const char16_t* text;
        HRESULT answer;
    } table[] = {
        {u"{5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E11}", S_OK},
        {u"{5e0a1c42-7b3d-4e19-a8f6-2c41d09b7e11}", S_OK},
        {u"5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E11", CO_E_CLASSSTRING},
        {u"{5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E1}", CO_E_CLASSSTRING},
        {u"{5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E111}", CO_E_CLASSSTRING},
        {u"{5E0A1C42-7B3D-4E19-A8F6+2C41D09B7E11}", CO_E_CLASSSTRING},
        {u"{5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E1G}", CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
    };
    for (const auto& row : table) {
        CLSID parsed{};
        EXPECT_EQ(CLSIDFromString(row.text, &parsed), row.answer) << std::u16string(row.text).size();
        if (row.answer == S_OK) {
            EXPECT_EQ(parsed, CLSID_TestThing);
        }
    }
    CLSID parsed{};
    // A null text is told apart from a malformed one.
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), E_INVALIDARG);

    OLECHAR text[40];
    // The form has 38 characters and a terminator. Room for 38 is one too few and gives 0; with
    // room for 40 the answer is 39, the terminator included.
    EXPECT_EQ(StringFromGUID2(CLSID_TestThing, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(CLSID_TestThing, text, 40), 39);
    EXPECT_EQ(std::u16string(text), u"{5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E11}");
}

} // namespace
} // namespace comtest
