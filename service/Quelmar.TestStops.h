#pragma once
// Test builds only (QUELMAR_TEST_PROBE): a crash test names a step of a connection in TestStopFile() and the
// service stops itself (SIGSTOP) when it reaches that step, so that the test kills it exactly there. In
// other builds TestStop does nothing and reads nothing.

#include <QString>

namespace Quelmar {

// "$QUELMAR_ROOT/run/quelmar/test-stop": the step's name.
QString TestStopFile();
// Stops the process when the file names the step.
void TestStop(const char* step);
// Whether this build has the stops.
bool TestStopsBuiltIn();

} // namespace Quelmar
