// The fixture of the COM tests: a booted machine whose image folder holds the test images, the test
// server's two classes registered, and one user process ("client") that the test thread runs in.
#pragma once

#include "tests/platform_com/test_server.h"
#include "tests/support/machine_test.h"

#include "platform/com/class_factory.h"
#include "platform/com/com_runtime.h"
#include "platform/sim/com.h"
#include "platform/sim/pnp.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "platform/win32/windows.h"

#include <optional>
#include <string>
#include <vector>

namespace comtest {

inline constexpr char kServerImage[] = "libcom_test_server.so";

inline std::string Text(const GUID& guid) {
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return std::string(text, text + 38);
}

// The debug output written since the last call, as texts (the process ids dropped).
inline std::vector<std::string> DebugTexts() {
    std::vector<std::string> texts;
    for (const auto& line : sim::program::takeDebugOutput())
        texts.push_back(line.text);
    return texts;
}

// An exported routine of a module, as its type.
template <class Routine>
Routine Hook(HMODULE module, const char* name) {
    return reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class ComTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        sim::pnp::setImageDirectory(COM_TEST_IMAGE_DIR);
        sim::com::registerServer(Text(CLSID_TestThing), kServerImage, "Test thing");
        sim::com::registerServer(Text(CLSID_TestOther), kServerImage, "Test other");
        process_ = sim::process::create("client");
        current_.emplace(process_);
        DebugTexts();
    }
    void TearDown() override {
        current_.reset();
        if (process_ != nullptr)
            sim::process::exitProcess(process_);
        MachineTest::TearDown();
        sim::pnp::setImageDirectory("");
    }

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

} // namespace comtest
