// The main of every test executable. VESKA_KERNEL_LOG=1 in the environment copies the kernel log to
// standard error as it is written.
#include "platform/sim/kernel_log.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* echo = std::getenv("VESKA_KERNEL_LOG");
    if (echo != nullptr && std::strcmp(echo, "0") != 0)
        sim::kernel_log::setEcho(true);
    return RUN_ALL_TESTS();
}
