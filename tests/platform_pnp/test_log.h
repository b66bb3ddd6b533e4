// The event log and the switches that the test driver images share with the tests: the drivers append
// what they see ("bus: START_DEVICE"), the tests read the log and set the switches. C linkage, so that
// kernel-built images can call it.
#pragma once

extern "C" {
void PnpTestLog(const char* event);
// The switch's value (0 when never set).
int PnpTestSwitch(const char* name);
}
