#pragma once
// The test probe: a socket into a desktop program, for the GUI tests only. It is compiled into a program
// only when the build has QUELMAR_TEST_PROBE; nothing installed carries it.
//
// The probe listens only when QUELMAR_PROBE_SOCKET names a socket inside the user's own 0700 runtime
// folder, and answers only peers of its own uid. One JSON object per line in, one per line out; every
// request runs on the GUI thread. Requests that act (click, type, key, close, raise) are answered first and
// carried out afterwards, so that a modal dialog they open does not hold the reply back.
//
// "watch" arms a watch on a widget's text; "watched" answers the first moment it read that text and the
// moment the last action ran, both on the monotonic clock, so a step is timed inside the program.

#include <QString>
#include <functional>

namespace Quelmar {

class TQuelmarProbe {
public:
    // Reads a key of the program's in-memory store as text; empty when the program has none.
    using TStoreReader = std::function<QString(const QString& key)>;

    // Starts the probe when the environment asks for it and allows it; call after the QApplication exists.
    // False when no probe runs (not asked for, or refused: the reason goes to standard error).
    static bool StartFromEnvironment(TStoreReader store = {});
};

} // namespace Quelmar
