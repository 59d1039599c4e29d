/*
 * Reads the step name from TestStopFile() and, only in builds with QUELMAR_TEST_STOPS, stops the
 * process with SIGSTOP when it equals the step given to TestStop.
 */
#include "Quelmar.TestStops.h"

#include <QFile>
#include <csignal>

#include "Paths.h"

namespace Quelmar {

QString TestStopFile() {
    return Paths::SystemPath(QStringLiteral("/run/quelmar/test-stop"));
}

void TestStop([[maybe_unused]] const char* step) {
#ifdef QUELMAR_TEST_STOPS
    QFile file(TestStopFile());
    if (file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == step) ::raise(SIGSTOP);
#endif
}

bool TestStopsBuiltIn() {
#ifdef QUELMAR_TEST_STOPS
    return true;
#else
    return false;
#endif
}

} // namespace Quelmar
